// The binary's start-up and end, run as a subprocess.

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

}  // namespace
}  // namespace sorrelkin::testing
