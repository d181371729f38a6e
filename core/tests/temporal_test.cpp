/*
 * Tests the temporal queries over a list of evolution records: the state at an index, the diff and
 * the state pair between two indices, histories per concept and per term, and the convergence
 * trajectory. History applies operations one at a time from an empty state. It chains each record
 * to the previous chain hash, stamps record k with jan2 plus k nanoseconds, and keeps every state
 * along the way as the reference. Each query is compared with those kept states or with a direct
 * recomputation, and the index and ordering error messages are checked.
 */
#include "korvale/temporal.h"

#include <gtest/gtest.h>

#include "korvale/operations.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::jan2;

// A history made by applying operations to an empty state, keeping every state.
struct History {
  // The state after the last applied operation.
  KnowledgeState state;
  // records[k] and states[k] are the record and the state produced by the k-th operation.
  std::vector<EvolutionRecord> records;
  std::vector<KnowledgeState> states;

  void apply(EvolutionOperation operation) {
    // The first record chains from a default Hash, and each later one from the previous record's
    // chain hash.
    const Hash previous = records.empty() ? Hash{} : records.back().chain_hash;
    // Using the record index as nanoseconds gives each record a distinct timestamp, which the
    // snapshot tests check.
    const auto nanos = static_cast<std::uint32_t>(records.size());
    auto applied = state.apply(operation, ApplyCtx{previous, jan2(nanos), {}});
    // An ASSERT in a void helper only returns from apply, so the calling test keeps running after
    // a failure.
    ASSERT_TRUE(applied) << applied.error().display();
    state = std::move(applied->state);
    records.push_back(std::move(applied->record));
    states.push_back(state);
  }
  ConceptId add(std::string term, std::string definition = "def") {
    // Concept::make supplies the id, which is returned so later operations can name the concept.
    Concept c = Concept::make(std::move(term), std::move(definition));
    apply(op::Assert{c});
    return c.id;
  }
  // The id of the first concept of the state with this term.
  ConceptId find(std::string_view term) const {
    // Scans state.concepts in map order, so with repeated terms the first in that order wins; if
    // none match, it records a failure and returns a default id.
    for (const auto& [id, c] : state.concepts) {
      if (c.term == term) return id;
    }
    ADD_FAILURE() << "no concept " << term;
    return {};
  }
  void relate(const ConceptId& from, const ConceptId& to, RelationType type) {
    Relation r;
    // Each relation gets a fresh id, and the fields not set here keep their defaults.
    r.id = RelationId::new_v4();
    r.from_concept = from;
    r.to_concept = to;
    r.relation_type = type;
    apply(op::Relate{r});
  }
};

bool same(const KnowledgeState& a, const KnowledgeState& b) {
  // Compares contents only, ignoring cached hashes.
  return a.concepts == b.concepts && a.relations == b.relations && a.structure == b.structure;
}

