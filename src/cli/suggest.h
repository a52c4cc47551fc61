#pragma once
// Suggestions for a mistyped name: the defined names whose Jaro similarity to
// the typed one is above 0.7.

#include <string>
#include <string_view>
#include <vector>

namespace sorrelkin::cli {

// The Jaro similarity of two texts compared character by character (UTF-8;
// bytes that are not valid UTF-8 count one character each). 0 when either is
// empty or nothing matches, 1 for equal texts.
double jaro_similarity(std::string_view a, std::string_view b);

// The candidates whose similarity to the typed name is greater than 0.7 (0.7
// itself does not qualify), most similar first, equals in the candidates'
// order. The comparison is exact, so that a similarity of exactly 0.7 is never
// let through by rounding.
std::vector<std::string> similar_names(std::string_view typed,
                                       const std::vector<std::string_view>& candidates);

}  // namespace sorrelkin::cli
