// hugepages reserve. The checks come first and change nothing: byte count,
// consumer, privilege, byte count against the machine's memory. Under the
// state file's lock the run then gives back what ended runs left, counts the
// pages that other live runs on file are still owed, grows the pools by what
// is missing and records the growth. A pool it raised stays raised when a
// later pool refuses its new size: what was recorded is given back by a
// release, and a node grown before a failing node is recorded before the
// failure is reported so that its pages are not lost. Only a growth that
// cannot be recorded at all is put back at once, since no release would
// ever find it.

#include "ops/hugepages/reserve.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "clock.h"
#include "held_signals.h"
#include "log.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/page_count.h"
#include "ops/hugepages/release.h"
#include "state_store.h"

namespace sorrelkin::hugepages {
namespace {

// The page sizes a reserve may ask for, in KiB.
constexpr std::uint64_t kPageKib2M = 2048;
constexpr std::uint64_t kPageKib1G = 1048576;
constexpr std::string_view kPrefix = "hugepages reserve: ";

void log_reserve(const std::string& text) { log_message(std::string(kPrefix) + text); }

// What one entry may still claim of the size: its asked pages when it has
// asked for any, else the pages its pools grew by.
std::uint64_t claim_of(const GrownBy& entry, std::uint64_t size_kib) {
  std::uint64_t claim = 0;
  if (!entry.asked.empty()) {
    for (const AskedPages& asked : entry.asked) {
      if (asked.size_kib == size_kib) claim = add_pages(claim, asked.pages);
    }
    return claim;
  }
  for (const GrownPool& pool : entry.pools) {
    if (pool.size_kib == size_kib) claim = add_pages(claim, pool.pages);
  }
  return claim;
}

// A run that uses pages of two sizes shows one HugetlbPages figure for both,
// which cannot be split between them.
bool names_several_sizes(const GrownBy& entry) {
  std::unordered_set<std::uint64_t> sizes;
  if (!entry.asked.empty()) {
    for (const AskedPages& asked : entry.asked) sizes.insert(asked.size_kib);
  } else {
    for (const GrownPool& pool : entry.pools) sizes.insert(pool.size_kib);
  }
  return sizes.size() > 1;
}

// The pages in use in the global pool, 0 when it cannot be read.
std::uint64_t global_pages_in_use(const std::string& root, std::uint64_t size_kib) {
  const auto pool = global_pool_snapshot(root, size_kib);
  return pool ? subtract_pages(pool->total, pool->free) : 0;
}

// An entry that ended and owes nothing back has no reason to stay on file.
bool is_idle_and_gone(const GrownBy& entry, const std::vector<Consumer>& gone,
                      const Consumer& caller) {
  return !(entry.consumer == caller) && entry.pools.empty() &&
         std::find(gone.begin(), gone.end(), entry.consumer) != gone.end();
}

void raise_asked(GrownBy& entry, std::uint64_t size_kib, std::uint64_t wanted) {
  for (AskedPages& asked : entry.asked) {
    if (asked.size_kib == size_kib) {
      asked.pages = std::max(asked.pages, wanted);
      return;
    }
  }
  entry.asked.push_back({.size_kib = size_kib, .pages = wanted});
}

void merge_growth(GrownBy& entry, const GrownPool& grown) {
  for (GrownPool& pool : entry.pools) {
    if (pool.size_kib == grown.size_kib && pool.node == grown.node) {
      pool.pages = add_pages(pool.pages, grown.pages);
      return;
    }
  }
  entry.pools.push_back(grown);
}

}  // namespace

json::Object reserve_report_json(const ReserveReport& report) {
  json::Object answer;
  answer.emplace("size_kib", json::Value(report.size_kib));
  answer.emplace("wanted", json::Value(report.wanted));
  answer.emplace("free", json::Value(report.free));
  answer.emplace("total", json::Value(report.total));
  answer.emplace("short", json::Value(report.short_of_pages));
  put_pool_records(answer, "nodes", report.nodes);
  return answer;
}

std::string put_back_unrecorded(const std::string& root, const std::vector<GrownPool>& growth,
                                const std::string& recording_failure) {
  if (growth.empty()) return recording_failure;
  // Where each pool was left, and whether every one got back to its size
  // before this reserve grew it.
  std::string where;
  bool all_back = true;
  for (const GrownPool& grown : growth) {
    const std::string pool = pool_words(grown.node);
    auto lowered = lower_pool(root, grown, PoolWrite::PutBack);
    std::string left;
    if (!lowered.ok()) {
      all_back = false;
      left = pool + " not put back: " + std::move(lowered).error();
    } else if (!lowered.value()) {
      all_back = false;
      left = pool + " not put back: " + no_pool_any_more(grown);
    } else {
      const Lowered& done = *lowered.value();
      const std::uint64_t before = subtract_pages(done.before.total, grown.pages);
      const std::uint64_t now = done.after ? done.after->total : done.written;
      if (now <= before) {
        left = pool + " put back to its size before, " + std::to_string(before) + " page(s)";
      } else {
        all_back = false;
        left = pool + " came down to " + std::to_string(now) + " page(s), not to its " +
               std::to_string(before) + " before, with " +
               std::to_string(subtract_pages(done.before.total, done.before.free)) +
               " page(s) in use";
      }
    }
    if (!where.empty()) where += "; ";
    where += left;
  }
  if (all_back) {
    return "the " + std::to_string(growth.size()) +
           " pool(s) grown were put back to their size before, as the growth cannot be "
           "recorded: " + recording_failure;
  }
  return "the growth cannot be recorded (" + recording_failure +
         "), and not every pool grown is back at its size before: " + where;
}

Result<void> check_reserve_bytes(const std::string& root, std::uint64_t bytes) {
  if (bytes == 0) return fail("0 bytes asked for: nothing to reserve");
  const auto total_kb = memory_total_kb(root);
  if (!total_kb) return {};
  // total_kb * 1024 may not fit in 64 bits; then no count exceeds it.
  if (*total_kb > UINT64_MAX / 1024 || bytes <= *total_kb * 1024) return {};
  return fail(std::to_string(bytes) + " bytes asked for, more than the machine's " +
              std::to_string(*total_kb) + " kB of memory");
}

std::uint64_t pages_for_bytes(std::uint64_t bytes, std::uint64_t size_kib) {
  const std::uint64_t page_bytes = size_kib * 1024;
  return bytes / page_bytes + (bytes % page_bytes != 0 ? 1 : 0);
}

ProcessChildren children_of(const std::vector<ProcessEntry>& table) {
  ProcessChildren children;
  for (const ProcessEntry& entry : table) children[entry.parent].push_back(entry.pid);
  return children;
}

std::vector<std::uint32_t> process_family(const ProcessChildren& children, std::uint32_t pid) {
  std::vector<std::uint32_t> family{pid};
  std::unordered_set<std::uint32_t> seen{pid};
  for (std::size_t next = 0; next < family.size(); ++next) {
    const auto found = children.find(family[next]);
    if (found == children.end()) continue;
    for (const std::uint32_t child : found->second) {
      if (seen.insert(child).second) family.push_back(child);
    }
  }
  return family;
}

std::uint64_t owed_pages(const std::string& root, const HeldRecord& held, const Consumer& self,
                         std::uint64_t size_kib) {
  if (!held.record) return 0;
  const ProcessChildren children = children_of(read_process_table(root));
  // The pages in use, spent on the runs whose own use cannot be read.
  std::uint64_t budget = global_pages_in_use(root, size_kib);
  std::uint64_t owed = 0;
  for (const GrownBy& entry : held.record->consumers) {
    if (entry.consumer == self) continue;
    if (std::find(held.gone.begin(), held.gone.end(), entry.consumer) != held.gone.end()) continue;
    const std::uint64_t claim = claim_of(entry, size_kib);
    // A claim of nothing adds nothing and takes no budget; its family need
    // not be read.
    if (claim == 0) continue;
    const auto used_kb = sum_hugetlb_kb(root, process_family(children, entry.consumer.pid));
    if (used_kb) {
      const std::uint64_t used = names_several_sizes(entry) ? 0 : *used_kb / size_kib;
      owed = add_pages(owed, subtract_pages(claim, used));
    } else {
      const std::uint64_t covered = std::min(budget, claim);
      budget -= covered;
      owed = add_pages(owed, claim - covered);
    }
  }
  return owed;
}

Result<void> record_growth(const Paths& paths, const HeldRecord& held, const Consumer& consumer,
                           std::uint64_t size_kib, std::uint64_t wanted,
                           const std::vector<GrownPool>& growth) {
  const std::string state_file = hugepage_state_path(paths);
  GrownPages record =
      held.record ? *held.record : GrownPages{.grown_at = unix_seconds_now(), .consumers = {}};

  std::erase_if(record.consumers, [&](const GrownBy& entry) {
    return is_idle_and_gone(entry, held.gone, consumer);
  });

  auto mine = std::find_if(record.consumers.begin(), record.consumers.end(),
                           [&](const GrownBy& entry) { return entry.consumer == consumer; });
  if (mine == record.consumers.end()) {
    record.consumers.push_back({.consumer = consumer, .pools = {}, .asked = {}});
    mine = record.consumers.end() - 1;
  }
  GrownBy& entry = *mine;
  raise_asked(entry, size_kib, wanted);
  for (const GrownPool& grown : growth) merge_growth(entry, grown);

  std::uint64_t recorded = 0;
  for (const GrownPool& pool : entry.pools) recorded = add_pages(recorded, pool.pages);
  const std::size_t others = record.consumers.size() - 1;

  auto written = write_file_atomically(state_file, grown_pages_to_json(record));
  if (!written.ok()) return fail(std::move(written).error());

  log_message("hugepages reserve: " + std::to_string(recorded) + " page(s) grown by consumer " +
              format_consumer(consumer) + ", recorded in " + state_file + " (" +
              std::to_string(others) + " other consumer(s) on file)");
  return {};
}

Result<ReserveReport, Failure> hugepages_reserve(const Reserve& reserve, bool root_or_unknown,
                                                 const Paths& paths) {
  if (auto checked = check_reserve_bytes(paths.root, reserve.bytes); !checked.ok()) {
    return fail(bad_input(std::move(checked).error()));
  }
  auto parsed = parse_consumer_option(reserve.consumer);
  if (!parsed.ok()) return fail(bad_input(std::move(parsed).error()));
  // Without --consumer: pid 0 without a start time, no run in particular.
  const Consumer consumer = parsed.value().value_or(Consumer{});
  if (!root_or_unknown) return fail(not_root());
  const std::uint64_t size_kib = reserve.one_gb ? kPageKib1G : kPageKib2M;
  // The memory figure is read again: the answer to the first check may have
  // been given to a caller that was not allowed to go further.
  if (auto checked = check_reserve_bytes(paths.root, reserve.bytes); !checked.ok()) {
    return fail(failed(std::move(checked).error()));
  }

  const std::string state_file = hugepage_state_path(paths);
  auto lock = lock_state_file(state_file);
  if (!lock.ok()) return fail(failed(std::move(lock).error()));
  // The signals that end a run are held off from the lock on, so that none
  // can fall between a pool's change and its record; the hold ends as the
  // function returns, after the lock, so a signal that came meanwhile ends
  // the run before it answers.
  const SignalsHeld signals_held;

  // The file is loaded once, and each run on it judged once, by the
  // give-back; the record it leaves is the one the owed count reads and the
  // recording adds to. Under the lock nobody else changes the file.
  auto loaded = load_grown_pages(state_file);
  if (!loaded.ok()) return fail(failed(std::move(loaded).error()));
  auto given_back = give_back_pages(paths, std::move(loaded).value(),
                                    {.leaving = std::nullopt, .keep = consumer});
  if (!given_back.ok()) return fail(failed(std::move(given_back).error()));
  const HeldRecord held = std::move(given_back).value().on_file;

  const std::uint64_t wanted = pages_for_bytes(reserve.bytes, size_kib);
  const auto first = global_pool_snapshot(paths.root, size_kib);
  if (!first) {
    return fail(failed("no pool of " + std::to_string(size_kib) + " kB pages on this machine"));
  }
  log_reserve(std::to_string(wanted) + " page(s) of " + std::to_string(size_kib) + " kB wanted, " +
              std::to_string(first->free) + " free of " + std::to_string(first->total));
  const std::vector<PoolSnapshot> nodes_before = node_pool_snapshots(paths.root, size_kib);

  const std::uint64_t owed = owed_pages(paths.root, held, consumer, size_kib);
  const std::uint64_t spoken_for = add_pages(owed, read_resv_pages(paths.root, size_kib));
  if (spoken_for != 0) {
    log_reserve(std::to_string(spoken_for) + " of the free page(s) are spoken for (" +
                std::to_string(owed) + " still owed to other run(s))");
  }

  const std::uint64_t needed = add_pages(spoken_for, wanted);
  std::vector<GrownPool> growth;
  std::vector<PoolSnapshot> nodes = nodes_before;
  if (needed <= first->free) {
    log_reserve("enough free already");
  } else {
    const std::uint64_t missing = needed - first->free;
    log_reserve(std::to_string(missing) + " page(s) missing; the pool grows by that much");
    if (!nodes_before.empty()) {
      const std::uint64_t count = nodes_before.size();
      const std::uint64_t share = missing / count + (missing % count != 0 ? 1 : 0);
      for (const PoolSnapshot& node : nodes_before) {
        auto written =
            grow_pool(paths.root, size_kib, node.node, node.total, add_pages(node.total, share));
        if (!written.ok()) {
          // The nodes grown so far are recorded first, so that a release
          // gives their pages back.
          auto recorded = record_growth(paths, held, consumer, size_kib, wanted, growth);
          if (!recorded.ok()) {
            return fail(
                failed(put_back_unrecorded(paths.root, growth, std::move(recorded).error())));
          }
          return fail(failed(std::move(written).error()));
        }
        const auto again = read_pool(paths.root, size_kib, node.node);
        if (again && again->total > node.total) {
          growth.push_back({.size_kib = size_kib, .node = node.node,
                            .pages = again->total - node.total});
        }
      }
      nodes = node_pool_snapshots(paths.root, size_kib);
    } else {
      auto written = grow_pool(paths.root, size_kib, std::nullopt, first->total,
                               add_pages(first->total, missing));
      if (!written.ok()) return fail(failed(std::move(written).error()));
      if (auto grown = grown_since(paths.root, size_kib, first->total)) growth.push_back(*grown);
    }
  }

  if (auto recorded = record_growth(paths, held, consumer, size_kib, wanted, growth);
      !recorded.ok()) {
    return fail(failed(put_back_unrecorded(paths.root, growth, std::move(recorded).error())));
  }

  const PoolSnapshot after = global_pool_snapshot(paths.root, size_kib).value_or(*first);
  const std::uint64_t free_for_run =
      subtract_pages(after.free, add_pages(read_resv_pages(paths.root, size_kib), owed));
  log_reserve(std::to_string(free_for_run) + " free for this run of " +
              std::to_string(after.total) + " afterwards");
  const bool short_of_pages = free_for_run < wanted;
  if (short_of_pages) {
    log_reserve("short by " + std::to_string(wanted - free_for_run) + " page(s) of the " +
                std::to_string(wanted) + " asked for");
  }
  lock.value().fd.reset();
  return ReserveReport{.size_kib = size_kib,
                       .wanted = wanted,
                       .free = free_for_run,
                       .total = after.total,
                       .short_of_pages = short_of_pages,
                       .nodes = std::move(nodes)};
}

}  // namespace sorrelkin::hugepages
