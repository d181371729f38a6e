// Throughput of the JSON exchange on a large state document: parsing the text
// into a value and only checking it, printing a value, and the whole export and
// import around them, in bytes per second of the printed document. Parsing is
// timed without freeing the value it builds; the import, which reads the text
// straight into a state, is timed with everything it allocates freed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "korvale/exchange.h"
#include "korvale/serialization.h"

namespace korvale {
namespace {

// Returns a version-4 identifier made of the kind and the number.
Uuid numbered(std::uint32_t kind, std::uint32_t i) {
  Uuid u;
  u.bytes.fill(0x5c);
  for (int b = 0; b < 4; ++b) u.bytes[b] = static_cast<std::uint8_t>(kind >> (24 - 8 * b));
  for (int b = 0; b < 4; ++b) u.bytes[12 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  u.bytes[6] = 0x4c;
  u.bytes[8] = 0x9c;
  return u;
}

// Concepts with a sentence of definition and some evidence, relations between
// neighbours, and a section tree referring to the concepts.
KnowledgeState large_state(std::uint32_t concepts) {
  KnowledgeState s;
  const UtcInstant t{1704164645, 123'456'789};
  for (std::uint32_t i = 0; i < concepts; ++i) {
    ConceptId id{numbered(1, i)};
    s.concepts[id] = Concept{id,
                             "concept number " + std::to_string(i),
                             "A definition of concept " + std::to_string(i) +
                                 " that runs to a sentence or so, with \"quotes\" and caf\xC3\xA9.",
                             0.1 + (i % 90) / 100.0,
                             i % 7 == 0 ? ConceptStatus::Superseded : ConceptStatus::Active,
                             UtcInstant{t.seconds + i, t.nanos},
                             {{i, "an excerpt of the turn"}, {i + 1, "another excerpt"}}};
    if (i > 0) {
      RelationId r{numbered(2, i)};
      s.relations[r] = Relation{r,
                                id,
                                ConceptId{numbered(1, i - 1)},
                                static_cast<RelationType>(1 + i % 16),
                                {{i, "why they relate"}},
                                0.75,
                                i % 2 ? std::optional<std::string>("paper.pdf") : std::nullopt,
                                i % 3 ? std::optional<double>(0.8125) : std::nullopt};
    }
    if (i % 4 == 0) {
      StructureNodeId n{numbered(3, i)};
      std::optional<StructureNodeId> parent;
      if (i >= 16) parent = StructureNodeId{numbered(3, i / 16 * 4)};
      Hash h;
      h.bytes.fill(static_cast<std::uint8_t>(i));
      s.structure[n] =
          StructureNode{n, "Section " + std::to_string(i),     "section", parent, i / 4,
                        h, {id, ConceptId{numbered(1, i / 2)}}};
    }
  }
  return s;
}

struct Fixture {
  KnowledgeState state = large_state(40000);
  nlohmann::json doc = exchange::state_to_json(state);
  std::string text = exchange::to_pretty_text(doc);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void set_bytes(benchmark::State& run) {
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) *
                        static_cast<std::int64_t>(fixture().text.size()));
  run.counters["document_MB"] = static_cast<double>(fixture().text.size()) / 1e6;
}

void BM_ParseJson(benchmark::State& run) {
  const std::string& text = fixture().text;
  for (auto _ : run) {
    auto value = exchange::parse_json(text);
    if (!value) run.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
    run.PauseTiming();
    value = nlohmann::json();
    run.ResumeTiming();
  }
  set_bytes(run);
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

void BM_CheckJson(benchmark::State& run) {
  const std::string& text = fixture().text;
  for (auto _ : run) {
    auto checked = json_text::check_json(text);
    if (!checked) run.SkipWithError(checked.error().message().c_str());
    benchmark::DoNotOptimize(checked);
  }
  set_bytes(run);
}
BENCHMARK(BM_CheckJson)->Unit(benchmark::kMillisecond);

void BM_PrettyText(benchmark::State& run) {
  const nlohmann::json& doc = fixture().doc;
  for (auto _ : run) {
    std::string text = exchange::to_pretty_text(doc);
    benchmark::DoNotOptimize(text);
  }
  set_bytes(run);
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMillisecond);

void BM_ExportState(benchmark::State& run) {
  const KnowledgeState& state = fixture().state;
  for (auto _ : run) {
    std::string text = exchange::to_pretty_text(exchange::state_to_json(state));
    benchmark::DoNotOptimize(text);
  }
  set_bytes(run);
}
BENCHMARK(BM_ExportState)->Unit(benchmark::kMillisecond);

void BM_ImportState(benchmark::State& run) {
  const std::string& text = fixture().text;
  for (auto _ : run) {
    auto state = exchange::state_from_text(text);
    if (!state) run.SkipWithError("the document was not read");
    benchmark::DoNotOptimize(state);
  }
  set_bytes(run);
}
BENCHMARK(BM_ImportState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvale

BENCHMARK_MAIN();
