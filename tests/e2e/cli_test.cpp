// The built binary's command line: streams, statuses and texts of help and
// parse errors, exactly as a caller receives them.

#include <gtest/gtest.h>

#include "cli/expected_help.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

using namespace expected_help;

// The stderr text for a misspelled option, shared by the stream test and the colour test.
constexpr const char* kBadOption =
    "error: unexpected argument '--dryrun' found\n"
    "\n"
    "  tip: a similar argument exists: '--dry-run'\n"
    "\n"
    "Usage: sorrelkin-helper msr apply [OPTIONS]\n"
    "\n"
    "For more information, try '--help'.\n";

// Help that was asked for goes to stdout with status 0, while parse errors go to stderr with
// status 2. A run with no arguments counts as an error and prints the short help to stderr.
TEST(CliBinary, HelpAndErrorStreams) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{}, "", kTopShortHelp, 2},
      {{"--help"}, kTopLongHelp, "", 0},
      {{"msr", "apply", "-h"}, kApplyHelp, "", 0},
      {{"msr", "apply", "--dryrun"}, "", kBadOption, 2},
      // Arguments reach the parser as the bytes they are.
      {{"msr", "apply", "--preset", "\xff"},
       "",
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: sorrelkin-helper msr apply [OPTIONS]\n\n"
       "For more information, try '--help'.\n",
       2},
  };
  for (const Case& c : cases) {
    // Each case runs the built binary with nothing but its arguments set.
    const RunResult result = run_helper({.args = c.args});
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << args;
    EXPECT_EQ(result.err, c.err) << args;
    EXPECT_EQ(result.exit_status, c.status) << args;
  }
}

// The Usage line takes its program name from argv[0] as given, here "miner-helper", instead of the
// built-in "sorrelkin-helper".
TEST(CliBinary, ProgramNameFromFirstArgument) {
  const RunResult result =
      run_helper({.args = {"hugepages", "reserve"}, .argv0 = "/opt/tools/miner-helper"});
  EXPECT_EQ(result.err,
            "error: the following required arguments were not provided:\n"
            "  --bytes <BYTES>\n\n"
            "Usage: miner-helper hugepages reserve [OPTIONS] --bytes <BYTES>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(result.exit_status, 2);
}

// CLICOLOR_FORCE=1 alone brings ANSI colour codes into the error text, even though stderr is
// captured rather than shown on a terminal.
TEST(CliBinary, ColourOnlyWhenAsked) {
  const RunResult forced =
      run_helper({.args = {"msr", "apply", "--dryrun"}, .env = {{"CLICOLOR_FORCE", "1"}}});
  EXPECT_EQ(forced.err,
            "\x1b[1;31merror:\x1b[0m unexpected argument '\x1b[33m--dryrun\x1b[0m' found\n"
            "\n"
            "  \x1b[1;32mtip:\x1b[0m a similar argument exists: '\x1b[32m--dry-run\x1b[0m'\n"
            "\n"
            "\x1b[1;4mUsage:\x1b[0m \x1b[1msorrelkin-helper msr apply\x1b[0m [OPTIONS]\n"
            "\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
  EXPECT_EQ(forced.exit_status, 2);

  // Not a terminal, and nothing forces colour.
  const RunResult plain = run_helper(
      {.args = {"msr", "apply", "--dryrun"}, .env = {{"TERM", "xterm"}, {"CLICOLOR", "1"}}});
  // TERM and CLICOLOR alone leave the output identical to the plain kBadOption text.
  EXPECT_EQ(plain.err, kBadOption);
  EXPECT_EQ(plain.exit_status, 2);
}

}  // namespace
}  // namespace sorrelkin::testing
