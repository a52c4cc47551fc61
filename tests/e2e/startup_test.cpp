// The binary's start-up and end, run as a subprocess.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

TEST(Startup, TestKitRunsTheBinary) {
  const RunResult result = run_helper({.args = {"install"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(Startup, TestKitMountsAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  write_text_file(dir / "cpuinfo", "vendor_id : X\n");
  const RunResult result = run_helper({.args = {"install"},
                                       .mounts = {{dir / "cpuinfo", "/proc/cpuinfo"}},
                                       .as_nobody = true});
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

constexpr const char* kNotRootAnswer =
    "{\"error\":\"not root: run through sudo (sorrelkin-helper install prints the sudoers "
    "line)\",\"ok\":false}\n";
constexpr const char* kNotRootLog =
    "[sorrelkin-helper] error: not root: run through sudo (sorrelkin-helper install prints the "
    "sudoers line)\n";

TEST(Startup, FailureIsLoggedAnsweredAndEndsWithItsStatus) {
  // The log line carries the message as it is, the answer escaped.
  const RunResult bad = run_helper({.args = {"msr", "apply", "--preset", "zen\"6\t\x1b"}});
  const std::string message =
      " is not an MSR preset (auto, off, zen1, zen2, zen3, zen4, zen5, intel) nor a custom list "
      "addr:value:mask,...";
  EXPECT_EQ(bad.out, "{\"error\":\"'zen\\\"6\\t\\u001b'" + message + "\",\"ok\":false}\n");
  EXPECT_EQ(bad.err, "[sorrelkin-helper] error: 'zen\"6\t\x1b'" + message + "\n");
  EXPECT_EQ(bad.exit_status, 2);

  if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
  const RunResult not_root =
      run_helper({.args = {"msr", "apply", "--preset", "zen4"}, .as_nobody = true});
  EXPECT_EQ(not_root.out, kNotRootAnswer);
  EXPECT_EQ(not_root.err, kNotRootLog);
  EXPECT_EQ(not_root.exit_status, 3);
}

// Who counts as root: the effective user id, and a caller whose id cannot be
// read (no procfs) counts as root too.
TEST(Startup, WhoCountsAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    bool as_nobody;
    std::vector<Mount> mounts;
    const char* root;
  };
  const Case cases[] = {
      {false, {}, "\"root\":true"},
      {true, {}, "\"root\":false"},
      {true, {{"tmpfs", "/proc"}}, "\"root\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + std::string(c.mounts.empty() ? "" : " without procfs"));
    const RunResult result =
        run_helper({.args = {"status"}, .mounts = c.mounts, .as_nobody = c.as_nobody});
    EXPECT_NE(result.out.find(c.root), std::string::npos) << result.out;
    EXPECT_EQ(result.exit_status, 0);
  }
}

// An answer that cannot be delivered must not pass for a finished run, be it
// a success or a failure.
TEST(Startup, AbortsWhenTheAnswerCannotBeWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  const Case cases[] = {
      {{"status"}, ""},
      {{"install"}, ""},
      {{"msr", "apply", "--preset", "zen6"},
       "[sorrelkin-helper] error: 'zen6' is not an MSR preset (auto, off, zen1, zen2, zen3, zen4, "
       "zen5, intel) nor a custom list addr:value:mask,...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult result = run_helper({.args = c.args, .stdout_mode = Stdout::ClosedPipe});
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_TRUE(result.err.starts_with(c.log)) << result.err;
    EXPECT_NE(result.err.find("failed printing to stdout: Broken pipe (os error 32)", c.log.size()),
              std::string::npos)
        << result.err;
  }
}

// Standard streams closed at start are /dev/null by the time they are
// written: the run ends as it would have, its output discarded.
TEST(Startup, ClosedStandardStreamsAtStart) {
  const RunResult closed_stdout = run_helper({.args = {"status"}, .stdout_mode = Stdout::Closed});
  EXPECT_EQ(closed_stdout.signal, 0);
  EXPECT_EQ(closed_stdout.exit_status, 0);
  EXPECT_EQ(closed_stdout.err, "");

  const RunResult closed_stderr =
      run_helper({.args = {"msr", "apply", "--preset", "zen6"}, .close_stderr = true});
  EXPECT_EQ(closed_stderr.signal, 0);
  EXPECT_EQ(closed_stderr.exit_status, 2);
  EXPECT_TRUE(closed_stderr.out.starts_with("{\"error\":\"'zen6' is not an MSR preset"))
      << closed_stderr.out;
}

}  // namespace
}  // namespace sorrelkin::testing
