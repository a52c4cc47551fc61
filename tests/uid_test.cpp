#include "uid.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorrelkin {
namespace {

TEST(EffectiveUid, FromStatusText) {
  struct Case {
    std::string status;
    std::optional<std::uint32_t> uid;
  };
  const std::optional<std::uint32_t> none;
  const Case cases[] = {
      {"Name:\tx\nUid:\t1000\t1000\t1000\t1000\nGid:\t0\n", 1000},
      // The real id is 0 and the effective one is not: not root.
      {"Uid:\t0\t1000\t0\t0\r\n", 1000},
      {"Uid:\t1000\t0\t1000\t1000\n", 0},
      {"Uid: 5 \xe2\x80\x83 +42", 42},
      {"Uid:\t1000\n", none},
      {"Uid:\t1\t\n", none},
      {"Uid:\t1\t-1\t1\n", none},
      {"Uid:\t1\t4294967296\t1\n", none},
      {"Uid:\t1\t4294967295\t1\n", 4294967295u},
      {"Uid:\t1\t1x\t1\n", none},
      {"Uid:\t1\t+\t1\n", none},
      // Only the first "Uid:" line counts, and only at the start of a line.
      {"Uid:\t1\nUid:\t0\t0\t0\t0\n", none},
      {" Uid:\t0\t7\t0\nuid:\t0\t8\t0\nUid:\t0\t9\t0\n", 9},
      {"Name:\tx\n", none},
      {"", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(effective_uid_from_status(c.status), c.uid);
  }
}

TEST(EffectiveUid, ReadsThisProcess) { EXPECT_EQ(effective_uid(), geteuid()); }

}  // namespace
}  // namespace sorrelkin
