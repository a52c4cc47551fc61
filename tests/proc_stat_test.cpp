// The fields of a stat line, read from its last ")".

#include "proc_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sorrelkin {
namespace {

// Fields 5 to 21, between the parent pid and the start time.
constexpr std::string_view kMiddle = " 100 100 0 -1 4194560 50 0 0 0 1 2 0 0 20 0 1 0 ";

TEST(ProcStat, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> parent;
    std::optional<std::string_view> started;
  };
  const Case cases[] = {
      {"42 (miner) S 1" + std::string(kMiddle) + "5555 1000 10\n", 1u, "5555"},
      // ") 7 8" in the name must not shift the fields.
      {"42 (a) 7 8) S 7" + std::string(kMiddle) + "0777 1000 10\n", 7u, "0777"},
      {"42 (x\xc3) S -1" + std::string(kMiddle) + "9\n", std::nullopt, "9"},
      {"42 (short) S 3 0 0\n", 3u, std::nullopt},
      {"42 (only state) S\n", std::nullopt, std::nullopt},
      {"42 no parenthesis S 1 " + std::string(40, '0'), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProcStat stat = parse_proc_stat(c.line);
    EXPECT_EQ(stat.parent, c.parent) << c.line;
    EXPECT_EQ(stat.started, c.started) << c.line;
  }
}

}  // namespace
}  // namespace sorrelkin
