/*
 * Checks agm::check_agm_compliance field by field (closure, success, vacuity, consistency and the
 * minimality score) against knowledge states built by hand, and checks that agm::normalize_term
 * agrees with operations::normalize_term. The helpers write concepts, relations and nodes straight
 * into the state's maps without going through apply, so tests can build states that apply might
 * not produce, such as dangling references or parent cycles. Most tests are tables of named cases
 * run in a loop, with the name streamed into each expectation so a failure says which case broke.
 */
#include "korvale/agm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvale/error.h"
#include "korvale/operations.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

// Fixed identifiers that differ only in their last bytes. abc() never adds kMissing, so it serves
// as a dangling reference, though some success cases add it as the new concept of a merge, split
// or assert.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-00000000000b");
const ConceptId kC = id<ConceptId>("00000000-0000-4000-8000-00000000000c");
const ConceptId kMissing = id<ConceptId>("00000000-0000-4000-8000-0000000000ff");
const RelationId kR1 = id<RelationId>("00000000-0000-4000-8000-000000000101");
const RelationId kR2 = id<RelationId>("00000000-0000-4000-8000-000000000102");
const StructureNodeId kN1 = id<StructureNodeId>("00000000-0000-4000-8000-000000000201");
const StructureNodeId kN2 = id<StructureNodeId>("00000000-0000-4000-8000-000000000202");

// Shared expected results, compared with EXPECT_EQ against whole PostulateResult values.
const PostulateResult kSatisfied = postulate::Satisfied{};
const PostulateResult kNotApplicable = postulate::NotApplicable{};

PostulateResult violated(std::string reason) { return postulate::Violated{std::move(reason)}; }

// Writes straight into the concepts map and overwrites any concept already stored under cid, which
// lets later lines replace or adjust a concept from abc().
void add_concept(KnowledgeState& s, const ConceptId& cid, std::string term,
                 std::string definition = "d", ConceptStatus status = ConceptStatus::Active) {
  Concept c{cid, std::move(term), std::move(definition), 1.0, status, jan2(), {}};
  s.concepts[cid] = c;
}

// Defaults to Contradicts because the vacuity and consistency tests look only for that type.
// Neither end has to exist in the state.
void add_relation(KnowledgeState& s, const RelationId& rid, const ConceptId& from,
                  const ConceptId& to, RelationType type = RelationType::Contradicts) {
  Relation r;
  r.id = rid;
  r.from_concept = from;
  r.to_concept = to;
  r.relation_type = type;
  s.relations[rid] = r;
}

// The parent may name a node that is not in the map, or one that points back, which is how the
// parent-cycle case is built.
void add_node(KnowledgeState& s, const StructureNodeId& nid, std::optional<StructureNodeId> parent,
              std::vector<ConceptId> refs = {}) {
  StructureNode n;
  n.id = nid;
  n.title = "t";
  n.node_type = "section";
  n.parent = parent;
  n.concept_refs = std::move(refs);
  s.structure[nid] = n;
}

// Three Active concepts a, b, c with terms "a", "b", "c".
KnowledgeState abc() {
  KnowledgeState s;
  add_concept(s, kA, "a");
  add_concept(s, kB, "b");
  add_concept(s, kC, "c");
  return s;
}

// A neutral operation for tests where only the state after it matters. Its vacuity is
// NotApplicable, as the last check of the vacuity test shows.
const EvolutionOperation kReinforceA = op::Reinforce{kA, {}};

TEST(AgmReport, AssertIntoAnEmptyState) {
  const Concept concept_{kA, "alpha", "first", 1.0, ConceptStatus::Active, jan2(), {}};
  const EvolutionOperation assert_ = op::Assert{concept_};
  // Applying to an empty state, then checking the report against that same empty state as the
  // state before. ASSERT_TRUE stops the test if apply fails.
  auto applied = KnowledgeState{}.apply(assert_, ApplyCtx{});
  ASSERT_TRUE(applied);
  // Only vacuity is NotApplicable because the operation is not a Revise. The minimality score is
  // exactly 1.0 for a single assert into nothing.
  const AgmReport expected{kSatisfied, kSatisfied, kNotApplicable, kSatisfied, 1.0};
  EXPECT_EQ(agm::check_agm_compliance(KnowledgeState{}, assert_, applied->state), expected);
}

