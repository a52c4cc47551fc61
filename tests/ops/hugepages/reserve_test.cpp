// The pieces of a reserve that the end-to-end tests cannot pin down one by
// one: the byte check, pages from bytes, process families, the pages owed to
// other runs, the recording of the growth under the run's consumer, and the
// put-back of a growth that cannot be recorded.

#include "ops/hugepages/reserve.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_machine.h"

namespace sorrelkin::hugepages {
namespace {

using testing::FakeMachine;
using testing::TempDir;
using testing::write_text_file;

TEST(CheckReserveBytes, AgainstMemTotal) {
  const TempDir root;
  write_text_file(root / "proc/meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\n");
  const TempDir huge;
  write_text_file(huge / "proc/meminfo", "MemTotal: 18446744073709551615 kB\n");
  const TempDir malformed;
  write_text_file(malformed / "proc/meminfo", "MemTotal:1000 kB\n");
  const TempDir none;

  struct Case {
    const TempDir& root;
    std::uint64_t bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {root, 1024000, "ok"},
      {root, 1, "ok"},
      {root, 1024001, "1024001 bytes asked for, more than the machine's 1000 kB of memory"},
      {root, UINT64_MAX, "18446744073709551615 bytes asked for, more than the machine's 1000 kB of memory"},
      {root, 0, "0 bytes asked for: nothing to reserve"},
      {none, 0, "0 bytes asked for: nothing to reserve"},
      {none, UINT64_MAX, "ok"},
      {malformed, UINT64_MAX, "ok"},
      {huge, UINT64_MAX, "ok"},
  };
  for (const Case& c : cases) {
    const auto checked = check_reserve_bytes(c.root.path(), c.bytes);
    EXPECT_EQ(checked.ok() ? "ok" : checked.error(), c.outcome) << c.bytes;
  }
}

TEST(PagesForBytes, RoundsUpWithoutOverflow) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t size_kib;
    std::uint64_t pages;
  };
  const Case cases[] = {
      {1073741824, 2048, 512},
      {1073741825, 2048, 513},
      {1, 2048, 1},
      {1, 1048576, 1},
      {2147483648, 1048576, 2},
      {UINT64_MAX, 2048, UINT64_MAX / 2097152 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pages_for_bytes(c.bytes, c.size_kib), c.pages) << c.bytes << " " << c.size_kib;
  }
}

TEST(ProcessFamily, BreadthFirstEachPidOnce) {
  // 10 has children 11 and 12 (in table order 12 first), 12 has 13; 14 is
  // 13's child and also (by a stale link) 10's parent; 20 is unrelated.
  const std::vector<ProcessEntry> table = {
      {12, 10}, {13, 12}, {11, 10}, {20, 1}, {14, 13}, {10, 14}, {11, 10}};
  const ProcessChildren children = children_of(table);
  EXPECT_EQ(process_family(children, 10), (std::vector<std::uint32_t>{10, 12, 11, 13, 14}));
  EXPECT_EQ(process_family(children, 20), (std::vector<std::uint32_t>{20}));
  EXPECT_EQ(process_family(children_of({}), 7), (std::vector<std::uint32_t>{7}));
  // A process that names itself as its parent is no second member.
  EXPECT_EQ(process_family(children_of({{0, 0}, {1, 0}}), 0), (std::vector<std::uint32_t>{0, 1}));
}

GrownBy asking(Consumer consumer, std::vector<AskedPages> asked,
               std::vector<GrownPool> pools = {}) {
  return {.consumer = std::move(consumer), .pools = std::move(pools), .asked = std::move(asked)};
}

// The pages owed on the record on file, each run on it judged by its
// liveness as the give-back before the count judges it.
std::uint64_t owed(const FakeMachine& machine, const Consumer& self = {},
                   std::uint64_t size_kib = 2048) {
  auto loaded = load_grown_pages(machine.hugepage_state());
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  HeldRecord held{.record = loaded.ok() ? loaded.value() : std::nullopt, .gone = {}};
  if (held.record) {
    for (const GrownBy& entry : held.record->consumers) {
      if (consumer_liveness(machine.root(), entry.consumer) == Liveness::Gone) {
        held.gone.push_back(entry.consumer);
      }
    }
  }
  return owed_pages(machine.root(), held, self, size_kib);
}

