#pragma once
// The JSON values an answer is built from, and the compact rendering of
// them: no blanks, members of every object in ascending byte order of their
// names (std::map compares std::string bytes as unsigned), minimal escaping.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorrelkin::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

struct Value {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, Array, Object> data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(std::uint64_t n) : data(n) {}
  Value(std::uint32_t n) : data(std::uint64_t{n}) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
};

// Appends the JSON string literal of text: quote and backslash escaped, the
// control bytes as \b \t \n \f \r or \u00xx, everything else as it is.
void append_string(std::string& out, std::string_view text);

// The compact text of a value.
std::string render_compact(const Value& value);

}  // namespace sorrelkin::json
