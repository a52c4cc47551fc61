// Many miner runs at once: concurrent runs of the built binary over one fake
// machine must lose no update of either state file and leave the machine
// exactly as they found it once every run has left, and their log lines on
// one shared standard error must never break into each other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "consumer.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

constexpr int kWorkers = 32;
// How many times each worker goes through its steps: once in the sanitizer
// build, whose runs cost many times more, with every worker still at once.
constexpr int kRounds = kSanitizerBuild ? 1 : 3;

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }

// Whether msr.json, read now, lists the consumer.
bool msr_state_names(const FakeMachine& machine, const Consumer& consumer) {
  const auto text = read_text_file(machine.msr_state());
  if (!text) return false;
  auto saved = msr::parse_saved_msr(*text);
  if (!saved.ok()) return false;
  const auto& consumers = saved.value().consumers;
  return std::find(consumers.begin(), consumers.end(), consumer) != consumers.end();
}

// One miner run, repeated: apply the preset, reserve pages, restore, release,
// each for its own live consumer. Runs in a forked child of the test and
// answers through its exit status: 0 when every run succeeded, no reserve
// ended short and msr.json named the consumer while it held the preset; the
// first failure is printed.
int worker(const FakeMachine& machine, int index) {
  const LiveProcess process;
  const std::string consumer = process.consumer();
  const Consumer parsed = parse_consumer(consumer).value();
  // Sizes differ between workers, and every eighth asks for 1 GiB pages.
  std::vector<std::string> reserve = {"hugepages", "reserve", "--bytes",
                                      std::to_string((index % 4 + 1) * 2097152ull * 3)};
  if (index % 8 == 7) reserve = {"hugepages", "reserve", "--bytes", "1", "--1g"};
  reserve.insert(reserve.end(), {"--consumer", consumer});

  const std::vector<std::vector<std::string>> steps = {
      {"msr", "apply", "--consumer", consumer},
      reserve,
      {"msr", "restore", "--consumer", consumer},
      {"hugepages", "release", "--consumer", consumer},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& args : steps) {
      const RunResult r = machine.run(args);
      if (r.exit_status != 0) {
        std::fprintf(stderr, "worker %d, round %d: %s %s exited %d (signal %d)\n%s%s", index,
                     round, args[0].c_str(), args[1].c_str(), r.exit_status, r.signal,
                     r.out.c_str(), r.err.c_str());
        return 1;
      }
      // Every page of a fake pool is free, so no reserve can end short
      // unless it miscounted what others are owed.
      if (args[1] == "reserve" && r.out.find("\"short\":false") == std::string::npos) {
        std::fprintf(stderr, "worker %d, round %d: reserve ended short: %s", index, round,
                     r.out.c_str());
        return 3;
      }
      // While this run holds the preset, no other run may have dropped it.
      if (args[1] == "apply" && !msr_state_names(machine, parsed)) {
        std::fprintf(stderr, "worker %d, round %d: msr.json does not name %s after its apply\n",
                     index, round, consumer.c_str());
        return 2;
      }
    }
  }
  return 0;
}

TEST(Soak, ConcurrentRunsLoseNoUpdateAndLeaveTheMachineAsFound) {
  if (!can_run()) {
    GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu directory to mount the "
                    "fake devices over";
  }
  const FakeMachine machine(8);
  const auto small_before = machine.nr(kSmallPageKib);
  const auto large_before = machine.nr(kLargePageKib);
  ASSERT_TRUE(small_before && large_before);

  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int status = worker(machine, i);
      std::fflush(stderr);
      _exit(status);
    }
    workers.push_back(pid);
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(workers[i], &status, 0), workers[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << i;
  }

  EXPECT_FALSE(file_exists(machine.msr_state()));
  EXPECT_FALSE(file_exists(machine.hugepage_state()));
  for (const auto& [cpu, bytes] : machine.start_bytes()) {
    EXPECT_EQ(machine.window_bytes(cpu), bytes) << "CPU " << cpu;
  }
  EXPECT_EQ(machine.nr(kSmallPageKib), small_before);
  EXPECT_EQ(machine.nr(kLargePageKib), large_before);
}

// The lines of a text, each with its line feed cut off, counted.
std::map<std::string, int> count_lines(const std::string& text) {
  std::map<std::string, int> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++lines[text.substr(start, end - start)];
    start = end + 1;
  }
  return lines;
}

TEST(Soak, ConcurrentRunsLogWholeLinesToOneStandardError) {
  if (!can_run()) {
    GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu directory to mount the "
                    "fake devices over";
  }
  constexpr int kRuns = 50;
  const FakeMachine machine(8);
  // A dry run changes nothing and logs five lines.
  const std::vector<std::string> args = {"msr", "apply", "--dry-run"};
  const RunResult alone = machine.run(args);
  ASSERT_EQ(alone.exit_status, 0) << alone.err;

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(start_helper(machine.run_of(args), fds[1]));
  close(fds[1]);
  std::string shared;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      ASSERT_EQ(errno, EINTR);
      continue;
    }
    shared.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  for (const pid_t pid : runs) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Every line whole: fifty times each line of the run alone, and nothing else.
  std::map<std::string, int> expected = count_lines(alone.err);
  for (auto& [line, count] : expected) count *= kRuns;
  EXPECT_EQ(count_lines(shared), expected) << shared;
}

}  // namespace
}  // namespace sorrelkin::testing
