#pragma once
// The registers the program may touch, and the two records that name a
// register's value: a setting to write and a value read on one CPU. Presets,
// custom lists, the devices and msr.json all speak of these, so they sit
// below every one of them.

#include <array>
#include <cstdint>
#include <string>

namespace sorrelkin::msr {

struct RegisterSetting {
  std::uint32_t addr = 0;
  std::uint64_t value = 0;
  std::uint64_t mask = 0;  // bits taken from value; the others keep the register's

  friend bool operator==(const RegisterSetting&, const RegisterSetting&) = default;
};

// A register's value as read on one CPU.
struct CpuValue {
  std::uint64_t cpu = 0;
  std::uint64_t value = 0;

  friend bool operator==(const CpuValue&, const CpuValue&) = default;
};

// The five registers any preset or custom list may touch.
inline constexpr std::array<std::uint32_t, 5> kTunedRegisters = {
    0x1a4, 0xc0011020, 0xc0011021, 0xc0011022, 0xc001102b};

// True when addr is one of the five tuned registers (a value wider than 32
// bits never is).
bool is_tuned_register(std::uint64_t addr);

// "0x1a4, 0xc0011020, 0xc0011021, 0xc0011022, 0xc001102b".
std::string tuned_register_list();

}  // namespace sorrelkin::msr
