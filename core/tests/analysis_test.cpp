/*
 * Tests the analysis functions over evolution records and knowledge states: per-concept stability,
 * epistemic direction, coherence and its incremental tracker, impact radius, source analytics,
 * relation analytics and argumentation status. Small builders turn operations into records and
 * concepts, relations and structure nodes into states, so each test states its input in a few
 * lines and compares whole reports or single fields. Many expectations pin exact doubles and
 * orderings, so a change to weighting, tie-breaking or sort order in the analysis code fails here.
 * CoherenceTracker is checked against the batch coherence function after every added record.
 */
#include "korvale/analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

// Distinct fixed concept ids shared by the stability, direction and coherence tests.
const ConceptId kX = id<ConceptId>("00000000-0000-4000-8000-000000000001");
const ConceptId kY = id<ConceptId>("00000000-0000-4000-8000-000000000002");
const ConceptId kZ = id<ConceptId>("00000000-0000-4000-8000-000000000003");

// Only the operation is set; the other record fields keep their defaults, and the source overload
// further down builds on this one.
EvolutionRecord record(EvolutionOperation operation) {
  EvolutionRecord r;
  r.operation = std::move(operation);
  return r;
}

// The definition is a parameter so the arc tests can see which text each step recorded; the term
// is fixed because no test here reads it.
op::Assert assert_op(const ConceptId& c, std::string definition = "def") {
  Concept concept_;
  concept_.id = c;
  concept_.term = "term";
  concept_.definition = std::move(definition);
  return op::Assert{concept_};
}

// Defaults to Supports, a type the coherence tests show is never counted as a contradiction.
op::Relate relate(const ConceptId& from, const ConceptId& to,
                  RelationType type = RelationType::Supports) {
  Relation r;
  r.from_concept = from;
  r.to_concept = to;
  r.relation_type = type;
  return op::Relate{r};
}

// The trailing fields stay empty; a test that needs a conflict set fills it in afterwards.
op::Revise revise(const ConceptId& c, std::string definition = "revised") {
  return op::Revise{c, std::move(definition), {}, {}};
}
op::Refine refine(const ConceptId& c, std::string definition = "refined") {
  return op::Refine{c, std::move(definition), {}};
}
// Ids may repeat, which one stability test uses to check that a concept is touched once per
// record.
op::Merge merge(std::vector<ConceptId> ids) { return op::Merge{std::move(ids), "m", "md", {}}; }

// Records keep the operations' order, so a record's index is its position here; arc steps, trend
// windows and latencies are all measured in these indices.
std::vector<EvolutionRecord> records_of(std::vector<EvolutionOperation> operations) {
  std::vector<EvolutionRecord> records;
  for (auto& o : operations) records.push_back(record(std::move(o)));
  return records;
}

// The term is the id's own string, so every concept gets a distinct term.
Concept concept_of(const ConceptId& c, ConceptStatus status = ConceptStatus::Active) {
  Concept k;
  k.id = c;
  k.term = c.to_string();
  k.status = status;
  return k;
}

// Concepts are keyed by id, so a repeated id keeps only the last concept.
KnowledgeState state_of(std::vector<Concept> concepts) {
  KnowledgeState s;
  for (Concept& c : concepts) s.concepts.insert_or_assign(c.id, std::move(c));
  return s;
}

// Only the last byte of the relation id comes from key, so calls with different keys add distinct
// relations and a reused key replaces the earlier one. The coherence tests expect contradictions
// listed in key order. Contradicts is the default because those tests count contradictions.
void add_relation(KnowledgeState& s, std::uint8_t key, const ConceptId& from, const ConceptId& to,
                  RelationType type = RelationType::Contradicts) {
  Relation r = relate(from, to, type).relation;
  r.id.uuid.bytes[15] = key;
  s.relations.insert_or_assign(r.id, r);
}

// With no records every metric keeps its default; records that never touch the concept change only
// records_since_last_change, which then equals the record count, 3.
TEST(ConceptStability, EmptyAndUntouched) {
  const StabilityMetrics none;
  EXPECT_EQ(analysis::concept_stability({}, kX), none);
  auto records = records_of({assert_op(kY), refine(kY), revise(kY)});
  StabilityMetrics untouched = none;
  untouched.records_since_last_change = 3;
  EXPECT_EQ(analysis::concept_stability(records, kX), untouched);
}

