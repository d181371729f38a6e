// The JSON exchange documents of a state and of a record list: our JSON parser and
// pretty writer, the document writers, and readers that check every field.
//
// Documents are nlohmann::json values (objects ordered by key). The writers cannot
// fail. Every reader failure is SerializationFailed; the first failure in reading
// order is the result and nothing partial is returned. No function here keeps state.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvale/error.h"
#include "korvale/types.h"

namespace korvale::exchange {

// Where and why a JSON text failed to parse. The line counts from 1; the column
// counts the bytes of that line up to and including the faulty byte (at the end of
// the text, all bytes of its last line).
struct JsonParseError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // Returns "<description> at line L column C".
  std::string message() const;
};

// Returns the one JSON value of the text, white space allowed around it, or the
// fault. At most 127 levels of arrays and objects nest; numbers are read as the
// nearest double unless they are integers that fit 64 bits; the last of repeated
// keys wins; strings must be valid UTF-8.
std::expected<nlohmann::json, JsonParseError> parse_json(std::string_view text);

// Returns the value printed with two-space indentation, one member or element per
// line, members in key order, without a final line break. Cannot fail.
std::string to_pretty_text(const nlohmann::json& value);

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

// Returns the state of a state document with its cached hash set to its state hash,
// or SerializationFailed. Every reference must resolve (see
// validate_referential_integrity); a "state_hash" member, when present, must equal
// the state hash of what was read.
std::expected<KnowledgeState, EngineError> state_from_json(const nlohmann::json& doc);

// Returns the records document: an array of record objects in list order.
nlohmann::json records_to_json(std::span<const EvolutionRecord> records);

// Returns the records of a records document as written, or SerializationFailed.
// Shapes only are checked: no hash, link or operation is verified here.
std::expected<std::vector<EvolutionRecord>, EngineError> records_from_json(
    const nlohmann::json& doc);

// Returns success when every relation joins two concepts of the state, no two Active
// concepts share a normalized term and DerivesFrom relations form no cycle; else
// SerializationFailed naming the first violation. Map keys are the identities.
std::expected<void, EngineError> validate_referential_integrity(const KnowledgeState& state);

}  // namespace korvale::exchange