TEST(AgmReport, ClosureReasons) {
  struct Case {
    const char* name;
    KnowledgeState after;
    PostulateResult closure;
  };
  // When both ends are missing, the expected reason names from_concept, so the from end is checked
  // before the to end.
  KnowledgeState both_missing = abc();
  add_relation(both_missing, kR1, kMissing, kMissing);
  KnowledgeState to_missing = abc();
  add_relation(to_missing, kR1, kA, kMissing, RelationType::Supports);
  KnowledgeState cycle = abc();
  add_node(cycle, kN1, kN2);
  add_node(cycle, kN2, kN1);
  KnowledgeState dangling_ref = abc();
  add_node(dangling_ref, kN1, std::nullopt, {kA, kMissing});
  // Relations and node references that point to a Superseded concept still count as existing for
  // closure.
  KnowledgeState superseded_ends = abc();
  superseded_ends.concepts[kB].status = ConceptStatus::Superseded;
  add_relation(superseded_ends, kR1, kA, kB, RelationType::Supports);
  add_node(superseded_ends, kN1, std::nullopt, {kB});
  // Closure is judged on the state after the operation alone. The state before and the operation
  // are the same in every case. The cycle reason is matched character for character, including its
  // repeated prefix.
  const Case cases[] = {
      {"empty", KnowledgeState{}, kSatisfied},
      {"both ends missing", both_missing,
       violated("relation 00000000-0000-4000-8000-000000000101 references nonexistent "
                "from_concept 00000000-0000-4000-8000-0000000000ff")},
      {"to end missing", to_missing,
       violated("relation 00000000-0000-4000-8000-000000000101 references nonexistent "
                "to_concept 00000000-0000-4000-8000-0000000000ff")},
      {"parent cycle", cycle,
       violated("invalid structure: invalid structure: cycle detected in parent chain involving "
                "node 00000000-0000-4000-8000-000000000201")},
      {"missing reference", dangling_ref,
       violated("structure node 00000000-0000-4000-8000-000000000201 references nonexistent "
                "concept 00000000-0000-4000-8000-0000000000ff")},
      {"superseded ends", superseded_ends, kSatisfied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agm::check_agm_compliance(abc(), kReinforceA, c.after).closure, c.closure) << c.name;
  }
}

