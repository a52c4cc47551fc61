// The identity of the first processor block.

#include "ops/msr/cpu_identity.h"

#include <gtest/gtest.h>

namespace sorrelkin::msr {
namespace {

std::string amd(const std::string& family, const std::string& model) {
  return "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: " + family +
         "\nmodel\t\t: " + model + "\nmodel name\t: Some CPU\n\nprocessor\t: 1\n";
}

TEST(CpuIdentity, ReadsTheFirstBlock) {
  struct Case {
    std::string text;
    std::optional<CpuInfo> expected;
  };
  const Case cases[] = {
      {amd("25", "33"), CpuInfo{"AuthenticAMD", 25, 33, "Some CPU"}},
      // Trimmed values, a carriage return, a "+" and leading zeros.
      {"vendor_id : GenuineIntel \r\ncpu family : +06 \nmodel : 0151\n",
       CpuInfo{"GenuineIntel", 6, 151, ""}},
      // The first of two lines wins; "model name" is not "model"; a ':' in a
      // value stays.
      {"model name : A: B\nvendor_id : X\nvendor_id : Y\ncpu family : 1\nmodel : 2\nmodel : 3",
       CpuInfo{"X", 1, 2, "A: B"}},
      // Fields that only a later block has are never consulted.
      {"vendor_id : AuthenticAMD\ncpu family : 23\n\nmodel : 1\n", std::nullopt},
      {"vendor_id : AuthenticAMD\nmodel : 1\n", std::nullopt},
      {"cpu family : 23\nmodel : 1\n", std::nullopt},
      {"vendor_id : X\ncpu family : 0x17\nmodel : 1\n", std::nullopt},
      {"vendor_id : X\ncpu family : 23\nmodel : 4294967296\n", std::nullopt},
      {"vendor_id : X\ncpu family : -1\nmodel : 1\n", std::nullopt},
      {"vendor_id : X\ncpu family : 2 3\nmodel : 1\n", std::nullopt},
      // An ARM block has none of the three fields.
      {"processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cpu_identity(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sorrelkin::msr