TEST(OwedPages, ClaimLessWhatTheFamilyUses) {
  FakeMachine machine;
  EXPECT_EQ(owed(machine), 0u);  // no state file

  // Run 100 and its children use 409600 kB of 2048 KiB pages: 200 pages.
  machine.process(100, 1, "5", 102400);
  machine.process(101, 100, "6");  // status unreadable: skipped
  machine.process(102, 100, "6", 0);
  machine.process(103, 102, "7", 307200);
  machine.process(104, 1, "7", 999999);  // not of the family
  const Consumer run{.pid = 100, .started = "5"};
  machine.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 300}})}});
  EXPECT_EQ(owed(machine), 100u);

  // Two page sizes asked: the figure cannot be split, so nothing counts as used.
  machine.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 300},
                                                      {.size_kib = 1048576, .pages = 1}})}});
  EXPECT_EQ(owed(machine), 300u);
  EXPECT_EQ(owed(machine, {}, 1048576), 1u);  // 409600 kB is no whole 1 GiB page

  // Using more than claimed owes nothing.
  machine.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 150}})}});
  EXPECT_EQ(owed(machine), 0u);
}

TEST(OwedPages, WhichEntriesClaimWhat) {
  FakeMachine machine;
  machine.pool(2048, std::nullopt, 10, 10);  // budget 0
  machine.process(100, 1, "5");
  machine.process(200, 1, "5");
  machine.process(300, 1, "5");
  const Consumer self{.pid = 100, .started = "5"};
  machine.put_hugepage_state(GrownPages{
      .grown_at = 1,
      .consumers = {
          // this run's own entry
          asking(self, {{.size_kib = 2048, .pages = 1000}}),
          // gone: another start time
          asking({.pid = 200, .started = "4"}, {{.size_kib = 2048, .pages = 1000}}),
          // asked only for 1 GiB pages: its 2048 KiB pools do not count
          asking({.pid = 300}, {{.size_kib = 1048576, .pages = 2}},
                 {{.size_kib = 2048, .pages = 1000}}),
          // nothing asked: the pools of the size count, global and nodes
          asking({.pid = 200}, {},
                 {{.size_kib = 2048, .pages = 3},
                  {.size_kib = 2048, .node = 1u, .pages = 4},
                  {.size_kib = 1048576, .pages = 1000}}),
      }});
  EXPECT_EQ(owed(machine, self), 7u);
}

TEST(OwedPages, UnreadableRunsShareTheBudgetInFileOrder) {
  FakeMachine machine;
  machine.pool(2048, std::nullopt, 400, 600);  // 200 pages in use
  machine.process(100, 1, "5");
  machine.process(200, 1, "5");
  machine.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {asking({.pid = 100}, {{.size_kib = 2048, .pages = 150}}),
                                         asking({.pid = 200}, {{.size_kib = 2048, .pages = 150}}),
                                         asking({.pid = 100}, {{.size_kib = 2048, .pages = 50}})}});
  EXPECT_EQ(owed(machine), 0u + 100 + 50);

  // Without procfs every run counts, through the budget.
  machine.no_procfs();
  machine.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {asking({.pid = 900}, {{.size_kib = 2048, .pages = 250}})}});
  EXPECT_EQ(owed(machine), 50u);

  // Without a readable pool there is no budget.
  machine.pool(2048, std::nullopt, 0, 0);
  ASSERT_EQ(unlink(machine.pool_file(2048, std::nullopt, "free_hugepages").c_str()), 0);
  EXPECT_EQ(owed(machine), 250u);
}

