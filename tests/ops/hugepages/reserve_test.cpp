// The pieces of a reserve that the end-to-end tests cannot pin down one by
// one: pages from bytes, process families, and the pages owed to other runs.

#include "ops/hugepages/reserve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ops/hugepages/fake_tree.h"

namespace sorrelkin::hugepages {
namespace {

using fake::Machine;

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
std::uint64_t owed(const Machine& machine, const Consumer& self = {},
                   std::uint64_t size_kib = 2048) {
  auto loaded = load_grown_pages(machine.state_file());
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
  Machine machine;
  EXPECT_EQ(owed(machine), 0u);  // no state file

  // Run 100 and its children use 409600 kB of 2048 KiB pages: 200 pages.
  machine.process(100, 1, "5", 102400);
  machine.process(101, 100, "6");  // status unreadable: skipped
  machine.process(102, 100, "6", 0);
  machine.process(103, 102, "7", 307200);
  machine.process(104, 1, "7", 999999);  // not of the family
  const Consumer run{.pid = 100, .started = "5"};
  machine.state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 300}})}});
  EXPECT_EQ(owed(machine), 100u);

  // Two page sizes asked: the figure cannot be split, so nothing counts as used.
  machine.state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 300},
                                                      {.size_kib = 1048576, .pages = 1}})}});
  EXPECT_EQ(owed(machine), 300u);
  EXPECT_EQ(owed(machine, {}, 1048576), 1u);  // 409600 kB is no whole 1 GiB page

  // Using more than claimed owes nothing.
  machine.state(GrownPages{.grown_at = 1,
                           .consumers = {asking(run, {{.size_kib = 2048, .pages = 150}})}});
  EXPECT_EQ(owed(machine), 0u);
}

TEST(OwedPages, WhichEntriesClaimWhat) {
  Machine machine;
  machine.pool(2048, std::nullopt, 10, 10);  // budget 0
  machine.process(100, 1, "5");
  machine.process(200, 1, "5");
  machine.process(300, 1, "5");
  const Consumer self{.pid = 100, .started = "5"};
  machine.state(GrownPages{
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
  Machine machine;
  machine.pool(2048, std::nullopt, 400, 600);  // 200 pages in use
  machine.process(100, 1, "5");
  machine.process(200, 1, "5");
  machine.state(GrownPages{.grown_at = 1,
                           .consumers = {asking({.pid = 100}, {{.size_kib = 2048, .pages = 150}}),
                                         asking({.pid = 200}, {{.size_kib = 2048, .pages = 150}}),
                                         asking({.pid = 100}, {{.size_kib = 2048, .pages = 50}})}});
  EXPECT_EQ(owed(machine), 0u + 100 + 50);

  // Without procfs every run counts, through the budget.
  ASSERT_EQ(unlink((machine.dir / "proc/self/stat").c_str()), 0);
  machine.state(GrownPages{.grown_at = 1,
                           .consumers = {asking({.pid = 900}, {{.size_kib = 2048, .pages = 250}})}});
  EXPECT_EQ(owed(machine), 50u);

  // Without a readable pool there is no budget.
  machine.pool(2048, std::nullopt, 0, 0);
  ASSERT_EQ(unlink((machine.dir / (fake::global_pool_path(2048) + "/free_hugepages")).c_str()), 0);
  EXPECT_EQ(owed(machine), 250u);
}

TEST(OwedPages, ClaimsFromTheFileDoNotWrap) {
  Machine machine;
  machine.process(100, 1, "5", 0);
  machine.process(200, 1, "5", 0);
  machine.state(GrownPages{
      .grown_at = 1,
      .consumers = {asking({.pid = 100}, {{.size_kib = 2048, .pages = UINT64_MAX},
                                          {.size_kib = 2048, .pages = 5}}),
                    asking({.pid = 200}, {{.size_kib = 2048, .pages = 5}})}});
  EXPECT_EQ(owed(machine), UINT64_MAX);
}

}  // namespace
}  // namespace sorrelkin::hugepages
