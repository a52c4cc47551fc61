#include "ops/hugepages/processes.h"

#include "file_io.h"
#include "ops/hugepages/page_count.h"
#include "text.h"

namespace sorrelkin::hugepages {
namespace {

// The parent pid of a stat line. The command name in parentheses is chosen by
// the process and may hold ")", blanks and half a UTF-8 character, so the
// line is taken as bytes and read from its last ")": the state, then the
// parent pid.
std::optional<std::uint32_t> stat_parent_pid(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = split_white(stat.substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return parse_decimal_u32(fields[1]);
}

}  // namespace

ProcessWalk start_process_walk(const std::string& root) {
  std::string proc = join_path(root, "proc");
  UniqueDir listing = open_directory(proc);
  return ProcessWalk{std::move(proc), std::move(listing)};
}

std::optional<ProcessEntry> next_process_parent(ProcessWalk& walk) {
  if (!walk.listing) return std::nullopt;
  // Processes come and go during the walk: one that ended after the listing
  // named it has no stat file any more and is skipped.
  while (const dirent* entry = ::readdir(walk.listing.get())) {
    const std::string_view name = entry->d_name;
    const auto pid = parse_decimal_u32(name);
    if (!pid) continue;
    const auto stat = read_file(walk.proc + "/" + std::string(name) + "/stat");
    if (!stat.ok()) continue;
    if (const auto parent = stat_parent_pid(stat.value())) return ProcessEntry{*pid, *parent};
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

Result<void> check_reserve_bytes(const std::string& root, std::uint64_t bytes) {
  if (bytes == 0) return fail("0 bytes asked for: nothing to reserve");
  const auto total_kb = memory_total_kb(root);
  if (!total_kb) return {};
  // total_kb * 1024 may not fit in 64 bits; then no count exceeds it.
  if (*total_kb > UINT64_MAX / 1024 || bytes <= *total_kb * 1024) return {};
  return fail(std::to_string(bytes) + " bytes asked for, more than the machine's " +
              std::to_string(*total_kb) + " kB of memory");
}

}  // namespace sorrelkin::hugepages
