// Giving pages back. The engine lowers each pool by the pages recorded for
// the runs that leave or have ended, but never below the pages the pool has
// in use, whatever the state file says: the file only ever decides how much
// to give back, the pool's own counters decide how low it may go.
//
// The record goes to disk before the first pool is lowered, without the
// entries given back (or the file goes, when none stays). A run cut off
// after that, even by SIGKILL, can at worst leave pages in a pool that no
// record claims; the other order could leave a record of pages already
// given back, which the next release would take again from whoever holds
// them now. A pool that then refuses its new size goes back on file under
// its entry, so that the next release tries it again instead of forgetting
// pages that are still owed back.

#include "ops/hugepages/release.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "held_signals.h"
#include "log.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/page_count.h"
#include "os_error.h"
#include "state_store.h"

namespace sorrelkin::hugepages {
namespace {

constexpr std::string_view kPrefix = "hugepages release: ";

// The report of a release that found no record to give back from.
ReleaseReport nothing_recorded() {
  ReleaseReport report;
  report.nothing = true;
  return report;
}

std::uint64_t pages_of(const GrownBy& entry) {
  std::uint64_t pages = 0;
  for (const GrownPool& pool : entry.pools) pages = add_pages(pool.pages, pages);
  return pages;
}

bool same_pool(const GrownPool& a, const GrownPool& b) {
  return a.size_kib == b.size_kib && a.node == b.node;
}

bool holds_pool(const std::vector<GrownPool>& pools, const GrownPool& pool) {
  for (const GrownPool& p : pools) {
    if (same_pool(p, pool)) return true;
  }
  return false;
}

// Decides, and logs at once, whether an entry's pages go back now, asking
// its run's liveness at most once.
bool gives_back(const std::string& root, const GrownBy& entry, const GiveBackRuns& runs) {
  const std::string who = format_consumer(entry.consumer);
  if (runs.leaving && entry.consumer == *runs.leaving) {
    log_message(std::string(kPrefix) + "consumer " + who + " leaves");
    return true;
  }
  // The run kept is the one running this engine, so it is running
  // whatever its recorded pid says (pid 0 always counts as gone).
  Liveness liveness = Liveness::Alive;
  if (!(runs.keep && entry.consumer == *runs.keep)) {
    liveness = consumer_liveness(root, entry.consumer);
    if (liveness == Liveness::Gone) {
      log_message(std::string(kPrefix) + "consumer " + who + " is gone (no such process); its " +
                  std::to_string(pages_of(entry)) + " page(s) are given back with this release");
      return true;
    }
  }
  std::string state;
  switch (liveness) {
    case Liveness::Unknown:
      state = "cannot be asked after (no procfs here)";
      break;
    case Liveness::Alive:
    case Liveness::Gone:
      state = "is still running";
      break;
  }
  log_message(std::string(kPrefix) + "consumer " + who + " " + state + "; its " +
              std::to_string(pages_of(entry)) + " page(s) stay");
  return false;
}

// Replaces the state file with the record, or removes it when the record
// holds no entry. Fails with "cannot write {}: {}" (and the other messages
// of the atomic replacement) or "cannot remove {}: {}".
Result<void> put_on_file(const std::string& state_file, const GrownPages& record) {
  if (!record.consumers.empty()) {
    return write_file_atomically(state_file, grown_pages_to_json(record));
  }
  if (unlink(state_file.c_str()) != 0) {
    const int saved = errno;
    return fail("cannot remove " + state_file + ": " + os_error_text(saved));
  }
  return {};
}

// One sum per pool, in the order the pools first appear.
std::vector<GrownPool> give_back_sums(const std::vector<const GrownBy*>& entries) {
  std::vector<GrownPool> sums;
  for (const GrownBy* entry : entries) {
    for (const GrownPool& pool : entry->pools) {
      bool merged = false;
      for (GrownPool& sum : sums) {
        if (same_pool(sum, pool)) {
          sum.pages = add_pages(sum.pages, pool.pages);
          merged = true;
          break;
        }
      }
      if (!merged) sums.push_back(pool);
    }
  }
  return sums;
}

}  // namespace

json::Object release_report_json(const ReleaseReport& report) {
  json::Object answer;
  answer.emplace("pages", json::Value(report.pages));
  answer.emplace("nothing", json::Value(report.nothing));
  answer.emplace("held_by", json::Value(report.held_by));
  put_pool_records(answer, "pools", report.pools);
  return answer;
}

std::string no_pool_any_more(const GrownPool& pool) {
  return "no pool of " + std::to_string(pool.size_kib) + " kB" +
         (pool.node ? " on node " + std::to_string(*pool.node) : std::string()) + " any more";
}

Result<std::optional<Lowered>> lower_pool(const std::string& root, const GrownPool& pool,
                                          PoolWrite write) {
  const auto before = read_pool(root, pool.size_kib, pool.node);
  if (!before) return std::optional<Lowered>();
  // Never below the pages in use, whatever the file claims.
  const std::uint64_t in_use = subtract_pages(before->total, before->free);
  const std::uint64_t new_size = std::max(subtract_pages(before->total, pool.pages), in_use);
  auto written = write_nr_hugepages(root, pool.size_kib, pool.node, new_size, write);
  if (!written.ok()) return fail(std::move(written).error());
  return std::optional<Lowered>(Lowered{.before = *before,
                                        .after = read_pool(root, pool.size_kib, pool.node),
                                        .written = new_size});
}

Result<GivenBack> give_back_pages(const Paths& paths, std::optional<GrownPages> loaded,
                                  const GiveBackRuns& runs) {
  const std::string state_file = hugepage_state_path(paths);
  if (!loaded) {
    log_message(std::string(kPrefix) + "nothing to release (no state file)");
    return GivenBack{.report = nothing_recorded(), .on_file = {}};
  }
  const GrownPages record = std::move(*loaded);
  log_message(std::string(kPrefix) + std::to_string(record.consumers.size()) +
              " consumer(s) on file, grown at " + std::to_string(record.grown_at));

  GrownPages kept{.grown_at = record.grown_at, .consumers = {}};
  std::vector<const GrownBy*> given_back;
  // The runs given back count as gone for the rest of this run; a leaving
  // run among them as well.
  std::vector<Consumer> gone;
  for (const GrownBy& entry : record.consumers) {
    if (gives_back(paths.root, entry, runs)) {
      given_back.push_back(&entry);
      gone.push_back(entry.consumer);
    } else {
      kept.consumers.push_back(entry);
    }
  }

  // On file first: from here on a stopped run can only leave pages that no
  // record claims.
  if (auto recorded = put_on_file(state_file, kept); !recorded.ok()) {
    return fail("no pages given back: " + std::move(recorded).error());
  }

  const std::vector<GrownPool> sums = give_back_sums(given_back);
  ReleaseReport report;
  report.nothing = sums.empty();
  std::vector<std::string> failures;
  std::vector<GrownPool> not_lowered;
  for (const GrownPool& sum : sums) {
    auto lowered = lower_pool(paths.root, sum, PoolWrite::Release);
    if (!lowered.ok()) {
      failures.push_back(std::move(lowered).error());
      not_lowered.push_back(sum);
      continue;
    }
    if (!lowered.value()) {
      log_message(std::string(kPrefix) + no_pool_any_more(sum));
      continue;
    }
    const Lowered& pool = *lowered.value();
    if (pool.after) {
      report.pages = add_pages(report.pages, subtract_pages(pool.before.total, pool.after->total));
    }
    report.pools.push_back(pool.after.value_or(pool.before));
  }

  if (!failures.empty()) {
    // The pools not lowered go back on file under their entries.
    for (const GrownBy* entry : given_back) {
      GrownBy left{.consumer = entry->consumer, .pools = {}, .asked = entry->asked};
      for (const GrownPool& pool : entry->pools) {
        if (holds_pool(not_lowered, pool)) left.pools.push_back(pool);
      }
      if (!left.pools.empty()) kept.consumers.push_back(std::move(left));
    }
    if (auto rewritten = write_file_atomically(state_file, grown_pages_to_json(kept));
        !rewritten.ok()) {
      return fail(std::to_string(failures.size()) + " of " + std::to_string(sums.size()) +
                  " pool(s) not lowered (" + failures.front() +
                  "), and they cannot be kept on file for the next release: " +
                  std::move(rewritten).error());
    }
  }
  if (!kept.consumers.empty()) {
    log_message(std::string(kPrefix) + std::to_string(report.pages) + " page(s) given back, " +
                std::to_string(kept.consumers.size()) + " consumer(s) still on file");
  } else {
    log_message(std::string(kPrefix) + std::to_string(report.pages) +
                " page(s) given back, state file removed");
  }

  if (!failures.empty()) {
    return fail(std::to_string(failures.size()) + " of " + std::to_string(sums.size()) +
                " pool(s) not lowered, kept on file for the next release: " + failures.front());
  }
  report.held_by = kept.consumers.size();
  HeldRecord on_file{.record = std::nullopt, .gone = std::move(gone)};
  if (!kept.consumers.empty()) on_file.record = std::move(kept);
  return GivenBack{.report = std::move(report), .on_file = std::move(on_file)};
}

Result<ReleaseReport> release_pages(const Paths& paths, const GiveBackRuns& runs) {
  auto loaded = load_grown_pages(hugepage_state_path(paths));
  if (!loaded.ok()) return fail(std::move(loaded).error());
  auto given_back = give_back_pages(paths, std::move(loaded).value(), runs);
  if (!given_back.ok()) return fail(std::move(given_back).error());
  return std::move(given_back).value().report;
}

Result<ReleaseReport, Failure> hugepages_release(const Release& release, bool root_or_unknown,
                                                 const Paths& paths) {
  auto parsed = parse_consumer_option(release.consumer);
  if (!parsed.ok()) return fail(bad_input(std::move(parsed).error()));
  const std::optional<Consumer> leaving = std::move(parsed).value();

  const std::string state_file = hugepage_state_path(paths);
  auto presence = state_file_presence(
      state_file, root_or_unknown,
      "whether this run grew the huge-page pools cannot be told without root; run through sudo");
  if (!presence.ok()) return fail(std::move(presence).error());
  switch (presence.value()) {
    case Presence::Absent:
      log_message(std::string(kPrefix) + "nothing recorded, nothing to release");
      return nothing_recorded();
    case Presence::Present:
      break;
  }

  auto lock = lock_state_file(state_file);
  if (!lock.ok()) return fail(failed(std::move(lock).error()));
  // The signals that end a run are held off from the lock on, so that none
  // can fall between the record and the pools; the hold ends as the function
  // returns, after the lock, so a signal that came meanwhile ends the run
  // before it answers.
  const SignalsHeld signals_held;
  auto released = release_pages(paths, {.leaving = leaving, .keep = std::nullopt});
  // The lock is the descriptor in lock: closed here, before the answer.
  lock.value().fd.reset();
  if (!released.ok()) return fail(failed(std::move(released).error()));
  return std::move(released).value();
}

}  // namespace sorrelkin::hugepages
