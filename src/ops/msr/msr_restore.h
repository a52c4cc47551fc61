#pragma once
// msr restore: a run leaves; the saved values go back when none is left.

#include <cstdint>
#include <string>

#include "command.h"
#include "failure.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::msr {

struct RestoreReport {
  std::uint64_t writes = 0;
  bool nothing = false;
  std::uint64_t held_by = 0;
};

// The answer line of a restore, without a line break.
std::string restore_answer(const RestoreReport& report);

Result<RestoreReport, Failure> msr_restore(const Restore& restore, bool root_or_unknown,
                                           const Paths& paths);

}  // namespace sorrelkin::msr
