/*
 * Exercises KnowledgeState::apply for Assert, Revise, Refine, Reinforce, Retract, Relate,
 * Restructure, Merge and Split. It covers the order in which each operation's checks fire and
 * their exact messages, shows that a refused operation leaves the state unchanged, and checks each
 * operation's effects on concepts, relations and structure nodes, along with the justification it
 * records. Helpers build states directly through put, bypassing apply, and apply_ok unwraps
 * results. Generated ids are recomputed here with derive_uuid over the prior state hash and the
 * operation's inputs, pinning which inputs feed each id. Record tests replay a chain and compare
 * hashes and serialized states.
 */
#include "korvale/knowledge_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvale/operations.h"
#include "korvale/serialization.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

// Fixed ids keep derived ids and hashes repeatable across runs; kMissing is never put into any
// state, so every lookup of it fails.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-0000000000a1");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-0000000000b1");
const ConceptId kG = id<ConceptId>("00000000-0000-4000-8000-0000000000c1");
const ConceptId kS = id<ConceptId>("00000000-0000-4000-8000-0000000000d1");
const ConceptId kX = id<ConceptId>("00000000-0000-4000-8000-0000000000e1");
const ConceptId kMissing = id<ConceptId>("00000000-0000-4000-8000-0000000000f1");
const RelationId kR1 = id<RelationId>("00000000-0000-4000-8000-000000000101");
const RelationId kR2 = id<RelationId>("00000000-0000-4000-8000-000000000102");
const RelationId kR3 = id<RelationId>("00000000-0000-4000-8000-000000000103");
const RelationId kR4 = id<RelationId>("00000000-0000-4000-8000-000000000104");
const StructureNodeId kN1 = id<StructureNodeId>("00000000-0000-4000-8000-000000000201");
const StructureNodeId kN2 = id<StructureNodeId>("00000000-0000-4000-8000-000000000202");
const StructureNodeId kN3 = id<StructureNodeId>("00000000-0000-4000-8000-000000000203");
const StructureNodeId kN4 = id<StructureNodeId>("00000000-0000-4000-8000-000000000204");

// Non-finite confidences drive the finiteness checks of Assert and Relate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A fixed timestamp keeps records and derived ids repeatable; prev is the chain hash the new
// record links back to.
ApplyCtx at(UtcInstant t, Hash prev = {}) {
  return ApplyCtx{prev, t, OperationSource::UserExplicit};
}

// The definition ends with the id text's last two characters (substr(34) of the 36-character
// form), e.g. "def of a1" for kA, so fixture definitions differ.
Concept concept_of(ConceptId id, std::string term, ConceptStatus status = ConceptStatus::Active,
                   double confidence = 1.0) {
  return Concept{
      id, std::move(term), "def of " + id.to_string().substr(34), confidence, status, jan2(), {}};
}

// Relations made here have the same shape Merge and Split give their generated DerivesFrom
// relations, which the effect tests compare against.
Relation relation(RelationId id, ConceptId from, ConceptId to,
                  RelationType type = RelationType::DerivesFrom) {
  return Relation{id, from, to, type, {}, 1.0, std::nullopt, std::nullopt};
}

// Nodes default to position 0 with no parent, so two default nodes collide as root siblings.
StructureNode node(StructureNodeId id, std::vector<ConceptId> refs, std::uint32_t position = 0,
                   std::optional<StructureNodeId> parent = std::nullopt, std::string title = "t") {
  return StructureNode{id, std::move(title), "section", parent, position, Hash{}, std::move(refs)};
}

// Writes straight into the maps, replacing any entry with the same id and skipping apply's checks,
// so tests can set up states apply would refuse, such as a DerivesFrom cycle.
void put(KnowledgeState& s, Concept c) { s.concepts[c.id] = std::move(c); }
void put(KnowledgeState& s, Relation r) { s.relations[r.id] = std::move(r); }
void put(KnowledgeState& s, StructureNode n) { s.structure[n.id] = std::move(n); }

// Active alpha, beta, gamma; Superseded sigma; Coexisting xi; beta derives from
// alpha and gamma from beta.
KnowledgeState fixture() {
  KnowledgeState s;
  put(s, concept_of(kA, "alpha"));
  put(s, concept_of(kB, "beta"));
  put(s, concept_of(kG, "gamma"));
  put(s, concept_of(kS, "sigma", ConceptStatus::Superseded));
  put(s, concept_of(kX, "xi", ConceptStatus::Coexisting));
  put(s, relation(kR1, kB, kA));
  put(s, relation(kR2, kG, kB));
  return s;
}

// On failure it records a test failure and returns the input state with an empty record, so the
// calling test keeps running.
Applied apply_ok(const KnowledgeState& s, const EvolutionOperation& operation,
                 UtcInstant t = jan2(7)) {
  auto result = s.apply(operation, at(t));
  if (!result) {
    ADD_FAILURE() << "apply failed: " << result.error().display();
    return Applied{s, {}};
  }
  return std::move(*result);
}

std::string id_text(const ConceptId& c) { return c.to_string(); }

// ---------------------------------------------------------------------------
// The frame and the record chain.

