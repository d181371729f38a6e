// Applying evolution operations: the common frame (hashes, time, justification,
// record) and, per operation, its checks in order followed by its effects.
#include "korvale/knowledge_state.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvale/operations.h"
#include "korvale/serialization.h"
#include "korvale/structure.h"

namespace korvale {
namespace {

// Domain tag for the ids of the DerivesFrom relations that Merge creates. It keeps them apart from
// the Split ones built from the same inputs. Changing either string changes every derived id, so
// replaying records made under the old string fails on hash mismatch.
constexpr std::string_view kMergeDerivesFromTag = "korvale.op.merge.derivesfrom.v1";
constexpr std::string_view kSplitDerivesFromTag = "korvale.op.split.derivesfrom.v1";

using ConceptSet = std::unordered_set<ConceptId, IdHash>;
using Checked = std::expected<void, EngineError>;
using Result = std::expected<KnowledgeState, EngineError>;

// What the checks and effects of every operation share.
struct Frame {
  // Borrowed, not owned: a Frame must not outlive the state handed to apply_with_prior or replay.
  const KnowledgeState& state;
  // Only Merge and Split read this, to derive identifiers; replay leaves it empty for every other
  // operation.
  Hash prior;      // state hash of `state`
  UtcInstant now;  // the record's timestamp and the created_at of derived concepts
};

// The words of the error for an operation on a concept that is not Active.
struct ActiveRule {
  // Fills the "cannot <verb> concept" part and the "only Active concepts can be <participle>" part
  // of find_active's message.
  std::string_view verb;
  std::string_view participle;
};
// There is one rule per operation that requires an Active target; Assert, Retract, Relate and
// Restructure check no status.
constexpr ActiveRule kRevise{"Revise", "revised"};
constexpr ActiveRule kRefine{"Refine", "refined"};
constexpr ActiveRule kMerge{"Merge", "merged"};
constexpr ActiveRule kReinforce{"Reinforce", "reinforced"};
constexpr ActiveRule kSplit{"Split", "split"};

// Returns InvalidConfidence naming the entity, its id and the field when x is
// NaN or infinite.
Checked check_finite(std::string_view entity, const Uuid& id, std::string_view field, double x) {
  // Finite values pass whatever their range; only NaN and the infinities are rejected here, so a
  // confidence of 5.0 or -1.0 is accepted.
  if (std::isfinite(x)) return {};
  // NaN is tested first, so the sign only has to pick between inf and -inf.
  const std::string_view text = std::isnan(x) ? "NaN" : x > 0 ? "inf" : "-inf";
  return std::unexpected(EngineError::invalid_confidence(std::string(entity) + " " +
                                                         id.to_string() + " " + std::string(field) +
                                                         " is not finite: " + std::string(text)));
}

// Returns the concept under `id` when it is present and Active, else the error.
std::expected<const Concept*, EngineError> find_active(const ConceptMap& concepts,
                                                       const ConceptId& id,
                                                       const ActiveRule& rule) {
  auto it = concepts.find(id);
  if (it == concepts.end()) return std::unexpected(EngineError::concept_not_found(id));
  const Concept* c = &it->second;
  // A Superseded concept, such as a former Merge source, fails here with ConflictDetected rather
  // than ConceptNotFound.
  if (c->status != ConceptStatus::Active) {
    return std::unexpected(EngineError::conflict_detected(
        "cannot " + std::string(rule.verb) + " concept " + id.to_string() + " with status " +
        std::string(variant_name(c->status)) + "; only Active concepts can be " +
        std::string(rule.participle)));
  }
  // The pointer points into `concepts`; Merge keeps such pointers into the prior state, which is
  // never modified.
  return c;
}

// Hashes texts and looks them up by view, so that a key held in a buffer is
// looked up without being copied into a string.
struct TextHash {
  using is_transparent = void;
  // Hashing by string_view makes std::string keys and string_view probes hash equally, which
  // heterogeneous lookup with std::equal_to<> requires.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TermPositions = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

// Looks up the comparison key of an Active concept's term. A short ASCII term's
// key is built on the stack, as every operation looks up every Active term.
TermPositions::const_iterator find_term(const TermPositions& positions, std::string_view term) {
  // A term of at most 64 bytes yields a key of at most 64 bytes, since write_ascii_term_key only
  // trims and lowercases byte for byte.
  constexpr std::size_t kShort = 64;
  // Non-ASCII terms need the Unicode path, and longer ones would not fit the buffer, so both build
  // a std::string.
  if (!operations::is_ascii(term) || term.size() > kShort) {
    return positions.find(operations::normalize_term(term));
  }
  char key[kShort];
  // This key equals normalize_term's, because for ASCII input normalize_term builds its key with
  // the same function.
  return positions.find(std::string_view(key, operations::write_ascii_term_key(term, key)));
}

// Returns the position of the first of `terms` whose normalized term an Active
// concept shares, skipping concepts for which `exempt` holds.
std::optional<std::size_t> first_term_clash(const ConceptMap& concepts,
                                            std::span<const std::string> terms,
                                            const std::function<bool(const ConceptId&)>& exempt) {
  TermPositions positions;
  // Walking backwards lets the earlier index overwrite the later one, so a key given twice keeps
  // its lowest position; e.g. terms {"A", "b", "a"} store "a" -> 0.
  for (std::size_t i = terms.size(); i-- > 0;) {
    positions.insert_or_assign(operations::normalize_term(terms[i]), i);
  }
  std::optional<std::size_t> first;
  // The map's iteration order is unspecified, so the lowest position seen is kept rather than the
  // first hit. This makes the result independent of that order.
  for (const auto& [id, c] : concepts) {
    if (c.status != ConceptStatus::Active || exempt(id)) continue;
    auto it = find_term(positions, c.term);
    if (it == positions.end() || (first && *first <= it->second)) continue;
    first = it->second;
    // Position 0 is the lowest possible, so no later concept can improve on it.
    if (*first == 0) break;
  }
  return first;
}

// Fails with DuplicateTerm when a non-exempt Active concept's term normalizes to the same key as
// `term`. Superseded concepts never clash, so a new term may reuse a superseded one.
Checked check_term_clash(const ConceptMap& concepts, const std::string& term,
                         const std::function<bool(const ConceptId&)>& exempt) {
  if (first_term_clash(concepts, std::span(&term, 1), exempt)) {
    return std::unexpected(EngineError::duplicate_term(term));
  }
  return {};
}

// Exempts no concept; Assert uses it so that every Active concept counts.
bool never(const ConceptId&) { return false; }

// Whether `target` is reachable from `start` along DerivesFrom relations.
bool derives_from_path(const RelationMap& relations, const ConceptId& start,
                       const ConceptId& target) {
  // The adjacency is rebuilt from all relations on every call, so each DerivesFrom Relate scans
  // the whole relation map once before walking.
  std::unordered_map<ConceptId, std::vector<ConceptId>, IdHash> derives;
  for (const auto& [id, r] : relations) {
    if (r.relation_type == RelationType::DerivesFrom) {
      derives[r.from_concept].push_back(r.to_concept);
    }
  }
  // This is a depth-first walk with an explicit stack; `visited` stops repeated expansion when
  // several paths reach one concept.
  std::vector<ConceptId> stack{start};
  ConceptSet visited;
  while (!stack.empty()) {
    ConceptId current = stack.back();
    stack.pop_back();
    // The target test comes before the visited test, so start == target yields true at once.
    if (current == target) return true;
    if (!visited.insert(current).second) continue;
    auto it = derives.find(current);
    if (it != derives.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return false;
}

// The id depends on the tag, the prior state hash and both ends. Replaying the same operation on
// the same state therefore recreates the same id, and Merge and Split ids differ even for equal
// ends.
Relation derives_from(std::string_view tag, const Hash& prior, const ConceptId& from,
                      const ConceptId& to) {
  RelationId id{serialization::derive_uuid(
      tag, {serialization::raw_bytes(prior), serialization::raw_bytes(from.uuid),
            serialization::raw_bytes(to.uuid)})};
  return Relation{id, from, to, RelationType::DerivesFrom, {}, 1.0, std::nullopt, std::nullopt};
}

// Merge and Split concepts start Active with confidence 1.0 and created_at set to the frame's
// time. Replay at the record's timestamp therefore recreates them exactly.
Concept derived_concept(const ConceptId& id, std::string term, std::string definition,
                        UtcInstant now, std::vector<EvidenceRef> evidence) {
  return Concept{id,  std::move(term),    std::move(definition), 1.0, ConceptStatus::Active,
                 now, std::move(evidence)};
}

// Appends in order and keeps duplicates.
void append(std::vector<EvidenceRef>& to, const std::vector<EvidenceRef>& evidence) {
  to.insert(to.end(), evidence.begin(), evidence.end());
}

// Returns the nodes that refer to any concept for which `refers` holds.
template <class Pred>
std::vector<StructureNodeId> nodes_referring(const StructureMap& structure, Pred refers) {
  std::vector<StructureNodeId> nodes;
  for (const auto& [id, node] : structure) {
    // Node order follows the structure map's unspecified iteration; callers only use the result as
    // a set of ids to edit.
    if (std::any_of(node.concept_refs.begin(), node.concept_refs.end(), refers)) {
      nodes.push_back(id);
    }
  }
  return nodes;
}

// In every node that refers to a replaced concept: drops those references and
// appends each replacement the node does not hold yet. A node may refer to every
// concept and a Split may have many parts, so what a node holds is looked up in
// a set rather than by a scan per replacement. Nodes left alone stay shared.
void rewire_structure(StructureMap& structure, const ConceptSet& replaced,
                      std::span<const ConceptId> replacements) {
  auto is_replaced = [&](const ConceptId& c) { return replaced.contains(c); };
  for (const StructureNodeId& id : nodes_referring(structure, is_replaced)) {
    // at() cannot fail, as the ids came from this same map, which has not changed since.
    std::vector<ConceptId>& refs = structure.at(id).concept_refs;
    // Removing first keeps the surviving references in their order; replacements then go at the
    // end.
    std::erase_if(refs, is_replaced);
    // Seeding `held` with the surviving references keeps a node that already held a replacement
    // from getting it twice.
    ConceptSet held(refs.begin(), refs.end());
    for (const ConceptId& r : replacements) {
      if (held.insert(r).second) refs.push_back(r);
    }
  }
}

// Checks, in order: a finite confidence, an unused id, and no Active concept sharing the
// normalized term. The concept is then stored as given, whatever its status.
Result apply_op(const Frame& f, const op::Assert& o) {
  const Concept& c = o.concept_;
  if (auto finite = check_finite("concept", c.id.uuid, "confidence", c.confidence); !finite) {
    return std::unexpected(finite.error());
  }
  // An id held by a Superseded concept is also rejected, as this lookup ignores status.
  if (f.state.concepts.contains(c.id)) {
    return std::unexpected(EngineError::concept_already_exists(c.id));
  }
  if (auto clash = check_term_clash(f.state.concepts, c.term, never); !clash) {
    return std::unexpected(clash.error());
  }
  // Every operation copies the whole prior state and edits the copy, so `f.state` is left
  // untouched even when a later step fails.
  KnowledgeState next = f.state;
  next.concepts.insert_or_assign(c.id, c);
  return next;
}

Result apply_op(const Frame& f, const op::Revise& o) {
  if (auto c = find_active(f.state.concepts, o.concept_id, kRevise); !c) {
    return std::unexpected(c.error());
  }
  // The target's status is checked before the conflict set, so a non-Active target reports that
  // error even when the set is empty.
  if (o.conflict_set.empty()) {
    return std::unexpected(EngineError::conflict_detected(
        "Revise requires a non-empty conflict_set; use Refine for non-conflicting updates"));
  }
  // Members only need to exist; a Superseded member passes.
  for (const ConceptId& member : o.conflict_set) {
    if (!f.state.concepts.contains(member)) {
      return std::unexpected(EngineError::concept_not_found(member));
    }
  }
  KnowledgeState next = f.state;
  Concept& c = next.concepts.at(o.concept_id);
  c.definition = o.new_definition;
  append(c.source_evidence, o.evidence);
  // The erase removes each Contradicts relation with the revised concept at one end and a conflict
  // member at either end. E.g. with A Contradicts B and A Contradicts C, revising A against {B}
  // removes only the first; relations of other types stay.
  const ConceptSet conflicts(o.conflict_set.begin(), o.conflict_set.end());
  erase_if(next.relations, [&](const auto& entry) {
    const Relation& r = entry.second;
    return r.relation_type == RelationType::Contradicts &&
           (r.from_concept == o.concept_id || r.to_concept == o.concept_id) &&
           (conflicts.contains(r.from_concept) || conflicts.contains(r.to_concept));
  });
  return next;
}

Result apply_op(const Frame& f, const op::Retract& o) {
  // A concept of any status may be retracted. It goes with every relation touching it in either
  // direction, including DerivesFrom links a Merge or Split made.
  if (!f.state.concepts.contains(o.concept_id)) {
    return std::unexpected(EngineError::concept_not_found(o.concept_id));
  }
  KnowledgeState next = f.state;
  next.concepts.erase(o.concept_id);
  erase_if(next.relations, [&](const auto& entry) {
    return entry.second.from_concept == o.concept_id || entry.second.to_concept == o.concept_id;
  });
  auto is_retracted = [&](const ConceptId& c) { return c == o.concept_id; };
  for (const StructureNodeId& id : nodes_referring(next.structure, is_retracted)) {
    // std::erase removes every occurrence, in case a node lists the concept more than once.
    std::erase(next.structure.at(id).concept_refs, o.concept_id);
  }
  return next;
}

Result apply_op(const Frame& f, const op::Relate& o) {
  const Relation& r = o.relation;
  // Checks, in order: a finite confidence, a finite classification confidence when present, both
  // ends present (any status), and for DerivesFrom no self-link and no cycle.
  if (auto finite = check_finite("relation", r.id.uuid, "confidence", r.confidence); !finite) {
    return std::unexpected(finite.error());
  }
  if (r.classification_confidence) {
    auto finite = check_finite("relation", r.id.uuid, "classification_confidence",
                               *r.classification_confidence);
    if (!finite) return std::unexpected(finite.error());
  }
  if (!f.state.concepts.contains(r.from_concept)) {
    return std::unexpected(EngineError::unknown_concept_reference(
        "from_concept " + r.from_concept.to_string() + " does not exist"));
  }
  if (!f.state.concepts.contains(r.to_concept)) {
    return std::unexpected(EngineError::unknown_concept_reference(
        "to_concept " + r.to_concept.to_string() + " does not exist"));
  }
  // Only DerivesFrom is kept acyclic; other relation types may form loops or self-links.
  if (r.relation_type == RelationType::DerivesFrom) {
    if (r.from_concept == r.to_concept) {
      return std::unexpected(EngineError::cycle_detected("self-referential DerivesFrom on " +
                                                         r.from_concept.to_string()));
    }
    // Adding from -> to closes a cycle exactly when `from` is already reachable from `to`. E.g.
    // with B DerivesFrom A present, adding A DerivesFrom B walks from B, reaches A and fails.
    if (derives_from_path(f.state.relations, r.to_concept, r.from_concept)) {
      return std::unexpected(
          EngineError::cycle_detected("adding DerivesFrom " + r.from_concept.to_string() + " -> " +
                                      r.to_concept.to_string() + " would create a cycle"));
    }
  }
  KnowledgeState next = f.state;
  // A relation whose id already exists replaces the old one rather than failing.
  next.relations.insert_or_assign(r.id, r);
  return next;
}

Result apply_op(const Frame& f, const op::Restructure& o) {
  // The operation must carry the hash of the current structure, so a Restructure built against a
  // structure that has since changed fails with HashMismatch.
  const Hash current = operations::compute_structure_hash(f.state.structure);
  if (current != o.old_structure_hash) {
    return std::unexpected(EngineError::hash_mismatch(o.old_structure_hash, current));
  }
  // References may name concepts of any status, but not absent ones.
  for (const StructureNode& node : o.new_nodes) {
    for (const ConceptId& ref : node.concept_refs) {
      if (!f.state.concepts.contains(ref)) {
        return std::unexpected(
            EngineError::invalid_structure("structure node " + node.id.to_string() +
                                           " references nonexistent concept " + ref.to_string()));
      }
    }
  }
  StructureMap structure;
  // A repeated node id keeps the last node given with that id.
  for (const StructureNode& node : o.new_nodes) structure.insert_or_assign(node.id, node);
  if (auto valid = structure::validate_structure(structure); !valid) {
    return std::unexpected(valid.error());
  }
  // Concepts and relations carry over unchanged; the hash field starts empty, and the caller fills
  // or clears it.
  return KnowledgeState{Hash{}, f.state.concepts, f.state.relations, std::move(structure)};
}

Result apply_op(const Frame& f, const op::Refine& o) {
  if (auto c = find_active(f.state.concepts, o.concept_id, kRefine); !c) {
    return std::unexpected(c.error());
  }
  // Like Revise without a conflict set: the definition is replaced, evidence is appended and
  // relations are untouched.
  KnowledgeState next = f.state;
  Concept& c = next.concepts.at(o.concept_id);
  c.definition = o.new_definition;
  append(c.source_evidence, o.evidence);
  return next;
}

Result apply_op(const Frame& f, const op::Reinforce& o) {
  if (auto c = find_active(f.state.concepts, o.concept_id, kReinforce); !c) {
    return std::unexpected(c.error());
  }
  KnowledgeState next = f.state;
  Concept& c = next.concepts.at(o.concept_id);
  append(c.source_evidence, o.evidence);
  // Adds 0.1 and caps at 1.0; e.g. 0.5 becomes 0.6 and 0.95 becomes 1.0. A stored value above 1.0
  // is also brought down to 1.0.
  const double raised = c.confidence + 0.1;
  c.confidence = raised < 1.0 ? raised : 1.0;
  return next;
}

Result apply_op(const Frame& f, const op::Merge& o) {
  // At least two ids are needed, and each must name an Active concept; the first failing id is
  // reported.
  if (o.concept_ids.size() < 2) {
    return std::unexpected(EngineError::conflict_detected("Merge requires at least 2 concepts"));
  }
  std::vector<const Concept*> sources;
  sources.reserve(o.concept_ids.size());
  for (const ConceptId& id : o.concept_ids) {
    auto c = find_active(f.state.concepts, id, kMerge);
    if (!c) return std::unexpected(c.error());
    sources.push_back(*c);
  }
  // Sources are exempt from the clash check, so the merged term may equal one of their terms.
  const ConceptSet source_set(o.concept_ids.begin(), o.concept_ids.end());
  auto is_source = [&](const ConceptId& id) { return source_set.contains(id); };
  if (auto clash = check_term_clash(f.state.concepts, o.merged_term, is_source); !clash) {
    return std::unexpected(clash.error());
  }
  // The id hashes the prior state hash, the term, the definition and the ids in their given order.
  // Reordering concept_ids gives a different merged id, and replay needs the same prior hash to
  // recreate it.
  const ConceptId merged = operations::derive_merged_concept_id(f.prior, o.concept_ids,
                                                                o.merged_term, o.merged_definition);
  if (f.state.concepts.contains(merged)) {
    return std::unexpected(EngineError::concept_already_exists(merged));
  }

  // The operation's evidence comes first, then each source's evidence in the order the ids were
  // given.
  std::vector<EvidenceRef> evidence = o.evidence;
  for (const Concept* source : sources) append(evidence, source->source_evidence);
  KnowledgeState next = f.state;
  next.concepts.insert_or_assign(merged, derived_concept(merged, o.merged_term, o.merged_definition,
                                                         f.now, std::move(evidence)));
  // Sources stay in the state as Superseded rather than being removed, so the DerivesFrom
  // relations below keep both ends.
  for (const ConceptId& id : o.concept_ids) {
    next.concepts.at(id).status = ConceptStatus::Superseded;
  }
  for (const ConceptId& id : o.concept_ids) {
    Relation r = derives_from(kMergeDerivesFromTag, f.prior, merged, id);
    next.relations.insert_or_assign(r.id, std::move(r));
  }
  // Every structure node that referred to any source now refers to the merged concept once
  // instead.
  rewire_structure(next.structure, source_set, std::span(&merged, 1));
  return next;
}

Result apply_op(const Frame& f, const op::Split& o) {
  if (o.new_concepts.size() < 2) {
    return std::unexpected(
        EngineError::conflict_detected("Split requires at least 2 new concepts"));
  }
  if (auto c = find_active(f.state.concepts, o.concept_id, kSplit); !c) {
    return std::unexpected(c.error());
  }
  std::vector<std::string> terms;
  terms.reserve(o.new_concepts.size());
  for (const auto& [term, definition] : o.new_concepts) terms.push_back(term);
  auto is_split = [&](const ConceptId& id) { return id == o.concept_id; };
  // Clashes with Active concepts other than the one being split are checked first and report the
  // earliest clashing term. The concept being split may share a part's term.
  if (auto clash = first_term_clash(f.state.concepts, terms, is_split)) {
    return std::unexpected(EngineError::duplicate_term(terms[*clash]));
  }
  // first_term_clash folds repeated keys together, so duplicates among the new terms are caught
  // only here; e.g. {"Foo", " foo"} fails on " foo".
  std::unordered_set<std::string> keys;
  for (const std::string& term : terms) {
    if (!keys.insert(operations::normalize_term(term)).second) {
      return std::unexpected(EngineError::duplicate_term(term));
    }
  }
  std::vector<ConceptId> parts;
  parts.reserve(o.new_concepts.size());
  for (std::size_t i = 0; i < o.new_concepts.size(); ++i) {
    const auto& [term, definition] = o.new_concepts[i];
    // The part's position enters the id, so equal term and definition at two positions would still
    // give distinct ids.
    parts.push_back(operations::derive_split_concept_id(
        f.prior, o.concept_id, static_cast<std::uint32_t>(i), term, definition));
    if (f.state.concepts.contains(parts.back())) {
      return std::unexpected(EngineError::concept_already_exists(parts.back()));
    }
  }

  KnowledgeState next = f.state;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& [term, definition] = o.new_concepts[i];
    // Every part gets the operation's evidence; the split concept's own evidence is not carried
    // over.
    next.concepts.insert_or_assign(parts[i],
                                   derived_concept(parts[i], term, definition, f.now, o.evidence));
  }
  // The original stays in the state as Superseded, as Merge's sources do.
  next.concepts.at(o.concept_id).status = ConceptStatus::Superseded;
  for (const ConceptId& part : parts) {
    Relation r = derives_from(kSplitDerivesFromTag, f.prior, part, o.concept_id);
    next.relations.insert_or_assign(r.id, std::move(r));
  }
  // Every structure node that referred to the split concept gets all parts appended, in their
  // order.
  rewire_structure(next.structure, ConceptSet{o.concept_id}, parts);
  return next;
}

}  // namespace

namespace knowledge_state {

// prior_state_hash must be the hash of `state`: it enters the record and the derived ids.
// reconstruct_state passes its running hash here to avoid hashing each state twice.
std::expected<Applied, EngineError> apply_with_prior(const KnowledgeState& state,
                                                     const Hash& prior_state_hash,
                                                     const EvolutionOperation& operation,
                                                     const ApplyCtx& ctx) {
  // Without a given timestamp the clock is read once, so the record and any derived concepts share
  // one instant.
  const Frame frame{state, prior_state_hash, ctx.timestamp ? *ctx.timestamp : UtcInstant::now()};
  Result next = std::visit([&](const auto& o) { return apply_op(frame, o); }, operation);
  if (!next) return std::unexpected(std::move(next.error()));
  // The resulting hash is set before the justification and the record, because both use the
  // finished state.
  next->cached_hash = serialization::state_hash(*next);
  // The justification is computed from both states rather than read from the operation, so replay
  // recreates it.
  OperationJustification justification = operations::build_justification(state, operation, *next);
  EvolutionRecord record = operations::build_evolution_record(
      operation, ctx, frame.now, frame.prior, next->cached_hash, std::move(justification));
  return Applied{std::move(*next), std::move(record)};
}

std::expected<KnowledgeState, EngineError> replay(const KnowledgeState& state,
                                                  const EvolutionOperation& operation,
                                                  UtcInstant timestamp) {
  const bool derives = std::holds_alternative<op::Merge>(operation) ||
                       std::holds_alternative<op::Split>(operation);
  // Only Merge and Split read the prior hash, so the other operations skip hashing the whole
  // state.
  const Frame frame{state, derives ? serialization::state_hash(state) : Hash{}, timestamp};
  Result next = std::visit([&](const auto& o) { return apply_op(frame, o); }, operation);
  // No record is built here, and the cached hash is left empty rather than computed.
  if (next) next->cached_hash = Hash{};
  return next;
}

}  // namespace knowledge_state

// Hashes this state as the prior, so every call pays for one full state hash before the operation
// runs.
std::expected<Applied, EngineError> KnowledgeState::apply(const EvolutionOperation& operation,
                                                          const ApplyCtx& ctx) const {
  return knowledge_state::apply_with_prior(*this, serialization::state_hash(*this), operation,
                                           ctx);
}

}  // namespace korvale