// Each touching record adds an arc step holding its record index, an operation name and the new
// definition; relate and reinforce change no definition and carry none.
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
  // 0.2 is one revise among five transitions, the same ratio that gives 0.5 for an assert plus a
  // revise in the coherence test below.
  EXPECT_EQ(m.volatility, 0.2);
  // The last record touches kX, so no records follow its last change.
  EXPECT_EQ(m.records_since_last_change, 0u);
}

TEST(ConceptStability, RepeatsTouchOnceAndCreatedConceptsNotAtAll) {
  op::Revise with_conflict = revise(kY);
  with_conflict.conflict_set = {kX};
  // kX appears twice in the merge and is both ends of the relate, yet each record yields one step.
  // Naming kX only in the revise's conflict set does not touch it, and neither do the split of kY
  // or the restructure.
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
  // The split at index 3 is kY's last touch; the two records after it give 2.
  EXPECT_EQ(y.records_since_last_change, 2u);
  EXPECT_EQ(y.semantic_version, std::make_pair(1u, 0u));
}

// Letters map to operations on kX: a assert, f refine, v revise, s split; any other letter is
// skipped.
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
  // The expectations break ties in the order Broadening, Deepening, Restructuring: "afv" ties all
  // three and gives Broadening, "fv" ties refine with revise and gives Deepening, and an empty
  // history gives Broadening.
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
  // Each ratio is that kind's share of all records, here one of three each.
  EXPECT_EQ(r.assert_ratio, 1.0 / 3.0);
  EXPECT_EQ(r.refine_ratio, 1.0 / 3.0);
  EXPECT_EQ(r.revise_ratio, 1.0 / 3.0);
  // An empty history gives the default report whatever the window.
  EXPECT_EQ(analysis::epistemic_direction({}, 3), DirectionReport{});
}

TEST(EpistemicDirection, Windows) {
  using Trend = std::vector<std::pair<std::uint64_t, Direction>>;
  // Refine and revise tie at 2/5 each, so the whole history reads as Deepening.
  auto records = by_kind("affvv");
  const Trend whole{{0, Direction::Deepening}};
  // A window of 0, or one at least as long as the history, yields a single trend entry starting at
  // record 0.
  for (std::uint64_t w : {0u, 5u, 6u, 1000u}) {
    EXPECT_EQ(analysis::epistemic_direction(records, w).trend, whole) << w;
  }
  DirectionReport two = analysis::epistemic_direction(records, 2);
  // Window 2 gives "af" at 0, an assert/refine tie read as Broadening, and "fv" at 2, read as
  // Deepening; the lone fifth record fills no window and gets no entry.
  EXPECT_EQ(two.trend, (Trend{{0, Direction::Broadening}, {2, Direction::Deepening}}));
  EXPECT_EQ(two.revise_ratio, 0.4);  // the dropped fifth record still counts
  // With window 1 every record gets its own entry.
  EXPECT_EQ(analysis::epistemic_direction(records, 1).trend.size(), 5u);
  EXPECT_EQ(analysis::direction_name(Direction::Restructuring), "Restructuring");
}

TEST(Coherence, EmptyState) {
  CoherenceReport r = analysis::coherence(KnowledgeState{}, {});
  EXPECT_EQ(r, CoherenceReport{});
  // An empty state counts as fully coherent and in equilibrium.
  EXPECT_EQ(r.coherence_score, 1.0);
  EXPECT_TRUE(r.is_equilibrium);
}

