#pragma once
// hugepages release, and the give-back engine that reserve runs first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "consumer.h"
#include "failure.h"
#include "ops/hugepages/pools.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::hugepages {

struct ReleaseReport {
  std::uint64_t pages = 0;
  bool nothing = true;
  std::vector<PoolSnapshot> pools;
  std::uint64_t held_by = 0;
};

// The answer line of a release, without a line break.
std::string release_answer(const ReleaseReport& report);

// Gives back the pages of the leaving consumer and of gone ones; keep stays
// on file whatever its liveness. The caller holds the state file's lock.
Result<ReleaseReport> release_pages(const Paths& paths, const std::optional<Consumer>& leaving,
                                    const std::optional<Consumer>& keep);

Result<ReleaseReport, Failure> hugepages_release(const Release& release, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
