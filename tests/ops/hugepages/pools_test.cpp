// The pool readers and the one pool writer, on fake sysfs trees.

#include "ops/hugepages/pools.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "answer.h"
#include "support/run_helper.h"

namespace sorrelkin::hugepages {
namespace {

using testing::TempDir;
using testing::write_text_file;

// The pool directory of the machine-wide 2048 kB pool, kept relative so it can be joined under a
// temporary root.
constexpr const char* kGlobal2M = "sys/kernel/mm/hugepages/hugepages-2048kB";

// The relative directory of one node's pool; for example, node 3 and 2048 give
// sys/devices/system/node/node3/hugepages/hugepages-2048kB.
std::string node_pool(std::uint32_t node, std::uint64_t size_kib) {
  return "sys/devices/system/node/node" + std::to_string(node) + "/hugepages/hugepages-" +
         std::to_string(size_kib) + "kB";
}

// Writes both counters a pool snapshot needs, each as a decimal with a trailing newline.
void write_pool(const TempDir& root, const std::string& dir, std::uint64_t free,
                std::uint64_t total) {
  write_text_file(root / (dir + "/free_hugepages"), std::to_string(free) + "\n");
  write_text_file(root / (dir + "/nr_hugepages"), std::to_string(total) + "\n");
}

// The counter reader trims ASCII and Unicode spaces (here a no-break space and an ideographic
// space) and allows a leading plus and leading zeros. It rejects a bare sign, negatives, trailing
// words, values past UINT64_MAX and invalid UTF-8.
TEST(PoolCounter, ParsesOnlyWholeUnsignedDecimals) {
  struct Case {
    std::string content;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"512\n", 512},
      {" \t+512 \n", 512},
      {"\u00a0512\u3000", 512},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12 pages", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"5\xff", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The same file is rewritten for each case.
    write_text_file(dir / "nr_hugepages", c.content);
    EXPECT_EQ(read_pool_counter(dir.path(), "nr_hugepages"), c.expected) << c.content;
  }
  // A missing counter reads as nothing, not as zero.
  EXPECT_EQ(read_pool_counter(dir.path(), "missing"), std::nullopt);
  // An endless device reads as nothing instead of hanging.
  ASSERT_EQ(symlink("/dev/zero", (dir / "endless").c_str()), 0);
  EXPECT_EQ(read_pool_counter(dir.path(), "endless"), std::nullopt);
}

// Unlike the other counters, resv_hugepages falls back to 0. It is 0 while the tree is empty, 7
// once written for 2048 kB, and still 0 for the 1048576 kB pool, which has no file.
TEST(PoolCounter, ResvIsZeroWhenUnreadable) {
  TempDir root;
  EXPECT_EQ(read_resv_pages(root.path(), 2048), 0u);
  write_text_file(root / (std::string(kGlobal2M) + "/resv_hugepages"), "7\n");
  EXPECT_EQ(read_resv_pages(root.path(), 2048), 7u);
  EXPECT_EQ(read_resv_pages(root.path(), 1048576), 0u);
}

// pool_dir and pools_dir join without doubling slashes, whether the root is "/" or ends in a
// slash.
TEST(PoolDir, JoinsNumbersOntoTheRoot) {
  EXPECT_EQ(pool_dir("/", 2048, std::nullopt), "/sys/kernel/mm/hugepages/hugepages-2048kB");
  EXPECT_EQ(pool_dir("/t", 1048576, 3u),
            "/t/sys/devices/system/node/node3/hugepages/hugepages-1048576kB");
  EXPECT_EQ(pools_dir("/", std::nullopt), "/sys/kernel/mm/hugepages");
  EXPECT_EQ(pools_dir("/t/", 3u), "/t/sys/devices/system/node/node3/hugepages");
}

TEST(PoolSnapshots, NeedBothCounters) {
  TempDir root;
  // Only nr_hugepages reads: every snapshot leaves the pool out.
  write_text_file(root / (std::string(kGlobal2M) + "/nr_hugepages"), "120\n");
  write_text_file(root / (node_pool(0, 2048) + "/nr_hugepages"), "120\n");
  EXPECT_EQ(global_pool_snapshot(root.path(), 2048), std::nullopt);
  EXPECT_EQ(grown_since(root.path(), 2048, 100), std::nullopt);
  EXPECT_TRUE(node_pool_snapshots(root.path(), 2048).empty());
  EXPECT_TRUE(list_pools(root / "sys/kernel/mm/hugepages", std::nullopt).empty());

  // With free written as well, the global snapshot appears with both counts.
  write_pool(root, kGlobal2M, 30, 120);
  EXPECT_EQ(global_pool_snapshot(root.path(), 2048),
            (PoolSnapshot{.size_kib = 2048, .free = 30, .total = 120}));
}

// grown_since compares nr_hugepages with an earlier total. 120 against 100 gives 20 pages, while
// an equal or smaller total gives nothing rather than zero or a wrapped difference.
TEST(PoolSnapshots, GrownSinceCountsOnlyGrowth) {
  TempDir root;
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> pages;
  };
  // One root serves every case, and write_pool overwrites the counters each time.
  for (const Case c : {Case{120, 20}, Case{100, std::nullopt}, Case{90, std::nullopt}}) {
    write_pool(root, kGlobal2M, 0, c.now);
    const auto grown = grown_since(root.path(), 2048, 100);
    if (!c.pages) {
      EXPECT_EQ(grown, std::nullopt) << c.now;
    } else {
      // Growth of the global pool carries no node.
      EXPECT_EQ(grown, (GrownPool{.size_kib = 2048, .node = std::nullopt, .pages = *c.pages}));
    }
  }
}

