#pragma once
// The identity of the first processor of /proc/cpuinfo.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorrelkin::msr {

struct CpuInfo {
  std::string vendor;
  std::uint32_t family = 0;
  std::uint32_t model = 0;
  std::string name;  // empty when the block has no "model name"

  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

// The trimmed value of the first line of block whose trimmed key is key.
std::optional<std::string_view> cpuinfo_field(std::string_view block, std::string_view key);

// The identity of the first processor block of a /proc/cpuinfo text.
std::optional<CpuInfo> parse_cpu_identity(std::string_view cpuinfo_text);

}  // namespace sorrelkin::msr
