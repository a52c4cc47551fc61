/*
 * Records one reserve in the held hugepages.json record. The current time is taken only when no
 * record is held. Idle entries of gone runs are pruned, the caller's entry is found or added, its
 * asked figure is raised and its pools are merged. The file is written before anything is logged.
 */
#include "ops/hugepages/growth.h"

#include <time.h>

#include <algorithm>
#include <string>

#include "log.h"
#include "ops/hugepages/page_count.h"
#include "state_store.h"

namespace sorrelkin::hugepages {
namespace {

// Whole UNIX seconds; 0 for a clock that reads before 1970.
std::uint64_t unix_seconds_now() {
  timespec now{};
  // A failed read of the clock and a negative second count both give 0.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

// An entry that ended and owes nothing back has no reason to stay on file.
bool is_idle_and_gone(const GrownBy& entry, const std::vector<Consumer>& gone,
                      const Consumer& caller) {
  // The caller's own entry stays even when it is idle and listed as gone.
  return !(entry.consumer == caller) && entry.pools.empty() &&
         std::find(gone.begin(), gone.end(), entry.consumer) != gone.end();
}

void raise_asked(GrownBy& entry, std::uint64_t size_kib, std::uint64_t wanted) {
  for (AskedPages& asked : entry.asked) {
    if (asked.size_kib == size_kib) {
      // Never lowered: 512 on file and 256 wanted stays 512.
      asked.pages = std::max(asked.pages, wanted);
      return;
    }
  }
  entry.asked.push_back({.size_kib = size_kib, .pages = wanted});
}

void merge_growth(GrownBy& entry, const GrownPool& grown) {
  for (GrownPool& pool : entry.pools) {
    // Pools match on size and node together, so the global pool (no node) and node 0 stay
    // separate.
    if (pool.size_kib == grown.size_kib && pool.node == grown.node) {
      pool.pages = add_pages(pool.pages, grown.pages);
      return;
    }
  }
  entry.pools.push_back(grown);
}

}  // namespace

Result<void> record_growth(const Paths& paths, const HeldRecord& held, const Consumer& consumer,
                           std::uint64_t size_kib, std::uint64_t wanted,
                           const std::vector<GrownPool>& growth) {
  const std::string state_file = hugepage_state_path(paths);
  // A held record keeps its grown_at; only a new record takes the current time.
  GrownPages record =
      held.record ? *held.record : GrownPages{.grown_at = unix_seconds_now(), .consumers = {}};

  std::erase_if(record.consumers, [&](const GrownBy& entry) {
    return is_idle_and_gone(entry, held.gone, consumer);
  });

  auto mine = std::find_if(record.consumers.begin(), record.consumers.end(),
                           [&](const GrownBy& entry) { return entry.consumer == consumer; });
  if (mine == record.consumers.end()) {
    record.consumers.push_back({.consumer = consumer, .pools = {}, .asked = {}});
    // The push_back may move the vector, so the iterator is taken again from its end.
    mine = record.consumers.end() - 1;
  }
  GrownBy& entry = *mine;
  raise_asked(entry, size_kib, wanted);
  for (const GrownPool& grown : growth) merge_growth(entry, grown);

  std::uint64_t recorded = 0;
  for (const GrownPool& pool : entry.pools) recorded = add_pages(recorded, pool.pages);
  // The caller's entry always exists at this point, so subtracting one counts only the others left
  // after pruning.
  const std::size_t others = record.consumers.size() - 1;

  // A failed write returns before the log line, so nothing is logged for it.
  auto written = write_file_atomically(state_file, grown_pages_to_json(record));
  if (!written.ok()) return fail(std::move(written).error());

  log_message("hugepages reserve: " + std::to_string(recorded) + " page(s) grown by consumer " +
              format_consumer(consumer) + ", recorded in " + state_file + " (" +
              std::to_string(others) + " other consumer(s) on file)");
  return {};
}

}  // namespace sorrelkin::hugepages
