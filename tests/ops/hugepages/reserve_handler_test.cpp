// hugepages reserve called directly over fake machines: its report or
// failure, its log, the record and the pools, without root.

#include <gtest/gtest.h>

#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/reserve.h"
#include "support/fake_machine.h"
#include "support/handler_run.h"

namespace sorrelkin::hugepages {
namespace {

using testing::FakeMachine;
using testing::handle;
using testing::log_lines;
using testing::outcome;

// Drives the hugepages reserve command through handle on Box, a FakeMachine with 16000000 kB of
// memory. Each test checks the ReserveReport as text, the exact log, pool counts, the record read
// back by on_file, and that the lock is free. The logs show each reserve first running a release
// pass, then comparing wanted pages with free ones and growing the global pool or the nodes by
// what is missing. It then records the growth under the consumer and reports the free pages
// afterwards. kPage is one 2048 kB page in bytes, so 101 * kPage asks for 101 pages.
constexpr std::uint64_t kPage = 2097152;

// An empty list yields an empty string, so a report without nodes ends in the word nodes.
std::string pools_text(const std::vector<PoolSnapshot>& pools) {
  std::string text;
  for (const PoolSnapshot& p : pools) {
    text += " [" + std::to_string(p.size_kib) + " kB node " +
            (p.node ? std::to_string(*p.node) : "-") + ": " + std::to_string(p.free) + " free of " +
            std::to_string(p.total) + "]";
  }
  return text;
}

// short_of_pages prints 1 where the log reports a shortfall and 0 where it does not.
std::string report_text(const ReserveReport& r) {
  return std::to_string(r.wanted) + " of " + std::to_string(r.size_kib) + " kB wanted, " +
         std::to_string(r.free) + " free of " + std::to_string(r.total) + ", short " +
         std::to_string(r.short_of_pages) + ", nodes" + pools_text(r.nodes);
}

// A machine with 16000000 kB of memory and no pool until the test adds one.
struct Box : FakeMachine {
  // 16000000 kB is 16384000000 bytes, the limit the more-than-the-memory case exceeds by one byte.
  Box() { meminfo(16000000); }