TEST(Apply, WorkedExampleRecord) {
  // A fixed concept and instant whose record hashes are pinned as hex; any change to hashing or
  // serialization shows up here.
  Concept alpha{id<ConceptId>("00000000-0000-4000-8000-000000000001"),
                "alpha",
                "first letter",
                1.0,
                ConceptStatus::Active,
                jan2(500'000'000),
                {}};
  auto result = KnowledgeState{}.apply(op::Assert{alpha}, at(UtcInstant{1704164646, 0}));
  ASSERT_TRUE(result);
  const EvolutionRecord& r = result->record;
  // Even when applied to an empty state, the prior hash is that state's computed hash, not a
  // default Hash.
  EXPECT_EQ(r.prior_state_hash.to_hex(),
            "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a");
  EXPECT_EQ(r.resulting_state_hash.to_hex(),
            "c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee");
  // The returned state already carries its resulting hash in cached_hash.
  EXPECT_EQ(result->state.cached_hash, r.resulting_state_hash);
  // Asserting a concept into an empty state is an Expansion with both scores 1.0 and no structure
  // delta.
  EXPECT_EQ(r.justification,
            (OperationJustification{AgmType::Expansion, 1.0, 1.0, std::nullopt, {}}));
  serialization::Buffer buffer;
  operations::write_chain_hash_input(buffer, r);
  const std::string input(buffer.view());
  // The chain-hash input length is pinned as well, so a layout change in write_chain_hash_input is
  // caught apart from the hash.
  EXPECT_EQ(input.size(), 691u);
  EXPECT_EQ(r.chain_hash.to_hex(),
            "cf4b37bdcc426a00452ebe18f98b812dae2e9ecafb5d79173447d3d3d6d62ecb");
  EXPECT_EQ(r.operation, EvolutionOperation(op::Assert{alpha}));
  EXPECT_EQ(r.source, OperationSource::UserExplicit);
}

TEST(Apply, TakesTheCurrentTimeWithoutATimestamp) {
  // With no timestamp in the context, apply stamps the record with the current time, which is
  // bracketed here by two readings of now().
  const UtcInstant before = UtcInstant::now();
  auto result =
      KnowledgeState{}.apply(op::Assert{concept_of(kA, "alpha")},
                             ApplyCtx{Hash{}, std::nullopt, OperationSource::UserImplicit});
  ASSERT_TRUE(result);
  EXPECT_LE(before, result->record.timestamp);
  EXPECT_LE(result->record.timestamp, UtcInstant::now());
  EXPECT_EQ(result->record.source, OperationSource::UserImplicit);
}

TEST(Apply, ReplayReproducesStatesAndChainHashes) {
  KnowledgeState s;
  std::vector<EvolutionRecord> records;
  std::vector<Hash> states{s.state_hash()};
  // Each step links to the previous record's chain_hash, or to Hash{} for the first step, and
  // keeps the state hash after every step.
  auto step = [&](const EvolutionOperation& operation) {
    Hash prev = records.empty() ? Hash{} : records.back().chain_hash;
    auto result = s.apply(operation, ApplyCtx{prev, std::nullopt, OperationSource::UserImplicit});
    ASSERT_TRUE(result) << result.error().display();
    s = std::move(result->state);
    records.push_back(std::move(result->record));
    states.push_back(s.state_hash());
  };
  step(op::Assert{concept_of(kA, "alpha")});
  step(op::Assert{concept_of(kB, "beta")});
  step(op::Assert{concept_of(kG, "gamma")});
  step(op::Relate{relation(kR3, kA, kG, RelationType::Supports)});
  // Restructure must carry the current structure hash to be accepted.
  step(op::Restructure{s.structure_hash(), {node(kN1, {kA, kB, kG})}, "outline"});
  step(op::Merge{{kA, kB}, "ab", "merged", {{3, "x"}}});
  // Merge leaves the merged concept at the end of a node's references, so back() is its id for the
  // Split that follows.
  ConceptId merged = s.structure.at(kN1).concept_refs.back();
  step(op::Split{merged, {{"a2", "p"}, {"b2", "q"}}, {}});
  step(op::Reinforce{kG, {}});

  KnowledgeState replayed;
  Hash prev;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EvolutionRecord& r = records[i];
    // Replay passes each record's own timestamp and source; with those, every hash comes out the
    // same.
    auto result = replayed.apply(r.operation, ApplyCtx{prev, r.timestamp, r.source});
    ASSERT_TRUE(result) << i << ": " << result.error().display();
    EXPECT_EQ(result->record.prior_state_hash, states[i]);
    EXPECT_EQ(result->record.resulting_state_hash, r.resulting_state_hash) << i;
    EXPECT_EQ(result->record.chain_hash, r.chain_hash) << i;
    EXPECT_EQ(operations::recompute_chain_hash(r, prev), r.chain_hash) << i;
    // Record ids are fresh on every apply; since the chain hashes still match, the id does not
    // enter the chain hash.
    EXPECT_NE(result->record.id, r.id);
    replayed = std::move(result->state);
    prev = r.chain_hash;
  }
  // The replayed state serializes byte for byte like the original.
  EXPECT_EQ(serialization::canonical_serialize(replayed), serialization::canonical_serialize(s));
}

// Verified replay already holds the hash of the state it applies to and passes it
// in; the result is apply's, and the hash is taken as given, not computed again.
TEST(Apply, WithAKnownPriorHash) {
  const KnowledgeState s = fixture();
  const EvolutionOperation merge = op::Merge{{kA, kB}, "ab", "both", {{1, "e"}}};
  const Applied plain = apply_ok(s, merge);
  // The prior hash passed here equals what apply computes itself, so the outcome must match
  // apply's.
  auto known = knowledge_state::apply_with_prior(s, s.state_hash(), merge, at(jan2(7)));
  ASSERT_TRUE(known);
  EXPECT_EQ(serialization::canonical_serialize(known->state),
            serialization::canonical_serialize(plain.state));
  EXPECT_EQ(known->state.cached_hash, plain.state.cached_hash);
  // Only the record id may differ, so it is copied over before whole records are compared.
  known->record.id = plain.record.id;
  EXPECT_EQ(known->record, plain.record);

  // Merged ids are derived from the prior hash, so passing Hash{} changes the merged concept and
  // with it the resulting state hash.
  auto given = knowledge_state::apply_with_prior(s, Hash{}, merge, at(jan2(7)));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->record.prior_state_hash, Hash{});
  EXPECT_NE(given->record.resulting_state_hash, plain.record.resulting_state_hash);
}

