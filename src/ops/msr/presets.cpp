#include "ops/msr/presets.h"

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

std::string_view preset_name(const Preset& preset) {
  switch (preset.kind) {
    case PresetKind::Zen1: return "zen1";
    case PresetKind::Zen2: return "zen2";
    case PresetKind::Zen3: return "zen3";
    case PresetKind::Zen4: return "zen4";
    case PresetKind::Zen5: return "zen5";
    case PresetKind::Intel: return "intel";
    case PresetKind::Custom: return "custom";
  }
  panic("unknown preset kind");
}

std::vector<RegisterSetting> preset_settings(const Preset& preset) {
  switch (preset.kind) {
    case PresetKind::Zen1:
    case PresetKind::Zen2:
      return {kZen1Table.begin(), kZen1Table.end()};
    case PresetKind::Zen3:
      return {kZen3Table.begin(), kZen3Table.end()};
    case PresetKind::Zen4:
    case PresetKind::Zen5:
      return {kZen4Table.begin(), kZen4Table.end()};
    case PresetKind::Intel:
      return {kIntelTable.begin(), kIntelTable.end()};
    case PresetKind::Custom:
      return preset.custom;
  }
  panic("unknown preset kind");
}

}  // namespace sorrelkin::msr
