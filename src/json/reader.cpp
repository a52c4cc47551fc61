#include "json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "text.h"

namespace sorrelkin::json {

namespace {

ReadError error_at(std::string_view text, std::size_t consumed) {
  return ReadError{std::string(text), consumed};
}

// A fault found at the cursor: the consumed bytes so far.
ReadError error_here(const Reader& reader, std::string_view text) {
  return error_at(text, reader.index);
}

// A fault found by looking at the byte under the cursor: that byte counts as
// consumed (at the end of the text there is none to count).
ReadError error_peeked(const Reader& reader, std::string_view text) {
  return error_at(text, reader.index < reader.text.size() ? reader.index + 1 : reader.index);
}

bool at_end(const Reader& reader) { return reader.index >= reader.text.size(); }

unsigned char current(const Reader& reader) {
  return static_cast<unsigned char>(reader.text[reader.index]);
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool digit_here(const Reader& reader) { return !at_end(reader) && is_digit(current(reader)); }

bool is_white_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether eight spaces follow the first i bytes of the text.
bool eight_spaces_at(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kEightSpaces = 0x2020202020202020;
  std::uint64_t eight = 0;
  if (text.size() - i < sizeof eight) return false;
  std::memcpy(&eight, text.data() + i, sizeof eight);
  return eight == kEightSpaces;
}

// The white space from the cursor on. The state files are indented, so
// most of their bytes are the runs of spaces after a line break: those are
// passed over eight bytes at a time.
void pass_white_space(Reader& reader) {
  const std::string_view text = reader.text;
  std::size_t i = reader.index;
  while (i < text.size() && is_white_space(text[i])) {
    const bool line_break = text[i] == '\n';
    ++i;
    if (line_break) {
      while (eight_spaces_at(text, i)) i += 8;
    }
  }
  reader.index = i;
}

// Most values follow a separator straight away, so the test for no white
// space at all comes first and is kept small enough to be inlined.
inline void skip_white_space(Reader& reader) {
  if (!at_end(reader) && is_white_space(current(reader))) pass_white_space(reader);
}

// The rest of a literal whose first byte was consumed. A literal cut short by
// the end of the text is as misspelt as one with a wrong byte.
Result<void, ReadError> read_literal_rest(Reader& reader, std::string_view rest) {
  for (const char expected : rest) {
    if (at_end(reader)) return fail(error_here(reader, "expected ident"));
    const char found = reader.text[reader.index];
    ++reader.index;
    if (found != expected) return fail(error_here(reader, "expected ident"));
  }
  return {};
}

// One or more digits, as a fraction or an exponent needs them.
Result<void, ReadError> read_digits(Reader& reader) {
  if (at_end(reader)) return fail(error_here(reader, "invalid number"));
  if (!is_digit(current(reader))) {
    ++reader.index;
    return fail(error_here(reader, "invalid number"));
  }
  while (digit_here(reader)) ++reader.index;
  return {};
}

// The decimal exponent of the first significant digit of a number text
// (clamped far beyond any double's range), or nothing when every digit is
// zero. Tells an overflow from an underflow when conversion leaves the range.
std::optional<long long> leading_exponent(std::string_view number) {
  constexpr long long kClamp = 1'000'000'000;
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long integer_digits = 0;
  std::optional<long long> lead;
  for (; i < number.size() && is_digit(static_cast<unsigned char>(number[i])); ++i) {
    if (!lead && number[i] != '0') lead = integer_digits;
    if (integer_digits < kClamp) ++integer_digits;
  }
  long long position = 0;  // of the first significant digit, counted from the point
  if (lead) {
    position = integer_digits - *lead - 1;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long fraction_digits = 0;
    for (; i < number.size() && is_digit(static_cast<unsigned char>(number[i])); ++i) {
      if (fraction_digits < kClamp) ++fraction_digits;
      if (!lead && number[i] != '0') {
        lead = fraction_digits;
        position = -fraction_digits;
      }
    }
  }
  if (!lead) return std::nullopt;
  long long exponent = 0;
  bool exponent_negative = false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
      exponent_negative = number[i] == '-';
      ++i;
    }
    for (; i < number.size(); ++i) {
      if (exponent < kClamp) exponent = exponent * 10 + (number[i] - '0');
    }
  }
  return position + (exponent_negative ? -exponent : exponent);
}

// A number text known to be well-formed, as the nearest double.
Result<double, ReadError> convert_float(const Reader& reader, std::string_view number) {
  double value = 0;
  const auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value,
                      std::chars_format::general);
  if (ec == std::errc() && end == number.data() + number.size()) return value;
  if (ec == std::errc::result_out_of_range) {
    const std::optional<long long> lead = leading_exponent(number);
    if (lead && *lead > 0) return fail(error_here(reader, "number out of range"));
    // Too small for any double but zero.
    return number.front() == '-' ? -0.0 : 0.0;
  }
  panic("a well-formed JSON number did not convert");
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The four hex digits after "\u", each byte consumed as it is looked at.
Result<char32_t, ReadError> read_hex_escape(Reader& reader) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a string"));
    const unsigned char c = current(reader);
    ++reader.index;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail(error_here(reader, "invalid escape"));
    }
    value = value * 16 + digit;
  }
  return value;
}

