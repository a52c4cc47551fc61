// Giving pages back. The engine lowers each pool by the pages recorded for
// the runs that leave or have ended, but never below the pages the pool has
// in use, whatever the state file says: the file only ever decides how much
// to give back, the pool's own counters decide how low it may go. A pool
// that refuses its new size stays on file, so that the next release tries it
// again instead of forgetting pages that are still owed back.

#include "ops/hugepages/release.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "answer.h"
#include "log.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/page_count.h"
#include "os_error.h"
#include "state_store.h"

namespace sorrelkin::hugepages {
namespace {

constexpr std::string_view kPrefix = "hugepages release: ";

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

// Decides, and logs at once, whether an entry's pages go back now.
bool gives_back(const std::string& root, const GrownBy& entry,
                const std::optional<Consumer>& leaving, const std::optional<Consumer>& keep) {
  const std::string who = format_consumer(entry.consumer);
  if (leaving && entry.consumer == *leaving) {
    log_message(std::string(kPrefix) + "consumer " + who + " leaves");
    return true;
  }
  // The run that keeps its entry is the one running this engine, so it is
  // running whatever its recorded pid says (pid 0 always counts as gone).
  Liveness liveness = Liveness::Alive;
  if (!(keep && entry.consumer == *keep)) {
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

std::string release_answer(const ReleaseReport& report) {
  json::Object answer;
  answer.emplace("pages", json::Value(report.pages));
  answer.emplace("nothing", json::Value(report.nothing));
  answer.emplace("held_by", json::Value(report.held_by));
  put_pool_records(answer, "pools", report.pools);
  return render_answer(std::move(answer));
}

Result<ReleaseReport> release_pages(const Paths& paths, const std::optional<Consumer>& leaving,
                                    const std::optional<Consumer>& keep) {
  const std::string state_file = hugepage_state_path(paths);
  auto loaded = load_grown_pages(state_file);
  if (!loaded.ok()) return fail(std::move(loaded).error());
  if (!loaded.value()) {
    log_message(std::string(kPrefix) + "nothing to release (no state file)");
    return ReleaseReport{};
  }
  const GrownPages record = std::move(*loaded.value());
  log_message(std::string(kPrefix) + std::to_string(record.consumers.size()) +
              " consumer(s) on file, grown at " + std::to_string(record.grown_at));

  std::vector<const GrownBy*> staying;
  std::vector<const GrownBy*> given_back;
  for (const GrownBy& entry : record.consumers) {
    (gives_back(paths.root, entry, leaving, keep) ? given_back : staying).push_back(&entry);
  }

  const std::vector<GrownPool> sums = give_back_sums(given_back);
  ReleaseReport report;
  report.nothing = sums.empty();
  std::vector<std::string> failures;
  std::vector<GrownPool> not_lowered;
  for (const GrownPool& sum : sums) {
    const auto before = read_pool(paths.root, sum.size_kib, sum.node);
    if (!before) {
      log_message(std::string(kPrefix) + "no pool of " + std::to_string(sum.size_kib) + " kB" +
                  (sum.node ? " on node " + std::to_string(*sum.node) : std::string()) +
                  " any more");
      continue;
    }
    // Never below the pages in use, whatever the file claims.
    const std::uint64_t in_use = subtract_pages(before->total, before->free);
    const std::uint64_t new_size = std::max(subtract_pages(before->total, sum.pages), in_use);
    auto written = write_nr_hugepages(paths.root, sum.size_kib, sum.node, new_size, "release");
    if (!written.ok()) {
      failures.push_back(std::move(written).error());
      not_lowered.push_back(sum);
      continue;
    }
    const auto after = read_pool(paths.root, sum.size_kib, sum.node);
    if (after) report.pages = add_pages(report.pages, subtract_pages(before->total, after->total));
    report.pools.push_back(after ? *after : *before);
  }

  GrownPages kept{.grown_at = record.grown_at, .consumers = {}};
  for (const GrownBy* entry : staying) kept.consumers.push_back(*entry);
  for (const GrownBy* entry : given_back) {
    GrownBy left{.consumer = entry->consumer, .pools = {}, .asked = entry->asked};
    for (const GrownPool& pool : entry->pools) {
      if (holds_pool(not_lowered, pool)) left.pools.push_back(pool);
    }
    if (!left.pools.empty()) kept.consumers.push_back(std::move(left));
  }

  if (!kept.consumers.empty()) {
    auto rewritten = write_file_atomically(state_file, grown_pages_to_json(kept));
    if (!rewritten.ok()) return fail(std::move(rewritten).error());
    log_message(std::string(kPrefix) + std::to_string(report.pages) + " page(s) given back, " +
                std::to_string(kept.consumers.size()) + " consumer(s) still on file");
  } else {
    if (unlink(state_file.c_str()) != 0) {
      const int saved = errno;
      return fail("pages released but " + state_file + " not removed: " + os_error_text(saved));
    }
    log_message(std::string(kPrefix) + std::to_string(report.pages) +
                " page(s) given back, state file removed");
  }

  if (!failures.empty()) {
    return fail(std::to_string(failures.size()) + " of " + std::to_string(sums.size()) +
                " pool(s) not lowered, kept on file for the next release: " + failures.front());
  }
  report.held_by = kept.consumers.size();
  return report;
}

Result<ReleaseReport, Failure> hugepages_release(const Release& release, bool root_or_unknown,
                                                 const Paths& paths) {
  auto parsed = parse_consumer_option(release.consumer);
  if (!parsed.ok()) return fail(bad_input(std::move(parsed).error()));
  const std::optional<Consumer> leaving = std::move(parsed).value();

  const std::string state_file = hugepage_state_path(paths);
  auto presence = path_exists(state_file);
  if (!presence.ok()) {
    if (!root_or_unknown) {
      return fail(Failure{FailureKind::NotRoot,
                          presence.error() +
                              ": whether this run grew the huge-page pools cannot be told "
                              "without root; run through sudo"});
    }
    return fail(failed(std::move(presence).error()));
  }
  switch (presence.value()) {
    case Presence::Absent:
      log_message(std::string(kPrefix) + "nothing recorded, nothing to release");
      return ReleaseReport{};
    case Presence::Present:
      break;
  }
  if (!root_or_unknown) return fail(not_root());

  auto lock = lock_state_file(state_file);
  if (!lock.ok()) return fail(failed(std::move(lock).error()));
  auto released = release_pages(paths, leaving, std::nullopt);
  // The lock is the descriptor in lock: closed here, before the answer.
  lock.value().fd.reset();
  if (!released.ok()) return fail(failed(std::move(released).error()));
  return std::move(released).value();
}

}  // namespace sorrelkin::hugepages
