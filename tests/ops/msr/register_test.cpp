// The registers the program may touch.

#include "ops/msr/register.h"

#include <gtest/gtest.h>

namespace sorrelkin::msr {
namespace {

TEST(TunedRegisters, ListAndWidth) {
  EXPECT_EQ(tuned_register_list(), "0x1a4, 0xc0011020, 0xc0011021, 0xc0011022, 0xc001102b");
  EXPECT_FALSE(is_tuned_register(0x1000001a4));
}

}  // namespace
}  // namespace sorrelkin::msr
