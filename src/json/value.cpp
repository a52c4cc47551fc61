/*
 * Renders a Value as compact JSON by visiting its variant with Appender, whose array and object
 * cases call back into append_value for each element or member, so nesting is handled by
 * recursion. Strings and member names both pass through append_string for escaping.
 */
#include "json/value.h"

namespace sorrelkin::json {

namespace {

// Declared ahead because Appender's array and object cases recurse into it before its definition.
void append_value(std::string& out, const Value& value);

struct Appender {
  std::string& out;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t n) const { out += std::to_string(n); }
  void operator()(const std::string& s) const { append_string(out, s); }
  void operator()(const Array& array) const {
    out += '[';
    // The flag puts a comma only between elements, so an empty array renders as "[]".
    bool first = true;
    for (const Value& element : array) {
      if (!first) out += ',';
      first = false;
      append_value(out, element);
    }
    out += ']';
  }
  void operator()(const Object& object) const {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : object) {
      if (!first) out += ',';
      first = false;
      append_string(out, name);
      out += ':';
      append_value(out, member);
    }
    out += '}';
  }
};

void append_value(std::string& out, const Value& value) { std::visit(Appender{out}, value.data); }

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Taken as unsigned so bytes 0x80 and up stay above 0x20 and are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string render_compact(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace sorrelkin::json
