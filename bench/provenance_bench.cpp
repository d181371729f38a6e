// The provenance graph of a record chain: building it, its PROV-JSON text, and
// its queries. The records document of the same chain is the yardstick.
#include <benchmark/benchmark.h>

#include "korvale/exchange.h"
#include "korvale/provenance.h"
#include "refine_chain.h"

namespace {

using bench::chain_of;
using korvale::ProvenanceGraph;
using korvale::ProvenanceId;

std::size_t length(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void count_records(benchmark::State& state) {
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(length(state)), benchmark::Counter::kIsIterationInvariantRate);
}

// The text's size, and its bytes written per second.
void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FromRecords(benchmark::State& state) {
  const auto& records = chain_of(length(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProvenanceGraph::from_records(records).relations().size());
  }
  count_records(state);
}

void BM_ProvJsonText(benchmark::State& state) {
  const ProvenanceGraph graph = ProvenanceGraph::from_records(chain_of(length(state)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = korvale::exchange::to_pretty_text(graph.to_prov_json()).size();
  count_records(state);
  count_bytes(state, bytes);
}

// The records document of the same chain, written the same way.
void BM_RecordsJsonText(benchmark::State& state) {
  const auto& records = chain_of(length(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = korvale::exchange::to_pretty_text(korvale::exchange::records_to_json(records)).size();
  }
  count_records(state);
  count_bytes(state, bytes);
}

// The lineage of the last state reaches every state of the chain, reading the
// derivations of each through the graph's index.
void BM_LineageOfLastState(benchmark::State& state) {
  const auto& records = chain_of(length(state));
  const ProvenanceGraph graph = ProvenanceGraph::from_records(records);
  const ProvenanceId last = ProvenanceId::from_state_hash(records.back().resulting_state_hash);
  for (auto _ : state) benchmark::DoNotOptimize(graph.lineage(last).size());
  count_records(state);
}

void BM_DerivedFrom(benchmark::State& state) {
  const auto& records = chain_of(length(state));
  const ProvenanceGraph graph = ProvenanceGraph::from_records(records);
  const ProvenanceId last = ProvenanceId::from_state_hash(records.back().resulting_state_hash);
  for (auto _ : state) benchmark::DoNotOptimize(graph.derived_from(last).size());
  count_records(state);
}

}  // namespace

BENCHMARK(BM_FromRecords)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProvJsonText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsJsonText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineageOfLastState)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DerivedFrom)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