// ---------------------------------------------------------------------------
// Checks, in order, with their messages; a failure leaves the state as it was.

struct CheckCase {
  const char* name;
  EvolutionOperation operation;
  std::string message;
};

// Applies each case to the same untouched state and compares canonical serializations before and
// after, showing a refused operation changes nothing.
void expect_failures(const KnowledgeState& s, const std::vector<CheckCase>& cases) {
  const std::string before = serialization::canonical_serialize(s);
  for (const CheckCase& c : cases) {
    auto result = s.apply(c.operation, at(jan2()));
    if (result) {
      ADD_FAILURE() << c.name << ": succeeded";
      continue;
    }
    EXPECT_EQ(result.error().display(), c.message) << c.name;
    EXPECT_EQ(serialization::canonical_serialize(s), before) << c.name;
  }
}

// Builds the message for an operation on a concept that is not Active.
std::string not_active(std::string_view verb, const ConceptId& c, std::string_view status,
                       std::string_view participle) {
  return "conflict detected: cannot " + std::string(verb) + " concept " + id_text(c) +
         " with status " + std::string(status) + "; only Active concepts can be " +
         std::string(participle);
}

TEST(ApplyChecks, Assert) {
  // kA is already present, yet the NaN confidence is reported, so the confidence check runs before
  // the id check.
  Concept nan = concept_of(kA, "new", ConceptStatus::Active, kNaN);
  const std::string not_finite =
      "invalid confidence: concept " + id_text(kA) + " confidence is not finite: ";
  // A negative NaN is still reported as NaN, while negative infinity keeps its sign as -inf.
  Concept neg_zero_nan = concept_of(kMissing, "new", ConceptStatus::Active, -kNaN);
  // The cases fix the order: confidence first, then id presence (Superseded ids count), then the
  // term clash. A padded, upper-case ALPHA clashes with alpha, and a new concept's own Superseded
  // status does not spare it from clashing with Active beta.
  expect_failures(
      fixture(),
      {
          {"NaN before present id", op::Assert{nan}, not_finite + "NaN"},
          {"inf", op::Assert{concept_of(kA, "new", ConceptStatus::Active, kInf)},
           not_finite + "inf"},
          {"-inf", op::Assert{concept_of(kA, "new", ConceptStatus::Active, -kInf)},
           not_finite + "-inf"},
          {"negative NaN", op::Assert{neg_zero_nan},
           "invalid confidence: concept " + id_text(kMissing) + " confidence is not finite: NaN"},
          {"present id before clash", op::Assert{concept_of(kA, "alpha")},
           "concept already exists: " + id_text(kA)},
          {"present Superseded id", op::Assert{concept_of(kS, "other")},
           "concept already exists: " + id_text(kS)},
          {"case and space", op::Assert{concept_of(kMissing, " ALPHA\t")},
           "duplicate term: concept with term ' ALPHA\t' already exists"},
          {"new concept not Active",
           op::Assert{concept_of(kMissing, "Beta", ConceptStatus::Superseded)},
           "duplicate term: concept with term 'Beta' already exists"},
      });
  // A precomposed and a decomposed spelling of the same word clash, so the comparison key also
  // evens out composition.
  KnowledgeState composed;
  put(composed, concept_of(kA, "caf\u00e9"));
  expect_failures(composed, {{"composition", op::Assert{concept_of(kB, "Cafe\u0301")},
                              "duplicate term: concept with term 'Cafe\u0301' already exists"}});
}

// A stored term and a new one clash exactly when their comparison keys are
// equal, whatever the stored term's white space, case, script or length.
TEST(ApplyChecks, AssertClashesOnEqualKeysOfStoredTerms) {
  // The long term is two spaces, A, seventy b's and a trailing space, which tests comparison keys
  // on longer input.
  const std::string long_term = "  A" + std::string(70, 'b') + " ";
  const std::pair<std::string, std::string> cases[] = {
      {"\t\n\v\f\r Alpha \r", "alpha"},  {"ALPHA", "alpha "},  {"al pha", "alpha"},
      {"   ", ""},                          {"", " "},              {"\x1f" "alpha", "alpha"},
      {long_term, "a" + std::string(70, 'b')}, {long_term, "ab"},   {"\u212A", "k"},
      {"Stra\u00DFe", "strasse"},           {"\u00A0alpha", "alpha"}, {"x\u0085", "x"},
  };
  for (const auto& [stored, added] : cases) {
    KnowledgeState s;
    put(s, concept_of(kA, stored));
    // The expected outcome comes from normalize_term itself, so the test checks that apply clashes
    // exactly on key equality rather than pinning each key.
    const bool clash = operations::normalize_term(stored) == operations::normalize_term(added);
    auto result = s.apply(op::Assert{concept_of(kB, added)}, at(jan2()));
    EXPECT_EQ(!result, clash) << "'" << stored << "' and '" << added << "'";
  }
}