  // Returns no consumers when the record is missing or unreadable, after failing the test on the
  // latter.
  std::vector<GrownBy> on_file() const {
    auto loaded = load_grown_pages(hugepage_state());
    EXPECT_TRUE(loaded.ok());
    if (!loaded.ok() || !loaded.value()) return {};
    return loaded.value()->consumers;
  }
  // others counts the other consumers on file when the growth is recorded.
  std::string recorded(std::uint64_t pages, const std::string& consumer, int others = 0) const {
    return "hugepages reserve: " + std::to_string(pages) + " page(s) grown by consumer " +
           consumer + ", recorded in " + hugepage_state() + " (" + std::to_string(others) +
           " other consumer(s) on file)";
  }
};

// one_gb false selects 2048 kB pages; root_or_unknown true runs the privileged path without real
// root.
auto reserve(const Box& box, std::uint64_t bytes, std::optional<std::string> consumer = std::nullopt,
             bool one_gb = false, bool root_or_unknown = true) {
  return handle([&] {
    return hugepages_reserve(Reserve{.bytes = bytes, .one_gb = one_gb, .consumer = consumer},
                             root_or_unknown, box.paths());
  });
}

TEST(HugepagesReserveHandler, GrowsTheGlobalPoolByWhatIsMissing) {
  struct Case {
    bool pages_come_free;
    std::vector<std::string> tail;
    std::string report;
  };
  const Case cases[] = {
      {true, {"hugepages reserve: 512 free for this run of 512 afterwards"},
       "512 of 2048 kB wanted, 512 free of 512, short 0, nodes"},
      // The pool grew but its free count did not follow: the run is short.
      {false,
       {"hugepages reserve: 100 free for this run of 512 afterwards",
        "hugepages reserve: short by 412 page(s) of the 512 asked for"},
       "512 of 2048 kB wanted, 100 free of 512, short 1, nodes"},
  };
  for (const Case& c : cases) {
    Box box;
    // 1073741824 bytes are 512 pages of 2048 kB. With 100 free, 412 are missing and the pool is
    // set to 100 + 412 = 512. all_free makes the machine's free count follow the new size; without
    // it 100 stay free and the run is short by 412.
    box.pool(2048, std::nullopt, 100, 100, 0);
    if (c.pages_come_free) box.all_free(2048, std::nullopt);
    const auto r = reserve(box, 1073741824);
    ASSERT_TRUE(r.result.ok()) << outcome(r.result);
    EXPECT_EQ(report_text(r.result.value()), c.report);
    std::string log =
        log_lines({"hugepages release: nothing to release (no state file)",
                   "hugepages reserve: 512 page(s) of 2048 kB wanted, 100 free of 100",
                   "hugepages reserve: 412 page(s) missing; the pool grows by that much",
                   "hugepages reserve: the pool set to 512", box.recorded(412, "0")});
    for (const std::string& line : c.tail) log += log_lines({line});
    EXPECT_EQ(r.log, log);
    EXPECT_EQ(box.nr(2048), 512u);
    // With no consumer given, the entry has the default consumer, logged as 0, holding the 412
    // pages grown and the 512 asked.
    EXPECT_EQ(box.on_file(), (std::vector<GrownBy>{{.consumer = {},
                                                    .pools = {{.size_kib = 2048, .pages = 412}},
                                                    .asked = {{.size_kib = 2048, .pages = 512}}}}));
    EXPECT_TRUE(box.lock_is_free("hugepages"));
  }
}

TEST(HugepagesReserveHandler, NodesGrowByTheRoundedUpShareAndEnoughFreeStillRecords) {
  Box box;
  box.pool(2048, std::nullopt, 0, 100);
  for (const std::uint32_t node : {0u, 1u}) {
    box.pool(2048, node, 50, 50);
    box.all_free(2048, node);
  }
  // The global pool shows 0 free of 100, so all 101 pages are missing. Each of the two nodes grows
  // by the rounded-up share, 101 / 2 = 50.5 → 51, taking both from 50 to 101 and recording 102
  // pages.
  const auto grown = reserve(box, 101 * kPage, "7:1");
  ASSERT_TRUE(grown.result.ok()) << outcome(grown.result);
  // The node writes leave the global pool's counts as they were, so the report still shows 0 free
  // of 100 and marks the run short.
  EXPECT_EQ(report_text(grown.result.value()),
            "101 of 2048 kB wanted, 0 free of 100, short 1, nodes [2048 kB node 0: 101 free of "
            "101] [2048 kB node 1: 101 free of 101]");
  EXPECT_EQ(grown.log,
            log_lines({"hugepages release: nothing to release (no state file)",
                       "hugepages reserve: 101 page(s) of 2048 kB wanted, 0 free of 100",
                       "hugepages reserve: 101 page(s) missing; the pool grows by that much",
                       "hugepages reserve: node 0 set to 101",
                       "hugepages reserve: node 1 set to 101", box.recorded(102, "7:1"),
                       "hugepages reserve: 0 free for this run of 100 afterwards",
                       "hugepages reserve: short by 101 page(s) of the 101 asked for"}));
  const GrownBy seven{.consumer = {.pid = 7, .started = "1"},
                      .pools = {{.size_kib = 2048, .node = 0u, .pages = 51},
                                {.size_kib = 2048, .node = 1u, .pages = 51}},
                      .asked = {{.size_kib = 2048, .pages = 101}}};
  // The entry records the 51 pages per node but asks for the 101 pages on the global pool.
  EXPECT_EQ(box.on_file(), std::vector<GrownBy>{seven});

  // The same run again, now that the global pool shows enough free pages:
  // nothing is written, the reserve is recorded all the same.
  box.pool(2048, std::nullopt, 600, 600);
  // Consumer 7:1 has no process on this machine, yet its entry stays through the release pass.
  // With 600 free nothing is written, and re-recording replaces the entry with the same 102 pages
  // rather than adding one.
  const auto enough = reserve(box, 101 * kPage, "7:1");
  ASSERT_TRUE(enough.result.ok()) << outcome(enough.result);
  EXPECT_EQ(report_text(enough.result.value()),
            "101 of 2048 kB wanted, 600 free of 600, short 0, nodes [2048 kB node 0: 101 free of "
            "101] [2048 kB node 1: 101 free of 101]");
  EXPECT_EQ(enough.log,
            log_lines({"hugepages release: 1 consumer(s) on file, grown at " +
                           std::to_string(load_grown_pages(box.hugepage_state()).value()->grown_at),
                       "hugepages release: consumer 7:1 is still running; its 102 page(s) stay",
                       "hugepages release: 0 page(s) given back, 1 consumer(s) still on file",
                       "hugepages reserve: 101 page(s) of 2048 kB wanted, 600 free of 600",
                       "hugepages reserve: enough free already", box.recorded(102, "7:1"),
                       "hugepages reserve: 600 free for this run of 600 afterwards"}));
  EXPECT_EQ(box.on_file(), std::vector<GrownBy>{seven});
  EXPECT_EQ(box.nr(2048, 0u), 101u);
}

// Another live run on file asked 300 pages and its process uses 200 of them:
// 100 stay spoken for, on top of the kernel's reserved pages.
TEST(HugepagesReserveHandler, PagesOwedToOtherLiveRunsAreSpokenFor) {
  Box box;
  // The fifth argument, 10, is the reserved count the log adds to what is spoken for; 409600 kB of
  // process memory is 200 pages of 2048 kB.
  box.pool(2048, std::nullopt, 150, 350, 10);
  box.all_free(2048, std::nullopt);
  box.process(300, 1, "9", 409600);
  box.put_hugepage_state(GrownPages{
      .grown_at = 5,
      .consumers = {{.consumer = {.pid = 300, .started = "9"},
                     .pools = {{.size_kib = 2048, .pages = 300}},
                     .asked = {{.size_kib = 2048, .pages = 300}}},
                    // gone: given back first, and owed nothing
                    {.consumer = {.pid = 301, .started = "9"},
                     .pools = {{.size_kib = 2048, .pages = 50}},
                     .asked = {}}}});
  // The release pass gives back the gone 301:9's 50 pages, 350 to 300. Of 300 free, 10 reserved
  // plus 300 asked less 200 used by 300:9 makes 110 spoken for. That leaves 190, enough for the
  // 100 wanted, so nothing grows and 0 pages are recorded.
  const auto r = reserve(box, 100 * kPage, "42:1");
  ASSERT_TRUE(r.result.ok()) << outcome(r.result);
  EXPECT_EQ(report_text(r.result.value()),
            "100 of 2048 kB wanted, 190 free of 300, short 0, nodes");
  EXPECT_EQ(
      r.log,
      log_lines({"hugepages release: 2 consumer(s) on file, grown at 5",
                 "hugepages release: consumer 300:9 is still running; its 300 page(s) stay",
                 "hugepages release: consumer 301:9 is gone (no such process); its 50 page(s) are "
                 "given back with this release",
                 "hugepages release: the pool set to 300",
                 "hugepages release: 50 page(s) given back, 1 consumer(s) still on file",
                 "hugepages reserve: 100 page(s) of 2048 kB wanted, 300 free of 300",
                 "hugepages reserve: 110 of the free page(s) are spoken for (100 still owed to "
                 "other run(s))",
                 "hugepages reserve: enough free already", box.recorded(0, "42:1", 1),
                 "hugepages reserve: 190 free for this run of 300 afterwards"}));
}

TEST(HugepagesReserveHandler, Failures) {
  struct Case {
    std::string name;
    std::uint64_t bytes = kPage;
    std::optional<std::string> consumer;
    bool one_gb = false;
    bool root_or_unknown = true;
    void (*prepare)(const Box&) = [](const Box&) {};
    std::string outcome;
    std::string log;  // before the failure
    bool locked = false;
  };
  const std::string no_state = log_lines({"hugepages release: nothing to release (no state file)"});
  // The cases fix the order of checks: zero bytes before the consumer string is parsed, then the
  // memory limit, consumer syntax and root. Only then, with the lock held, come the pool size and
  // the state file.
  const Case cases[] = {
      {.name = "zero bytes, before the consumer",
       .bytes = 0,
       .consumer = "x",
       .root_or_unknown = false,
       .outcome = "BadInput: 0 bytes asked for: nothing to reserve"},
      {.name = "more than the memory",
       .bytes = 16384000001,
       .outcome = "BadInput: 16384000001 bytes asked for, more than the machine's 16000000 kB of "
                  "memory"},
      {.name = "bad consumer",
       .consumer = "12:ab",
       .root_or_unknown = false,
       .outcome = "BadInput: '12:ab' is not a consumer: PID:STARTED or PID, as the miner passes it"},
      {.name = "not root",
       .root_or_unknown = false,
       .outcome = "NotRoot: " + std::string(kNotRootMessage)},
      {.name = "no pool of the size",
       .one_gb = true,
       .outcome = "Failed: no pool of 1048576 kB pages on this machine",
       .log = no_state,
       .locked = true},
      {.name = "state file not readable",
       .prepare = [](const Box& box) { box.put_hugepage_state("[1,"); },
       .outcome = "Failed: the huge-page state file is not readable: EOF while parsing a value at "
                  "line 1 column 3",
       .locked = true},
  };
  for (const Case& c : cases) {
    Box box;
    box.pool(2048, std::nullopt, 10, 10);
    c.prepare(box);
    const auto state = testing::read_text_file(box.hugepage_state());
    const auto nr = box.nr(2048);
    const auto r = reserve(box, c.bytes, c.consumer, c.one_gb, c.root_or_unknown);
    EXPECT_EQ(outcome(r.result), c.outcome) << c.name;
    // Cases give only the lines logged before the failure, so a prefix match is used.
    EXPECT_TRUE(r.log.starts_with(c.log)) << c.name << "\n" << r.log;
    EXPECT_EQ(box.nr(2048), nr) << c.name;
    EXPECT_EQ(testing::read_text_file(box.hugepage_state()), state) << c.name;
    // The state directory exists afterwards only in cases marked locked; for the unreadable file
    // it holds the file written by prepare.
    EXPECT_EQ(testing::file_exists(box.state_dir()), c.locked) << c.name;
    EXPECT_TRUE(box.lock_is_free("hugepages")) << c.name;
  }
}

// Of two nodes the second refuses its size: the first stays grown and is on
// file under the consumer, for a release to give back. A global pool that
// refuses has grown nothing, and nothing is recorded.
TEST(HugepagesReserveHandler, RefusingPoolsFailAfterRecordingWhatGrew) {
  Box box;
  box.pool(2048, std::nullopt, 0, 100);
  box.pool(2048, 0u, 50, 50);
  box.all_free(2048, 0u);
  box.pool(2048, 1u, 0, 0);
  const auto refusing = box.refuse_writes(2048, 1u);
  if (!refusing) GTEST_SKIP() << "no read-only sysfs counter to stand for a refusing pool";
  // 101 pages split into 51 per node: node 0 grows from 50 to 101, then node 1 refuses the write
  // of its count plus 51. The node 0 growth is already recorded when the failure returns.
  const auto r = reserve(box, 101 * kPage, "7:1");
  EXPECT_EQ(outcome(r.result), "Failed: cannot write " + std::to_string(*refusing + 51) + " to " +
                                   box.pool_file(2048, 1u, "nr_hugepages") +
                                   ": Permission denied (os error 13)");
  EXPECT_TRUE(r.log.ends_with(log_lines({"hugepages reserve: node 0 set to 101",
                                         box.recorded(51, "7:1")})))
      << r.log;
  EXPECT_EQ(box.nr(2048, 0u), 101u);
  EXPECT_EQ(box.on_file(),
            (std::vector<GrownBy>{{.consumer = {.pid = 7, .started = "1"},
                                   .pools = {{.size_kib = 2048, .node = 0u, .pages = 51}},
                                   .asked = {{.size_kib = 2048, .pages = 101}}}}));
  EXPECT_TRUE(box.lock_is_free("hugepages"));

  Box global;
  global.pool(2048, std::nullopt, 10, 10);
  const std::uint64_t size = global.refuse_writes(2048, std::nullopt).value();
  // 20 pages wanted with 10 free leaves 10 missing; the refused global write grows nothing, so no
  // state file is created.
  const auto refused = reserve(global, 20 * kPage, "7:1");
  EXPECT_EQ(outcome(refused.result), "Failed: cannot write " + std::to_string(size + 10) + " to " +
                                         global.pool_file(2048, std::nullopt, "nr_hugepages") +
                                         ": Permission denied (os error 13)");
  EXPECT_FALSE(testing::file_exists(global.hugepage_state()));
  EXPECT_TRUE(global.lock_is_free("hugepages"));
}

}  // namespace
}  // namespace sorrelkin::hugepages