TEST(Coherence, Scores) {
  KnowledgeState two = state_of({concept_of(kX), concept_of(kY)});
  add_relation(two, 1, kX, kY);
  CoherenceReport r = analysis::coherence(two, {});
  // The scores here fit 0.7 × (1 − contradictions ÷ concept pairs) + 0.3 × mean stability, never
  // below 0, where an untouched concept has stability 1. Two concepts form one pair; one
  // contradiction uses it up, leaving 0.3.
  EXPECT_EQ(r.coherence_score, 0.3);
  EXPECT_FALSE(r.is_equilibrium);
  EXPECT_EQ(r.unresolved_contradictions, (std::vector{std::make_pair(kX, kY)}));
  add_relation(two, 2, kY, kX);
  add_relation(two, 3, kX, kY);
  // Three contradictions on one pair give 0.7 × (1 − 3) + 0.3 = −1.1, reported as 0.0.
  EXPECT_EQ(analysis::coherence(two, {}).coherence_score, 0.0);
  // Each Contradicts relation is listed as its own (from, to) pair in relation-id order, with
  // repeats kept.
  EXPECT_EQ(analysis::coherence(two, {}).unresolved_contradictions,
            (std::vector{std::make_pair(kX, kY), std::make_pair(kY, kX), std::make_pair(kX, kY)}));

  KnowledgeState three = state_of({concept_of(kX), concept_of(kY), concept_of(kZ)});
  add_relation(three, 1, kX, kZ);
  // Three concepts form three pairs, so 0.7 × (1 − 1/3) + 0.3 ≈ 0.7667.
  EXPECT_EQ(analysis::coherence(three, {}).coherence_score, 0.7666666666666666);

  KnowledgeState self = state_of({concept_of(kX)});
  add_relation(self, 1, kX, kX);
  CoherenceReport alone = analysis::coherence(self, {});
  EXPECT_EQ(alone.unresolved_contradictions.size(), 1u);
  EXPECT_FALSE(alone.is_equilibrium);
  // A lone concept has no pairs, so its self contradiction is listed and breaks equilibrium but
  // leaves the score at 1.0.
  EXPECT_EQ(alone.coherence_score, 1.0);
}

TEST(Coherence, OnlyContradictionsBetweenActiveConcepts) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY, ConceptStatus::Superseded)});
  add_relation(s, 1, kX, kY);
  add_relation(s, 2, kX, kZ);
  add_relation(s, 3, kX, kX, RelationType::Supports);
  CoherenceReport r = analysis::coherence(s, {});
  // The contradictions reaching superseded kY and absent kZ are skipped, and the self relation is
  // Supports.
  EXPECT_TRUE(r.unresolved_contradictions.empty());
  EXPECT_TRUE(r.is_equilibrium);
  // Only Active concepts get a stability entry.
  EXPECT_EQ(r.concept_stability.size(), 1u);
}

TEST(Coherence, StabilityOfEveryActiveConcept) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY), concept_of(kZ)});
  s.concepts.at(kZ).status = ConceptStatus::Superseded;
  auto records = records_of({assert_op(kX), assert_op(kY), revise(kX), refine(kY), revise(kZ)});
  CoherenceReport r = analysis::coherence(s, records);
  ASSERT_EQ(r.concept_stability.size(), 2u);
  // Each entry equals a direct concept_stability call over the same records; superseded kZ's
  // revise adds no entry.
  EXPECT_EQ(r.concept_stability.at(kX), analysis::concept_stability(records, kX));
  EXPECT_EQ(r.concept_stability.at(kY), analysis::concept_stability(records, kY));
  // (1 - 0.5) and (1 - 0), averaged and weighted, plus 0.7 for no contradiction.
  EXPECT_EQ(r.coherence_score, 0.7 + (1.5 / 2) * 0.3);
}

TEST(Coherence, ImportedIdsDifferingFromKeysCountOnceInTheMap) {
  KnowledgeState s = state_of({concept_of(kX), concept_of(kY)});
  // The concept stored under key kY now carries id kX, so both map entries report under kX.
  s.concepts.at(kY).id = kX;
  CoherenceReport r = analysis::coherence(s, records_of({revise(kX)}));
  ASSERT_EQ(r.concept_stability.size(), 1u);
  // kX's only touch is a revise, so its volatility is 1 and stability 0, leaving just the 0.7
  // share for a state without contradictions.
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
    // After every add the tracker must match a full coherence run over the records added so far,
    // with exact double equality.
    CoherenceReport full = analysis::coherence(s, std::span(records).first(k + 1));
    analysis::CoherenceTracker::Measure m = tracker.measure(s);
    EXPECT_EQ(m.coherence_score, full.coherence_score) << k;
    EXPECT_EQ(m.contradiction_count, full.unresolved_contradictions.size());
  }
}

// Impact radius, source analytics, relation analytics and argumentation.

