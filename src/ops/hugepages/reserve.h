#pragma once
// hugepages reserve: grow the pools until this run's pages are free.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "consumer.h"
#include "failure.h"
#include "json/value.h"
#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/pools.h"
#include "ops/hugepages/processes.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::hugepages {

struct ReserveReport {
  std::uint64_t size_kib = 0;
  std::uint64_t wanted = 0;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool short_of_pages = false;  // the answer's "short"
  std::vector<PoolSnapshot> nodes;
};

json::Object reserve_report_json(const ReserveReport& report);

// The pages of size_kib that bytes fill, the last one partly: never wraps.
std::uint64_t pages_for_bytes(std::uint64_t bytes, std::uint64_t size_kib);

// The children of every parent pid in a process table, each list in table
// order.
using ProcessChildren = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
ProcessChildren children_of(const std::vector<ProcessEntry>& table);

// The pid and every descendant, breadth first, each pid once (so a loop in
// the parent links ends the walk).
std::vector<std::uint32_t> process_family(const ProcessChildren& children, std::uint32_t pid);

// The pages of size_kib that the other runs in the record held, those not
// judged gone, may still claim and do not use yet.
std::uint64_t owed_pages(const std::string& root, const HeldRecord& held, const Consumer& self,
                         std::uint64_t size_kib);

Result<ReserveReport, Failure> hugepages_reserve(const Reserve& reserve, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
