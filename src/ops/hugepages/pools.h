#pragma once
// The kernel's huge-page pools in sysfs: global and per NUMA node. Reading
// never fails (what cannot be read is nothing, zero or an empty list); only
// setting a pool's size can fail. Every path is built from numbers only and
// joined onto the root directory ("/" in production).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "ops/hugepages/grown_pool.h"
#include "result.h"

namespace sorrelkin::hugepages {

// One reading of one pool's counters.
struct PoolSnapshot {
  std::uint64_t size_kib = 0;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  std::optional<std::uint32_t> node;  // none: the global pool

  friend bool operator==(const PoolSnapshot&, const PoolSnapshot&) = default;
};

// The directory that holds the global pools of every size, root's
// sys/kernel/mm/hugepages, or a node's, sys/devices/system/node/node{}/hugepages.
std::string pools_dir(const std::string& root, std::optional<std::uint32_t> node);

// The pool directory of a size in pools_dir: hugepages-{}kB.
std::string pool_dir(const std::string& root, std::uint64_t size_kib,
                     std::optional<std::uint32_t> node);

// The decimal counter in directory/name; nothing when it cannot be read, is
// not UTF-8 or does not parse.
std::optional<std::uint64_t> read_pool_counter(const std::string& directory,
                                               std::string_view name);

// "free_hugepages" then "nr_hugepages" of the pool of a size and node; nothing
// unless both read.
std::optional<PoolSnapshot> read_pool(const std::string& root, std::uint64_t size_kib,
                                      std::optional<std::uint32_t> node);

// "resv_hugepages" of the global pool of the size; 0 when it cannot be read.
std::uint64_t read_resv_pages(const std::string& root, std::uint64_t size_kib);

// The global pool of the size, or nothing unless both counters read.
std::optional<PoolSnapshot> global_pool_snapshot(const std::string& root, std::uint64_t size_kib);

// The pages the global pool gained since its nr_hugepages was earlier;
// nothing when it cannot be read or did not grow.
std::optional<GrownPool> grown_since(const std::string& root, std::uint64_t size_kib,
                                     std::uint64_t earlier);

// The NUMA node numbers under root's sys/devices/system/node, ascending;
// empty when the directory cannot be listed.
std::vector<std::uint32_t> numa_nodes(const std::string& root);

// One snapshot per NUMA node whose pool of the size reads, in node order.
std::vector<PoolSnapshot> node_pool_snapshots(const std::string& root, std::uint64_t size_kib);

// The pool directories found in directory (a path already joined onto the
// root), sorted by page size (stable); empty when it cannot be listed.
std::vector<PoolSnapshot> list_pools(const std::string& directory,
                                     std::optional<std::uint32_t> node);

// "the pool" for the global pool, "node N" for a node's, as log lines and
// messages name a pool.
std::string pool_words(std::optional<std::uint32_t> node);

// What a write of a pool's size is, for its log line: a reserve's growth,
// a release's give-back, or a reserve's growth taken back because it cannot
// be recorded.
enum class PoolWrite { Reserve, Release, PutBack };

// Writes "{value}\n" to the pool's nr_hugepages, then logs
// "hugepages reserve: {the pool|node N} set to {value}" (Reserve),
// "hugepages release: ... set to {value}" (Release) or
// "hugepages reserve: ... put back to {value}" (PutBack). Fails with
// "cannot write {value} to {path}: {error}" and logs nothing.
Result<void> write_nr_hugepages(const std::string& root, std::uint64_t size_kib,
                                std::optional<std::uint32_t> node, std::uint64_t value,
                                PoolWrite write);

// For hugepages reserve: raises the pool of the size and node from `from`
// pages to `to`, but never past what the machine's memory can hold
// (machine_memory_kb divided by the page size), logging
// "hugepages reserve: {the pool|node N} capped at ..." when it cuts the size.
// Writes nothing when the pool holds that many already, or when the memory
// is unknown (logged as "... not grown: ..."). Fails as write_nr_hugepages
// does.
Result<void> grow_pool(const std::string& root, std::uint64_t size_kib,
                       std::optional<std::uint32_t> node, std::uint64_t from, std::uint64_t to);

// Stores the snapshots under key as an array of {"free","node","size_kib","total"}.
void put_pool_records(json::Object& answer, const std::string& key,
                      const std::vector<PoolSnapshot>& pools);

}  // namespace sorrelkin::hugepages
