#pragma once
// The indented form of the state files: members in the order the writer
// adds them, two spaces per level, every member and element on a line of its
// own, "[]" for an empty array, no line break after the last "}". Strings
// are escaped as in the answer line (append_string).
// The text is written value by value through an IndentedWriter, with no
// tree of values first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorrelkin::json {

// The write position within one indented text. Only the functions below move
// it: containers are opened and closed in order, and inside an object every
// value follows its member's name.
struct IndentedWriter {
  std::string text;
  std::size_t level = 0;     // containers opened and not yet closed
  bool empty = false;        // the container opened last has no entry yet
  bool value_placed = true;  // the next value goes where the text ends: at
                             // its start, or right after a member's name
};

void open_object(IndentedWriter& writer);
void close_object(IndentedWriter& writer);
void open_array(IndentedWriter& writer);
void close_array(IndentedWriter& writer);

// The name of the next member of the object opened last, and its ": ".
void write_name(IndentedWriter& writer, std::string_view name);

void write_null(IndentedWriter& writer);
void write_number(IndentedWriter& writer, std::uint64_t value);
// The number, or null when there is none.
void write_number_or_null(IndentedWriter& writer, std::optional<std::uint32_t> value);
void write_string(IndentedWriter& writer, std::string_view value);

// Adds the member "started" with the start time to the object written for a
// consumer, when there is a start time: a consumer without one has no such
// member at all (never null).
void write_started_field(IndentedWriter& writer, const std::optional<std::string>& started);

}  // namespace sorrelkin::json
