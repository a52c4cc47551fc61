#pragma once
// hugepages reserve: grow the pools until this run's pages are free. The
// steps that only a reserve takes live here with it: the byte check, the
// pages owed to other runs with the process families behind them, and the
// record of the growth. The give-back it runs first is the release engine.

#include <cstdint>
#include <string>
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

// Refuses 0 bytes and more bytes than root's proc/meminfo gives as MemTotal;
// accepts any other count, also when the figure cannot be read.
Result<void> check_reserve_bytes(const std::string& root, std::uint64_t bytes);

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

// Writes down what the reserve asked for and what the pools gained, under
// its consumer in hugepages.json; the caller holds the state file's lock.
// Adds the growth and the pages wanted to the consumer's entry in the record
// held (a new record when there is none; one entry per consumer, one pool
// per size and node, one asked figure per size, never lowered), drops the
// entries of runs judged gone that hold no pool, writes the file and logs
// the consumer's total on file. Fails with the writer's message, having
// logged nothing.
Result<void> record_growth(const Paths& paths, const HeldRecord& held, const Consumer& consumer,
                           std::uint64_t size_kib, std::uint64_t wanted,
                           const std::vector<GrownPool>& growth);

// Takes back a growth that cannot be recorded, since no release would ever
// find it: each pool is lowered by the pages it gained, never below its
// pages in use, each write logged as a put-back. Gives the reserve's failure:
// "the {} pool(s) grown were put back to their size before, as the growth
// cannot be recorded: {}" when every pool got there; else "the growth cannot
// be recorded ({}), and not every pool grown is back at its size before: {}"
// with where each pool was left, "; " between them: "{pool} put back to its
// size before, {} page(s)", "{pool} came down to {} page(s), not to its {}
// before, with {} page(s) in use", or "{pool} not put back: {why}".
std::string put_back_unrecorded(const std::string& root, const std::vector<GrownPool>& growth,
                                const std::string& recording_failure);

Result<ReserveReport, Failure> hugepages_reserve(const Reserve& reserve, bool root_or_unknown,
                                                 const Paths& paths);

}  // namespace sorrelkin::hugepages
