#pragma once
// The kernel's huge-page pools in sysfs: global and per NUMA node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace sorrelkin::hugepages {

// One reading of one pool's counters.
struct PoolSnapshot {
  std::uint64_t size_kib = 0;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  std::optional<std::uint32_t> node;  // none: the global pool

  friend bool operator==(const PoolSnapshot&, const PoolSnapshot&) = default;
};

// The pool directories found in directory (a path already joined onto the
// root), sorted by page size; empty when it cannot be listed.
std::vector<PoolSnapshot> list_pools(const std::string& directory, std::optional<std::uint32_t> node);

// The NUMA node numbers under root's sys/devices/system/node, ascending.
std::vector<std::uint32_t> numa_nodes(const std::string& root);

// Stores the snapshots under key as an array of {"free","node","size_kib","total"}.
void put_pool_records(json::Object& answer, const std::string& key,
                      const std::vector<PoolSnapshot>& pools);

}  // namespace sorrelkin::hugepages
