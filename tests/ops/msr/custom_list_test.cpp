// Custom register lists: every refusal, in the order of the checks.

#include "ops/msr/custom_list.h"

#include <gtest/gtest.h>

namespace sorrelkin::msr {
namespace {

// Every bit set: the mask expected for each addr:value item that gives no third part.
constexpr std::uint64_t kAll = 0xffffffffffffffff;

// Parts are hex with or without 0x or 0X, and the item is trimmed. Leading zeros past sixteen
// digits still read, and a "+" after a value's 0x is taken, so "0x+5" gives 5.
TEST(CustomList, Accepted) {
  struct Case {
    std::string text;
    std::vector<RegisterSetting> expected;
  };
  const Case cases[] = {
      {"1a4:f", {{0x1a4, 0xf, kAll}}},
      {" 0X1A4 : 0XF : 0X0 ", {{0x1a4, 0xf, 0}}},
      {"0x0000000000c0011020:0x+5", {{0xc0011020, 0x5, kAll}}},
      {"0xc0011021:40:ffffffffffffffdf", {{0xc0011021, 0x40, 0xffffffffffffffdf}}},
      // The same register twice: both kept, in list order.
      {"0x1a4:1, 0x1a4:2", {{0x1a4, 1, kAll}, {0x1a4, 2, kAll}}},
      {"0xc001102b:ffffffffffffffff", {{0xc001102b, kAll, kAll}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_custom_list(c.text);
    // ASSERT rather than EXPECT, so that value() is never read from a refused list.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.expected) << c.text;
  }
}

// Each message quotes the failing part as it stands once the whole item is trimmed. So "
// 0x1a4:1:2:3 " loses its outer blanks while "  z" keeps those after its colon, and an empty item
// from a stray comma quotes as ''.
TEST(CustomList, Refused) {
  // The tuned addresses, listed in each refusal of an untuned one. 0x1000001a4 reads as hex and is
  // refused here rather than as a bad address.
  const std::string tuned = "(0x1a4, 0xc0011020, 0xc0011021, 0xc0011022, 0xc001102b)";
  const std::pair<std::string, std::string> cases[] = {
      {"0x1a4:1,", "'' is not addr:value or addr:value:mask"},
      {"0x1a4:1,  ,0x1a4:2", "'' is not addr:value or addr:value:mask"},
      {",0x1a4:1", "'' is not addr:value or addr:value:mask"},
      {" 0x1a4:1:2:3 ", "'0x1a4:1:2:3' is not addr:value or addr:value:mask"},
      {"0x1a4", "'0x1a4' is not addr:value or addr:value:mask"},
      // Blanks beside ':' stay in the quoted part.
      {"0x1a4 :  z", "'  z' is not a hex value"},
      {"0x:1", "'0x' is not a hex MSR address"},
      {"+0x5:1", "'+0x5' is not a hex MSR address"},
      {"-1a4:1", "'-1a4' is not a hex MSR address"},
      {"0x0x1a4:1", "'0x0x1a4' is not a hex MSR address"},
      // An address is refused before its value is read.
      {"zz:zz", "'zz' is not a hex MSR address"},
      {"0x1a5:zz", "0x1a5 is not a register the presets tune " + tuned},
      {"0x1000001a4:1", "0x1000001a4 is not a register the presets tune " + tuned},
      {"0x1a4:10000000000000000", "'10000000000000000' is not a hex value"},
      {"0x1a4::1", "'' is not a hex value"},
      {"0x1a4:1: 0xg ", "' 0xg' is not a hex mask"},
      {"0x1a4:1:", "'' is not a hex mask"},
      // The first bad item wins; later ones are not looked at.
      {"0x1a4:1,0x1a5:1,zz", "0x1a5 is not a register the presets tune " + tuned},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_custom_list(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

// After the last item the stepper returns false and leaves error unset, so running out of items is
// not reported as a refusal.
TEST(CustomList, StepperLeavesTheSlotEmptyAtTheEnd) {
  CustomItems items = split_custom_items("0x1a4:1,0x1a4:2");
  std::optional<std::string> error;
  EXPECT_TRUE(next_custom_setting(items, error));
  EXPECT_TRUE(next_custom_setting(items, error));
  EXPECT_FALSE(next_custom_setting(items, error));
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace sorrelkin::msr
