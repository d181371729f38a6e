// EngineError, the one error value of the engine, and InternalFault, thrown only
// for conditions the engine treats as impossible (the module reports it as a panic).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvale/types.h"

namespace korvale {

enum class ErrorKind : std::uint8_t {
  ConceptNotFound,
  ConceptAlreadyExists,
  ConflictDetected,
  UnknownConceptReference,
  InvalidConfidence,
  SerializationFailed,
  HashMismatch,
  DuplicateTerm,
  CycleDetected,
  InvalidStructure,
  ChainVerificationFailed,
  StateContinuityFailed,
  MerkleProofFailed,
  ProvenanceFailed,
};

// An error kind with its payload; display() is the whole user-visible message.
class EngineError {
 public:
  static EngineError concept_not_found(const ConceptId& id);
  static EngineError concept_already_exists(const ConceptId& id);
  static EngineError conflict_detected(std::string message);
  static EngineError unknown_concept_reference(std::string message);
  static EngineError invalid_confidence(std::string message);
  static EngineError serialization_failed(std::string message);
  static EngineError hash_mismatch(const Hash& expected, const Hash& got);
  static EngineError duplicate_term(std::string term);
  static EngineError cycle_detected(std::string message);
  static EngineError invalid_structure(std::string message);
  static EngineError chain_verification_failed(std::uint64_t record_index, std::string message);
  static EngineError state_continuity_failed(std::uint64_t record_index, const Hash& expected,
                                             const Hash& got);
  static EngineError merkle_proof_failed(std::string message);
  static EngineError provenance_failed(std::string message);

  ErrorKind kind() const { return kind_; }
  // Returns the kind's template filled with the payload.
  const std::string& display() const { return text_; }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static EngineError make(ErrorKind kind, std::initializer_list<std::string_view> payload);

  ErrorKind kind_;
  std::string text_;
};

// A fault the engine treats as impossible; never an answer to bad input.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace korvale
