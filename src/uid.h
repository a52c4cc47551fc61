#pragma once
// The caller's effective user id, from the "Uid:" line of /proc/self/status.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorrelkin {

// The third piece of the first "Uid:" line, or nothing when the line or the
// number is not there.
std::optional<std::uint32_t> effective_uid_from_status(std::string_view status_text);

// Reads /proc/self/status; nothing when it cannot be read or is not UTF-8.
std::optional<std::uint32_t> effective_uid();

// True when the effective user id is 0 or cannot be read.
inline bool root_or_unknown(std::optional<std::uint32_t> uid) { return !uid || *uid == 0; }

}  // namespace sorrelkin
