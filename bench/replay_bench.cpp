// Verified replay throughput: builds a chain of records once, then times
// merkle::reconstruct_state over it and reports records replayed per second.
//
// The chain asserts 50 concepts and then refines them in turn, so the state
// stays the same size while the chain grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "korvale/merkle.h"

namespace {

using korvale::ApplyCtx;
using korvale::Concept;
using korvale::EvolutionOperation;
using korvale::EvolutionRecord;
using korvale::Hash;
using korvale::KnowledgeState;

constexpr std::size_t kConcepts = 50;

EvolutionOperation operation_at(std::size_t i, std::vector<korvale::ConceptId>& ids) {
  if (i < kConcepts) {
    Concept c = Concept::make("term " + std::to_string(i), "definition 0 of " + std::to_string(i));
    ids.push_back(c.id);
    return korvale::op::Assert{c};
  }
  return korvale::op::Refine{ids[i % kConcepts], "definition " + std::to_string(i), {}};
}

const std::vector<EvolutionRecord>& chain_of(std::size_t length) {
  static std::map<std::size_t, std::vector<EvolutionRecord>> chains;
  auto [it, fresh] = chains.try_emplace(length);
  if (!fresh) return it->second;
  KnowledgeState state;
  std::vector<korvale::ConceptId> ids;
  Hash previous;
  for (std::size_t i = 0; i < length; ++i) {
    auto applied = state.apply(operation_at(i, ids), ApplyCtx{previous, std::nullopt, {}});
    if (!applied) {
      std::fprintf(stderr, "record %zu: %s\n", i, applied.error().display().c_str());
      std::abort();
    }
    it->second.push_back(applied->record);
    previous = applied->record.chain_hash;
    state = std::move(applied->state);
  }
  return it->second;
}

void BM_ReconstructState(benchmark::State& state) {
  const auto& records = chain_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto replayed = korvale::merkle::reconstruct_state(KnowledgeState{}, records, Hash{});
    if (!replayed) {
      state.SkipWithError(replayed.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(replayed->concepts.size());
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(records.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VerifyChain(benchmark::State& state) {
  const auto& records = chain_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto verified = korvale::merkle::verify_chain(records, Hash{});
    benchmark::DoNotOptimize(verified.has_value());
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(records.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ReconstructState)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyChain)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
