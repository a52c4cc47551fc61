#pragma once
// The command-line parser: matches the process's arguments against a command
// tree and ends in the chosen command with its option values, or in the text
// to print instead (a help request, a bare level's help, an error).
//
// Arguments are read left to right and the first fault met is the one
// reported; a missing required option is reported only after all arguments
// were read. Arguments are bytes: a value that must be text is checked for
// UTF-8, and a word shown in a message is shown with its invalid bytes
// replaced.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_def.h"
#include "cli/help.h"
#include "cli/styled_text.h"

namespace sorrelkin::cli {

struct Matched {
  CommandPath path;  // from the top level to the chosen command
  // One entry per option of the chosen command, in definition order: absent
  // when not given; a given flag holds the empty text. Number values have
  // been checked to parse.
  std::vector<std::optional<std::string>> values;
};

// What the run prints instead of running a command.
struct Stop {
  StyledText text;
  bool to_stdout = false;  // help requests; everything else goes to standard error
  int status = 2;          // 0 for a help request
};

// The program's name for usage lines: the last path component of the first
// argument when that is a name (not "/", ".", "..") and valid UTF-8;
// otherwise the fallback.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// Parses args (the first names the program) against the tree under top. Only
// commands without subcommands may have options.
std::variant<Matched, Stop> parse(const CommandDef& top, const std::vector<std::string>& args);

// Why a --bytes style value is not a decimal unsigned 64-bit number, scanning
// left to right: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
std::string_view unsigned_parse_failure(std::string_view text);

}  // namespace sorrelkin::cli