// For Revise, the status check fires before the empty-conflict_set check, as the Superseded case
// with an empty set shows. A conflict_set with a missing member reports that member by id.
TEST(ApplyChecks, ReviseRefineReinforceRetract) {
  expect_failures(
      fixture(),
      {
          {"revise missing", op::Revise{kMissing, "d", {kA}, {}},
           "concept not found: " + id_text(kMissing)},
          {"revise Superseded, empty set", op::Revise{kS, "d", {}, {}},
           not_active("Revise", kS, "Superseded", "revised")},
          {"revise empty set", op::Revise{kA, "d", {}, {}},
           "conflict detected: Revise requires a non-empty conflict_set; use Refine for "
           "non-conflicting updates"},
          {"revise missing member after present", op::Revise{kA, "d", {kB, kMissing, kX}, {}},
           "concept not found: " + id_text(kMissing)},
          {"refine missing", op::Refine{kMissing, "d", {}},
           "concept not found: " + id_text(kMissing)},
          {"refine Coexisting", op::Refine{kX, "d", {}},
           not_active("Refine", kX, "Coexisting", "refined")},
          {"reinforce missing", op::Reinforce{kMissing, {}},
           "concept not found: " + id_text(kMissing)},
          {"reinforce Coexisting", op::Reinforce{kX, {}},
           not_active("Reinforce", kX, "Coexisting", "reinforced")},
          {"retract missing", op::Retract{kMissing, RetractionReason::Cascade},
           "concept not found: " + id_text(kMissing)},
      });
}

TEST(ApplyChecks, Relate) {
  // bad fails four ways at once and only its NaN confidence is reported. bad_class has a missing
  // from_concept, yet its classification confidence is reported, so both confidences are checked
  // before the endpoints.
  Relation bad = relation(kR3, kMissing, kMissing);
  bad.confidence = kNaN;
  bad.classification_confidence = kInf;
  Relation bad_class = relation(kR3, kMissing, kA, RelationType::Supports);
  bad_class.confidence = 0.5;
  bad_class.classification_confidence = -kInf;
  const std::string r3 = id<RelationId>("00000000-0000-4000-8000-000000000103").to_string();
  // from_concept is checked before to_concept. A DerivesFrom edge to itself is refused, and
  // otherwise the walk from the new edge's target follows the fixture chain back to alpha.
  // Re-relating kR1 as alpha -> beta still meets kR1's stored beta -> alpha edge on that walk.
  expect_failures(
      fixture(),
      {
          {"confidence first", op::Relate{bad},
           "invalid confidence: relation " + r3 + " confidence is not finite: NaN"},
          {"classification confidence", op::Relate{bad_class},
           "invalid confidence: relation " + r3 + " classification_confidence is not finite: -inf"},
          {"from before to", op::Relate{relation(kR3, kMissing, kMissing)},
           "relation references unknown concept: from_concept " + id_text(kMissing) +
               " does not exist"},
          {"to", op::Relate{relation(kR3, kA, kMissing)},
           "relation references unknown concept: to_concept " + id_text(kMissing) +
               " does not exist"},
          {"self", op::Relate{relation(kR3, kA, kA)},
           "cycle detected in DerivesFrom relations: self-referential DerivesFrom on " +
               id_text(kA)},
          {"two-step cycle", op::Relate{relation(kR3, kA, kB)},
           "cycle detected in DerivesFrom relations: adding DerivesFrom " + id_text(kA) + " -> " +
               id_text(kB) + " would create a cycle"},
          {"three-step cycle", op::Relate{relation(kR3, kA, kG)},
           "cycle detected in DerivesFrom relations: adding DerivesFrom " + id_text(kA) + " -> " +
               id_text(kG) + " would create a cycle"},
          {"cycle through a replaced relation", op::Relate{relation(kR1, kA, kB)},
           "cycle detected in DerivesFrom relations: adding DerivesFrom " + id_text(kA) + " -> " +
               id_text(kB) + " would create a cycle"},
      });
}

// The stored cycle lies on the walk from the new edge's target, alpha. The walk still ends, and
// because xi is not on that cycle the relation is added.
TEST(ApplyChecks, RelateWalkEndsOnAnExistingCycle) {
  KnowledgeState s = fixture();
  put(s, relation(kR3, kA, kG));  // alpha -> gamma -> beta -> alpha
  Applied applied = apply_ok(s, op::Relate{relation(kR4, kX, kA)});
  EXPECT_EQ(applied.state.relations.size(), 4u);
}

// The stale case also references a missing concept, yet the hash mismatch is reported first,
// naming the given hash as expected and the current one as got.
TEST(ApplyChecks, Restructure) {
  KnowledgeState s = fixture();
  put(s, node(kN1, {kA}));
  const Hash current = operations::compute_structure_hash(s.structure);
  const Hash stale = operations::compute_structure_hash({});
  // After the hash, every listed node's references are checked, even those of a node whose id
  // repeats later and is dropped. Parent cycles are checked next, then duplicate sibling
  // positions, here two roots at position 0.
  expect_failures(
      s,
      {
          {"stale hash", op::Restructure{stale, {node(kN2, {kMissing})}, ""},
           "hash mismatch: expected " + stale.to_hex() + ", got " + current.to_hex()},
          {"missing concept in a node that is dropped later",
           op::Restructure{current, {node(kN2, {kA, kMissing}), node(kN2, {kA})}, ""},
           "invalid structure: structure node " + kN2.to_string() +
               " references nonexistent concept " + id_text(kMissing)},
          {"validation", op::Restructure{current, {node(kN2, {kA}, 0, kN2)}, ""},
           "invalid structure: cycle detected in parent chain involving node " + kN2.to_string()},
          {"positions", op::Restructure{current, {node(kN2, {}), node(kN3, {})}, ""},
           "invalid structure: duplicate position 0 among siblings with parent None"},
      });
}

// The source count comes first. Sources are then checked in list order, so Superseded kS before
// kMissing reports status, and kMissing before kS reports absence. The new term may not clash with
// a non-source term, as with ' Gamma' against gamma.
TEST(ApplyChecks, Merge) {
  expect_failures(fixture(), {
                                 {"one source", op::Merge{{kA}, "m", "d", {}},
                                  "conflict detected: Merge requires at least 2 concepts"},
                                 {"status before a later missing entry",
                                  op::Merge{{kA, kS, kMissing}, "m", "d", {}},
                                  not_active("Merge", kS, "Superseded", "merged")},
                                 {"missing entry", op::Merge{{kA, kMissing, kS}, "m", "d", {}},
                                  "concept not found: " + id_text(kMissing)},
                                 {"clash with a non-source", op::Merge{{kA, kB}, " Gamma", "d", {}},
                                  "duplicate term: concept with term ' Gamma' already exists"},
                             });
}

