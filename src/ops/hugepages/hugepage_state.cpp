/*
 * Reads and writes hugepages.json. On the reading side, read_tree builds a tree. The presence of
 * "consumers" then picks the current or the older form. An entry descends through read_grown_by to
 * the pool and asked lists, and each number is checked by read_unsigned. Fault texts pass up
 * unchanged and get the not-readable prefix once, in parse_grown_pages. On the writing side,
 * grown_pages_to_json always produces the current form through the indented writer.
 * load_grown_pages joins reading the file with parsing it.
 */
#include "ops/hugepages/hugepage_state.h"

// hugepages.json tells a root process how many pages it may take out of the
// machine's pools, so it is read strictly: the whole text first into a tree
// (syntax faults with their position), then the records from the tree, every
// number checked for kind and range. Within an object the members are taken
// in ascending byte order of their names, and a name given twice keeps its
// last value; the first fault met ends the reading.


#include "json/indented.h"
#include "json/text_file.h"
#include "json/tree.h"

namespace sorrelkin::hugepages {

namespace {

using json::Node;
using json::NodeArray;
using json::NodeObject;

// Upper bounds handed to read_unsigned for the u32 and u64 fields.
constexpr std::uint64_t kU32Max = 0xffffffff;
constexpr std::uint64_t kU64Max = 0xffffffffffffffff;

// For example "invalid type: {description}, expected u32", with the description taken from
// describe_node.
std::string invalid_type(const Node& node, std::string_view expected) {
  return "invalid type: " + json::describe_node(node) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

const NodeObject* as_object(const Node& node) { return std::get_if<NodeObject>(&node.data); }
const NodeArray* as_array(const Node& node) { return std::get_if<NodeArray>(&node.data); }
bool is_null(const Node& node) { return std::holds_alternative<std::nullptr_t>(node.data); }

// An integer 0 to max.
Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  const json::Number* number = std::get_if<json::Number>(&node.data);
  if (number == nullptr) return fail(invalid_type(node, expected));
  // The message is built before the kind is known because two of the cases share it.
  const std::string invalid_value =
      "invalid value: " + json::describe_number(*number) + ", expected " + std::string(expected);
  switch (number->kind) {
    case json::Number::Kind::Unsigned:
      // Over the bound is a value fault: 4294967296 read as u32 fails here.
      if (number->unsigned_value > max) return fail(invalid_value);
      return number->unsigned_value;
    case json::Number::Kind::Negative:
      return fail(invalid_value);
    case json::Number::Kind::Float:
      // A number with a fraction or exponent is reported as a wrong type, not as an out-of-range
      // value.
      return fail(invalid_type(node, expected));
  }
  // Reached only for a kind outside the three cases handled.
  panic("unknown JSON number kind");
}

// An integer 0 to 4294967295, or null for none.
Result<std::optional<std::uint32_t>> read_optional_u32(const Node& node) {
  // Null is taken as none before any number check.
  if (is_null(node)) return std::optional<std::uint32_t>();
  Result<std::uint64_t> value = read_unsigned(node, kU32Max, "u32");
  if (!value.ok()) return fail(std::move(value).error());
  // The narrowing keeps the value, since read_unsigned bounded it by kU32Max.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.value()));
}

// A string, or null for none.
Result<std::optional<std::string>> read_optional_text(const Node& node) {
  if (is_null(node)) return std::optional<std::string>();
  const std::string* text = std::get_if<std::string>(&node.data);
  if (text == nullptr) return fail(invalid_type(node, "a string"));
  return std::optional<std::string>(*text);
}

// The array form of a record: its elements are read in order, and only then
// is a wrong length told.
Result<void> check_array_length(std::size_t found, std::size_t wanted, std::string_view count_text) {
  // Too short names the expected form: [1,null] gives "invalid length 2, expected struct GrownPool
  // with 3 elements".
  if (found < wanted) {
    return fail("invalid length " + std::to_string(found) + ", expected " + std::string(count_text));
  }
  if (found > wanted) {
    return fail("invalid length " + std::to_string(found) + ", expected fewer elements in array");
  }
  return {};
}

Result<GrownPool> read_grown_pool(const Node& node) {
  GrownPool pool;
  if (const NodeArray* array = as_array(node)) {
    // Up to three elements are read before the length is judged, so [1,"x"] reports the string's
    // type fault rather than the short length.
    for (std::size_t i = 0; i < array->size() && i < 3; ++i) {
      const Node& element = (*array)[i];
      // Element 0 is size_kib, element 1 the node (null for the global pool), element 2 pages.
      if (i == 1) {
        Result<std::optional<std::uint32_t>> value = read_optional_u32(element);
        if (!value.ok()) return fail(std::move(value).error());
        pool.node = value.value();
        continue;
      }
      Result<std::uint64_t> value = read_unsigned(element, kU64Max, "u64");
      if (!value.ok()) return fail(std::move(value).error());
      (i == 0 ? pool.size_kib : pool.pages) = value.value();
    }
    Result<void> length = check_array_length(array->size(), 3, "struct GrownPool with 3 elements");
    if (!length.ok()) return fail(std::move(length).error());
    return pool;
  }
  // In the object form, unknown names are ignored and "node" may be absent, leaving the global
  // pool. Members arrive in byte order (node, pages, size_kib), so a bad member is reported before
  // a missing one.
  const NodeObject* object = as_object(node);
  if (object == nullptr) return fail(invalid_type(node, "struct GrownPool"));
  bool have_size = false;
  bool have_pages = false;
  for (const auto& [name, value] : *object) {
    if (name == "node") {
      Result<std::optional<std::uint32_t>> read = read_optional_u32(value);
      if (!read.ok()) return fail(std::move(read).error());
      pool.node = read.value();
    } else if (name == "pages" || name == "size_kib") {
      Result<std::uint64_t> read = read_unsigned(value, kU64Max, "u64");
      if (!read.ok()) return fail(std::move(read).error());
      (name == "pages" ? pool.pages : pool.size_kib) = read.value();
      (name == "pages" ? have_pages : have_size) = true;
    }
  }
  // With both absent, the size_kib fault is reported.
  if (!have_size) return fail(missing_field("size_kib"));
  if (!have_pages) return fail(missing_field("pages"));
  return pool;
}

Result<AskedPages> read_asked_pages(const Node& node) {
  AskedPages asked;
  if (const NodeArray* array = as_array(node)) {
    // Same pattern as the pool's array form with two elements: size_kib, then pages.
    for (std::size_t i = 0; i < array->size() && i < 2; ++i) {
      Result<std::uint64_t> value = read_unsigned((*array)[i], kU64Max, "u64");
      if (!value.ok()) return fail(std::move(value).error());
      (i == 0 ? asked.size_kib : asked.pages) = value.value();
    }
    Result<void> length = check_array_length(array->size(), 2, "struct AskedPages with 2 elements");
    if (!length.ok()) return fail(std::move(length).error());
    return asked;
  }
  const NodeObject* object = as_object(node);
  if (object == nullptr) return fail(invalid_type(node, "struct AskedPages"));
  bool have_size = false;
  bool have_pages = false;
  for (const auto& [name, value] : *object) {
    if (name == "pages" || name == "size_kib") {
      Result<std::uint64_t> read = read_unsigned(value, kU64Max, "u64");
      if (!read.ok()) return fail(std::move(read).error());
      (name == "pages" ? asked.pages : asked.size_kib) = read.value();
      (name == "pages" ? have_pages : have_size) = true;
    }
  }
  if (!have_size) return fail(missing_field("size_kib"));
  if (!have_pages) return fail(missing_field("pages"));
  return asked;
}

Result<std::vector<GrownPool>> read_grown_pools(const Node& node) {
  const NodeArray* array = as_array(node);
  // Any non-array, null included, is a type fault; the first bad element ends the reading.
  if (array == nullptr) return fail(invalid_type(node, "a sequence"));
  std::vector<GrownPool> pools;
  for (const Node& element : *array) {
    Result<GrownPool> pool = read_grown_pool(element);
    if (!pool.ok()) return fail(std::move(pool).error());
    pools.push_back(pool.value());
  }
  return pools;
}

Result<std::vector<AskedPages>> read_asked_list(const Node& node) {
  const NodeArray* array = as_array(node);
  if (array == nullptr) return fail(invalid_type(node, "a sequence"));
  std::vector<AskedPages> list;
  for (const Node& element : *array) {
    Result<AskedPages> asked = read_asked_pages(element);
    if (!asked.ok()) return fail(std::move(asked).error());
    list.push_back(asked.value());
  }
  return list;
}

// An entry: the consumer's members stand beside "pools" and "asked", and
// are read after the entry's own members, once "pools" is known to be there.
Result<GrownBy> read_grown_by(const Node& node) {
  const NodeObject* object = as_object(node);
  // An entry has no array form.
  if (object == nullptr) return fail(invalid_type(node, "struct GrownBy"));
  GrownBy entry;
  bool have_pools = false;
  // In byte order, "pid" comes before "pools" and "started" after it, so both are held back. A
  // missing "pools" is therefore reported ahead of a bad pid or start time.
  const Node* pid = nullptr;
  const Node* started = nullptr;
  for (const auto& [name, value] : *object) {
    if (name == "asked") {
      Result<std::vector<AskedPages>> asked = read_asked_list(value);
      if (!asked.ok()) return fail(std::move(asked).error());
      entry.asked = std::move(asked).value();
    } else if (name == "pools") {
      Result<std::vector<GrownPool>> pools = read_grown_pools(value);
      if (!pools.ok()) return fail(std::move(pools).error());
      entry.pools = std::move(pools).value();
      have_pools = true;
    } else if (name == "pid") {
      pid = &value;
    } else if (name == "started") {
      started = &value;
    }
  }
  // The fault order is a missing pools, a bad pid, a bad started, and last a missing pid. A
  // missing "asked" is no fault and leaves the list empty.
  if (!have_pools) return fail(missing_field("pools"));
  if (pid != nullptr) {
    Result<std::uint64_t> read = read_unsigned(*pid, kU32Max, "u32");
    if (!read.ok()) return fail(std::move(read).error());
    entry.consumer.pid = static_cast<std::uint32_t>(read.value());
  }
  if (started != nullptr) {
    Result<std::optional<std::string>> read = read_optional_text(*started);
    if (!read.ok()) return fail(std::move(read).error());
    entry.consumer.started = std::move(read).value();
  }
  if (pid == nullptr) return fail(missing_field("pid"));
  return entry;
}

// Unknown members are ignored. "consumers" sorts before "grown_at", so a fault in an entry is
// reported before a missing grown_at.
Result<GrownPages> read_current_form(const NodeObject& object) {
  GrownPages grown;
  bool have_grown_at = false;
  for (const auto& [name, value] : object) {
    if (name == "consumers") {
      const NodeArray* array = as_array(value);
      // "consumers" is known to be present here, because its presence chose this form, but it must
      // still be an array.
      if (array == nullptr) return fail(invalid_type(value, "a sequence"));
      for (const Node& element : *array) {
        Result<GrownBy> entry = read_grown_by(element);
        if (!entry.ok()) return fail(std::move(entry).error());
        grown.consumers.push_back(std::move(entry).value());
      }
    } else if (name == "grown_at") {
      Result<std::uint64_t> at = read_unsigned(value, kU64Max, "u64");
      if (!at.ok()) return fail(std::move(at).error());
      grown.grown_at = at.value();
      have_grown_at = true;
    }
  }
  if (!have_grown_at) return fail(missing_field("grown_at"));
  return grown;
}

// The older form: pools at the top level, without consumers. Its pages
// belong to the run that names no consumer (pid 0 without a start time).
Result<GrownPages> read_older_form(const NodeObject& object) {
  GrownPages grown;
  if (const auto at = object.find("grown_at"); at != object.end()) {
    Result<std::uint64_t> value = read_unsigned(at->second, kU64Max, "u64");
    // Unlike the current form, a missing or malformed grown_at is no fault here.
    if (value.ok()) grown.grown_at = value.value();  // anything else reads as 0
  }
  const auto pools = object.find("pools");
  // Without "pools" the record holds no consumers at all.
  if (pools == object.end()) return grown;
  Result<std::vector<GrownPool>> list = read_grown_pools(pools->second);
  if (!list.ok()) return fail(std::move(list).error());
  // An empty pool list adds no entry, so no consumer is recorded for it.
  if (!list.value().empty()) {
    GrownBy entry;
    entry.pools = std::move(list).value();
    grown.consumers.push_back(std::move(entry));
  }
  return grown;
}

// Members are written as pid, started, pools, then asked. The reader takes members by name, so
// this order does not matter to it. "asked" is left out when empty, which the reader accepts.
void write_grown_by(json::IndentedWriter& out, const GrownBy& entry) {
  json::open_object(out);
  json::write_name(out, "pid");
  json::write_number(out, entry.consumer.pid);
  json::write_started_field(out, entry.consumer.started);
  json::write_name(out, "pools");
  json::open_array(out);
  for (const GrownPool& pool : entry.pools) {
    json::open_object(out);
    json::write_name(out, "size_kib");
    json::write_number(out, pool.size_kib);
    json::write_name(out, "node");
    // The global pool is written as null, which read_optional_u32 reads back as none.
    json::write_number_or_null(out, pool.node);
    json::write_name(out, "pages");
    json::write_number(out, pool.pages);
    json::close_object(out);
  }
  json::close_array(out);
  if (!entry.asked.empty()) {
    json::write_name(out, "asked");
    json::open_array(out);
    for (const AskedPages& a : entry.asked) {
      json::open_object(out);
      json::write_name(out, "size_kib");
      json::write_number(out, a.size_kib);
      json::write_name(out, "pages");
      json::write_number(out, a.pages);
      json::close_object(out);
    }
    json::close_array(out);
  }
  json::close_object(out);
}

}  // namespace

std::string grown_pages_to_json(const GrownPages& grown) {
  json::IndentedWriter out;
  json::open_object(out);
  json::write_name(out, "grown_at");
  json::write_number(out, grown.grown_at);
  json::write_name(out, "consumers");
  json::open_array(out);
  // "consumers" is always written, even when empty, so the file is read back in the current form.
  for (const GrownBy& entry : grown.consumers) write_grown_by(out, entry);
  json::close_array(out);
  json::close_object(out);
  return std::move(out.text);
}

Result<GrownPages> parse_grown_pages(std::string_view text) {
  constexpr std::string_view kNotReadable = "the huge-page state file is not readable: ";
  Node tree;
  Result<void> read = json::read_tree(text, tree);
  // The tree's fault already carries its line and column.
  if (!read.ok()) return fail(std::string(kNotReadable) + read.error());
  const NodeObject* object = as_object(tree);
  // Well-formed JSON that is no object holds nothing this program wrote.
  if (object == nullptr) return GrownPages{};
  Result<GrownPages> grown =
      object->contains("consumers") ? read_current_form(*object) : read_older_form(*object);
  if (!grown.ok()) return fail(std::string(kNotReadable) + grown.error());
  return grown;
}

Result<std::optional<GrownPages>> load_grown_pages(const std::string& state_file) {
  Result<std::optional<std::string>> text = json::read_json_file(state_file);
  if (!text.ok()) return fail(std::move(text).error());
  // An absent file gives an empty optional, distinct from a record with no consumers.
  if (!text.value()) return std::optional<GrownPages>();
  Result<GrownPages> grown = parse_grown_pages(*text.value());
  // A parse fault is passed on with its prefix and no file name.
  if (!grown.ok()) return fail(std::move(grown).error());
  return std::optional<GrownPages>(std::move(grown).value());
}

}  // namespace sorrelkin::hugepages
