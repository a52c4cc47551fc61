#pragma once
// A fake machine under a temporary root for the huge-page tests: sysfs pools
// and nodes, procfs processes with their start times, parents and huge-page
// memory, /proc/meminfo, and the state directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ops/hugepages/hugepage_state.h"
#include "paths.h"
#include "support/run_helper.h"
#include "text.h"

namespace sorrelkin::hugepages::fake {

inline std::string global_pool_path(std::uint64_t size_kib) {
  return "sys/kernel/mm/hugepages/hugepages-" + std::to_string(size_kib) + "kB";
}

inline std::string node_pool_path(std::uint32_t node, std::uint64_t size_kib) {
  return "sys/devices/system/node/node" + std::to_string(node) + "/hugepages/hugepages-" +
         std::to_string(size_kib) + "kB";
}

// A /proc/<pid>/stat line whose command name holds ") " to catch a reader
// that stops at the first parenthesis.
inline std::string stat_line(std::uint32_t pid, std::uint32_t parent, const std::string& started) {
  std::string line = std::to_string(pid) + " (a) b) S " + std::to_string(parent);
  for (int i = 0; i < 17; ++i) line += " 0";
  return line + " " + started + " 0 0\n";
}

// A counter that reads but refuses every write, even root's: a read-only
// sysfs attribute holding a number. A pool's nr_hugepages made a symbolic
// link to it is a pool that refuses its new size.
struct ReadOnlyCounter {
  std::string path;
  std::uint64_t value = 0;
};

inline std::optional<ReadOnlyCounter> read_only_counter() {
  const std::string path = "/sys/devices/system/cpu/kernel_max";
  const auto text = testing::read_text_file(path);
  if (!text) return std::nullopt;
  const auto value = parse_decimal_u64(trim(*text));
  if (!value) return std::nullopt;
  return ReadOnlyCounter{path, *value};
}

struct Machine {
  testing::TempDir dir;

  Machine() { testing::write_text_file(dir / "proc/self/stat", stat_line(1, 0, "1")); }

  const std::string& root() const { return dir.path(); }
  Paths paths() const { return Paths{.root = dir.path(), .state_dir = dir / "run/sorrelkin-helper"}; }
  std::string state_file() const { return hugepage_state_path(paths()); }

  // A pool of the size: the global one, or a node's.
  void pool(std::uint64_t size_kib, std::optional<std::uint32_t> node, std::uint64_t free,
            std::uint64_t total, std::optional<std::uint64_t> resv = std::nullopt) const {
    const std::string path =
        dir / (node ? node_pool_path(*node, size_kib) : global_pool_path(size_kib));
    testing::write_text_file(path + "/free_hugepages", std::to_string(free) + "\n");
    testing::write_text_file(path + "/nr_hugepages", std::to_string(total) + "\n");
    if (resv) testing::write_text_file(path + "/resv_hugepages", std::to_string(*resv) + "\n");
  }

  std::optional<std::uint64_t> nr(std::uint64_t size_kib, std::optional<std::uint32_t> node) const {
    const auto text = testing::read_text_file(
        dir / ((node ? node_pool_path(*node, size_kib) : global_pool_path(size_kib)) +
               "/nr_hugepages"));
    if (!text) return std::nullopt;
    return parse_decimal_u64(trim(*text));
  }

  // A process with its start time and parent; hugetlb_kb writes its status
  // file with a "HugetlbPages:" line, none leaves the status file out.
  void process(std::uint32_t pid, std::uint32_t parent, const std::string& started,
               std::optional<std::uint64_t> hugetlb_kb = std::nullopt) const {
    const std::string base = dir / ("proc/" + std::to_string(pid));
    testing::write_text_file(base + "/stat", stat_line(pid, parent, started));
    if (hugetlb_kb) {
      testing::write_text_file(base + "/status", "Name:\tsleep\nHugetlbPages:\t" +
                                                     std::to_string(*hugetlb_kb) + " kB\n");
    }
  }

  // Makes the pool's nr_hugepages refuse writes; gives the value it reads.
  std::optional<std::uint64_t> refuse_writes(std::uint64_t size_kib,
                                             std::optional<std::uint32_t> node) const {
    const auto counter = read_only_counter();
    if (!counter) return std::nullopt;
    const std::string file =
        dir / ((node ? node_pool_path(*node, size_kib) : global_pool_path(size_kib)) +
               "/nr_hugepages");
    unlink(file.c_str());
    if (symlink(counter->path.c_str(), file.c_str()) != 0) return std::nullopt;
    return counter->value;
  }

  void state_dir() const {
    mkdir((dir / "run").c_str(), 0755);
    mkdir(paths().state_dir.c_str(), 0700);
  }

  void state(const std::string& text) const {
    state_dir();
    testing::write_text_file(state_file(), text);
    chmod(state_file().c_str(), 0600);
  }

  void state(const GrownPages& record) const { state(grown_pages_to_json(record)); }
};

}  // namespace sorrelkin::hugepages::fake
