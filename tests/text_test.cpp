#include "text.h"

#include <gtest/gtest.h>

namespace sorrelkin {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  4242 \t\r\n", "4242"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                 // U+00A0, U+3000
      {"\xe2\x80\x8a a b \xe2\x80\xa8", "a b"},       // U+200A, U+2028
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // U+200B is not White_Space
      {"\xc2\x85", ""},                               // U+0085
      {"\xff ", "\xff"},                              // invalid bytes are kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
}

TEST(SplitWhite, DropsEmptyPieces) {
  const auto pieces = split_white("Uid:\t0\xe3\x80\x80  1000 \n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "Uid:");
  EXPECT_EQ(pieces[1], "0");
  EXPECT_EQ(pieces[2], "1000");
}

TEST(ParseDecimal, AcceptsOnlyPlusAndDigitsWithoutOverflow) {
  struct Case {
    std::string_view input;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+512", 512},
      {"000042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"1e9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.input), c.value) << c.input;
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
}

TEST(ParseHex, PrefixPlusAndWidth) {
  struct Case {
    std::string_view input;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"1a4", 0x1a4},
      {"0x1A4", 0x1a4},
      {" 0X1a4 ", 0x1a4},
      {"0x+f", 0xf},
      {"0", 0},
      {"0x0000000000c0011020", 0xc0011020},
      {"0xffffffffffffffff", UINT64_MAX},
      {"0x10000000000000000", std::nullopt},
      {"0x", std::nullopt},
      {"+0x5", std::nullopt},
      {"0x0x5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hex_u64(c.input), c.value) << c.input;
}

TEST(Formats, HexAndOctal) {
  EXPECT_EQ(format_hex(0), "0x0");
  EXPECT_EQ(format_hex(0xc0011020), "0xc0011020");
  EXPECT_EQ(format_hex(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(format_octal(0700), "700");
  EXPECT_EQ(format_octal(01777), "1777");
  EXPECT_EQ(format_octal(0), "0");
}

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(lossy_utf8("a\xffz"), "a" + fffd + "z");
  // A character cut off after two of its three bytes is one replacement.
  EXPECT_EQ(lossy_utf8("x\xe2\x82"), "x" + fffd);
  EXPECT_EQ(lossy_utf8("\xe2\x82z"), fffd + "z");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), fffd + fffd + fffd);  // a surrogate starts nothing valid
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x98"), fffd);
}

}  // namespace
}  // namespace sorrelkin
