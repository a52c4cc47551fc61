/*
 * Reads the wall clock in whole UNIX seconds, or 0 when unreadable or negative.
 */
#include "clock.h"

#include <time.h>

namespace sorrelkin {

std::uint64_t unix_seconds_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace sorrelkin
