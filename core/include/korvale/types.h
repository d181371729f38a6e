// The value types of the engine: hashes, identifiers, enumerations, the records
// of a knowledge state and of its evolution. Plain values; a state's maps share
// their elements with the copies made of them (see shared_map.h).
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvale/shared_map.h"

namespace korvale {

class EngineError;
struct StateDiff;

// The value of every byte as a hexadecimal digit of either case, -1 for the others.
inline constexpr auto kHexDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = values['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

// Returns the value of a hexadecimal digit of either case, or -1 for any other byte.
inline int hex_digit_value(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// A SHA-256 digest, or the all-zero value that stands before the first record.
struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  // Returns 64 lowercase hexadecimal digits.
  std::string to_hex() const;
  // Returns the hash of exactly 64 hexadecimal digits, or the error text.
  static std::expected<Hash, std::string> from_hex(std::string_view text);

  bool is_zero() const { return *this == Hash{}; }
  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// 16 bytes of a UUID, ordered as unsigned bytes (which is the order of the text).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Returns a fresh random version-4 UUID from the OS random source.
  static Uuid new_v4();
  // Returns the 36-character lowercase hyphenated text.
  std::string to_string() const;
  // Appends the same text to `out`.
  void append_text(std::string& out) const;
  // Writes the same 36 characters at `out`.
  void write_text(char* out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  // The order of the bytes as unsigned numbers, compared a word at a time: maps
  // keyed by identifiers compare them on every lookup.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    const std::uint64_t ha = a.word(0), hb = b.word(0);
    if (ha != hb) return ha <=> hb;
    return a.word(8) <=> b.word(8);
  }

 private:
  // The eight bytes from `offset` as a big-endian number.
  std::uint64_t word(std::size_t offset) const {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + offset, sizeof w);
    return std::byteswap(w);
  }
};

// A UUID typed by what it identifies, so that one kind is never taken for another.
template <class Tag>
struct Id {
  Uuid uuid;

  static Id new_v4() { return Id{Uuid::new_v4()}; }
  std::string to_string() const { return uuid.to_string(); }

  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;
};

// Hashes identifiers for unordered containers, keyed by a value drawn once per
// process from the OS random source so that crafted identifiers cannot aim at one
// bucket.
struct IdHash {
  std::size_t operator()(const Uuid& id) const;
  template <class Tag>
  std::size_t operator()(const Id<Tag>& id) const {
    return (*this)(id.uuid);
  }
};

using ConceptId = Id<struct ConceptTag>;
using RelationId = Id<struct RelationTag>;
using StructureNodeId = Id<struct StructureNodeTag>;
using RecordId = Id<struct RecordTag>;

// Returns "StructureNodeId(" + text + ")".
std::string debug_string(const StructureNodeId& id);

// A UTC instant: seconds since 1970-01-01T00:00:00Z and nanoseconds up to
// 1'999'999'999, the second billion standing for a leap second.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Returns the current time from the system's real-time clock.
  static UtcInstant now();

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

enum class ConceptStatus : std::uint8_t { Active, Superseded, Coexisting };
enum class AgmType : std::uint8_t { Expansion, Revision, Contraction };
enum class OperationSource : std::uint8_t {
  UserExplicit, UserImplicit, SystemEnrichment, SystemRestructure
};
enum class RetractionReason : std::uint8_t { UserExplicit, Contradiction, Cascade };
enum class RelationType : std::uint8_t {
  DerivesFrom, Contradicts, Exemplifies, Tension, Subsumes, Enables, Supports,
  Explains, Extends, Qualifies, Contrasts, Motivates, Necessitates,
  Operationalizes, Reframes, Completes, Independent
};

inline constexpr std::size_t kRelationTypeCount = 17;

// Variant names (PascalCase), as used in messages, hash inputs and exports.
std::string_view variant_name(ConceptStatus v);
std::string_view variant_name(AgmType v);
std::string_view variant_name(OperationSource v);
std::string_view variant_name(RetractionReason v);
std::string_view variant_name(RelationType v);

namespace relation_type {
// Returns the snake_case wire name.
std::string_view canonical_str(RelationType t);
// Returns the first type whose variant name or wire name equals the text exactly.
std::optional<RelationType> from_wire_str(std::string_view text);
// Returns the type of a relation detector's class index 0..10 (Supports..Independent).
std::optional<RelationType> from_detector_index(std::uint64_t index);
}  // namespace relation_type

struct EvidenceRef {
  std::uint32_t turn_number = 0;
  std::string text_excerpt;

  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

struct Concept {
  ConceptId id;
  std::string term;
  std::string definition;
  double confidence = 1.0;
  ConceptStatus status = ConceptStatus::Active;
  UtcInstant created_at;
  std::vector<EvidenceRef> source_evidence;