// The part count is checked before the concept's existence. Parts are then checked in list order
// against existing terms and earlier parts: X repeats x, BETA is reported before the later repeat
// of y, and Gamma is reported before beta.
TEST(ApplyChecks, Split) {
  expect_failures(
      fixture(),
      {
          {"one part", op::Split{kA, {{"y", "p"}}, {}},
           "conflict detected: Split requires at least 2 new concepts"},
          {"one part, missing concept", op::Split{kMissing, {{"y", "p"}}, {}},
           "conflict detected: Split requires at least 2 new concepts"},
          {"missing", op::Split{kMissing, {{"y", "p"}, {"z", "q"}}, {}},
           "concept not found: " + id_text(kMissing)},
          {"Superseded", op::Split{kS, {{"y", "p"}, {"z", "q"}}, {}},
           not_active("Split", kS, "Superseded", "split")},
          {"repeat inside the list", op::Split{kA, {{"x", "p"}, {"X", "q"}}, {}},
           "duplicate term: concept with term 'X' already exists"},
          {"clash before repeat", op::Split{kA, {{"y", "p"}, {"BETA", "q"}, {"y", "r"}}, {}},
           "duplicate term: concept with term 'BETA' already exists"},
          {"first clash in list order",
           op::Split{kA, {{"y", "p"}, {"Gamma", "q"}, {"beta", "r"}}, {}},
           "duplicate term: concept with term 'Gamma' already exists"},
      });
}

// ---------------------------------------------------------------------------
// Effects.

TEST(ApplyEffects, AssertStoresTheConceptAsGiven) {
  // Confidence 1.5 and Coexisting status are stored as given, and the term sigma does not clash
  // because the stored sigma is Superseded.
  Concept odd = concept_of(kMissing, "sigma", ConceptStatus::Coexisting, 1.5);
  odd.source_evidence = {{4, "seen"}};
  Applied applied = apply_ok(fixture(), op::Assert{odd});
  EXPECT_EQ(applied.state.concepts.at(kMissing), odd);
  EXPECT_EQ(applied.state.concepts.size(), 6u);
}

TEST(ApplyEffects, ReviseRemovesContradictionsWithTheConflictSet) {
  // The fixture relations are replaced by four that join xi with alpha or alpha with beta; xi is
  // made Active because Revise requires it.
  KnowledgeState s = fixture();
  s.relations.clear();
  put(s, relation(kR1, kX, kA, RelationType::Contradicts));
  put(s, relation(kR2, kA, kX, RelationType::Contradicts));
  put(s, relation(kR3, kX, kA, RelationType::Supports));
  put(s, relation(kR4, kA, kB, RelationType::Contradicts));
  s.concepts.at(kX).status = ConceptStatus::Active;
  // Revising xi against {alpha} drops the Contradicts relations between xi and alpha in both
  // directions. It keeps the Supports relation and alpha's Contradicts toward beta.
  Applied applied = apply_ok(s, op::Revise{kX, "new", {kA}, {{2, "why"}}});
  EXPECT_EQ(applied.state.relations.size(), 2u);
  EXPECT_TRUE(applied.state.relations.contains(kR3));
  EXPECT_TRUE(applied.state.relations.contains(kR4));
  const Concept& x = applied.state.concepts.at(kX);
  EXPECT_EQ(x.definition, "new");
  EXPECT_EQ(x.source_evidence, (std::vector<EvidenceRef>{{2, "why"}}));

  // With alpha revised against itself, alpha's Contradicts toward beta goes too, leaving only the
  // Supports relation.
  Applied self = apply_ok(s, op::Revise{kA, "new", {kA}, {}});
  EXPECT_EQ(self.state.relations.size(), 1u);
  EXPECT_TRUE(self.state.relations.contains(kR3));
}

TEST(ApplyEffects, RetractRemovesTheConceptItsRelationsAndReferences) {
  KnowledgeState s = fixture();
  put(s, relation(kR3, kG, kA, RelationType::Supports));
  put(s, node(kN1, {kA, kB, kA}));
  put(s, node(kN2, {kA}, 1));
  // Retract drops alpha and every relation touching it (kR1 and kR3). It also removes every
  // reference to alpha, including the repeat in kN1, and keeps kN2 even though it is left with no
  // references.
  Applied applied = apply_ok(s, op::Retract{kA, RetractionReason::Contradiction});
  EXPECT_FALSE(applied.state.concepts.contains(kA));
  EXPECT_EQ(applied.state.relations.size(), 1u);
  EXPECT_TRUE(applied.state.relations.contains(kR2));
  EXPECT_EQ(applied.state.structure.at(kN1).concept_refs, std::vector<ConceptId>{kB});
  EXPECT_TRUE(applied.state.structure.at(kN2).concept_refs.empty());

  // Retract does not require the concept to be Active.
  EXPECT_FALSE(
      apply_ok(s, op::Retract{kS, RetractionReason::UserExplicit}).state.concepts.contains(kS));
}

