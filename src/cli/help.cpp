/*
 * Lays out help pages and usage lines for a command tree as styled text. help_text writes the
 * about text, the usage line from usage_line, then Commands, Arguments or Options sections built
 * as Row lists. append_rows lays the rows out in two aligned columns, while append_long_rows
 * stacks each help under its name. Every help text passes through wrap_text, which fills lines to
 * kHelpWidth columns as counted by text_width.
 */
#include "cli/help.h"

#include <algorithm>

namespace sorrelkin::cli {
namespace {

// Columns taken by a text: one per UTF-8 character.
std::size_t text_width(std::string_view text) {
  // Counts each byte that is not a UTF-8 continuation byte (bits 10xxxxxx), so "é", two bytes,
  // takes one column.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

std::string spaces(std::size_t count) { return std::string(count, ' '); }

void append_heading(StyledText& out, std::string_view title) {
  append(out, "\n");
  append(out, title, Style::Heading);
  append(out, "\n");
}

// One entry of a two-column section: the styled name and its help text.
struct Row {
  StyledText name;
  // The styled name's spans carry no column count, so alignment depends on this matching the
  // visible width of name.
  std::size_t name_width = 0;
  std::string help;
};

// Rows as "  name  help", the help texts starting in one column and wrapped
// under it.
void append_rows(StyledText& out, const std::vector<Row>& rows) {
  std::size_t longest = 0;
  for (const Row& row : rows) longest = std::max(longest, row.name_width);
  // Two spaces of indent, the longest name and a two-space gap: with a longest name of 11 the help
  // starts at column 15, and a name of width 6 is followed by 15 - 2 - 6 = 7 spaces. Wrapped help
  // lines indent to the same column.
  const std::size_t help_column = 2 + longest + 2;
  for (const Row& row : rows) {
    append(out, "  ");
    append(out, row.name);
    if (!row.help.empty()) {
      append(out, spaces(help_column - 2 - row.name_width));
      append(out, wrap_text(row.help, kHelpWidth - help_column, help_column));
    }
    append(out, "\n");
  }
}

// Rows of the long form: each name on its own line, its help indented below
// it, a blank line between entries.
void append_long_rows(StyledText& out, const std::vector<Row>& rows) {
  // Long-form help starts at column 10 and wraps at 90 columns.
  constexpr std::size_t kHelpIndent = 10;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) append(out, "\n");
    append(out, "  ");
    append(out, rows[i].name);
    append(out, "\n");
    if (!rows[i].help.empty()) {
      append(out, spaces(kHelpIndent));
      append(out, wrap_text(rows[i].help, kHelpWidth - kHelpIndent, kHelpIndent));
      append(out, "\n");
    }
  }
}

// "--name <VALUE>": the option as shown in help, usage and messages.
Row option_row(const OptionDef& option) {
  Row row;
  // These four spaces stand where "-h, " stands in the help flag's row, so every long name lines
  // up under "--help".
  append(row.name, "    ");
  append(row.name, std::string("--").append(option.name), Style::Literal);
  // The four spaces and "--" make 6, so "--bytes" gets 6 + 5 = 11 columns.
  row.name_width = 6 + option.name.size();
  if (!option.value_name.empty()) {
    const std::string value = std::string(" <").append(option.value_name).append(">");
    append(row.name, value);
    row.name_width += text_width(value);
  }
  row.help = std::string(option.help);
  // A default joins the help after a space, or is the whole help when the option has none.
  if (!option.default_value.empty()) {
    if (!row.help.empty()) row.help.append(" ");
    row.help.append("[default: ").append(option.default_value).append("]");
  }
  return row;
}

Row help_flag_row(const CommandDef& command, bool long_form) {
  Row row;
  append(row.name, "-h", Style::Literal);
  append(row.name, ", ");
  append(row.name, "--help", Style::Literal);
  row.name_width = 10;
  // Without a long about both forms are the same, so the hint about the other form is left out.
  if (!has_long_help(command)) {
    row.help = "Print help";
  } else if (long_form) {
    row.help = "Print help (see a summary with '-h')";
  } else {
    row.help = "Print help (see more with '--help')";
  }
  return row;
}

}  // namespace