// Identifiers ascend with their letter.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-00000000000b");
const ConceptId kC = id<ConceptId>("00000000-0000-4000-8000-00000000000c");
const ConceptId kD = id<ConceptId>("00000000-0000-4000-8000-00000000000d");
const ConceptId kE = id<ConceptId>("00000000-0000-4000-8000-00000000000e");
const ConceptId kF = id<ConceptId>("00000000-0000-4000-8000-00000000000f");
// Never added as a concept; used for relations with a missing end.
const ConceptId kMissing = id<ConceptId>("00000000-0000-4000-8000-0000000000ff");

using Ids = std::vector<ConceptId>;

// A state under construction; relation ids ascend in the order they are added.
class StateBuilder {
 public:
  // Repeated calls overwrite by id, so a later call sets a concept's status. The term is the last
  // two characters of the 36-character id string.
  StateBuilder& concepts(const Ids& ids, ConceptStatus status = ConceptStatus::Active) {
    for (const ConceptId& cid : ids) {
      Concept c;
      c.id = cid;
      c.term = cid.to_string().substr(34);
      c.status = status;
      state_.concepts[cid] = c;
    }
    return *this;
  }
  StateBuilder& relate(const ConceptId& from, const ConceptId& to,
                       RelationType type = RelationType::DerivesFrom) {
    Relation r;
    // The two leading bytes hold the relation count, high byte first, over random bytes; beyond
    // 65,535 relations the count would wrap and the order would no longer follow insertion.
    r.id = RelationId{Uuid::new_v4()};
    r.id.uuid.bytes[0] = static_cast<std::uint8_t>(state_.relations.size() >> 8);
    r.id.uuid.bytes[1] = static_cast<std::uint8_t>(state_.relations.size());
    r.from_concept = from;
    r.to_concept = to;
    r.relation_type = type;
    state_.relations[r.id] = r;
    return *this;
  }
  // The title is the id string itself, and refs may repeat.
  StateBuilder& node(const std::string& nid, const Ids& refs) {
    StructureNode n;
    n.id = id<StructureNodeId>(nid);
    n.title = nid;
    n.concept_refs = refs;
    state_.structure[n.id] = n;
    return *this;
  }
  const KnowledgeState& get() const { return state_; }

 private:
  KnowledgeState state_;
};

const std::string kN1 = "00000000-0000-4000-8000-0000000000e1";
const std::string kN2 = "00000000-0000-4000-8000-0000000000e2";
const std::string kN3 = "00000000-0000-4000-8000-0000000000e3";

std::vector<StructureNodeId> nodes(const std::vector<std::string>& ids) {
  std::vector<StructureNodeId> out;
  for (const std::string& n : ids) out.push_back(id<StructureNodeId>(n));
  return out;
}

// Impact radius.

struct ImpactCase {
  const char* name;
  ConceptId root;
  Ids downstream;
  std::uint64_t radius;
};

// Downstream concepts are compared as an ordered vector, so the report must list them by ascending
// id rather than in discovery order, as the three-cycle middle case shows.
void expect_impact(const KnowledgeState& state, const std::vector<ImpactCase>& cases) {
  for (const ImpactCase& c : cases) {
    ImpactReport report = analysis::impact_radius(state, c.root);
    EXPECT_EQ(report.downstream_concepts, c.downstream) << c.name;
    EXPECT_EQ(report.radius, c.radius) << c.name;
  }
}

TEST(ImpactRadius, DerivationChainsAndDiamonds) {
  // E derives from B, B from A.
  expect_impact(StateBuilder().concepts({kA, kB, kE}).relate(kE, kB).relate(kB, kA).get(),
                {{"chain root", kA, {kB, kE}, 2},
                 {"chain middle", kB, {kE}, 1},
                 {"chain leaf", kE, {}, 0}});
  // B and D derive from A; F from both.
  expect_impact(StateBuilder()
                    .concepts({kA, kB, kD, kF})
                    .relate(kB, kA)
                    .relate(kD, kA)
                    .relate(kF, kB)
                    .relate(kF, kD)
                    .get(),
                {{"diamond", kA, {kB, kD, kF}, 2}});
  // A repeated relation still counts its child once.
  expect_impact(StateBuilder().concepts({kA, kB}).relate(kB, kA).relate(kB, kA).get(),
                {{"repeated relation", kA, {kB}, 1}});
}

