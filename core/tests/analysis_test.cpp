#include "korvale/analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace korvale {
namespace {

using testing::id;

// Identifiers ascend with their letter.
const ConceptId kA = id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kB = id<ConceptId>("00000000-0000-4000-8000-00000000000b");
const ConceptId kC = id<ConceptId>("00000000-0000-4000-8000-00000000000c");
const ConceptId kD = id<ConceptId>("00000000-0000-4000-8000-00000000000d");
const ConceptId kE = id<ConceptId>("00000000-0000-4000-8000-00000000000e");
const ConceptId kF = id<ConceptId>("00000000-0000-4000-8000-00000000000f");
const ConceptId kMissing = id<ConceptId>("00000000-0000-4000-8000-0000000000ff");

using Ids = std::vector<ConceptId>;

// A state under construction; relation ids ascend in the order they are added.
class StateBuilder {
 public:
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
    r.id = RelationId{Uuid::new_v4()};
    r.id.uuid.bytes[0] = static_cast<std::uint8_t>(state_.relations.size() >> 8);
    r.id.uuid.bytes[1] = static_cast<std::uint8_t>(state_.relations.size());
    r.from_concept = from;
    r.to_concept = to;
    r.relation_type = type;
    state_.relations[r.id] = r;
    return *this;
  }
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

void expect_impact(const KnowledgeState& state, const std::vector<ImpactCase>& cases) {
  for (const ImpactCase& c : cases) {
    analysis::ImpactReport report = analysis::impact_radius(state, c.root);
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
  EXPECT_EQ(analysis::impact_radius(state, kA).affected_structure, nodes({kN1, kN2}));
  EXPECT_EQ(analysis::impact_radius(state, kC).affected_structure, nodes({kN3}));
  EXPECT_EQ(analysis::impact_radius(state, kC).radius, 0u);
}

TEST(ImpactRadius, LongChainNeedsNoDeepRecursion) {
  constexpr std::uint32_t kLength = 100'000;
  KnowledgeState state;
  std::vector<ConceptId> chain(kLength);
  for (std::uint32_t i = 0; i < kLength; ++i) {
    chain[i].uuid.bytes[12] = static_cast<std::uint8_t>(i >> 24);
    chain[i].uuid.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    chain[i].uuid.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    chain[i].uuid.bytes[15] = static_cast<std::uint8_t>(i);
  }
  for (std::uint32_t i = 1; i < kLength; ++i) {
    Relation r;
    r.id.uuid = chain[i].uuid;
    r.from_concept = chain[i];
    r.to_concept = chain[i - 1];
    state.relations.emplace(r.id, r);
  }
  analysis::ImpactReport report = analysis::impact_radius(state, chain[0]);
  EXPECT_EQ(report.radius, kLength - 1);
  EXPECT_EQ(report.downstream_concepts, Ids(chain.begin() + 1, chain.end()));
}

// Source analytics.

EvolutionRecord record(OperationSource source, EvolutionOperation operation) {
  EvolutionRecord r;
  r.source = source;
  r.operation = std::move(operation);
  return r;
}

op::Assert assert_of(const ConceptId& cid) {
  op::Assert a;
  a.concept_.id = cid;
  return a;
}

op::Relate relate_of(const ConceptId& from, const ConceptId& to) {
  op::Relate r;
  r.relation.from_concept = from;
  r.relation.to_concept = to;
  return r;
}

constexpr OperationSource kExplicit = OperationSource::UserExplicit;
constexpr OperationSource kImplicit = OperationSource::UserImplicit;
constexpr OperationSource kEnrichment = OperationSource::SystemEnrichment;
constexpr OperationSource kRestructure = OperationSource::SystemRestructure;

using Latencies = std::vector<std::pair<ConceptId, std::uint32_t>>;

TEST(SourceAnalytics, EnrichmentConfirmedLater) {
  std::vector<EvolutionRecord> records = {
      record(kEnrichment, assert_of(kA)),
      record(kImplicit, op::Refine{kA, "d", {}}),
      record(kExplicit, op::Reinforce{kA, {}}),
  };
  analysis::SourceReport report = analysis::source_analytics(records);
  EXPECT_EQ(report.confirmation_latency, (Latencies{{kA, 2}}));
  EXPECT_EQ(report.override_count, 1u);
  EXPECT_EQ(report.reinforce_count, 1u);
  EXPECT_EQ(report.user_verified_ratio, 1.0);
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
  analysis::SourceReport report = analysis::source_analytics(records);
  EXPECT_EQ(report.confirmation_latency, (Latencies{{kA, 1}}));
  EXPECT_EQ(report.reinforce_count, 2u);
  EXPECT_EQ(report.source_distribution.at(kRestructure), 1u);
}

TEST(SourceAnalytics, RelateTouchesBothEndsInOrder) {
  analysis::SourceReport crossed = analysis::source_analytics(std::vector{
      record(kEnrichment, relate_of(kA, kB)), record(kExplicit, relate_of(kB, kA))});
  EXPECT_EQ(crossed.confirmation_latency, (Latencies{{kB, 1}, {kA, 1}}));
  EXPECT_EQ(crossed.override_count, 2u);

  analysis::SourceReport self = analysis::source_analytics(std::vector{
      record(kEnrichment, assert_of(kA)), record(kExplicit, relate_of(kA, kA))});
  EXPECT_EQ(self.confirmation_latency, (Latencies{{kA, 1}}));
}

TEST(SourceAnalytics, MergeTouchesItsSourcesOnly) {
  op::Merge merge{{kA, kB}, "merged", "d", {}};
  analysis::SourceReport report = analysis::source_analytics(std::vector{
      record(kImplicit, assert_of(kC)), record(kExplicit, merge)});
  EXPECT_EQ(report.user_verified_ratio, 2.0 / 3.0);
}

TEST(SourceAnalytics, RatioWithoutUserExplicitTouches) {
  struct Case {
    const char* name;
    std::vector<EvolutionRecord> records;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"implicit and restructure", {record(kImplicit, assert_of(kA)),
                                    record(kRestructure, op::Split{kA, {}, {}})}},
      {"restructure only", {record(kExplicit, op::Restructure{})}},
  };
  for (const Case& c : cases) {
    analysis::SourceReport report = analysis::source_analytics(c.records);
    EXPECT_EQ(report.user_verified_ratio, 0.0) << c.name;
    EXPECT_TRUE(report.confirmation_latency.empty()) << c.name;
    EXPECT_EQ(report.override_count, 0u) << c.name;
  }
  EXPECT_TRUE(analysis::source_analytics({}).source_distribution.empty());
}

// Relation analytics.

TEST(RelationAnalytics, CentralityAndClusters) {
  analysis::RelationReport report = analysis::relation_analytics(
      StateBuilder().concepts({kA, kB, kE}).relate(kA, kB, RelationType::Tension).get());
  EXPECT_EQ(report.concept_centrality,
            (std::map<ConceptId, double>{{kA, 0.16666666666666666}, {kB, 1.0 / 6}, {kE, 0.0}}));
  EXPECT_EQ(report.clusters, (std::vector<Ids>{{kA, kB}, {kE}}));
  EXPECT_TRUE(report.dead_relations.empty());
}

TEST(RelationAnalytics, RelationsWithAnEndNotActiveAreDead) {
  StateBuilder b;
  b.concepts({kA, kB}).concepts({kC}, ConceptStatus::Superseded);
  b.concepts({kD}, ConceptStatus::Coexisting);
  b.relate(kA, kC).relate(kB, kMissing, RelationType::Contradicts).relate(kD, kA);
  b.relate(kA, kB, RelationType::Contradicts);
  const KnowledgeState& state = b.get();
  analysis::RelationReport report = analysis::relation_analytics(state);
  std::vector<RelationId> first_three;
  for (const auto& [rid, r] : state.relations) first_three.push_back(rid);
  first_three.pop_back();
  EXPECT_EQ(report.dead_relations, first_three);
  EXPECT_EQ(report.type_distribution,
            (std::map<RelationType, std::uint64_t>{{RelationType::DerivesFrom, 2},
                                                   {RelationType::Contradicts, 2}}));
  EXPECT_EQ(report.concept_centrality, (std::map<ConceptId, double>{{kA, 0.25}, {kB, 0.25}}));
  EXPECT_EQ(report.clusters, (std::vector<Ids>{{kA, kB}}));
}

TEST(RelationAnalytics, RepeatedAndSelfRelations) {
  analysis::RelationReport both_ways = analysis::relation_analytics(
      StateBuilder().concepts({kA, kB}).relate(kA, kB).relate(kB, kA).get());
  EXPECT_EQ(both_ways.concept_centrality, (std::map<ConceptId, double>{{kA, 0.5}, {kB, 0.5}}));
  EXPECT_EQ(both_ways.clusters, (std::vector<Ids>{{kA, kB}}));

  analysis::RelationReport self =
      analysis::relation_analytics(StateBuilder().concepts({kA, kB}).relate(kB, kB).get());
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
  const std::vector<Ids> expected = {{kD, kE, kF}, {kB, kC}, {kA}};
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(analysis::relation_analytics(state).clusters, expected);
  }
}

TEST(RelationAnalytics, EmptyShapes) {
  analysis::RelationReport no_concepts =
      analysis::relation_analytics(StateBuilder().relate(kA, kB).get());
  EXPECT_TRUE(no_concepts.concept_centrality.empty());
  EXPECT_TRUE(no_concepts.clusters.empty());
  EXPECT_EQ(no_concepts.dead_relations.size(), 1u);

  analysis::RelationReport no_relations =
      analysis::relation_analytics(StateBuilder().concepts({kA, kB}).get());
  EXPECT_TRUE(no_relations.type_distribution.empty());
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
    analysis::ArgumentationReport report = analysis::argumentation_status(c.state);
    EXPECT_EQ(report.attacked, c.attacked) << c.name;
    EXPECT_EQ(report.grounded_extension, c.grounded) << c.name;
    EXPECT_EQ(report.uncontested, c.grounded) << c.name;
    EXPECT_TRUE(report.defended.empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvale
