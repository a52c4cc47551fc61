#pragma once
// The time at which a state record is first written.

#include <cstdint>

namespace sorrelkin {

// The current UNIX time in whole seconds; 0 for a clock that cannot be read
// or reads before 1970.
std::uint64_t unix_seconds_now();

}  // namespace sorrelkin
