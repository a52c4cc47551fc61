#pragma once
// hugepages reserve: grow the pools until this run's pages are free.

#include <cstdint>
#include <vector>

#include "command.h"
#include "failure.h"
#include "json/value.h"
#include "ops/hugepages/pools.h"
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

Result<ReserveReport, Failure> hugepages_reserve(const Reserve& reserve, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
