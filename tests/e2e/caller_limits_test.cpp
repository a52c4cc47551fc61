// What a caller can set before it runs the program, tried on changes to the
// machine: a signal sent, or arranged by a timer, at the moment a pool and
// its record disagree, and a file-size limit that a state file's write
// exceeds. Neither may leave a pool apart from its record, a register
// written without its old value on file, or a temporary file behind.
//
// strace delivers the signal at a chosen system call: the fsync of a
// reserve's record (the pool already grown, the record not yet in place) and
// the removal of a release's record (the record written, the pool not yet
// lowered). The fake pool's pages are all free, so the pool above its start
// is exactly what a record should hold.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
// Four pages of 2048 KiB, none of them free in a fresh machine's pool.
constexpr const char* kFourPages = "8388608";

// The program's leftovers of a replacement in the state directory.
std::vector<std::string> temporary_files(const FakeMachine& m) {
  std::vector<std::string> found;
  std::error_code none;  // no state directory holds none
  for (const auto& entry : std::filesystem::directory_iterator(m.state_dir(), none)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The run of the program with args, started through a tool and its options.
Run run_through(const FakeMachine& m, const char* tool, std::vector<std::string> options,
                const std::vector<std::string>& args) {
  Run run = m.run_of({});
  run.program = tool;
  options.push_back(SORRELKIN_BINARY);
  options.insert(options.end(), args.begin(), args.end());
  run.args = std::move(options);
  return run;
}

// ---- Signals ----------------------------------------------------------------

// The parameter: a signal that a caller can send through sudo or arrange
// with a timer that survives exec, one that ends a process by default.
class SignalAtChange : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!file_exists(kStrace)) {
      GTEST_SKIP() << "needs " << kStrace << " (Debian's strace) to send a signal at a system call";
    }
  }

  // The run of args under strace, which sends the signal on entry to each
  // of the calls named; the signal that ended it is the run's own.
  RunResult run_signalled(const FakeMachine& m, const std::string& calls,
                          const std::vector<std::string>& args) const {
    const std::string inject = "inject=" + calls + ":signal=" + sigabbrev_np(GetParam());
    return run_helper(run_through(m, kStrace, {"-f", "-o", "/dev/null", "-e", inject}, args));
  }
};

TEST_P(SignalAtChange, AReserveRecordsItsGrowthBeforeItEnds) {
  const FakeMachine m(0, 0);
  const RunResult r = run_signalled(m, "fsync", {"hugepages", "reserve", "--bytes", kFourPages});
  EXPECT_EQ(r.signal, GetParam()) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(m.nr(kSmallPageKib), 4u);
  EXPECT_EQ(m.recorded_small_pages(), 4u);
  EXPECT_EQ(temporary_files(m), std::vector<std::string>{});
}

TEST_P(SignalAtChange, AReleaseLowersThePoolBeforeItEnds) {
  const FakeMachine m(0, 0);
  ASSERT_EQ(m.run({"hugepages", "reserve", "--bytes", kFourPages}).exit_status, 0);
  ASSERT_EQ(m.nr(kSmallPageKib), 4u);
  // The reserve's run (pid 0) counts as gone: its pages go back and the
  // record, left without an entry, is removed.
  const RunResult r = run_signalled(m, "rename,unlink", {"hugepages", "release"});
  EXPECT_EQ(r.signal, GetParam()) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(m.hugepage_state()));
  EXPECT_EQ(m.nr(kSmallPageKib), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtChange,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGTERM,
                                           SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// ---- A file-size limit ------------------------------------------------------

// A limit of 100 bytes, below the size of either state file: its write
// fails, and the run leaves the machine and /run as it found them.
TEST(FileSizeLimit, FailsTheStateFileWriteAndChangesNothing) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!file_exists(kPrlimit)) {
    GTEST_SKIP() << "needs " << kPrlimit << " (Debian's util-linux) to set a file-size limit";
  }
  struct Case {
    std::vector<std::string> args;
    // The end of the failure answer's message, which a reserve begins with
    // what became of the pool it grew.
    std::string failure;
  };
  const Case cases[] = {
      {{"hugepages", "reserve", "--bytes", kFourPages},
       "cannot write /run/sorrelkin-helper/hugepages.json: File too large (os error 27)"},
      {{"msr", "apply"},
       "cannot write /run/sorrelkin-helper/msr.json: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const FakeMachine m(2, 0);
    // The lock files in place, as any earlier run leaves them.
    m.make_state_dir();
    for (const char* lock : {"/msr.lock", "/hugepages.lock"}) {
      write_text_file(m.state_dir() + lock, "");
      chmod((m.state_dir() + lock).c_str(), 0600);
    }
    const std::string before = m.snapshot();
    const RunResult r = run_helper(run_through(m, kPrlimit, {"--fsize=100:100"}, c.args));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.failure + "\",\"ok\":false}\n")) << r.out;
    EXPECT_EQ(m.snapshot(), before);
  }
}

