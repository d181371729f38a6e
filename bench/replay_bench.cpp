// Verified replay throughput: builds a chain of records once, then times
// merkle::reconstruct_state over it and reports records replayed per second.
#include <benchmark/benchmark.h>

#include "korvale/merkle.h"
#include "refine_chain.h"

namespace {

using bench::chain_of;
using korvale::Hash;
using korvale::KnowledgeState;

// Each iteration replays from an empty state and the default Hash, the previous hash chain_of gave
// the first record, so the whole chain is rebuilt every time.
void BM_ReconstructState(benchmark::State& state) {
  const auto& records = chain_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto replayed = korvale::merkle::reconstruct_state(KnowledgeState{}, records, Hash{});
    if (!replayed) {
      state.SkipWithError(replayed.error().display().c_str());
      // Stops at the first failure, as every later iteration would replay the same records to the
      // same error.
      break;
    }
    benchmark::DoNotOptimize(replayed->concepts.size());
  }
  // The rate counter multiplies the record count by the iterations and divides by the time, so it
  // reads as records per second.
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
