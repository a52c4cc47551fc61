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

TEST(SplitLines, LineFeedsAndCarriageReturns) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a\n", {"a"}},  // an empty final piece is no line
      {"\n\r\n", {"", ""}},
      {"a\rb", {"a\rb"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_lines(c.input), c.lines) << c.input;
    // The step function gives the same lines and can stop early.
    std::string_view rest = c.input;
    std::vector<std::string_view> stepped;
    while (const auto line = next_line(rest)) stepped.push_back(*line);
    EXPECT_EQ(stepped, c.lines) << c.input;
  }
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

TEST(Utf8, ControlCharacterAtTheFront) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {std::string(1, '\0'), 1},
      {"\x1f" "a", 1},
      {" ", 0},
      {"\x7f", 1},
      {"~", 0},
      {"\xc2\x80", 2},  // U+0080
      {"\xc2\x9f" "a", 2},  // U+009F
      {"\xc2\xa0", 0},  // U+00A0, a printed space
      {"\xc2", 0},
      {"a\n", 0},  // only the front counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_character_length(c.text), c.length) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, EdgesOfTheWellFormedRangesAtEveryPositionOfAnEightByteWord) {
  // Each sequence is checked after 0 to 16 ASCII bytes, alone at the end of
  // the text (a cut-off character stays cut off) and followed by ASCII, so
  // that it starts at every position of the eight-byte steps over ASCII and
  // straddles their boundaries.
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string lossy;  // lossy_utf8 of the bytes; the bytes themselves when valid
  };
  const Case cases[] = {
      {"\x7f", "\x7f"},                                  // U+007F
      {"\xc2\x80", "\xc2\x80"},                          // U+0080
      {"\xdf\xbf", "\xdf\xbf"},                          // U+07FF
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},                  // U+0800
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                  // U+D7FF
      {"\xee\x80\x80", "\xee\x80\x80"},                  // U+E000
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},                  // U+FFFF
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},          // U+10000
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},          // U+10FFFF
      {"\xc0\x80", r + r},                               // overlong U+0000
      {"\xc1\xbf", r + r},                               // overlong U+007F
      {"\xe0\x9f\xbf", r + r + r},                       // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", r + r + r + r},               // overlong U+FFFF
      {"\xed\xa0\x80", r + r + r},                       // U+D800, a surrogate
      {"\xed\xbf\xbf", r + r + r},                       // U+DFFF
      {"\xf4\x90\x80\x80", r + r + r + r},               // U+110000
      {"\xf5\x80\x80\x80", r + r + r + r},               // no lead byte above F4
      {"\xff", r},
      {"\x80", r},                                       // a continuation byte alone
      {"\xc3\xa9\xbf", "\xc3\xa9" + r},                  // one continuation byte too many
      {"\xc3", r},                                       // cut off after the lead byte
      {"\xe2\x82", r},                                   // cut off after two of three bytes
      {"\xf0\x9f\x98", r},                               // cut off after three of four bytes
  };
  for (const Case& c : cases) {
    const bool valid = c.lossy == c.bytes;
    for (std::size_t pad = 0; pad <= 16; ++pad) {
      for (const std::string tail : {"", "z", "tail of ASCII"}) {
        const std::string ascii(pad, 'a');
        EXPECT_EQ(is_valid_utf8(ascii + c.bytes + tail), valid) << pad << " " << c.bytes;
        EXPECT_EQ(lossy_utf8(ascii + c.bytes + tail), ascii + c.lossy + tail)
            << pad << " " << c.bytes;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x') + "\xc3\xa9" + std::string(7, 'y')));
  EXPECT_FALSE(is_valid_utf8(std::string(1000, 'x') + "\xc3\xa9\xc3" + std::string(7, 'y')));
}

TEST(Trim, NonAsciiWhiteSpaceAfterALongAsciiRun) {
  const std::string word(20, 'w');
  EXPECT_EQ(trim("\xe3\x80\x80" + word + "\xe2\x80\xaf\xc2\x85"), word);  // U+3000, U+202F, U+0085
  EXPECT_EQ(split_white(word + "\xe2\x80\x83" + word + "\xc2\xa0"),
            (std::vector<std::string_view>{word, word}));  // U+2003, U+00A0
}

}  // namespace
}  // namespace sorrelkin
