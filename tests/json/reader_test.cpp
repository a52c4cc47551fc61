/*
 * Tests the JSON reader through two front ends: read_tree, which builds a Node tree for
 * describe_node to show, and the pull Reader driven by skip_value and finish. The syntax cases pin
 * each fault's wording with its line and column, the nesting limit, and positions kept across long
 * indentation. The value cases pin where integers end and floating point begins, how string
 * escapes decode and display, and how an object merges and orders repeated names.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include "json/tree.h"

namespace sorrelkin::json {
namespace {

// The tree front end gives a syntax fault as the finished text with its
// position, or the description of the one value read.
std::string read_and_show(std::string_view text) {
  // On failure the error text already carries its position and is returned as it is; the node is
  // described only after a successful read.
  Node node;
  Result<void> read = read_tree(text, node);
  return read.ok() ? describe_node(node) : read.error();
}

TEST(JsonSyntax, EveryFaultWithItsLineAndColumn) {
  struct Case {
    std::string text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n2,\n  x]", "expected value at line 3 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n", "map"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 x", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "expected ident at line 1 column 3"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1" + std::string(309, '0') + "]", "number out of range at line 1 column 312"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_and_show(c.text), c.shown) << c.text;
}

// Runs of spaces after a line break are passed a word at a time: the fault
// that follows one must still be found at its own byte, whatever the run's
// length, wherever the text ends and whatever else is mixed in.
TEST(JsonSyntax, IndentationOfAnyLengthKeepsThePosition) {
  const auto spaces = [](std::size_t n) { return std::string(n, ' '); };
  struct Case {
    std::string text;
    std::string_view shown;
  };
  // Run lengths of 7, 8, 9, 16 and 17 fall on both sides of multiples of eight. A tab counts as
  // one column, so 3 spaces, a tab and 4 spaces put x at column 9. CRLF counts as a single line
  // break, and spaces after the last value are accepted.
  const Case cases[] = {
      {"[1,\n" + spaces(7) + "x]", "expected value at line 2 column 8"},
      {"[1,\n" + spaces(8) + "x]", "expected value at line 2 column 9"},
      {"[1,\n" + spaces(9) + "x]", "expected value at line 2 column 10"},
      {"[1,\n" + spaces(16) + "x]", "expected value at line 2 column 17"},
      {"[1,\r\n" + spaces(8) + "x]", "expected value at line 2 column 9"},
      {"[1,\n" + spaces(3) + "\t" + spaces(4) + "x]", "expected value at line 2 column 9"},
      {"[1,\n" + spaces(8) + "\t" + spaces(8) + "x]", "expected value at line 2 column 18"},
      {"[1,\n" + spaces(7), "EOF while parsing a value at line 2 column 7"},
      {"[1,\n" + spaces(8), "EOF while parsing a value at line 2 column 8"},
      {"[1,\n" + spaces(17), "EOF while parsing a value at line 2 column 17"},
      {"[\n" + spaces(24) + "1\n" + spaces(8) + "]\n" + spaces(9), "sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_and_show(c.text), c.shown) << c.text;
}

// Depth 127 is the deepest accepted, and the fault is placed at the opening that would make depth
// 128. For arrays that is byte 128. Each "{\"a\":" takes 5 bytes, so the 128th brace is at 127 * 5
// + 1 = 636. The million-bracket text is refused at that same column 128.
TEST(JsonSyntax, NestingStopsBeyond127) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_and_show(deepest), "sequence");
  EXPECT_EQ(read_and_show(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(read_and_show(objects), "recursion limit exceeded at line 1 column 636");
  // A text far deeper than the limit is refused just as quickly.
  EXPECT_EQ(read_and_show(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

// A number with no fraction or exponent stays an integer from -9223372036854775808 up to
// 18446744073709551615, and one past either end becomes floating point. Any "." or exponent makes
// it floating point even when whole: "1E2" is 100.0. "-0" reads as integer 0, while "-0.0" keeps
// its sign. 1e-400 underflows to 0.0, whereas 1e400 in the syntax cases is refused as out of
// range.
TEST(JsonNumbers, IntegersFitSixtyFourBitsAndTheRestIsFloatingPoint) {
  struct Case {
    std::string_view text;
    std::string shown;
  };
  const Case cases[] = {
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      // Floating point: the shortest digits that read back as the same
      // double, padded with zeros in plain notation.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"-123.456e-2", "floating point `-1.23456`"},
      {"5e-324", "floating point `0." + std::string(323, '0') + "5`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1E2", "floating point `100.0`"},
      {"0.1", "floating point `0.1`"},
      {"12.5e-1", "floating point `1.25`"},
      {"1e-400", "floating point `0.0`"},
      {"1.7976931348623157e308",
       "floating point `17976931348623157" + std::string(292, '0') + ".0`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_and_show(c.text), c.shown) << c.text;
}

TEST(JsonStrings, EscapesAreDecodedAndDescribedBack) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "string \"\\\"\\\\/\\u{8}\\u{c}\\n\\r\\t\""},
      {R"("\u00e9\u20AC\uD83D\uDE00")", "string \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9 raw\"", "string \"\xc3\xa9 raw\""},
      {R"("\u001b\u007f\u0085\u0000")", "string \"\\u{1b}\\u{7f}\\u{85}\\u{0}\""},
      {"\"\"", "string \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(read_and_show(c.text), c.shown) << c.text;
}

// The second "b" replaces the first, which is why it describes as a map. Names come out in byte
// order: "B" (0x42) before "a" (0x61) and "b", and "é" last, since its UTF-8 starts with 0xC3.
TEST(JsonTree, RepeatedNameKeepsItsLastValueAndNamesGoInByteOrder) {
  Node node;
  ASSERT_TRUE(read_tree(R"({"b": 1, "\u00e9": 2, "a": [3], "b": {"x": null}, "B": 4})", node).ok());
  const NodeObject& object = std::get<NodeObject>(node.data);
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(describe_node(object.at("b")), "map");
}

// skip_value has to consume exactly one value, check its syntax on the way and bring depth back to
// 0. finish then meets the "!" and reports trailing characters, which shows the skip stopped right
// after the value. A fault inside the skipped value comes back as a ReadError that
// describe_read_error places by line and column.
TEST(JsonPullReader, SkipsWholeValuesOfAnyShapeAndChecksThem) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // nothing: skipped up to the final "!"
  };
  const Case cases[] = {
      {R"({"a": [1, {"b": [true, false, null, "s"]}], "c": {}} !)", std::nullopt},
      {R"([[[], {}], -1.5e3] !)", std::nullopt},
      {R"({"a": [1, }} !)", "expected value at line 1 column 11"},
      {R"({"a" 1} !)", "expected `:` at line 1 column 6"},
  };
  for (const Case& c : cases) {
    Reader reader{.text = c.text};
    Result<void, ReadError> skipped = skip_value(reader);
    if (!c.error) {
      ASSERT_TRUE(skipped.ok()) << describe_read_error(c.text, skipped.error());
      EXPECT_EQ(reader.depth, 0);
      EXPECT_EQ(finish(reader).error().text, "trailing characters");
    } else {
      ASSERT_FALSE(skipped.ok()) << c.text;
      EXPECT_EQ(describe_read_error(c.text, skipped.error()), *c.error);
    }
  }
}

}  // namespace
}  // namespace sorrelkin::json
