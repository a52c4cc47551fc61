/*
 * Turns a --preset text into a Preset, and a Preset into its name and register settings.
 * resolve_preset trims and ASCII-lowers the text, then tries "auto", then the fixed names, then a
 * custom list. preset_name and preset_settings then switch on the kind. Custom alone carries its
 * own settings; every other kind reads one of the header's constant tables.
 */
#include "ops/msr/presets.h"

#include <algorithm>

#include "file_io.h"
#include "ops/msr/cpu_identity.h"
#include "ops/msr/custom_list.h"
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
  // Reached only when kind holds a value outside the enumerators, since each enumerator returns
  // above.
  panic("unknown preset kind");
}

std::vector<RegisterSetting> preset_settings(const Preset& preset) {
  switch (preset.kind) {
    // Zen2 shares the Zen1 table and Zen5 the Zen4 table; every call returns a fresh vector copied
    // from the constant table.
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

namespace {

// ASCII letters only: the names are ASCII, and a non-ASCII byte must not
// fold into one.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The auto rule on the machine's /proc/cpuinfo; an unreadable or non-UTF-8
// file counts as empty and so as no identity.
Result<Preset, Failure> resolve_auto(const std::string& root) {
  auto text = read_file(join_path(root, "proc/cpuinfo"));
  std::string cpuinfo;
  if (text.ok() && is_valid_utf8(text.value())) cpuinfo = std::move(text.value());
  // No identity and no fitting preset both fail as Failed, not BadInput: the text was valid, but
  // the machine gave no answer.
  const auto cpu = parse_cpu_identity(cpuinfo);
  if (!cpu) return fail(failed("cannot read the CPU's family and model"));
  const auto kind = choose_auto_preset(*cpu);
  if (!kind) {
    return fail(failed("no MSR preset for this CPU (" + cpu->name + ", family " +
                       format_hex(cpu->family) + " model " + format_hex(cpu->model) + ")"));
  }
  return Preset{*kind, {}};
}

struct NamedPreset {
  std::string_view name;
  PresetKind kind;
};

// Custom has no entry, so the text "custom" matches nothing here and, holding no ':', is refused
// as an unknown name.
constexpr std::array<NamedPreset, 6> kNamedPresets = {{
    {"zen1", PresetKind::Zen1},
    {"zen2", PresetKind::Zen2},
    {"zen3", PresetKind::Zen3},
    {"zen4", PresetKind::Zen4},
    {"zen5", PresetKind::Zen5},
    {"intel", PresetKind::Intel},
}};

}  // namespace

Result<Preset, Failure> resolve_preset(std::string_view text, const std::string& root) {
  const std::string_view trimmed = trim(text);
  // For example " Zen3 " trims to "Zen3", lowers to "zen3" and yields the Zen3 preset with no
  // custom settings.
  const std::string lower = ascii_lower(trimmed);
  if (lower == "auto") return resolve_auto(root);
  for (const NamedPreset& named : kNamedPresets) {
    if (lower == named.name) return Preset{named.kind, {}};
  }
  // Any ':' is taken as a custom list, parsed from the trimmed text in its original case; a parse
  // error becomes BadInput.
  if (trimmed.find(':') != std::string_view::npos) {
    auto settings = parse_custom_list(trimmed);
    if (!settings.ok()) return fail(bad_input(std::move(settings).error()));
    return Preset{PresetKind::Custom, std::move(settings).value()};
  }
  // "off" is named among the values but is no preset: it is refused here
  // like any other unknown name.
  return fail(bad_input(std::string("'").append(trimmed).append(
      "' is not an MSR preset (auto, off, zen1, zen2, zen3, zen4, zen5, intel) "
      "nor a custom list addr:value:mask,...")));
}

}  // namespace sorrelkin::msr
