#include "ops/hugepages/release.h"

namespace sorrelkin::hugepages {

std::string release_answer(const ReleaseReport&) { return {}; }

Result<ReleaseReport, Failure> hugepages_release(const Release&, bool, const Paths&) {
  return fail(Failure{FailureKind::Failed, "hugepages release is not built yet"});
}

}  // namespace sorrelkin::hugepages
