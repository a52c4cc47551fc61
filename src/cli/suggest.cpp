#include "cli/suggest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sorrelkin::cli {
namespace {

// The characters of a text: each UTF-8 lead byte with its continuation bytes.
// A stray byte is a character of its own, so every input splits somewhere.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xc0) {
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The Jaro similarity as the fraction numerator / denominator, kept in
// integers so that ranking and the 0.7 threshold are exact:
//   jaro = (m/a + m/b + (m - k/2)/m) / 3
//        = (2m*m*b + 2m*m*a + (2m - k)*a*b) / (6*a*b*m)
// with m the matching characters and k the matched characters out of order.
struct Fraction {
  unsigned __int128 numerator = 0;
  unsigned __int128 denominator = 1;
};

Fraction jaro_fraction(std::string_view text_a, std::string_view text_b) {
  const std::vector<std::string_view> a = characters(text_a);
  const std::vector<std::string_view> b = characters(text_b);
  if (a.empty() || b.empty()) return {};

  // Characters match when equal and no farther apart than half the longer
  // length, less one.
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = true;
      b_matched[j] = true;
      ++m;
      break;
    }
  }
  if (m == 0) return {};

  // k: positions at which the matched characters, each text in its own order,
  // differ.
  std::uint64_t k = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++k;
    ++j;
  }

  const unsigned __int128 la = a.size();
  const unsigned __int128 lb = b.size();
  const unsigned __int128 mm = m;
  return {2 * mm * mm * lb + 2 * mm * mm * la + (2 * mm - k) * la * lb, 6 * la * lb * mm};
}

bool less_than(const Fraction& x, const Fraction& y) {
  // One side of every comparison is a defined name, a few characters long,
  // so m and one of the lengths are small and the cross products stay far
  // inside 128 bits even for the longest argument the kernel passes.
  return x.numerator * y.denominator < y.numerator * x.denominator;
}

}  // namespace

std::vector<std::string> similar_names(std::string_view typed,
                                       const std::vector<std::string_view>& candidates) {
  const Fraction threshold{7, 10};
  struct Scored {
    Fraction similarity;
    std::string_view name;
  };
  std::vector<Scored> qualified;
  for (std::string_view name : candidates) {
    const Fraction similarity = jaro_fraction(typed, name);
    if (less_than(threshold, similarity)) qualified.push_back({similarity, name});
  }
  std::stable_sort(qualified.begin(), qualified.end(), [](const Scored& x, const Scored& y) {
    return less_than(y.similarity, x.similarity);
  });
  std::vector<std::string> names;
  names.reserve(qualified.size());
  for (const Scored& s : qualified) names.emplace_back(s.name);
  return names;
}

}  // namespace sorrelkin::cli