TEST(AgmReport, SuccessReasons) {
  struct Case {
    const char* name;
    EvolutionOperation operation;
    KnowledgeState after;
    PostulateResult success;
  };
  const std::string a = kA.to_string();
  const std::string b = kB.to_string();
  KnowledgeState revised = abc();
  revised.concepts[kA].definition = "new";
  // The copies are taken in order. merged_b_active is copied while B is still Active, and merged
  // then has A and B Superseded plus a new Active "ab" concept stored under kMissing.
  KnowledgeState merged = abc();
  merged.concepts[kA].status = ConceptStatus::Superseded;
  add_concept(merged, kMissing, "ab");
  KnowledgeState merged_b_active = merged;
  merged.concepts[kB].status = ConceptStatus::Superseded;
  // The merged term differs only in letter case, and the expected violation shows that this does
  // not count as a match.
  KnowledgeState merged_other_case = merged;
  merged_other_case.concepts[kMissing].term = "AB";
  KnowledgeState a_superseded = abc();
  a_superseded.concepts[kA].status = ConceptStatus::Superseded;
  // A is Superseded and only the "x" part exists, so a split into "x" and "y" finds "y" missing.
  KnowledgeState split = a_superseded;
  add_concept(split, kMissing, "x");
  // Only the id of the node and of the relation is set, which is enough for the success checks
  // that look them up.
  StructureNode node;
  node.id = kN1;
  KnowledgeState with_node = abc();
  add_node(with_node, kN1, std::nullopt);
  Relation relation;
  relation.id = kR1;
  KnowledgeState related = abc();
  add_relation(related, kR1, kA, kB);
  // In "assert found", the state after is the split state, where kMissing has the term "x" rather
  // than "z". The Assert case therefore passes on the id alone.
  const Concept asserted{kMissing, "z", "d", 1.0, ConceptStatus::Active, jan2(), {}};
  const op::Merge merge{{kA, kB}, "ab", "both", {}};
  const op::Split split_a{kA, {{"x", "1"}, {"y", "2"}}, {}};
  const Case cases[] = {
      {"assert found", op::Assert{asserted}, split, kSatisfied},
      {"assert missing", op::Assert{asserted}, abc(),
       violated("asserted concept " + kMissing.to_string() + " not found in result")},
      {"revise", op::Revise{kA, "new", {kB}, {}}, revised, kSatisfied},
      {"revise missing", op::Revise{kA, "new", {kB}, {}}, KnowledgeState{},
       violated("revised concept " + a + " not found in result")},
      {"revise other definition", op::Revise{kA, "new", {kB}, {}}, abc(),
       violated("revised concept " + a + " has definition 'd', expected 'new'")},
      {"retract still present", op::Retract{kA, {}}, abc(),
       violated("retracted concept " + a + " still present in result")},
      {"retract into empty", op::Retract{kA, {}}, KnowledgeState{}, kSatisfied},
      {"relate", op::Relate{relation}, related, kSatisfied},
      {"relate missing", op::Relate{relation}, abc(),
       violated("related relation " + kR1.to_string() + " not found in result")},
      {"restructure", op::Restructure{{}, {node}, ""}, with_node, kSatisfied},
      {"restructure nothing", op::Restructure{{}, {}, ""}, KnowledgeState{}, kSatisfied},
      {"restructure missing", op::Restructure{{}, {node}, ""}, abc(),
       violated("restructured node " + kN1.to_string() + " not found in result")},
      {"refine other definition", op::Refine{kA, "new", {}}, abc(),
       violated("refined concept " + a + " has definition 'd', expected 'new'")},
      {"refine missing", op::Refine{kA, "new", {}}, KnowledgeState{},
       violated("refined concept " + a + " not found in result")},
      {"merge", merge, merged, kSatisfied},
      {"merge source still active", merge, merged_b_active,
       violated("source concept " + b + " should be Superseded, got Active")},
      {"merge into empty", op::Merge{{kA, kB}, "a", "", {}}, KnowledgeState{},
       violated("merged concept 'a' not found as active in result")},
      {"merge term in other case", merge, merged_other_case,
       violated("merged concept 'ab' not found as active in result")},
      {"reinforce", kReinforceA, abc(), kSatisfied},
      {"reinforce superseded", kReinforceA, a_superseded,
       violated("reinforced concept " + a + " has status Superseded, expected Active")},
      {"reinforce missing", kReinforceA, KnowledgeState{},
       violated("reinforced concept " + a + " not found in result")},
      {"split missing", split_a, KnowledgeState{},
       violated("split concept " + a + " not found in result")},
      {"split still active", split_a, abc(),
       violated("split concept " + a + " should be Superseded, got Active")},
      {"split part missing", split_a, split,
       violated("split result concept 'y' not found as active in result")},
  };
  // Every success case is judged with abc() as the state before, whatever the state after is.
  for (const Case& c : cases) {
    EXPECT_EQ(agm::check_agm_compliance(abc(), c.operation, c.after).success, c.success)
        << c.name;
  }
}

TEST(AgmReport, VacuityNeedsAContradictsRelationAcrossTheConflictSet) {
  // Pins the reason's length at 138 characters, so any change to the wording fails here first.
  const PostulateResult no_conflict = violated(
      "no Contradicts relations found between revised concept and conflict_set; Revise without "
      "real conflict should be Refine (vacuity postulate)");
  ASSERT_EQ(std::get<postulate::Violated>(no_conflict).reason.size(), 138u);
  struct Case {
    const char* name;
    std::vector<ConceptId> conflict_set;
    // Each triple is from, to and type. Their ids are assigned in order, starting at kR1.
    std::vector<std::tuple<ConceptId, ConceptId, RelationType>> relations;
    PostulateResult vacuity;
  };
  // Direction does not matter, and only Contradicts counts. The relation must join the revised
  // concept to a member of the conflict set. With A in its own set, only a self-relation
  // qualifies.
  const Case cases[] = {
      {"no relations", {kB}, {}, no_conflict},
      {"empty conflict set", {}, {{kA, kB, RelationType::Contradicts}}, no_conflict},
      {"member to concept", {kB}, {{kB, kA, RelationType::Contradicts}}, kSatisfied},
      {"concept to member", {kC, kB}, {{kA, kB, RelationType::Contradicts}}, kSatisfied},
      {"other type", {kB}, {{kA, kB, RelationType::Tension}}, no_conflict},
      {"outside the set", {kB}, {{kA, kC, RelationType::Contradicts}}, no_conflict},
      {"itself in the set, relation outside", {kA}, {{kA, kC, RelationType::Contradicts}},
       no_conflict},
      {"itself in the set, relation to itself", {kA}, {{kA, kA, RelationType::Contradicts}},
       kSatisfied},
  };
  for (const Case& c : cases) {
    KnowledgeState before = abc();
    RelationId rid = kR1;
    for (const auto& [from, to, type] : c.relations) {
      add_relation(before, rid, from, to, type);
      // Bumps the last byte so each relation gets a distinct id: the second one gets 0x02, the
      // same id as kR2.
      rid.uuid.bytes[15]++;
    }
    const EvolutionOperation revise = op::Revise{kA, "new", c.conflict_set, {}};
    // The state after is a plain abc() in every case, so only the relations of the state before
    // decide the outcome.
    EXPECT_EQ(agm::check_agm_compliance(before, revise, abc()).vacuity, c.vacuity) << c.name;
  }
  EXPECT_EQ(agm::check_agm_compliance(abc(), kReinforceA, abc()).vacuity, kNotApplicable);
}