TEST(ImpactRadius, CyclesAreCutWhereFirstMet) {
  expect_impact(StateBuilder().concepts({kA, kB}).relate(kA, kB).relate(kB, kA).get(),
                {{"two-cycle", kA, {kB}, 1}});
  expect_impact(StateBuilder().concepts({kA}).relate(kA, kA).get(), {{"self", kA, {}, 0}});
  // B from A, C from B, A from C.
  expect_impact(
      StateBuilder().concepts({kA, kB, kC}).relate(kB, kA).relate(kC, kB).relate(kA, kC).get(),
      {{"three-cycle", kA, {kB, kC}, 2}, {"three-cycle middle", kB, {kA, kC}, 2}});
  // B and C derive from A and from each other, D from C. Children are explored
  // from the highest id down, so the cycle is cut at B (depth 0, C 1, A 2);
  // from the lowest up it would be cut at C and give 3.
  expect_impact(StateBuilder()
                    .concepts({kA, kB, kC, kD})
                    .relate(kB, kA)
                    .relate(kC, kA)
                    .relate(kC, kB)
                    .relate(kB, kC)
                    .relate(kD, kC)
                    .get(),
                {{"cut by exploration order", kA, {kB, kC, kD}, 2}});
}

TEST(ImpactRadius, FollowsEveryStatusAndOnlyDerivesFrom) {
  KnowledgeState state = StateBuilder()
                             .concepts({kA, kD})
                             .concepts({kB}, ConceptStatus::Superseded)
                             .relate(kB, kA)
                             .relate(kD, kA, RelationType::Contradicts)
                             .relate(kD, kB, RelationType::Supports)
                             .relate(kE, kMissing)
                             .get();
  // A superseded child is still followed, while D's Contradicts and Supports relations are not. A
  // root absent from the concepts still has children, and kE counts although it is no concept
  // either.
  expect_impact(state, {{"superseded child", kA, {kB}, 1}, {"missing root", kMissing, {kE}, 1}});
}

TEST(ImpactRadius, AffectedStructureListsEachNodeOnce) {
  KnowledgeState state = StateBuilder()
                             .concepts({kA, kB, kC})
                             .relate(kB, kA)
                             .node(kN3, {kC})
                             .node(kN2, {kB, kB})
                             .node(kN1, {kA, kB})
                             .get();
  // kN1 refers to A and B and kN2 to B twice, yet each node appears once; kN3 refers only to C,
  // which is not downstream of A. The nodes come out as kN1, kN2 although they were added in
  // reverse.
  EXPECT_EQ(analysis::impact_radius(state, kA).affected_structure, nodes({kN1, kN2}));
  EXPECT_EQ(analysis::impact_radius(state, kC).affected_structure, nodes({kN3}));
  // The root's own references count too, so C finds its node while its radius stays 0.
  EXPECT_EQ(analysis::impact_radius(state, kC).radius, 0u);
}

TEST(ImpactRadius, LongChainNeedsNoDeepRecursion) {
  constexpr std::uint32_t kLength = 100'000;
  KnowledgeState state;
  std::vector<ConceptId> chain(kLength);
  for (std::uint32_t i = 0; i < kLength; ++i) {
    // The last four bytes hold i, high byte first, so ids ascend with i along the chain.
    chain[i].uuid.bytes[12] = static_cast<std::uint8_t>(i >> 24);
    chain[i].uuid.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    chain[i].uuid.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    chain[i].uuid.bytes[15] = static_cast<std::uint8_t>(i);
  }
  for (std::uint32_t i = 1; i < kLength; ++i) {
    Relation r;
    // Each relation reuses its from concept's bytes as its id, unique per link. The type keeps its
    // default, which the expected radius shows the walk follows.
    r.id.uuid = chain[i].uuid;
    r.from_concept = chain[i];
    r.to_concept = chain[i - 1];
    state.relations.emplace(r.id, r);
  }
  ImpactReport report = analysis::impact_radius(state, chain[0]);
  // The chain is 99,999 links deep, so a walk that recursed once per level would nest that many
  // calls.
  EXPECT_EQ(report.radius, kLength - 1);
  EXPECT_EQ(report.downstream_concepts, Ids(chain.begin() + 1, chain.end()));
}