TEST(OwedPages, ClaimsFromTheFileDoNotWrap) {
  FakeMachine machine;
  machine.process(100, 1, "5", 0);
  machine.process(200, 1, "5", 0);
  machine.put_hugepage_state(GrownPages{
      .grown_at = 1,
      .consumers = {asking({.pid = 100}, {{.size_kib = 2048, .pages = UINT64_MAX},
                                          {.size_kib = 2048, .pages = 5}}),
                    asking({.pid = 200}, {{.size_kib = 2048, .pages = 5}})}});
  EXPECT_EQ(owed(machine), UINT64_MAX);
}

const Consumer kCaller{.pid = 4242, .started = "777"};

GrownPages load(const FakeMachine& machine) {
  auto loaded = load_grown_pages(machine.hugepage_state());
  if (!loaded.ok() || !loaded.value()) return {};
  return *loaded.value();
}

// The record on file as a reserve holds it, with the runs it judged gone.
HeldRecord held(const FakeMachine& machine, std::vector<Consumer> gone = {}) {
  auto loaded = load_grown_pages(machine.hugepage_state());
  EXPECT_TRUE(loaded.ok());
  return {.record = loaded.ok() ? loaded.value() : std::nullopt, .gone = std::move(gone)};
}

std::string record(const FakeMachine& machine, const Consumer& consumer, std::uint64_t size_kib,
                   std::uint64_t wanted, std::vector<GrownPool> growth,
                   std::vector<Consumer> gone = {}) {
  ::testing::internal::CaptureStderr();
  const auto recorded = record_growth(machine.paths(), held(machine, std::move(gone)), consumer,
                                      size_kib, wanted, growth);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error());
  return log;
}

TEST(RecordGrowth, FirstRecordThenRepeatedReservesOfOneConsumer) {
  FakeMachine machine;
  machine.make_state_dir();
  const auto before = static_cast<std::uint64_t>(time(nullptr));
  EXPECT_EQ(record(machine, kCaller, 2048, 300, {{.size_kib = 2048, .pages = 120}}),
            "[sorrelkin-helper] hugepages reserve: 120 page(s) grown by consumer 4242:777, "
            "recorded in " + machine.hugepage_state() + " (0 other consumer(s) on file)\n");
  GrownPages first = load(machine);
  EXPECT_GE(first.grown_at, before);
  EXPECT_LE(first.grown_at, static_cast<std::uint64_t>(time(nullptr)));
  const GrownBy expected{.consumer = kCaller,
                         .pools = {{.size_kib = 2048, .pages = 120}},
                         .asked = {{.size_kib = 2048, .pages = 300}}};
  EXPECT_EQ(first.consumers, std::vector<GrownBy>{expected});

  // A smaller request leaves the asked figure alone; the log names the
  // consumer's total on file, not this reserve's growth.
  EXPECT_EQ(record(machine, kCaller, 2048, 250, {}),
            "[sorrelkin-helper] hugepages reserve: 120 page(s) grown by consumer 4242:777, "
            "recorded in " + machine.hugepage_state() + " (0 other consumer(s) on file)\n");
  EXPECT_EQ(load(machine), (GrownPages{.grown_at = first.grown_at, .consumers = {expected}}));

  record(machine, kCaller, 2048, 400, {});
  record(machine, kCaller, 1048576, 3, {});
  EXPECT_EQ(load(machine).consumers.at(0).asked,
            (std::vector<AskedPages>{{.size_kib = 2048, .pages = 400},
                                     {.size_kib = 1048576, .pages = 3}}));
  EXPECT_EQ(load(machine).grown_at, first.grown_at);
}

