// The JSON exchange documents of a state and of a record list: the document
// writers, readers that check every field, and the UUID and RFC 3339 texts of
// their values.
//
// Documents are written as nlohmann::json values (objects ordered by key) and read
// from their text, straight into engine values. The writers cannot fail. A reader
// fails with the fault of a malformed text, or else with SerializationFailed: the
// first failure in reading order is the result and nothing partial is returned.
// No function here keeps state.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvale/error.h"
#include "korvale/json_text.h"
#include "korvale/types.h"

namespace korvale::exchange {

// The JSON text layer, under the names its callers here have always used.
using json_text::JsonParseError;
using json_text::parse_json;
using json_text::to_pretty_text;

// Why a document text was not read: its JSON text is malformed, or it is no
// valid document.
using DocumentError = std::variant<JsonParseError, EngineError>;

// Returns the identifier of a UUID text (32 digits, hyphenated 8-4-4-4-12, the
// hyphenated form in braces, or after "urn:uuid:"; digits in either case), or the
// description of the fault.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// Returns the UTC instant of a strict RFC 3339 date-time (T, t or space between date
// and time, up to nine fraction digits kept, offset Z, z or +-HH:MM, second 60 as a
// leap second), or the description of the fault.
std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text);

// Returns the UTC instant of a date-time as a person may type it: what
// parse_rfc3339 reads, and also white space before each hyphen and colon and
// around the offset, an offset without its colon, or UTC (any case) as the offset.
// An offset may move the instant outside the years 0000 to 9999.
std::expected<UtcInstant, std::string> parse_rfc3339_relaxed(std::string_view text);

// Returns the state document: "concepts", "relations", "structure" keyed by the map
// keys, and "state_hash", the state hash of the state.
nlohmann::json state_to_json(const KnowledgeState& state);

// Returns the state of a state document text with its cached hash set to its
// state hash. Every reference must resolve (see validate_referential_integrity);
// a "state_hash" member, when present, must equal the state hash of what was read.
std::expected<KnowledgeState, DocumentError> state_from_text(std::string_view text);

// Returns what state_from_text returns for the text of the value.
std::expected<KnowledgeState, EngineError> state_from_json(const nlohmann::json& doc);

// Returns the records document: an array of record objects in list order.
nlohmann::json records_to_json(std::span<const EvolutionRecord> records);

// Returns the records of a records document text as written. Shapes only are
// checked: no hash, link or operation is verified here.
std::expected<std::vector<EvolutionRecord>, DocumentError> records_from_text(
    std::string_view text);

// Returns what records_from_text returns for the text of the value.
std::expected<std::vector<EvolutionRecord>, EngineError> records_from_json(
    const nlohmann::json& doc);

// Returns success when every relation joins two concepts of the state, no two Active
// concepts share a normalized term and DerivesFrom relations form no cycle; else
// SerializationFailed naming the first violation. Map keys are the identities.
std::expected<void, EngineError> validate_referential_integrity(const KnowledgeState& state);

}  // namespace korvale::exchange
