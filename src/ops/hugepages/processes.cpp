#include "ops/hugepages/processes.h"

#include <sys/sysinfo.h>

#include "file_io.h"
#include "ops/hugepages/page_count.h"
#include "proc_stat.h"
#include "text.h"

namespace sorrelkin::hugepages {
ProcessWalk start_process_walk(const std::string& root) {
  std::string proc = join_path(root, "proc");
  UniqueDir listing = open_directory(proc);
  return ProcessWalk{std::move(proc), std::move(listing)};
}

std::optional<ProcessEntry> next_process_parent(ProcessWalk& walk) {
  if (!walk.listing) return std::nullopt;
  // Processes come and go during the walk: one that ended after the listing
  // named it has no stat file any more and is skipped.
  while (const auto name = next_directory_name(walk.listing)) {
    const auto pid = parse_decimal_u32(*name);
    if (!pid) continue;
    const auto stat = read_file(walk.proc + "/" + *name + "/stat");
    if (!stat.ok()) continue;
    if (const auto parent = parse_proc_stat(stat.value()).parent) return ProcessEntry{*pid, *parent};
  }
  walk.listing.reset();
  return std::nullopt;
}

std::vector<ProcessEntry> read_process_table(const std::string& root) {
  std::vector<ProcessEntry> table;
  ProcessWalk walk = start_process_walk(root);
  while (const auto entry = next_process_parent(walk)) table.push_back(*entry);
  return table;
}

std::optional<std::uint64_t> next_hugetlb_kb(HugetlbWalk& walk) {
  while (walk.next < walk.pids.size()) {
    const std::uint32_t pid = walk.pids[walk.next++];
    const auto status = read_file(join_path(walk.root, "proc/" + std::to_string(pid) + "/status"));
    if (!status.ok()) continue;
    if (const auto kb = proc_field_kb(status.value(), "HugetlbPages:")) return kb;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sum_hugetlb_kb(const std::string& root,
                                            const std::vector<std::uint32_t>& pids) {
  std::optional<std::uint64_t> sum;
  HugetlbWalk walk{root, pids};
  while (const auto kb = next_hugetlb_kb(walk)) {
    // Saturates instead of wrapping: a sum too large for 64 bits must not
    // come out as a small use.
    sum = add_pages(sum.value_or(0), *kb);
  }
  return sum;
}

std::optional<std::uint64_t> proc_field_kb(std::string_view text, std::string_view key) {
  while (const auto next = next_line(text)) {
    const std::string_view line = *next;
    if (!line.starts_with(key)) continue;
    const auto pieces = split_white(line);
    if (pieces.size() < 2) return std::nullopt;
    return parse_decimal_u64(pieces[1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> memory_total_kb(const std::string& root) {
  const auto meminfo = read_file(join_path(root, "proc/meminfo"));
  if (!meminfo.ok()) return std::nullopt;
  return proc_field_kb(meminfo.value(), "MemTotal:");
}

std::optional<std::uint64_t> machine_memory_kb(const std::string& root) {
  const auto meminfo = read_file(join_path(root, "proc/meminfo"));
  if (meminfo.ok()) return proc_field_kb(meminfo.value(), "MemTotal:");
  // Without procfs the kernel still tells its memory through a system call,
  // in units of mem_unit bytes.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const std::uint64_t ram = info.totalram;
  const std::uint64_t bytes = ram > UINT64_MAX / unit ? UINT64_MAX : ram * unit;
  return bytes / 1024;
}

}  // namespace sorrelkin::hugepages
