// Greedy wrapping of help texts.

#include "cli/help.h"

#include <gtest/gtest.h>

namespace sorrelkin::cli {
namespace {

TEST(WrapText, FillsLinesUpToTheWidth) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t indent;
    std::string expected;
  };
  const Case cases[] = {
      {"aaa bbb ccc", 7, 0, "aaa bbb\nccc"},  // a line may be exactly the width
      {"aaa bbb ccc", 6, 2, "aaa\n  bbb\n  ccc"},
      {"a verylongword b", 5, 1, "a\n verylongword\n b"},  // an overlong word stands alone
      {"first\nsecond line", 6, 3, "first\n   second\n   line"},
      {"trailing   ", 20, 0, "trailing"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4 b", 5, 0, "\xc3\xa4\xc3\xa4\xc3\xa4 b"},  // characters, not bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_text(c.text, c.width, c.indent), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sorrelkin::cli
