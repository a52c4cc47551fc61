// hugepages reserve and release, run as the built binary in a private mount
// namespace over fake pools, nodes, /proc/meminfo and /run. Fake pools are
// plain files: a written nr_hugepages reads back as written, and
// free_hugepages stays what the test wrote unless it is a link to
// nr_hugepages (a pool whose pages are all free).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/fake_machine.h"
#include "failure.h"
#include "support/run_helper.h"

namespace sorrelkin::hugepages {
namespace {

using testing::LiveProcess;
using testing::Mount;
using testing::RunResult;

// Path of the state file as the binary sees it inside its mount namespace. The box's own copy is
// reached through hugepage_state().
constexpr const char* kStateFile = "/run/sorrelkin-helper/hugepages.json";
// One 2048 KiB huge page in bytes. Byte counts such as 101 * kPage ask for exactly 101 pages.
constexpr std::uint64_t kPage = 2097152;

// Builds the stderr the binary is expected to print. Each message gets the "[sorrelkin-helper] "
// prefix and a newline. An empty list gives an empty string, so a case's tail can add nothing.
std::string lines(std::initializer_list<std::string> messages) {
  std::string text;
  for (const std::string& message : messages) text += "[sorrelkin-helper] " + message + "\n";
  return text;
}

// A machine without NUMA nodes or pools until the test adds them.
struct Box : testing::FakeMachine {
  // The .keep file makes the hugepages directory exist with no pools in it. Node 0 is listed as
  // possible, but it has no pool until a test adds one. MemTotal is 16000000 kB, the figure that
  // the memory-bound refusals and caps are checked against. /run exists so the binary can create
  // its state directory there.
  Box() {
    testing::write_text_file(path("/sys/kernel/mm/hugepages/.keep"), "");
    testing::write_text_file(path("/sys/devices/system/node/possible"), "0\n");
    testing::write_text_file(path("/proc/meminfo"), "MemTotal:       16000000 kB\n");
    mkdir(path("/run").c_str(), 0755);
  }

  // Appends the caller's mounts after the box's own, so a test can lay a file or a tmpfs over what
  // the box provides. Examples are a per-process status file, or a tmpfs hiding /proc. With
  // as_nobody set, the binary runs without root.
  RunResult run(std::vector<std::string> args, std::vector<Mount> extra = {},
                bool as_nobody = false) const {
    std::vector<Mount> all = mounts();
    all.insert(all.end(), extra.begin(), extra.end());
    return testing::run_helper(
        {.args = std::move(args), .mounts = std::move(all), .as_nobody = as_nobody});
  }

