#pragma once
// hugepages.json: which runs made the pools grow, by how many pages in which
// pool, and how many pages each asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumer.h"
#include "result.h"

namespace sorrelkin::hugepages {

// Pages of one pool that a run added and that are owed back.
struct GrownPool {
  std::uint64_t size_kib = 0;
  std::optional<std::uint32_t> node;  // none: the global pool
  std::uint64_t pages = 0;

  friend bool operator==(const GrownPool&, const GrownPool&) = default;
};

struct AskedPages {
  std::uint64_t size_kib = 0;
  std::uint64_t pages = 0;

  friend bool operator==(const AskedPages&, const AskedPages&) = default;
};

struct GrownBy {
  Consumer consumer;
  std::vector<GrownPool> pools;
  std::vector<AskedPages> asked;

  friend bool operator==(const GrownBy&, const GrownBy&) = default;
};

struct GrownPages {
  std::uint64_t grown_at = 0;
  std::vector<GrownBy> consumers;

  friend bool operator==(const GrownPages&, const GrownPages&) = default;
};

// hugepages.json as one run holds it under the lock, from its one load to
// its last write: the record (nothing while there is no file), and the
// consumers that the run judged gone, each run's liveness being asked once.
struct HeldRecord {
  std::optional<GrownPages> record;
  std::vector<Consumer> gone;
};

// The file's indented text, without a line break at the end.
std::string grown_pages_to_json(const GrownPages& grown);

// Reads a file's text (either form): "the huge-page state file is not
// readable: {}".
Result<GrownPages> parse_grown_pages(std::string_view text);

// Reads state_file: nothing when it or its directory does not exist,
// "cannot read {}: {}" when it cannot be read whole as UTF-8.
Result<std::optional<GrownPages>> load_grown_pages(const std::string& state_file);

}  // namespace sorrelkin::hugepages