// Source analytics.

EvolutionRecord record(OperationSource source, EvolutionOperation operation) {
  EvolutionRecord r = record(std::move(operation));
  r.source = source;
  return r;
}

constexpr OperationSource kExplicit = OperationSource::UserExplicit;
constexpr OperationSource kImplicit = OperationSource::UserImplicit;
constexpr OperationSource kEnrichment = OperationSource::SystemEnrichment;
constexpr OperationSource kRestructure = OperationSource::SystemRestructure;

using Latencies = std::vector<std::pair<ConceptId, std::uint32_t>>;

TEST(SourceAnalytics, EnrichmentConfirmedLater) {
  std::vector<EvolutionRecord> records = {
      record(kEnrichment, assert_op(kA)),
      record(kImplicit, op::Refine{kA, "d", {}}),
      record(kExplicit, op::Reinforce{kA, {}}),
  };
  SourceReport report = analysis::source_analytics(records);
  // Latency runs from the enrichment at record 0 to the first UserExplicit touch at record 2; the
  // implicit refine in between does not confirm.
  EXPECT_EQ(report.confirmation_latency, (Latencies{{kA, 2}}));
  EXPECT_EQ(report.override_count, 1u);
  EXPECT_EQ(report.reinforce_count, 1u);
  // A is the only touched concept and it has an explicit touch, giving 1.0.
  EXPECT_EQ(report.user_verified_ratio, 1.0);
  // Every record is counted under its source.
  EXPECT_EQ(report.source_distribution,
            (std::map<OperationSource, std::uint64_t>{{kExplicit, 1}, {kImplicit, 1},
                                                      {kEnrichment, 1}}));
}

TEST(SourceAnalytics, LatencyRunsFromLatestEnrichmentAndConfirmsOnce) {
  std::vector<EvolutionRecord> records = {
      record(kExplicit, op::Reinforce{kA, {}}),       // 0: no enrichment pending yet
      record(kEnrichment, op::Refine{kA, "d", {}}),   // 1
      record(kImplicit, op::Refine{kA, "d", {}}),     // 2
      record(kRestructure, op::Restructure{}),        // 3
      record(kEnrichment, op::Refine{kA, "e", {}}),   // 4
      record(kExplicit, op::Retract{kA, {}}),         // 5: confirms, 1 after 4
      record(kExplicit, op::Reinforce{kA, {}}),       // 6: nothing pending
  };
  SourceReport report = analysis::source_analytics(records);
  EXPECT_EQ(report.confirmation_latency, (Latencies{{kA, 1}}));
  // Both reinforces count, including the one with no enrichment pending.
  EXPECT_EQ(report.reinforce_count, 2u);
  EXPECT_EQ(report.source_distribution.at(kRestructure), 1u);
}

TEST(SourceAnalytics, RelateTouchesBothEndsInOrder) {
  SourceReport crossed = analysis::source_analytics(std::vector{
      record(kEnrichment, relate(kA, kB)), record(kExplicit, relate(kB, kA))});
  // The explicit relate confirms its from end B, then its to end A, each one record after the
  // enrichment that touched both; two overrides are expected.
  EXPECT_EQ(crossed.confirmation_latency, (Latencies{{kB, 1}, {kA, 1}}));
  EXPECT_EQ(crossed.override_count, 2u);

  SourceReport self = analysis::source_analytics(std::vector{
      record(kEnrichment, assert_op(kA)), record(kExplicit, relate(kA, kA))});
  // A self relation touches A once, so A gets a single latency entry.
  EXPECT_EQ(self.confirmation_latency, (Latencies{{kA, 1}}));
}

TEST(SourceAnalytics, MergeTouchesItsSourcesOnly) {
  op::Merge merge{{kA, kB}, "merged", "d", {}};
  SourceReport report = analysis::source_analytics(std::vector{
      record(kImplicit, assert_op(kC)), record(kExplicit, merge)});
  // The touched concepts are C, by an implicit assert, and the merge sources A and B, by an
  // explicit merge; 2 of 3 are user verified and the merged concept is not counted.
  EXPECT_EQ(report.user_verified_ratio, 2.0 / 3.0);
}

