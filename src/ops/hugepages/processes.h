#pragma once
// The process table, the huge-page memory of processes, and the memory
// figures of /proc/meminfo. Kernel figures are read, never assumed: what
// cannot be read or parsed counts as absent, and the caller decides what
// that means. Nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"

namespace sorrelkin::hugepages {

// One process with its parent.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// A walk over the listing of root's proc; an unlistable proc ends at once.
struct ProcessWalk {
  std::string proc;
  UniqueDir listing;
};

ProcessWalk start_process_walk(const std::string& root);

// The next process of the listing whose stat file reads, with its parent;
// nothing once the listing has ended.
std::optional<ProcessEntry> next_process_parent(ProcessWalk& walk);

// Every process under root's proc whose stat file reads, with its parent, in
// the order of the listing; empty when proc cannot be listed.
std::vector<ProcessEntry> read_process_table(const std::string& root);

// A walk over the status files of a list of pids, in list order.
struct HugetlbWalk {
  const std::string& root;
  const std::vector<std::uint32_t>& pids;
  std::size_t next = 0;
};

// The "HugetlbPages:" figure (kB) of the next pid whose status file reads and
// holds one; nothing after the last pid.
std::optional<std::uint64_t> next_hugetlb_kb(HugetlbWalk& walk);

// The sum of the "HugetlbPages:" figures (kB) of root's proc/<pid>/status
// for the given pids; nothing when no pid's figure could be read, so that a
// family whose files are gone is told apart from one that holds 0 kB.
std::optional<std::uint64_t> sum_hugetlb_kb(const std::string& root,
                                            const std::vector<std::uint32_t>& pids);

// The number after key on the first line that begins with key ("MemTotal:"),
// or nothing when there is no such line or its second piece is no number.
std::optional<std::uint64_t> proc_field_kb(std::string_view text, std::string_view key);

// The "MemTotal:" figure (kB) of root's proc/meminfo; nothing when it cannot
// be read.
std::optional<std::uint64_t> memory_total_kb(const std::string& root);

// The machine's memory (kB) that bounds a pool's size: the "MemTotal:" figure
// of root's proc/meminfo or, only when that file cannot be read at all (no
// procfs), the kernel's total RAM from sysinfo(2). Nothing when the file
// reads without a MemTotal figure, or sysinfo fails.
std::optional<std::uint64_t> machine_memory_kb(const std::string& root);

}  // namespace sorrelkin::hugepages
