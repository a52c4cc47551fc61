// The binary's start-up and end, run as a subprocess.

#include <signal.h>

#include <gtest/gtest.h>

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

// An answer that cannot be delivered must not pass for a finished run.
TEST(Startup, AbortsWhenTheAnswerCannotBeWritten) {
  for (const char* command : {"status", "install"}) {
    SCOPED_TRACE(command);
    const RunResult result = run_helper({.args = {command}, .stdout_mode = Stdout::ClosedPipe});
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_NE(result.err.find("failed printing to stdout: Broken pipe (os error 32)"),
              std::string::npos)
        << result.err;
  }
}

TEST(Startup, ClosedStdoutAndStderrAtStartEndNormally) {
  const RunResult closed_stdout = run_helper({.args = {"status"}, .stdout_mode = Stdout::Closed});
  EXPECT_EQ(closed_stdout.signal, 0);
  EXPECT_EQ(closed_stdout.exit_status, 0);
  EXPECT_EQ(closed_stdout.err, "");

  const RunResult closed_stderr = run_helper({.args = {"install"}, .close_stderr = true});
  EXPECT_EQ(closed_stderr.exit_status, 0);
  EXPECT_EQ(closed_stderr.out, run_helper({.args = {"install"}}).out);
}

}  // namespace
}  // namespace sorrelkin::testing
