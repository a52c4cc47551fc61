#pragma once
// The register presets, the auto rule that picks one for the processor, and
// the resolution of the --preset text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "ops/msr/cpu_identity.h"
#include "ops/msr/register.h"
#include "result.h"

namespace sorrelkin::msr {

enum class PresetKind { Zen1, Zen2, Zen3, Zen4, Zen5, Intel, Custom };

struct Preset {
  PresetKind kind = PresetKind::Zen1;
  std::vector<RegisterSetting> custom;  // the settings of a Custom preset, in list order
};

inline constexpr std::array<RegisterSetting, 4> kZen1Table = {{
    {0xc0011020, 0x0, 0xffffffffffffffff},
    {0xc0011021, 0x40, 0xffffffffffffffdf},
    {0xc0011022, 0x1510000, 0xffffffffffffffff},
    {0xc001102b, 0x2000cc16, 0xffffffffffffffff},
}};

inline constexpr std::array<RegisterSetting, 4> kZen3Table = {{
    {0xc0011020, 0x4480000000000, 0xffffffffffffffff},
    {0xc0011021, 0x1c000200000040, 0xffffffffffffffdf},
    {0xc0011022, 0xc000000401570000, 0xffffffffffffffff},
    {0xc001102b, 0x2000cc10, 0xffffffffffffffff},
}};

inline constexpr std::array<RegisterSetting, 4> kZen4Table = {{
    {0xc0011020, 0x4400000000000, 0xffffffffffffffff},
    {0xc0011021, 0x4000000000040, 0xffffffffffffffdf},
    {0xc0011022, 0x8680000401570000, 0xffffffffffffffff},
    {0xc001102b, 0x2040cc10, 0xffffffffffffffff},
}};

inline constexpr std::array<RegisterSetting, 1> kIntelTable = {{
    {0x1a4, 0xf, 0xffffffffffffffff},
}};

// "zen1" ... "zen5", "intel", "custom".
std::string_view preset_name(const Preset& preset);

std::vector<RegisterSetting> preset_settings(const Preset& preset);

// Zen1 ... Zen5 or Intel for the processor, or nothing when no preset fits.
std::optional<PresetKind> choose_auto_preset(const CpuInfo& cpu);

// The preset named by a --preset text: "auto" (any ASCII case, read from
// root's proc/cpuinfo), a preset name (any ASCII case), or a custom list when
// the text holds ':'. Fails with BadInput for an unknown name or a bad list,
// and with Failed when "auto" finds no CPU identity or no preset for it.
Result<Preset, Failure> resolve_preset(std::string_view text, const std::string& root);

}  // namespace sorrelkin::msr
