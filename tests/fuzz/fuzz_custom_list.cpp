// Fuzz target: any --preset text resolves to a preset or is refused, never
// crashes; whatever it resolves to touches only the tuned registers, and a
// custom list resolves to exactly the settings its parse gives.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ops/msr/custom_list.h"
#include "ops/msr/presets.h"
#include "result.h"

namespace {

// No cpuinfo below this root: "auto" is refused instead of reading the
// machine the fuzzer runs on, so every input behaves the same everywhere.
constexpr const char* kNoMachine = "/nonexistent-fuzz-root";

void check_tuned(const std::vector<sorrelkin::msr::RegisterSetting>& settings) {
  for (const auto& setting : settings) {
    if (!sorrelkin::msr::is_tuned_register(setting.addr)) {
      sorrelkin::panic("a preset text let through a register that is not tuned");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = sorrelkin::msr::parse_custom_list(text);
  if (list.ok()) check_tuned(list.value());

  const auto preset = sorrelkin::msr::resolve_preset(text, kNoMachine);
  if (!preset.ok()) return 0;
  const auto settings = sorrelkin::msr::preset_settings(preset.value());
  check_tuned(settings);
  if (preset.value().kind == sorrelkin::msr::PresetKind::Custom &&
      (!list.ok() || list.value() != settings)) {
    sorrelkin::panic("a custom list resolved to other settings than its parse");
  }
  return 0;
}
