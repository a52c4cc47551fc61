#pragma once
// Writing down what one reserve asked for and what the pools gained, under
// its consumer in hugepages.json. The caller holds the state file's lock.

#include <cstdint>
#include <vector>

#include "consumer.h"
#include "ops/hugepages/hugepage_state.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin::hugepages {

// Adds the growth and the pages wanted to the consumer's entry in the record
// held (a new record when there is none; one entry per consumer, one pool
// per size and node, one asked figure per size, never lowered), drops the
// entries of runs judged gone that hold no pool, writes the file and logs
// the consumer's total on file. Fails with the writer's message, having
// logged nothing.
Result<void> record_growth(const Paths& paths, const HeldRecord& held, const Consumer& consumer,
                           std::uint64_t size_kib, std::uint64_t wanted,
                           const std::vector<GrownPool>& growth);

}  // namespace sorrelkin::hugepages
