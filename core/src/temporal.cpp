// History queries: replays of records onto an initial state, and scans of the
// records for the ones that name a concept.
#include "korvale/temporal.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>

#include "korvale/knowledge_state.h"
#include "korvale/operations.h"

namespace korvale::temporal {
namespace {

// Applies the records to `state` in order, each with its own timestamp.
std::expected<void, EngineError> replay(KnowledgeState& state,
                                        std::span<const EvolutionRecord> records) {
  // Each record is replayed onto `state` in place, so if one fails the error is returned and
  // `state` is left holding the result of the records before it.
  for (const EvolutionRecord& r : records) {
    std::expected<KnowledgeState, EngineError> next =
        knowledge_state::replay(state, r.operation, r.timestamp);
    if (!next) return std::unexpected(std::move(next.error()));
    state = std::move(*next);
  }
  return {};
}

// Range errors are reported as conflict_detected errors that name the bad index and the record
// count.
EngineError out_of_range(std::uint64_t index, std::uint64_t count) {
  return EngineError::conflict_detected("index " + std::to_string(index) +
                                        " out of range (records len = " + std::to_string(count) +
                                        ")");
}

// The state after records 0 to `index`, unhashed.
std::expected<KnowledgeState, EngineError> state_after(const KnowledgeState& initial,
                                                       std::span<const EvolutionRecord> records,
                                                       std::uint64_t index) {
  // `index` is inclusive. With 3 records, index 0 replays only record 0, index 2 replays all
  // three, and index 3 is rejected before any replay.
  if (index >= records.size()) return std::unexpected(out_of_range(index, records.size()));
  KnowledgeState state = initial;
  if (auto replayed = replay(state, records.first(index + 1)); !replayed) {
    return std::unexpected(std::move(replayed.error()));
  }
  return state;
}

// The definition is copied only when the touch has one. Confidence is 1.0 for Assert records and
// stays empty for every other operation.
ConceptSnapshot snapshot(std::uint64_t index, const analysis::Touch& touch,
                         const EvolutionRecord& record) {
  ConceptSnapshot s{index, std::string(touch.label), std::nullopt, std::nullopt, record.timestamp};
  if (touch.definition) s.definition = *touch.definition;
  if (std::holds_alternative<op::Assert>(record.operation)) s.confidence = 1.0;
  return s;
}

// The concepts a record names: those it touches, unless it only relates them.
std::vector<analysis::Touch> named(const EvolutionRecord& record) {
  // Relate records are skipped entirely, so a concept that is only related never gets a snapshot
  // from that record.
  if (std::holds_alternative<op::Relate>(record.operation)) return {};
  return analysis::touches(record.operation);
}

// The concepts that carried a term, each with the position of its discovery.
class TermCarriers {
 public:
  // The term is normalized once here, and `carries` normalizes each candidate the same way, so the
  // match ignores whatever normalize_term removes.
  explicit TermCarriers(std::string_view term) : key_(operations::normalize_term(term)) {}

  void operator()(const EvolutionRecord& record) {
    // The record's prior state hash is passed along because merged and split concept ids are
    // derived from it rather than stored in the operation.
    std::visit([&](const auto& o) { find(record.prior_state_hash, o); }, record.operation);
  }

