// Recording a reserve's growth under its consumer.

#include "ops/hugepages/growth.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "ops/hugepages/fake_tree.h"

namespace sorrelkin::hugepages {
namespace {

using fake::Machine;

// The consumer most tests record for: a pid with a start string. The drop test shows that an entry
// with the same pid and no start string counts as a different consumer.
const Consumer kCaller{.pid = 4242, .started = "777"};

// Reads the state file and falls back to a default GrownPages when loading fails or no file
// exists, so expectations can compare whole records without unwrapping.
GrownPages load(const Machine& machine) {
  auto loaded = load_grown_pages(machine.state_file());
  if (!loaded.ok() || !loaded.value()) return {};
  return *loaded.value();
}

// The record on file as a reserve holds it, with the runs it judged gone.
HeldRecord held(const Machine& machine, std::vector<Consumer> gone = {}) {
  // The record is read fresh from disk on each call, so record_growth sees exactly what the
  // previous recording left.
  auto loaded = load_grown_pages(machine.state_file());
  EXPECT_TRUE(loaded.ok());
  // A failed load is reported by the expectation above and then treated as no record, so the test
  // carries on.
  return {.record = loaded.ok() ? loaded.value() : std::nullopt, .gone = std::move(gone)};
}

// Runs record_growth with stderr captured and returns what it logged. A failed recording fails the
// test with its error text, and the log is returned either way.
std::string record(const Machine& machine, const Consumer& consumer, std::uint64_t size_kib,
                   std::uint64_t wanted, std::vector<GrownPool> growth,
                   std::vector<Consumer> gone = {}) {
  ::testing::internal::CaptureStderr();
  // The held record is built just before the call, so the gone list passed in is the one judged
  // for this single reserve.
  const auto recorded = record_growth(machine.paths(), held(machine, std::move(gone)), consumer,
                                      size_kib, wanted, growth);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error());
  return log;
}

TEST(RecordGrowth, FirstRecordThenRepeatedReservesOfOneConsumer) {
  Machine machine;
  machine.state_dir();
  // Whole seconds are taken before the call, and the clock is read again afterwards, so together
  // they bracket the grown_at that the first record stamps.
  const auto before = static_cast<std::uint64_t>(time(nullptr));
  // The log gives the pages this consumer has on file and how many other entries exist; here it is
  // the first and only entry.
  EXPECT_EQ(record(machine, kCaller, 2048, 300, {{.size_kib = 2048, .pages = 120}}),
            "[sorrelkin-helper] hugepages reserve: 120 page(s) grown by consumer 4242:777, "
            "recorded in " + machine.state_file() + " (0 other consumer(s) on file)\n");
  GrownPages first = load(machine);
  EXPECT_GE(first.grown_at, before);
  EXPECT_LE(first.grown_at, static_cast<std::uint64_t>(time(nullptr)));
  // pools keeps the growth (120) and asked keeps the request (300), so the two figures can differ
  // for one size.
  const GrownBy expected{.consumer = kCaller,
                         .pools = {{.size_kib = 2048, .pages = 120}},
                         .asked = {{.size_kib = 2048, .pages = 300}}};
  EXPECT_EQ(first.consumers, std::vector<GrownBy>{expected});

  // A smaller request leaves the asked figure alone; the log names the
  // consumer's total on file, not this reserve's growth.
  EXPECT_EQ(record(machine, kCaller, 2048, 250, {}),
            "[sorrelkin-helper] hugepages reserve: 120 page(s) grown by consumer 4242:777, "
            "recorded in " + machine.state_file() + " (0 other consumer(s) on file)\n");
  // Nothing grew and 250 is below 300, so the whole record, grown_at included, is unchanged.
  EXPECT_EQ(load(machine), (GrownPages{.grown_at = first.grown_at, .consumers = {expected}}));

  // 400 exceeds the asked 300 and replaces it; the 1048576 KiB request is a new size and is
  // appended after the 2048 entry.
  record(machine, kCaller, 2048, 400, {});
  record(machine, kCaller, 1048576, 3, {});
  EXPECT_EQ(load(machine).consumers.at(0).asked,
            (std::vector<AskedPages>{{.size_kib = 2048, .pages = 400},
                                     {.size_kib = 1048576, .pages = 3}}));
  // Only the first record sets grown_at; later reserves keep it.
  EXPECT_EQ(load(machine).grown_at, first.grown_at);
}

// Growth is merged into the consumer's pools keyed by size and node. Node 0's 10 plus 5 gives 15,
// while node 1, the global pool (no node) and the 1048576 KiB pool are separate keys, appended in
// the order the growth lists them.
TEST(RecordGrowth, MergesGrowthPerSizeAndNode) {
  Machine machine;
  machine.state(GrownPages{.grown_at = 5,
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

// Counts already near the limit saturate: UINT64_MAX - 1 plus 10 gives UINT64_MAX instead of
// wrapping round to 8.
TEST(RecordGrowth, PageCountsFromTheFileDoNotWrap) {
  Machine machine;
  machine.state(GrownPages{
      .grown_at = 5,
      .consumers = {{.consumer = kCaller,
                     .pools = {{.size_kib = 2048, .pages = UINT64_MAX - 1},
                               {.size_kib = 1048576, .pages = 5}},
                     .asked = {}}}});
  // The logged total saturates too, since UINT64_MAX plus the other pool's 5 stays at UINT64_MAX.
  const std::string log = record(machine, kCaller, 2048, 1, {{.size_kib = 2048, .pages = 10}});
  EXPECT_EQ(load(machine).consumers.at(0).pools.at(0).pages, UINT64_MAX);
  EXPECT_NE(log.find(" 18446744073709551615 page(s) grown"), std::string::npos) << log;
}

// Of the runs judged gone, only entries holding no pages are dropped; an entry still holding pages
// stays even though its run is gone.
TEST(RecordGrowth, DropsOnlyIdleEntriesOfGoneRuns) {
  Machine machine;
  const Consumer alive{.pid = 100, .started = "50"};
  const Consumer gone_idle{.pid = 200, .started = "1"};
  const Consumer gone_holding{.pid = 300};
  const Consumer same_pid_no_start{.pid = 4242};
  machine.state(GrownPages{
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
  // Consumers are collected in file order, so the expectation checks both which entries survive
  // and their order.
  for (const GrownBy& entry : after.consumers) kept.push_back(entry.consumer);
  // 4242 without a start time is another consumer: the caller is appended.
  EXPECT_EQ(kept, (std::vector<Consumer>{alive, gone_holding, same_pid_no_start, kCaller}));
  // The three others are alive, gone_holding and same_pid_no_start; the caller is not counted.
  EXPECT_NE(log.find("(3 other consumer(s) on file)"), std::string::npos) << log;
}

// The caller's entry survives even when the gone list names it, and it is updated in place at its
// position rather than appended.
TEST(RecordGrowth, KeepsTheCallersOwnEntryEvenWhenJudgedGone) {
  Machine machine;
  const Consumer pid0{};  // always gone, but the caller's own here
  const Consumer unknown{.pid = 77};
  machine.state(GrownPages{.grown_at = 9,
                           .consumers = {{.consumer = pid0, .pools = {}, .asked = {}},
                                         {.consumer = unknown, .pools = {}, .asked = {}}}});
  // No growth and one page asked: the caller's idle entry gains an asked figure instead of being
  // dropped.
  record(machine, pid0, 2048, 1, {}, {pid0});
  const GrownPages after = load(machine);
  ASSERT_EQ(after.consumers.size(), 2u);
  EXPECT_EQ(after.consumers[0].consumer, pid0);
  EXPECT_EQ(after.consumers[0].asked, (std::vector<AskedPages>{{.size_kib = 2048, .pages = 1}}));
  // unknown is not in the gone list, so its empty entry stays.
  EXPECT_EQ(after.consumers[1].consumer, unknown);
}

// When the replacement cannot be written, record_growth returns an error, logs nothing and leaves
// the old file byte for byte.
TEST(RecordGrowth, FailureLogsNothingAndLeavesTheFile) {
  Machine machine;
  // The file holds the exact serialised text, so a byte comparison afterwards shows whether it was
  // rewritten.
  const std::string valid = grown_pages_to_json(GrownPages{.grown_at = 3, .consumers = {}});
  machine.state(valid);
  // A directory where the replacement's temporary file would go.
  const std::string temporary =
      machine.paths().state_dir + "/hugepages.tmp-" + std::to_string(getpid());
  // Writing a file inside turns the temporary path into a directory, so creating the temporary
  // fails with EEXIST.
  testing::write_text_file(temporary + "/x", "");
  ::testing::internal::CaptureStderr();
  auto recorded = record_growth(machine.paths(), held(machine), kCaller, 2048, 1,
                                {{.size_kib = 2048, .pages = 1}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(recorded.ok());
  // The error names the state file rather than the temporary path.
  EXPECT_EQ(recorded.error(),
            "cannot write " + machine.state_file() + ": File exists (os error 17)");
  EXPECT_EQ(testing::read_text_file(machine.state_file()), valid);
  // Removes the planted directory.
  std::filesystem::remove_all(temporary);
}

}  // namespace
}  // namespace sorrelkin::hugepages
