// The parser's reading of the program's name from the first argument.

#include "cli/parser.h"

#include <gtest/gtest.h>

namespace sorrelkin::cli {
namespace {

TEST(ProgramName, LastComponentWhenItIsAName) {
  struct Case {
    std::string argv0;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/local/bin/sorrelkin-helper", "sorrelkin-helper"},
      {"helper", "helper"},
      {"./helper", "helper"},
      {"dir/helper/", "helper"},
      {"dir/helper/.", "helper"},
      {"dir//helper//", "helper"},
      {"bin/na\xc3\xafve", "na\xc3\xafve"},
      // Nothing that names a file: the fallback.
      {"", "fallback"},
      {"/", "fallback"},
      {".", "fallback"},
      {"./", "fallback"},
      {"..", "fallback"},
      {"dir/..", "fallback"},
      {"dir/../", "fallback"},
      {"bin/bad\xff", "fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_name({c.argv0, "status"}, "fallback"), c.expected) << c.argv0;
  }
  EXPECT_EQ(program_name({}, "fallback"), "fallback");
}

}  // namespace
}  // namespace sorrelkin::cli
