// Applying evolution operations: KnowledgeState::apply checks one operation
// against a state and derives the next state and the record that documents it.
//
// KnowledgeState::apply(operation, ctx) returns Applied {state, record}, or the
// first EngineError its checks raise, in which case nothing is produced. It never
// changes the state it is called on or the operation: the new state is an edited
// copy whose cached hash is its state hash. The record's timestamp, and the
// created_at of the concepts Merge and Split make, is ctx.timestamp or, when that
// is absent, the current UTC time; its chain follows ctx.prev_chain_hash. Merge
// and Split derive the identifiers of what they create from the prior state hash
// and the operation, so replaying a record with its own timestamp and source on
// the state it was made from reproduces the same state and chain hash.
#pragma once

#include <expected>

#include "korvale/error.h"
#include "korvale/types.h"

namespace korvale::knowledge_state {

// Returns what state.apply(operation, ctx) returns, for a caller that already
// holds the state hash of `state` (verified replay): `prior_state_hash` is taken
// as that hash and not computed again.
std::expected<Applied, EngineError> apply_with_prior(const KnowledgeState& state,
                                                     const Hash& prior_state_hash,
                                                     const EvolutionOperation& operation,
                                                     const ApplyCtx& ctx);

// Returns the state that state.apply(operation, ctx) derives when ctx.timestamp
// is `timestamp`, for a replay that reads only states: no justification or
// record is built, and the hash of `state` is computed only for the operations
// that derive identifiers from it (Merge, Split). The returned state's cached
// hash is zero.
std::expected<KnowledgeState, EngineError> replay(const KnowledgeState& state,
                                                  const EvolutionOperation& operation,
                                                  UtcInstant timestamp);

}  // namespace korvale::knowledge_state
