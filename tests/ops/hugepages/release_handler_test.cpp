// hugepages release called directly over fake machines: the command's own
// steps around the give-back (consumer, presence, privilege, lock), its
// report or failure, its log, the record and the pools, without root.

#include <gtest/gtest.h>

#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/release.h"
#include "support/fake_machine.h"
#include "support/handler_run.h"

namespace sorrelkin::hugepages {
namespace {

using testing::FakeMachine;
using testing::handle;
using testing::log_lines;
using testing::outcome;

// Drives the hugepages release command end to end over fake machines. Each test builds a
// FakeMachine, calls release with a consumer string or none, and checks five things: the result
// through outcome and report_text, the exact log, the pool count from nr, the record reloaded with
// load_grown_pages, and that the "hugepages" lock is free afterwards. Grown seeds two consumer
// processes, a 300-page global 2048 kB pool and a state record naming both. report_text flattens a
// ReleaseReport into one string, so a whole report compares in a single EXPECT_EQ.
std::string report_text(const ReleaseReport& r) {
  std::string text = std::to_string(r.pages) + " page(s), nothing " + std::to_string(r.nothing) +
                     ", held by " + std::to_string(r.held_by) + ", pools";
  for (const PoolSnapshot& p : r.pools) {
    text += " [" + std::to_string(p.size_kib) + " kB node " +
            (p.node ? std::to_string(*p.node) : "-") + ": " + std::to_string(p.free) + " free of " +
            std::to_string(p.total) + "]";
  }
  return text;
}

// Wraps hugepages_release in handle, which returns the result together with the captured log.
// root_or_unknown defaults to true so the privileged path runs without real root, and m.paths()
// points the command at the fake machine.
auto release(const FakeMachine& m, std::optional<std::string> consumer,
             bool root_or_unknown = true) {
  return handle([&] {
    return hugepages_release(Release{.consumer = consumer}, root_or_unknown, m.paths());
  });
}

// Run 100:5 is leaving and run 200:6 still runs; each grew the global pool
// of 300 pages, 250 of them free.
struct Grown : FakeMachine {
  // record is a member, so it is initialised before this body runs and put_hugepage_state writes
  // the full two-consumer record. The processes' third arguments match the STARTED halves of 100:5
  // and 200:6.
  Grown() {
    process(100, 1, "5");
    process(200, 1, "6");
    pool(2048, std::nullopt, 250, 300);
    put_hugepage_state(record);
  }
  const GrownPages record{.grown_at = 3,
                          .consumers = {{.consumer = {.pid = 100, .started = "5"},
                                         .pools = {{.size_kib = 2048, .pages = 100}},
                                         .asked = {{.size_kib = 2048, .pages = 100}}},
                                        {.consumer = {.pid = 200, .started = "6"},
                                         .pools = {{.size_kib = 2048, .pages = 10}},
                                         .asked = {}}}};
};

TEST(HugepagesReleaseHandler, TheLeavingRunGivesBackAndTheLiveOneStays) {
  const Grown m;
  const auto r = release(m, "100:5");
  ASSERT_TRUE(r.result.ok()) << outcome(r.result);
  // The fake pool's free count does not follow: it reads 250 free of 200.
  EXPECT_EQ(report_text(r.result.value()),
            "100 page(s), nothing 0, held by 1, pools [2048 kB node -: 250 free of 200]");
  EXPECT_EQ(r.log,
            log_lines({"hugepages release: 2 consumer(s) on file, grown at 3",
                       "hugepages release: consumer 100:5 leaves",
                       "hugepages release: consumer 200:6 is still running; its 10 page(s) stay",
                       "hugepages release: the pool set to 200",
                       "hugepages release: 100 page(s) given back, 1 consumer(s) still on file"}));
  // 300 pages less the 100 that 100:5 grew gives 200.
  EXPECT_EQ(m.nr(2048), 200u);
  // The rewritten record keeps grown_at 3 and only the still-running 200:6 entry.
  EXPECT_EQ(load_grown_pages(m.hugepage_state()).value(),
            (GrownPages{.grown_at = 3, .consumers = {m.record.consumers[1]}}));
  EXPECT_TRUE(m.lock_is_free("hugepages"));

  // The last run leaves without being named: only gone runs go, so it stays
  // until its process has ended.
  const auto backstop = release(m, std::nullopt);
  ASSERT_TRUE(backstop.result.ok()) << outcome(backstop.result);
  EXPECT_EQ(report_text(backstop.result.value()), "0 page(s), nothing 1, held by 1, pools");
  // Deleting /proc/200 makes 200:6 gone. The next unnamed release lowers the pool from 200 to 190
  // and, with no entry left, removes the state file instead of rewriting it.
  std::filesystem::remove_all(m.path("/proc/200"));
  const auto ended = release(m, std::nullopt);
  ASSERT_TRUE(ended.result.ok()) << outcome(ended.result);
  EXPECT_EQ(report_text(ended.result.value()),
            "10 page(s), nothing 0, held by 0, pools [2048 kB node -: 250 free of 190]");
  EXPECT_TRUE(ended.log.ends_with(
      log_lines({"hugepages release: 10 page(s) given back, state file removed"})));
  EXPECT_FALSE(testing::file_exists(m.hugepage_state()));
}

// Without a state file the command succeeds the same way with or without root: it reports nothing,
// logs one line and creates nothing under /run.
TEST(HugepagesReleaseHandler, NothingRecordedNeedsNoRootAndTakesNoLock) {
  for (const bool root_or_unknown : {false, true}) {
    const FakeMachine m;
    const auto r = release(m, "100:5", root_or_unknown);
    ASSERT_TRUE(r.result.ok()) << outcome(r.result);
    EXPECT_EQ(report_text(r.result.value()), "0 page(s), nothing 1, held by 0, pools");
    EXPECT_EQ(r.log, log_lines({"hugepages release: nothing recorded, nothing to release"}));
    EXPECT_FALSE(testing::file_exists(m.path("/run")));
  }
}

TEST(HugepagesReleaseHandler, FailuresBeforeAndInTheGiveBack) {
  const std::string cannot_look = "cannot look at {}/run/sorrelkin-helper/hugepages.json: Not a "
                                  "directory (os error 20)";
  struct Case {
    std::string name;
    std::optional<std::string> consumer;
    bool root_or_unknown = true;
    void (*prepare)(const Grown&) = [](const Grown&) {};
    std::string outcome;  // "{}" stands for the machine's root
  };
  // Replaces the state directory with an empty regular file. Looking up the state file beneath it
  // then fails with ENOTDIR, os error 20, so whether anything was grown cannot be told.
  const auto no_state_dir = [](const Grown& m) {
    std::filesystem::remove_all(m.state_dir());
    testing::write_text_file(m.state_dir(), "");
  };
  // The cases fix the order of checks. Consumer syntax comes first even when the state is
  // unreachable. Presence comes next, where an unreachable state is NotRoot without root and
  // Failed with it. Then comes the root check, then parsing the record.
  const Case cases[] = {
      // Whatever the state of the machine, a bad consumer comes first.
      {.name = "bad consumer",
       .consumer = "-1",
       .root_or_unknown = false,
       .prepare = no_state_dir,
       .outcome = "BadInput: '-1' is not a consumer: PID:STARTED or PID, as the miner passes it"},
      {.name = "presence unknown, not root",
       .root_or_unknown = false,
       .prepare = no_state_dir,
       .outcome = "NotRoot: " + cannot_look +
                  ": whether this run grew the huge-page pools cannot be told without root; run "
                  "through sudo"},
      {.name = "presence unknown, root",
       .prepare = no_state_dir,
       .outcome = "Failed: " + cannot_look},
      {.name = "not root", .root_or_unknown = false, .outcome = "NotRoot: " + std::string(kNotRootMessage)},
      {.name = "state file not readable",
       .prepare = [](const Grown& m) { m.put_hugepage_state("{\"grown_at\": 1, \"consumers\": 3}"); },
       .outcome = "Failed: the huge-page state file is not readable: invalid type: integer `3`, "
                  "expected a sequence"},
  };
  for (const Case& c : cases) {
    const Grown m;
    c.prepare(m);
    const auto state = testing::read_text_file(m.hugepage_state());
    const auto r = release(m, c.consumer.value_or("100:5"), c.root_or_unknown);
    std::string expected = c.outcome;
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, m.root());
    }
    EXPECT_EQ(outcome(r.result), expected) << c.name;
    // Every failure leaves no log, the state file text as it was, the pool at its 300 pages and
    // the lock free.
    EXPECT_EQ(r.log, "") << c.name;
    EXPECT_EQ(testing::read_text_file(m.hugepage_state()), state) << c.name;
    EXPECT_EQ(m.nr(2048), 300u) << c.name;
    EXPECT_TRUE(m.lock_is_free("hugepages")) << c.name;
  }
}

