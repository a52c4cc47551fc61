// Suggestions drawn from the Jaro similarity.

#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace sorrelkin::cli {
namespace {

TEST(Suggest, QualifiesAboveSevenTenths) {
  struct Case {
    std::string typed;
    std::string name;
    bool qualifies;  // its Jaro similarity, in the comment, is above 0.7
  };
  const Case cases[] = {
      {"martha", "marhta", true},     // 0.944: one transposition
      {"dixon", "dicksonx", true},    // 0.767
      {"stall", "status", false},     // exactly 0.7
      {"abc", "bca", false},          // 0: matches must lie within the window
      {"x", "x", true},               // 1
      {"", "help", false},            // 0
      {"help", "", false},            // 0
      {"st\xc3\xa4tus", "status", true},  // 0.889
      // 0.667 with each two-byte character counted once; counted as bytes,
      // the shared lead byte would make it 0.778.
      {"\xc3\xa4x", "\xc3\xb6x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(similar_names(c.typed, {c.name}).size(), c.qualifies ? 1u : 0u)
        << c.typed << " / " << c.name;
  }
}

TEST(Suggest, AboveThresholdBestFirstTiesInOrder) {
  // "stall": install 0.905, status exactly 0.7 (left out).
  EXPECT_EQ(similar_names("stall", {"msr", "status", "install", "help"}),
            std::vector<std::string>{"install"});
  // "sta": status 0.833 before install 0.810, whatever the candidates' order.
  EXPECT_EQ(similar_names("sta", {"install", "status"}),
            (std::vector<std::string>{"status", "install"}));
  // Equal similarity keeps the candidates' order.
  EXPECT_EQ(similar_names("abcd", {"abcx", "abcy"}), (std::vector<std::string>{"abcx", "abcy"}));
  EXPECT_EQ(similar_names("abcd", {"abcy", "abcx"}), (std::vector<std::string>{"abcy", "abcx"}));
  EXPECT_TRUE(similar_names("", {"help"}).empty());
}

}  // namespace
}  // namespace sorrelkin::cli