std::string error_of(const auto& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(StateAt, IndexOutOfRange) {
  // Index checks come before any replay, and the message quotes the index and the record count.
  EXPECT_EQ(error_of(temporal::state_at({}, {}, 0)),
            "conflict detected: index 0 out of range (records len = 0)");
  History h;
  for (auto term : {"a", "b", "c"}) h.add(term);
  EXPECT_EQ(error_of(temporal::state_at({}, h.records, 3)),
            "conflict detected: index 3 out of range (records len = 3)");
  // UINT64_MAX is printed in full, neither wrapped nor truncated.
  EXPECT_EQ(error_of(temporal::state_at({}, h.records, UINT64_MAX)),
            "conflict detected: index 18446744073709551615 out of range (records len = 3)");
}

TEST(StateAt, ReproducesEveryState) {
  History h;
  ConceptId a = h.add("a");
  ConceptId b = h.add("b");
  h.apply(op::Merge{{a, b}, "ab", "merged", {}});
  ConceptId ab = h.find("ab");
  h.apply(op::Split{ab, {{"x", "dx"}, {"y", "dy"}}, {}});
  h.apply(op::Refine{h.find("x"), "new", {}});
  h.apply(op::Retract{h.find("y"), RetractionReason::UserExplicit});
  // state_at(k) is the state after record k, so its hash and its cached_hash must both equal that
  // record's resulting hash.
  for (std::size_t k = 0; k < h.records.size(); ++k) {
    auto state = temporal::state_at({}, h.records, k);
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(state->state_hash(), h.records[k].resulting_state_hash);
    EXPECT_EQ(state->cached_hash, h.records[k].resulting_state_hash);
    EXPECT_TRUE(same(*state, h.states[k]));
  }
}

TEST(StateAt, RecordsFromAnotherStartFailFromTheFirstMissingConcept) {
  History other;
  ConceptId x = other.add("x");
  ConceptId y = other.add("y");
  History h;
  h.add("a");
  // Appends a record from the other history and swaps its operation for a Revise of x, which does
  // not exist in h's start state.
  h.records.push_back(other.records[0]);
  h.records.back().operation = op::Revise{x, "changed", {y}, {}};
  // Index 0 stops before the foreign record, so it succeeds.
  EXPECT_EQ(error_of(temporal::state_at({}, h.records, 0)), "ok");
  // Replay fails at the missing concept x, and range_diff and convergence_trajectory pass on the
  // same error.
  EXPECT_EQ(error_of(temporal::state_at({}, h.records, 1)),
            EngineError::concept_not_found(x).display());
  EXPECT_EQ(error_of(temporal::range_diff({}, h.records, 0, 1)),
            EngineError::concept_not_found(x).display());
  EXPECT_EQ(error_of(temporal::convergence_trajectory({}, h.records, 0)),
            EngineError::concept_not_found(x).display());
  // From the state the records were made on, they apply.
  EXPECT_EQ(error_of(temporal::state_at(other.state, h.records, 1)), "ok");
}

TEST(RangeDiff, ErrorsInOrder) {
  History h;
  h.add("a");
  h.add("b");
  const std::string order = "conflict detected: from_index 2 > to_index 1";
  // The order check comes first, even with no records at all.
  EXPECT_EQ(error_of(temporal::range_diff({}, {}, 2, 1)), order);
  EXPECT_EQ(error_of(temporal::range_diff({}, h.records, 2, 1)), order);
  // With from 3 out of range, the from index is reported; with 0 to 2, the to index is.
  EXPECT_EQ(error_of(temporal::range_diff({}, h.records, 3, 4)),
            "conflict detected: index 3 out of range (records len = 2)");
  EXPECT_EQ(error_of(temporal::range_diff({}, h.records, 0, 2)),
            "conflict detected: index 2 out of range (records len = 2)");
}

TEST(RangeDiff, DiffOfTheTwoStates) {
  History h;
  ConceptId a = h.add("a");
  ConceptId b = h.add("b");
  h.relate(a, b, RelationType::Supports);
  h.apply(op::Retract{a, RetractionReason::UserExplicit});
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Equal indices give an empty diff.
    EXPECT_EQ(temporal::range_diff({}, h.records, i, i).value(), StateDiff{});
    for (std::uint64_t j = i; j < 4; ++j) {
      // range_diff must equal diff::diff of the two kept states, and range_states must return
      // those states themselves.
      EXPECT_EQ(temporal::range_diff({}, h.records, i, j).value(), diff::diff(h.states[i], h.states[j]));
      auto states = temporal::range_states({}, h.records, i, j).value();
      EXPECT_TRUE(same(states.first, h.states[i]));
      EXPECT_TRUE(same(states.second, h.states[j]));
    }
  }
}

TEST(ConceptHistory, NamesOfOneConcept) {
  History h;
  Concept x = Concept::make("x", "first");
  x.confidence = 0.4;
  h.apply(op::Assert{x});
  ConceptId y = h.add("y");
  h.apply(op::Refine{x.id, "second", {}});
  h.relate(x.id, y, RelationType::Supports);
  h.apply(op::Reinforce{x.id, {}});
  h.apply(op::Retract{x.id, RetractionReason::UserExplicit});
  // Only records that touch x appear: the Relate at index 3 and y's Assert do not. The Assert
  // snapshot carries the definition and a confidence of 1.0, not the 0.4 set on x. Refine carries
  // only the new definition, and Reinforce and Retract carry neither.
  const std::vector<ConceptSnapshot> expected{
      {0, "assert", "first", 1.0, jan2(0)},
      {2, "refine", "second", std::nullopt, jan2(2)},
      {4, "reinforce", std::nullopt, std::nullopt, jan2(4)},
      {5, "retract", std::nullopt, std::nullopt, jan2(5)},
  };
  EXPECT_EQ(temporal::concept_history(h.records, x.id), expected);
  EXPECT_EQ(temporal::concept_history(h.records, y),
            (std::vector<ConceptSnapshot>{{1, "assert", "def", 1.0, jan2(1)}}));
  // No records give an empty history.
  EXPECT_TRUE(temporal::concept_history({}, x.id).empty());
}