  // Returns an Active concept with a fresh id, confidence 1.0, created now.
  static Concept make(std::string term, std::string definition);

  friend bool operator==(const Concept&, const Concept&) = default;
};

struct Relation {
  RelationId id;
  ConceptId from_concept;
  ConceptId to_concept;
  RelationType relation_type = RelationType::DerivesFrom;
  std::vector<EvidenceRef> evidence;
  double confidence = 1.0;
  std::optional<std::string> source_document;
  std::optional<double> classification_confidence;

  friend bool operator==(const Relation&, const Relation&) = default;
};

struct StructureNode {
  StructureNodeId id;
  std::string title;
  std::string node_type;
  std::optional<StructureNodeId> parent;
  std::uint32_t position = 0;
  Hash content_hash;
  std::vector<ConceptId> concept_refs;

  friend bool operator==(const StructureNode&, const StructureNode&) = default;
};

using ConceptMap = SharedMap<ConceptId, Concept>;
using RelationMap = SharedMap<RelationId, Relation>;
using StructureMap = SharedMap<StructureNodeId, StructureNode>;

// The evolution operations; the index of each in EvolutionOperation is its kind.
namespace op {
struct Assert {
  Concept concept_;
  friend bool operator==(const Assert&, const Assert&) = default;
};
struct Revise {
  ConceptId concept_id;
  std::string new_definition;
  std::vector<ConceptId> conflict_set;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Revise&, const Revise&) = default;
};
struct Retract {
  ConceptId concept_id;
  RetractionReason reason = RetractionReason::UserExplicit;
  friend bool operator==(const Retract&, const Retract&) = default;
};
struct Relate {
  Relation relation;
  friend bool operator==(const Relate&, const Relate&) = default;
};
struct Restructure {
  Hash old_structure_hash;
  std::vector<StructureNode> new_nodes;
  std::string justification;
  friend bool operator==(const Restructure&, const Restructure&) = default;
};
struct Refine {
  ConceptId concept_id;
  std::string new_definition;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Refine&, const Refine&) = default;
};
struct Merge {
  std::vector<ConceptId> concept_ids;
  std::string merged_term;
  std::string merged_definition;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Reinforce {
  ConceptId concept_id;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Reinforce&, const Reinforce&) = default;
};
struct Split {
  ConceptId concept_id;
  std::vector<std::pair<std::string, std::string>> new_concepts;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Split&, const Split&) = default;
};
}  // namespace op

using EvolutionOperation = std::variant<op::Assert, op::Revise, op::Retract, op::Relate,
                                        op::Restructure, op::Refine, op::Merge,
                                        op::Reinforce, op::Split>;

// Returns the variant name of the operation's kind ("Assert" .. "Split").
std::string_view variant_name(const EvolutionOperation& operation);
// Returns the lowercase name of the operation's kind ("assert" .. "split").
std::string_view operation_type(const EvolutionOperation& operation);

struct OperationJustification {
  AgmType agm_type = AgmType::Expansion;
  double minimality_score = 0.0;
  std::optional<double> content_shift_score;
  std::optional<double> structure_delta_score;
  std::vector<EvidenceRef> evidence_refs;

  friend bool operator==(const OperationJustification&, const OperationJustification&) = default;
};

struct EvolutionRecord {
  RecordId id;
  EvolutionOperation operation;
  UtcInstant timestamp;
  OperationSource source = OperationSource::UserExplicit;
  Hash prior_state_hash;
  Hash resulting_state_hash;
  Hash chain_hash;
  OperationJustification justification;

  friend bool operator==(const EvolutionRecord&, const EvolutionRecord&) = default;
};

struct ApplyCtx {
  Hash prev_chain_hash;
  std::optional<UtcInstant> timestamp;
  OperationSource source = OperationSource::UserExplicit;
};

// What a successful KnowledgeState::apply yields.
struct Applied;

struct KnowledgeState {
  Hash cached_hash;  // never serialized, never read by the engine
  ConceptMap concepts;
  RelationMap relations;
  StructureMap structure;

  // Returns serialization::state_hash of this state.
  Hash state_hash() const;
  // Returns operations::compute_structure_hash of the structure map.
  Hash structure_hash() const;
  // Returns diff::diff(*this, newer).
  StateDiff diff(const KnowledgeState& newer) const;
  // Applies the operation to a copy of this state; see knowledge_state.h.
  std::expected<Applied, EngineError> apply(const EvolutionOperation& operation,
                                            const ApplyCtx& ctx) const;
};

struct Applied {
  KnowledgeState state;
  EvolutionRecord record;
};

}  // namespace korvale
