#include "ops/msr/msr_apply.h"

namespace sorrelkin::msr {

json::Object apply_report_json(const ApplyReport&) { return {}; }

Result<ApplyReport, Failure> msr_apply(const Apply&, bool, const Paths&) {
  return fail(Failure{FailureKind::Failed, "msr apply is not built yet"});
}

}  // namespace sorrelkin::msr
