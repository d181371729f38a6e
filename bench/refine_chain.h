// The record chain the benchmarks share: it asserts 50 concepts and then refines
// them in turn, so the state stays the same size while the chain grows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "korvale/knowledge_state.h"

namespace bench {

inline constexpr std::size_t kConcepts = 50;

inline korvale::EvolutionOperation operation_at(std::size_t i,
                                                std::vector<korvale::ConceptId>& ids) {
  if (i < kConcepts) {
    korvale::Concept c = korvale::Concept::make("term " + std::to_string(i),
                                                "definition 0 of " + std::to_string(i));
    ids.push_back(c.id);
    return korvale::op::Assert{c};
  }
  return korvale::op::Refine{ids[i % kConcepts], "definition " + std::to_string(i), {}};
}

// Returns the chain of `length` records, built once per length.
inline const std::vector<korvale::EvolutionRecord>& chain_of(std::size_t length) {
  static std::map<std::size_t, std::vector<korvale::EvolutionRecord>> chains;
  auto [it, fresh] = chains.try_emplace(length);
  if (!fresh) return it->second;
  korvale::KnowledgeState state;
  std::vector<korvale::ConceptId> ids;
  korvale::Hash previous;
  for (std::size_t i = 0; i < length; ++i) {
    auto applied =
        state.apply(operation_at(i, ids), korvale::ApplyCtx{previous, std::nullopt, {}});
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

}  // namespace bench
