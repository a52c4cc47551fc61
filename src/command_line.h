#pragma once
// This program's command line: its parse against the command tree into the
// chosen command with its options, or into the text that ends the run (help,
// or a parse error), coloured or not by the environment.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.h"

namespace sorrelkin {

// What the parser prints instead of running a command.
struct ParserExit {
  std::string text;        // finished text, styled when colour is on for its stream
  bool to_stdout = false;  // help requests go to standard output, the rest to standard error
  int status = 2;          // 0 for help, 2 otherwise
};

// The environment variables that decide whether the parser's texts are
// coloured; absent when unset.
struct ColourEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;
};

// Reads NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI.
ColourEnvironment read_colour_environment();

// Whether a text written to a stream is coloured, by the eight-step rule.
bool colour_on(const ColourEnvironment& env, bool stream_is_terminal);

// Whether a descriptor (1 or 2) is a terminal: isatty in the program, a
// fixed answer in tests.
using IsTerminal = bool (*)(int fd);

// Parses the process's arguments (the first names the program) as bytes
// against the tree of build_command. is_terminal is asked only when the
// parser has a text to print, and only of the stream the text goes to, so
// that a run of a command makes no call for it.
std::variant<cli::Matched, ParserExit> parse_command_line(const std::vector<std::string>& args,
                                                          const ColourEnvironment& env,
                                                          IsTerminal is_terminal);

}  // namespace sorrelkin
