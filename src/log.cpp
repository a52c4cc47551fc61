#include "log.h"

#include <errno.h>
#include <stdio.h>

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
  const StderrLock lock;
  for (const std::string_view piece : {std::string_view("[sorrelkin-helper] "), message,
                                       std::string_view("\n")}) {
    auto written = write_all(2, piece);
    if (!written.ok()) {
      if (written.error() == EBADF) return {};
      return fail(written.error());
    }
  }
  return {};
}

void log_message(std::string_view message) {
  // A lost log line is not worth failing a run over.
  (void)write_log_line(message);
}

}  // namespace sorrelkin
