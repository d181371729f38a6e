/*
 * Tests word-level Jaccard similarity and the classification of an extracted term and definition
 * against a knowledge state. The similarity table fixes how text splits into words: which Unicode
 * characters separate words, which are trimmed from word ends, and that the function itself
 * neither lowercases nor normalizes. The classification tests show the term lookup folding case
 * and Unicode form, definitions lowercased before comparison, and two thresholds choosing among
 * Refine, Revise and Reinforce for a matching Active concept, or Assert when none matches.
 */
#include "korvale/classification.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-00000000000b");

// A similarity at or above the second value reinforces, at or above the first refines, and below
// the first revises.
constexpr ClassificationThresholds kDefault{0.3, 0.95};

void add_concept(KnowledgeState& s, const ConceptId& cid, std::string term,
                 std::string definition, ConceptStatus status = ConceptStatus::Active) {
  // Overwrites any concept with the same id.
  s.concepts[cid] = Concept{cid, std::move(term), std::move(definition), 1.0, status, jan2(), {}};
}

TEST(WordJaccardSimilarity, Table) {
  struct Case {
    const char* first;
    const char* second;
    double similarity;
  };
  // Words split on White_Space, and punctuation is trimmed from word ends but kept inside, so
  // "don't" and "well-known" stay whole; repeats collapse, and texts without words score 0. In the
  // seven- and six-word case three words are shared among ten distinct ones, giving 0.3.
  const Case cases[] = {
      {"the cat sat", "the cat sat", 1.0},
      {"the cat, sat.", "  sat\tthe\u00a0cat cat\n", 1.0},
      {"(word), other", "word other", 1.0},
      {"don't", "dont", 0.0},
      {"well-known 3.5", "well-known 3.5", 1.0},
      {"well-known", "well known", 0.0},
      {"one two", "three four", 0.0},
      {"... --- !!", " ? ", 0.0},
      {"", "", 0.0},
      {"", "word", 0.0},
      {"a b c d", "a b c e", 3.0 / 5.0},
      {"a b", "a c d", 0.25},
      {"a b c d e f g", "a b c h i j", 0.3},
      {"\u00bdx \u2167 caf\u00e9!", "\u00bdx \u2167 caf\u00e9", 1.0},  // No, Nl, letters kept
      {"\u00e9", "e\u0301", 0.0},                                       // no normalization
      {"x\u00b2", "x", 0.0},            // No is kept at a word's end
      {"\u03b1\u0345", "\u03b1", 0.0},  // so is an Alphabetic combining mark
      {"\u0915\u0903", "\u0915", 0.0},
      {"e\u0301", "e", 1.0},            // other marks are trimmed
      {"Word", "word", 0.0},                                            // the caller lowercases
      {"a\u0085b\u1680c\u2028d\u3000e", "e d c b a", 1.0},  // White_Space beyond ASCII splits
      {"a\x1c" "b c\u200bd e\u180ef", "a b c d e f", 0.0},  // other separators do not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classification::word_jaccard_similarity(c.first, c.second), c.similarity)
        << c.first << " | " << c.second;
    // Both argument orders must give the same value.
    EXPECT_EQ(classification::word_jaccard_similarity(c.second, c.first), c.similarity);
  }
}

TEST(ClassifyExtraction, ByTermKeyAndSimilarity) {
  KnowledgeState state;
  add_concept(state, kA, "Caf\u00e9", "a b c d e f g");
  const ExtractionClassification assert_ = extraction::Assert{};
  auto refine = [](double s) { return extraction::Refine{{kA, s}}; };
  auto revise = [](double s) { return extraction::Revise{{kA, s}}; };
  auto reinforce = [](double s) { return extraction::Reinforce{{kA, s}}; };
  struct Case {
    const char* term;
    const char* definition;
    ClassificationThresholds thresholds;
    ExtractionClassification expected;
  };
  // Term keys are trimmed, lowercased and normalized, so "CAFE" with a combining acute finds
  // "Café". Definitions are lowercased first, so the punctuated capitals score 1.0. A score of
  // exactly 0.3 refines, raising the first threshold to 0.31 revises, equal thresholds of 0.3
  // reinforce, and 6/7 falls below both 1.0 and 0.95, so it revises.
  const Case cases[] = {
      {"other", "a b c d e f g", kDefault, assert_},
      {"caf\u00e9", "A, B; C D E F G!", kDefault, reinforce(1.0)},
      {" \tCAFE\u0301\u00a0", "g f e d c b a a", kDefault, reinforce(1.0)},
      {"caf\u00e9", "a b c h i j", kDefault, refine(0.3)},
      {"caf\u00e9", "a b c h i j", {0.31, 0.95}, revise(0.3)},
      {"caf\u00e9", "a b c h i j", {0.3, 0.3}, reinforce(0.3)},
      {"caf\u00e9", "x y", kDefault, revise(0.0)},
      {"caf\u00e9", "a b c d e f", {1.0, 0.95}, revise(6.0 / 7.0)},
      {"caf\u00e9", "a b c d e f g", {1.0, 0.95}, reinforce(1.0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classification::classify_extraction(state, c.term, c.definition, c.thresholds),
              c.expected)
        << c.term << " | " << c.definition;
  }
}

TEST(ClassifyExtraction, OnlyActiveConceptsDecideTheFirstInIdOrder) {
  const std::string term = "\u039f\u03a3";  // final sigma in the key
  KnowledgeState state;
  EXPECT_EQ(classification::classify_extraction(state, term, "x", kDefault),
            ExtractionClassification(extraction::Assert{}));
  add_concept(state, kA, "\u03bf\u03c2", "x", ConceptStatus::Superseded);
  add_concept(state, kB, term, "y", ConceptStatus::Coexisting);
  // Superseded kA and Coexisting kB are both skipped, so the extraction counts as new.
  EXPECT_EQ(classification::classify_extraction(state, term, "x", kDefault),
            ExtractionClassification(extraction::Assert{}));
  state.concepts[kB].status = ConceptStatus::Active;
  EXPECT_EQ(classification::classify_extraction(state, term, "y", kDefault),
            ExtractionClassification(extraction::Reinforce{{kB, 1.0}}));
  state.concepts[kA].status = ConceptStatus::Active;
  // With both Active, kA's lower id wins although kB's definition matches exactly; kA's "x" shares
  // no word with "y", giving 0.0 and a revise.
  EXPECT_EQ(classification::classify_extraction(state, term, "y", kDefault),
            ExtractionClassification(extraction::Revise{{kA, 0.0}}));
}

TEST(ClassifyExtraction, DefinitionsAreLowercasedWithFinalSigma) {
  KnowledgeState state;
  add_concept(state, kA, "t", "\u03bf\u03c2 \u03c3\u03bf");
  // The capitals lowercase to σο and ος, with the final form only at a word's end, so both words
  // match the stored definition.
  EXPECT_EQ(classification::classify_extraction(state, "t", "\u039f\u03a3 \u03a3\u039f", kDefault),
            ExtractionClassification(extraction::Reinforce{{kA, 1.0}}));
}

}  // namespace
}  // namespace korvale
