#pragma once
// Suggestions for a mistyped name: the defined names whose Jaro similarity to
// the typed one is above 0.7.

#include <string>
#include <string_view>
#include <vector>

namespace sorrelkin::cli {

// The candidates whose Jaro similarity to the typed name is greater than 0.7
// (0.7 itself does not qualify), most similar first, equals in the
// candidates' order. Texts are compared character by character (UTF-8;
// bytes that are not valid UTF-8 count one character each); an empty text
// is similar to nothing. The comparison is exact, so that a similarity of
// exactly 0.7 is never let through by rounding.
std::vector<std::string> similar_names(std::string_view typed,
                                       const std::vector<std::string_view>& candidates);

}  // namespace sorrelkin::cli
