#pragma once
// The system's error text, "{description} (os error {errno})", made in one
// place. Two pseudo error numbers stand for the short transfers that the
// system does not report as errors of its own.

#include <string>

namespace sorrelkin {

// A write that accepted no byte: "failed to write whole buffer".
inline constexpr int kWriteZero = -1;
// A read that ended before the bytes wanted arrived: "failed to fill whole buffer".
inline constexpr int kUnexpectedEof = -2;

// "{description} (os error {errnum})", or the text of a pseudo error number.
std::string os_error_text(int errnum);

}  // namespace sorrelkin