TEST(ConceptHistory, MergeListingAConceptTwice) {
  History h;
  ConceptId x = h.add("x");
  ConceptId y = h.add("y");
  EvolutionRecord merge = h.records[0];
  // x named twice in one Merge still yields a single merge_source entry, with no definition or
  // confidence.
  merge.operation = op::Merge{{x, y, x}, "m", "md", {}};
  h.records.push_back(merge);
  auto history = temporal::concept_history(h.records, x);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].operation_type, "merge_source");
  EXPECT_EQ(history[1].definition, std::nullopt);
  EXPECT_EQ(history[1].confidence, std::nullopt);
}

// Reduces snapshots to (record index, operation type) pairs for compact comparison.
std::vector<std::pair<std::uint64_t, std::string>> steps(const std::vector<ConceptSnapshot>& h) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const ConceptSnapshot& s : h) out.emplace_back(s.record_index, s.operation_type);
  return out;
}
using Steps = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(ConceptHistoryByTerm, NormalizedTermAndMerge) {
  History h;
  ConceptId x = h.add("Straße");
  ConceptId y = h.add("y");
  h.apply(op::Refine{x, "d2", {}});
  h.apply(op::Merge{{x, y}, "straße", "merged", {}});
  h.apply(op::Refine{h.find("straße"), "d3", {}});
  // The term is trimmed and compared without case, but ß does not fold to ss: "STRASSE" matches
  // nothing while "STRAßE" matches "Straße".
  EXPECT_EQ(steps(temporal::concept_history_by_term(h.records, " \tSTRASSE ")), Steps{});
  // The history follows the term through the merge into a new concept with a matching term, then
  // through that concept's Refine; y's Assert at index 1 is left out.
  EXPECT_EQ(steps(temporal::concept_history_by_term(h.records, "  STRAßE\n")),
            (Steps{{0, "assert"}, {2, "refine"}, {3, "merge_source"}, {4, "refine"}}));
  EXPECT_TRUE(temporal::concept_history_by_term(h.records, "z").empty());
  EXPECT_TRUE(temporal::concept_history_by_term({}, "y").empty());
}

TEST(ConceptHistoryByTerm, SplitParts) {
  History h;
  ConceptId x = h.add("x");
  h.apply(op::Split{x, {{"x", "part x"}, {"y", "part y"}}, {}});
  ConceptId part_x;
  for (const auto& [id, c] : h.state.concepts) {
    // The split keeps the term x on a part with a new id, told apart here from the original id.
    if (c.term == "x" && id != x) part_x = id;
  }
  ConceptId part_y = h.find("y");
  h.apply(op::Refine{part_y, "y2", {}});
  h.apply(op::Reinforce{part_x, {}});
  // Term x lists the original's Assert, the Split and the x part's Reinforce. The y part's Refine
  // appears only under y, with no Assert record of its own.
  EXPECT_EQ(steps(temporal::concept_history_by_term(h.records, "x")),
            (Steps{{0, "assert"}, {1, "split"}, {3, "reinforce"}}));
  EXPECT_EQ(steps(temporal::concept_history_by_term(h.records, "y")), (Steps{{2, "refine"}}));
}

TEST(ConceptHistoryByTerm, ReassertedTermAndSharedRecordsInDiscoveryOrder) {
  History h;
  ConceptId first = h.add("t");
  ConceptId other = h.add("o");
  h.apply(op::Retract{first, RetractionReason::UserExplicit});
  ConceptId second = h.add("T");
  h.apply(op::Refine{second, "r", {}});
  // After the first t is retracted, asserting T continues the same term's history.
  EXPECT_EQ(steps(temporal::concept_history_by_term(h.records, "t")),
            (Steps{{0, "assert"}, {2, "retract"}, {3, "assert"}, {4, "refine"}}));
  // One record naming both carriers lists them in the order they were found,
  // whatever the order the record names them in.
  EvolutionRecord merge = h.records[0];
  // The Merge names both carriers of t, in the order second then first.
  merge.operation = op::Merge{{second, other, first}, "m", "md", {}};
  h.records.push_back(merge);
  auto history = temporal::concept_history_by_term(h.records, "t");
  // Four earlier entries plus one merge_source entry for each carrier.
  ASSERT_EQ(history.size(), 6u);
  // The copied record keeps the jan2(0) timestamp of records[0].
  EXPECT_EQ(history[4], (ConceptSnapshot{5, "merge_source", {}, {}, jan2(0)}));
  // Repeating the query gives an identical list.
  EXPECT_EQ(history, temporal::concept_history_by_term(h.records, "t"));
}