TEST(SourceAnalytics, RatioWithoutUserExplicitTouches) {
  struct Case {
    const char* name;
    std::vector<EvolutionRecord> records;
  };
  // The ratio is 0 whenever no concept has a UserExplicit touch, including no records at all; an
  // explicit Restructure touches no concept.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"implicit and restructure", {record(kImplicit, assert_op(kA)),
                                    record(kRestructure, op::Split{kA, {}, {}})}},
      {"restructure only", {record(kExplicit, op::Restructure{})}},
  };
  for (const Case& c : cases) {
    SourceReport report = analysis::source_analytics(c.records);
    EXPECT_EQ(report.user_verified_ratio, 0.0) << c.name;
    EXPECT_TRUE(report.confirmation_latency.empty()) << c.name;
    EXPECT_EQ(report.override_count, 0u) << c.name;
  }
  EXPECT_TRUE(analysis::source_analytics({}).source_distribution.empty());
}

// Relation analytics.

TEST(RelationAnalytics, CentralityAndClusters) {
  RelationReport report = analysis::relation_analytics(
      StateBuilder().concepts({kA, kB, kE}).relate(kA, kB, RelationType::Tension).get());
  // Only A and B share a live relation. The centralities here fit degree ÷ (2 × active concepts),
  // so 1 ÷ (2 × 3) = 1/6; the two literals are the same double.
  EXPECT_EQ(report.concept_centrality,
            (std::map<ConceptId, double>{{kA, 0.16666666666666666}, {kB, 1.0 / 6}, {kE, 0.0}}));
  // Clusters are connected components over live relations; isolated E forms its own.
  EXPECT_EQ(report.clusters, (std::vector<Ids>{{kA, kB}, {kE}}));
  EXPECT_TRUE(report.dead_relations.empty());
}

TEST(RelationAnalytics, RelationsWithAnEndNotActiveAreDead) {
  StateBuilder b;
  b.concepts({kA, kB}).concepts({kC}, ConceptStatus::Superseded);
  b.concepts({kD}, ConceptStatus::Coexisting);
  // A→C reaches superseded C, B→kMissing a missing end and D→A starts at Coexisting D, so all
  // three are dead; only the last relation, A→B, joins two Active concepts.
  b.relate(kA, kC).relate(kB, kMissing, RelationType::Contradicts).relate(kD, kA);
  b.relate(kA, kB, RelationType::Contradicts);
  const KnowledgeState& state = b.get();
  RelationReport report = analysis::relation_analytics(state);
  std::vector<RelationId> first_three;
  // Relations iterate in id order, which is insertion order here, so dropping the last id leaves
  // the three dead relations in report order.
  for (const auto& [rid, r] : state.relations) first_three.push_back(rid);
  first_three.pop_back();
  EXPECT_EQ(report.dead_relations, first_three);
  // The type distribution still counts dead relations.
  EXPECT_EQ(report.type_distribution,
            (std::map<RelationType, std::uint64_t>{{RelationType::DerivesFrom, 2},
                                                   {RelationType::Contradicts, 2}}));
  // Only Active concepts are scored: 1 ÷ (2 × 2) = 0.25.
  EXPECT_EQ(report.concept_centrality, (std::map<ConceptId, double>{{kA, 0.25}, {kB, 0.25}}));
  EXPECT_EQ(report.clusters, (std::vector<Ids>{{kA, kB}}));
}

TEST(RelationAnalytics, RepeatedAndSelfRelations) {
  RelationReport both_ways = analysis::relation_analytics(
      StateBuilder().concepts({kA, kB}).relate(kA, kB).relate(kB, kA).get());
  // Two relations give each end degree 2, and 2 ÷ 4 = 0.5.
  EXPECT_EQ(both_ways.concept_centrality, (std::map<ConceptId, double>{{kA, 0.5}, {kB, 0.5}}));
  EXPECT_EQ(both_ways.clusters, (std::vector<Ids>{{kA, kB}}));

  RelationReport self =
      analysis::relation_analytics(StateBuilder().concepts({kA, kB}).relate(kB, kB).get());
  // A self relation counts at both of B's ends, 2 ÷ 4, yet joins B to no other concept, so A and B
  // stay separate clusters and the relation is live.
  EXPECT_EQ(self.concept_centrality, (std::map<ConceptId, double>{{kA, 0.0}, {kB, 0.5}}));
  EXPECT_EQ(self.clusters, (std::vector<Ids>{{kA}, {kB}}));
  EXPECT_TRUE(self.dead_relations.empty());
}

