/*
 * Answers whether an address is one of the five tuned registers, and lists them, comma-separated
 * in table order, each through format_hex.
 */
#include "ops/msr/register.h"

#include <algorithm>

#include "text.h"

namespace sorrelkin::msr {

bool is_tuned_register(std::uint64_t addr) {
  return std::find(kTunedRegisters.begin(), kTunedRegisters.end(), addr) != kTunedRegisters.end();
}

std::string tuned_register_list() {
  std::string list;
  for (const std::uint32_t addr : kTunedRegisters) {
    if (!list.empty()) list += ", ";
    list += format_hex(addr);
  }
  return list;
}

}  // namespace sorrelkin::msr
