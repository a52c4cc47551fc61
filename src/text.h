#pragma once
// The one copy of every text rule the program applies: Unicode White_Space
// trimming and splitting, unsigned decimal and hexadecimal numbers, UTF-8
// checks, and the few number formats that messages use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorrelkin {

// True for every character with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters (UTF-8).
// Bytes that are not valid UTF-8 count as non-white.
std::string_view trim(std::string_view text);

// The pieces between runs of White_Space; empty pieces are dropped.
std::vector<std::string_view> split_white(std::string_view text);

// The lines of a text split at "\n", each without a trailing "\r". A final
// line without a line feed counts; an empty final piece does not.
std::vector<std::string_view> split_lines(std::string_view text);

// The step of split_lines: takes the next line off the front of rest, or
// gives nothing when rest is empty. Lets a reader stop at the line it wants
// instead of splitting a whole file.
std::optional<std::string_view> next_line(std::string_view& rest);

// An unsigned decimal: one optional "+", then one or more ASCII digits, no
// overflow of the width. Nothing else parses (no blanks, no "-").
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// A hexadecimal number: trimmed, one optional "0x"/"0X" prefix (only when at
// least two characters remain), one optional "+", then hex digits that fit in
// 64 bits; leading zeros do not count against the width.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// Checks without decoding: runs of ASCII are passed over eight bytes at a
// time, and only the bytes of non-ASCII characters are looked at singly.
bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The bytes of the control character that text begins with: 1 for a C0
// control or DEL, 2 for a C1 control (U+0080 to U+009F) in UTF-8, 0 for
// anything else and for the empty text. A terminal may act on any of them
// instead of showing it.
std::size_t control_character_length(std::string_view text);

// "0x" and lower-case hexadecimal digits: 0x0, 0x1a4.
std::string format_hex(std::uint64_t value);

// Octal digits without prefix or leading zeros: 700, 1777.
std::string format_octal(std::uint64_t value);

}  // namespace sorrelkin
