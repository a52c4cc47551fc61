#pragma once
// The one JSON reader of the program: a pull reader over a whole text that
// keeps to the grammar of RFC 8259 and reports the first fault with the
// number of bytes it had consumed, from which the " at line {} column {}"
// position is made. The typed state-file readers drive it directly; the tree
// builder (json/tree.h) is a second front end over the same functions.
//
// The reader trusts nothing in the text: containers nest at most
// kMaxNesting deep (so no caller recurses without bound), numbers never
// overflow, and every fault ends in one of the fixed texts below.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace sorrelkin::json {

inline constexpr int kMaxNesting = 127;

// A fault met while reading: its text and the number of bytes of the whole
// text that were consumed when it was found (a byte that was looked at and
// found wrong counts as consumed).
struct ReadError {
  std::string text;
  std::size_t consumed = 0;
};

// "{text} at line {} column {}": the line counted from 1, the column the
// number of bytes of that line consumed.
std::string describe_read_error(std::string_view text, const ReadError& error);

// A JSON number as read. An integer is a number without fraction or exponent
// that fits 64 bits (unsigned, or signed when negative); anything else is
// floating point.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;  // Unsigned
  std::int64_t negative_value = 0;   // Negative
  double float_value = 0;            // Float

  friend bool operator==(const Number&, const Number&) = default;
};

// The kind of value that begins at the reader's cursor.
enum class ValueKind { Null, Boolean, Number, String, Array, Object };

// The read position within one text. Only the functions below move it.
struct Reader {
  std::string_view text;
  std::size_t index = 0;  // bytes consumed
  int depth = 0;          // arrays and objects entered and not yet closed
};

// Skips white space and tells which value begins next, consuming nothing of
// it: "EOF while parsing a value" or "expected value" when none does.
Result<ValueKind, ReadError> peek_value(Reader& reader);

// Each of these reads one whole value of its kind at the cursor (after
// peek_value said so).
Result<void, ReadError> read_null(Reader& reader);
Result<bool, ReadError> read_boolean(Reader& reader);
Result<Number, ReadError> read_number(Reader& reader);
Result<std::string, ReadError> read_string(Reader& reader);

// Consumes the "[" or "{" at the cursor: "recursion limit exceeded" when it
// would nest deeper than kMaxNesting.
Result<void, ReadError> enter_array(Reader& reader);
Result<void, ReadError> enter_object(Reader& reader);

// Moves to the next element of the array entered last. first is true before
// the first call and is cleared by it. Gives true when an element begins at
// the cursor, false when the closing "]" was consumed.
Result<bool, ReadError> next_element(Reader& reader, bool& first);

// Moves to the next member of the object entered last; first as above. Gives
// true after consuming a member's name and its ":" (the name in name, and
// in name_end the bytes consumed right after the name's closing quote), or
// false when the closing "}" was consumed.
Result<bool, ReadError> next_member(Reader& reader, bool& first, std::string& name,
                                    std::size_t& name_end);

// Reads and drops one whole value of any kind (without recursion), checking
// only that it is well-formed JSON: since nothing is made of it, a number
// beyond the range of a double and a string holding a lone surrogate escape
// pass, while any fault of the grammar or of nesting fails as anywhere else.
Result<void, ReadError> skip_value(Reader& reader);

// Reads one whole value of any kind and gives its description for an
// "invalid type" text.
Result<std::string, ReadError> read_and_describe(Reader& reader);

// Checks that only white space follows: "trailing characters" otherwise.
Result<void, ReadError> finish(Reader& reader);

// The descriptions of a found value in "invalid type" and "invalid value"
// texts: "integer `-1`", "floating point `1.5`", "string \"x\"". A floating
// point value shows the shortest digits that read back as the same double,
// in plain notation.
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);
std::string describe_boolean(bool value);
inline constexpr std::string_view kNullDescription = "null";
inline constexpr std::string_view kSequenceDescription = "sequence";
inline constexpr std::string_view kMapDescription = "map";

}  // namespace sorrelkin::json
