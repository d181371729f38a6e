// The JSON methods of PyKnowledgeState: the state and records documents as pretty
// JSON texts, and new objects read from such texts, imported records verified.
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "knowledge_state.h"
#include "korvale/exchange.h"
#include "korvale/merkle.h"
#include "korvale/serialization.h"
#include "korvale/types.h"

namespace korvale::py {
namespace {

// Returns what a document reader read, or raises ValueError for a malformed text
// and the engine's error for an invalid document.
template <class T>
T document(std::expected<T, exchange::DocumentError> read) {
  // A DocumentError holds either a JSON parse fault or an engine error. A parse fault becomes a
  // ValueError "invalid JSON: <message>"; any other error is the EngineError and is raised as the
  // engine's error.
  if (read) return std::move(*read);
  if (const auto* fault = std::get_if<exchange::JsonParseError>(&read.error())) {
    raise(PyExc_ValueError, "invalid JSON: " + fault->message());
  }
  raise(std::get<EngineError>(read.error()));
}

Ref state_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::state_to_json(self.state)));
}

Ref records_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::records_to_json(self.records.records())));
}

Ref from_json(std::string json_str) {
  KnowledgeState state = document(exchange::state_from_text(json_str));
  // The hash is read before the move. The object starts with no records, so agm_report and the
  // history replays have nothing to work with.
  const Hash hash = state.cached_hash;
  return new_knowledge_state(std::move(state), RecordChain{}, hash);
}

Ref from_records_json(std::string json_str) {
  std::vector<EvolutionRecord> records = document(exchange::records_from_text(json_str));
  // The records are replayed from an empty state, with Hash{} as the chain's starting hash. A
  // failed reconstruction raises the engine's error, and no object is made.
  KnowledgeState state =
      value_or_raise(merkle::reconstruct_state(KnowledgeState{}, records, Hash{}));
  // With no records the object carries the empty state's hash; otherwise it carries the hash the
  // last record gives for its result.
  const Hash hash =
      records.empty() ? serialization::kEmptyStateHash : records.back().resulting_state_hash;
  return new_knowledge_state(std::move(state), RecordChain(std::move(records)), hash);
}

constexpr Signature<Text> kFromJson{"PyKnowledgeState.from_json", {"json_str"}};
constexpr Signature<Text> kFromRecordsJson{"PyKnowledgeState.from_records_json", {"json_str"}};

const PyMethodDef kJsonMethods[] = {
    method<state_to_json>("state_to_json",
                          "state_to_json($self)\n--\n\n"
                          "Serialize the current KnowledgeState to a JSON string with hex "
                          "hashes."),
    method<records_to_json>("records_to_json",
                            "records_to_json($self)\n--\n\n"
                            "Serialize all evolution records to a JSON string with hex hashes."),
    method<from_json, kFromJson>(
        "from_json(json_str)\n--\n\n"
        "Deserialize a KnowledgeState from a JSON string with hex hashes.\n"
        "Returns a new PyKnowledgeState (no records \u2014 use from_records_json for those).",
        METH_STATIC),
    method<from_records_json, kFromRecordsJson>(
        "from_records_json(json_str)\n--\n\n"
        "Deserialize evolution records from a JSON string with hex hashes.\n"
        "Returns a new PyKnowledgeState with the records loaded but state reconstructed.",
        METH_STATIC),
};

}  // namespace

std::span<const PyMethodDef> json_methods() { return kJsonMethods; }

}  // namespace korvale::py
