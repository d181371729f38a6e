// History queries over a list of evolution records: the state after a record,
// the diff between the states after two records, the records that concern a
// concept, and the coherence and direction after every record.
//
// The records are taken as they are. state_at, range_diff and
// convergence_trajectory replay them on a copy of a given initial state with
// each record's own timestamp, verifying no hash; a record that does not apply
// ends the call with its EngineError, and nothing partial is returned. The
// concept histories only scan the records and never fail. Every function is
// pure: it changes neither the records nor the initial state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvale/analysis.h"
#include "korvale/diff.h"
#include "korvale/error.h"
#include "korvale/types.h"

namespace korvale {

// One record that names a concept.
struct ConceptSnapshot {
  std::uint64_t record_index = 0;
  std::string operation_type;  // "assert", "revise", ... "split"; never "relate"
  std::optional<std::string> definition;
  std::optional<double> confidence;  // 1.0 on "assert", absent otherwise
  UtcInstant timestamp;

  friend bool operator==(const ConceptSnapshot&, const ConceptSnapshot&) = default;
};

// The state of the history right after one record.
struct CoherenceSnapshot {
  std::uint64_t record_index = 0;
  double coherence_score = 1.0;
  std::uint64_t contradiction_count = 0;
  std::uint64_t concept_count = 0;  // every status
  Direction direction = Direction::Broadening;

  friend bool operator==(const CoherenceSnapshot&, const CoherenceSnapshot&) = default;
};

namespace temporal {

// Returns the state after records 0 to `index`, its cached hash set to its
// state hash; ConflictDetected "index {} out of range (records len = {})" when
// index is not below the number of records.
std::expected<KnowledgeState, EngineError> state_at(const KnowledgeState& initial,
                                                    std::span<const EvolutionRecord> records,
                                                    std::uint64_t index);

// Returns the states after `from_index` and after `to_index`, their cached
// hashes not set, since a comparison of the two needs none. The errors come
// in this order: ConflictDetected "from_index {} > to_index {}"; from_index out
// of range; a record up to from_index failing; to_index out of range; a record
// up to to_index failing.
std::expected<std::pair<KnowledgeState, KnowledgeState>, EngineError> range_states(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records,
    std::uint64_t from_index, std::uint64_t to_index);

// Returns the diff from the state after `from_index` to the state after
// `to_index`, with the errors of range_states.
std::expected<StateDiff, EngineError> range_diff(const KnowledgeState& initial,
                                                 std::span<const EvolutionRecord> records,
                                                 std::uint64_t from_index, std::uint64_t to_index);

// Returns a snapshot of every record that names the concept, in record order:
// as its asserted, revised, retracted, refined, reinforced or split concept, or
// among the sources of a merge (once however often listed). A relation names
// no concept.
std::vector<ConceptSnapshot> concept_history(std::span<const EvolutionRecord> records,
                                             const ConceptId& id);

// Returns the histories of every concept that an Assert, Merge or Split gave a
// term whose normalized form equals that of `term`, merged in record order;
// snapshots of one record keep the order in which the concepts were found.
std::vector<ConceptSnapshot> concept_history_by_term(std::span<const EvolutionRecord> records,
                                                     std::string_view term);

// Returns one snapshot per record: after record k is replayed, the coherence
// score and contradiction count of the state given records 0 to k, its concept
// count, and the direction of the last `direction_window` records up to k (all
// of them when direction_window is 0).
std::expected<std::vector<CoherenceSnapshot>, EngineError> convergence_trajectory(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records,
    std::uint64_t direction_window);

}  // namespace temporal
}  // namespace korvale
