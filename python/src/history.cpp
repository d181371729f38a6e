// The history methods of PyKnowledgeState: the state after a record, the diff
// between two records, a concept's history by term and the convergence
// trajectory, over the object's own records replayed from an empty state.
#include <span>

#include "comparison.h"
#include "knowledge_state.h"
#include "korvale/serialization.h"
#include "korvale/temporal.h"

namespace korvale::py {
namespace {

// The object's records, once they are known to start from an empty state: a
// chain that continues an imported state cannot be replayed without it.
std::span<const EvolutionRecord> replayable_records(const KnowledgeStateObject& self) {
  // An empty chain passes unchanged. Otherwise the first record's prior hash must equal the empty
  // state's hash, because every replay below starts from KnowledgeState{}.
  std::span<const EvolutionRecord> records = self.records.records();
  if (!records.empty() && records.front().prior_state_hash != serialization::kEmptyStateHash) {
    raise(PyExc_ValueError,
          "cannot replay the history: the record chain does not start from an empty state");
  }
  return records;
}

Ref state_at(const KnowledgeStateObject& self, std::uint64_t index) {
  std::span<const EvolutionRecord> records = replayable_records(self);
  KnowledgeState state = value_or_raise(temporal::state_at(KnowledgeState{}, records, index));
  // first(index + 1) requires index < records.size(); it is reached only after temporal::state_at
  // has returned a state for this index. The new object owns a copy of these records as its chain,
  // so it can be replayed or extended on its own.
  auto kept = records.first(index + 1);
  // The hash is read before the state is moved into the new object.
  const Hash hash = state.cached_hash;
  return new_knowledge_state(std::move(state),
                             RecordChain(std::vector<EvolutionRecord>(kept.begin(), kept.end())),
                             hash);
}

// Both states are replayed from the empty state, and the diff runs from the from_index state to
// the to_index state. The result has concept_diff_dict's form, without the structure keys that
// diff() adds.
Ref range_diff(const KnowledgeStateObject& self, std::uint64_t from_index, std::uint64_t to_index) {
  const auto [older, newer] = value_or_raise(
      temporal::range_states(KnowledgeState{}, replayable_records(self), from_index, to_index));
  return concept_diff_dict(diff::diff(older, newer), older, newer);
}

Ref snapshot_dict(const ConceptSnapshot& s) {
  Ref d = new_dict();
  set_item(d, "record_index", integer(s.record_index));
  set_item(d, "operation_type", text(s.operation_type));
  // Definition and confidence become None when the snapshot lacks them.
  set_item(d, "definition", s.definition ? text(*s.definition) : none());
  set_item(d, "confidence", s.confidence ? number(*s.confidence) : none());
  // The timestamp is formatted with "+00:00" passed as the zone suffix.
  set_item(d, "timestamp", text(serialization::time_text(s.timestamp, "+00:00")));
  return d;
}

Ref concept_history(const KnowledgeStateObject& self, std::string term) {
  // Reads the records directly without replaying them, so unlike the other history methods it also
  // works on a chain that continues an imported state.
  return list_of(temporal::concept_history_by_term(self.records.records(), term), snapshot_dict);
}

Ref trajectory_point(const CoherenceSnapshot& s) {
  Ref d = new_dict();
  set_item(d, "record_index", integer(s.record_index));
  set_item(d, "coherence_score", number(s.coherence_score));
  set_item(d, "contradiction_count", integer(s.contradiction_count));
  set_item(d, "concept_count", integer(s.concept_count));
  set_item(d, "direction", text(analysis::direction_name(s.direction)));
  return d;
}

// direction_window is 0 when omitted; None is rejected, because this kind is U64 with a default,
// not Optional.
Ref convergence_trajectory(const KnowledgeStateObject& self, std::uint64_t direction_window) {
  return list_of(value_or_raise(temporal::convergence_trajectory(
                     KnowledgeState{}, replayable_records(self), direction_window)),
                 trajectory_point);
}

constexpr Signature<U64> kStateAt{"PyKnowledgeState.state_at", {"index"}};
constexpr Signature<U64, U64> kRangeDiff{"PyKnowledgeState.range_diff",
                                         {"from_index", "to_index"}};
constexpr Signature<Text> kConceptHistory{"PyKnowledgeState.concept_history", {"term"}};
constexpr Signature<Default<U64, std::uint64_t{0}>> kConvergenceTrajectory{
    "PyKnowledgeState.convergence_trajectory", {"direction_window"}};

const PyMethodDef kHistoryMethods[] = {
    method<state_at, kStateAt>(
        "state_at($self, index)\n--\n\n"
        "Reconstruct the knowledge state at a specific record index.\n\n"
        "Returns a new PyKnowledgeState representing the state after records[0..=index].\n"
        "This is a lightweight replay (no chain-hash verification)."),
    method<range_diff, kRangeDiff>(
        "range_diff($self, from_index, to_index)\n--\n\n"
        "Compute the diff between two points in the evolution chain.\n\n"
        "Returns a diff dict (same format as diff())."),
    method<concept_history, kConceptHistory>(
        "concept_history($self, term)\n--\n\n"
        "Get the full evolution history of a concept by term.\n\n"
        "Returns a list of snapshot dicts, each with:\n"
        "  - \"record_index\": int\n"
        "  - \"operation_type\": str\n"
        "  - \"definition\": str or None\n"
        "  - \"confidence\": float or None\n"
        "  - \"timestamp\": str (ISO 8601)"),
    method<convergence_trajectory, kConvergenceTrajectory>(
        "convergence_trajectory($self, direction_window=0)\n--\n\n"
        "Compute the convergence trajectory over the full evolution history.\n\n"
        "Returns a list of coherence snapshot dicts, each with:\n"
        "  - \"record_index\": int\n"
        "  - \"coherence_score\": float [0.0-1.0]\n"
        "  - \"contradiction_count\": int\n"
        "  - \"concept_count\": int\n"
        "  - \"direction\": \"Broadening\" | \"Deepening\" | \"Restructuring\""),
};

}  // namespace

std::span<const PyMethodDef> history_methods() { return kHistoryMethods; }

}  // namespace korvale::py
