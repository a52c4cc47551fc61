#pragma once
// A command tree as constant data: each command's name, about texts, options
// and subcommands. The parser adds `-h, --help` to every command and a last
// `help` subcommand to every command that has subcommands; neither is listed
// here.

#include <span>
#include <string_view>

namespace sorrelkin::cli {

enum class ValueKind {
  None,        // a flag: present or not, never given a value
  Text,        // any valid UTF-8 text, the empty text included
  Unsigned64,  // a decimal unsigned 64-bit number
};

struct OptionDef {
  std::string_view name = {};           // the long name without its leading "--"
  std::string_view value_name = {};     // shown as <VALUE_NAME>; empty for a flag
  std::string_view help = {};           // may be empty
  std::string_view default_value = {};  // shown as "[default: ...]"; empty when none
  ValueKind kind = ValueKind::None;
  bool required = false;
};

struct CommandDef {
  std::string_view name = {};
  std::string_view about = {};
  // Shown instead of `about` by the long help (--help). A command without one
  // has a single form of help.
  std::string_view long_about = {};
  std::span<const OptionDef> options = {};
  // A command with subcommands requires one; given none it answers with its
  // short help as an error.
  std::span<const CommandDef> subcommands = {};
};

// The `help` subcommand the parser adds to every command with subcommands.
// It takes a path of subcommand names and prints the help of the command they
// name.
inline constexpr CommandDef kHelpSubcommand{
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
};
inline constexpr std::string_view kHelpPathValueName = "COMMAND";
inline constexpr std::string_view kHelpPathHelp = "Print help for the subcommand(s)";

// Whether the command has a long help that differs from its short help.
constexpr bool has_long_help(const CommandDef& command) { return !command.long_about.empty(); }

}  // namespace sorrelkin::cli
