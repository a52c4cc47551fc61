// The stat line is "pid (comm) state ppid ... starttime ...". The command
// name is chosen by the process itself: it may hold ")" and blanks, and since
// the kernel cuts it at 15 bytes it may end in half a UTF-8 character. So the
// line is taken as bytes and its fields are counted after the LAST ")", where
// the kernel writes only ASCII numbers and letters.

#include "proc_stat.h"

#include "text.h"

namespace sorrelkin {

ProcStat parse_proc_stat(std::string_view line) {
  ProcStat stat;
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return stat;
  // fields[0] is field 3 (the state), so field 4 is fields[1] and field 22
  // is fields[19].
  const auto fields = split_white(line.substr(close + 1));
  if (fields.size() >= 2) stat.parent = parse_decimal_u32(fields[1]);
  if (fields.size() >= 20) stat.started = fields[19];
  return stat;
}

}  // namespace sorrelkin
