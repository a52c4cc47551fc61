#include "ops/hugepages/reserve.h"

namespace sorrelkin::hugepages {

json::Object reserve_report_json(const ReserveReport&) { return {}; }

Result<ReserveReport, Failure> hugepages_reserve(const Reserve&, bool, const Paths&) {
  return fail(Failure{FailureKind::Failed, "hugepages reserve is not built yet"});
}

}  // namespace sorrelkin::hugepages