// A pool that refuses its new size stays on file under its run, and the
// release fails once the others are lowered.
TEST(HugepagesReleaseHandler, RefusingPoolIsKeptForTheNextRelease) {
  const Grown m;
  m.pool(2048, 0u, 20, 20);
  // Skipped where no read-only counter is available. The value the command then tries to write to
  // node 0 is *refusing less the 4 pages 100:5 holds there.
  const auto refusing = m.refuse_writes(2048, 0u);
  if (!refusing) GTEST_SKIP() << "no read-only sysfs counter to stand for a refusing pool";
  GrownPages record = m.record;
  record.consumers[0].pools.push_back({.size_kib = 2048, .node = 0u, .pages = 4});
  m.put_hugepage_state(record);
  const auto r = release(m, "100:5");
  EXPECT_EQ(outcome(r.result),
            "Failed: 1 of 2 pool(s) not lowered, kept on file for the next release: cannot write " +
                std::to_string(*refusing - 4) + " to " + m.pool_file(2048, 0u, "nr_hugepages") +
                ": Permission denied (os error 13)");
  // The global pool is still lowered from 300 to 200 though the node write fails.
  EXPECT_EQ(m.nr(2048), 200u);
  GrownBy kept = record.consumers[0];
  kept.pools = {{.size_kib = 2048, .node = 0u, .pages = 4}};
  // The entry for 100:5 now holds only the node 0 pool it could not lower, and it sits after 200:6
  // in the rewritten record.
  EXPECT_EQ(load_grown_pages(m.hugepage_state()).value(),
            (GrownPages{.grown_at = 3, .consumers = {record.consumers[1], kept}}));
  EXPECT_TRUE(m.lock_is_free("hugepages"));
}

}  // namespace
}  // namespace sorrelkin::hugepages