TEST(RecordGrowth, MergesGrowthPerSizeAndNode) {
  FakeMachine machine;
  machine.put_hugepage_state(GrownPages{.grown_at = 5,
                           .consumers = {{.consumer = kCaller,
                                          .pools = {{.size_kib = 2048, .node = 0u, .pages = 10}},
                                          .asked = {}}}});
  record(machine, kCaller, 2048, 20,
         {{.size_kib = 2048, .node = 0u, .pages = 5},
          {.size_kib = 2048, .node = 1u, .pages = 5},
          {.size_kib = 2048, .pages = 7},
          {.size_kib = 1048576, .node = 0u, .pages = 1}});
  EXPECT_EQ(load(machine).consumers.at(0).pools,
            (std::vector<GrownPool>{{.size_kib = 2048, .node = 0u, .pages = 15},
                                    {.size_kib = 2048, .node = 1u, .pages = 5},
                                    {.size_kib = 2048, .pages = 7},
                                    {.size_kib = 1048576, .node = 0u, .pages = 1}}));
}

TEST(RecordGrowth, PageCountsFromTheFileDoNotWrap) {
  FakeMachine machine;
  machine.put_hugepage_state(GrownPages{
      .grown_at = 5,
      .consumers = {{.consumer = kCaller,
                     .pools = {{.size_kib = 2048, .pages = UINT64_MAX - 1},
                               {.size_kib = 1048576, .pages = 5}},
                     .asked = {}}}});
  const std::string log = record(machine, kCaller, 2048, 1, {{.size_kib = 2048, .pages = 10}});
  EXPECT_EQ(load(machine).consumers.at(0).pools.at(0).pages, UINT64_MAX);
  EXPECT_NE(log.find(" 18446744073709551615 page(s) grown"), std::string::npos) << log;
}

TEST(RecordGrowth, DropsOnlyIdleEntriesOfGoneRuns) {
  FakeMachine machine;
  const Consumer alive{.pid = 100, .started = "50"};
  const Consumer gone_idle{.pid = 200, .started = "1"};
  const Consumer gone_holding{.pid = 300};
  const Consumer same_pid_no_start{.pid = 4242};
  machine.put_hugepage_state(GrownPages{
      .grown_at = 9,
      .consumers = {
          {.consumer = gone_idle, .pools = {}, .asked = {{.size_kib = 2048, .pages = 8}}},
          {.consumer = alive, .pools = {}, .asked = {{.size_kib = 2048, .pages = 8}}},
          {.consumer = gone_holding, .pools = {{.size_kib = 2048, .pages = 3}}, .asked = {}},
          {.consumer = same_pid_no_start, .pools = {{.size_kib = 2048, .pages = 1}}, .asked = {}},
      }});
  // The liveness judged once for the whole reserve: 200 and 300 are gone.
  const std::string log = record(machine, kCaller, 2048, 4, {}, {gone_idle, gone_holding});
  const GrownPages after = load(machine);
  std::vector<Consumer> kept;
  for (const GrownBy& entry : after.consumers) kept.push_back(entry.consumer);
  // 4242 without a start time is another consumer: the caller is appended.
  EXPECT_EQ(kept, (std::vector<Consumer>{alive, gone_holding, same_pid_no_start, kCaller}));
  EXPECT_NE(log.find("(3 other consumer(s) on file)"), std::string::npos) << log;
}

TEST(RecordGrowth, KeepsTheCallersOwnEntryEvenWhenJudgedGone) {
  FakeMachine machine;
  const Consumer pid0{};  // always gone, but the caller's own here
  const Consumer unknown{.pid = 77};
  machine.put_hugepage_state(GrownPages{.grown_at = 9,
                           .consumers = {{.consumer = pid0, .pools = {}, .asked = {}},
                                         {.consumer = unknown, .pools = {}, .asked = {}}}});
  record(machine, pid0, 2048, 1, {}, {pid0});
  const GrownPages after = load(machine);
  ASSERT_EQ(after.consumers.size(), 2u);
  EXPECT_EQ(after.consumers[0].consumer, pid0);
  EXPECT_EQ(after.consumers[0].asked, (std::vector<AskedPages>{{.size_kib = 2048, .pages = 1}}));
  EXPECT_EQ(after.consumers[1].consumer, unknown);
}

