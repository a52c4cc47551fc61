#pragma once
// Log lines: "[sorrelkin-helper] {message}\n" on standard error, unbuffered,
// one per step as it happens. Never styled, never escaped.

#include <string_view>

#include "result.h"

namespace sorrelkin {

// Writes one log line to descriptor 2 in one write. A closed standard error
// (EBADF) counts as written; any other error is returned as its errno.
Result<void, int> write_log_line(std::string_view message);

// write_log_line with the error dropped: a log line that cannot be written
// never changes what the run does.
void log_message(std::string_view message);

}  // namespace sorrelkin
