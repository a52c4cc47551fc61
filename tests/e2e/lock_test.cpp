// A lock file removed or replaced while runs wait on it. The waiting runs
// are granted the lock on the old file, while the runs that come later lock
// what stands at the path now; unless a lock counts only on the file that
// the path names, both groups read and replace the state file side by side,
// and consumers vanish from it or an apply saves the preset's own values as
// the ones to put back.
//
// Each round: six runs applied (or reserved) first; the test holds the lock;
// six undoing runs of those wait on it; the lock path is replaced or
// removed; six new runs start; then both groups are let go at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "consumer.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

constexpr int kRuns = 6;
// One round in the sanitizer build, whose runs cost many times more.
constexpr int kRounds = kSanitizerBuild ? 1 : 3;

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }

enum class Change { Replaced, Removed };

// The state file of one lock: the command that adds a consumer, the one that
// takes it away, and the consumers the file names now.
struct Stem {
  std::string name;  // "msr" or "hugepages"
  std::vector<std::string> (*add)(const std::string& consumer);
  std::vector<std::string> (*undo)(const std::string& consumer);
  std::vector<Consumer> (*on_file)(const FakeMachine& m);
};

std::vector<Consumer> msr_consumers(const FakeMachine& m) {
  const auto text = m.msr_state_text();
  if (!text) return {};
  auto saved = msr::parse_saved_msr(*text);
  EXPECT_TRUE(saved.ok()) << saved.error();
  return saved.ok() ? saved.value().consumers : std::vector<Consumer>{};
}

std::vector<Consumer> hugepage_consumers(const FakeMachine& m) {
  const auto text = read_text_file(m.hugepage_state());
  if (!text) return {};
  auto grown = hugepages::parse_grown_pages(*text);
  EXPECT_TRUE(grown.ok()) << grown.error();
  std::vector<Consumer> out;
  if (grown.ok()) {
    for (const auto& entry : grown.value().consumers) out.push_back(entry.consumer);
  }
  return out;
}

const Stem kMsr{
    "msr",
    [](const std::string& c) { return std::vector<std::string>{"msr", "apply", "--consumer", c}; },
    [](const std::string& c) {
      return std::vector<std::string>{"msr", "restore", "--consumer", c};
    },
    msr_consumers,
};

// Two pages of 2048 KiB each, from a pool that starts empty: every reserve
// grows it by its own two pages.
const Stem kHugepages{
    "hugepages",
    [](const std::string& c) {
      return std::vector<std::string>{"hugepages", "reserve", "--bytes", "4194304", "--consumer", c};
    },
    [](const std::string& c) {
      return std::vector<std::string>{"hugepages", "release", "--consumer", c};
    },
    hugepage_consumers,
};

// The consumers as text, in byte order.
std::vector<std::string> sorted(const std::vector<Consumer>& consumers) {
  std::vector<std::string> out;
  for (const Consumer& c : consumers) out.push_back(format_consumer(c));
  std::sort(out.begin(), out.end());
  return out;
}

// Opens the file at path, creating it, and takes its exclusive lock.
int hold_lock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
  return fd;
}

// A run started in the background, its standard error in a file.
struct Started {
  pid_t pid = -1;
  std::string err;
};

// Starts one run per consumer.
std::vector<Started> start_runs(const FakeMachine& m, const TempDir& out,
                                const std::vector<std::unique_ptr<LiveProcess>>& processes,
                                std::vector<std::string> (*args)(const std::string&)) {
  std::vector<Started> runs;
  for (const auto& process : processes) {
    const std::string err = out / ("err-" + std::to_string(process->pid()));
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) std::abort();
    runs.push_back({start_helper(m.run_of(args(process->consumer())), err_fd), err});
    ::close(err_fd);
  }
  return runs;
}

// Whether every run comes to wait for a lock. The lock stays held, so a run
// seen waiting still waits while the next one is looked at.
bool all_wait(const std::vector<Started>& runs) {
  return std::all_of(runs.begin(), runs.end(),
                     [](const Started& run) { return comes_to_wait_for_lock(run.pid); });
}

// Waits for every run, each of which must exit with status 0.
void expect_all_succeed(const std::vector<Started>& runs, const std::string& what) {
  for (const Started& run : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << what << " run ended with wait status " << status << ":\n"
        << read_text_file(run.err).value_or("");
  }
}

