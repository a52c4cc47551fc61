#include "uid.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace sorrelkin {
namespace {

TEST(EffectiveUid, ThirdPieceOfTheFirstUidLine) {
  struct Case {
    std::string_view status;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 0},
      {"Uid:\t0\t1000\t1000\t1000\n", 1000},
      {"Uid:\t0\t1000\t1000\t1000", 1000},                // no final line feed
      {"Uid:\t0\t+0042\r\n", 42},                         // "+" and leading zeros
      {"Uid: 5\xe3\x80\x80" "4294967295\n", 4294967295u},  // U+3000 separates too
      {"Uid:\t0\t4294967296\t0\t0\n", std::nullopt},      // too large for 32 bits
      {"Uid:\t0\t-1\t0\t0\n", std::nullopt},
      {"Uid:\t0\t1e3\t0\t0\n", std::nullopt},
      {"Uid:\t0\nUid:\t0\t7\t7\t7\n", std::nullopt},      // a short first line ends the search
      {"Uid:\t0\t\nUid:\t0\t7\t7\t7\n", std::nullopt},
      {" Uid:\t0\t7\t7\t7\nuid:\t0\t7\t7\t7\n", std::nullopt},  // not at the start, other case
      {"Gid:\t0\t0\t0\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_uid_from_status(c.status), c.uid) << c.status;
}

TEST(EffectiveUid, ReadsThisProcess) { EXPECT_EQ(effective_uid(), geteuid()); }

}  // namespace
}  // namespace sorrelkin
