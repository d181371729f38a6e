// Times the coherence report, the convergence trajectory and the state after
// the last record over chains of 1,000 and 5,000 records, beside one state hash
// of the chain's final state in the same run.
//
// The chain asserts 50 concepts, then in turn refines one, has it contradict the
// next, revises it against that next one (which removes the contradiction) and
// reinforces it, so the state stays the same size while the chain grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "korvale/analysis.h"
#include "korvale/temporal.h"

namespace korvale {
namespace {

constexpr std::size_t kConcepts = 50;

EvolutionOperation operation_at(std::size_t i, std::vector<ConceptId>& ids) {
  if (i < kConcepts) {
    Concept c = Concept::make("term " + std::to_string(i), "definition of " + std::to_string(i));
    ids.push_back(c.id);
    return op::Assert{c};
  }
  const ConceptId& c = ids[i / 4 % kConcepts];
  const ConceptId& next = ids[(i / 4 + 1) % kConcepts];
  switch (i % 4) {
    case 0: return op::Refine{c, "refined at " + std::to_string(i), {}};
    case 1:
      return op::Relate{Relation{RelationId::new_v4(), c, next, RelationType::Contradicts, {}, 0.9,
                                 std::nullopt, std::nullopt}};
    case 2: return op::Revise{c, "revised at " + std::to_string(i), {next}, {}};
    default: return op::Reinforce{c, {}};
  }
}

struct Chain {
  KnowledgeState state;
  std::vector<EvolutionRecord> records;
};

const Chain& chain_of(std::size_t length) {
  static std::map<std::size_t, Chain> chains;
  auto [it, fresh] = chains.try_emplace(length);
  if (!fresh) return it->second;
  Chain& chain = it->second;
  std::vector<ConceptId> ids;
  Hash previous;
  for (std::size_t i = 0; i < length; ++i) {
    auto applied =
        chain.state.apply(operation_at(i, ids), ApplyCtx{previous, std::nullopt, {}});
    if (!applied) {
      std::fprintf(stderr, "record %zu: %s\n", i, applied.error().display().c_str());
      std::abort();
    }
    previous = applied->record.chain_hash;
    chain.records.push_back(std::move(applied->record));
    chain.state = std::move(applied->state);
  }
  return chain;
}

const Chain& chain_for(const benchmark::State& st) {
  return chain_of(static_cast<std::size_t>(st.range(0)));
}

void BM_StateHashOfFinalState(benchmark::State& st) {
  const Chain& chain = chain_for(st);
  for (auto _ : st) benchmark::DoNotOptimize(chain.state.state_hash());
}

void BM_Coherence(benchmark::State& st) {
  const Chain& chain = chain_for(st);
  for (auto _ : st) {
    benchmark::DoNotOptimize(analysis::coherence(chain.state, chain.records).coherence_score);
  }
}

void BM_ConvergenceTrajectory(benchmark::State& st) {
  const Chain& chain = chain_for(st);
  for (auto _ : st) {
    auto points = temporal::convergence_trajectory(KnowledgeState{}, chain.records, 10);
    if (!points) st.SkipWithError(points.error().display().c_str());
    benchmark::DoNotOptimize(points);
  }
  st.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(chain.records.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StateAtLastRecord(benchmark::State& st) {
  const Chain& chain = chain_for(st);
  for (auto _ : st) {
    auto state = temporal::state_at(KnowledgeState{}, chain.records, chain.records.size() - 1);
    if (!state) st.SkipWithError(state.error().display().c_str());
    benchmark::DoNotOptimize(state);
  }
  st.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(chain.records.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace
}  // namespace korvale

BENCHMARK(korvale::BM_StateHashOfFinalState)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(korvale::BM_Coherence)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(korvale::BM_ConvergenceTrajectory)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(korvale::BM_StateAtLastRecord)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
