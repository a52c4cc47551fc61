#include "environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sorrelkin {
namespace {

// Set to the empty text is set; the value is bytes, kept as they are.
TEST(Environment, SetEmptyUnsetAndBytes) {
  constexpr const char* kName = "SORRELKIN_ENVIRONMENT_TEST";
  ASSERT_EQ(unsetenv(kName), 0);
  EXPECT_EQ(environment_variable(kName), std::nullopt);
  ASSERT_EQ(setenv(kName, "", 1), 0);
  EXPECT_EQ(environment_variable(kName), std::optional<std::string>(""));
  ASSERT_EQ(setenv(kName, " a\xff ", 1), 0);
  EXPECT_EQ(environment_variable(kName), std::optional<std::string>(" a\xff "));
  ASSERT_EQ(unsetenv(kName), 0);
}

}  // namespace
}  // namespace sorrelkin
