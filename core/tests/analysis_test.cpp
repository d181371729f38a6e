#include "korvale/analysis.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

const ConceptId kX = id<ConceptId>("00000000-0000-4000-8000-000000000001");
const ConceptId kY = id<ConceptId>("00000000-0000-4000-8000-000000000002");
const ConceptId kZ = id<ConceptId>("00000000-0000-4000-8000-000000000003");

EvolutionRecord record(EvolutionOperation operation) {
  EvolutionRecord r;
  r.operation = std::move(operation);
  return r;
}

op::Assert assert_op(const ConceptId& c, std::string definition = "def") {
  Concept concept_;
  concept_.id = c;
  concept_.term = "term";
  concept_.definition = std::move(definition);
  return op::Assert{concept_};
}

op::Relate relate(const ConceptId& from, const ConceptId& to,
                  RelationType type = RelationType::Supports) {
  Relation r;
  r.from_concept = from;
  r.to_concept = to;
  r.relation_type = type;
  return op::Relate{r};
}

op::Revise revise(const ConceptId& c, std::string definition = "revised") {
  return op::Revise{c, std::move(definition), {}, {}};
}
op::Refine refine(const ConceptId& c, std::string definition = "refined") {
  return op::Refine{c, std::move(definition), {}};
}
op::Merge merge(std::vector<ConceptId> ids) { return op::Merge{std::move(ids), "m", "md", {}}; }

std::vector<EvolutionRecord> records_of(std::vector<EvolutionOperation> operations) {
  std::vector<EvolutionRecord> records;
  for (auto& o : operations) records.push_back(record(std::move(o)));
  return records;
}

Concept concept_of(const ConceptId& c, ConceptStatus status = ConceptStatus::Active) {
  Concept k;
  k.id = c;
  k.term = c.to_string();
  k.status = status;
  return k;
}

KnowledgeState state_of(std::vector<Concept> concepts) {
  KnowledgeState s;
  for (Concept& c : concepts) s.concepts.insert_or_assign(c.id, std::move(c));
  return s;
}

void add_relation(KnowledgeState& s, std::uint8_t key, const ConceptId& from, const ConceptId& to,
                  RelationType type = RelationType::Contradicts) {
  Relation r = relate(from, to, type).relation;
  r.id.uuid.bytes[15] = key;
  s.relations.insert_or_assign(r.id, r);
}

TEST(ConceptStability, EmptyAndUntouched) {
  const StabilityMetrics none;
  EXPECT_EQ(analysis::concept_stability({}, kX), none);
  auto records = records_of({assert_op(kY), refine(kY), revise(kY)});
  StabilityMetrics untouched = none;
  untouched.records_since_last_change = 3;
  EXPECT_EQ(analysis::concept_stability(records, kX), untouched);
}

TEST(ConceptStability, ArcOfEveryTouch) {
  auto records = records_of({assert_op(kX, "first"), revise(kX, "second"), refine(kX, "third"),
                             relate(kX, kY), op::Reinforce{kX, {}}});
  StabilityMetrics m = analysis::concept_stability(records, kX);
  const std::vector<ArcStep> arc{{0, "assert", "first"},
                                 {1, "revise", "second"},
                                 {2, "refine", "third"},
                                 {3, "relate", std::nullopt},
                                 {4, "reinforce", std::nullopt}};
  EXPECT_EQ(m.definition_arc, arc);
  EXPECT_EQ(m.semantic_version, std::make_pair(1u, 1u));
  EXPECT_EQ(m.total_transitions, 5u);
  EXPECT_EQ(m.volatility, 0.2);
  EXPECT_EQ(m.records_since_last_change, 0u);
}

TEST(ConceptStability, RepeatsTouchOnceAndCreatedConceptsNotAtAll) {
  op::Revise with_conflict = revise(kY);
  with_conflict.conflict_set = {kX};
  auto records = records_of({relate(kX, kX), merge({kX, kY, kX}), with_conflict,
                             op::Split{kY, {{"a", "b"}, {"c", "d"}}, {}},
                             op::Restructure{}, op::Retract{kX, RetractionReason::UserExplicit}});
  StabilityMetrics x = analysis::concept_stability(records, kX);
  const std::vector<ArcStep> arc{
      {0, "relate", std::nullopt}, {1, "merge_source", std::nullopt}, {5, "retract", std::nullopt}};
  EXPECT_EQ(x.definition_arc, arc);
  EXPECT_EQ(x.records_since_last_change, 0u);
  StabilityMetrics y = analysis::concept_stability(records, kY);
  EXPECT_EQ(y.definition_arc.size(), 3u);
  EXPECT_EQ(y.definition_arc.back().operation_type, "split");
  EXPECT_EQ(y.records_since_last_change, 2u);
  EXPECT_EQ(y.semantic_version, std::make_pair(1u, 0u));
}

std::vector<EvolutionRecord> by_kind(std::string_view kinds) {
  std::vector<EvolutionOperation> operations;
  for (char k : kinds) {
    switch (k) {
      case 'a': operations.push_back(assert_op(kX)); break;
      case 'f': operations.push_back(refine(kX)); break;
      case 'v': operations.push_back(revise(kX)); break;
      case 's': operations.push_back(op::Split{kX, {}, {}}); break;
    }
  }
  return records_of(std::move(operations));
}

