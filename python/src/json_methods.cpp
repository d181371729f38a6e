// The JSON methods of PyKnowledgeState: the state and records documents as
// pretty JSON texts, and new objects read from such texts. Imported records are
// replayed and verified before an object holds them.
#include "knowledge_state.h"
#include "korvale/exchange.h"
#include "korvale/merkle.h"

namespace korvale::py {
namespace {

// Parse failures become a ValueError "invalid JSON: <message>" before any document is read.
nlohmann::json parse(const std::string& json_str) {
  std::expected<nlohmann::json, exchange::JsonParseError> doc = exchange::parse_json(json_str);
  if (!doc) raise(PyExc_ValueError, "invalid JSON: " + doc.error().message());
  return std::move(*doc);
}

Ref state_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::state_to_json(self.state)));
}

Ref records_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::records_to_json(self.records.records())));
}

Ref from_json(std::string json_str) {
  // A parsed document that is not a valid state raises the engine's error as a ValueError.
  std::expected<KnowledgeState, EngineError> state = exchange::state_from_json(parse(json_str));
  if (!state) raise(state.error());
  // The new object holds an empty record chain, so only the state itself is carried over from the
  // text.
  return new_knowledge_state(std::move(*state), RecordChain{});
}

Ref from_records_json(std::string json_str) {
  std::expected<std::vector<EvolutionRecord>, EngineError> records =
      exchange::records_from_json(parse(json_str));
  if (!records) raise(records.error());
  // The records are replayed from an empty state with Hash{} as the starting chain hash. Only if
  // this succeeds does the new object take ownership of the records.
  std::expected<KnowledgeState, EngineError> state =
      merkle::reconstruct_state(KnowledgeState{}, *records, Hash{});
  if (!state) raise(state.error());
  return new_knowledge_state(std::move(*state), RecordChain(std::move(*records)));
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
