// EngineError: one constructor per kind, the display templates as a table
// indexed by the kind, each "{}" filled with the next payload text.
#include "korvale/error.h"

#include <string_view>

namespace korvale {
namespace {

// make picks a template by the kind's integer value, so the entries must follow ErrorKind's
// enumerators in order. Each entry holds as many "{}" as its constructor below passes payload
// texts.
constexpr std::string_view kTemplates[] = {
    "concept not found: {}",
    "concept already exists: {}",
    "conflict detected: {}",
    "relation references unknown concept: {}",
    "invalid confidence: {}",
    "serialization error: {}",
    "hash mismatch: expected {}, got {}",
    "duplicate term: concept with term '{}' already exists",
    "cycle detected in DerivesFrom relations: {}",
    "invalid structure: {}",
    "chain verification failed at record index {}: {}",
    "state continuity failed at record index {}: expected prior_state_hash {}, got {}",
    "merkle proof verification failed: {}",
    "provenance error: {}",
};

}  // namespace

EngineError EngineError::make(ErrorKind kind, std::initializer_list<std::string_view> payload) {
  // The kind's underlying value is used directly as the index into kTemplates.
  std::string_view tmpl = kTemplates[static_cast<int>(kind)];
  std::string text;
  auto arg = payload.begin();
  // Only the template is scanned for "{}". Payload texts are appended as they stand, so braces
  // inside a message are never filled in.
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // When a "{}" is met while payload texts remain, the next text replaces it and the extra ++i
    // skips the closing brace. A "{}" with no payload left is copied literally, and payload texts
    // beyond the last "{}" are ignored. For example, HashMismatch with "ab" and "cd" gives "hash
    // mismatch: expected ab, got cd".
    if (tmpl.substr(i, 2) == "{}" && arg != payload.end()) {
      text += *arg++;
      ++i;
    } else {
      text += tmpl[i];
    }
  }
  return EngineError(kind, std::move(text));
}

EngineError EngineError::concept_not_found(const ConceptId& id) {
  // The identifier appears in the message in its to_string form.
  return make(ErrorKind::ConceptNotFound, {id.to_string()});
}
EngineError EngineError::concept_already_exists(const ConceptId& id) {
  return make(ErrorKind::ConceptAlreadyExists, {id.to_string()});
}
EngineError EngineError::conflict_detected(std::string message) {
  return make(ErrorKind::ConflictDetected, {message});
}
EngineError EngineError::unknown_concept_reference(std::string message) {
  return make(ErrorKind::UnknownConceptReference, {message});
}
EngineError EngineError::invalid_confidence(std::string message) {
  return make(ErrorKind::InvalidConfidence, {message});
}
EngineError EngineError::serialization_failed(std::string message) {
  return make(ErrorKind::SerializationFailed, {message});
}
EngineError EngineError::hash_mismatch(const Hash& expected, const Hash& got) {
  // Both hashes are shown as hexadecimal text, expected first and then got, matching the
  // template's order.
  return make(ErrorKind::HashMismatch, {expected.to_hex(), got.to_hex()});
}
EngineError EngineError::duplicate_term(std::string term) {
  return make(ErrorKind::DuplicateTerm, {term});
}
EngineError EngineError::cycle_detected(std::string message) {
  return make(ErrorKind::CycleDetected, {message});
}
EngineError EngineError::invalid_structure(std::string message) {
  return make(ErrorKind::InvalidStructure, {message});
}
EngineError EngineError::chain_verification_failed(std::uint64_t record_index,
                                                   std::string message) {
  // The record index is written as a decimal number and fills the first "{}", before the message.
  return make(ErrorKind::ChainVerificationFailed, {std::to_string(record_index), message});
}
EngineError EngineError::state_continuity_failed(std::uint64_t record_index,
                                                 const Hash& expected, const Hash& got) {
  // Three payload texts fill the template's three "{}" in order: the index, the expected hash and
  // the hash that was found.
  return make(ErrorKind::StateContinuityFailed,
              {std::to_string(record_index), expected.to_hex(), got.to_hex()});
}
EngineError EngineError::merkle_proof_failed(std::string message) {
  return make(ErrorKind::MerkleProofFailed, {message});
}
EngineError EngineError::provenance_failed(std::string message) {
  return make(ErrorKind::ProvenanceFailed, {message});
}

}  // namespace korvale