TEST(EpistemicDirection, RatiosAndDominance) {
  struct Case {
    std::string_view kinds;
    Direction direction;
  };
  const Case cases[] = {
      {"", Direction::Broadening},     {"afv", Direction::Broadening},
      {"fv", Direction::Deepening},    {"vav", Direction::Restructuring},
      {"fs", Direction::Deepening},    {"aafff", Direction::Deepening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    EXPECT_EQ(analysis::epistemic_direction(by_kind(c.kinds), 0).direction, c.direction);
  }
  DirectionReport r = analysis::epistemic_direction(by_kind("afv"), 0);
  EXPECT_EQ(r.assert_ratio, 1.0 / 3.0);
  EXPECT_EQ(r.refine_ratio, 1.0 / 3.0);
  EXPECT_EQ(r.revise_ratio, 1.0 / 3.0);
  EXPECT_EQ(analysis::epistemic_direction({}, 3), DirectionReport{});
}

TEST(EpistemicDirection, Windows) {
  using Trend = std::vector<std::pair<std::uint64_t, Direction>>;
  auto records = by_kind("affvv");
  const Trend whole{{0, Direction::Deepening}};
  for (std::uint64_t w : {0u, 5u, 6u, 1000u}) {
    EXPECT_EQ(analysis::epistemic_direction(records, w).trend, whole) << w;
  }
  DirectionReport two = analysis::epistemic_direction(records, 2);
  EXPECT_EQ(two.trend, (Trend{{0, Direction::Broadening}, {2, Direction::Deepening}}));
  EXPECT_EQ(two.revise_ratio, 0.4);  // the dropped fifth record still counts
  EXPECT_EQ(analysis::epistemic_direction(records, 1).trend.size(), 5u);
  EXPECT_EQ(analysis::direction_name(Direction::Restructuring), "Restructuring");
}

TEST(Coherence, EmptyState) {
  CoherenceReport r = analysis::coherence(KnowledgeState{}, {});
  EXPECT_EQ(r, CoherenceReport{});
  EXPECT_EQ(r.coherence_score, 1.0);
  EXPECT_TRUE(r.is_equilibrium);
}

TEST(Coherence, Scores) {
  KnowledgeState two = state_of({concept_of(kX), concept_of(kY)});
  add_relation(two, 1, kX, kY);
  CoherenceReport r = analysis::coherence(two, {});
  EXPECT_EQ(r.coherence_score, 0.3);
  EXPECT_FALSE(r.is_equilibrium);
  EXPECT_EQ(r.unresolved_contradictions, (std::vector{std::make_pair(kX, kY)}));
  add_relation(two, 2, kY, kX);
  add_relation(two, 3, kX, kY);
  EXPECT_EQ(analysis::coherence(two, {}).coherence_score, 0.0);
  EXPECT_EQ(analysis::coherence(two, {}).unresolved_contradictions,
            (std::vector{std::make_pair(kX, kY), std::make_pair(kY, kX), std::make_pair(kX, kY)}));

  KnowledgeState three = state_of({concept_of(kX), concept_of(kY), concept_of(kZ)});
  add_relation(three, 1, kX, kZ);
  EXPECT_EQ(analysis::coherence(three, {}).coherence_score, 0.7666666666666666);

  KnowledgeState self = state_of({concept_of(kX)});
  add_relation(self, 1, kX, kX);
  CoherenceReport alone = analysis::coherence(self, {});
  EXPECT_EQ(alone.unresolved_contradictions.size(), 1u);
  EXPECT_FALSE(alone.is_equilibrium);
  EXPECT_EQ(alone.coherence_score, 1.0);
}

TEST(Coherence, OnlyContradictionsBetweenActiveConcepts) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY, ConceptStatus::Superseded)});
  add_relation(s, 1, kX, kY);
  add_relation(s, 2, kX, kZ);
  add_relation(s, 3, kX, kX, RelationType::Supports);
  CoherenceReport r = analysis::coherence(s, {});
  EXPECT_TRUE(r.unresolved_contradictions.empty());
  EXPECT_TRUE(r.is_equilibrium);
  EXPECT_EQ(r.concept_stability.size(), 1u);
}

TEST(Coherence, StabilityOfEveryActiveConcept) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY), concept_of(kZ)});
  s.concepts.at(kZ).status = ConceptStatus::Superseded;
  auto records = records_of({assert_op(kX), assert_op(kY), revise(kX), refine(kY), revise(kZ)});
  CoherenceReport r = analysis::coherence(s, records);
  ASSERT_EQ(r.concept_stability.size(), 2u);
  EXPECT_EQ(r.concept_stability.at(kX), analysis::concept_stability(records, kX));
  EXPECT_EQ(r.concept_stability.at(kY), analysis::concept_stability(records, kY));
  // (1 - 0.5) and (1 - 0), averaged and weighted, plus 0.7 for no contradiction.
  EXPECT_EQ(r.coherence_score, 0.7 + (1.5 / 2) * 0.3);
}

TEST(Coherence, ImportedIdsDifferingFromKeysCountOnceInTheMap) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY)});
  s.concepts.at(kY).id = kX;
  CoherenceReport r = analysis::coherence(s, records_of({revise(kX)}));
  ASSERT_EQ(r.concept_stability.size(), 1u);
  EXPECT_EQ(r.coherence_score, 0.7);
}

TEST(CoherenceTracker, MatchesCoherenceRecordByRecord) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY), concept_of(kZ)});
  add_relation(s, 1, kX, kY);
  auto records = records_of({assert_op(kX), revise(kX), refine(kY), revise(kY), relate(kX, kZ),
                             merge({kX, kZ}), revise(kZ), revise(kZ), refine(kX)});
  analysis::CoherenceTracker tracker;
  for (std::size_t k = 0; k < records.size(); ++k) {
    tracker.add(records[k]);
    CoherenceReport full = analysis::coherence(s, std::span(records).first(k + 1));
    analysis::CoherenceTracker::Measure m = tracker.measure(s);
    EXPECT_EQ(m.coherence_score, full.coherence_score) << k;
    EXPECT_EQ(m.contradiction_count, full.unresolved_contradictions.size());
  }
}

}  // namespace
}  // namespace korvale
