#pragma once
// Page-count arithmetic. The counts come from the state file and from kernel
// counters, both of which this root process only reads: a sum that would
// pass the 64-bit limit stays at the limit instead of wrapping into a small
// number, and a difference that would go below zero stays at zero.

#include <cstdint>
#include <limits>

namespace sorrelkin::hugepages {

inline std::uint64_t add_pages(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t subtract_pages(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace sorrelkin::hugepages
