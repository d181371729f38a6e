// Feeds arbitrary bytes to the records document reader and applies the operations
// of what it reads, in order, from the empty state, with each record's timestamp
// and source; operations that fail are passed over. Every state reached must
// hash as a fresh hash of it does, and export and import to that hash; the
// records the run makes must replay, verified, to the last state; else abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "korvale/exchange.h"
#include "korvale/knowledge_state.h"
#include "korvale/merkle.h"
#include "korvale/serialization.h"

namespace {

using namespace korvale;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const KnowledgeState& state, const Hash& hash) {
  require(state.state_hash() == hash);
  auto back = exchange::state_from_text(exchange::to_pretty_text(exchange::state_to_json(state)));
  require(back.has_value() && back->cached_hash == hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = exchange::records_from_text(text);
  if (!read) return 0;
  KnowledgeState state;
  Hash hash = serialization::kEmptyStateHash;
  std::vector<EvolutionRecord> made;
  for (const EvolutionRecord& record : *read) {
    const ApplyCtx ctx{made.empty() ? Hash{} : made.back().chain_hash, record.timestamp,
                       record.source};
    auto applied = knowledge_state::apply_with_prior(state, hash, record.operation, ctx);
    if (!applied) continue;
    hash = applied->record.resulting_state_hash;
    made.push_back(std::move(applied->record));
    state = std::move(applied->state);
    check_round_trip(state, hash);
  }
  auto records = exchange::records_from_text(
      exchange::to_pretty_text(exchange::records_to_json(made)));
  require(records.has_value() && *records == made);
  auto replayed = merkle::reconstruct_state(KnowledgeState{}, *records, Hash{});
  require(replayed.has_value() && replayed->state_hash() == hash);
  return 0;
}
