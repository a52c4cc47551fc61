#include "ops/hugepages/pools.h"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "file_io.h"
#include "log.h"
#include "ops/hugepages/processes.h"
#include "os_error.h"
#include "text.h"

namespace sorrelkin::hugepages {
namespace {

constexpr std::string_view kGlobalPools = "sys/kernel/mm/hugepages";
constexpr std::string_view kNodeList = "sys/devices/system/node";

// A counter the kernel writes is a few digits; sysfs never serves more than
// a page. Reading stops past this bound, so that a counter path that leads
// to an endless device (/dev/zero, /dev/full) cannot hang a root process.
constexpr std::size_t kCounterLimit = 65536;

// The number between prefix and suffix of a listing entry's name, with the
// counters' rule for numbers; names that are not UTF-8 parse as nothing.
std::optional<std::uint64_t> number_in_name(const std::string& raw_name, std::string_view prefix,
                                            std::string_view suffix) {
  const std::string name = lossy_utf8(raw_name);
  const std::string_view view = name;
  if (view.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!view.starts_with(prefix) || !view.ends_with(suffix)) return std::nullopt;
  return parse_decimal_u64(view.substr(prefix.size(), view.size() - prefix.size() - suffix.size()));
}

std::string pool_name(std::uint64_t size_kib) {
  return "hugepages-" + std::to_string(size_kib) + "kB";
}

json::Value pool_record(const PoolSnapshot& pool) {
  json::Object record;
  record.emplace("size_kib", json::Value(pool.size_kib));
  record.emplace("free", json::Value(pool.free));
  record.emplace("total", json::Value(pool.total));
  record.emplace("node", pool.node ? json::Value(*pool.node) : json::Value(nullptr));
  return json::Value(std::move(record));
}

// free_hugepages first, then nr_hugepages, of the pool in directory.
std::optional<PoolSnapshot> read_pool_in(const std::string& directory, std::uint64_t size_kib,
                                         std::optional<std::uint32_t> node) {
  const auto free = read_pool_counter(directory, "free_hugepages");
  if (!free) return std::nullopt;
  const auto total = read_pool_counter(directory, "nr_hugepages");
  if (!total) return std::nullopt;
  return PoolSnapshot{.size_kib = size_kib, .free = *free, .total = *total, .node = node};
}

// The log line of a pool write, up to the size written.
std::string pool_write_words(std::optional<std::uint32_t> node, PoolWrite write) {
  switch (write) {
    case PoolWrite::Reserve:
      return "hugepages reserve: " + pool_words(node) + " set to ";
    case PoolWrite::Release:
      return "hugepages release: " + pool_words(node) + " set to ";
    case PoolWrite::PutBack:
      return "hugepages reserve: " + pool_words(node) + " put back to ";
  }
  return {};
}

}  // namespace

std::string pool_words(std::optional<std::uint32_t> node) {
  return node ? "node " + std::to_string(*node) : "the pool";
}

std::string pools_dir(const std::string& root, std::optional<std::uint32_t> node) {
  if (!node) return join_path(root, kGlobalPools);
  return join_path(root, std::string(kNodeList) + "/node" + std::to_string(*node) + "/hugepages");
}

std::string pool_dir(const std::string& root, std::uint64_t size_kib,
                     std::optional<std::uint32_t> node) {
  return join_path(pools_dir(root, node), pool_name(size_kib));
}

std::optional<std::uint64_t> read_pool_counter(const std::string& directory,
                                               std::string_view name) {
  const auto content = read_file(join_path(directory, name), kCounterLimit);
  if (!content.ok() || !is_valid_utf8(content.value())) return std::nullopt;
  return parse_decimal_u64(trim(content.value()));
}

std::optional<PoolSnapshot> read_pool(const std::string& root, std::uint64_t size_kib,
                                      std::optional<std::uint32_t> node) {
  return read_pool_in(pool_dir(root, size_kib, node), size_kib, node);
}

std::uint64_t read_resv_pages(const std::string& root, std::uint64_t size_kib) {
  return read_pool_counter(pool_dir(root, size_kib, std::nullopt), "resv_hugepages").value_or(0);
}

std::optional<PoolSnapshot> global_pool_snapshot(const std::string& root, std::uint64_t size_kib) {
  return read_pool(root, size_kib, std::nullopt);
}

std::optional<GrownPool> grown_since(const std::string& root, std::uint64_t size_kib,
                                     std::uint64_t earlier) {
  const auto now = global_pool_snapshot(root, size_kib);
  if (!now || now->total <= earlier) return std::nullopt;
  return GrownPool{.size_kib = size_kib, .node = std::nullopt, .pages = now->total - earlier};
}

std::vector<std::uint32_t> numa_nodes(const std::string& root) {
  std::vector<std::uint32_t> nodes;
  for (const std::string& name : directory_names(join_path(root, kNodeList))) {
    const auto number = number_in_name(name, "node", "");
    if (number && *number <= UINT32_MAX) nodes.push_back(static_cast<std::uint32_t>(*number));
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::vector<PoolSnapshot> node_pool_snapshots(const std::string& root, std::uint64_t size_kib) {
  std::vector<PoolSnapshot> pools;
  for (const std::uint32_t node : numa_nodes(root)) {
    if (auto pool = read_pool(root, size_kib, node)) pools.push_back(*pool);
  }
  return pools;
}

std::vector<PoolSnapshot> list_pools(const std::string& directory,
                                     std::optional<std::uint32_t> node) {
  std::vector<PoolSnapshot> pools;
  for (const std::string& name : directory_names(directory)) {
    const auto size_kib = number_in_name(name, "hugepages-", "kB");
    if (!size_kib) continue;
    if (auto pool = read_pool_in(join_path(directory, name), *size_kib, node)) {
      pools.push_back(*pool);
    }
  }
  std::stable_sort(pools.begin(), pools.end(), [](const PoolSnapshot& a, const PoolSnapshot& b) {
    return a.size_kib < b.size_kib;
  });
  return pools;
}

Result<void> write_nr_hugepages(const std::string& root, std::uint64_t size_kib,
                                std::optional<std::uint32_t> node, std::uint64_t value,
                                PoolWrite write) {
  const std::string path = join_path(pool_dir(root, size_kib, node), "nr_hugepages");
  const std::string number = std::to_string(value);
  // Never O_CREAT: the kernel makes the counters, and a missing one means no
  // such pool, not a file to create.
  auto fd = open_file(path, O_WRONLY | O_TRUNC);
  if (!fd.ok()) {
    return fail("cannot write " + number + " to " + path + ": " + os_error_text(fd.error()));
  }
  const auto written = write_all(fd.value().get(), number + "\n");
  if (!written.ok()) {
    return fail("cannot write " + number + " to " + path + ": " + os_error_text(written.error()));
  }
  // sysfs reports a refused size on the write itself; nothing is left to
  // report at the close.
  (void)fd.value().reset();
  log_message(pool_write_words(node, write) + number);
  return {};
}

Result<void> grow_pool(const std::string& root, std::uint64_t size_kib,
                       std::optional<std::uint32_t> node, std::uint64_t from, std::uint64_t to) {
  // The sums behind `to` come partly from the state file; whatever they say,
  // no pool is asked for more pages than the whole memory holds. Without a
  // figure for the memory there is no such bound, and an unbounded size is
  // not written: the pool stays as it is and the run ends short, which it
  // reports, rather than turn a hostile or broken count into a write.
  const auto total_kb = machine_memory_kb(root);
  if (!total_kb) {
    log_message("hugepages reserve: " + pool_words(node) +
                " not grown: MemTotal cannot be read, so what the machine's memory can hold is "
                "unknown");
    return {};
  }
  const std::uint64_t cap = *total_kb / size_kib;
  std::uint64_t size = to;
  if (size > cap) {
    log_message("hugepages reserve: " + pool_words(node) + " capped at " + std::to_string(cap) +
                " page(s) (" + std::to_string(to) + " asked), as much as the machine's " +
                std::to_string(*total_kb) + " kB of memory can hold");
    size = cap;
  }
  // Growing never lowers a pool that holds as much already.
  if (size <= from) return {};
  return write_nr_hugepages(root, size_kib, node, size, PoolWrite::Reserve);
}

void put_pool_records(json::Object& answer, const std::string& key,
                      const std::vector<PoolSnapshot>& pools) {
  json::Array records;
  records.reserve(pools.size());
  for (const PoolSnapshot& pool : pools) records.push_back(pool_record(pool));
  answer.insert_or_assign(key, json::Value(std::move(records)));
}

}  // namespace sorrelkin::hugepages
