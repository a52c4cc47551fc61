// The give-back engine on fake pools, processes and state files.

#include "ops/hugepages/release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ops/hugepages/fake_tree.h"

namespace sorrelkin::hugepages {
namespace {

using fake::Machine;

// Tests release_pages, the give-back engine, on fake::Machine trees. Each test writes a GrownPages
// record with machine.state and calls release_pages with a leaving consumer and an optional kept
// one while stderr is captured as the log. It then checks the ReleaseReport, the exact log, pool
// counts from nr, and what load reads back. One test calls give_back_pages with a record held in
// memory, and two check the JSON from release_answer. kLog is the prefix of every log line, so
// expected logs are built from it.
constexpr const char* kLog = "[sorrelkin-helper] hugepages release: ";

struct Outcome {
  Result<ReleaseReport> result;
  std::string log;
};

// stderr is captured only around release_pages, so Outcome::log holds exactly the engine's lines;
// keep defaults to none.
Outcome release(const Machine& machine, std::optional<Consumer> leaving,
                std::optional<Consumer> keep = std::nullopt) {
  ::testing::internal::CaptureStderr();
  auto result = release_pages(machine.paths(), leaving, keep);
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

// Fails the test on a load error and then returns nullopt, so later comparisons fail instead of
// reading a failed result.
std::optional<GrownPages> load(const Machine& machine) {
  auto loaded = load_grown_pages(machine.state_file());
  EXPECT_TRUE(loaded.ok());
  return loaded.ok() ? loaded.value() : std::nullopt;
}

GrownBy entry(Consumer consumer, std::vector<GrownPool> pools) {
  return {.consumer = std::move(consumer), .pools = std::move(pools), .asked = {}};
}

TEST(ReleasePages, NeverBelowThePagesInUse) {
  struct Case {
    std::uint64_t free;
    std::uint64_t written;
  };
  // 300 pages, 100 of them recorded for the leaving run.
  for (const Case c : {Case{250, 200}, Case{40, 260}, Case{0, 300}, Case{400, 200}}) {
    Machine machine;
    machine.pool(2048, std::nullopt, c.free, 300);
    const Consumer leaving{.pid = 9, .started = "1"};
    machine.state(GrownPages{.grown_at = 7,
                             .consumers = {entry(leaving, {{.size_kib = 2048, .pages = 100}})}});
    const Outcome out = release(machine, leaving);
    ASSERT_TRUE(out.result.ok()) << out.result.error();
    EXPECT_EQ(machine.nr(2048, std::nullopt), c.written) << c.free;
    const ReleaseReport& report = out.result.value();
    EXPECT_EQ(report.pages, 300 - c.written);
    // Even with 0 pages given back (the 0-free case), nothing stays false, since an entry left the
    // record.
    EXPECT_FALSE(report.nothing);
    EXPECT_EQ(report.held_by, 0u);
    EXPECT_EQ(report.pools, (std::vector<PoolSnapshot>{
                                {.size_kib = 2048, .free = c.free, .total = c.written}}));
    EXPECT_EQ(out.log, std::string(kLog) + "1 consumer(s) on file, grown at 7\n" + kLog +
                           "consumer 9:1 leaves\n[sorrelkin-helper] hugepages release: the pool "
                           "set to " + std::to_string(c.written) + "\n" + kLog +
                           std::to_string(300 - c.written) +
                           " page(s) given back, state file removed\n");
    EXPECT_FALSE(testing::file_exists(machine.state_file()));
  }
}

TEST(ReleasePages, SumsPerPoolInFirstSeenOrder) {
  Machine machine;
  machine.pool(2048, 0u, 100, 100);
  machine.pool(2048, 1u, 100, 100);
  machine.pool(2048, std::nullopt, 100, 100);
  // No processes exist on this machine, so all three entries count as gone, and 501 leaves though
  // it has no pools.
  machine.state(GrownPages{
      .grown_at = 7,
      .consumers = {entry({.pid = 500}, {{.size_kib = 2048, .node = 1u, .pages = 5},
                                         {.size_kib = 2048, .pages = 3}}),
                    entry({.pid = 501}, {}),
                    entry({.pid = 502}, {{.size_kib = 2048, .pages = 4},
                                         {.size_kib = 2048, .node = 0u, .pages = 2}})}});
  // Pools are written in the order they first appear across entries. Node 1 (5 pages, 100 to 95)
  // comes before the global pool (3 + 4, 100 to 93), then node 0 (2, 100 to 98), for 14 pages in
  // all.
  const Outcome out = release(machine, std::nullopt);
  ASSERT_TRUE(out.result.ok()) << out.result.error();
  EXPECT_EQ(out.log, std::string(kLog) + "3 consumer(s) on file, grown at 7\n" + kLog +
                         "consumer 500 is gone (no such process); its 8 page(s) are given back "
                         "with this release\n" + kLog +
                         "consumer 501 is gone (no such process); its 0 page(s) are given back "
                         "with this release\n" + kLog +
                         "consumer 502 is gone (no such process); its 6 page(s) are given back "
                         "with this release\n"
                         "[sorrelkin-helper] hugepages release: node 1 set to 95\n"
                         "[sorrelkin-helper] hugepages release: the pool set to 93\n"
                         "[sorrelkin-helper] hugepages release: node 0 set to 98\n" + kLog +
                         "14 page(s) given back, state file removed\n");
  EXPECT_EQ(out.result.value().pages, 14u);
  EXPECT_EQ(out.result.value().pools.size(), 3u);
}

TEST(ReleasePages, StayingEntriesAndTheirWords) {
  Machine machine;
  machine.pool(2048, std::nullopt, 50, 50);
  machine.process(100, 1, "50");
  const Consumer alive{.pid = 100, .started = "50"};
  const Consumer kept{};  // pid 0 counts as gone, but the caller keeps it
  // A leaving consumer with a start time does not match the same pid
  // recorded without one, nor the other way round.
  const Consumer leaving{.pid = 100, .started = "51"};
  const GrownPages record{.grown_at = 3,
                          .consumers = {entry(alive, {{.size_kib = 2048, .pages = 10}}),
                                        entry(kept, {{.size_kib = 2048, .pages = 2}}),
                                        entry({.pid = 100}, {{.size_kib = 2048, .pages = 1}})}};
  machine.state(record);
  // Every entry stays. 100:50 and the bare pid 100 both have a live process, and pid 0 is the
  // caller's kept consumer, so it is reported as still running. The leaving 100:51 matches none of
  // them.
  const Outcome out = release(machine, leaving, kept);
  ASSERT_TRUE(out.result.ok()) << out.result.error();
  EXPECT_EQ(out.log, std::string(kLog) + "3 consumer(s) on file, grown at 3\n" + kLog +
                         "consumer 100:50 is still running; its 10 page(s) stay\n" + kLog +
                         "consumer 0 is still running; its 2 page(s) stay\n" + kLog +
                         "consumer 100 is still running; its 1 page(s) stay\n" + kLog +
                         "0 page(s) given back, 3 consumer(s) still on file\n");
  EXPECT_TRUE(out.result.value().nothing);
  // held_by counts all three staying entries, and the record on disk is unchanged.
  EXPECT_EQ(out.result.value().held_by, 3u);
  EXPECT_EQ(load(machine), record);

  // Without procfs a run whose stat file cannot be read may still run:
  // only the leaving run goes.
  ASSERT_EQ(unlink((machine.dir / "proc/self/stat").c_str()), 0);
  ASSERT_EQ(unlink((machine.dir / "proc/100/stat").c_str()), 0);
  // A leaving Consumer{pid 100} without a start time matches the bare pid 100 entry exactly, so
  // only its 1 page is given back: 50 to 49.
  const Outcome unknown = release(machine, Consumer{.pid = 100}, kept);
  ASSERT_TRUE(unknown.result.ok()) << unknown.result.error();
  EXPECT_EQ(unknown.log,
            std::string(kLog) + "3 consumer(s) on file, grown at 3\n" + kLog +
                "consumer 100:50 cannot be asked after (no procfs here); its 10 page(s) stay\n" +
                kLog + "consumer 0 is still running; its 2 page(s) stay\n" +
                kLog + "consumer 100 leaves\n[sorrelkin-helper] hugepages release: the pool set "
                "to 49\n" + kLog + "1 page(s) given back, 2 consumer(s) still on file\n");
  EXPECT_EQ(unknown.result.value().held_by, 2u);
}

TEST(ReleasePages, VanishedPoolsAndFailedWrites) {
  Machine machine;
  machine.pool(2048, std::nullopt, 10, 10);
  machine.pool(2048, 0u, 10, 10);
  const auto refusing = machine.refuse_writes(2048, 0u);
  if (!refusing) GTEST_SKIP() << "no read-only sysfs counter to stand for a refusing pool";
  const std::string node0 = machine.dir / (fake::node_pool_path(0, 2048) + "/nr_hugepages");
  // Entry 600 covers three pools, 9 pages in all, and 601:9 adds 1 to the global pool. Pools are
  // visited first-seen: the 1048576 kB pool no longer exists and is logged and dropped, node 0
  // refuses its write, and the global pool goes from 10 to 10-3-1=6.
  const GrownBy first = entry({.pid = 600}, {{.size_kib = 1048576, .pages = 2},
                                             {.size_kib = 2048, .node = 0u, .pages = 4},
                                             {.size_kib = 2048, .pages = 3}});
  GrownBy second = entry({.pid = 601, .started = "9"}, {{.size_kib = 2048, .pages = 1}});
  second.asked = {{.size_kib = 2048, .pages = 6}};
  machine.state(GrownPages{.grown_at = 1, .consumers = {first, second}});

  const Outcome out = release(machine, std::nullopt);
  ASSERT_FALSE(out.result.ok());
  // Three pools were judged and one failed; the vanished pool is not counted as a failure. The
  // message gives the node 0 value the engine tried to write, *refusing less 4.
  EXPECT_EQ(out.result.error(), "1 of 3 pool(s) not lowered, kept on file for the next release: "
                                "cannot write " + std::to_string(*refusing - 4) + " to " +
                                    node0 + ": Permission denied (os error 13)");
  // The gone entries are logged before any pool is touched, and the refused node write adds no log
  // line. The 4 pages given back are the 3 + 1 on the global pool.
  EXPECT_EQ(out.log, std::string(kLog) + "2 consumer(s) on file, grown at 1\n" + kLog +
                         "consumer 600 is gone (no such process); its 9 page(s) are given back "
                         "with this release\n" + kLog +
                         "consumer 601:9 is gone (no such process); its 1 page(s) are given back "
                         "with this release\n" + kLog + "no pool of 1048576 kB any more\n" +
                         "[sorrelkin-helper] hugepages release: the pool set to 6\n" + kLog +
                         "4 page(s) given back, 1 consumer(s) still on file\n");
  EXPECT_EQ(machine.nr(2048, std::nullopt), 6u);
  // Only the pool that was not lowered stays, under its entry.
  EXPECT_EQ(load(machine),
            (GrownPages{.grown_at = 1,
                        .consumers = {entry({.pid = 600},
                                            {{.size_kib = 2048, .node = 0u, .pages = 4}})}}));
}

// give_back_pages is called directly with the record in memory, so updating the file can be made
// to fail. In both cases that failure comes before any pool write and leaves the pool at 30.
TEST(ReleasePages, RecordThatCannotBeWrittenOrRemovedLowersNothing) {
  struct Case {
    const char* name;
    bool another_stays;  // the record is rewritten, else removed
    std::string message;
  };
  Machine machine;
  machine.process(100, 1, "50");
  const Consumer leaving{.pid = 9, .started = "1"};
  const GrownBy staying = entry({.pid = 100, .started = "50"}, {{.size_kib = 2048, .pages = 5}});
  // The engine runs in this process, so its temporary file name carries this process's pid.
  const std::string temporary =
      machine.paths().state_dir + "/hugepages.tmp-" + std::to_string(getpid());
  const Case cases[] = {
      {"rewrite", true,
       "no pages given back: cannot write " + machine.state_file() + ": File exists (os error 17)"},
      {"removal", false,
       "no pages given back: cannot remove " + machine.state_file() +
           ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // machine is shared across cases, so the pool is reset to 30 of 30 each time.
    machine.pool(2048, std::nullopt, 30, 30);
    GrownPages record{.grown_at = 7,
                      .consumers = {entry(leaving, {{.size_kib = 2048, .pages = 10}})}};
    if (c.another_stays) {
      record.consumers.push_back(staying);
      machine.state(record);
      // A directory where the replacement's temporary file would go.
      testing::write_text_file(temporary + "/x", "");
    } else {
      // The record held in memory, its file gone from under it.
      machine.state_dir();
      // This also removes the file the rewrite case left, so the engine's removal fails with
      // ENOENT, os error 2.
      unlink(machine.state_file().c_str());
    }
    ::testing::internal::CaptureStderr();
    const auto given_back = give_back_pages(machine.paths(), record, leaving, std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(given_back.ok()) << c.name;
    EXPECT_EQ(given_back.error(), c.message);
    // Judged and logged, but no pool written.
    EXPECT_EQ(log.find("set to"), std::string::npos) << log;
    EXPECT_EQ(machine.nr(2048, std::nullopt), 30u) << c.name;
    if (c.another_stays) {
      EXPECT_EQ(load(machine), record) << c.name;
    }
    // Clears the blocking directory so the next case starts without it; remove_all on a missing
    // path does nothing.
    std::filesystem::remove_all(temporary);
  }
}

TEST(ReleasePages, NothingToDo) {
  Machine machine;
  const Outcome none = release(machine, Consumer{.pid = 1});
  ASSERT_TRUE(none.result.ok());
  EXPECT_EQ(none.log, std::string(kLog) + "nothing to release (no state file)\n");
  // With no state file the engine logs one line. The JSON answer lists its keys in alphabetical
  // order with ok set to true.
  EXPECT_EQ(release_answer(none.result.value()),
            "{\"held_by\":0,\"nothing\":true,\"ok\":true,\"pages\":0,\"pools\":[]}");

  // A gone entry with no pools leaves, and the file goes with it.
  machine.state(GrownPages{.grown_at = 2, .consumers = {entry({.pid = 700}, {})}});
  // The gone 700 entry holds no pools, so nothing is given back, yet the record empties and the
  // file is removed.
  const Outcome idle = release(machine, std::nullopt);
  ASSERT_TRUE(idle.result.ok());
  EXPECT_TRUE(idle.result.value().nothing);
  EXPECT_FALSE(testing::file_exists(machine.state_file()));

  // consumers must be a sequence, so an integer fails parsing before any line is logged.
  machine.state("{\"grown_at\": 1, \"consumers\": 3}");
  const Outcome bad = release(machine, std::nullopt);
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(),
            "the huge-page state file is not readable: invalid type: integer `3`, expected a "
            "sequence");
  EXPECT_EQ(bad.log, "");
}

TEST(ReleasePages, AnswerListsThePoolsWritten) {
  const ReleaseReport report{.pages = 4,
                             .nothing = false,
                             .pools = {{.size_kib = 2048, .free = 1, .total = 6, .node = 0u}},
                             .held_by = 1};
  // Pools serialise as objects whose keys are in alphabetical order, the same as the top level.
  EXPECT_EQ(release_answer(report),
            "{\"held_by\":1,\"nothing\":false,\"ok\":true,\"pages\":4,\"pools\":[{\"free\":1,"
            "\"node\":0,\"size_kib\":2048,\"total\":6}]}");
}

}  // namespace
}  // namespace sorrelkin::hugepages
