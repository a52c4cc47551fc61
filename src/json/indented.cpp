#include "json/indented.h"

#include "json/value.h"

namespace sorrelkin::json {

namespace {

void append_indented(std::string& out, const OrderedValue& value, std::size_t level);

void append_indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

struct Appender {
  std::string& out;
  std::size_t level;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t n) const { out += std::to_string(n); }
  void operator()(const std::string& s) const { append_string(out, s); }
  void operator()(const OrderedArray& array) const {
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      append_indent(out, level + 1);
      append_indented(out, array[i], level + 1);
      if (i + 1 < array.size()) out += ',';
      out += '\n';
    }
    append_indent(out, level);
    out += ']';
  }
  void operator()(const OrderedObject& object) const {
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < object.size(); ++i) {
      append_indent(out, level + 1);
      append_string(out, object[i].name);
      out += ": ";
      append_indented(out, object[i].value, level + 1);
      if (i + 1 < object.size()) out += ',';
      out += '\n';
    }
    append_indent(out, level);
    out += '}';
  }
};

void append_indented(std::string& out, const OrderedValue& value, std::size_t level) {
  std::visit(Appender{out, level}, value.data);
}

}  // namespace

std::string render_indented(const OrderedValue& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

void write_started_field(OrderedObject& consumer, const std::optional<std::string>& started) {
  if (started) consumer.push_back({"started", *started});
}

}  // namespace sorrelkin::json
