#pragma once
// hugepages release, and the give-back engine that reserve runs first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "consumer.h"
#include "failure.h"
#include "ops/hugepages/hugepage_state.h"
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

// A give-back's report, and the record it left on file.
struct GivenBack {
  ReleaseReport report;
  HeldRecord on_file;
};

// Gives back the pages of the leaving consumer and of gone ones, from the
// record loaded under the caller's lock (nothing: no file); keep stays on
// file whatever its liveness. The record without them is on file before any
// pool is lowered; a pool that then refuses its new size goes back on file.
// Fails with "no pages given back: {}" when the record cannot be written or
// removed, having lowered nothing.
Result<GivenBack> give_back_pages(const Paths& paths, std::optional<GrownPages> loaded,
                                  const std::optional<Consumer>& leaving,
                                  const std::optional<Consumer>& keep);

// give_back_pages on the state file as it is now: fails with the loader's
// message too. The caller holds the state file's lock.
Result<ReleaseReport> release_pages(const Paths& paths, const std::optional<Consumer>& leaving,
                                    const std::optional<Consumer>& keep);

// A pool lowered: its readings before and after the write (nothing when the
// second one fails).
struct Lowered {
  PoolSnapshot before;
  std::optional<PoolSnapshot> after;
};

// Lowers the pool by pool.pages but never below its pages in use, logging
// the write with the verb. Nothing when the pool cannot be read; the write's
// message when it fails.
Result<std::optional<Lowered>> lower_pool(const std::string& root, const GrownPool& pool,
                                          std::string_view verb);

// "no pool of {} kB any more", or "no pool of {} kB on node {} any more".
std::string no_pool_any_more(const GrownPool& pool);

Result<ReleaseReport, Failure> hugepages_release(const Release& release, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
