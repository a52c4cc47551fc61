#pragma once
// msr apply: save the registers' values, then write the preset on every CPU.

#include <cstdint>
#include <string>
#include <vector>

#include "command.h"
#include "failure.h"
#include "json/value.h"
#include "ops/msr/msr_device.h"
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

// One register write of an apply that succeeded, with the value it replaced.
struct DoneWrite {
  std::uint64_t cpu = 0;
  std::uint32_t addr = 0;
  std::uint64_t old = 0;
};

// Writes back the old values of the done writes, newest first, going on past
// a put-back that fails, and gives the apply's failure message for the write
// that failed: "{}; the {} write(s) before it were put back", or "{}; {} of
// the {} write(s) before it could not be put back: {}" naming the first
// put-back that failed.
std::string put_back_done_writes(MsrDevices& devices, const std::vector<DoneWrite>& done,
                                 const std::string& write_failure);

Result<ApplyReport, Failure> msr_apply(const Apply& apply, bool root_or_unknown, const Paths& paths);

}  // namespace sorrelkin::msr
