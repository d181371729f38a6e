// Times the state hash against raw SHA-256 of the same bytes, and the cost of
// applying Assert, Relate and Merge to states of 1,000 to 100,000 concepts as an
// operation method applies them: the prior state's hash is known, the new
// state's is computed, so an operation's yardstick is one state hash.
#include <benchmark/benchmark.h>

#include <string>

#include "korvale/knowledge_state.h"
#include "korvale/serialization.h"

namespace korvale {
namespace {

// A state of n Active concepts with evidence, plus one relation per two concepts.
KnowledgeState make_state(std::size_t n) {
  KnowledgeState state;
  std::vector<ConceptId> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Concept c = Concept::make("term " + std::to_string(i),
                              "a definition of concept number " + std::to_string(i));
    c.confidence = 0.5 + static_cast<double>(i % 100) / 1000.0;
    c.source_evidence.push_back({static_cast<std::uint32_t>(i), "said so"});
    ids.push_back(c.id);
    state.concepts.emplace(c.id, std::move(c));
  }
  for (std::size_t i = 1; i < n; i += 2) {
    Relation r{RelationId::new_v4(), ids[i], ids[i - 1], RelationType::Supports, {}, 0.8,
               std::nullopt, std::nullopt};
    state.relations.emplace(r.id, std::move(r));
  }
  // Held as apply leaves a state: a copy, whose map nodes were allocated in key order.
  KnowledgeState copy = state;
  return copy;
}

const KnowledgeState& state_of(std::size_t n) {
  static std::map<std::size_t, KnowledgeState> states;
  auto it = states.find(n);
  if (it == states.end()) it = states.emplace(n, make_state(n)).first;
  return it->second;
}

void BM_StateHash(benchmark::State& st) {
  const KnowledgeState& state = state_of(static_cast<std::size_t>(st.range(0)));
  const std::size_t bytes = serialization::canonical_serialize(state).size();
  for (auto _ : st) benchmark::DoNotOptimize(serialization::state_hash(state));
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}

void BM_RawSha256(benchmark::State& st) {
  const std::string bytes =
      serialization::canonical_serialize(state_of(static_cast<std::size_t>(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(serialization::compute_hash(bytes));
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * st.iterations());
}

void run_apply(benchmark::State& st, const EvolutionOperation& operation) {
  const KnowledgeState& state = state_of(static_cast<std::size_t>(st.range(0)));
  const Hash prior = state.state_hash();
  const ApplyCtx ctx{Hash{}, UtcInstant{1704164645, 0}, OperationSource::UserExplicit};
  for (auto _ : st) {
    auto applied = knowledge_state::apply_with_prior(state, prior, operation, ctx);
    if (!applied) st.SkipWithError(applied.error().display().c_str());
    benchmark::DoNotOptimize(applied);
  }
}

void BM_Assert(benchmark::State& st) {
  run_apply(st, op::Assert{Concept::make("a brand new term", "never seen before")});
}

void BM_Relate(benchmark::State& st) {
  const KnowledgeState& state = state_of(static_cast<std::size_t>(st.range(0)));
  auto first = state.concepts.begin()->first;
  auto last = state.concepts.rbegin()->first;
  run_apply(st, op::Relate{Relation{RelationId::new_v4(), first, last, RelationType::DerivesFrom,
                                    {}, 0.9, std::nullopt, std::nullopt}});
}

void BM_Merge(benchmark::State& st) {
  const KnowledgeState& state = state_of(static_cast<std::size_t>(st.range(0)));
  auto first = state.concepts.begin()->first;
  auto last = state.concepts.rbegin()->first;
  run_apply(st, op::Merge{{first, last}, "merged term", "both at once", {}});
}

#define KORVALE_SIZES ->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_StateHash) KORVALE_SIZES;
BENCHMARK(BM_RawSha256) KORVALE_SIZES;
BENCHMARK(BM_Assert) KORVALE_SIZES;
BENCHMARK(BM_Relate) KORVALE_SIZES;
BENCHMARK(BM_Merge) KORVALE_SIZES;

}  // namespace
}  // namespace korvale

BENCHMARK_MAIN();