  // A parse failure is recorded with EXPECT rather than ASSERT, so the test goes on and sees
  // nullopt. A test can then compare the result directly with an expected optional.
  std::optional<GrownPages> load() const {
    auto loaded = load_grown_pages(hugepage_state());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded.value() : std::nullopt;
  }
};

// A full /run: a small tmpfs over the box's run directory that holds the
// state directory, hugepages.lock and the state file given, and a filler
// file that takes the rest. Unmounted at scope end, before the box goes.
class FullRun {
 public:
  // The constructor's order matters. It mounts first, then writes the state and the lock file into
  // the fresh tmpfs. Only after that does it fill the rest, so those files get their space before
  // the disk is full. If the mount fails, nothing is written and mounted() reports false.
  FullRun(const Box& box, const std::optional<GrownPages>& state) : dir_(box.path("/run")) {
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    if (!mounted_) return;
    if (state) {
      box.put_hugepage_state(*state);
    } else {
      box.make_state_dir();
    }
    // The lock file is created before the disk fills. A run can then open it without needing a
    // free block.
    testing::write_text_file(box.paths().state_dir + "/hugepages.lock", "");
    // The filler is opened with no size limit. It is written until write fails, which is how the
    // tmpfs is brought to full.
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    // Whole 4096-byte blocks are written first, to take most of the space quickly.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // Then single bytes are written, to use up whatever partial block the 4096-byte writes could
    // not fit. After this loop, even a one-byte write by the binary gets ENOSPC.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  // The unmount is lazy (MNT_DETACH), so it succeeds even if something still holds the mount. The
  // box's /run directory is left as it was before the tmpfs, and the box can then remove it.
  ~FullRun() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  // Copying is deleted because a copy's destructor would unmount the same directory a second time.
  FullRun(const FullRun&) = delete;
  FullRun& operator=(const FullRun&) = delete;

  bool mounted() const { return mounted_; }

 private:
  // The host path of the box's /run, which is where the tmpfs is mounted.
  std::string dir_;
  bool mounted_ = false;
};

// The pages on file for the global 2048 KiB pool.
std::uint64_t recorded_pages(const std::optional<GrownPages>& record) {
  // Adds up pages for the global (node-less) 2048 KiB pool across every consumer on file. Node
  // pools and other sizes are skipped. A missing record counts as 0.
  std::uint64_t pages = 0;
  if (!record) return pages;
  for (const GrownBy& entry : record->consumers) {
    for (const GrownPool& pool : entry.pools) {
      if (pool.size_kib == 2048 && !pool.node) pages += pool.pages;
    }
  }
  return pages;
}

class HugepagesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test builds a private mount namespace, which needs root. Without root the test is
    // skipped rather than failed.
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

using HugepagesReserve = HugepagesE2e;
using HugepagesRelease = HugepagesE2e;

// 1073741824 bytes is 512 pages of 2048 KiB. With 100 free of 100, 412 are missing and the pool is
// written as 512. Each case expects the same log up to the record line; only the tail and the JSON
// answer differ.
TEST_F(HugepagesReserve, GrowsTheGlobalPoolWhenThereAreNoNodes) {
  struct Case {
    const char* name;
    // When set, free_hugepages is linked to nr_hugepages, so the write of 512 also makes 512 free.
    // When not set, free stays at 100.
    bool pages_come_free;
    bool procfs;
    std::string tail;
    std::string answer;
  };
  const std::string grown_free =
      lines({"hugepages reserve: 512 free for this run of 512 afterwards"});
  const std::string answer_free =
      R"({"free":512,"nodes":[],"ok":true,"short":false,"size_kib":2048,"total":512,"wanted":512})";
  const Case cases[] = {
      {"all pages free", true, true, grown_free, answer_free},
      // The pool grew but its free count did not follow: the run is short.
      {"the free count stays", false, true,
       lines({"hugepages reserve: 100 free for this run of 512 afterwards",
              "hugepages reserve: short by 412 page(s) of the 512 asked for"}),
       R"({"free":100,"nodes":[],"ok":true,"short":true,"size_kib":2048,"total":512,"wanted":512})"},
      // With no /proc/meminfo the memory that bounds the pool is the
      // kernel's own figure, and the run goes as it would with procfs.
      {"no procfs", true, false, grown_free, answer_free},
  };
  for (const Case& c : cases) {
    Box box;
    box.pool(2048, std::nullopt, 100, 100, 0);
    if (c.pages_come_free) box.all_free(2048, std::nullopt);
    std::vector<Mount> hidden;
    // A tmpfs over /proc hides the fake meminfo from the binary.
    if (!c.procfs) hidden.push_back({"tmpfs", "/proc"});
    const RunResult result = box.run({"hugepages", "reserve", "--bytes", "1073741824"}, hidden);
    // The first line shows that a reserve begins with a release pass, which here finds no state
    // file. The record line names consumer 0 because no --consumer was given.
    EXPECT_EQ(result.err,
              lines({"hugepages release: nothing to release (no state file)",
                     "hugepages reserve: 512 page(s) of 2048 kB wanted, 100 free of 100",
                     "hugepages reserve: 412 page(s) missing; the pool grows by that much",
                     "hugepages reserve: the pool set to 512",
                     std::string("hugepages reserve: 412 page(s) grown by consumer 0, recorded in ") +
                         kStateFile + " (0 other consumer(s) on file)"}) +
                  c.tail)
        << c.name;
    EXPECT_EQ(result.out, c.answer + "\n") << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    const auto record = box.load();
    ASSERT_TRUE(record) << c.name;
    // The entry records the 412 pages actually grown, separately from the 512 asked. An empty
    // consumer is compared, matching the "consumer 0" in the log.
    EXPECT_EQ(record->consumers,
              (std::vector<GrownBy>{{.consumer = {},
                                     .pools = {{.size_kib = 2048, .pages = 412}},
                                     .asked = {{.size_kib = 2048, .pages = 512}}}}));
  }
}

// 600 free covers the 512 wanted, so nothing is written to any pool. An entry is still recorded,
// with 0 grown and the 512 asked, so later reserves can count this run's claim.
TEST_F(HugepagesReserve, EnoughFreeAlreadyStillRecords) {
  Box box;
  box.pool(2048, std::nullopt, 600, 600);
  // The node-0 pool makes the answer carry a nodes array. The check on nr below shows the node
  // pool was left at 600.
  box.pool(2048, 0u, 600, 600);
  const RunResult result =
      box.run({"hugepages", "reserve", "--bytes", "1073741824", "--consumer", "4242:777"});
  EXPECT_EQ(result.err,
            lines({"hugepages release: nothing to release (no state file)",
                   "hugepages reserve: 512 page(s) of 2048 kB wanted, 600 free of 600",
                   "hugepages reserve: enough free already",
                   std::string("hugepages reserve: 0 page(s) grown by consumer 4242:777, "
                               "recorded in ") + kStateFile + " (0 other consumer(s) on file)",
                   "hugepages reserve: 600 free for this run of 600 afterwards"}));
  EXPECT_EQ(result.out,
            R"({"free":600,"nodes":[{"free":600,"node":0,"size_kib":2048,"total":600}],)"
            R"("ok":true,"short":false,"size_kib":2048,"total":600,"wanted":512})"
            "\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(box.nr(2048, 0u), 600u);
  EXPECT_EQ(box.load()->consumers.at(0).asked,
            (std::vector<AskedPages>{{.size_kib = 2048, .pages = 512}}));
}

// 101 pages are wanted over two nodes, so each node is given ceil(101 / 2) = 51 more pages: 50 +
// 51 = 101. That records 102 grown, one more than asked. The global counter is a plain file that
// does not sum the nodes, so it still reads 0 free of 100, and the run reports itself short by
// 101.
TEST_F(HugepagesReserve, GrowsEveryNodeByTheRoundedUpShare) {
  Box box;
  // The global pool has 0 free of 100, so all 101 pages are missing. Growth goes to the nodes, not
  // to the global counter.
  box.pool(2048, std::nullopt, 0, 100);
  for (const std::uint32_t node : {0u, 1u}) {
    box.pool(2048, node, 50, 50);
    box.all_free(2048, node);
  }
  const RunResult result = box.run(
      {"hugepages", "reserve", "--bytes", std::to_string(101 * kPage), "--consumer", "7:1"});
  EXPECT_EQ(result.err,
            lines({"hugepages release: nothing to release (no state file)",
                   "hugepages reserve: 101 page(s) of 2048 kB wanted, 0 free of 100",
                   "hugepages reserve: 101 page(s) missing; the pool grows by that much",
                   "hugepages reserve: node 0 set to 101", "hugepages reserve: node 1 set to 101",
                   std::string("hugepages reserve: 102 page(s) grown by consumer 7:1, recorded in ") +
                       kStateFile + " (0 other consumer(s) on file)",
                   "hugepages reserve: 0 free for this run of 100 afterwards",
                   "hugepages reserve: short by 101 page(s) of the 101 asked for"}));
  EXPECT_EQ(result.out,
            R"({"free":0,"nodes":[{"free":101,"node":0,"size_kib":2048,"total":101},)"
            R"({"free":101,"node":1,"size_kib":2048,"total":101}],"ok":true,"short":true,)"
            R"("size_kib":2048,"total":100,"wanted":101})"
            "\n");
  EXPECT_EQ(box.load()->consumers.at(0).pools,
            (std::vector<GrownPool>{{.size_kib = 2048, .node = 0u, .pages = 51},
                                    {.size_kib = 2048, .node = 1u, .pages = 51}}));
}

// Node 0 is grown and recorded before node 1's write is refused. The record on file therefore
// matches the 51 pages that really went in, and the run exits 1.
TEST_F(HugepagesReserve, RefusingNodeFailsAfterRecordingTheEarlierNode) {
  Box box;
  box.pool(2048, std::nullopt, 0, 100);
  box.pool(2048, 0u, 50, 50);
  box.all_free(2048, 0u);
  box.pool(2048, 1u, 0, 0);
  // refuse_writes gives the counter's current value, or nothing when no read-only counter can be
  // set up. The expected message adds the 51-page share to that value.
  const auto refusing = box.refuse_writes(2048, 1u);
  if (!refusing) GTEST_SKIP() << "no read-only sysfs counter to stand for a refusing pool";
  const RunResult result = box.run(
      {"hugepages", "reserve", "--bytes", std::to_string(101 * kPage), "--consumer", "7:1"});
  const std::string message =
      "cannot write " + std::to_string(*refusing + 51) +
      " to /sys/devices/system/node/node1/hugepages/hugepages-2048kB/nr_hugepages: "
      "Permission denied (os error 13)";
  EXPECT_EQ(result.err,
            lines({"hugepages release: nothing to release (no state file)",
                   "hugepages reserve: 101 page(s) of 2048 kB wanted, 0 free of 100",
                   "hugepages reserve: 101 page(s) missing; the pool grows by that much",
                   "hugepages reserve: node 0 set to 101",
                   std::string("hugepages reserve: 51 page(s) grown by consumer 7:1, recorded in ") +
                       kStateFile + " (0 other consumer(s) on file)",
                   "error: " + message}));
  EXPECT_EQ(result.out, R"({"error":")" + message + R"(","ok":false})" + "\n");
  EXPECT_EQ(result.exit_status, 1);
  // Node 0 keeps the 101 written to it. The run does not roll back a node it has already recorded.
  EXPECT_EQ(box.nr(2048, 0u), 101u);
  EXPECT_EQ(box.load()->consumers,
            (std::vector<GrownBy>{{.consumer = {.pid = 7, .started = "1"},
                                   .pools = {{.size_kib = 2048, .node = 0u, .pages = 51}},
                                   .asked = {{.size_kib = 2048, .pages = 101}}}}));
}

// --1g selects the 1048576 kB page size, and only a 2048 kB pool exists. The run fails after the
// release pass, and no state file is created.
TEST_F(HugepagesReserve, NoPoolOfTheSize) {
  Box box;
  box.pool(2048, std::nullopt, 10, 10);
  const RunResult result = box.run({"hugepages", "reserve", "--bytes", "1", "--1g"});
  EXPECT_EQ(result.err, lines({"hugepages release: nothing to release (no state file)",
                               "error: no pool of 1048576 kB pages on this machine"}));
  EXPECT_EQ(result.out,
            R"({"error":"no pool of 1048576 kB pages on this machine","ok":false})" "\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(testing::file_exists(box.hugepage_state()));
}

// Each case fails before any pool or /run is touched, so no state directory appears. Bad arguments
// exit 2 even when run without root. Only arguments that are valid reach the root check, which
// exits 3.
TEST_F(HugepagesReserve, RefusalsBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    bool as_nobody;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bytes", "0", "--consumer", "x"}, true, 2, "0 bytes asked for: nothing to reserve"},
      {{"--bytes", "16384000001"}, true, 2,
       "16384000001 bytes asked for, more than the machine's 16000000 kB of memory"},
      {{"--bytes", "1", "--consumer", "12:ab"}, true, 2,
       "'12:ab' is not a consumer: PID:STARTED or PID, as the miner passes it"},
      {{"--bytes", "16384000000"}, true, 3, std::string(kNotRootMessage)},
  };
  for (const Case& c : cases) {
    Box box;
    box.pool(2048, std::nullopt, 0, 0);
    std::vector<std::string> args = {"hugepages", "reserve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = box.run(args, {}, c.as_nobody);
    EXPECT_EQ(result.err, lines({"error: " + c.message})) << c.args.at(1);
    EXPECT_EQ(result.exit_status, c.status) << c.args.at(1);
    EXPECT_EQ(box.nr(2048, std::nullopt), 0u);
    EXPECT_FALSE(testing::file_exists(box.path("/run/sorrelkin-helper")));
  }
}

// "[1," is cut off mid-array, so parsing fails. The run stops with status 1 before writing the
// pool, and the file is left byte for byte as it was.
TEST_F(HugepagesReserve, UnreadableStateFileFailsBeforeAnyChange) {
  Box box;
  box.pool(2048, std::nullopt, 0, 0);
  box.put_hugepage_state("[1,");
  const RunResult result = box.run({"hugepages", "reserve", "--bytes", "1"});
  const std::string message =
      "the huge-page state file is not readable: EOF while parsing a value at line 1 column 3";
  EXPECT_EQ(result.err, lines({"error: " + message}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(box.nr(2048, std::nullopt), 0u);
  EXPECT_EQ(testing::read_text_file(box.hugepage_state()), "[1,");
}

// With /run full, neither a reserve nor a release leaves the pool and the
// record apart: the reserve puts back what it grew, the release lowers
// nothing.
TEST_F(HugepagesE2e, FullRunLeavesPoolAndRecordTogether) {
  // pool_before is the global pool's size and free count before the run. state is what sits on
  // file in the full /run, and nullopt means no file.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<GrownPages> state;
    std::uint64_t pool_before;
    std::vector<std::string> log;
  };
  // A process that stays running for the whole test. Its entry is kept by the release and must
  // survive on file.
  const LiveProcess alive;
  const GrownBy staying{.consumer = {.pid = static_cast<std::uint32_t>(alive.pid()),
                                     .started = alive.started()},
                        .pools = {{.size_kib = 2048, .pages = 50}},
                        .asked = {}};
  const std::string no_space = std::string("cannot write ") + kStateFile +
                               ": No space left on device (os error 28)";
  const Case cases[] = {
      {"reserve",
       {"hugepages", "reserve", "--bytes", std::to_string(200 * kPage), "--consumer", "7:1"},
       std::nullopt,
       100,
       {"hugepages release: nothing to release (no state file)",
        "hugepages reserve: 200 page(s) of 2048 kB wanted, 100 free of 100",
        "hugepages reserve: 100 page(s) missing; the pool grows by that much",
        "hugepages reserve: the pool set to 200", "hugepages reserve: the pool put back to 100",
        "error: the 1 pool(s) grown were put back to their size before, as the growth cannot be "
        "recorded: " + no_space}},
      {"release",
       {"hugepages", "release", "--consumer", "4242:777"},
       GrownPages{.grown_at = 5,
                  .consumers = {{.consumer = {.pid = 4242, .started = "777"},
                                 .pools = {{.size_kib = 2048, .pages = 100}},
                                 .asked = {}},
                                staying}},
       250,
       {"hugepages release: 2 consumer(s) on file, grown at 5",
        "hugepages release: consumer 4242:777 leaves",
        "hugepages release: consumer " + alive.consumer() + " is still running; its 50 page(s) stay",
        "error: no pages given back: " + no_space}},
  };
  for (const Case& c : cases) {
    Box box;
    box.pool(2048, std::nullopt, 0, c.pool_before);
    box.all_free(2048, std::nullopt);
    // This is the part of the pool that no record accounts for. Reserve: 100 - 0 = 100. Release:
    // 250 - (100 + 50) = 100.
    const std::uint64_t start = c.pool_before - recorded_pages(c.state);
    // Declared after box, so it is destroyed first and the tmpfs is gone before the box cleans up.
    const FullRun full(box, c.state);
    if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    const RunResult result = box.run(c.args);
    std::string expected;
    for (const std::string& line : c.log) expected += lines({line});
    EXPECT_EQ(result.err, expected) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // The record on file is the one from before, and the pool agrees with it.
    const std::optional<GrownPages> after = box.load();
    EXPECT_EQ(after, c.state) << c.name;
    // Since the record is unchanged, this gives back pool_before. The pool must be exactly what it
    // was: reserve 100 + 0, release 100 + 150.
    EXPECT_EQ(box.nr(2048, std::nullopt), start + recorded_pages(after)) << c.name;
  }
}

// The other run asked 300 pages. What it still needs is 300 less what its process family already
// uses, which is read from its status file. The pages the binary counts as owed are taken off the
// 400 free before this run's 1 page is compared.
TEST_F(HugepagesReserve, CountsThePagesOwedToOtherLiveRuns) {
  // Another live run asked 300 pages; 400 of the pool's 600 are free.
  struct Case {
    const char* name;
    // When set, this is bound over /proc/<pid>/status for the other run. When nullopt, the real
    // status file is read, which shows no huge-page use.
    std::optional<std::string> status;  // a status file bound over the run's own
    std::uint64_t owed;
  };
  const Case cases[] = {
      {"its family uses none", std::nullopt, 300},
      {"its family uses 100 pages", "HugetlbPages:\t204800 kB\n", 200},
      {"its use cannot be read: the 200 pages in use cover it", "Name:\tsleep\n", 100},
  };
  for (const Case& c : cases) {
    Box box;
    // Arguments give 400 free of a 600 total, as the case comments use them.
    box.pool(2048, std::nullopt, 400, 600, 0);
    LiveProcess other;
    const Consumer consumer{.pid = static_cast<std::uint32_t>(other.pid()),
                            .started = other.started()};
    box.put_hugepage_state(GrownPages{.grown_at = 5,
                         .consumers = {{.consumer = consumer,
                                        .pools = {},
                                        .asked = {{.size_kib = 2048, .pages = 300}}}}});
    std::vector<Mount> extra;
    if (c.status) {
      testing::write_text_file(box.path("/status"), *c.status);
      extra.push_back({box.path("/status"), "/proc/" + std::to_string(other.pid()) + "/status"});
    }
    const RunResult result = box.run({"hugepages", "reserve", "--bytes", "1"}, extra);
    const std::string owed = std::to_string(c.owed);
    // The release pass keeps the live entry, which grew nothing, so it reports 0 page(s). The free
    // count for this run is 400 minus what is owed.
    EXPECT_EQ(result.err,
              lines({"hugepages release: 1 consumer(s) on file, grown at 5",
                     "hugepages release: consumer " + other.consumer() +
                         " is still running; its 0 page(s) stay",
                     "hugepages release: 0 page(s) given back, 1 consumer(s) still on file",
                     "hugepages reserve: 1 page(s) of 2048 kB wanted, 400 free of 600",
                     "hugepages reserve: " + owed + " of the free page(s) are spoken for (" + owed +
                         " still owed to other run(s))",
                     "hugepages reserve: enough free already",
                     std::string("hugepages reserve: 0 page(s) grown by consumer 0, recorded in ") +
                         kStateFile + " (1 other consumer(s) on file)",
                     "hugepages reserve: " + std::to_string(400 - c.owed) +
                         " free for this run of 600 afterwards"}))
        << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
  }
}

// Two runs whose use cannot be read must not each be credited with the same 200 pages in use. They
// share that amount once: 150 + 150 - 200 = 100 owed.
TEST_F(HugepagesReserve, UnreadableRunsShareOneBudget) {
  Box box;
  box.pool(2048, std::nullopt, 400, 600, 0);  // budget: 200 pages in use
  LiveProcess first;
  LiveProcess second;
  std::vector<GrownBy> entries;
  std::vector<Mount> extra;
  // A single status file with no HugetlbPages line is bound over both processes' status files.
  testing::write_text_file(box.path("/status"), "Name:\tsleep\n");
  for (const LiveProcess* p : {&first, &second}) {
    entries.push_back({.consumer = {.pid = static_cast<std::uint32_t>(p->pid()),
                                    .started = p->started()},
                       .pools = {},
                       .asked = {{.size_kib = 2048, .pages = 150}}});
    extra.push_back({box.path("/status"), "/proc/" + std::to_string(p->pid()) + "/status"});
  }
  box.put_hugepage_state(GrownPages{.grown_at = 5, .consumers = entries});
  // 150 + 150 claimed, 200 covered by the pages in use: 100 owed. 300 pages
  // wanted on top of that fit in the 400 free.
  const RunResult result =
      box.run({"hugepages", "reserve", "--bytes", std::to_string(300 * kPage)}, extra);
  EXPECT_NE(result.err.find("hugepages reserve: 100 of the free page(s) are spoken for (100 "
                            "still owed to other run(s))\n"),
            std::string::npos)
      << result.err;
  // The JSON free shows 300 left for this run, which is 400 - 100 owed. That exactly meets the 300
  // wanted, so the run is not short.
  EXPECT_EQ(result.out,
            R"({"free":300,"nodes":[],"ok":true,"short":false,"size_kib":2048,"total":600,)"
            R"("wanted":300})"
            "\n");
}

// The other run asks for the largest 64-bit value and uses nothing, so the pages owed cannot be
// met. Adding 512 wanted to that owed amount saturates at the maximum, and subtracting the 100
// free gives the 18446744073709551515 missing shown.
TEST_F(HugepagesReserve, NeverAsksMoreThanTheMemoryHolds) {
  // Another live run on file claims every page there could be, and uses none.
  struct Case {
    const char* name;
    std::string meminfo;
    std::string growing;  // the lines between the missing line and the record line
    std::uint64_t total;  // the pool's size afterwards
  };
  const Case cases[] = {
      {"capped at MemTotal / 2048 kB", "MemTotal:       16000000 kB\n",
       lines({"hugepages reserve: the pool capped at 7812 page(s) (18446744073709551615 asked), "
              "as much as the machine's 16000000 kB of memory can hold",
              "hugepages reserve: the pool set to 7812"}),
       7812},
      {"no MemTotal to bound it", "MemFree:       16000000 kB\n",
       lines({"hugepages reserve: the pool not grown: MemTotal cannot be read, so what the "
              "machine's memory can hold is unknown"}),
       100},
  };
  for (const Case& c : cases) {
    Box box;
    testing::write_text_file(box.path("/proc/meminfo"), c.meminfo);
    box.pool(2048, std::nullopt, 100, 100, 0);
    box.all_free(2048, std::nullopt);
    LiveProcess other;
    box.put_hugepage_state(GrownPages{
        .grown_at = 5,
        .consumers = {{.consumer = {.pid = static_cast<std::uint32_t>(other.pid()),
                                    .started = other.started()},
                       .pools = {},
                       .asked = {{.size_kib = 2048, .pages = 18446744073709551615u}}}}});
    // HugetlbPages of 0 kB makes the other run's use readable as zero, so its whole ask counts as
    // owed.
    testing::write_text_file(box.path("/status"), "HugetlbPages:\t0 kB\n");
    const RunResult result =
        box.run({"hugepages", "reserve", "--bytes", "1073741824"},
                {{box.path("/status"), "/proc/" + std::to_string(other.pid()) + "/status"}});
    const std::string total = std::to_string(c.total);
    EXPECT_EQ(result.err,
              lines({"hugepages release: 1 consumer(s) on file, grown at 5",
                     "hugepages release: consumer " + other.consumer() +
                         " is still running; its 0 page(s) stay",
                     "hugepages release: 0 page(s) given back, 1 consumer(s) still on file",
                     "hugepages reserve: 512 page(s) of 2048 kB wanted, 100 free of 100",
                     "hugepages reserve: 18446744073709551615 of the free page(s) are spoken for "
                     "(18446744073709551615 still owed to other run(s))",
                     "hugepages reserve: 18446744073709551515 page(s) missing; the pool grows by "
                     "that much"}) +
                  c.growing +
                  lines({"hugepages reserve: " + std::to_string(c.total - 100) +
                             " page(s) grown by consumer 0, recorded in " + kStateFile +
                             " (1 other consumer(s) on file)",
                         "hugepages reserve: 0 free for this run of " + total + " afterwards",
                         "hugepages reserve: short by 512 page(s) of the 512 asked for"}))
        << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(box.nr(2048, std::nullopt), c.total) << c.name;
  }
}

// The pool is 300 with 250 free. Consumer 4242:777 leaves and its 100 pages come off the pool,
// giving 200. The live run's 50 pages stay on file. Free reads 250 afterwards because the fake
// free file is not tied to the total.
TEST_F(HugepagesRelease, LeavingConsumerGoesAndLiveOnesStay) {
  Box box;
  box.pool(2048, std::nullopt, 250, 300);
  LiveProcess alive;
  const GrownBy staying{.consumer = {.pid = static_cast<std::uint32_t>(alive.pid()),
                                     .started = alive.started()},
                        .pools = {{.size_kib = 2048, .pages = 50}},
                        .asked = {{.size_kib = 2048, .pages = 50}}};
  // The leaving entry has no asked list. The staying one asks 50, and that entry alone must remain
  // on file unchanged.
  box.put_hugepage_state(GrownPages{.grown_at = 1000000000,
                       .consumers = {{.consumer = {.pid = 4242, .started = "777"},
                                      .pools = {{.size_kib = 2048, .pages = 100}},
                                      .asked = {}},
                                     staying}});
  const RunResult result = box.run({"hugepages", "release", "--consumer", "4242:777"});
  EXPECT_EQ(result.err,
            lines({"hugepages release: 2 consumer(s) on file, grown at 1000000000",
                   "hugepages release: consumer 4242:777 leaves",
                   "hugepages release: consumer " + alive.consumer() +
                       " is still running; its 50 page(s) stay",
                   "hugepages release: the pool set to 200",
                   "hugepages release: 100 page(s) given back, 1 consumer(s) still on file"}));
  EXPECT_EQ(result.out,
            R"({"held_by":1,"nothing":false,"ok":true,"pages":100,)"
            R"("pools":[{"free":250,"node":null,"size_kib":2048,"total":200}]})"
            "\n");
  EXPECT_EQ(result.exit_status, 0);
  // grown_at is carried over, and only the staying entry is left.
  EXPECT_EQ(box.load(), (GrownPages{.grown_at = 1000000000, .consumers = {staying}}));
}

// No --consumer is given, so only runs found gone are given back. Their 5 + 7 = 12 pages are
// summed into one write. With 10 free of 300, 290 are in use, so the pool stops at 290 and only 10
// pages are given back. The file is still removed, because no consumer stays.
TEST_F(HugepagesRelease, GoneRunsAreSummedIntoOneWriteNeverBelowThePagesInUse) {
  Box box;
  box.pool(2048, std::nullopt, 10, 300);
  // Process ids above the kernel's limit: never running.
  box.put_hugepage_state(GrownPages{.grown_at = 3,
                       .consumers = {{.consumer = {.pid = 999999991},
                                      .pools = {{.size_kib = 2048, .pages = 5}},
                                      .asked = {}},
                                     {.consumer = {.pid = 999999992, .started = "4"},
                                      .pools = {{.size_kib = 2048, .pages = 7}},
                                      .asked = {}}}});
  const RunResult result = box.run({"hugepages", "release"});
  EXPECT_EQ(result.err,
            lines({"hugepages release: 2 consumer(s) on file, grown at 3",
                   "hugepages release: consumer 999999991 is gone (no such process); its 5 "
                   "page(s) are given back with this release",
                   "hugepages release: consumer 999999992:4 is gone (no such process); its 7 "
                   "page(s) are given back with this release",
                   "hugepages release: the pool set to 290",
                   "hugepages release: 10 page(s) given back, state file removed"}));
  EXPECT_EQ(result.out,
            R"({"held_by":0,"nothing":false,"ok":true,"pages":10,)"
            R"("pools":[{"free":10,"node":null,"size_kib":2048,"total":290}]})"
            "\n");
  EXPECT_FALSE(testing::file_exists(box.hugepage_state()));
}

// The 1048576 kB entry has no pool any more and is dropped. The refused node-0 entry stays on file
// with its 4 pages and the consumer's asked list. The global pool goes from 10 to 7. The run ends
// with status 1 after stating what it gave back.
TEST_F(HugepagesRelease, VanishedPoolForgottenRefusingPoolKeptOnFile) {
  Box box;
  box.pool(2048, std::nullopt, 10, 10);
  box.pool(2048, 0u, 10, 10);
  const auto refusing = box.refuse_writes(2048, 0u);
  if (!refusing) GTEST_SKIP() << "no read-only sysfs counter to stand for a refusing pool";
  box.put_hugepage_state(GrownPages{.grown_at = 3,
                       .consumers = {{.consumer = {.pid = 999999991},
                                      .pools = {{.size_kib = 1048576, .pages = 2},
                                                {.size_kib = 2048, .node = 0u, .pages = 4},
                                                {.size_kib = 2048, .pages = 3}},
                                      .asked = {{.size_kib = 2048, .pages = 9}}}}});
  // --consumer 5 names none of the entries on file. The gone run is still released because its
  // process is not running.
  const RunResult result = box.run({"hugepages", "release", "--consumer", "5"});
  const std::string message =
      "1 of 3 pool(s) not lowered, kept on file for the next release: cannot write " +
      std::to_string(*refusing - 4) +
      " to /sys/devices/system/node/node0/hugepages/hugepages-2048kB/nr_hugepages: Permission "
      "denied (os error 13)";
  EXPECT_EQ(result.err,
            lines({"hugepages release: 1 consumer(s) on file, grown at 3",
                   "hugepages release: consumer 999999991 is gone (no such process); its 9 "
                   "page(s) are given back with this release",
                   "hugepages release: no pool of 1048576 kB any more",
                   "hugepages release: the pool set to 7",
                   "hugepages release: 3 page(s) given back, 1 consumer(s) still on file",
                   "error: " + message}));
  EXPECT_EQ(result.out, R"({"error":")" + message + R"(","ok":false})" + "\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(box.load(), (GrownPages{.grown_at = 3,
                                    .consumers = {{.consumer = {.pid = 999999991},
                                                   .pools = {{.size_kib = 2048, .node = 0u,
                                                              .pages = 4}},
                                                   .asked = {{.size_kib = 2048, .pages = 9}}}}}));
}

// The older file shape has a top-level pools list and no consumers. It is read as a single
// consumer 0 that is gone, so all 512 pages are given back and the file is removed.
TEST_F(HugepagesRelease, OlderFormFileIsGivenBack) {
  Box box;
  box.pool(2048, std::nullopt, 512, 512);
  box.put_hugepage_state(R"({"grown_at": 1000000000, "pools": [{"size_kib": 2048, "node": null, "pages": 512}]})");
  const RunResult result = box.run({"hugepages", "release"});
  EXPECT_EQ(result.err,
            lines({"hugepages release: 1 consumer(s) on file, grown at 1000000000",
                   "hugepages release: consumer 0 is gone (no such process); its 512 page(s) are "
                   "given back with this release",
                   "hugepages release: the pool set to 0",
                   "hugepages release: 512 page(s) given back, state file removed"}));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(testing::file_exists(box.hugepage_state()));
}

// The binary always runs as nobody here. With no state directory there is nothing to release and
// the run succeeds. A bad --consumer is refused with status 2 before the state is looked at. A
// state file that exists, or cannot be looked at, needs root and gives status 3. The pool stays at
// 5 throughout.
TEST_F(HugepagesRelease, CallerThatIsNotRoot) {
  struct Case {
    const char* name;
    // 0755 lets nobody see the file but not change anything, and 0700 keeps it from being looked
    // at at all.
    std::optional<mode_t> state_dir_mode;  // none: no state directory
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  const std::string nothing = R"({"held_by":0,"nothing":true,"ok":true,"pages":0,"pools":[]})";
  const Case cases[] = {
      {"nothing recorded", std::nullopt, {}, 0,
       lines({"hugepages release: nothing recorded, nothing to release"}), nothing},
      {"a malformed consumer first", std::nullopt, {"--consumer", "+"}, 2,
       lines({"error: '+' is not a consumer: PID:STARTED or PID, as the miner passes it"}), ""},
      {"a file that is there", 0755, {}, 3,
       lines({"error: " + std::string(kNotRootMessage)}), ""},
      {"a file that cannot be looked at", 0700, {}, 3,
       lines({std::string("error: cannot look at ") + kStateFile +
              ": Permission denied (os error 13): whether this run grew the huge-page pools "
              "cannot be told without root; run through sudo"}),
       ""},
  };
  for (const Case& c : cases) {
    Box box;
    box.pool(2048, std::nullopt, 5, 5);
    if (c.state_dir_mode) {
      box.put_hugepage_state(GrownPages{.grown_at = 1,
                           .consumers = {{.consumer = {.pid = 999999991},
                                          .pools = {{.size_kib = 2048, .pages = 5}},
                                          .asked = {}}}});
      // The mode is set on the state directory after the file is written, so the box could still
      // write it as root.
      chmod(box.paths().state_dir.c_str(), *c.state_dir_mode);
    }
    std::vector<std::string> args = {"hugepages", "release"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = box.run(args, {}, true);
    EXPECT_EQ(result.err, c.err) << c.name;
    // stdout is compared only for the successful case. The refusals are checked by stderr and exit
    // status alone.
    if (c.status == 0) {
      EXPECT_EQ(result.out, c.out + "\n") << c.name;
    }
    EXPECT_EQ(result.exit_status, c.status) << c.name;
    // None of the cases, not even the successful one, may change the pool.
    EXPECT_EQ(box.nr(2048, std::nullopt), 5u) << c.name;
  }
}

}  // namespace
}  // namespace sorrelkin::hugepages
