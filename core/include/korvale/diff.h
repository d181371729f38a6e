// The diff of two knowledge states: which concepts, relations and structure nodes
// were added or removed, and which fields of the concepts and nodes in both changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvale/types.h"

namespace korvale {

// One changed field of a concept; `old` is the older state's value.
namespace concept_change {
struct Definition {
  std::string old;
  std::string new_;
  friend bool operator==(const Definition&, const Definition&) = default;
};
struct Confidence {
  double old = 0.0;
  double new_ = 0.0;
  friend bool operator==(const Confidence&, const Confidence&) = default;
};
struct Status {
  ConceptStatus old = ConceptStatus::Active;
  ConceptStatus new_ = ConceptStatus::Active;
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace concept_change

using ConceptChange =
    std::variant<concept_change::Definition, concept_change::Confidence, concept_change::Status>;

// One changed field of a structure node; `old` is the older state's value.
namespace structure_change {
struct Title {
  std::string old;
  std::string new_;
  friend bool operator==(const Title&, const Title&) = default;
};
struct Parent {
  std::optional<StructureNodeId> old;
  std::optional<StructureNodeId> new_;
  friend bool operator==(const Parent&, const Parent&) = default;
};
struct Position {
  std::uint32_t old = 0;
  std::uint32_t new_ = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
// References of the newer node absent from the older one, and the reverse,
// each in its own list's order, repeats kept.
struct ConceptRefs {
  std::vector<ConceptId> added;
  std::vector<ConceptId> removed;
  friend bool operator==(const ConceptRefs&, const ConceptRefs&) = default;
};
}  // namespace structure_change

using StructureChange = std::variant<structure_change::Title, structure_change::Parent,
                                     structure_change::Position, structure_change::ConceptRefs>;

// Every list is in ascending identifier order; a modified entry never has an
// empty change list. Relations in both states are never compared.
struct StateDiff {
  std::vector<ConceptId> concepts_added;
  std::vector<ConceptId> concepts_removed;
  std::vector<std::pair<ConceptId, std::vector<ConceptChange>>> concepts_modified;
  std::vector<RelationId> relations_added;
  std::vector<RelationId> relations_removed;
  std::vector<StructureNodeId> structure_added;
  std::vector<StructureNodeId> structure_removed;
  std::vector<std::pair<StructureNodeId, std::vector<StructureChange>>> structure_modified;

  friend bool operator==(const StateDiff&, const StateDiff&) = default;
};

namespace diff {

// Returns the diff from `older` to `newer`. Cannot fail; changes neither state.
StateDiff diff(const KnowledgeState& older, const KnowledgeState& newer);

}  // namespace diff
}  // namespace korvale
