#include "consumer.h"

#include <sys/stat.h>

#include "file_io.h"
#include "text.h"

// A consumer is a pid with the start time of its process (field 22 of
// /proc/<pid>/stat). The pid alone cannot tell a holder that still runs from
// an unrelated process that got the same pid later; the start time can.
//
// The stat line is "pid (comm) state ppid ... starttime ...". The command
// name is chosen by the process itself: it may hold ")" and blanks, and since
// the kernel cuts it at 15 bytes it may end in half a UTF-8 character. So the
// line is read as bytes and its fields are taken after the LAST ")", where
// the kernel writes only ASCII numbers and letters.

namespace sorrelkin {
namespace {

std::string not_a_consumer(std::string_view text) {
  return std::string("'").append(text).append(
      "' is not a consumer: PID:STARTED or PID, as the miner passes it");
}

bool all_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The start-time field of a stat line, or nothing when the line has none.
std::optional<std::string_view> stat_start_time(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = split_white(stat.substr(close + 1));
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20) return std::nullopt;
  return fields[19];
}

}  // namespace

Result<Consumer> parse_consumer(std::string_view text) {
  const std::string_view whole = trim(text);
  const std::size_t colon = whole.find(':');
  const auto pid = parse_decimal_u32(trim(whole.substr(0, colon)));
  if (!pid) return fail(not_a_consumer(text));
  Consumer consumer{.pid = *pid, .started = std::nullopt};
  if (colon == std::string_view::npos) return consumer;
  const std::string_view started = trim(whole.substr(colon + 1));
  if (started.empty() || !all_ascii_digits(started)) return fail(not_a_consumer(text));
  consumer.started = std::string(started);
  return consumer;
}

Result<std::optional<Consumer>> parse_consumer_option(const std::optional<std::string>& text) {
  if (!text) return std::optional<Consumer>();
  auto parsed = parse_consumer(*text);
  if (!parsed.ok()) return fail(std::move(parsed).error());
  return std::optional<Consumer>(std::move(parsed).value());
}

std::string format_consumer(const Consumer& consumer) {
  std::string text = std::to_string(consumer.pid);
  if (consumer.started) text += ":" + *consumer.started;
  return text;
}

Liveness consumer_liveness(const std::string& root, const Consumer& consumer) {
  // Pid 0 stands for no run in particular and is never kept.
  if (consumer.pid == 0) return Liveness::Gone;
  const auto stat = read_file(join_path(root, "proc/" + std::to_string(consumer.pid) + "/stat"));
  if (stat.ok()) {
    if (const auto started = stat_start_time(stat.value())) {
      if (!consumer.started) return Liveness::Alive;
      return *started == *consumer.started ? Liveness::Alive : Liveness::Gone;
    }
  }
  // No usable stat file: the process has ended if procfs is there to tell,
  // and nothing can be said when it is not (a container without /proc).
  struct stat self {};
  if (::stat(join_path(root, "proc/self/stat").c_str(), &self) == 0) return Liveness::Gone;
  return Liveness::Unknown;
}

}  // namespace sorrelkin
