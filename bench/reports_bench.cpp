// Times each analytic report on one state of 10,000 concepts, 10,000 relations
// and 1,000 structure nodes with 10,000 records, beside one state hash of it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvale/analysis.h"
#include "korvale/serialization.h"

namespace korvale {
namespace {

constexpr std::size_t kConcepts = 10'000;
// Concept i from 1 to 7,500 derives from concept (i - 1) / 2, so concept 0 is the root; for
// example 7,500 derives from 3,749, and the tree is 13 levels deep.
constexpr std::size_t kDerivations = 7'500;  // a binary tree over the first concepts
// Relations 7,500 to 9,999 are the others, 2,500 of them.
constexpr std::size_t kRelations = 10'000;
// Node i holds concepts 3i to 3i + 2, so the nodes cover concepts 0 to 2,999.
constexpr std::size_t kNodes = 1'000;
constexpr std::size_t kRecords = 10'000;

struct Fixture {
  KnowledgeState state;
  std::vector<EvolutionRecord> records;
  std::vector<ConceptId> ids;  // in creation order
};

Relation relation(const ConceptId& from, const ConceptId& to, RelationType type) {
  return Relation{RelationId::new_v4(), from, to, type, {}, 0.8, std::nullopt, std::nullopt};
}

// Every tenth concept is Superseded; concept i > 0 of the tree derives from
// concept (i - 1) / 2; the other relations join concepts far apart in varied types.
KnowledgeState make_state(std::vector<ConceptId>& ids) {
  KnowledgeState state;
  for (std::size_t i = 0; i < kConcepts; ++i) {
    Concept c = Concept::make("term " + std::to_string(i), "definition " + std::to_string(i));
    if (i % 10 == 9) c.status = ConceptStatus::Superseded;
    ids.push_back(c.id);
    state.concepts.emplace(c.id, std::move(c));
  }
  for (std::size_t i = 1; i <= kDerivations; ++i) {
    Relation r = relation(ids[i], ids[(i - 1) / 2], RelationType::DerivesFrom);
    state.relations.emplace(r.id, r);
  }
  constexpr RelationType kOthers[] = {RelationType::Contradicts, RelationType::Supports,
                                      RelationType::Extends, RelationType::Tension};
  for (std::size_t i = kDerivations; i < kRelations; ++i) {
    // Indexes i * 7 and i * 13 agree modulo 10,000 only when i is a multiple of 5,000, which no i
    // here is, so no relation joins a concept to itself; for i = 7,500 it runs from 2,500 to 7,500
    // as Contradicts.
    Relation r = relation(ids[i * 7 % kConcepts], ids[i * 13 % kConcepts], kOthers[i % 4]);
    state.relations.emplace(r.id, r);
  }
  for (std::size_t i = 0; i < kNodes; ++i) {
    StructureNode n{StructureNodeId::new_v4(), "section " + std::to_string(i), "section",
                    std::nullopt, static_cast<std::uint32_t>(i), Hash{},
                    {ids[i * 3], ids[i * 3 + 1], ids[i * 3 + 2]}};
    state.structure.emplace(n.id, n);
  }
  return state;
}

// Records touching the concepts in turn with every kind of operation and source.
std::vector<EvolutionRecord> make_records(const std::vector<ConceptId>& ids) {
  // Only operation and source are filled in; every other field of a record keeps its default.
  std::vector<EvolutionRecord> records(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    // Record i names concept 3i mod 10,000 and the one after it; for i = 4,000 these are 2,000 and
    // 2,001.
    const ConceptId& id = ids[i * 3 % kConcepts];
    const ConceptId& other = ids[(i * 3 + 1) % kConcepts];
    EvolutionOperation operations[] = {
        op::Assert{Concept::make("new " + std::to_string(i), "definition")},
        op::Refine{id, "refined", {}},
        op::Revise{id, "revised", {other}, {}},
        op::Relate{relation(id, other, RelationType::Supports)},
        op::Reinforce{id, {}},
        op::Merge{{id, other}, "merged", "definition", {}},
    };
    // i mod 6 picks the kind, so record 4,000 is a Reinforce; the array is rebuilt each pass,
    // which lets its element be moved out.
    records[i].operation = std::move(operations[i % std::size(operations)]);
    // Sources cycle through the underlying values 0 to 3.
    records[i].source = static_cast<OperationSource>(i % 4);
  }
  return records;
}

const Fixture& fixture() {
  // The lambda runs once, on the first call, and its result is kept for every benchmark.
  static const Fixture f = [] {
    Fixture made;
    // make_state fills ids, which make_records then reads, so this order must hold.
    made.state = make_state(made.ids);
    made.records = make_records(made.ids);
    return made;
  }();
  return f;
}

void BM_StateHash(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(serialization::state_hash(fixture().state));
}

void BM_ImpactRadius(benchmark::State& st) {
  const Fixture& f = fixture();
  // Concept 0 is the root of the derivation tree, which concepts 1 to 7,500 derive from directly
  // or through others.
  for (auto _ : st) benchmark::DoNotOptimize(analysis::impact_radius(f.state, f.ids[0]));
}

void BM_SourceAnalytics(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(analysis::source_analytics(fixture().records));
}

void BM_RelationAnalytics(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(analysis::relation_analytics(fixture().state));
}

void BM_ArgumentationStatus(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(analysis::argumentation_status(fixture().state));
}

void BM_ConceptStability(benchmark::State& st) {
  const Fixture& f = fixture();
  // Concept 3 is named as id only by record 1, a Refine; it is also the other concept of record
  // 3,334, a Reinforce, which does not name it.
  for (auto _ : st) benchmark::DoNotOptimize(analysis::concept_stability(f.records, f.ids[3]));
}

void BM_EpistemicDirection(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(analysis::epistemic_direction(fixture().records, 100));
}

void BM_Coherence(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) benchmark::DoNotOptimize(analysis::coherence(f.state, f.records));
}

BENCHMARK(BM_StateHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImpactRadius)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAnalytics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelationAnalytics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentationStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConceptStability)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpistemicDirection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Coherence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvale

BENCHMARK_MAIN();