// ---- Descriptors left open ---------------------------------------------------

// Log lines with the UNIX seconds of a record ("saved at N", "grown at N")
// in place of N, as two runs a second apart log them alike.
std::string without_times(std::string log) {
  for (const std::string key : {"saved at ", "grown at "}) {
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at)) {
      at += key.size();
      const std::size_t end = log.find_first_not_of("0123456789", at);
      log.replace(at, end - at, "N");
    }
  }
  return log;
}

// A caller that leaves descriptors open up to its soft limit, below a higher
// hard limit: every command raises its soft limit first, so each answers as
// it does with nothing left open, and the registers and the pool end as
// they began.
TEST(DescriptorsLeftOpen, EveryCommandHasTheRoomOfTheHardLimit) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    unsigned soft;
    unsigned hard;
    int first_open;  // descriptors first_open to soft - 1 are left open
  };
  const Case cases[] = {{64, 4096, 4}, {64, 4096, 3}, {16, 1024, 3}};
  const std::vector<std::vector<std::string>> commands = {
      {"msr", "apply"},
      {"msr", "restore"},
      {"hugepages", "reserve", "--bytes", kFourPages},
      {"hugepages", "release"},
  };
  // What each command answers and logs with nothing left open.
  std::vector<RunResult> expected;
  {
    const FakeMachine m(2, 0);
    for (const auto& args : commands) expected.push_back(m.run(args));
  }
  for (const Case& c : cases) {
    // The sanitizer build is linked dynamically: its loader opens the
    // runtimes before main, with the soft limit as the caller left it, and
    // needs a free descriptor below it. The static program needs none.
    if (kSanitizerBuild && c.first_open == 3) continue;
    SCOPED_TRACE("soft " + std::to_string(c.soft) + ", hard " + std::to_string(c.hard) +
                 ", descriptors " + std::to_string(c.first_open) + " to " +
                 std::to_string(c.soft - 1) + " left open");
    const FakeMachine m(2, 0);
    const std::string before = m.snapshot();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      testing::Run run = m.run_of(commands[i]);
      run.nofile = c.soft;
      run.nofile_hard = c.hard;
      for (int fd = c.first_open; fd < static_cast<int>(c.soft); ++fd) run.left_open.push_back(fd);
      const RunResult r = run_helper(run);
      EXPECT_EQ(r.out, expected[i].out) << commands[i][0] << " " << commands[i][1];
      EXPECT_EQ(without_times(r.err), without_times(expected[i].err))
          << commands[i][0] << " " << commands[i][1];
      EXPECT_EQ(r.exit_status, 0) << commands[i][0] << " " << commands[i][1];
    }
    // The lock files stay; everything else is as it was.
    for (const char* lock : {"/msr.lock", "/hugepages.lock"}) {
      (void)::unlink((m.state_dir() + lock).c_str());
    }
    (void)::rmdir(m.state_dir().c_str());  // fails while a state file is left
    EXPECT_EQ(m.snapshot(), before);
  }
}

}  // namespace
}  // namespace sorrelkin::testing