// The trajectory as its definition computes it, over every prefix of the records.
std::vector<CoherenceSnapshot> trajectory_by_prefixes(const History& h, std::uint64_t window) {
  std::vector<CoherenceSnapshot> points;
  for (std::size_t k = 0; k < h.records.size(); ++k) {
    // The first k+1 records, ending with the record that produced states[k].
    auto prefix = std::span(h.records).first(k + 1);
    CoherenceReport c = analysis::coherence(h.states[k], prefix);
    // Start of the last window records of the prefix, with window 0 keeping the whole prefix. For
    // k = 4 and window 3, u = 5 - 3 = 2, so records 2 to 4 are used.
    const std::uint64_t u = window == 0 ? 0 : (k + 1) - std::min<std::uint64_t>(window, k + 1);
    Direction d = analysis::epistemic_direction(prefix.subspan(u), window).direction;
    // Each point holds the index, the coherence score, the number of unresolved contradictions,
    // the concept count and the direction.
    points.push_back(
        {k, c.coherence_score, c.unresolved_contradictions.size(), h.states[k].concepts.size(), d});
  }
  return points;
}

TEST(ConvergenceTrajectory, EmptyAndAssertsOnly) {
  // No records give an empty trajectory, not an error.
  EXPECT_TRUE(temporal::convergence_trajectory({}, {}, 0).value().empty());
  History h;
  for (auto term : {"a", "b", "c"}) h.add(term);
  auto points = temporal::convergence_trajectory({}, h.records, 0).value();
  ASSERT_EQ(points.size(), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) {
    // Asserts alone keep coherence at 1.0 with no contradictions, count k+1 concepts, and are
    // judged Broadening.
    EXPECT_EQ(points[k], (CoherenceSnapshot{k, 1.0, 0, k + 1, Direction::Broadening}));
  }
}

TEST(ConvergenceTrajectory, MatchesTheDefinitionBitForBit) {
  History h;
  ConceptId a = h.add("a");
  ConceptId b = h.add("b");
  ConceptId c = h.add("c");
  h.relate(a, b, RelationType::Contradicts);
  h.relate(b, c, RelationType::Contradicts);
  h.apply(op::Refine{a, "a2", {}});
  h.apply(op::Revise{a, "a3", {b}, {}});
  h.apply(op::Revise{c, "c2", {a}, {}});
  h.apply(op::Merge{{a, c}, "ac", "merged", {}});
  h.apply(op::Split{b, {{"b1", "x"}, {"b2", "y"}, {"b3", "z"}}, {}});
  h.apply(op::Retract{h.find("b3"), RetractionReason::UserExplicit});
  h.apply(op::Reinforce{h.find("ac"), {}});
  // There are 12 records, so windows 11, 12 and 1000 fall one short of, equal to and beyond the
  // history length.
  for (std::uint64_t window : {0u, 1u, 2u, 3u, 11u, 12u, 1000u}) {
    SCOPED_TRACE(window);
    auto points = temporal::convergence_trajectory({}, h.records, window).value();
    EXPECT_EQ(points, trajectory_by_prefixes(h, window));
  }
  auto counts = temporal::convergence_trajectory({}, h.records, 1).value();
  // The concept count includes every concept in the map: the Merge at 8 adds one, the Split at 9
  // into three adds three, and only the Retract at 10 lowers it.
  EXPECT_EQ(counts[8].concept_count, counts[7].concept_count + 1);   // merge
  EXPECT_EQ(counts[9].concept_count, counts[8].concept_count + 3);   // split
  EXPECT_EQ(counts[10].concept_count, counts[9].concept_count - 1);  // retract
  // Index 5 is the Refine and index 6 the first Revise.
  EXPECT_EQ(counts[5].direction, Direction::Deepening);
  EXPECT_EQ(counts[6].direction, Direction::Restructuring);
  // Indices 3 and 4 are the two Contradicts relations, each adding one unresolved contradiction.
  EXPECT_EQ(counts[3].contradiction_count, 1u);
  EXPECT_EQ(counts[4].contradiction_count, 2u);
}

}  // namespace
}  // namespace korvale
