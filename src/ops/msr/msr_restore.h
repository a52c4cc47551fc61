#pragma once
// msr restore: a run leaves; the saved values go back when none is left.

#include <cstdint>
#include <string>

#include "command.h"
#include "failure.h"
#include "json/value.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::msr {

struct RestoreReport {
  std::uint64_t writes = 0;
  bool nothing = false;  // nothing was saved: no state file, or none left after the lock
  std::uint64_t held_by = 0;
};

// The report's members, ready for render_answer.
json::Object restore_report_json(const RestoreReport& report);

Result<RestoreReport, Failure> msr_restore(const Restore& restore, bool root_or_unknown,
                                           const Paths& paths);

}  // namespace sorrelkin::msr
