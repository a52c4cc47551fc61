#include "log.h"

#include <errno.h>
#include <stdio.h>

#include <string>

#include "file_io.h"

namespace sorrelkin {

namespace {

// Locks stdio's standard-error stream for the length of one line, so that
// the pieces of the line stay together against other writers in the process.
class StderrLock {
 public:
  StderrLock() { flockfile(stderr); }
  ~StderrLock() { funlockfile(stderr); }
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

}  // namespace

Result<void, int> write_log_line(std::string_view message) {
  // The whole line goes to the descriptor in one write, so that the lines of
  // runs sharing one standard error never break into each other's (a pipe
  // keeps a write of up to PIPE_BUF bytes whole). The loop only carries on a
  // write that the descriptor took in part.
  constexpr std::string_view kPrefix = "[sorrelkin-helper] ";
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line.append(kPrefix).append(message).push_back('\n');
  const StderrLock lock;
  auto written = write_all(2, line);
  if (!written.ok()) {
    if (written.error() == EBADF) return {};
    return fail(written.error());
  }
  return {};
}

void log_message(std::string_view message) {
  // A lost log line is not worth failing a run over.
  (void)write_log_line(message);
}

}  // namespace sorrelkin
