#include "ops/msr/msr_restore.h"

namespace sorrelkin::msr {

std::string restore_answer(const RestoreReport&) { return {}; }

Result<RestoreReport, Failure> msr_restore(const Restore&, bool, const Paths&) {
  return fail(Failure{FailureKind::Failed, "msr restore is not built yet"});
}

}  // namespace sorrelkin::msr
