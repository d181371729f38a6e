/*
 * Checks the state comparison that reports concepts, relations and structure nodes added, removed
 * or modified between two KnowledgeState values. Each test builds the three-concept fixture,
 * copies it, edits the copy and compares the resulting StateDiff with an exact expectation. That
 * pins both the contents and the order of every list. The cases fix which fields count as a
 * change, the order of changes within one element, the tolerance on confidence and how concept
 * reference lists are compared.
 */
#include "korvale/diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

// Identifiers that differ only in their last digit, so the expected identifier-ordered lists can
// be written in kA, kB, kC order.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-00000000000b");
const ConceptId kC = id<ConceptId>("00000000-0000-4000-8000-00000000000c");
const StructureNodeId kN1 = id<StructureNodeId>("00000000-0000-4000-8000-0000000000e1");
const StructureNodeId kN2 = id<StructureNodeId>("00000000-0000-4000-8000-0000000000e2");

// Sets only id, term, definition and creation time. The rest keep their defaults, which the
// expected changes below show to be confidence 1.0 and status Active.
Concept concept_(const ConceptId& cid, std::string term, std::string definition) {
  Concept c;
  c.id = cid;
  c.term = std::move(term);
  c.definition = std::move(definition);
  c.created_at = testing::jan2();
  return c;
}

// Every node made here has title "Intro" and type "section", with parent unset and position 0.
// These are the old values expected in NodeChangesInFieldOrder.
StructureNode node(const StructureNodeId& nid, std::vector<ConceptId> refs = {}) {
  StructureNode n;
  n.id = nid;
  n.title = "Intro";
  n.node_type = "section";
  n.concept_refs = std::move(refs);
  return n;
}

Relation relation(const std::string& rid, const ConceptId& from, const ConceptId& to) {
  Relation r;
  r.id = id<RelationId>(rid);
  r.from_concept = from;
  r.to_concept = to;
  return r;
}

// Fixture: concepts kA "alpha", kB "beta" and kC "gamma", one relation from kA to kB, and node kN1
// referring to kA.
KnowledgeState three_concepts() {
  KnowledgeState s;
  for (const auto& [cid, term] : {std::pair{kA, "alpha"}, {kB, "beta"}, {kC, "gamma"}}) {
    s.concepts[cid] = concept_(cid, term, std::string(term) + " is a letter");
  }
  s.relations[id<RelationId>("00000000-0000-4000-8000-0000000000f1")] =
      relation("00000000-0000-4000-8000-0000000000f1", kA, kB);
  s.structure[kN1] = node(kN1, {kA});
  return s;
}

TEST(StateDiff, UnchangedCopyIsEmpty) {
  KnowledgeState s = three_concepts();
  KnowledgeState copy = s;
  // Only the cached hash differs, and both the free function and the member form must ignore it.
  copy.cached_hash.bytes[0] = 1;
  EXPECT_EQ(diff::diff(s, s), StateDiff{});
  EXPECT_EQ(s.diff(copy), StateDiff{});
}

TEST(StateDiff, AddedAndRemovedListsInIdentifierOrder) {
  KnowledgeState older = three_concepts();
  KnowledgeState newer = older;
  // Inserted out of order: the lists follow the identifiers, not insertion.
  auto c2 = id<ConceptId>("00000000-0000-4000-8000-0000000000d2");
  auto c1 = id<ConceptId>("00000000-0000-4000-8000-0000000000d1");
  // c2 copies kB's term and definition under a new identifier. It therefore shows up as added,
  // with kB removed, rather than as a modification: elements are matched by identifier alone.
  newer.concepts[c2] = concept_(c2, "beta", "beta is a letter");
  newer.concepts[c1] = concept_(c1, "delta", "x");
  newer.concepts.erase(kB);
  newer.concepts.erase(kA);
  auto r2 = id<RelationId>("00000000-0000-4000-8000-0000000000f2");
  newer.relations[r2] = relation("00000000-0000-4000-8000-0000000000f2", kB, kC);
  // Erases the fixture's only relation, taking its identifier from older, which still holds it.
  newer.relations.erase(older.relations.begin()->first);
  newer.structure.erase(kN1);
  newer.structure[kN2] = node(kN2);

  StateDiff d = older.diff(newer);
  // c1 comes before c2 although c2 was inserted first.
  EXPECT_EQ(d.concepts_added, (std::vector{c1, c2}));
  EXPECT_EQ(d.concepts_removed, (std::vector{kA, kB}));
  EXPECT_TRUE(d.concepts_modified.empty());
  EXPECT_EQ(d.relations_added, (std::vector{r2}));
  EXPECT_EQ(d.relations_removed, (std::vector{older.relations.begin()->first}));
  EXPECT_EQ(d.structure_added, (std::vector{kN2}));
  EXPECT_EQ(d.structure_removed, (std::vector{kN1}));
  EXPECT_TRUE(d.structure_modified.empty());
}