// A "\u" escape whose "u" was consumed; a character beyond the basic plane
// comes as a leading and a trailing surrogate escape, and neither may stand
// alone.
Result<void, ReadError> read_unicode_escape(Reader& reader, std::string& out) {
  Result<char32_t, ReadError> first = read_hex_escape(reader);
  if (!first.ok()) return fail(std::move(first).error());
  const char32_t high = first.value();
  if (high >= 0xdc00 && high <= 0xdfff) {
    return fail(error_here(reader, "invalid unicode code point"));
  }
  if (high < 0xd800 || high > 0xdbff) {
    append_utf8(out, high);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a string"));
    const char found = reader.text[reader.index];
    ++reader.index;
    if (found != expected) return fail(error_here(reader, "unexpected end of hex escape"));
  }
  Result<char32_t, ReadError> second = read_hex_escape(reader);
  if (!second.ok()) return fail(std::move(second).error());
  const char32_t low = second.value();
  if (low < 0xdc00 || low > 0xdfff) {
    return fail(error_here(reader, "lone leading surrogate in hex escape"));
  }
  append_utf8(out, 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00));
  return {};
}

// What the grammar of a number tells before any conversion: whether it is
// an integer that fits 64 bits, and then its magnitude.
struct ScannedNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool integer = false;
};

// One number at the cursor, checked against the grammar only.
Result<ScannedNumber, ReadError> scan_number(Reader& reader) {
  const bool negative = current(reader) == '-';
  if (negative) ++reader.index;
  if (at_end(reader)) return fail(error_here(reader, "invalid number"));
  const unsigned char first = current(reader);
  ++reader.index;
  if (!is_digit(first)) return fail(error_here(reader, "invalid number"));

  std::uint64_t magnitude = first - '0';
  bool fits = true;
  if (first == '0') {
    if (digit_here(reader)) {
      ++reader.index;
      return fail(error_here(reader, "invalid number"));
    }
  } else {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (digit_here(reader)) {
      const unsigned digit = current(reader) - '0';
      if (fits && (magnitude < kMax / 10 || (magnitude == kMax / 10 && digit <= kMax % 10))) {
        magnitude = magnitude * 10 + digit;
      } else {
        fits = false;
      }
      ++reader.index;
    }
  }

  bool integer = fits;
  if (!at_end(reader) && current(reader) == '.') {
    ++reader.index;
    Result<void, ReadError> digits = read_digits(reader);
    if (!digits.ok()) return fail(std::move(digits).error());
    integer = false;
  }
  if (!at_end(reader) && (current(reader) == 'e' || current(reader) == 'E')) {
    ++reader.index;
    if (!at_end(reader) && (current(reader) == '+' || current(reader) == '-')) ++reader.index;
    Result<void, ReadError> digits = read_digits(reader);
    if (!digits.ok()) return fail(std::move(digits).error());
    integer = false;
  }
  return ScannedNumber{.negative = negative, .magnitude = magnitude, .integer = integer};
}

