#pragma once
// hugepages release, and the give-back engine that reserve runs first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "consumer.h"
#include "failure.h"
#include "json/value.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/pools.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::hugepages {

struct ReleaseReport {
  std::uint64_t pages = 0;
  bool nothing = false;  // no pages were owed back: no record, or none from the runs given back
  std::vector<PoolSnapshot> pools;
  std::uint64_t held_by = 0;
};

// The report's members, ready for render_answer.
json::Object release_report_json(const ReleaseReport& report);

// A give-back's report, and the record it left on file.
struct GivenBack {
  ReleaseReport report;
  HeldRecord on_file;
};

// The runs whose entries a give-back settles by who runs it, not by their
// liveness. Both are named at every call, so that the two cannot be swapped
// unseen.
struct GiveBackRuns {
  // A release's --consumer: its pages go back whatever its process does.
  std::optional<Consumer> leaving;
  // The reserve that gives back before it grows the pools: it is running,
  // whatever its recorded pid says, so its entry stays on file.
  std::optional<Consumer> keep;
};

// Gives back the pages of the leaving consumer and of gone ones, from the
// record loaded under the caller's lock (nothing: no file); the one to keep
// stays on file whatever its liveness. The record without them is on file
// before any pool is lowered; a pool that then refuses its new size goes
// back on file. Fails with "no pages given back: {}" when the record cannot
// be written or removed, having lowered nothing.
Result<GivenBack> give_back_pages(const Paths& paths, std::optional<GrownPages> loaded,
                                  const GiveBackRuns& runs);

// give_back_pages on the state file as it is now: fails with the loader's
// message too. The caller holds the state file's lock.
Result<ReleaseReport> release_pages(const Paths& paths, const GiveBackRuns& runs);

// A pool lowered: its readings before and after the write (nothing when the
// second one fails), and the size written.
struct Lowered {
  PoolSnapshot before;
  std::optional<PoolSnapshot> after;
  std::uint64_t written = 0;
};

// Lowers the pool by pool.pages but never below its pages in use, logging
// the write as the kind of write given. Nothing when the pool cannot be
// read; the write's message when it fails.
Result<std::optional<Lowered>> lower_pool(const std::string& root, const GrownPool& pool,
                                          PoolWrite write);

// "no pool of {} kB any more", or "no pool of {} kB on node {} any more".
std::string no_pool_any_more(const GrownPool& pool);

Result<ReleaseReport, Failure> hugepages_release(const Release& release, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