TEST(StateDiff, ConceptChangesInFieldOrder) {
  KnowledgeState older = three_concepts();
  KnowledgeState newer = older;
  Concept& c = newer.concepts[kB];
  c.definition = "Beta is a letter";
  c.confidence = 0.5;
  c.status = ConceptStatus::Superseded;
  // The definition differs only by two inserted bytes, and that alone is reported as a Definition
  // change.
  newer.concepts[kA].definition = "alpha is a le\xcc\x81tter";
  newer.concepts[kC].confidence = 0.25;

  StateDiff d = older.diff(newer);
  // Modified concepts come in identifier order kA, kB, kC, although kB was edited first.
  ASSERT_EQ(d.concepts_modified.size(), 3u);
  EXPECT_EQ(d.concepts_modified[0].first, kA);
  EXPECT_EQ(d.concepts_modified[0].second, (std::vector<ConceptChange>{concept_change::Definition{
                                               "alpha is a letter", "alpha is a le\xcc\x81tter"}}));
  EXPECT_EQ(d.concepts_modified[1].first, kB);
  // Within one concept the changes follow field order: definition, confidence, status. The old
  // values are the defaults 1.0 and Active.
  EXPECT_EQ(d.concepts_modified[1].second,
            (std::vector<ConceptChange>{
                concept_change::Definition{"beta is a letter", "Beta is a letter"},
                concept_change::Confidence{1.0, 0.5},
                concept_change::Status{ConceptStatus::Active, ConceptStatus::Superseded}}));
  EXPECT_EQ(d.concepts_modified[2].second,
            (std::vector<ConceptChange>{concept_change::Confidence{1.0, 0.25}}));
}

// A rise of 2^-52 on 1.0 is too small to report, while 2^-51 is reported, and so is 0.5 to 0.6. A
// NaN on either side gives no entry, and neither does a flip between 0.0 and -0.0.
TEST(StateDiff, ConfidenceThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double old_value, new_value;
    bool changed;
  };
  const Case cases[] = {
      {1.0, 1.0 + std::ldexp(1.0, -52), false},
      {1.0, 1.0 + std::ldexp(1.0, -51), true},
      {0.5, 0.6, true},
      {nan, 0.5, false},
      {0.5, nan, false},
      {0.0, -0.0, false},
  };
  for (const Case& c : cases) {
    KnowledgeState older = three_concepts();
    older.concepts[kA].confidence = c.old_value;
    KnowledgeState newer = older;
    newer.concepts[kA].confidence = c.new_value;
    StateDiff d = older.diff(newer);
    if (!c.changed) {
      // Streams both values so that a failing case names itself.
      EXPECT_TRUE(d.concepts_modified.empty()) << c.old_value << " -> " << c.new_value;
      continue;
    }
    ASSERT_EQ(d.concepts_modified.size(), 1u);
    // A reported change carries the exact old and new values.
    EXPECT_EQ(d.concepts_modified[0].second,
              (std::vector<ConceptChange>{concept_change::Confidence{c.old_value, c.new_value}}));
  }
}

// Every edit here touches a field the diff does not compare: the concept's term, creation time and
// evidence, the relation's type, source end and confidence, and the node's type and content hash.
// The result must be the empty diff.
TEST(StateDiff, UncomparedFieldsGiveNoEntry) {
  KnowledgeState older = three_concepts();
  KnowledgeState newer = older;
  newer.concepts[kA].term = "ALPHA";
  newer.concepts[kA].created_at = testing::jan2(5);
  newer.concepts[kA].source_evidence.push_back(EvidenceRef{3, "said so"});
  Relation& r = newer.relations.begin()->second;
  r.relation_type = RelationType::Contradicts;
  r.from_concept = kC;
  r.confidence = 0.1;
  newer.structure[kN1].node_type = "chapter";
  newer.structure[kN1].content_hash.bytes[7] = 9;
  EXPECT_EQ(older.diff(newer), StateDiff{});
}