// The same Revise is judged twice. It is satisfied against the state it was applied to, but not
// when the applied state is passed as the state before, so vacuity has to read the state before.
TEST(AgmReport, VacuityJudgesTheStateBefore) {
  KnowledgeState before = abc();
  add_relation(before, kR1, kB, kA);
  const EvolutionOperation revise = op::Revise{kA, "new", {kB}, {}};
  auto applied = before.apply(revise, ApplyCtx{});
  ASSERT_TRUE(applied);
  EXPECT_EQ(agm::check_agm_compliance(before, revise, applied->state).vacuity, kSatisfied);
  EXPECT_NE(agm::check_agm_compliance(applied->state, revise, applied->state).vacuity, kSatisfied);
}

// kR1 (c to b) is added before kR2 (a to b), and the message names kR1's ends in from-to order.
TEST(AgmReport, ConsistencyNamesTheFirstContradictionBetweenActiveConcepts) {
  KnowledgeState after = abc();
  add_relation(after, kR1, kC, kB);
  add_relation(after, kR2, kA, kB);
  EXPECT_EQ(agm::check_agm_compliance(KnowledgeState{}, kReinforceA, after).consistency,
            violated("active concepts " + kC.to_string() + " and " + kB.to_string() +
                     " have a Contradicts relation"));
  // Making B Superseded removes both contradictions, because only pairs of Active concepts are
  // reported.
  after.concepts[kB].status = ConceptStatus::Superseded;
  EXPECT_EQ(agm::check_agm_compliance(KnowledgeState{}, kReinforceA, after).consistency,
            kSatisfied);
  // Replaces kR1 with a self-relation on A and kR2 with a relation to a missing concept. The
  // self-relation is reported with A named twice, and the kR2 relation is not reported.
  add_relation(after, kR1, kA, kA);
  add_relation(after, kR2, kC, kMissing);
  EXPECT_EQ(agm::check_agm_compliance(KnowledgeState{}, kReinforceA, after).consistency,
            violated("active concepts " + kA.to_string() + " and " + kA.to_string() +
                     " have a Contradicts relation"));
}

// Retracting one of three concepts gives 1 - 1/3. The second check shows the report copies the
// operations score exactly.
TEST(AgmReport, MinimalityIsTheRawScore) {
  KnowledgeState after = abc();
  after.concepts.erase(kA);
  const EvolutionOperation retract = op::Retract{kA, {}};
  const AgmReport report = agm::check_agm_compliance(abc(), retract, after);
  EXPECT_EQ(report.minimality_score, 1.0 - 1.0 / 3.0);
  EXPECT_EQ(report.minimality_score, operations::compute_minimality(abc(), retract, after));
}

// Inputs include padding spaces, a decomposed e with a combining acute accent, a Greek capital
// sigma at the end of a word, and an empty string. The last check shows trimming, composition and
// lowercasing together.
TEST(AgmNormalizeTerm, IsTheEngineTermKey) {
  for (const char* term : {"  Caf\u0065\u0301 ", "\u039f\u03a3", "ASCII", ""}) {
    EXPECT_EQ(agm::normalize_term(term), operations::normalize_term(term));
  }
  EXPECT_EQ(agm::normalize_term(" \u00c9t\u00c9 "), "\u00e9t\u00e9");
}

}  // namespace
}  // namespace korvale
