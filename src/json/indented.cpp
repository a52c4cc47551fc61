#include "json/indented.h"

#include <array>
#include <charconv>
#include <system_error>

#include "json/value.h"
#include "result.h"

namespace sorrelkin::json {

namespace {

// A comma, a line break and the indentation of the deepest level written,
// from which the start of every line is cut in one piece: msr.json is mostly
// short lines. The program's records nest five levels deep at most.
constexpr std::size_t kMaxLevel = 16;
constexpr std::string_view kLineStart =
    ",\n"
    "                                ";
static_assert(kLineStart.size() == 2 + 2 * kMaxLevel);

// Ends the line, with the comma that goes after an entry when with_comma,
// and indents the next one to the level.
void start_line(std::string& text, bool with_comma, std::size_t level) {
  if (level > kMaxLevel) panic("an indented value nests deeper than its writer allows");
  const std::size_t skipped = with_comma ? 0 : 1;  // the comma, when there is none
  text.append(kLineStart.data() + skipped, 2 - skipped + 2 * level);
}

// Starts the line of the next entry of the container opened last, unless the
// value's place is already written.
void place_value(IndentedWriter& writer) {
  if (writer.value_placed) {
    writer.value_placed = false;
    return;
  }
  start_line(writer.text, !writer.empty, writer.level);
  writer.empty = false;
}

void open_container(IndentedWriter& writer, char opener) {
  place_value(writer);
  writer.text += opener;
  ++writer.level;
  writer.empty = true;
}

// An empty container closes right after its opener, any other on a line of
// its own. After it, the enclosing container has an entry: this one.
void close_container(IndentedWriter& writer, char closer) {
  --writer.level;
  if (!writer.empty) start_line(writer.text, false, writer.level);
  writer.text += closer;
  writer.empty = false;
}

}  // namespace

void open_object(IndentedWriter& writer) { open_container(writer, '{'); }
void close_object(IndentedWriter& writer) { close_container(writer, '}'); }
void open_array(IndentedWriter& writer) { open_container(writer, '['); }
void close_array(IndentedWriter& writer) { close_container(writer, ']'); }

void write_name(IndentedWriter& writer, std::string_view name) {
  place_value(writer);
  append_string(writer.text, name);
  writer.text += ": ";
  writer.value_placed = true;
}

void write_null(IndentedWriter& writer) {
  place_value(writer);
  writer.text += "null";
}

void write_number(IndentedWriter& writer, std::uint64_t value) {
  place_value(writer);
  std::array<char, 20> digits{};  // 2^64 - 1 has twenty
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) panic("a 64-bit number did not fit its text buffer");
  writer.text.append(digits.data(), end);
}

void write_number_or_null(IndentedWriter& writer, std::optional<std::uint32_t> value) {
  if (value) {
    write_number(writer, std::uint64_t{*value});
  } else {
    write_null(writer);
  }
}

void write_string(IndentedWriter& writer, std::string_view value) {
  place_value(writer);
  append_string(writer.text, value);
}

void write_started_field(IndentedWriter& writer, const std::optional<std::string>& started) {
  if (!started) return;
  write_name(writer, "started");
  write_string(writer, *started);
}

}  // namespace sorrelkin::json
