// Runs killed at random moments: whatever moment SIGKILL picks, the state
// files still read, the lock is free for the next run, leftovers of the
// killed run trip no later run, and a restore and a release without a
// consumer bring the machine back to where it started.
//
// The registers come back exactly: a saved value is written whole, so
// writing it again after a kill does no harm. A pool is changed by a number
// of pages, and its size and hugepages.json are two things that no single
// step changes together: a run killed after it wrote a pool and before it
// replaced the file leaves the pool off its record by that write. The test
// counts those kills, puts the pool back on its record, and holds every other
// step to the record exactly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ops/hugepages/hugepage_state.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

constexpr int kIterations = 48;

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }

std::uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// Starts the run, kills it after delay_us unless it ended first, and reaps it.
void run_and_kill(const FakeMachine& m, const std::vector<std::string>& args,
                  std::uint64_t delay_us) {
  const pid_t pid = start_helper(m.run_of(args));
  const std::uint64_t deadline = now_us() + delay_us;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return;
    if (now_us() >= deadline) break;
    usleep(50);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The pages on file in hugepages.json for the 2048 KiB global pool.
std::uint64_t recorded_small_pages(const FakeMachine& m) {
  const auto text = read_text_file(m.hugepage_state());
  if (!text) return 0;
  const auto grown = hugepages::parse_grown_pages(*text);
  if (!grown.ok()) return 0;
  std::uint64_t pages = 0;
  for (const auto& entry : grown.value().consumers) {
    for (const auto& pool : entry.pools) {
      if (pool.size_kib == kSmallPageKib && !pool.node) pages += pool.pages;
    }
  }
  return pages;
}

TEST(Crash, KilledRunsLeaveNothingThatStopsTheNextOne) {
  if (!can_run()) {
    GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu directory to mount the "
                    "fake devices over";
  }
  // A small pool, so that the reserves grow it and the releases lower it.
  const FakeMachine m(8, 2);
  const std::uint64_t small_start = m.pool_size(kSmallPageKib).value();
  std::string gone;
  {
    const LiveProcess short_lived;
    gone = short_lived.consumer();
  }
  // Gone consumers, and pid 0 for the runs without one: every killed run
  // counts as gone to the runs after it.
  const std::vector<std::vector<std::string>> commands = {
      {"msr", "apply"},
      {"msr", "apply", "--preset", "zen3", "--consumer", gone},
      {"msr", "restore", "--consumer", gone},
      {"hugepages", "reserve", "--bytes", "20971520"},
      {"hugepages", "reserve", "--bytes", "10485760", "--consumer", gone},
      {"hugepages", "release", "--consumer", gone},
  };
  // How long a whole run takes in this build, so that the kills fall all
  // over it.
  std::uint64_t longest = 0;
  for (const auto& args : commands) {
    const std::uint64_t start = now_us();
    ASSERT_EQ(m.run(args).exit_status, 0);
    longest = std::max(longest, now_us() - start);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, commands.size() - 1);
  std::uniform_int_distribution<std::uint64_t> delay(0, longest);
  int cut_off = 0;
  for (int i = 0; i < kIterations; ++i) {
    const auto& args = commands[pick(random)];
    const std::uint64_t delay_us = delay(random);
    const std::string what = "iteration " + std::to_string(i) + ": " + args[0] + " " + args[1] +
                             " killed after " + std::to_string(delay_us) + " us";
    run_and_kill(m, args, delay_us);

    // No half-written state file.
    if (const auto text = read_text_file(m.msr_state())) {
      EXPECT_TRUE(msr::parse_saved_msr(*text).ok()) << what << ":\n" << *text;
    } else {
      // With nothing saved, every register holds what it held at the start.
      for (const auto& [cpu, bytes] : m.start_bytes()) {
        EXPECT_EQ(m.window_bytes(cpu), bytes) << what << ", CPU " << cpu;
      }
    }
    if (const auto text = read_text_file(m.hugepage_state())) {
      EXPECT_TRUE(hugepages::parse_grown_pages(*text).ok()) << what << ":\n" << *text;
    }
    // A fake pool is a plain file that a kill can leave truncated, which a
    // kernel's pool never is; and see above for a pool off its record.
    if (m.pool_size(kSmallPageKib) != small_start + recorded_small_pages(m)) {
      ++cut_off;
      write_text_file(m.pool_file(kSmallPageKib, "nr_hugepages"),
                      std::to_string(small_start + recorded_small_pages(m)) + "\n");
    }
    // The lock went with the process.
    EXPECT_TRUE(m.lock_is_free("msr")) << what;
    EXPECT_TRUE(m.lock_is_free("hugepages")) << what;
    // The next run proceeds, whatever the killed one left behind.
    const auto& next = commands[pick(random)];
    const RunResult r = m.run(next);
    EXPECT_EQ(r.exit_status, 0) << what << ", then " << next[0] << " " << next[1] << ":\n"
                                << r.err;
    EXPECT_EQ(m.pool_size(kSmallPageKib), small_start + recorded_small_pages(m)) << what;
  }
  std::printf("%d of %d kills fell between a pool write and the state file\n", cut_off,
              kIterations);

  const RunResult restore = m.run({"msr", "restore"});
  EXPECT_EQ(restore.exit_status, 0) << restore.err;
  const RunResult release = m.run({"hugepages", "release"});
  EXPECT_EQ(release.exit_status, 0) << release.err;
  EXPECT_FALSE(file_exists(m.msr_state()));
  EXPECT_FALSE(file_exists(m.hugepage_state()));
  for (const auto& [cpu, bytes] : m.start_bytes()) {
    EXPECT_EQ(m.window_bytes(cpu), bytes) << "CPU " << cpu;
  }
  EXPECT_EQ(m.pool_size(kSmallPageKib), small_start);
}

}  // namespace
}  // namespace sorrelkin::testing
