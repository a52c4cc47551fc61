// The preset tables, the auto rule and resolving the --preset text.

#include "ops/msr/presets.h"

#include <gtest/gtest.h>

#include "support/run_helper.h"

namespace sorrelkin::msr {
namespace {

using testing::TempDir;
using testing::write_text_file;

// Tail of the refusal for a text that is neither a preset name nor a custom list. Each expected
// message adds "'" and the trimmed text before it, with the text's case kept.
constexpr const char* kUnknown =
    "' is not an MSR preset (auto, off, zen1, zen2, zen3, zen4, zen5, intel) nor a custom list "
    "addr:value:mask,...";

// One expected outcome of resolve_preset. An empty message means success, and then only name is
// compared. Otherwise kind and message are compared and name is ignored.
struct Expect {
  std::string name;  // the preset's name on success
  FailureKind kind = FailureKind::Failed;
  std::string message;  // empty on success
};

// ASSERT_* inside this void helper returns from the helper only. A failed case therefore skips its
// remaining checks while the caller's loop goes on to the next case.
void expect_resolves(std::string_view text, const std::string& root, const Expect& expected) {
  const auto resolved = resolve_preset(text, root);
  if (expected.message.empty()) {
    // The streamed message is evaluated only when the assertion fails, so error() is never asked
    // of a successful result here.
    ASSERT_TRUE(resolved.ok()) << text << ": " << resolved.error().message;
    EXPECT_EQ(preset_name(resolved.value()), expected.name) << text;
  } else {
    ASSERT_FALSE(resolved.ok()) << text;
    EXPECT_EQ(resolved.error().message, expected.message) << text;
    EXPECT_EQ(resolved.error().kind, expected.kind) << text;
  }
}

TEST(ResolvePreset, NamesAndRefusals) {
  TempDir root;  // no proc/cpuinfo: nothing here may read it
  // Leading and trailing blanks and tabs are trimmed and case is folded, but an inner space is not
  // removed. The refusal quotes the trimmed text with its case intact: "OFF" gives "'OFF' is
  // not…", and "  " gives "'' is not…".
  const std::pair<std::string, Expect> cases[] = {
      {" ZEN5", {"zen5"}},
      {"Intel", {"intel"}},
      {"zen1\t", {"zen1"}},
      {"zen6", {"", FailureKind::BadInput, "'zen6" + std::string(kUnknown)}},
      {"off", {"", FailureKind::BadInput, "'off" + std::string(kUnknown)}},
      {"OFF", {"", FailureKind::BadInput, "'OFF" + std::string(kUnknown)}},
      {"zen 3", {"", FailureKind::BadInput, "'zen 3" + std::string(kUnknown)}},
      {"  ", {"", FailureKind::BadInput, "'" + std::string(kUnknown)}},
      // A text with ':' is a custom list, and its refusals are the list's.
      {"zen3:1", {"", FailureKind::BadInput, "'zen3' is not a hex MSR address"}},
      {" 0x1a4:0xf ", {"custom"}},
  };
  // Named presets and custom lists must resolve without reading cpuinfo, so a lookup that did
  // would fail against this empty root.
  for (const auto& [text, expected] : cases) expect_resolves(text, root.path(), expected);
}

TEST(ResolvePreset, CustomListKeepsItsSettings) {
  // A root that does not exist shows that a custom list is parsed without touching the machine.
  const auto resolved = resolve_preset("0x1a4:f,0xc0011021:40:ffffffffffffffdf", "/nonexistent");
  ASSERT_TRUE(resolved.ok());
  // A setting given without a mask gets ~0ull, all 64 bits. A value written without "0x", such as
  // "f", is still read as hex 0xf.
  const std::vector<RegisterSetting> expected = {{0x1a4, 0xf, ~0ull},
                                                 {0xc0011021, 0x40, 0xffffffffffffffdf}};
  EXPECT_EQ(preset_settings(resolved.value()), expected);
}

TEST(ResolvePreset, AutoReadsCpuinfo) {
  // Family and model are decimal in cpuinfo but hex in the refusal: family 21 and model 2 become
  // "family 0x15 model 0x2". With no model name line the name shows empty before the comma. With
  // no "cpu family" line the CPU cannot be read.
  const std::pair<std::string, Expect> cases[] = {
      {"vendor_id : AuthenticAMD\ncpu family : 25\nmodel : 97\nmodel name : R9\n", {"zen4"}},
      {"vendor_id : AuthenticAMD\ncpu family : 21\nmodel : 2\nmodel name : FX 8350\n",
       {"", FailureKind::Failed, "no MSR preset for this CPU (FX 8350, family 0x15 model 0x2)"}},
      {"vendor_id : GenuineIntel\ncpu family : 15\nmodel : 6\n",
       {"", FailureKind::Failed, "no MSR preset for this CPU (, family 0xf model 0x6)"}},
      {"vendor_id : GenuineIntel\nmodel : 6\n",
       {"", FailureKind::Failed, "cannot read the CPU's family and model"}},
      // Not UTF-8: read as empty.
      {"vendor_id : GenuineIntel\ncpu family : 6\nmodel : 6\nmodel name : \xff\n",
       {"", FailureKind::Failed, "cannot read the CPU's family and model"}},
  };
  for (const auto& [cpuinfo, expected] : cases) {
    TempDir root;
    write_text_file(root / "proc/cpuinfo", cpuinfo);
    // "auto" itself is matched after trimming and in any case.
    for (const char* text : {"auto", " Auto ", "AUTO"}) expect_resolves(text, root.path(), expected);
  }
  // A root with no proc/cpuinfo at all fails with the same message as unreadable family and model.
  TempDir empty;
  expect_resolves("auto", empty.path(),
                  {"", FailureKind::Failed, "cannot read the CPU's family and model"});
}

TEST(Presets, SharedTables) {
  EXPECT_EQ(preset_settings(Preset{PresetKind::Zen2}), preset_settings(Preset{PresetKind::Zen1}));
  EXPECT_EQ(preset_settings(Preset{PresetKind::Zen5}), preset_settings(Preset{PresetKind::Zen4}));
}

TEST(Presets, AutoRule) {
  struct Case {
    std::string vendor;
    std::uint32_t family;
    std::uint32_t model;
    std::optional<PresetKind> expected;
  };
  // The cases pin the edges. In family 0x19, models 0x10–0x1f, 0x60–0x7f and 0xa0–0xaf give Zen4,
  // and the neighbours on either side give Zen3. In family 0x17, 0x2f gives Zen1 and 0x30 gives
  // Zen2. The vendor must match exactly, so "authenticamd" gets no preset.
  const Case cases[] = {
      {"AuthenticAMD", 0x1a, 0x44, PresetKind::Zen5},
      {"AuthenticAMD", 0x19, 0x0f, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0x10, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0x1f, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0x21, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0x50, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0x5f, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0x60, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0x7f, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0x80, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0x9f, PresetKind::Zen3},
      {"AuthenticAMD", 0x19, 0xa0, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0xaf, PresetKind::Zen4},
      {"AuthenticAMD", 0x19, 0xb0, PresetKind::Zen3},
      {"AuthenticAMD", 0x17, 0x2f, PresetKind::Zen1},
      {"AuthenticAMD", 0x17, 0x30, PresetKind::Zen2},
      {"AuthenticAMD", 0x15, 0x02, std::nullopt},
      {"authenticamd", 0x19, 0x21, std::nullopt},
      {"GenuineIntel", 6, 0x97, PresetKind::Intel},
      {"GenuineIntel", 15, 0x06, std::nullopt},
      {"HygonGenuine", 0x18, 0x01, std::nullopt},
  };
  for (const Case& c : cases) {
    // The model name "x" takes no part in the choice, which rests on vendor, family and model
    // alone.
    EXPECT_EQ(choose_auto_preset(CpuInfo{c.vendor, c.family, c.model, "x"}), c.expected)
        << c.vendor << " " << c.family << " " << c.model;
  }
}

}  // namespace
}  // namespace sorrelkin::msr