std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  std::size_t line_width = 0;
  bool line_has_words = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A line feed in the text starts a new indented line and resets the count.
    if (text[pos] == '\n') {
      out.append("\n").append(spaces(indent));
      line_width = 0;
      line_has_words = false;
      ++pos;
      continue;
    }
    // A word and the spaces that follow it.
    std::size_t word_end = pos;
    while (word_end < text.size() && text[word_end] != ' ' && text[word_end] != '\n') ++word_end;
    std::size_t gap_end = word_end;
    while (gap_end < text.size() && text[gap_end] == ' ') ++gap_end;
    const std::string_view word = text.substr(pos, word_end - pos);
    const std::size_t word_width = text_width(word);
    // A word moves down only when the line already has one, so a word wider than width stands
    // alone. The gap after a word counts toward the line: with width 5, "aa bb cc" gives "aa bb"
    // (3 + 2 = 5 fits), then "cc", since 6 + 2 exceeds 5.
    if (line_has_words && line_width + word_width > width) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out.append("\n").append(spaces(indent));
      line_width = 0;
    }
    out.append(text.substr(pos, gap_end - pos));
    line_width += word_width + (gap_end - word_end);
    line_has_words = true;
    pos = gap_end;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

StyledText usage_line(const CommandPath& path, std::string_view program) {
  const CommandDef& command = *path.back();
  StyledText out;
  std::string name(program);
  // The program name stands for the top level, so the path's own names start at its second entry.
  for (std::size_t i = 1; i < path.size(); ++i) name.append(" ").append(path[i]->name);
  append(out, name, Style::Literal);
  if (&command == &kHelpSubcommand) {
    append(out, std::string(" [").append(kHelpPathValueName).append("]..."));
  }
  const bool has_optional = std::any_of(command.options.begin(), command.options.end(),
                                        [](const OptionDef& option) { return !option.required; });
  if (has_optional) append(out, " [OPTIONS]");
  for (const OptionDef& option : command.options) {
    if (!option.required) continue;
    append(out, " ");
    append(out, std::string("--").append(option.name), Style::Literal);
    if (!option.value_name.empty()) {
      append(out, std::string(" <").append(option.value_name).append(">"));
    }
  }
  if (!command.subcommands.empty()) append(out, " <COMMAND>");
  return out;
}

StyledText help_text(const CommandPath& path, std::string_view program, bool long_form) {
  const CommandDef& command = *path.back();
  const bool long_layout = long_form && has_long_help(command);
  StyledText out;

  const std::string_view about = long_layout ? command.long_about : command.about;
  if (!about.empty()) {
    append(out, wrap_text(about, kHelpWidth, 0));
    append(out, "\n\n");
  }
  append(out, "Usage:", Style::Heading);
  append(out, " ");
  append(out, usage_line(path, program));
  append(out, "\n");

  if (!command.subcommands.empty()) {
    append_heading(out, "Commands:");
    std::vector<Row> rows;
    for (const CommandDef& sub : command.subcommands) {
      rows.push_back({{}, text_width(sub.name), std::string(sub.about)});
      append(rows.back().name, sub.name, Style::Literal);
    }
    rows.push_back({{}, kHelpSubcommand.name.size(), std::string(kHelpSubcommand.about)});
    append(rows.back().name, kHelpSubcommand.name, Style::Literal);
    append_rows(out, rows);
  }

  // The help subcommand takes the path of names instead of options.
  if (&command == &kHelpSubcommand) {
    append_heading(out, "Arguments:");
    const std::string argument = std::string("[").append(kHelpPathValueName).append("]...");
    std::vector<Row> rows{{{}, argument.size(), std::string(kHelpPathHelp)}};
    append(rows.back().name, argument, Style::Literal);
    append_rows(out, rows);
    return out;
  }

  append_heading(out, "Options:");
  std::vector<Row> rows;
  for (const OptionDef& option : command.options) rows.push_back(option_row(option));
  // The help flag always ends the Options section; its text follows long_layout rather than
  // long_form, so a command without a long about says only "Print help".
  rows.push_back(help_flag_row(command, long_layout));
  if (long_layout) {
    append_long_rows(out, rows);
  } else {
    append_rows(out, rows);
  }
  return out;
}

}  // namespace sorrelkin::cli
