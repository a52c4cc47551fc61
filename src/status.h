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

StatusReport report_status(bool root_or_unknown, const Paths& paths);

json::Object status_report_json(const StatusReport& report);

// The selected word of a kernel choice list: "[madvise]" of "always [madvise] never".
std::string bracket_choice(std::string_view text);

}  // namespace sorrelkin
