// The classification of an extraction: the Active concept with the extraction's
// term key, and the word Jaccard similarity of the two definitions.
#include "korvale/classification.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "korvale/agm.h"
#include "korvale/unicode.h"

namespace korvale::classification {
namespace {

// The predicate that word_set hands to unicode::trim: a code point counts when it has the
// Alphabetic property or its general category is a decimal digit, a letter number or another
// number. Punctuation and symbols do not count.
bool is_alphanumeric(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Returns the distinct words of the text, sorted byte for byte; they point into it.
std::vector<std::string_view> word_set(std::string_view text) {
  std::vector<std::string_view> words;
  // Cuts the slice [begin, end) out of the text and trims it with is_alphanumeric. The word is
  // kept only when something is left, so two white spaces in a row or a token of punctuation alone
  // add nothing. For "a  b", the empty slice between the spaces is dropped.
  auto add = [&](std::size_t begin, std::size_t end) {
    std::string_view word = unicode::trim(text.substr(begin, end - begin), is_alphanumeric);
    if (!word.empty()) words.push_back(word);
  };
  std::size_t word_begin = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_code_point moves pos past one code point. start keeps where that code point began, so
    // the separator stays out of the word that ends here and the next word begins just after it.
    if (u_isUWhiteSpace(unicode::next_code_point(text, pos))) {
      add(word_begin, start);
      word_begin = pos;
    }
  }
  // The last word has no white space after it, so it is added once the loop ends.
  add(word_begin, text.size());
  // Sorting byte for byte and then removing neighbouring repeats turns the list into a set.
  // set_intersection in word_jaccard_similarity needs that order.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

const Concept* deciding_concept(const KnowledgeState& state, std::string_view term) {
  // The term is normalized once. Each concept's term is normalized again on every call, in the
  // state's map order, and the first Active match wins.
  const std::string key = agm::normalize_term(term);
  for (const auto& [id, c] : state.concepts) {
    if (c.status == ConceptStatus::Active && agm::normalize_term(c.term) == key) return &c;
  }
  return nullptr;
}

}  // namespace

ExtractionClassification classify_extraction(const KnowledgeState& state, std::string_view term,
                                             std::string_view definition,
                                             const ClassificationThresholds& thresholds) {
  const Concept* match = deciding_concept(state, term);
  // No Active concept carries this term, so the extraction proposes a new concept.
  if (match == nullptr) return extraction::Assert{};
  // Both definitions are lowercased first, so words that differ only in case count as equal.
  const double similarity = word_jaccard_similarity(unicode::to_lower(match->definition),
                                                    unicode::to_lower(definition));
  const ExtractionMatch found{match->id, similarity};
  // The thresholds are tried from the highest down. With reinforce 0.8 and refine 0.5, a
  // similarity of 0.6 gives Refine and 0.3 gives Revise.
  if (similarity >= thresholds.reinforce_threshold) return extraction::Reinforce{found};
  if (similarity >= thresholds.refine_threshold) return extraction::Refine{found};
  return extraction::Revise{found};
}

double word_jaccard_similarity(std::string_view first, std::string_view second) {
  const std::vector<std::string_view> a = word_set(first);
  const std::vector<std::string_view> b = word_set(second);
  // Two empty sets would make 0/0, so they give 0.0. When only one set is empty, the intersection
  // is 0 and the result is 0 as well.
  if (a.empty() && b.empty()) return 0.0;
  std::vector<std::string_view> common;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  const std::size_t both = common.size();
  // The size of the union is |A| + |B| - |A∩B|. Take {a, b, c} and {b, c, d}: both = 2 and the
  // union is 3 + 3 - 2 = 4, so the similarity is 0.5.
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

}  // namespace korvale::classification
