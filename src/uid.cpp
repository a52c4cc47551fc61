/*
 * Reads /proc/self/status and takes the effective user id from its Uid: line; gives nothing when
 * the file cannot be read, is not UTF-8, or the line is short or not decimal.
 */
#include "uid.h"

#include "file_io.h"
#include "text.h"

namespace sorrelkin {

std::optional<std::uint32_t> effective_uid_from_status(std::string_view status_text) {
  while (const auto next = next_line(status_text)) {
    const std::string_view line = *next;
    if (!line.starts_with("Uid:")) continue;
    const auto pieces = split_white(line);
    if (pieces.size() < 3) return std::nullopt;
    // pieces[0] is "Uid:" itself, so pieces[2] is the second number: the effective id after the
    // real one.
    return parse_decimal_u32(pieces[2]);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> effective_uid() {
  auto text = read_file("/proc/self/status");
  if (!text.ok() || !is_valid_utf8(text.value())) return std::nullopt;
  return effective_uid_from_status(text.value());
}

}  // namespace sorrelkin
