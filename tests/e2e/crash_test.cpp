// Runs stopped at random moments. Whatever moment the signal picks, the
// state files still read, the lock is free for the next run, leftovers of
// the stopped run trip no later run, and a restore and a release without a
// consumer bring the machine back to where it started.
//
// The fake pool's pages are all free, so a reserve grows it by exactly what
// it records and a release gives back exactly what it names: the pool above
// its start size is what hugepages.json should hold. A run stops on SIGTERM
// only where its pools and its record agree, so after every SIGTERM they
// agree exactly. SIGKILL cannot be held off; the order of the writes makes
// sure that it can at worst leave pages in the pool that no record claims,
// never a record of pages the pool no longer holds.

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

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }

std::uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// A run of the program to stop. The sanitizer build's leak check, once the
// run has ended, makes up about half of its time; a signal that came then
// would find nothing left to stop, so the runs to stop go without it. Every
// other run keeps it.
Run stoppable_run(const FakeMachine& m, const std::vector<std::string>& args) {
  Run run = m.run_of(args);
  if (kSanitizerBuild) run.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  return run;
}

// Starts the run, sends it the signal after delay_us unless it ended first,
// and reaps it; gives its wait status.
int run_and_stop(const FakeMachine& m, const std::vector<std::string>& args, int signal,
                 std::uint64_t delay_us) {
  const pid_t pid = start_helper(stoppable_run(m, args));
  const std::uint64_t deadline = now_us() + delay_us;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (now_us() >= deadline) break;
    usleep(50);
  }
  kill(pid, signal);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct StopCase {
  const char* name;
  int signal;
  int iterations;
};

class Crash : public ::testing::TestWithParam<StopCase> {};

TEST_P(Crash, StoppedRunsKeepPoolsAndRecordsTogether) {
  if (!can_run()) {
    GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu directory to mount the "
                    "fake devices over";
  }
  const StopCase& c = GetParam();
  // A small pool, so that the reserves grow it and the releases lower it.
  const FakeMachine m(8, 2);
  const std::uint64_t small_start = m.nr(kSmallPageKib).value();
  std::string gone;
  {
    const LiveProcess short_lived;
    gone = short_lived.consumer();
  }
  // A live run holds pages throughout, so that every give-back rewrites the
  // record instead of removing it.
  const LiveProcess holder;
  ASSERT_EQ(m.run({"hugepages", "reserve", "--bytes", "10485760", "--consumer", holder.consumer()})
                .exit_status,
            0);
  const std::uint64_t held_throughout = m.recorded_small_pages();
  ASSERT_GT(held_throughout, 0u);
  // Gone consumers, and pid 0 for the runs without one: every stopped run
  // counts as gone to the runs after it. The reserves give back what the
  // runs before them left, and so lower the pool as well as grow it.
  const std::vector<std::vector<std::string>> commands = {
      {"msr", "apply"},
      {"msr", "apply", "--preset", "zen3", "--consumer", gone},
      {"msr", "restore", "--consumer", gone},
      {"hugepages", "reserve", "--bytes", "20971520"},
      {"hugepages", "reserve", "--bytes", "10485760", "--consumer", gone},
      {"hugepages", "release", "--consumer", gone},
      {"hugepages", "release"},
  };
  // Pages on file for a gone consumer, for the stopped run to give back.
  const std::vector<std::string> grow_for_gone = {"hugepages", "reserve", "--bytes", "10485760",
                                                  "--consumer", gone};
  // How long each whole run to stop takes in this build, so that its stops
  // fall all over it.
  std::vector<std::uint64_t> lasts;
  for (const auto& args : commands) {
    const std::uint64_t start = now_us();
    ASSERT_EQ(run_helper(stoppable_run(m, args)).exit_status, 0);
    lasts.push_back(now_us() - start);
  }
  // The sanitizer build stops a quarter as many runs: each costs many times
  // more there, and the release build stops them all.
  const int iterations = kSanitizerBuild ? c.iterations / 4 : c.iterations;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, commands.size() - 1);
  int unclaimed = 0;
  for (int i = 0; i < iterations; ++i) {
    const std::size_t chosen = pick(random);
    const auto& args = commands[chosen];
    if (m.recorded_small_pages() == held_throughout) {
      ASSERT_EQ(m.run(grow_for_gone).exit_status, 0);
    }
    const std::uint64_t delay_us =
        std::uniform_int_distribution<std::uint64_t>(0, lasts[chosen])(random);
    const std::string what = "iteration " + std::to_string(i) + ": " + args[0] + " " + args[1] +
                             " stopped after " + std::to_string(delay_us) + " us";
    const int status = run_and_stop(m, args, c.signal, delay_us);
    // Either it ended by the signal or it had finished.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << what << ": wait status " << status;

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

    const std::uint64_t recorded = m.recorded_small_pages();
    const std::optional<std::uint64_t> pool = m.nr(kSmallPageKib);
    if (c.signal != SIGKILL) {
      EXPECT_EQ(pool, small_start + recorded) << what;
    } else if (pool) {
      EXPECT_LE(small_start + recorded, *pool) << what;
      // Pages no record claims stay in a real pool until the next boot; the
      // fake pool is set back, so that later iterations are held exactly.
      if (*pool != small_start + recorded) ++unclaimed;
    }
    // A fake pool is a plain file that a kill between its truncation and
    // its write leaves empty, which a kernel's pool never is.
    if (pool != small_start + recorded) {
      write_text_file(m.pool_file(kSmallPageKib, std::nullopt, "nr_hugepages"),
                      std::to_string(small_start + recorded) + "\n");
    }
    // The lock went with the process.
    EXPECT_TRUE(m.lock_is_free("msr")) << what;
    EXPECT_TRUE(m.lock_is_free("hugepages")) << what;
    // The next run proceeds, whatever the stopped one left behind.
    const auto& next = commands[pick(random)];
    const RunResult r = m.run(next);
    EXPECT_EQ(r.exit_status, 0) << what << ", then " << next[0] << " " << next[1] << ":\n"
                                << r.err;
    EXPECT_EQ(m.nr(kSmallPageKib), small_start + m.recorded_small_pages()) << what;
  }
  if (c.signal == SIGKILL) {
    std::printf("%d of %d kills left pages that no record claims\n", unclaimed, iterations);
  }

  const RunResult restore = m.run({"msr", "restore"});
  EXPECT_EQ(restore.exit_status, 0) << restore.err;
  const RunResult release = m.run({"hugepages", "release", "--consumer", holder.consumer()});
  EXPECT_EQ(release.exit_status, 0) << release.err;
  EXPECT_FALSE(file_exists(m.msr_state()));
  EXPECT_FALSE(file_exists(m.hugepage_state()));
  for (const auto& [cpu, bytes] : m.start_bytes()) {
    EXPECT_EQ(m.window_bytes(cpu), bytes) << "CPU " << cpu;
  }
  EXPECT_EQ(m.nr(kSmallPageKib), small_start);
}

INSTANTIATE_TEST_SUITE_P(Stops, Crash,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM, 200},
                                           StopCase{"Sigkill", SIGKILL, 120}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sorrelkin::testing