// One string at the cursor, its text decoded into out. With out null the
// string is only checked against the grammar: a "\u" escape is then any four
// hex digits, a lone surrogate included, since no text is made of it.
Result<void, ReadError> scan_string(Reader& reader, std::string* out) {
  ++reader.index;  // the opening quote
  while (true) {
    if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a string"));
    const unsigned char c = current(reader);
    ++reader.index;
    if (c == '"') return {};
    if (c < 0x20) {
      return fail(
          error_here(reader, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      if (out != nullptr) *out += static_cast<char>(c);
      continue;
    }
    if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a string"));
    const unsigned char escape = current(reader);
    ++reader.index;
    char plain = 0;
    switch (escape) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        if (out == nullptr) {
          Result<char32_t, ReadError> skipped = read_hex_escape(reader);
          if (!skipped.ok()) return fail(std::move(skipped).error());
          continue;
        }
        Result<void, ReadError> unicode = read_unicode_escape(reader, *out);
        if (!unicode.ok()) return unicode;
        continue;
      }
      default:
        return fail(error_here(reader, "invalid escape"));
    }
    if (out != nullptr) *out += plain;
  }
}

// next_member, with the member's name decoded into name, or with name null
// only checked against the grammar (for a member that is skipped whole).
Result<bool, ReadError> step_member(Reader& reader, bool& first, std::string* name,
                                    std::size_t& name_end) {
  skip_white_space(reader);
  if (at_end(reader)) return fail(error_here(reader, "EOF while parsing an object"));
  if (current(reader) == '}') {
    ++reader.index;
    --reader.depth;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (current(reader) != ',') return fail(error_peeked(reader, "expected `,` or `}`"));
    ++reader.index;
    skip_white_space(reader);
    if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a value"));
    if (current(reader) == '}') return fail(error_peeked(reader, "trailing comma"));
  }
  if (current(reader) != '"') return fail(error_peeked(reader, "key must be a string"));
  if (name != nullptr) name->clear();
  Result<void, ReadError> key = scan_string(reader, name);
  if (!key.ok()) return fail(std::move(key).error());
  name_end = reader.index;
  skip_white_space(reader);
  if (at_end(reader)) return fail(error_here(reader, "EOF while parsing an object"));
  if (current(reader) != ':') return fail(error_peeked(reader, "expected `:`"));
  ++reader.index;
  return true;
}

