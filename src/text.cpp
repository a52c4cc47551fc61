#include "text.h"

#include <algorithm>
#include <cstring>

namespace sorrelkin {

namespace {

// The White_Space characters below U+0080: tab to carriage return, and space.
// Tried first, inline, since nearly every character the program splits is
// ASCII.
bool is_ascii_white(char32_t c) { return c == 0x20 || (c >= 0x09 && c <= 0x0d); }

// What a lead byte allows: the length of its sequence and the range of the
// byte after it. The narrower ranges after E0, ED, F0 and F4 are what rule
// out overlong forms, surrogates and values above U+10FFFF, so a sequence is
// checked without computing its value. Every byte after the second is a
// plain continuation byte (80 to BF). Length 0: the byte starts nothing.
struct LeadByte {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
};

LeadByte lead_byte(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xc2 && b0 <= 0xdf) return {2};
  if (b0 == 0xe0) return {3, 0xa0, 0xbf};
  if (b0 == 0xed) return {3, 0x80, 0x9f};
  if (b0 >= 0xe1 && b0 <= 0xef) return {3};
  if (b0 == 0xf0) return {4, 0x90, 0xbf};
  if (b0 == 0xf4) return {4, 0x80, 0x8f};
  if (b0 >= 0xf1 && b0 <= 0xf3) return {4};
  return {};
}

// How many bytes at the start of text (not empty) fit the sequence its
// first byte begins: the whole sequence when it is well formed, fewer when
// it is cut off or broken, 0 when the first byte begins none.
struct Fit {
  std::size_t length = 0;  // the sequence's length from its lead byte
  std::size_t fitting = 0;
};

Fit fit_sequence(std::string_view text) {
  LeadByte lead = lead_byte(static_cast<unsigned char>(text[0]));
  if (lead.length == 0) return {};
  std::size_t i = 1;
  while (i < lead.length && i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < lead.low || b > lead.high) break;
    lead.low = 0x80;
    lead.high = 0xbf;
    ++i;
  }
  return {lead.length, i};
}

// The length of the longest start of text that is valid UTF-8. Runs of
// ASCII, nearly all of every kernel file, are passed over eight bytes at a
// time (four such words per step while the text lasts: /proc/cpuinfo holds
// about 1.4 KB per CPU); bytes are looked at one by one only around a
// non-ASCII byte.
std::size_t valid_utf8_length(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    while (size - i >= 32) {
      std::uint64_t words[4] = {};
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
      i += 32;
    }
    while (size - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    if (i == size) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Fit fit = fit_sequence(text.substr(i));
    if (fit.length == 0 || fit.fitting != fit.length) return i;
    i += fit.length;
  }
  return size;
}

// Decodes one UTF-8 character at the start of text. Returns its length and
// code point, or length 0 when the bytes are not a valid character.
struct Decoded {
  std::size_t length = 0;
  char32_t code_point = 0;
};

Decoded decode_utf8(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {1, b0};
  const Fit fit = fit_sequence(text);
  if (fit.length == 0 || fit.fitting != fit.length) return {};
  // The lead byte keeps 7 - length bits of the value (5, 4 or 3).
  char32_t cp = b0 & (0x7fu >> fit.length);
  for (std::size_t i = 1; i < fit.length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3fu);
  }
  return {fit.length, cp};
}

// The character at the start of text (not empty): its length, and whether
// it is White_Space. A byte that begins no valid character counts as one
// non-white character of length 1.
struct Leading {
  std::size_t length = 1;
  bool white = false;
};

Leading leading_character(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {1, is_ascii_white(b0)};
  const Decoded d = decode_utf8(text);
  if (d.length == 0) return {};
  return {d.length, is_white_space(d.code_point)};
}

// The length of the White_Space character that ends text, or 0.
std::size_t trailing_white_length(std::string_view text) {
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_ascii_white(last) ? 1 : 0;
  // Every White_Space character takes at most three bytes.
  for (std::size_t length = 2; length <= 3 && length <= text.size(); ++length) {
    const Decoded d = decode_utf8(text.substr(text.size() - length));
    if (d.length == length) return is_white_space(d.code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white(c);
  switch (c) {
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const Leading c = leading_character(text);
    if (!c.white) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    const std::size_t length = trailing_white_length(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Leading c = leading_character(text.substr(i));
    if (c.white) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + c.length;
    }
    i += c.length;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (const auto line = next_line(text)) lines.push_back(*line);
  return lines;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  const auto value = parse_decimal_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_length(text) == text.size(); }

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t valid = valid_utf8_length(text);
    out.append(text.substr(0, valid));
    text.remove_prefix(valid);
    if (text.empty()) return out;
    // One U+FFFD for the longest start of a valid sequence (a cut-off
    // character), or for a single byte that starts none.
    out += "\xef\xbf\xbd";
    text.remove_prefix(std::max<std::size_t>(fit_sequence(text).fitting, 1));
  }
}

std::size_t control_character_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x20 || first == 0x7f) return 1;
  if (first == 0xc2 && text.size() > 1) {
    const auto second = static_cast<unsigned char>(text[1]);
    if (second >= 0x80 && second <= 0x9f) return 2;
  }
  return 0;
}

std::string format_hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[16];
  std::size_t n = 0;
  do {
    buffer[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  std::string out = "0x";
  while (n > 0) out += buffer[--n];
  return out;
}

std::string format_octal(std::uint64_t value) {
  char buffer[24];
  std::size_t n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  } while (value != 0);
  std::string out;
  while (n > 0) out += buffer[--n];
  return out;
}

}  // namespace sorrelkin
