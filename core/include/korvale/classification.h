// The classification of an extraction: which operation fits an extracted term and
// definition, judged against a knowledge state by the word Jaccard similarity of
// definitions.
//
// A suggestion only: it reads the state and changes nothing, and it cannot fail.
// The first Active concept, in ascending identifier order, whose normalized term
// equals the extraction's decides; without one the answer is Assert. Otherwise
// the similarity of the two lowercased definitions gives Reinforce from the
// reinforce threshold on, else Refine from the refine threshold on, else Revise.
#pragma once

#include <string_view>
#include <variant>

#include "korvale/types.h"

namespace korvale {

struct ClassificationThresholds {
  double refine_threshold = 0.0;
  double reinforce_threshold = 0.0;
};

// The concept an extraction matched, and the similarity of its definition to the
// extracted one, in [0, 1].
struct ExtractionMatch {
  ConceptId concept_id;
  double similarity = 0.0;
  friend bool operator==(const ExtractionMatch&, const ExtractionMatch&) = default;
};

namespace extraction {
struct Assert {
  friend bool operator==(const Assert&, const Assert&) = default;
};
struct Refine : ExtractionMatch {};
struct Revise : ExtractionMatch {};
struct Reinforce : ExtractionMatch {};
}  // namespace extraction

using ExtractionClassification = std::variant<extraction::Assert, extraction::Refine,
                                              extraction::Revise, extraction::Reinforce>;

namespace classification {

// Returns the operation that fits the extracted term and definition.
ExtractionClassification classify_extraction(const KnowledgeState& state, std::string_view term,
                                             std::string_view definition,
                                             const ClassificationThresholds& thresholds);

// Returns |A ∩ B| / |A ∪ B| for the word sets of the two texts, 0.0 when both
// are empty. Words are the runs between White_Space, trimmed at both ends of
// every character that is neither Alphabetic nor a number (Nd, Nl, No), and
// compared byte for byte; the caller lowercases.
double word_jaccard_similarity(std::string_view first, std::string_view second);

}  // namespace classification
}  // namespace korvale
