#pragma once
// status: what this machine allows, as one JSON answer. Never fails, never
// logs, takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "ops/hugepages/pools.h"
#include "ops/msr/cpu_identity.h"
#include "paths.h"

namespace sorrelkin {

struct StatusReport {
  std::string platform = "linux";
  bool root = false;
  bool msr_module = false;
  std::optional<std::string> msr_allow_writes;
  std::optional<std::string> lockdown;
  std::optional<bool> secure_boot;
  bool virtualized = false;
  std::vector<hugepages::PoolSnapshot> hugepages;
  std::optional<std::string> thp;
  std::optional<std::uint64_t> default_hugepage_kib;
  bool pdpe1gb = false;
  std::optional<msr::CpuInfo> cpu;
  std::optional<std::string> preset;
  bool msr_saved = false;
};

// Reads every source of the report; what cannot be read becomes null, false
// or an empty list.
StatusReport report_status(bool root_or_unknown, const Paths& paths);

// The report's members, ready for render_answer.
json::Object status_report_json(const StatusReport& report);

// The file at relative joined onto root with the surrounding whitespace
// removed; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed(const std::string& root, std::string_view relative);

// The selected word of a kernel choice list: "madvise" of "always [madvise]
// never"; the trimmed text when no word is bracketed.
std::string bracket_choice(std::string_view text);

// The words of the first line of cpuinfo that begins with "flags" or
// "Features"; none when there is no such line or it has no ':'.
std::vector<std::string_view> cpu_flags(std::string_view cpuinfo);

// Byte 4 of the first SecureBoot- variable under root's efivars equal to 1;
// nothing when the directory, the variable or its content cannot be had.
std::optional<bool> secure_boot_state(const std::string& root);

}  // namespace sorrelkin
