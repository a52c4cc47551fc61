#pragma once
// Consumers: the runs that hold a register state or a pool growth, each a
// process id with the process's start time so that a reused pid is told apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace sorrelkin {

struct Consumer {
  std::uint32_t pid = 0;
  std::optional<std::string> started;  // field 22 of /proc/<pid>/stat, as text

  // Same pid, and start times both absent or byte-equal.
  friend bool operator==(const Consumer&, const Consumer&) = default;
};

enum class Liveness { Alive, Gone, Unknown };

// Parses a --consumer value, "PID" or "PID:STARTED"; the message quotes the
// value as given.
Result<Consumer> parse_consumer(std::string_view text);

// A command's --consumer value parsed, or none when the option was not given.
Result<std::optional<Consumer>> parse_consumer_option(const std::optional<std::string>& text);

// "PID" or "PID:STARTED".
std::string format_consumer(const Consumer& consumer);

// Whether the consumer's process still runs, read from root's proc/<pid>/stat.
Liveness consumer_liveness(const std::string& root, const Consumer& consumer);

}  // namespace sorrelkin