// numa_nodes keeps only directories named node followed by a decimal that fits in 32 bits, so
// node, nodex and node4294967296 are skipped. It sorts the rest numerically, giving 0, 2, 10.
TEST(NumaNodes, ListsNumberedNodesInNumericOrder) {
  TempDir root;
  // With no node directory at all, both lists are empty.
  EXPECT_TRUE(numa_nodes(root.path()).empty());
  EXPECT_TRUE(node_pool_snapshots(root.path(), 2048).empty());

  for (const char* name : {"node0", "node10", "node2", "node", "nodex", "node4294967296"}) {
    write_text_file(root / (std::string("sys/devices/system/node/") + name + "/uevent"), "");
  }
  write_text_file(root / "sys/devices/system/node/possible", "0-10\n");
  write_text_file(root / "sys/devices/system/node/online", "0-10\n");
  EXPECT_EQ(numa_nodes(root.path()), (std::vector<std::uint32_t>{0, 2, 10}));

  // Node 2 has no 2 MiB pool: left out without a word.
  write_pool(root, node_pool(10, 2048), 1, 2);
  write_pool(root, node_pool(0, 2048), 3, 4);
  // Snapshots follow node order, so node 0 comes before node 10.
  EXPECT_EQ(node_pool_snapshots(root.path(), 2048),
            (std::vector<PoolSnapshot>{{.size_kib = 2048, .free = 3, .total = 4, .node = 0u},
                                       {.size_kib = 2048, .free = 1, .total = 2, .node = 10u}}));
}

// Only names of the exact form hugepages-<digits>kB count, so an empty number, an upper-case KB, a
// lower-case kb and another prefix are all skipped. The rest are sorted by size, 2048 before
// 1048576, and each is tagged with the node passed in.
TEST(ListPools, KeepsWellNamedPoolsSortedBySize) {
  TempDir root;
  const std::string dir = "sys/devices/system/node/node1/hugepages";
  write_pool(root, dir + "/hugepages-1048576kB", 1, 2);
  write_pool(root, dir + "/hugepages-2048kB", 3, 4);
  write_pool(root, dir + "/hugepages-kB", 5, 6);
  write_pool(root, dir + "/hugepages-2048KB", 5, 6);
  write_pool(root, dir + "/hugepages-64kb", 5, 6);
  write_pool(root, dir + "/other-64kB", 5, 6);
  EXPECT_EQ(list_pools(root / dir, 1u),
            (std::vector<PoolSnapshot>{{.size_kib = 2048, .free = 3, .total = 4, .node = 1u},
                                       {.size_kib = 1048576, .free = 1, .total = 2, .node = 1u}}));
  // A directory that does not exist gives an empty list.
  EXPECT_TRUE(list_pools(root / "nowhere", std::nullopt).empty());
}

// Each write puts the number and a newline into nr_hugepages, then logs. Release logs under
// release and calls the global pool "the pool"; Reserve says "set to" and PutBack says "put back
// to", both under reserve.
TEST(WriteNrHugepages, WritesTheNumberAndLogsAfterwards) {
  TempDir root;
  write_pool(root, kGlobal2M, 0, 5);
  write_pool(root, node_pool(1, 2048), 0, 5);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_nr_hugepages(root.path(), 2048, std::nullopt, 0, PoolWrite::Release).ok());
  ASSERT_TRUE(write_nr_hugepages(root.path(), 2048, 1u, 512, PoolWrite::Reserve).ok());
  ASSERT_TRUE(write_nr_hugepages(root.path(), 2048, 1u, 100, PoolWrite::PutBack).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorrelkin-helper] hugepages release: the pool set to 0\n"
            "[sorrelkin-helper] hugepages reserve: node 1 set to 512\n"
            "[sorrelkin-helper] hugepages reserve: node 1 put back to 100\n");
  EXPECT_EQ(testing::read_text_file(root / (std::string(kGlobal2M) + "/nr_hugepages")), "0\n");
  // The node counter shows 100, the put-back value written after 512.
  EXPECT_EQ(testing::read_text_file(root / (node_pool(1, 2048) + "/nr_hugepages")), "100\n");
}

