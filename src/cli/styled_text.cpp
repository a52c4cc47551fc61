/*
 * Stores help and error texts as a list of styled spans and turns them into a string, wrapping
 * each styled span in its escape sequence and a reset when colour is on.
 */
#include "cli/styled_text.h"

namespace sorrelkin::cli {
namespace {

// The escape sequence that starts a style; empty for plain text.
std::string_view style_start(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Heading:
      return "\x1b[1;4m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Error:
      return "\x1b[1;31m";
    case Style::Tip:
      return "\x1b[1;32m";
    case Style::Valid:
      return "\x1b[32m";
    case Style::Invalid:
      return "\x1b[33m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void append(StyledText& out, std::string_view text, Style style) {
  // Empty pieces add no span, so a text built only of them stays empty.
  if (text.empty()) return;
  // Same-style appends merge into one span, so rendering emits one start and one reset per run.
  if (!out.spans.empty() && out.spans.back().style == style) {
    out.spans.back().text.append(text);
    return;
  }
  out.spans.push_back(Span{style, std::string(text)});
}

void append(StyledText& out, const StyledText& more) {
  for (const Span& span : more.spans) append(out, span.text, span.style);
}

std::string render(const StyledText& text, bool colour) {
  std::string out;
  for (const Span& span : text.spans) {
    const std::string_view start = colour ? style_start(span.style) : "";
    out.append(start);
    out.append(span.text);
    if (!start.empty()) out.append(kReset);
  }
  return out;
}

}  // namespace sorrelkin::cli