TEST(ApplyEffects, RelateInsertsOrReplaces) {
  KnowledgeState s = fixture();
  Relation contra = relation(kR3, kA, kB, RelationType::Contradicts);
  contra.source_document = "doc";
  // Relations are keyed by id: a new id adds one, while an existing id replaces the stored
  // relation. A Supports self-loop on a Superseded concept is accepted.
  Applied added = apply_ok(s, op::Relate{contra});
  EXPECT_EQ(added.state.relations.at(kR3), contra);
  Applied self = apply_ok(s, op::Relate{relation(kR3, kS, kS, RelationType::Supports)});
  EXPECT_EQ(self.state.relations.size(), 3u);
  Applied replaced = apply_ok(s, op::Relate{relation(kR2, kX, kA, RelationType::Tension)});
  EXPECT_EQ(replaced.state.relations.size(), 2u);
  EXPECT_EQ(replaced.state.relations.at(kR2).relation_type, RelationType::Tension);
}

TEST(ApplyEffects, RestructureReplacesTheStructure) {
  KnowledgeState s = fixture();
  put(s, node(kN1, {kA}));
  StructureNode first = node(kN2, {kA}, 0);
  StructureNode second = node(kN2, {kS}, 4, std::nullopt, "kept");
  second.content_hash.bytes[0] = 9;
  // kN2 is listed twice, and the last entry remains with its position, title and content_hash as
  // given. kN1, which is not listed, is gone, and a reference to Superseded kS is allowed.
  Applied applied =
      apply_ok(s, op::Restructure{s.structure_hash(), {first, node(kN3, {}, 1), second}, "j"});
  EXPECT_EQ(applied.state.structure.size(), 2u);
  EXPECT_EQ(applied.state.structure.at(kN2), second);
  // An empty node list clears the structure and leaves concepts alone.
  Applied emptied =
      apply_ok(applied.state, op::Restructure{applied.state.structure_hash(), {}, ""});
  EXPECT_TRUE(emptied.state.structure.empty());
  EXPECT_EQ(emptied.state.concepts.size(), s.concepts.size());
}

TEST(ApplyEffects, RefineAndReinforce) {
  KnowledgeState s = fixture();
  // Refine replaces the definition and evidence and leaves relations as they were.
  Applied refined = apply_ok(s, op::Refine{kA, "sharper", {{1, "a"}, {2, "b"}}});
  EXPECT_EQ(refined.state.concepts.at(kA).definition, "sharper");
  EXPECT_EQ(refined.state.concepts.at(kA).source_evidence.size(), 2u);
  EXPECT_EQ(refined.state.relations, s.relations);

  // Reinforce adds 0.1 and caps the result at 1.0, which also pulls 1.5 down to 1.0; 0.2 + 0.1
  // gives 0.30000000000000004 in double arithmetic.
  const std::pair<double, double> bumps[] = {
      {0.95, 1.0}, {1.0, 1.0}, {1.5, 1.0}, {0.2, 0.30000000000000004}, {0.0, 0.1}};
  for (auto [from, to] : bumps) {
    s.concepts.at(kA).confidence = from;
    Applied r = apply_ok(s, op::Reinforce{kA, {{5, "again"}}});
    EXPECT_EQ(r.state.concepts.at(kA).confidence, to) << from;
    // Each Reinforce replaces the concept's evidence with the operation's.
    EXPECT_EQ(r.state.concepts.at(kA).source_evidence, (std::vector<EvidenceRef>{{5, "again"}}));
  }
}

std::string_view raw(const ConceptId& c) { return serialization::raw_bytes(c.uuid); }

TEST(ApplyEffects, Merge) {
  KnowledgeState s = fixture();
  s.concepts.at(kA).source_evidence = {{1, "a"}};
  s.concepts.at(kB).source_evidence = {{2, "b"}};
  put(s, node(kN1, {kX, kA, kG, kB}));
  put(s, node(kN2, {kB}, 1));
  put(s, node(kN3, {kG}, 2));
  const Hash prior = s.state_hash();
  const UtcInstant t = jan2(99);
  Applied applied = apply_ok(s, op::Merge{{kA, kB}, "ALPHA", "both", {{9, "op"}}}, t);

  // The merged id is derived from the prior state hash, the new term and definition, then each
  // source's raw uuid bytes in list order.
  const ConceptId m{serialization::derive_uuid(
      "korvale.op.merge.concept.v1",
      {serialization::raw_bytes(prior), "ALPHA", "both", raw(kA), raw(kB)})};
  EXPECT_EQ(applied.record.prior_state_hash, prior);
  ASSERT_TRUE(applied.state.concepts.contains(m));
  // The merged concept is Active with confidence 1.0 and the apply time. Its evidence is the
  // operation's, followed by each source's in order.
  EXPECT_EQ(
      applied.state.concepts.at(m),
      (Concept{
          m, "ALPHA", "both", 1.0, ConceptStatus::Active, t, {{9, "op"}, {1, "a"}, {2, "b"}}}));
  // Each source becomes Superseded and is otherwise unchanged. It gains a DerivesFrom relation
  // from the merged concept, whose id is derived from the prior hash and both ids.
  for (const ConceptId& source : {kA, kB}) {
    Concept expected = s.concepts.at(source);
    expected.status = ConceptStatus::Superseded;
    EXPECT_EQ(applied.state.concepts.at(source), expected);
    const RelationId r{serialization::derive_uuid(
        "korvale.op.merge.derivesfrom.v1", {serialization::raw_bytes(prior), raw(m), raw(source)})};
    EXPECT_EQ(applied.state.relations.at(r), relation(r, m, source));
  }
  EXPECT_EQ(applied.state.relations.size(), s.relations.size() + 2);
  // In a node that references a source, every source is removed and the merged id appended once at
  // the end, so {xi, alpha, gamma, beta} becomes {xi, gamma, m}. Nodes with no source stay as they
  // were.
  EXPECT_EQ(applied.state.structure.at(kN1).concept_refs, (std::vector<ConceptId>{kX, kG, m}));
  EXPECT_EQ(applied.state.structure.at(kN2).concept_refs, std::vector<ConceptId>{m});
  EXPECT_EQ(applied.state.structure.at(kN3), s.structure.at(kN3));

  // A merged source is Superseded, so later operations on it are refused.
  expect_failures(applied.state, {{"merged source", op::Refine{kA, "d", {}},
                                   not_active("Refine", kA, "Superseded", "refined")}});

  // Swapping the source order changes the derived id, while repeating the same merge at the same
  // instant reproduces the resulting state hash exactly.
  Applied reversed = apply_ok(s, op::Merge{{kB, kA}, "ALPHA", "both", {}}, t);
  EXPECT_FALSE(reversed.state.concepts.contains(m));
  Applied again = apply_ok(s, op::Merge{{kA, kB}, "ALPHA", "both", {{9, "op"}}}, t);
  EXPECT_EQ(again.record.resulting_state_hash, applied.record.resulting_state_hash);
}

TEST(ApplyEffects, MergeOfOneConceptListedTwice) {
  KnowledgeState s = fixture();
  s.concepts.at(kA).source_evidence = {{1, "a"}};
  // With alpha listed twice, its evidence is copied twice, and both derived relations get the same
  // id, so only one relation is added. The term sigma is free because the stored sigma is
  // Superseded.
  Applied applied = apply_ok(s, op::Merge{{kA, kA}, "sigma", "twice", {{9, "op"}}});
  const ConceptId m =
      operations::derive_merged_concept_id(s.state_hash(), std::vector{kA, kA}, "sigma", "twice");
  EXPECT_EQ(applied.state.concepts.at(m).source_evidence,
            (std::vector<EvidenceRef>{{9, "op"}, {1, "a"}, {1, "a"}}));
  EXPECT_EQ(applied.state.concepts.at(kA).status, ConceptStatus::Superseded);
  EXPECT_EQ(applied.state.relations.size(), s.relations.size() + 1);
}

TEST(ApplyEffects, Split) {
  KnowledgeState s = fixture();
  put(s, node(kN1, {kA, kX}));
  put(s, node(kN2, {kB}, 1));
  put(s, node(kN3, {kA, kX, kA, kB}, 2));
  const Hash prior = s.state_hash();
  const UtcInstant t = jan2(5);
  const std::vector<EvidenceRef> evidence{{3, "why"}, {4, "how"}};
  // Each part's id comes from the prior hash, the original's id, the part's index as 32-bit
  // big-endian bytes, then its term and definition.
  Applied applied = apply_ok(s, op::Split{kA, {{"alpha", "p"}, {"Delta", "q"}}, evidence}, t);

  std::vector<ConceptId> parts;
  const std::pair<std::string_view, std::string_view> pairs[] = {{"alpha", "p"}, {"Delta", "q"}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string index = serialization::be32(i);
    ConceptId part{serialization::derive_uuid(
        "korvale.op.split.concept.v1",
        {serialization::raw_bytes(prior), raw(kA), index, pairs[i].first, pairs[i].second})};
    parts.push_back(part);
    // Parts are Active with confidence 1.0, the apply time and the operation's evidence; a part
    // may reuse the original's own term, alpha.
    EXPECT_EQ(applied.state.concepts.at(part),
              (Concept{part, std::string(pairs[i].first), std::string(pairs[i].second), 1.0,
                       ConceptStatus::Active, t, evidence}));
    const RelationId r{serialization::derive_uuid(
        "korvale.op.split.derivesfrom.v1", {serialization::raw_bytes(prior), raw(part), raw(kA)})};
    EXPECT_EQ(applied.state.relations.at(r), relation(r, part, kA));
  }
  // The original becomes Superseded and keeps its definition.
  EXPECT_EQ(applied.state.concepts.at(kA).status, ConceptStatus::Superseded);
  EXPECT_EQ(applied.state.concepts.at(kA).definition, s.concepts.at(kA).definition);
  // Each node that references alpha loses every occurrence and gets the parts appended in order,
  // so {alpha, xi, alpha, beta} becomes {xi, beta, part0, part1}. kN2, which never referenced
  // alpha, is unchanged.
  EXPECT_EQ(applied.state.structure.at(kN1).concept_refs,
            (std::vector<ConceptId>{kX, parts[0], parts[1]}));
  EXPECT_EQ(applied.state.structure.at(kN2), s.structure.at(kN2));
  EXPECT_EQ(applied.state.structure.at(kN3).concept_refs,
            (std::vector<ConceptId>{kX, kB, parts[0], parts[1]}));

  // Because the index enters each id, swapping the parts yields ids other than the ones computed
  // above.
  Applied swapped = apply_ok(s, op::Split{kA, {{"Delta", "q"}, {"alpha", "p"}}, evidence}, t);
  for (const ConceptId& part : parts) EXPECT_FALSE(swapped.state.concepts.contains(part));
}

// ---------------------------------------------------------------------------
// Justifications as apply records them.

OperationJustification justification_of(const KnowledgeState& s,
                                        const EvolutionOperation& operation) {
  // Returns the justification that apply recorded for the operation.
  return apply_ok(s, operation).record.justification;
}

// n may be at most 5, the number of ids listed.
KnowledgeState concepts(int n) {
  const ConceptId ids[] = {kA, kB, kG, kS, kX};
  const char* terms[] = {"alpha", "beta", "gamma", "sigma", "xi"};
  KnowledgeState s;
  for (int i = 0; i < n; ++i) put(s, concept_of(ids[i], terms[i]));
  return s;
}

// Each case pins the type, both scores, the structure delta and the evidence as apply records
// them. The evidence is the operation's own, or for Relate and Assert that of the relation or the
// concept.
TEST(ApplyJustification, ConceptScores) {
  using J = OperationJustification;
  const std::nullopt_t none = std::nullopt;

  EXPECT_EQ(justification_of(concepts(3), op::Revise{kA, "new", {kB}, {{1, "e"}}}),
            (J{AgmType::Revision, 0.6666666666666667, 0.3333333333333333, none, {{1, "e"}}}));
  // With one more concept, the Revise scores move from 2/3 and 1/3 to 0.75 and 0.25.
  EXPECT_EQ(justification_of(concepts(4), op::Revise{kA, "new", {kB}, {}}),
            (J{AgmType::Revision, 0.75, 0.25, none, {}}));

  KnowledgeState four = concepts(4);
  put(four, relation(kR1, kA, kB, RelationType::Supports));
  put(four, relation(kR2, kG, kA, RelationType::Supports));
  put(four, relation(kR3, kB, kG, RelationType::Supports));
  put(four, relation(kR4, kG, kS, RelationType::Supports));
  // Alpha is an endpoint of kR1 and kR2 among the four Supports relations.
  EXPECT_EQ(justification_of(four, op::Retract{kA, RetractionReason::UserExplicit}),
            (J{AgmType::Contraction, 0.625, 0.25, none, {}}));

  EXPECT_EQ(justification_of(concepts(2), op::Merge{{kA, kB}, "ab", "d", {{2, "m"}}}),
            (J{AgmType::Revision, 0.0, 1.5, none, {{2, "m"}}}));
  EXPECT_EQ(justification_of(concepts(5), op::Split{kA, {{"y", "p"}, {"z", "q"}}, {}}),
            (J{AgmType::Revision, 0.4, 0.6, none, {}}));

  Relation supports = relation(kR1, kA, kB, RelationType::Supports);
  supports.evidence = {{7, "rel"}};
  EXPECT_EQ(justification_of(concepts(2), op::Relate{supports}),
            (J{AgmType::Expansion, 1.0, none, none, {{7, "rel"}}}));

  Concept asserted = concept_of(kA, "alpha");
  asserted.source_evidence = {{8, "own"}};
  EXPECT_EQ(justification_of(KnowledgeState{}, op::Assert{asserted}),
            (J{AgmType::Expansion, 1.0, 1.0, none, {{8, "own"}}}));

  // At full confidence Reinforce leaves the second score absent, whereas at 0.5 it records 0.5,
  // and Refine to the same definition records 0.0.
  EXPECT_EQ(justification_of(concepts(2), op::Reinforce{kA, {}}),
            (J{AgmType::Expansion, 1.0, none, none, {}}));
  KnowledgeState half = concepts(2);
  half.concepts.at(kA).confidence = 0.5;
  EXPECT_EQ(justification_of(half, op::Reinforce{kA, {{3, "r"}}}),
            (J{AgmType::Expansion, 1.0, 0.5, none, {{3, "r"}}}));
  EXPECT_EQ(justification_of(concepts(2),
                             op::Refine{kA, concepts(2).concepts.at(kA).definition, {{4, "f"}}}),
            (J{AgmType::Expansion, 1.0, 0.0, none, {{4, "f"}}}));
}

TEST(ApplyJustification, StructureScores) {
  using J = OperationJustification;
  const std::nullopt_t none = std::nullopt;
  KnowledgeState s = concepts(3);
  // One root with three children ordered a, b, c by position.
  put(s, node(kN1, {}, 0));
  put(s, node(kN2, {kA}, 0, kN1, "a"));
  put(s, node(kN3, {kB}, 1, kN1, "b"));
  put(s, node(kN4, {kG}, 2, kN1, "c"));
  auto restructure = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return op::Restructure{s.structure_hash(),
                           {node(kN1, {}, 0), node(kN2, {kA}, a, kN1, "a"),
                            node(kN3, {kB}, b, kN1, "b"), node(kN4, {kG}, c, kN1, "c")},
                           "reorder"};
  };
  // Reordering the children gives a structure delta and a minimality of 1 minus that delta, while
  // keeping the stored order records no delta at all.
  EXPECT_EQ(justification_of(s, restructure(2, 0, 1)),
            (J{AgmType::Revision, 1.0 - 0.19999999999999998, none, 0.19999999999999998, {}}));
  EXPECT_EQ(justification_of(s, restructure(2, 1, 0)), (J{AgmType::Revision, 0.7, none, 0.3, {}}));
  EXPECT_EQ(justification_of(s, restructure(0, 1, 2)), (J{AgmType::Revision, 1.0, none, none, {}}));

  KnowledgeState two = concepts(1);
  put(two, node(kN1, {}, 0));
  put(two, node(kN2, {}, 1));
  const StructureNodeId fresh[] = {id<StructureNodeId>("00000000-0000-4000-8000-000000000301"),
                                   id<StructureNodeId>("00000000-0000-4000-8000-000000000302"),
                                   id<StructureNodeId>("00000000-0000-4000-8000-000000000303")};
  // Both stored nodes are replaced by three nodes with fresh ids.
  J replaced = justification_of(
      two, op::Restructure{two.structure_hash(),
                           {node(fresh[0], {}, 0), node(fresh[1], {}, 1), node(fresh[2], {}, 2)},
                           ""});
  EXPECT_EQ(replaced.structure_delta_score, 0.17);
  EXPECT_EQ(replaced.minimality_score, 1.0 - 0.17);

  // Retract changes references only; the structure delta is present and zero.
  KnowledgeState referenced = concepts(2);
  put(referenced, node(kN1, {kA, kB}));
  EXPECT_EQ(justification_of(referenced, op::Retract{kA, RetractionReason::UserExplicit}),
            (J{AgmType::Contraction, 0.5, 0.5, 0.0, {}}));
}

}  // namespace
}  // namespace korvale
