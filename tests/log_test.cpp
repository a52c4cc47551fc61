/*
 * Checks write_log_line and log_message by pointing descriptor 2 at a pipe, or closing it, for one
 * scope. Each line is expected to be prefixed with "[sorrelkin-helper] ", ended with a line feed
 * and written byte for byte. A closed standard error counts as written, while a pipe with no
 * reader gives EPIPE.
 */
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "file_io.h"

namespace sorrelkin {
namespace {

// Puts a descriptor in the place of standard error for one scope.
class StderrSwap {
 public:
  // The duplicate of descriptor 2 is taken before 2 is replaced. The destructor puts it back and
  // closes the copy, so the test process keeps its standard error.
  explicit StderrSwap(int replacement) : saved_(dup(2)) {
    if (replacement < 0) {
      close(2);
    } else {
      dup2(replacement, 2);
    }
  }
  ~StderrSwap() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(LogLine, WrittenRawWithPrefixAndLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    const StderrSwap swap(write_end.get());
    EXPECT_TRUE(write_log_line("error: cannot read \"/x\"\t\x1b caf\xc3\xa9").ok());
    log_message("msr restore: nothing to do");
  }
  // Both copies of the write end are closed by now, descriptor 2 through the swap's destructor and
  // the handle at the end of the block, so read_all meets end of file.
  auto text = read_all(read_end.get());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "[sorrelkin-helper] error: cannot read \"/x\"\t\x1b caf\xc3\xa9\n"
            "[sorrelkin-helper] msr restore: nothing to do\n");
}

TEST(LogLine, ClosedStderrCountsAsWrittenBrokenPipeIsAnError) {
  {
    const StderrSwap swap(-1);
    EXPECT_TRUE(write_log_line("lost").ok());
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  UniqueFd write_end(fds[1]);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to the pipe whose read end is closed fails with EPIPE instead of
  // ending the process.
  sigaction(SIGPIPE, &ignore, &previous);
  {
    const StderrSwap swap(write_end.get());
    const auto written = write_log_line("lost");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), EPIPE);
    log_message("dropped without a word");
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace sorrelkin
