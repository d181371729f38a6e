// The diff of two knowledge states: one merged walk per map, both sides in
// ascending identifier order; elements the two states share are equal unlooked.
#include "korvale/diff.h"

#include <algorithm>
#include <cmath>

namespace korvale {
namespace diff {
namespace {

// Confidences closer than 2^-52 count as equal; a NaN never differs.
constexpr double kConfidenceEpsilon = 2.220446049250313e-16;

std::vector<ConceptChange> concept_changes(const Concept& older, const Concept& newer) {
  const bool definition = older.definition != newer.definition;
  const bool confidence = std::fabs(older.confidence - newer.confidence) > kConfidenceEpsilon;
  const bool status = older.status != newer.status;
  std::vector<ConceptChange> changes;
  if (!definition && !confidence && !status) return changes;  // the common case allocates nothing
  changes.reserve(std::variant_size_v<ConceptChange>);
  if (definition) {
    changes.emplace_back(std::in_place_type<concept_change::Definition>, older.definition,
                         newer.definition);
  }
  if (confidence) {
    changes.emplace_back(std::in_place_type<concept_change::Confidence>, older.confidence,
                         newer.confidence);
  }
  if (status) {
    changes.emplace_back(std::in_place_type<concept_change::Status>, older.status, newer.status);
  }
  return changes;
}

// Returns the members of `refs` that occur nowhere in `other`, repeats kept.
// A node may refer to every concept of a state, so membership is looked up in a
// sorted copy rather than by a scan per reference.
std::vector<ConceptId> missing_from(const std::vector<ConceptId>& refs,
                                    const std::vector<ConceptId>& other) {
  std::vector<ConceptId> sorted(other);
  std::sort(sorted.begin(), sorted.end());
  std::vector<ConceptId> missing;
  for (const ConceptId& ref : refs) {
    if (!std::binary_search(sorted.begin(), sorted.end(), ref)) missing.push_back(ref);
  }
  return missing;
}

std::vector<StructureChange> node_changes(const StructureNode& older, const StructureNode& newer) {
  std::vector<StructureChange> changes;
  if (older.title != newer.title) {
    changes.emplace_back(std::in_place_type<structure_change::Title>, older.title, newer.title);
  }
  if (older.parent != newer.parent) {
    changes.emplace_back(std::in_place_type<structure_change::Parent>, older.parent, newer.parent);
  }
  if (older.position != newer.position) {
    changes.emplace_back(std::in_place_type<structure_change::Position>, older.position,
                         newer.position);
  }
  if (older.concept_refs != newer.concept_refs) {
    structure_change::ConceptRefs refs{missing_from(newer.concept_refs, older.concept_refs),
                                       missing_from(older.concept_refs, newer.concept_refs)};
    if (!refs.added.empty() || !refs.removed.empty()) changes.push_back(std::move(refs));
  }
  return changes;
}

// Walks both maps at once: identifiers only the newer map holds are added, those
// only the older holds removed, and the others are compared with `changes_of`
// and listed when something changed.
template <class Map, class IdList, class ModifiedList, class ChangesOf>
void collect_changes(const Map& older, const Map& newer, IdList& added, IdList& removed,
                     ModifiedList& modified, ChangesOf changes_of) {
  auto o = older.begin();
  auto n = newer.begin();
  while (o != older.end() || n != newer.end()) {
    if (n == newer.end() || (o != older.end() && o->first < n->first)) {
      removed.push_back((o++)->first);
    } else if (o == older.end() || n->first < o->first) {
      added.push_back((n++)->first);
    } else {
      if (&*o != &*n) {
        auto changes = changes_of(o->second, n->second);
        if (!changes.empty()) modified.emplace_back(n->first, std::move(changes));
      }
      ++o;
      ++n;
    }
  }
}

// A relation's changes are not listed, only its presence.
std::vector<ConceptChange> no_changes(const Relation&, const Relation&) { return {}; }

}  // namespace

StateDiff diff(const KnowledgeState& older, const KnowledgeState& newer) {
  StateDiff d;
  collect_changes(older.concepts, newer.concepts, d.concepts_added, d.concepts_removed,
                  d.concepts_modified, concept_changes);
  std::vector<std::pair<RelationId, std::vector<ConceptChange>>> unlisted;
  collect_changes(older.relations, newer.relations, d.relations_added, d.relations_removed,
                  unlisted, no_changes);
  collect_changes(older.structure, newer.structure, d.structure_added, d.structure_removed,
                  d.structure_modified, node_changes);
  return d;
}

}  // namespace diff

StateDiff KnowledgeState::diff(const KnowledgeState& newer) const {
  return diff::diff(*this, newer);
}

}  // namespace korvale
