// Jaro similarity and the suggestions drawn from it.

#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace sorrelkin::cli {
namespace {

TEST(Suggest, JaroSimilarity) {
  struct Case {
    std::string a;
    std::string b;
    double expected;
  };
  const Case cases[] = {
      {"martha", "marhta", 17.0 / 18.0},  // one transposition
      {"dixon", "dicksonx", 0.7667},
      {"stall", "status", 0.7},
      {"abc", "bca", 0.0},  // matches must lie within the window
      {"x", "x", 1.0},
      {"", "help", 0.0},
      {"st\xc3\xa4tus", "status", 0.8889},  // a two-byte character counts once
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-4) << c.a << " / " << c.b;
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