// The shortest digits that read back as the same double, written out in
// plain notation with ".0" when there is no fraction: 2^64 is
// 18446744073709552000.0, 1e21 is 1000000000000000000000.0 and 1e-7 is
// 0.0000001. (Fixed notation straight from to_chars would give every exact
// digit of a large double, 18446744073709551616.0.)
std::string plain_float(double value) {
  // The shortest scientific form: at most 17 digits, a sign, a point and an
  // exponent of at most three digits.
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  if (ec != std::errc()) panic("a double did not fit its text buffer");
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = scientific.find('e');
  if (e == std::string_view::npos) panic("scientific notation without an exponent");
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The exponent always comes with its sign, as in "e+19" or "e-07".
  std::string_view exponent_text = scientific.substr(e + 1);
  const bool negative_exponent = exponent_text.starts_with('-');
  exponent_text.remove_prefix(1);
  int exponent = 0;
  for (const char c : exponent_text) exponent = exponent * 10 + (c - '0');
  if (negative_exponent) exponent = -exponent;
  // The point stands after the first digit, moved by the exponent.
  const long point = 1L + exponent;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe_read_error(std::string_view text, const ReadError& error) {
  const std::size_t consumed = std::min(error.consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return error.text + " at line " + std::to_string(line) + " column " +
         std::to_string(consumed - line_start);
}

Result<ValueKind, ReadError> peek_value(Reader& reader) {
  skip_white_space(reader);
  if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a value"));
  switch (current(reader)) {
    case 'n':
      return ValueKind::Null;
    case 't': case 'f':
      return ValueKind::Boolean;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return ValueKind::Number;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      return fail(error_peeked(reader, "expected value"));
  }
}

Result<void, ReadError> read_null(Reader& reader) {
  ++reader.index;
  return read_literal_rest(reader, "ull");
}

Result<bool, ReadError> read_boolean(Reader& reader) {
  const bool value = current(reader) == 't';
  ++reader.index;
  Result<void, ReadError> rest = read_literal_rest(reader, value ? "rue" : "alse");
  if (!rest.ok()) return fail(std::move(rest).error());
  return value;
}

Result<Number, ReadError> read_number(Reader& reader) {
  const std::size_t start = reader.index;
  Result<ScannedNumber, ReadError> scanned = scan_number(reader);
  if (!scanned.ok()) return fail(std::move(scanned).error());
  const ScannedNumber& n = scanned.value();
  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  if (n.integer && !n.negative) {
    return Number{.kind = Number::Kind::Unsigned, .unsigned_value = n.magnitude};
  }
  // "-0" is the integer zero.
  if (n.integer && n.magnitude == 0) return Number{.kind = Number::Kind::Unsigned};
  if (n.integer && n.magnitude <= kNegativeLimit) {
    // Two's complement of the magnitude; 2^63 gives the smallest int64.
    return Number{.kind = Number::Kind::Negative,
                  .negative_value = static_cast<std::int64_t>(0 - n.magnitude)};
  }
  Result<double, ReadError> value =
      convert_float(reader, reader.text.substr(start, reader.index - start));
  if (!value.ok()) return fail(std::move(value).error());
  return Number{.kind = Number::Kind::Float, .float_value = value.value()};
}

Result<std::string, ReadError> read_string(Reader& reader) {
  std::string out;
  Result<void, ReadError> scanned = scan_string(reader, &out);
  if (!scanned.ok()) return fail(std::move(scanned).error());
  return out;
}

Result<void, ReadError> enter_array(Reader& reader) {
  if (reader.depth >= kMaxNesting) return fail(error_peeked(reader, "recursion limit exceeded"));
  ++reader.index;
  ++reader.depth;
  return {};
}

Result<void, ReadError> enter_object(Reader& reader) {
  if (reader.depth >= kMaxNesting) return fail(error_peeked(reader, "recursion limit exceeded"));
  ++reader.index;
  ++reader.depth;
  return {};
}

Result<bool, ReadError> next_element(Reader& reader, bool& first) {
  skip_white_space(reader);
  if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a list"));
  if (current(reader) == ']') {
    ++reader.index;
    --reader.depth;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (current(reader) != ',') return fail(error_peeked(reader, "expected `,` or `]`"));
  ++reader.index;
  skip_white_space(reader);
  if (at_end(reader)) return fail(error_here(reader, "EOF while parsing a value"));
  if (current(reader) == ']') return fail(error_peeked(reader, "trailing comma"));
  return true;
}

Result<bool, ReadError> next_member(Reader& reader, bool& first, std::string& name,
                                    std::size_t& name_end) {
  return step_member(reader, first, &name, name_end);
}

Result<void, ReadError> skip_value(Reader& reader) {
  // The open containers, innermost last: whether each is an object, and
  // whether its first entry is still to come.
  struct Open {
    bool object = false;
    bool first = true;
  };
  std::array<Open, kMaxNesting> open{};
  std::size_t depth = 0;
  std::size_t name_end = 0;
  while (true) {
    Result<ValueKind, ReadError> kind = peek_value(reader);
    if (!kind.ok()) return fail(std::move(kind).error());
    switch (kind.value()) {
      case ValueKind::Null: {
        Result<void, ReadError> null = read_null(reader);
        if (!null.ok()) return null;
        break;
      }
      case ValueKind::Boolean: {
        Result<bool, ReadError> boolean = read_boolean(reader);
        if (!boolean.ok()) return fail(std::move(boolean).error());
        break;
      }
      case ValueKind::Number: {
        Result<ScannedNumber, ReadError> number = scan_number(reader);
        if (!number.ok()) return fail(std::move(number).error());
        break;
      }
      case ValueKind::String: {
        Result<void, ReadError> string = scan_string(reader, nullptr);
        if (!string.ok()) return string;
        break;
      }
      case ValueKind::Array:
      case ValueKind::Object: {
        const bool object = kind.value() == ValueKind::Object;
        Result<void, ReadError> entered = object ? enter_object(reader) : enter_array(reader);
        if (!entered.ok()) return fail(std::move(entered).error());
        // enter_* keeps the nesting within kMaxNesting, and only values
        // within this one are counted here.
        if (depth >= open.size()) panic("nesting beyond the reader's limit");
        open[depth++] = Open{object, true};
        break;
      }
    }
    // Find where the next value begins, closing finished containers.
    while (true) {
      if (depth == 0) return {};
      Open& top = open[depth - 1];
      Result<bool, ReadError> more = top.object ? step_member(reader, top.first, nullptr, name_end)
                                                : next_element(reader, top.first);
      if (!more.ok()) return fail(std::move(more).error());
      if (more.value()) break;
      --depth;
    }
  }
}

Result<std::string, ReadError> read_and_describe(Reader& reader) {
  Result<ValueKind, ReadError> kind = peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  switch (kind.value()) {
    case ValueKind::Null: {
      Result<void, ReadError> null = read_null(reader);
      if (!null.ok()) return fail(std::move(null).error());
      return std::string(kNullDescription);
    }
    case ValueKind::Boolean: {
      Result<bool, ReadError> boolean = read_boolean(reader);
      if (!boolean.ok()) return fail(std::move(boolean).error());
      return describe_boolean(boolean.value());
    }
    case ValueKind::Number: {
      Result<Number, ReadError> number = read_number(reader);
      if (!number.ok()) return fail(std::move(number).error());
      return describe_number(number.value());
    }
    case ValueKind::String: {
      Result<std::string, ReadError> string = read_string(reader);
      if (!string.ok()) return fail(std::move(string).error());
      return describe_string(string.value());
    }
    case ValueKind::Array:
    case ValueKind::Object: {
      Result<void, ReadError> skipped = skip_value(reader);
      if (!skipped.ok()) return fail(std::move(skipped).error());
      return std::string(kind.value() == ValueKind::Array ? kSequenceDescription
                                                          : kMapDescription);
    }
  }
  panic("unknown JSON value kind");
}

Result<void, ReadError> finish(Reader& reader) {
  skip_white_space(reader);
  if (!at_end(reader)) return fail(error_peeked(reader, "trailing characters"));
  return {};
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::Negative:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case Number::Kind::Float:
      return "floating point `" + plain_float(number.float_value) + "`";
  }
  panic("unknown JSON number kind");
}

std::string describe_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const std::size_t length = control_character_length(text.substr(i));
    if (length == 0) {
      out += static_cast<char>(c);
      continue;
    }
    // The code point's low byte: the byte itself, or a C1 control's second.
    i += length - 1;
    const auto control = static_cast<unsigned char>(text[i]);
    out += "\\u{";
    if (control >= 0x10) out += kHex[control >> 4];
    out += kHex[control & 0xf];
    out += '}';
  }
  out += '"';
  return out;
}

std::string describe_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

}  // namespace sorrelkin::json
