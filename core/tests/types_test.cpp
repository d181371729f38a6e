/*
 * Tests the value types and error texts of the engine's public header. Hashes go to and from 64
 * hex characters, and the tests pin the exact failure messages. Identifiers compare by their 16
 * bytes, and random ones follow version 4. Relation types map between wire names, canonical names
 * and detector indices. Each engine error kind has a fixed display text and a kind number.
 */
#include "korvale/types.h"

#include <gtest/gtest.h>

#include "korvale/error.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

TEST(HashText, RoundTripsAndAcceptsUpperCase) {
  // The all-zero hash is the default value, and it must survive a round trip through text.
  EXPECT_EQ(Hash{}.to_hex(), std::string(64, '0'));
  EXPECT_EQ(Hash::from_hex(std::string(64, '0')).value(), Hash{});
  std::string lower = "00ff10ab" + std::string(56, 'e');
  // Upper-case digits parse to the same bytes as lower-case ones, but output is always lower case.
  std::string upper = "00FF10AB" + std::string(56, 'E');
  auto h = Hash::from_hex(upper);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, Hash::from_hex(lower).value());
  EXPECT_EQ(h->to_hex(), lower);
}

TEST(HashText, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string zeros(64, '0');
  // Builds a 64-zero string with the given bytes written over it from position at, so the length
  // stays 64 whenever the bytes are ASCII.
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string s = zeros;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Lengths are counted in bytes, so 63 zeros plus a two-byte sequence report 65. A bad digit
  // reports the start of its two-character pair: a sequence written at 1 falls in the pair at 0
  // and reports 0. Signs such as "+1" and "-1" are rejected even though integer parsing might
  // accept them.
  const Case cases[] = {
      {std::string(63, '0'), "expected 64 hex chars, got 63"},
      {std::string(63, '0') + "\xc3\xa9", "expected 64 hex chars, got 65"},
      {"", "expected 64 hex chars, got 0"},
      {with(10, "zz"), "invalid hex at position 10: invalid digit found in string"},
      {with(20, "+1"), "invalid hex at position 20: invalid digit found in string"},
      {with(30, "-1"), "invalid hex at position 30: invalid digit found in string"},
      {with(1, "\xc3\xa9"), "invalid hex at position 0: invalid digit found in string"},
      {with(2, "\xc3\xa9"), "invalid hex at position 2: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto h = Hash::from_hex(c.text);
    ASSERT_FALSE(h.has_value()) << c.text;
    EXPECT_EQ(h.error(), c.message);
  }
}

// Comparison runs over the bytes from the first. So 9 sorts before a in the last byte, and a
// difference in the first byte outweighs everything after it.
TEST(Identifiers, TextOrderIsByteOrder) {
  auto nine = id<ConceptId>("00000000-0000-4000-8000-000000000009");
  auto ten = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
  auto big = id<ConceptId>("10000000-0000-4000-8000-000000000000");
  EXPECT_LT(nine, ten);
  EXPECT_LT(ten, big);
  EXPECT_EQ(ten.to_string(), "00000000-0000-4000-8000-00000000000a");
  EXPECT_EQ(debug_string(id<StructureNodeId>("00000000-0000-4000-8000-0000000000a1")),
            "StructureNodeId(00000000-0000-4000-8000-0000000000a1)");
}

// In the textual form, index 14 holds the version digit and index 19 holds the variant digit,
// which must be one of 8, 9, a or b.
TEST(Identifiers, RandomAreVersion4) {
  Concept c = Concept::make("alpha", "first");
  std::string text = c.id.to_string();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
  EXPECT_EQ(c.confidence, 1.0);
  EXPECT_EQ(c.status, ConceptStatus::Active);
  EXPECT_TRUE(c.source_evidence.empty());
  // Two fresh identifiers differing is only a likely outcome of random generation, not a
  // certainty.
  EXPECT_NE(ConceptId::new_v4(), ConceptId::new_v4());
}

TEST(RelationTypes, WireNamesAndLookup) {
  EXPECT_EQ(relation_type::from_wire_str("DerivesFrom"), RelationType::DerivesFrom);
  EXPECT_EQ(relation_type::from_wire_str("derives_from"), RelationType::DerivesFrom);
  EXPECT_EQ(relation_type::from_wire_str("operationalizes"), RelationType::Operationalizes);
  // Lookup accepts exactly the variant name or the snake-case wire name. Any other casing, a
  // missing underscore or empty text gives nullopt.
  for (const char* miss : {"derivesfrom", "Derives_From", "DERIVES_FROM", ""}) {
    EXPECT_EQ(relation_type::from_wire_str(miss), std::nullopt) << miss;
  }
  EXPECT_EQ(relation_type::canonical_str(RelationType::Independent), "independent");
  EXPECT_EQ(variant_name(RelationType::Independent), "Independent");
  // Detector indices 0 to 10 are valid. UINT64_MAX checks that the range test does not wrap.
  EXPECT_EQ(relation_type::from_detector_index(0), RelationType::Supports);
  EXPECT_EQ(relation_type::from_detector_index(10), RelationType::Independent);
  EXPECT_EQ(relation_type::from_detector_index(11), std::nullopt);
  EXPECT_EQ(relation_type::from_detector_index(UINT64_MAX), std::nullopt);
}

TEST(KnowledgeStateValue, NewIsEmpty) {
  KnowledgeState s;
  EXPECT_TRUE(s.concepts.empty() && s.relations.empty() && s.structure.empty());
  EXPECT_TRUE(s.cached_hash.is_zero());
}

TEST(EngineErrors, DisplayTexts) {
  auto c1 = id<ConceptId>("00000000-0000-4000-8000-000000000001");
  Hash a, b;
  a.bytes.fill(0xab);
  b.bytes.fill(0x01);
  struct Case {
    EngineError error;
    std::string text;
  };
  // The loop below checks that kind() equals the position in this array. A new error kind must be
  // inserted here at its enumeration position, or every later case fails.
  const Case cases[] = {
      {EngineError::concept_not_found(c1),
       "concept not found: 00000000-0000-4000-8000-000000000001"},
      {EngineError::concept_already_exists(c1),
       "concept already exists: 00000000-0000-4000-8000-000000000001"},
      {EngineError::conflict_detected("x {}"), "conflict detected: x {}"},
      {EngineError::unknown_concept_reference("m"), "relation references unknown concept: m"},
      {EngineError::invalid_confidence("m"), "invalid confidence: m"},
      {EngineError::serialization_failed("m"), "serialization error: m"},
      {EngineError::hash_mismatch(a, b),
       "hash mismatch: expected " + a.to_hex() + ", got " + b.to_hex()},
      {EngineError::duplicate_term("Alpha "),
       "duplicate term: concept with term 'Alpha ' already exists"},
      {EngineError::cycle_detected("m"), "cycle detected in DerivesFrom relations: m"},
      {EngineError::invalid_structure("m"), "invalid structure: m"},
      {EngineError::chain_verification_failed(12, "m"),
       "chain verification failed at record index 12: m"},
      {EngineError::state_continuity_failed(3, a, b),
       "state continuity failed at record index 3: expected prior_state_hash " + a.to_hex() +
           ", got " + b.to_hex()},
      {EngineError::merkle_proof_failed("m"), "merkle proof verification failed: m"},
      {EngineError::provenance_failed("m"), "provenance error: m"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.display(), cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
  }
}

}  // namespace
}  // namespace korvale
