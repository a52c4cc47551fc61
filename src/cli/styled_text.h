#pragma once
// Help and error texts as runs of styled text. The styles become escape
// sequences only when colour is on for the stream the text goes to; with
// colour off the text carries no escape sequence at all.

#include <string>
#include <string_view>
#include <vector>

namespace sorrelkin::cli {

enum class Style {
  Plain,
  Heading,  // "Usage:", "Commands:", "Options:", "Arguments:"
  Literal,  // what the user types as it stands: names of commands and options
  Error,    // "error:"
  Tip,      // "tip:"
  Valid,    // a suggested or required name
  Invalid,  // the user's offending word
};

struct Span {
  Style style = Style::Plain;
  std::string text;
};

struct StyledText {
  std::vector<Span> spans;
};

void append(StyledText& out, std::string_view text, Style style = Style::Plain);
void append(StyledText& out, const StyledText& more);

// The text with escape sequences for its styles when colour is on, plain
// otherwise.
std::string render(const StyledText& text, bool colour);

}  // namespace sorrelkin::cli