  // Returns the discovery position of `id`, or nothing when it never carried the term.
  std::optional<std::size_t> position(const ConceptId& id) const {
    auto it = positions_.find(id);
    return it == positions_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // try_emplace keeps a concept's first position. The new position is the map size before
  // insertion, so the first carrier gets 0 and the next gets 1, and a concept found again keeps
  // its original number.
  void gather(const ConceptId& id) { positions_.try_emplace(id, positions_.size()); }
  bool carries(std::string_view term) const { return operations::normalize_term(term) == key_; }

  void find(const Hash&, const op::Assert& o) {
    if (carries(o.concept_.term)) gather(o.concept_.id);
  }
  // The merged concept's id is computed from the prior hash, the merged ids, and the merged term
  // and definition, because the operation does not carry it.
  void find(const Hash& prior, const op::Merge& o) {
    if (carries(o.merged_term)) {
      gather(operations::derive_merged_concept_id(prior, o.concept_ids, o.merged_term,
                                                  o.merged_definition));
    }
  }
  // The index `p` of each new concept goes into its derived id, so two split outputs with equal
  // terms still get distinct ids.
  void find(const Hash& prior, const op::Split& o) {
    for (std::size_t p = 0; p < o.new_concepts.size(); ++p) {
      const auto& [term, definition] = o.new_concepts[p];
      if (carries(term)) {
        gather(operations::derive_split_concept_id(prior, o.concept_id,
                                                   static_cast<std::uint32_t>(p), term, definition));
      }
    }
  }
  // Relate and the other operations introduce no term and are ignored.
  void find(const Hash&, const auto&) {}

  std::string key_;
  std::unordered_map<ConceptId, std::size_t, IdHash> positions_;
};

}  // namespace

std::expected<KnowledgeState, EngineError> state_at(const KnowledgeState& initial,
                                                    std::span<const EvolutionRecord> records,
                                                    std::uint64_t index) {
  std::expected<KnowledgeState, EngineError> state = state_after(initial, records, index);
  // Only the public query caches the hash. state_after and range_states leave it unset.
  if (state) state->cached_hash = state->state_hash();
  return state;
}

std::expected<std::pair<KnowledgeState, KnowledgeState>, EngineError> range_states(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records,
    std::uint64_t from_index, std::uint64_t to_index) {
  // Equal indices are allowed. In that case the later subspan is empty and both states are the
  // same.
  if (to_index < from_index) {
    return std::unexpected(EngineError::conflict_detected(
        "from_index " + std::to_string(from_index) + " > to_index " + std::to_string(to_index)));
  }
  std::expected<KnowledgeState, EngineError> older = state_after(initial, records, from_index);
  if (!older) return std::unexpected(std::move(older.error()));
  // This check comes after from_index was validated by state_after. With 5 records, from 2 and to
  // 4 replays records 0 to 2 for `older`, then records 3 and 4 on top of it for `newer`.
  if (to_index >= records.size()) return std::unexpected(out_of_range(to_index, records.size()));
  // The replay up to to_index passes through the state after from_index.
  KnowledgeState newer = *older;
  if (auto replayed = replay(newer, records.subspan(from_index + 1, to_index - from_index));
      !replayed) {
    return std::unexpected(std::move(replayed.error()));
  }
  return std::pair{std::move(*older), std::move(newer)};
}

std::expected<StateDiff, EngineError> range_diff(const KnowledgeState& initial,
                                                 std::span<const EvolutionRecord> records,
                                                 std::uint64_t from_index,
                                                 std::uint64_t to_index) {
  auto states = range_states(initial, records, from_index, to_index);
  if (!states) return std::unexpected(std::move(states.error()));
  return diff::diff(states->first, states->second);
}

std::vector<ConceptSnapshot> concept_history(std::span<const EvolutionRecord> records,
                                             const ConceptId& id) {
  std::vector<ConceptSnapshot> history;
  // Snapshots come in record order, and within a record they follow the order of the touches.
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (const analysis::Touch& t : named(records[i])) {
      if (t.id == id) history.push_back(snapshot(i, t, records[i]));
    }
  }
  return history;
}

std::vector<ConceptSnapshot> concept_history_by_term(std::span<const EvolutionRecord> records,
                                                     std::string_view term) {
  // This first full pass gathers every concept that carried the term in any record. Because of
  // that, the second pass also reports records that name such a concept before or after it carried
  // the term.
  TermCarriers carriers(term);
  for (const EvolutionRecord& r : records) carriers(r);
  std::vector<ConceptSnapshot> history;
  std::vector<std::pair<std::size_t, ConceptSnapshot>> of_record;
  for (std::size_t i = 0; i < records.size(); ++i) {
    of_record.clear();
    for (const analysis::Touch& t : named(records[i])) {
      if (auto p = carriers.position(t.id)) of_record.emplace_back(*p, snapshot(i, t, records[i]));
    }
    // Within one record, snapshots are ordered by discovery position, not by touch order.
    std::ranges::sort(of_record, {}, &std::pair<std::size_t, ConceptSnapshot>::first);
    for (auto& [p, s] : of_record) history.push_back(std::move(s));
  }
  return history;
}

std::expected<std::vector<CoherenceSnapshot>, EngineError> convergence_trajectory(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records,
    std::uint64_t direction_window) {
  std::vector<CoherenceSnapshot> points;
  // No records yields an empty trajectory rather than an error.
  if (records.empty()) return points;
  KnowledgeState state = initial;
  analysis::CoherenceTracker tracker;
  std::array<std::uint64_t, 3> recent{};  // the recent records by Direction
  auto kind = [&](std::size_t k) {
    return static_cast<std::size_t>(analysis::direction_kind(records[k].operation));
  };
  for (std::size_t k = 0; k < records.size(); ++k) {
    // Replaying one record at a time lets each point measure the state right after its own record.
    if (auto replayed = replay(state, records.subspan(k, 1)); !replayed) {
      return std::unexpected(std::move(replayed.error()));
    }
    tracker.add(records[k]);
    ++recent[kind(k)];
    // This keeps `recent` counting only the last direction_window records. With a window of 3,
    // step k=3 drops record 0 and leaves records 1 to 3. A window of 0 never drops any, so every
    // record so far is counted.
    if (direction_window != 0 && k >= direction_window) --recent[kind(k - direction_window)];
    const analysis::CoherenceTracker::Measure m = tracker.measure(state);
    points.push_back({k, m.coherence_score, m.contradiction_count, state.concepts.size(),
                      analysis::dominant_direction(recent)});
  }
  return points;
}

}  // namespace korvale::temporal
