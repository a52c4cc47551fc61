#pragma once
// The second front end of the JSON reader: a whole text read into a tree of
// values first, for records that are then taken from the tree. Within an
// object a repeated member name keeps its last value, and the members are
// held in ascending byte order of their names.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "result.h"

namespace sorrelkin::json {

struct Node;
using NodeArray = std::vector<Node>;
using NodeObject = std::map<std::string, Node>;

struct Node {
  std::variant<std::nullptr_t, bool, Number, std::string, NodeArray, NodeObject> data;
};

// Reads the text, one value with nothing but white space around it, into
// tree; a fault is "{text} at line {} column {}".
Result<void> read_tree(std::string_view text, Node& tree);

// The description of a value in "invalid type" and "invalid value" texts.
std::string describe_node(const Node& node);

}  // namespace sorrelkin::json
