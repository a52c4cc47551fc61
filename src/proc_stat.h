#pragma once
// The fields of a /proc/<pid>/stat line that the program reads: the parent
// pid, for the process table, and the start time, for the liveness of a run.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorrelkin {

struct ProcStat {
  std::optional<std::uint32_t> parent;      // field 4, when it parses as a pid
  std::optional<std::string_view> started;  // field 22, as text, within the line
};

// The fields of a stat line; each is nothing when the line does not reach
// it, and both are nothing for a line without ")".
ProcStat parse_proc_stat(std::string_view line);

}  // namespace sorrelkin
