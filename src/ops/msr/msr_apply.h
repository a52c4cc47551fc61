#pragma once
// msr apply: save the registers' values, then write the preset on every CPU.

#include <cstdint>
#include <string>

#include "command.h"
#include "failure.h"
#include "json/value.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::msr {

struct ApplyReport {
  std::string preset;
  std::uint64_t cpus = 0;
  std::uint64_t registers = 0;
  bool dry_run = false;
  bool state_kept = false;
};

json::Object apply_report_json(const ApplyReport& report);

Result<ApplyReport, Failure> msr_apply(const Apply& apply, bool root_or_unknown, const Paths& paths);

}  // namespace sorrelkin::msr
