/*
 * Builds an in-memory tree of JSON values by driving the pull reader from json/reader.h
 * recursively, one read_node call per value. read_tree reads a single value, then requires that
 * only white space follows it, and turns the first ReadError into the text with its line and
 * column. describe_node gives the description of a node's value for "invalid type" texts.
 */
#include "json/tree.h"

namespace sorrelkin::json {

namespace {

// Reads one value into out. Recursion here is bounded: enter_array and
// enter_object refuse to nest deeper than kMaxNesting. (Values are built in
// place rather than returned, which also keeps g++ 12 from false
// maybe-uninitialized reports on moved nested variants.)
Result<void, ReadError> read_node(Reader& reader, Node& out) {
  // peek_value consumes none of the value, so each read_* call below starts at the value's first
  // byte.
  Result<ValueKind, ReadError> kind = peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  switch (kind.value()) {
    case ValueKind::Null: {
      // The node becomes null before reading, so a failed read_null still leaves it holding null.
      out.data = nullptr;
      return read_null(reader);
    }
    case ValueKind::Boolean: {
      Result<bool, ReadError> boolean = read_boolean(reader);
      if (!boolean.ok()) return fail(std::move(boolean).error());
      out.data = boolean.value();
      return {};
    }
    case ValueKind::Number: {
      Result<Number, ReadError> number = read_number(reader);
      if (!number.ok()) return fail(std::move(number).error());
      out.data = number.value();
      return {};
    }
    case ValueKind::String: {
      Result<std::string, ReadError> string = read_string(reader);
      if (!string.ok()) return fail(std::move(string).error());
      out.data = std::move(string).value();
      return {};
    }
    case ValueKind::Array: {
      Result<void, ReadError> entered = enter_array(reader);
      if (!entered.ok()) return entered;
      // Each element is appended as a default node and filled in place; on failure the partly
      // built array stays in out.
      NodeArray& array = out.data.emplace<NodeArray>();
      bool first = true;
      while (true) {
        Result<bool, ReadError> more = next_element(reader, first);
        if (!more.ok()) return fail(std::move(more).error());
        // False means next_element consumed the closing "]", so the array is complete.
        if (!more.value()) return {};
        Result<void, ReadError> element = read_node(reader, array.emplace_back());
        if (!element.ok()) return element;
      }
    }
    case ValueKind::Object: {
      Result<void, ReadError> entered = enter_object(reader);
      if (!entered.ok()) return entered;
      NodeObject& object = out.data.emplace<NodeObject>();
      bool first = true;
      std::string name;
      std::size_t name_end = 0;
      while (true) {
        Result<bool, ReadError> more = next_member(reader, first, name, name_end);
        if (!more.ok()) return fail(std::move(more).error());
        if (!more.value()) return {};
        // A repeated name: the last value given is the one kept.
        Node& member = object[name];
        // The earlier value of a repeated name is dropped before the new one is read, so a failed
        // read leaves null there rather than the old value.
        member.data = nullptr;
        Result<void, ReadError> read = read_node(reader, member);
        if (!read.ok()) return read;
      }
    }
  }
  // Reached only when peek_value yields a kind outside the enumeration.
  panic("unknown JSON value kind");
}

struct Describer {
  std::string operator()(std::nullptr_t) const { return std::string(kNullDescription); }
  std::string operator()(bool b) const { return describe_boolean(b); }
  std::string operator()(const Number& n) const { return describe_number(n); }
  std::string operator()(const std::string& s) const { return describe_string(s); }
  std::string operator()(const NodeArray&) const { return std::string(kSequenceDescription); }
  std::string operator()(const NodeObject&) const { return std::string(kMapDescription); }
};

}  // namespace

Result<void> read_tree(std::string_view text, Node& tree) {
  Reader reader{.text = text};
  Result<void, ReadError> read = read_node(reader, tree);
  // finish runs only after a whole value has been read, so text such as "1 2" fails with "trailing
  // characters".
  if (read.ok()) read = finish(reader);
  if (!read.ok()) return fail(describe_read_error(text, read.error()));
  return {};
}

// Arrays and objects are described as "sequence" and "map" whatever they hold.
std::string describe_node(const Node& node) { return std::visit(Describer{}, node.data); }

}  // namespace sorrelkin::json
