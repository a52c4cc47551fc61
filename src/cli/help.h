#pragma once
// Help texts and usage lines of a command tree, wrapped at 100 columns.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_def.h"
#include "cli/styled_text.h"

namespace sorrelkin::cli {

// The commands from the top level down to the one concerned.
using CommandPath = std::vector<const CommandDef*>;

inline constexpr std::size_t kHelpWidth = 100;

// The usage line without its heading: the program's name, the subcommand
// path, "[OPTIONS]" when the command has options that are not required (the
// help flag does not count), each required option with its value, and
// "<COMMAND>" where a subcommand is required.
StyledText usage_line(const CommandPath& path, std::string_view program);

// The whole help of the last command of the path. The long form differs only
// for a command that has a long about text.
StyledText help_text(const CommandPath& path, std::string_view program, bool long_form);

// Fills lines greedily with the words of text (split at spaces) so that no
// line is longer than width characters, unless one word alone is; lines after
// the first start with indent spaces.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent);

}  // namespace sorrelkin::cli