TEST(RelationAnalytics, ClustersLargestFirstThenBySmallestMember) {
  KnowledgeState state = StateBuilder()
                             .concepts({kA, kB, kC, kD, kE, kF})
                             .relate(kF, kE, RelationType::Supports)
                             .relate(kD, kF, RelationType::Supports)
                             .relate(kB, kC, RelationType::Supports)
                             .get();
  // Clusters are ordered larger first, then by their smallest member, with members ascending; the
  // loop checks that repeated calls give the same order.
  const std::vector<Ids> expected = {{kD, kE, kF}, {kB, kC}, {kA}};
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(analysis::relation_analytics(state).clusters, expected);
  }
}

TEST(RelationAnalytics, EmptyShapes) {
  // With no concepts both ends are missing, so the single relation is dead and nothing is scored
  // or clustered.
  RelationReport no_concepts =
      analysis::relation_analytics(StateBuilder().relate(kA, kB).get());
  EXPECT_TRUE(no_concepts.concept_centrality.empty());
  EXPECT_TRUE(no_concepts.clusters.empty());
  EXPECT_EQ(no_concepts.dead_relations.size(), 1u);

  RelationReport no_relations =
      analysis::relation_analytics(StateBuilder().concepts({kA, kB}).get());
  EXPECT_TRUE(no_relations.type_distribution.empty());
  // Without relations every concept is its own cluster, in id order.
  EXPECT_EQ(no_relations.clusters, (std::vector<Ids>{{kA}, {kB}}));
}

// Argumentation.

struct ArgumentationCase {
  const char* name;
  KnowledgeState state;
  Ids attacked;
  Ids grounded;
};

TEST(ArgumentationStatus, AttacksAreMutual) {
  using T = RelationType;
  // Each Contradicts relation between two Active concepts marks both ends attacked; other types
  // and relations with an inactive or missing end are ignored. The attacked list ascends by id,
  // and the grounded and uncontested lists hold the Active concepts never attacked. In the chain
  // every concept is attacked, so nothing is grounded.
  const std::vector<ArgumentationCase> cases = {
      {"none", StateBuilder().concepts({kA}, ConceptStatus::Superseded).get(), {}, {}},
      {"one attack", StateBuilder().concepts({kA, kB, kE}).relate(kA, kB, T::Contradicts).get(),
       {kA, kB}, {kE}},
      {"repeated both ways",
       StateBuilder()
           .concepts({kA, kB, kE})
           .relate(kB, kA, T::Contradicts)
           .relate(kA, kB, T::Contradicts)
           .get(),
       {kA, kB}, {kE}},
      {"inactive or missing end",
       StateBuilder()
           .concepts({kA})
           .concepts({kB}, ConceptStatus::Superseded)
           .relate(kA, kB, T::Contradicts)
           .relate(kMissing, kA, T::Contradicts)
           .get(),
       {}, {kA}},
      {"self attack", StateBuilder().concepts({kA, kB}).relate(kA, kA, T::Contradicts).get(),
       {kA}, {kB}},
      {"other types",
       StateBuilder()
           .concepts({kA, kB})
           .relate(kA, kB, T::DerivesFrom)
           .relate(kA, kB, T::Tension)
           .relate(kB, kA, T::Contrasts)
           .get(),
       {}, {kA, kB}},
      {"chain",
       StateBuilder()
           .concepts({kA, kB, kD})
           .relate(kA, kB, T::Contradicts)
           .relate(kB, kD, T::Contradicts)
           .get(),
       {kA, kB, kD}, {}},
  };
  for (const ArgumentationCase& c : cases) {
    ArgumentationReport report = analysis::argumentation_status(c.state);
    EXPECT_EQ(report.attacked, c.attacked) << c.name;
    EXPECT_EQ(report.grounded_extension, c.grounded) << c.name;
    EXPECT_EQ(report.uncontested, c.grounded) << c.name;
    EXPECT_TRUE(report.defended.empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvale
