/*
 * Tests ProvenanceGraph: its identifiers, its queries, how from_records turns a chain of evolution
 * records into entities, activities, agents and relations, and how to_prov_json writes the graph
 * out. The record helper fills the hashes with repeated bytes, so that state and activity
 * identifiers can be written down as literals. edges() flattens relations into comparable triples.
 * scanned() and scanned_lineage() answer the queries by a brute-force scan, and a graph grown at
 * random checks the indexed queries against them after every step.
 */
#include "korvale/provenance.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "korvale/exchange.h"
#include "korvale/knowledge_state.h"
#include "korvale/operations.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

// Fixed ids that the record chain tests use for concepts and the relation.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-0000000000a1");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-0000000000b1");
const RelationId kR = id<RelationId>("00000000-0000-4000-8000-000000000101");

ProvenanceId pid(std::string text) { return ProvenanceId(std::move(text)); }

// Identifiers take the hex of the first eight hash bytes, so filled(1) turns into the identifier
// nuv:state:0101010101010101.
Hash filled(std::uint8_t byte) {
  Hash h;
  h.bytes.fill(byte);
  return h;
}

// An entity with no attributes, stamped at jan2() and with the default entity type.
ProvEntity entity(std::string id) { return {pid(std::move(id)), {}, jan2(), {}}; }

// A WasDerivedFrom relation: the subject is derived from the object.
ProvRelation derivation(std::string subject, std::string object) {
  return {pid(std::move(subject)), pid(std::move(object)), {}, ProvRelationType::WasDerivedFrom};
}

// Keeps the order and any repeats, so tests can check both.
template <class Node>
std::vector<std::string> ids(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->id.str());
  return out;
}

// A record whose states and chain hash are filled with the given bytes.
EvolutionRecord record(EvolutionOperation operation, std::uint8_t prior, std::uint8_t resulting,
                       OperationSource source = OperationSource::UserExplicit,
                       UtcInstant t = jan2()) {
  // These hashes are not computed from any state. The chain hash is filled with 0xa0 plus the
  // resulting byte, so a record with resulting byte 2 gets the activity id ending in
  // a2a2a2a2a2a2a2a2.
  EvolutionRecord r;
  r.operation = std::move(operation);
  r.timestamp = t;
  r.source = source;
  r.prior_state_hash = filled(prior);
  r.resulting_state_hash = filled(resulting);
  r.chain_hash = filled(static_cast<std::uint8_t>(0xa0 + resulting));
  return r;
}

op::Assert assert_of(ConceptId c, std::string term = "alpha", std::string definition = "first") {
  return {Concept{c, std::move(term), std::move(definition), 1.0, ConceptStatus::Active, jan2(), {}}};
}

// The identifier of a concept version as from_records writes it, for example ...:v1 for the
// version an Assert creates.
std::string version(const ConceptId& c, int v) {
  return "nuv:concept:" + c.to_string() + ":v" + std::to_string(v);
}

struct Edge {
  std::string subject;
  ProvRelationType kind;
  std::string object;
  friend bool operator==(const Edge&, const Edge&) = default;
};

std::ostream& operator<<(std::ostream& os, const Edge& e) {
  return os << e.subject << " " << variant_name(e.kind) << " " << e.object;
}

// Starts at relation index from, so a test can look at the relations one record added by skipping
// the counts of the records before it.
std::vector<Edge> edges(const ProvenanceGraph& g, std::size_t from = 0) {
  std::vector<Edge> out;
  for (std::size_t i = from; i < g.relations().size(); ++i) {
    const ProvRelation& r = g.relations()[i];
    out.push_back({r.subject.str(), r.kind, r.object.str()});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Identifiers and queries

TEST(ProvenanceId, FormsAndByteOrder) {
  Hash h = filled(0xab);
  h.bytes[7] = 0x0c;
  // Only the first eight bytes appear in the identifier, and byte 7 sets its last two hex digits,
  // 0c.
  EXPECT_EQ(ProvenanceId::from_state_hash(h).str(), "nuv:state:ababababababab0c");
  EXPECT_EQ(ProvenanceId::from_record_position(10, h).str(),
            "nuv:activity:10:ababababababab0c");
  // Identifiers compare as strings, so position 10 sorts before position 2 because 1 is less than
  // 2.
  EXPECT_LT(ProvenanceId::from_record_position(10, h), ProvenanceId::from_record_position(2, h));
  // Bytes compare unsigned: a non-ASCII lead byte sorts after every ASCII one.
  EXPECT_LT(pid("nuv:z"), pid("nuv:\xc3\xa9"));
}

// X, Y and Z with Z derived from Y, Z from X and Y from X, in that order.
class DiamondGraph : public ::testing::Test {
 protected:
  // Relations are added in this order, and the queries report them in insertion order.
  void SetUp() override {
    for (const char* e : {"X", "Y", "Z"}) g.add_entity(entity(e));
    g.add_relation(derivation("Z", "Y"));
    g.add_relation(derivation("Z", "X"));
    g.add_relation(derivation("Y", "X"));
  }
  ProvenanceGraph g;
};

TEST_F(DiamondGraph, LineageReportsEveryEdgeButExpandsOnce) {
  // Z's own edges give Y then X. The stack expands X first and finds nothing, then expands Y and
  // reports X a second time, but X is not expanded again.
  EXPECT_EQ(ids(g.lineage(pid("Z"))), (std::vector<std::string>{"Y", "X", "X"}));
  EXPECT_EQ(ids(g.derived_from(pid("Z"))), (std::vector<std::string>{"Y", "X"}));
  // Reports the subjects whose derivation names X as object, in insertion order: Z→X came before
  // Y→X.
  EXPECT_EQ(ids(g.generated_from(pid("X"))), (std::vector<std::string>{"Z", "Y"}));
  EXPECT_TRUE(g.lineage(pid("X")).empty());
}

TEST_F(DiamondGraph, UnknownIdentifiersGiveNothing) {
  // The empty identifier is queried too, and like an unknown one it gives nothing.
  for (const char* unknown : {"W", ""}) {
    EXPECT_TRUE(g.lineage(pid(unknown)).empty());
    EXPECT_TRUE(g.derived_from(pid(unknown)).empty());
    EXPECT_TRUE(g.generated_from(pid(unknown)).empty());
    EXPECT_TRUE(g.agents_for_activity(pid(unknown)).empty());
  }
}

TEST_F(DiamondGraph, MissingObjectsAreNeitherReportedNorFollowedAndRepeatsCount) {
  // ghost is no entity, so X→ghost is neither reported nor followed, and lineage cannot reach Y
  // through ghost.
  g.add_relation(derivation("X", "ghost"));
  g.add_relation(derivation("ghost", "Y"));
  EXPECT_TRUE(g.derived_from(pid("X")).empty());
  EXPECT_TRUE(g.lineage(pid("X")).empty());
  // The repeated Z→Y relation is reported a second time, after X.
  g.add_relation(derivation("Z", "Y"));
  EXPECT_EQ(ids(g.derived_from(pid("Z"))), (std::vector<std::string>{"Y", "X", "Y"}));
  // The subject need not exist for its relations to be read.
  EXPECT_EQ(ids(g.derived_from(pid("ghost"))), (std::vector<std::string>{"Y"}));
}

// X leads to Y and Y back to X. X is reported, but since it was already visited the walk stops
// there.
TEST(ProvenanceQueries, CycleLeadsBackToTheStart) {
  ProvenanceGraph g;
  g.add_entity(entity("X"));
  g.add_entity(entity("Y"));
  g.add_relation(derivation("X", "Y"));
  g.add_relation(derivation("Y", "X"));
  EXPECT_EQ(ids(g.lineage(pid("X"))), (std::vector<std::string>{"Y", "X"}));
}

// Of the three associations of A, the one to an agent that does not exist is dropped and the
// repeat of G is kept. The Used relation does not count, and A need not be an activity.
TEST(ProvenanceQueries, AgentsForActivityFollowAssociationsToExistingAgents) {
  ProvenanceGraph g;
  g.add_agent({pid("G"), "g", {}, ProvAgentType::LlmModel});
  for (const char* agent : {"G", "missing", "G"}) {
    g.add_relation({pid("A"), pid(agent), {}, ProvRelationType::WasAssociatedWith});
  }
  g.add_relation({pid("A"), pid("G"), {}, ProvRelationType::Used});
  EXPECT_EQ(ids(g.agents_for_activity(pid("A"))), (std::vector<std::string>{"G", "G"}));
}

// The coverage values checked below and in OneAssert fit the share of entities that are the
// subject of a WasGeneratedBy or WasDerivedFrom relation. An empty graph counts as 1.0.
TEST(ProvenanceQueries, Coverage) {
  ProvenanceGraph g;
  EXPECT_EQ(g.coverage(), 1.0);
  for (const char* e : {"E1", "E2", "E3", "E4"}) g.add_entity(entity(e));
  // Counted once however many relations; activities, missing subjects and other
  // kinds do not count.
  g.add_relation({pid("E1"), pid("A"), {}, ProvRelationType::WasGeneratedBy});
  g.add_relation(derivation("E1", "E2"));
  g.add_relation({pid("A"), pid("E2"), {}, ProvRelationType::Used});
  g.add_relation({pid("E3"), pid("A"), {}, ProvRelationType::WasInvalidatedBy});
  g.add_relation({pid("ghost"), pid("A"), {}, ProvRelationType::WasGeneratedBy});
  // Only E1 qualifies, so the coverage is 1 of 4 entities; the derivation from E2 to E1 added next
  // makes it 2 of 4.
  EXPECT_EQ(g.coverage(), 0.25);
  g.add_relation(derivation("E2", "E1"));
  EXPECT_EQ(g.coverage(), 0.5);
}

// The queries as a scan of the whole relation list per identifier expanded: the
// yardstick the indexed queries must match, node for node and in order.
template <class Node>
std::vector<const Node*> scanned(const ProvenanceGraph& g, ProvRelationType kind,
                                 bool match_subject, const std::map<ProvenanceId, Node>& nodes,
                                 const ProvenanceId& id) {
  // match_subject chooses the direction: match the subject and report the object, or the other way
  // round. Only reported ids that exist in nodes are kept.
  std::vector<const Node*> found;
  for (const ProvRelation& r : g.relations()) {
    const ProvenanceId& matched = match_subject ? r.subject : r.object;
    const ProvenanceId& reported = match_subject ? r.object : r.subject;
    if (r.kind != kind || matched != id) continue;
    if (auto it = nodes.find(reported); it != nodes.end()) found.push_back(&it->second);
  }
  return found;
}

// Depth first with a stack and a visited set, which is the order lineage must match. Every edge to
// an existing entity is reported, but each identifier is expanded once.
std::vector<const ProvEntity*> scanned_lineage(const ProvenanceGraph& g, const ProvenanceId& id) {
  std::vector<const ProvEntity*> found;
  std::set<ProvenanceId> visited;
  std::vector<ProvenanceId> stack{id};
  while (!stack.empty()) {
    ProvenanceId current = stack.back();
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    for (const ProvRelation& r : g.relations()) {
      if (r.kind != ProvRelationType::WasDerivedFrom || r.subject != current) continue;
      if (auto it = g.entities.find(r.object); it != g.entities.end()) {
        found.push_back(&it->second);
        stack.push_back(r.object);
      }
    }
  }
  return found;
}

// The vectors hold pointers, so the indexed queries must return the very nodes stored in the
// graph, not equal copies.
void expect_queries_match_a_scan(const ProvenanceGraph& g, const std::vector<ProvenanceId>& ids) {
  using K = ProvRelationType;
  for (const ProvenanceId& id : ids) {
    EXPECT_EQ(g.derived_from(id), scanned(g, K::WasDerivedFrom, true, g.entities, id)) << id.str();
    EXPECT_EQ(g.generated_from(id), scanned(g, K::WasDerivedFrom, false, g.entities, id))
        << id.str();
    EXPECT_EQ(g.agents_for_activity(id), scanned(g, K::WasAssociatedWith, true, g.agents, id))
        << id.str();
    EXPECT_EQ(g.lineage(id), scanned_lineage(g, id)) << id.str();
  }
}

// A graph grown at random, but the same every run: relations of every kind between
// a few identifiers (repeats, self-loops and cycles among them), ends that name
// no node or only later a node, and nodes replaced in between. The queries are
// compared with the scan after every step, on the graph and on a copy that grows
// apart from it.
TEST(ProvenanceQueries, IndexedQueriesMatchAScanOfTheRelations) {
  // A fixed seed, so every run builds the same graph.
  std::mt19937 random(20240102);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<ProvenanceId> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(pid("n" + std::to_string(i)));
  ids.push_back(pid(""));
  auto grow = [&](ProvenanceGraph& g, int steps) {
    for (int step = 0; step < steps; ++step) {
      const ProvenanceId& a = ids[pick(ids.size())];
      const ProvenanceId& b = ids[pick(ids.size())];
      // Half of the steps add derivations, which lineage needs. Case 2 draws any of the six
      // relation kinds; the cast assumes there are six, the same count that
      // NodesAttributesAndRelationKeys uses.
      switch (pick(8)) {
        case 0:
          // An entity added under an identifier that already exists replaces the old one, so the
          // queries must report the new node.
          g.add_entity({a, {{"step", std::to_string(step)}}, jan2(), ProvEntityType::Evidence});
          break;
        case 1:
          g.add_agent({a, "agent " + std::to_string(step), {}, ProvAgentType::NliClassifier});
          break;
        case 2:
          g.add_relation({a, b, {}, static_cast<ProvRelationType>(pick(6))});
          break;
        case 3:
          g.add_relation({a, b, {}, ProvRelationType::WasAssociatedWith});
          break;
        default:
          g.add_relation(derivation(a.str(), b.str()));
      }
      expect_queries_match_a_scan(g, ids);
    }
  };
  ProvenanceGraph g;
  grow(g, 150);
  // The copy and the original grow apart from the same state. The queries on each must then
  // reflect only its own relations.
  ProvenanceGraph copy = g;
  grow(copy, 150);
  grow(g, 150);
  expect_queries_match_a_scan(g, ids);
  // The generator keeps running, so the two graphs make different choices and end with different
  // relation counts.
  EXPECT_NE(g.relations().size(), copy.relations().size());
  std::size_t reported = 0;
  for (const ProvenanceId& id : ids) reported += g.lineage(id).size();
  // More lineage reports than identifiers show that the graph has lineages longer than a single
  // step.
  EXPECT_GT(reported, ids.size());
}

TEST(ProvenanceGraph, AddingUnderAKnownIdentifierReplaces) {
  ProvenanceGraph g;
  g.add_entity(entity("E"));
  // A second add under the same identifier replaces the whole node, not just some of its fields.
  g.add_entity({pid("E"), {{"k", "v"}}, jan2(5), ProvEntityType::Evidence});
  g.add_activity({pid("A"), {}, jan2(), jan2(), ProvActivityType::EvolutionOperation});
  g.add_activity({pid("A"), {}, jan2(1), jan2(2), ProvActivityType::ClassificationDecision});
  g.add_agent({pid("G"), "first", {}, ProvAgentType::User});
  g.add_agent({pid("G"), "second", {}, ProvAgentType::NliClassifier});
  ASSERT_EQ(g.entities.size(), 1u);
  ASSERT_EQ(g.activities.size(), 1u);
  ASSERT_EQ(g.agents.size(), 1u);
  EXPECT_EQ(g.entities.at(pid("E")).entity_type, ProvEntityType::Evidence);
  EXPECT_EQ(g.activities.at(pid("A")).ended_at, jan2(2));
  EXPECT_EQ(g.agents.at(pid("G")).name, "second");
}

// ---------------------------------------------------------------------------
// The graph of a record chain

const std::string kA0 = "nuv:activity:0:a2a2a2a2a2a2a2a2";
// The prior and resulting state identifiers of a record built with bytes 1 and 2.
const std::string kP = "nuv:state:0101010101010101";
const std::string kS = "nuv:state:0202020202020202";

TEST(ProvenanceFromRecords, NoRecordsGiveAnEmptyGraph) {
  ProvenanceGraph g = ProvenanceGraph::from_records({});
  EXPECT_TRUE(g.entities.empty() && g.activities.empty() && g.agents.empty() &&
              g.relations().empty());
  EXPECT_EQ(g.coverage(), 1.0);
}

// One Assert gives five relations in a fixed order: the concept's V1 generated by the activity,
// the activity using the prior state, the resulting state generated by the activity and derived
// from the prior state, and the activity associated with the user agent.
TEST(ProvenanceFromRecords, OneAssert) {
  const std::vector<EvolutionRecord> records = {record(assert_of(kA), 1, 2)};
  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  using K = ProvRelationType;
  EXPECT_EQ(edges(g), (std::vector<Edge>{{version(kA, 1), K::WasGeneratedBy, kA0},
                                         {kA0, K::Used, kP},
                                         {kS, K::WasGeneratedBy, kA0},
                                         {kS, K::WasDerivedFrom, kP},
                                         {kA0, K::WasAssociatedWith, "nuv:agent:user"}}));
  EXPECT_EQ(g.entities.size(), 3u);
  EXPECT_EQ(g.entities.at(pid(version(kA, 1))),
            (ProvEntity{pid(version(kA, 1)),
                        {{"definition", "first"}, {"term", "alpha"}},
                        jan2(),
                        ProvEntityType::ConceptDefinition}));
  EXPECT_EQ(g.entities.at(pid(kP)),
            (ProvEntity{pid(kP), {{"state_hash", filled(1).to_hex()}}, jan2(),
                        ProvEntityType::KnowledgeState}));
  EXPECT_EQ(g.activities.at(pid(kA0)),
            (ProvActivity{pid(kA0), {{"operation_type", "assert"}}, jan2(), jan2(),
                          ProvActivityType::EvolutionOperation}));
  EXPECT_EQ(g.agents.at(pid("nuv:agent:user")),
            (ProvAgent{pid("nuv:agent:user"), "Human user", {}, ProvAgentType::User}));
  // The prior state is the subject of no generation or derivation, so two of the three entities
  // are covered.
  EXPECT_EQ(g.coverage(), 2.0 / 3.0);
  for (const auto& r : g.relations()) EXPECT_TRUE(r.attributes.empty());
}

// The number of relations each record added: its relations end with its one
// WasAssociatedWith.
std::vector<std::size_t> relations_per_record(const ProvenanceGraph& g) {
  std::vector<std::size_t> counts;
  std::size_t count = 0;
  for (const ProvRelation& r : g.relations()) {
    ++count;
    if (r.kind == ProvRelationType::WasAssociatedWith) {
      counts.push_back(count);
      count = 0;
    }
  }
  return counts;
}

// One of each of the nine operations, applied for real with fixed times.
std::vector<EvolutionRecord> nine_operations(KnowledgeState& state) {
  std::vector<EvolutionRecord> records;
  const RelationId rel = kR;
  const StructureNodeId node = id<StructureNodeId>("00000000-0000-4000-8000-000000000201");
  const ConceptId gamma = id<ConceptId>("00000000-0000-4000-8000-0000000000c1");
  // The state is replaced after each step, so later operations see the concepts and versions that
  // earlier ones created.
  auto apply = [&](EvolutionOperation op) {
    ApplyCtx ctx{records.empty() ? Hash{} : records.back().chain_hash,
                 jan2(static_cast<std::uint32_t>(records.size()) * 1000), OperationSource::UserExplicit};
    auto applied = state.apply(op, ctx);
    EXPECT_TRUE(applied) << applied.error().display();
    state = std::move(applied->state);
    records.push_back(std::move(applied->record));
  };
  apply(assert_of(kA, "alpha", "first"));
  apply(assert_of(kB, "beta", "second"));
  apply(assert_of(gamma, "gamma", "third"));
  apply(op::Revise{kA, "first, revised", {kB}, {}});
  apply(op::Retract{kB, RetractionReason::UserExplicit});
  apply(op::Relate{Relation{rel, kA, gamma, RelationType::Supports, {}, 1.0, {}, {}}});
  // Restructure is given the current structure hash of the state.
  apply(op::Restructure{state.structure_hash(),
                        {StructureNode{node, "Intro", "section", {}, 0, Hash{}, {kA}}},
                        "outline"});
  apply(op::Refine{gamma, "third, refined", {}});
  apply(op::Merge{{kA, gamma}, "alpha-gamma", "both", {}});
  // The merged id depends on the prior state hash, so it is looked up by its term rather than
  // written in advance.
  ConceptId merged_id;
  for (const auto& [key, c] : state.concepts) {
    if (c.term == "alpha-gamma") merged_id = key;
  }
  apply(op::Reinforce{merged_id, {}});
  apply(op::Split{merged_id, {{"one", "half"}, {"two", "other half"}, {"three", "rest"}}, {}});
  return records;
}

TEST(ProvenanceFromRecords, RelationsPerOperation) {
  KnowledgeState state;
  std::vector<EvolutionRecord> records = nine_operations(state);
  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  // Four relations of the record plus the operation's own: Assert 1, Revise 2,
  // Retract 1, Relate 1, Restructure 0, Refine 2, Merge 1 + sources, Reinforce 2,
  // Split twice the new concepts.
  EXPECT_EQ(relations_per_record(g),
            (std::vector<std::size_t>{5, 5, 5, 6, 5, 5, 4, 6, 7, 6, 10}));
  // One activity per record, and a single agent because every record comes from UserExplicit.
  EXPECT_EQ(g.activities.size(), 11u);
  EXPECT_EQ(g.agents.size(), 1u);
  // States: the empty one and one per record but the Reinforce, which changes
  // nothing. Concepts: three asserted, one revised, one refined, the merged one
  // and its reinforced version, three split; and the relation.
  EXPECT_EQ(g.entities.size(), 11u + 3 + 1 + 1 + 2 + 3 + 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Activities are found by the record's position together with its real chain hash.
    const ProvActivity& a =
        g.activities.at(ProvenanceId::from_record_position(i, records[i].chain_hash));
    EXPECT_EQ(a.attributes.at("operation_type"), operation_type(records[i].operation));
    EXPECT_EQ(a.started_at, records[i].timestamp);
  }
}

TEST(ProvenanceFromRecords, MergedAndSplitConceptsCarryTheStatesIdentifiers) {
  KnowledgeState state;
  std::vector<EvolutionRecord> records = nine_operations(state);
  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  std::size_t created = 0;
  for (const auto& [key, c] : state.concepts) {
    // After the split, only the three concepts it created are Active, and each V1 is marked as
    // coming from a split.
    if (c.status != ConceptStatus::Active) continue;
    auto it = g.entities.find(pid(version(c.id, 1)));
    ASSERT_NE(it, g.entities.end()) << c.term;
    EXPECT_EQ(it->second.attributes.at("term"), c.term);
    EXPECT_EQ(it->second.attributes.at("change_type"), "split");
    ++created;
  }
  EXPECT_EQ(created, 3u);
  // The merged concept was reinforced once: its V2 is what the split concepts
  // derive from, and V1 derives from the sources' current versions.
  const auto& merge = std::get<op::Merge>(records[8].operation);
  ConceptId merged = operations::derive_merged_concept_id(records[8].prior_state_hash,
                                                          merge.concept_ids, merge.merged_term,
                                                          merge.merged_definition);
  // kA was revised once and gamma refined once before the merge, so the merged V1 derives from the
  // V2 of each, in the order of concept_ids.
  EXPECT_EQ(ids(g.derived_from(pid(version(merged, 1)))),
            (std::vector<std::string>{version(kA, 2),
                                      version(id<ConceptId>("00000000-0000-4000-8000-0000000000c1"), 2)}));
  EXPECT_EQ(g.entities.at(pid(version(merged, 1))).attributes.at("source_concepts"),
            kA.to_string() + ",00000000-0000-4000-8000-0000000000c1");
  // Each split concept derives from V2 of the merged concept, the version its Reinforce produced.
  for (const auto& [key, c] : state.concepts) {
    if (c.status == ConceptStatus::Active) {
      EXPECT_EQ(ids(g.derived_from(pid(version(c.id, 1)))),
                (std::vector<std::string>{version(merged, 2)}));
    }
  }
}

TEST(ProvenanceFromRecords, VersionsFollowTheChain) {
  using K = ProvRelationType;
  const std::vector<EvolutionRecord> records = {
      record(assert_of(kA), 1, 2),
      record(op::Revise{kA, "v2", {kB, kA}, {}}, 2, 3),
      record(op::Refine{kA, "v3", {}}, 3, 4),
      record(op::Retract{kA, RetractionReason::Cascade}, 4, 5),
      record(op::Reinforce{kB, {}}, 5, 6),  // never asserted: V2 from a V1 that is no entity
      record(assert_of(kA, "again", "back"), 6, 7),
      record(op::Reinforce{kA, {}}, 7, 8),
  };
  // The first four records only, so the second Assert and the Reinforce of kA have not yet
  // replaced V1 and V2.
  ProvenanceGraph first = ProvenanceGraph::from_records(std::span(records).first(4));
  // The conflict set joins the ids with commas in the order given, kB first.
  EXPECT_EQ(first.entities.at(pid(version(kA, 2))).attributes,
            (ProvAttributes{{"change_type", "revise"},
                            {"conflict_set", kB.to_string() + "," + kA.to_string()},
                            {"definition", "v2"}}));
  EXPECT_EQ(first.entities.at(pid(version(kA, 3))).attributes,
            (ProvAttributes{{"change_type", "refine"}, {"definition", "v3"}}));
  EXPECT_EQ(ids(first.lineage(pid(version(kA, 3)))),
            (std::vector<std::string>{version(kA, 2), version(kA, 1)}));

  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  // The fourth record has resulting byte 5, so its chain hash bytes are 0xa0 + 5 = a5.
  const std::string a3 = "nuv:activity:3:a5a5a5a5a5a5a5a5";
  // Skips the relations of Assert (5), Revise (6) and Refine (6), which leaves the Retract's first
  // relation: it invalidates the current version, V3.
  EXPECT_EQ(edges(g, 5 + 6 + 6)[0], (Edge{version(kA, 3), K::WasInvalidatedBy, a3}));
  // kB was never asserted, so its Reinforce still writes a derivation of V2 from V1, but
  // derived_from hides it because V1 is no entity.
  EXPECT_FALSE(g.entities.contains(pid(version(kB, 1))));
  EXPECT_EQ(ids(g.derived_from(pid(version(kB, 2)))), std::vector<std::string>{});
  // Skips the Retract's five relations as well, which reaches the Reinforce of kB.
  EXPECT_EQ(edges(g, 5 + 6 + 6 + 5)[0], (Edge{version(kB, 2), K::WasDerivedFrom, version(kB, 1)}));
  // The second Assert starts again at V1, replacing the old entity.
  EXPECT_EQ(g.entities.at(pid(version(kA, 1))).attributes.at("term"), "again");
  // The second Assert restarts the version count, so the later Reinforce writes V2 again and
  // replaces the Revise's V2.
  EXPECT_EQ(g.entities.at(pid(version(kA, 2))).attributes,
            (ProvAttributes{{"change_type", "reinforce"}}));
}

TEST(ProvenanceFromRecords, MergeReadsTheSourcesVersionsAndLeavesThem) {
  const std::vector<EvolutionRecord> records = {
      record(assert_of(kA), 1, 2),
      record(op::Refine{kA, "v2", {}}, 2, 3),
      record(op::Refine{kA, "v3", {}}, 3, 4),
      record(op::Merge{{kA, kB}, "ab", "merged", {}}, 4, 5),
      record(op::Reinforce{kA, {}}, 5, 6),
  };
  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  // filled(4) is the prior state hash of the merge record.
  ConceptId m = operations::derive_merged_concept_id(filled(4), std::vector<ConceptId>{kA, kB},
                                                     "ab", "merged");
  // Only kA's V3 is reported, because kB has no version entity. kA was refined twice, so V3 is its
  // current version.
  EXPECT_EQ(ids(g.derived_from(pid(version(m, 1)))), (std::vector<std::string>{version(kA, 3)}));
  // The Merge neither invalidates kA nor uses up a version number: the next Reinforce makes V4
  // from V3.
  EXPECT_EQ(ids(g.derived_from(pid(version(kA, 4)))), (std::vector<std::string>{version(kA, 3)}));
  for (const ProvRelation& r : g.relations()) EXPECT_NE(r.kind, ProvRelationType::WasInvalidatedBy);
}

TEST(ProvenanceFromRecords, UnchangedStateAndSources) {
  const std::vector<EvolutionRecord> records = {
      record(op::Reinforce{kA, {}}, 1, 1, OperationSource::SystemEnrichment),
      record(op::Restructure{}, 1, 2, OperationSource::UserImplicit, jan2(7)),
      record(op::Restructure{}, 2, 3, OperationSource::SystemRestructure),
  };
  ProvenanceGraph g = ProvenanceGraph::from_records(records);
  const std::string p = "nuv:state:0101010101010101";
  // The Reinforce leaves the state unchanged, and its prior-to-resulting derivation becomes a loop
  // from the state to itself.
  EXPECT_EQ(ids(g.lineage(pid(p))), (std::vector<std::string>{p}));
  // The second record creates state 2, so that entity takes that record's timestamp, jan2(7).
  EXPECT_EQ(g.entities.at(pid(kS)).generated_at, jan2(7));
  // Both system sources map to the one engine agent and UserImplicit maps to the user agent, which
  // gives two agents.
  EXPECT_EQ(g.agents.at(pid("nuv:agent:nuv-engine")),
            (ProvAgent{pid("nuv:agent:nuv-engine"), "NUV engine", {}, ProvAgentType::System}));
  EXPECT_EQ(g.agents.size(), 2u);
  std::vector<std::string> associated;
  for (const ProvRelation& r : g.relations()) {
    if (r.kind == ProvRelationType::WasAssociatedWith) associated.push_back(r.object.str());
  }
  EXPECT_EQ(associated, (std::vector<std::string>{"nuv:agent:nuv-engine", "nuv:agent:user",
                                                  "nuv:agent:nuv-engine"}));
  // Reinforce adds 4 + 2 relations and each Restructure adds 4, even though the state did not
  // change.
  EXPECT_EQ(g.relations().size(), 6u + 4 + 4);
}

// ---------------------------------------------------------------------------
// PROV-JSON

std::string prov_text(const ProvenanceGraph& g) { return exchange::to_pretty_text(g.to_prov_json()); }

// An empty graph still writes every section and the prefix map, and the pretty text lists keys in
// sorted order.
TEST(ProvJson, EmptyGraph) {
  EXPECT_EQ(prov_text(ProvenanceGraph{}), R"({
  "activity": {},
  "agent": {},
  "entity": {},
  "prefix": {
    "nuv": "urn:korvale:nuv#",
    "prov": "http://www.w3.org/ns/prov#",
    "xsd": "http://www.w3.org/2001/XMLSchema#"
  },
  "used": {},
  "wasAssociatedWith": {},
  "wasAttributedTo": {},
  "wasDerivedFrom": {},
  "wasGeneratedBy": {},
  "wasInvalidatedBy": {}
})");
}

// Relations are keyed _:r plus their index in the relation list and grouped by kind.
// jan2(500'000'000) is written as 03:04:05.500 with an explicit +00:00.
TEST(ProvJson, OneAssert) {
  const std::vector<EvolutionRecord> records = {
      record(assert_of(kA), 1, 2, OperationSource::UserExplicit, jan2(500'000'000))};
  EXPECT_EQ(prov_text(ProvenanceGraph::from_records(records)), R"({
  "activity": {
    "nuv:activity:0:a2a2a2a2a2a2a2a2": {
      "nuv:operation_type": "assert",
      "prov:endedAtTime": "2024-01-02T03:04:05.500+00:00",
      "prov:startedAtTime": "2024-01-02T03:04:05.500+00:00",
      "prov:type": "nuv:EvolutionOperation"
    }
  },
  "agent": {
    "nuv:agent:user": {
      "nuv:agentType": "User",
      "prov:label": "Human user",
      "prov:type": "prov:Person"
    }
  },
  "entity": {
    "nuv:concept:00000000-0000-4000-8000-0000000000a1:v1": {
      "nuv:definition": "first",
      "nuv:term": "alpha",
      "prov:generatedAtTime": "2024-01-02T03:04:05.500+00:00",
      "prov:type": "nuv:ConceptDefinition"
    },
    "nuv:state:0101010101010101": {
      "nuv:state_hash": "0101010101010101010101010101010101010101010101010101010101010101",
      "prov:generatedAtTime": "2024-01-02T03:04:05.500+00:00",
      "prov:type": "nuv:KnowledgeState"
    },
    "nuv:state:0202020202020202": {
      "nuv:state_hash": "0202020202020202020202020202020202020202020202020202020202020202",
      "prov:generatedAtTime": "2024-01-02T03:04:05.500+00:00",
      "prov:type": "nuv:KnowledgeState"
    }
  },
  "prefix": {
    "nuv": "urn:korvale:nuv#",
    "prov": "http://www.w3.org/ns/prov#",
    "xsd": "http://www.w3.org/2001/XMLSchema#"
  },
  "used": {
    "_:r1": {
      "prov:activity": "nuv:activity:0:a2a2a2a2a2a2a2a2",
      "prov:entity": "nuv:state:0101010101010101"
    }
  },
  "wasAssociatedWith": {
    "_:r4": {
      "prov:activity": "nuv:activity:0:a2a2a2a2a2a2a2a2",
      "prov:agent": "nuv:agent:user"
    }
  },
  "wasAttributedTo": {},
  "wasDerivedFrom": {
    "_:r3": {
      "prov:generatedEntity": "nuv:state:0202020202020202",
      "prov:usedEntity": "nuv:state:0101010101010101"
    }
  },
  "wasGeneratedBy": {
    "_:r0": {
      "prov:activity": "nuv:activity:0:a2a2a2a2a2a2a2a2",
      "prov:entity": "nuv:concept:00000000-0000-4000-8000-0000000000a1:v1"
    },
    "_:r2": {
      "prov:activity": "nuv:activity:0:a2a2a2a2a2a2a2a2",
      "prov:entity": "nuv:state:0202020202020202"
    }
  },
  "wasInvalidatedBy": {}
})");
}

// Node attributes get a nuv: prefix, and an agentType attribute overrides the value from the agent
// type, while relation attributes keep their own keys. A role set in the attributes, such as
// prov:agent, is overwritten by the relation's object.
TEST(ProvJson, NodesAttributesAndRelationKeys) {
  ProvenanceGraph g;
  g.add_agent({pid("llm"), "model", {{"agentType", "Custom"}, {"v", "1"}}, ProvAgentType::LlmModel});
  // jan2(1000) is written down to the microsecond, as .000001.
  g.add_activity({pid("act"), {{"model", "m"}}, jan2(), jan2(1000),
                  ProvActivityType::ClassificationDecision});
  // Starting one hour before the seconds value for year 0000, the time is written with the year
  // -0001.
  g.add_entity({pid("ev"), {}, UtcInstant{-62167219200 - 3600, 0}, ProvEntityType::Evidence});
  // Eleven relations of every kind; one carries attributes, one a role's name.
  for (int i = 0; i < 11; ++i) {
    ProvAttributes attributes;
    if (i == 3) attributes = {{"note", "n"}, {"prov:agent", "replaced"}};
    // Cycling through the kinds with i % 6 sends relations 0 and 6 to wasGeneratedBy, 1 and 7 to
    // used, 3 and 9 to wasAttributedTo, 8 to wasDerivedFrom and only 5 to wasInvalidatedBy.
    g.add_relation({pid("s"), pid("o"), std::move(attributes), static_cast<ProvRelationType>(i % 6)});
  }
  nlohmann::json doc = g.to_prov_json();
  EXPECT_EQ(doc["agent"]["llm"], (nlohmann::json{{"prov:type", "prov:SoftwareAgent"},
                                                  {"prov:label", "model"},
                                                  {"nuv:agentType", "Custom"},
                                                  {"nuv:v", "1"}}));
  EXPECT_EQ(doc["activity"]["act"], (nlohmann::json{{"prov:type", "nuv:ClassificationDecision"},
                                                    {"prov:startedAtTime", "2024-01-02T03:04:05+00:00"},
                                                    {"prov:endedAtTime",
                                                     "2024-01-02T03:04:05.000001+00:00"},
                                                    {"nuv:model", "m"}}));
  EXPECT_EQ(doc["entity"]["ev"]["prov:generatedAtTime"], "-0001-12-31T23:00:00+00:00");
  EXPECT_EQ(doc["entity"]["ev"]["prov:type"], "nuv:Evidence");
  EXPECT_EQ(doc["wasAttributedTo"], (nlohmann::json{{"_:r3", {{"note", "n"},
                                                              {"prov:agent", "o"},
                                                              {"prov:entity", "s"}}},
                                                    {"_:r9", {{"prov:agent", "o"},
                                                              {"prov:entity", "s"}}}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc["wasGeneratedBy"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_:r0", "_:r6"}));
  keys.clear();
  for (const auto& [key, value] : doc["used"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_:r1", "_:r7"}));
  EXPECT_EQ(doc["wasInvalidatedBy"].size(), 1u);
  EXPECT_EQ(doc["wasDerivedFrom"]["_:r8"]["prov:usedEntity"], "o");
}

// Keys are strings and sort character by character, so _:r10 comes right after _:r1.
TEST(ProvJson, KeysWithTenSortBeforeTwo) {
  ProvenanceGraph g;
  for (int i = 0; i < 11; ++i) g.add_relation(derivation("s", "o"));
  const nlohmann::json doc = g.to_prov_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc["wasDerivedFrom"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_:r0", "_:r1", "_:r10", "_:r2", "_:r3", "_:r4",
                                            "_:r5", "_:r6", "_:r7", "_:r8", "_:r9"}));
}

}  // namespace
}  // namespace korvale
