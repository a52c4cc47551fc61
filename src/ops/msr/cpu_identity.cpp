#include "ops/msr/cpu_identity.h"

#include "text.h"

namespace sorrelkin::msr {

namespace {

constexpr std::string_view kAmd = "AuthenticAMD";
constexpr std::string_view kIntel = "GenuineIntel";

bool in_range(std::uint32_t model, std::uint32_t low, std::uint32_t high) {
  return model >= low && model <= high;
}

}  // namespace

std::optional<std::string_view> cpuinfo_field(std::string_view block, std::string_view key) {
  while (const auto next = next_line(block)) {
    const std::string_view line = *next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<CpuInfo> parse_cpu_identity(std::string_view cpuinfo_text) {
  // Only the first processor counts; later blocks are never consulted.
  const std::string_view block = cpuinfo_text.substr(0, cpuinfo_text.find("\n\n"));
  const auto vendor = cpuinfo_field(block, "vendor_id");
  if (!vendor) return std::nullopt;
  const auto family_text = cpuinfo_field(block, "cpu family");
  const auto family = family_text ? parse_decimal_u32(*family_text) : std::nullopt;
  if (!family) return std::nullopt;
  const auto model_text = cpuinfo_field(block, "model");
  const auto model = model_text ? parse_decimal_u32(*model_text) : std::nullopt;
  if (!model) return std::nullopt;
  const auto name = cpuinfo_field(block, "model name");
  return CpuInfo{std::string(*vendor), *family, *model, std::string(name.value_or(""))};
}

std::optional<PresetKind> choose_auto_preset(const CpuInfo& cpu) {
  if (cpu.vendor == kAmd) {
    switch (cpu.family) {
      case 0x1a:
        return PresetKind::Zen5;
      case 0x19:
        if (in_range(cpu.model, 0x10, 0x1f) || in_range(cpu.model, 0x60, 0x7f) ||
            in_range(cpu.model, 0xa0, 0xaf)) {
          return PresetKind::Zen4;
        }
        return PresetKind::Zen3;
      case 0x17:
        return cpu.model >= 0x30 ? PresetKind::Zen2 : PresetKind::Zen1;
      default:
        return std::nullopt;
    }
  }
  if (cpu.vendor == kIntel && cpu.family == 6) return PresetKind::Intel;
  return std::nullopt;
}

}  // namespace sorrelkin::msr
