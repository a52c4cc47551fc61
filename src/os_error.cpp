#include "os_error.h"

#include <string.h>

namespace sorrelkin {

std::string os_error_text(int errnum) {
  switch (errnum) {
    case kWriteZero:
      return "failed to write whole buffer";
    case kUnexpectedEof:
      return "failed to fill whole buffer";
    default:
      break;
  }
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace sorrelkin
