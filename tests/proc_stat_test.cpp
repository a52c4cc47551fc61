// The fields of a stat line, read from its last ")".

#include "proc_stat.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_machine.h"

namespace sorrelkin {
namespace {

using testing::stat_line;

TEST(ProcStat, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> parent;
    std::optional<std::string_view> started;
  };
  const Case cases[] = {
      {stat_line("42", "miner", "1", "5555"), 1u, "5555"},
      // ") 7 8" in the name must not shift the fields.
      {stat_line("42", "a) 7 8", "7", "0777"), 7u, "0777"},
      {stat_line("42", "x\xc3", "-1", "9"), std::nullopt, "9"},
      {"42 (short) S 3 0 0\n", 3u, std::nullopt},
      {"42 (only state) S\n", std::nullopt, std::nullopt},
      {"42 no parenthesis S 1 100\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProcStat stat = parse_proc_stat(c.line);
    EXPECT_EQ(stat.parent, c.parent) << c.line;
    EXPECT_EQ(stat.started, c.started) << c.line;
  }
}

}  // namespace
}  // namespace sorrelkin