TEST(RecordGrowth, FailureLogsNothingAndLeavesTheFile) {
  FakeMachine machine;
  const std::string valid = grown_pages_to_json(GrownPages{.grown_at = 3, .consumers = {}});
  machine.put_hugepage_state(valid);
  // A directory where the replacement's temporary file would go.
  const std::string temporary =
      machine.paths().state_dir + "/hugepages.tmp-" + std::to_string(getpid());
  testing::write_text_file(temporary + "/x", "");
  ::testing::internal::CaptureStderr();
  auto recorded = record_growth(machine.paths(), held(machine), kCaller, 2048, 1,
                                {{.size_kib = 2048, .pages = 1}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(),
            "cannot write " + machine.hugepage_state() + ": File exists (os error 17)");
  EXPECT_EQ(testing::read_text_file(machine.hugepage_state()), valid);
  std::filesystem::remove_all(temporary);
}

// A growth that cannot be recorded is taken back, and the failure says
// where each pool was left: back at its size before only when it got there.
// A pool whose grown pages were taken meanwhile (its free pages fewer than
// its growth) can come down only to its pages in use.
TEST(PutBackUnrecorded, SaysWhereEachPoolWasLeft) {
  const std::string recording = "cannot write /x: No space left on device (os error 28)";
  const std::string not_back =
      "the growth cannot be recorded (" + recording +
      "), and not every pool grown is back at its size before: ";
  const std::string log = "[sorrelkin-helper] hugepages reserve: ";
  struct Pool {
    std::optional<std::uint32_t> node;
    std::uint64_t free;  // all free when equal to total
    std::uint64_t total;
    std::uint64_t grown;
    std::uint64_t after;
  };
  struct Case {
    const char* name;
    std::vector<Pool> pools;
    std::string log;
    std::string message;
  };
  const Case cases[] = {
      {"back at its size before",
       {{std::nullopt, 200, 200, 100, 100}},
       log + "the pool put back to 100\n",
       "the 1 pool(s) grown were put back to their size before, as the growth cannot be "
       "recorded: " + recording},
      {"pages in use above its size before",
       {{std::nullopt, 30, 200, 100, 170}},
       log + "the pool put back to 170\n",
       not_back + "the pool came down to 170 page(s), not to its 100 before, with 170 page(s) "
                  "in use"},
      {"two nodes, one back and one held up",
       {{0u, 101, 101, 51, 50}, {1u, 21, 101, 51, 80}},
       log + "node 0 put back to 50\n" + log + "node 1 put back to 80\n",
       not_back + "node 0 put back to its size before, 50 page(s); node 1 came down to 80 "
                  "page(s), not to its 50 before, with 80 page(s) in use"},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    std::vector<GrownPool> growth;
    for (const Pool& p : c.pools) {
      machine.pool(2048, p.node, p.free, p.total);
      if (p.free == p.total) machine.all_free(2048, p.node);
      growth.push_back({.size_kib = 2048, .node = p.node, .pages = p.grown});
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(put_back_unrecorded(machine.root(), growth, recording), c.message) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    for (const Pool& p : c.pools) EXPECT_EQ(machine.nr(2048, p.node), p.after) << c.name;
  }

  // A pool gone from the machine, and one that refuses its new size, are
  // left where they were, each with its reason; nothing is logged for them.
  FakeMachine machine;
  machine.pool(2048, 1u, 1000000, 0);  // every page free, whatever the size
  const std::uint64_t size = machine.refuse_writes(2048, 1u).value();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(put_back_unrecorded(machine.root(),
                                {{.size_kib = 2048, .node = 0u, .pages = 5},
                                 {.size_kib = 2048, .node = 1u, .pages = 5}},
                                recording),
            not_back + "node 0 not put back: no pool of 2048 kB on node 0 any more; node 1 not "
                       "put back: cannot write " + std::to_string(size - 5) + " to " +
                machine.pool_file(2048, 1u, "nr_hugepages") + ": Permission denied (os error 13)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace sorrelkin::hugepages