TEST(StateDiff, NodeChangesInFieldOrder) {
  KnowledgeState older = three_concepts();
  // kN2 starts with no parent, position 0 and no references.
  older.structure[kN2] = node(kN2);
  KnowledgeState newer = older;
  StructureNode& n = newer.structure[kN2];
  n.title = "Introduction";
  n.parent = kN1;
  n.position = 4;
  n.concept_refs = {kB};

  StateDiff d = older.diff(newer);
  ASSERT_EQ(d.structure_modified.size(), 1u);
  EXPECT_EQ(d.structure_modified[0].first, kN2);
  // Node changes follow field order: title, parent, position, concept refs. ConceptRefs lists the
  // added references first, then the removed ones.
  EXPECT_EQ(d.structure_modified[0].second,
            (std::vector<StructureChange>{structure_change::Title{"Intro", "Introduction"},
                                          structure_change::Parent{std::nullopt, kN1},
                                          structure_change::Position{0, 4},
                                          structure_change::ConceptRefs{{kB}, {}}}));
}

// Only membership matters, so reordering or repeating a member already present is no change. A
// member missing from the other list is reported with every occurrence and in list order, as the
// last two cases show.
TEST(StateDiff, ConceptRefsCompareAsSets) {
  struct Case {
    std::vector<ConceptId> old_refs, new_refs;
    std::optional<structure_change::ConceptRefs> change;
  };
  const Case cases[] = {
      {{kA, kB}, {kB, kA}, std::nullopt},
      {{kA}, {kA, kA}, std::nullopt},
      {{kA}, {kA, kB}, structure_change::ConceptRefs{{kB}, {}}},
      {{kA, kB, kB}, {}, structure_change::ConceptRefs{{}, {kA, kB, kB}}},
      {{kC, kA, kC}, {kB, kA, kB}, structure_change::ConceptRefs{{kB, kB}, {kC, kC}}},
  };
  for (const Case& c : cases) {
    KnowledgeState older = three_concepts();
    older.structure[kN1].concept_refs = c.old_refs;
    KnowledgeState newer = older;
    newer.structure[kN1].concept_refs = c.new_refs;
    StateDiff d = older.diff(newer);
    if (!c.change) {
      EXPECT_TRUE(d.structure_modified.empty());
      continue;
    }
    ASSERT_EQ(d.structure_modified.size(), 1u);
    EXPECT_EQ(d.structure_modified[0].second, (std::vector<StructureChange>{*c.change}));
  }
}

// A node that refers to every concept of a large state: reversed, with one
// member swapped, it differs by that member alone.
TEST(StateDiff, LongReferenceLists) {
  // 200000 distinct identifiers. Reversing the list alone would be no change, so only the
  // swapped-in kA and the displaced element remain.
  constexpr std::uint32_t kRefs = 200000;
  std::vector<ConceptId> old_refs;
  for (std::uint32_t i = 0; i < kRefs; ++i) {
    ConceptId c;
    // Writes i big-endian into bytes 12 to 15 and leaves the other bytes zero. Each generated id
    // is therefore distinct, and none equals kA, whose bytes 6 and 8 are non-zero.
    for (int b = 0; b < 4; ++b) c.uuid.bytes[12 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    old_refs.push_back(c);
  }
  std::vector<ConceptId> new_refs(old_refs.rbegin(), old_refs.rend());
  // The last element of the reversed list was old_refs[0], which thereby becomes the only removed
  // member.
  new_refs.back() = kA;
  KnowledgeState older = three_concepts();
  older.structure[kN1].concept_refs = old_refs;
  KnowledgeState newer = older;
  newer.structure[kN1].concept_refs = new_refs;
  StateDiff d = older.diff(newer);
  ASSERT_EQ(d.structure_modified.size(), 1u);
  EXPECT_EQ(d.structure_modified[0].second,
            (std::vector<StructureChange>{structure_change::ConceptRefs{{kA}, {old_refs[0]}}}));
}

TEST(StateDiff, ParentMovesBothWays) {
  KnowledgeState older = three_concepts();
  older.structure[kN2] = node(kN2);
  older.structure[kN2].parent = kN1;
  KnowledgeState newer = older;
  // Clearing a parent is reported as Parent from kN1 to nothing, the reverse of setting one.
  newer.structure[kN2].parent.reset();
  StateDiff d = older.diff(newer);
  ASSERT_EQ(d.structure_modified.size(), 1u);
  EXPECT_EQ(d.structure_modified[0].second,
            (std::vector<StructureChange>{structure_change::Parent{kN1, std::nullopt}}));
}

}  // namespace
}  // namespace korvale
