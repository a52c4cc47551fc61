/*
 * Checks the /proc readers against fake trees under a temporary root, and the process table once
 * against the real /proc. The readers skip whatever they cannot parse rather than failing:
 * malformed stat lines, status files without the field, and values that overflow.
 */
#include "ops/hugepages/processes.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::hugepages {
namespace {

using testing::stat_line;
using testing::TempDir;
using testing::write_text_file;

// Only decimal directory names within 32 bits count, a leading plus included, so self, sys and
// 4294967296 are skipped. A stat line needs a parenthesised name, a state and a non-negative
// parent, and a ")" inside the name does not throw the parse off.
TEST(ProcessTable, FakeProcListing) {
  const TempDir root;
  write_text_file(root / "proc/1/stat", stat_line("1", "init", "0", "5555"));
  write_text_file(root / "proc/42/stat", stat_line("42", "x) R 7", "1", "5555"));   // ")" in the name
  write_text_file(root / "proc/43/stat", stat_line("43", "miner-\xc3", "42", "5555"));  // cut in a character
  write_text_file(root / "proc/+44/stat", stat_line("44", "plus", "43", "5555"));
  write_text_file(root / "proc/self/stat", stat_line("1", "init", "0", "5555"));
  write_text_file(root / "proc/sys/stat", stat_line("2", "sys", "1", "5555"));
  write_text_file(root / "proc/4294967296/stat", stat_line("4294967296", "big", "1", "5555"));
  write_text_file(root / "proc/50/stat", "50 no parenthesis S 1 100\n");
  write_text_file(root / "proc/51/stat", "51 (only state) S\n");
  write_text_file(root / "proc/52/stat", "52 (bad parent) S -1 100\n");
  write_text_file(root / "proc/53/status", "no stat file\n");

  auto table = read_process_table(root.path());
  // Sorted by pid so the comparison does not depend on listing order.
  std::sort(table.begin(), table.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  const std::vector<ProcessEntry> expected = {{1, 0}, {42, 1}, {43, 42}, {44, 43}};
  EXPECT_EQ(table, expected);

  // A missing proc directory gives an empty table.
  EXPECT_EQ(read_process_table(root / "nothing"), std::vector<ProcessEntry>{});
}

TEST(ProcessTable, RealProcHoldsThisProcessWithItsParent) {
  const auto table = read_process_table("/");
  const ProcessEntry self{static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(getppid())};
  EXPECT_NE(std::find(table.begin(), table.end(), self), table.end());
}

// Sums HugetlbPages kB over the given pids. The result is nothing when no pid yields the field and
// 0 when one reads 0, and a pid listed twice is counted twice: 409600 × 2 = 819200.
TEST(HugetlbSum, TellsNoneReadFromZeros) {
  const TempDir root;
  write_text_file(root / "proc/2/status", "Name:\tx\nVmRSS:\t100 kB\n");
  write_text_file(root / "proc/3/status", "Name:\tx\nHugetlbPages:\t       0 kB\n");
  write_text_file(root / "proc/4/status", "HugetlbPages:\t  409600 kB\n");
  write_text_file(root / "proc/5/status", "HugetlbPages:\t18446744073709551615 kB\n");

  struct Case {
    std::vector<std::uint32_t> pids;
    std::optional<std::uint64_t> sum;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0},  // unreadable, no line, then a 0 read
      {{1, 2}, std::nullopt},
      {{}, std::nullopt},
      {{3, 4, 1, 4}, 819200},
      {{4, 5}, UINT64_MAX},  // saturates rather than wrapping to a small use
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_hugetlb_kb(root.path(), c.pids), c.sum) << ::testing::PrintToString(c.pids);
  }
}

// The value is the whitespace-separated piece after a key that starts a line exactly. A plus,
// leading zeros and CRLF are allowed, and only the first line with the key is tried.
TEST(ProcFieldKb, FirstLineBeginningWithTheKey) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"MemTotal:       16303428 kB\nMemFree: 1 kB\n", 16303428},
      {"MemFree: 1 kB\r\nMemTotal:\t+00042 kB\r\n", 42},
      {"MemTotal:16303428 kB\n", std::nullopt},         // the second piece is the unit
      {"MemTotal: 7 kB\nMemTotal: 8 kB\n", 7},
      {"MemTotal: x kB\nMemTotal: 8 kB\n", std::nullopt},  // only the first line counts
      {"MemTotalX: 7 kB\n", std::nullopt},
      {" MemTotal: 7 kB\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(proc_field_kb(c.text, "MemTotal:"), c.value) << c.text;
}

}  // namespace
}  // namespace sorrelkin::hugepages