// A refused write returns a message with the value, the path and the OS error, and logs nothing.
TEST(WriteNrHugepages, RefusedWriteGivesTheMessageAndNoLogLine) {
  TempDir root;
  const std::string dir = root / kGlobal2M;
  write_pool(root, kGlobal2M, 0, 5);
  ASSERT_EQ(unlink((dir + "/nr_hugepages").c_str()), 0);
  // Writes to /dev/full fail with ENOSPC.
  ASSERT_EQ(symlink("/dev/full", (dir + "/nr_hugepages").c_str()), 0);
  ::testing::internal::CaptureStderr();
  const auto written = write_nr_hugepages(root.path(), 2048, std::nullopt, 512, PoolWrite::Reserve);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "cannot write 512 to " + dir +
                                 "/nr_hugepages: No space left on device (os error 28)");

  // A pool directory that does not exist cannot be written either.
  const auto missing = write_nr_hugepages(root.path(), 2048, 7u, 1, PoolWrite::Release);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot write 1 to " + pool_dir(root.path(), 2048, 7u) +
                                 "/nr_hugepages: No such file or directory (os error 2)");

  // Nor a pool whose counter is missing: it is opened, never created.
  ASSERT_EQ(unlink((dir + "/nr_hugepages").c_str()), 0);
  const auto no_counter = write_nr_hugepages(root.path(), 2048, std::nullopt, 3, PoolWrite::Release);
  ASSERT_FALSE(no_counter.ok());
  EXPECT_EQ(no_counter.error(),
            "cannot write 3 to " + dir + "/nr_hugepages: No such file or directory (os error 2)");
  // The failed write did not create the counter.
  EXPECT_FALSE(testing::file_exists(dir + "/nr_hugepages"));
}

// The cap is MemTotal in kB divided by the page size, rounded down: 1300000 / 2048 is 634.7, so
// 634. When the cap is below the pool's current 600, nothing is written and only the capped line
// is logged. A meminfo that lacks MemTotal leaves the pool alone instead of falling back to the
// kernel's figure.
TEST(GrowPool, NeverPastWhatTheMemoryHoldsAndNeverLower) {
  // Node 1's pool holds 600 pages of 2048 KiB; 1300000 kB of memory hold 634
  // of them, 1 GiB holds 512. Without a proc/meminfo to read, the bound is
  // the kernel's own figure for the memory.
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // totalram is counted in units of mem_unit bytes; converting it to kB gives the kernel's figure,
  // from which the expected log text is built.
  const std::uint64_t kernel_kb = std::uint64_t{info.totalram} * info.mem_unit / 1024;
  const std::string kernel_cap = std::to_string(kernel_kb / 2048);
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;
    std::uint64_t to;
    std::string log;
    std::string counter;  // afterwards
  };
  const std::string log = "[sorrelkin-helper] hugepages reserve: ";
  const Case cases[] = {
      {"within memory", "MemTotal: 1300000 kB\n", 610, log + "node 1 set to 610\n", "610\n"},
      {"above it", "MemTotal: 1300000 kB\n", 700,
       log + "node 1 capped at 634 page(s) (700 asked), as much as the machine's 1300000 kB of "
             "memory can hold\n" + log + "node 1 set to 634\n",
       "634\n"},
      {"above it, the pool holding more already", "MemTotal: 1048576 kB\n", 700,
       log + "node 1 capped at 512 page(s) (700 asked), as much as the machine's 1048576 kB of "
             "memory can hold\n",
       "600\n"},
      {"no proc/meminfo: the kernel's figure", std::nullopt, UINT64_MAX,
       log + "node 1 capped at " + kernel_cap + " page(s) (18446744073709551615 asked), as much "
             "as the machine's " + std::to_string(kernel_kb) + " kB of memory can hold\n" +
           log + "node 1 set to " + kernel_cap + "\n",
       kernel_cap + "\n"},
      {"a proc/meminfo without MemTotal", "MemFree: 1300000 kB\n", 610,
       log + "node 1 not grown: MemTotal cannot be read, so what the machine's memory can hold "
             "is unknown\n",
       "600\n"},
  };
  for (const Case& c : cases) {
    TempDir root;
    // Each case gets a fresh root with node 1's pool at 600 pages.
    write_pool(root, node_pool(1, 2048), 0, 600);
    if (c.meminfo) write_text_file(root / "proc/meminfo", *c.meminfo);
    ::testing::internal::CaptureStderr();
    // grow_pool succeeds in every case, including those where the pool is left as it was.
    EXPECT_TRUE(grow_pool(root.path(), 2048, 1u, 600, c.to).ok()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_EQ(testing::read_text_file(root / (node_pool(1, 2048) + "/nr_hugepages")), c.counter)
        << c.name;
  }
}

// put_pool_records writes null as the node of the global pool and an empty array for an empty
// list. The rendered answer also holds ok true, with keys in sorted order.
TEST(PutPoolRecords, WritesNullForTheGlobalPool) {
  json::Object answer;
  put_pool_records(answer, "pools",
                   {{.size_kib = 2048, .free = 1, .total = 2},
                    {.size_kib = 1048576, .free = 0, .total = 3, .node = 4u}});
  put_pool_records(answer, "empty", {});
  EXPECT_EQ(render_answer(answer),
            "{\"empty\":[],\"ok\":true,\"pools\":[{\"free\":1,\"node\":null,\"size_kib\":2048,"
            "\"total\":2},{\"free\":0,\"node\":4,\"size_kib\":1048576,\"total\":3}]}");
}

}  // namespace
}  // namespace sorrelkin::hugepages