// One round of the race on the lock of stem's state file.
void race_on_lock(const FakeMachine& m, const Stem& stem, Change change, int round) {
  const std::string where = stem.name + (change == Change::Replaced ? ", replaced" : ", removed") +
                            ", round " + std::to_string(round) + ": ";
  std::vector<std::unique_ptr<LiveProcess>> leaving;
  std::vector<std::unique_ptr<LiveProcess>> coming;
  for (int i = 0; i < kRuns; ++i) {
    leaving.push_back(std::make_unique<LiveProcess>());
    coming.push_back(std::make_unique<LiveProcess>());
  }
  for (const auto& process : leaving) {
    const RunResult r = m.run(stem.add(process->consumer()));
    ASSERT_EQ(r.exit_status, 0) << where << r.out << r.err;
  }
  const std::string lock = m.state_dir() + "/" + stem.name + ".lock";
  const TempDir out;

  const int old_lock = hold_lock(lock);
  const std::vector<Started> undoing = start_runs(m, out, leaving, stem.undo);
  ASSERT_TRUE(all_wait(undoing)) << where << "the undoing runs never all waited for the lock";
  int new_lock = -1;
  if (change == Change::Replaced) {
    // A new file, already locked, is renamed over the lock path: the new
    // runs find it and wait for it.
    const std::string replacement = lock + ".new";
    new_lock = hold_lock(replacement);
    ASSERT_EQ(::rename(replacement.c_str(), lock.c_str()), 0);
  } else {
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  }
  const std::vector<Started> adding = start_runs(m, out, coming, stem.add);
  if (change == Change::Replaced) {
    ASSERT_TRUE(all_wait(adding)) << where << "the new runs never all waited for the lock";
  }
  // Both groups go at once: the removed file's waiters, and the new runs,
  // which create the lock file afresh (or wait on the replacement).
  ::close(old_lock);
  if (new_lock >= 0) ::close(new_lock);
  expect_all_succeed(undoing, where + "undoing");
  expect_all_succeed(adding, where + "adding");

  std::vector<Consumer> expected;
  for (const auto& process : coming) {
    expected.push_back(parse_consumer(process->consumer()).value());
  }
  EXPECT_EQ(sorted(stem.on_file(m)), sorted(expected))
      << where << "the state file must name exactly the runs still applied";

  // The new runs leave one by one; the machine must then be as it started.
  for (const auto& process : coming) {
    const RunResult r = m.run(stem.undo(process->consumer()));
    EXPECT_EQ(r.exit_status, 0) << where << r.out << r.err;
  }
}

// The parameters as the test's name shows them.
void PrintTo(const Stem* stem, std::ostream* os) { *os << stem->name; }
void PrintTo(Change change, std::ostream* os) {
  *os << (change == Change::Replaced ? "replaced" : "removed");
}

class LockPathChanged : public ::testing::TestWithParam<std::tuple<const Stem*, Change>> {};

TEST_P(LockPathChanged, WhileRunsWaitTheyStillRunOneAtATime) {
  if (!can_run()) {
    GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu directory to mount "
                    "the fake devices over";
  }
  const auto [stem, change] = GetParam();
  // Two CPUs whose registers start with distinct bytes, and a pool of 2048
  // KiB pages that starts empty.
  const FakeMachine m(2, /*small_pages=*/0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    race_on_lock(m, *stem, change, round);
    // The values saved before the first apply are the ones put back.
    for (const auto& [cpu, bytes] : m.start_bytes()) {
      EXPECT_EQ(m.window_bytes(cpu), bytes) << "CPU " << cpu;
    }
    EXPECT_EQ(m.nr(kSmallPageKib), 0u);
    EXPECT_FALSE(file_exists(m.msr_state()));
    EXPECT_FALSE(file_exists(m.hugepage_state()));
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StateLock, LockPathChanged,
    ::testing::Combine(::testing::Values(&kMsr, &kHugepages),
                       ::testing::Values(Change::Replaced, Change::Removed)),
    [](const auto& info) {
      return std::get<0>(info.param)->name +
             (std::get<1>(info.param) == Change::Replaced ? "Replaced" : "Removed");
    });

}  // namespace
}  // namespace sorrelkin::testing
