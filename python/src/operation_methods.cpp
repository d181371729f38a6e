// The nine operation methods of PyKnowledgeState: each resolves terms to concept
// ids, builds one operation and returns a new object holding what applying it yields.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knowledge_state.h"
#include "korvale/knowledge_state.h"
#include "korvale/types.h"
#include "korvale/unicode.h"

namespace korvale::py {
namespace {

// The new record links to this object's last chain hash, and the known state hash is passed as the
// prior, so self.state need not be rehashed.
Ref apply_op(const KnowledgeStateObject& self, const EvolutionOperation& operation) {
  ApplyCtx ctx{self.records.last_chain_hash(), std::nullopt, OperationSource::UserExplicit};
  Applied applied =
      value_or_raise(knowledge_state::apply_with_prior(self.state, self.hash, operation, ctx));
  // Read before applied.record is moved into append, after which it could no longer be used.
  const Hash next_hash = applied.record.resulting_state_hash;
  return new_knowledge_state(std::move(applied.state),
                             self.records.append(std::move(applied.record)), next_hash);
}

// The term lookup of find_concept_id_by_term for many terms at once: built on
// the first lookup by one walk of the concepts, so that resolving k terms costs
// one pass over the state instead of k. Borrows the state's terms.
class TermIndex {
 public:
  explicit TermIndex(const KnowledgeState& state) : state_(state) {}

  // Built on the first lookup only, so an index that is never queried never walks the concepts, as
  // when no node of apply_restructure has concept_terms.
  std::optional<ConceptId> find(std::string_view term) {
    if (!built_) build();
    auto it = ids_.find(term);
    return it == ids_.end() ? std::nullopt : std::optional<ConceptId>(it->second);
  }

 private:
  // The first Active concept in ascending id order wins a term, as in the walk.
  void build() {
    for (const auto& [key, c] : state_.concepts) {
      // try_emplace keeps the first id seen for a term; later Active concepts with the same term
      // never replace it, and non-Active concepts are never indexed.
      if (c.status == ConceptStatus::Active) ids_.try_emplace(c.term, c.id);
    }
    built_ = true;
  }

  // The map's keys view strings inside state_, so a TermIndex must not outlive or see changes to
  // the state it indexes.
  const KnowledgeState& state_;
  std::unordered_map<std::string_view, ConceptId> ids_;
  bool built_ = false;
};

// Resolves the terms by one walk of the concepts that looks each Active term up
// among the few wanted, rather than indexing every term of the state.
std::vector<ConceptId> resolve_terms(const KnowledgeState& state,
                                     const std::vector<std::string>& terms) {
  // Duplicate terms share one entry, so unresolved counts distinct terms: ["a", "a", "b"] gives 2,
  // and the walk stops as soon as both are found.
  std::unordered_map<std::string_view, std::optional<ConceptId>> wanted;
  for (const std::string& term : terms) wanted.emplace(term, std::nullopt);
  std::size_t unresolved = wanted.size();
  for (auto it = state.concepts.begin(); unresolved != 0 && it != state.concepts.end(); ++it) {
    const Concept& c = it->second;
    if (c.status != ConceptStatus::Active) continue;
    auto found = wanted.find(c.term);
    // Skipping entries already filled keeps the first match in walk order, as
    // find_concept_id_by_term does.
    if (found != wanted.end() && !found->second) {
      found->second = c.id;
      --unresolved;
    }
  }
  std::vector<ConceptId> ids;
  ids.reserve(terms.size());
  // Ids are returned in the input order, repeated for repeated terms; the first term still
  // unresolved raises, so no partial list is returned.
  for (const std::string& term : terms) {
    // at cannot miss here, since every term was inserted into wanted above.
    const std::optional<ConceptId>& id = wanted.at(term);
    if (!id) raise(PyExc_ValueError, "concept not found: " + term);
    ids.push_back(*id);
  }
  return ids;
}

// Accepts each wire name in any case, and derivesfrom.
RelationType parse_relation_type(const std::string& text) {
  // Matching is on the lowered text against each canonical string, with "derivesfrom" checked
  // first as an extra spelling of DerivesFrom.
  std::string lower = unicode::to_lower(text);
  if (lower == "derivesfrom") return RelationType::DerivesFrom;
  std::string valid;
  // The cast relies on RelationType's values running from 0 to kRelationTypeCount - 1. The list of
  // valid names is complete only when no type matched, which is the only case in which it is used.
  for (std::size_t i = 0; i < kRelationTypeCount; ++i) {
    auto type = static_cast<RelationType>(i);
    if (lower == relation_type::canonical_str(type)) return type;
    valid += (i == 0 ? "" : ", ");
    valid += relation_type::canonical_str(type);
  }
  // raise throws, so the function needs no return after it.
  raise(PyExc_ValueError, "unknown relation type: '" + text + "'. Valid: " + valid);
}

// The text between double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (c1) code = static_cast<unsigned char>(text[++i]);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || code == 0x7F || c1) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", code);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The message names the key, e.g. node missing 'title'.
Ref required_item(const Ref& node, const char* key) {
  Ref item = dict_item(node, key);
  if (!item) raise(PyExc_ValueError, std::string("node missing '") + key + "'");
  return item;
}

// Reads one node dict; `ids` holds the fresh id of every dict, by list position.
StructureNode read_node(TermIndex& terms_index, const Ref& node,
                        std::span<const StructureNodeId> ids, std::size_t k) {
  // title, node_type and position are required and read in that order, so the first one missing is
  // the one reported.
  StructureNode n;
  n.id = ids[k];
  n.title = to_text(required_item(node, "title").get());
  n.node_type = to_text(required_item(node, "node_type").get());
  n.position = to_u32(required_item(node, "position").get());
  if (Ref parent = dict_item(node, "parent_index")) {
    std::uint64_t index = to_u64(parent.get());
    // parent_index is a position in new_nodes, not an existing node id; with 3 nodes, index 3
    // raises.
    if (index >= ids.size()) {
      raise(PyExc_ValueError, "parent_index " + std::to_string(index) + " out of range");
    }
    n.parent = ids[index];
  }
  if (Ref terms = dict_item(node, "concept_terms")) {
    for (const std::string& term : to_list(terms.get(), to_text)) {
      std::optional<ConceptId> id = terms_index.find(term);
      // Only Active concepts resolve; the term is quoted with debug_quoted so that control
      // characters in it stay visible in the message.
      if (!id) {
        raise(PyExc_ValueError, "concept_terms references unknown concept: " + debug_quoted(term));
      }
      n.concept_refs.push_back(*id);
    }
  }
  return n;
}

Ref apply_assert(const KnowledgeStateObject& self, std::string term, std::string definition) {
  return apply_op(self, op::Assert{Concept::make(std::move(term), std::move(definition))});
}

Ref apply_revise(const KnowledgeStateObject& self, std::string term, std::string new_definition,
                 std::vector<std::string> conflict_terms) {
  // The main term is resolved before the conflict terms, so an unknown main term is the error
  // reported when both are unknown.
  ConceptId id = resolve_term(self.state, term);
  std::vector<ConceptId> conflict_set = resolve_terms(self.state, conflict_terms);
  return apply_op(self, op::Revise{id, std::move(new_definition), std::move(conflict_set), {}});
}

Ref apply_retract(const KnowledgeStateObject& self, std::string term) {
  return apply_op(self, op::Retract{resolve_term(self.state, term), RetractionReason::UserExplicit});
}

Ref apply_relate(const KnowledgeStateObject& self, std::string from_term, std::string to_term,
                 std::string relation_type) {
  Relation r;
  r.from_concept = resolve_term(self.state, from_term);
  r.to_concept = resolve_term(self.state, to_term);
  r.relation_type = parse_relation_type(relation_type);
  // A fresh random id on each call, so the same relation applied twice gets two distinct ids.
  r.id = RelationId::new_v4();
  return apply_op(self, op::Relate{std::move(r)});
}

Ref apply_restructure(const KnowledgeStateObject& self, std::vector<Ref> new_nodes,
                      std::string justification) {
  Hash old_structure_hash = self.state.structure_hash();
  std::vector<StructureNodeId> ids;
  // Every id is drawn before any node is read, so a parent_index may name a node that comes later
  // in the list.
  for (std::size_t k = 0; k < new_nodes.size(); ++k) ids.push_back(StructureNodeId::new_v4());
  // One index serves all nodes' concept_terms, walking the concepts at most once for the whole
  // call.
  TermIndex index(self.state);
  std::vector<StructureNode> nodes;
  for (std::size_t k = 0; k < new_nodes.size(); ++k) {
    nodes.push_back(read_node(index, new_nodes[k], ids, k));
  }
  return apply_op(self,
                  op::Restructure{old_structure_hash, std::move(nodes), std::move(justification)});
}

Ref apply_refine(const KnowledgeStateObject& self, std::string term, std::string new_definition) {
  return apply_op(self, op::Refine{resolve_term(self.state, term), std::move(new_definition), {}});
}

Ref apply_merge(const KnowledgeStateObject& self, std::vector<std::string> terms,
                std::string merged_term, std::string merged_definition) {
  // All merged terms are resolved in one pass; a repeated term is passed on as a repeated id.
  return apply_op(self, op::Merge{resolve_terms(self.state, terms), std::move(merged_term),
                                  std::move(merged_definition), {}});
}

Ref apply_reinforce(const KnowledgeStateObject& self, std::string term) {
  return apply_op(self, op::Reinforce{resolve_term(self.state, term), {}});
}

Ref apply_split(const KnowledgeStateObject& self, std::string term,
                std::vector<std::pair<std::string, std::string>> new_concepts) {
  return apply_op(self, op::Split{resolve_term(self.state, term), std::move(new_concepts), {}});
}

constexpr Signature<Text, Text> kApplyAssert{"PyKnowledgeState.apply_assert",
                                             {"term", "definition"}};
constexpr Signature<Text, Text, TextList> kApplyRevise{
    "PyKnowledgeState.apply_revise", {"term", "new_definition", "conflict_terms"}};
constexpr Signature<Text> kApplyRetract{"PyKnowledgeState.apply_retract", {"term"}};
constexpr Signature<Text, Text, Text> kApplyRelate{
    "PyKnowledgeState.apply_relate", {"from_term", "to_term", "relation_type"}};
constexpr Signature<DictList, Text> kApplyRestructure{"PyKnowledgeState.apply_restructure",
                                                      {"new_nodes", "justification"}};
constexpr Signature<Text, Text> kApplyRefine{"PyKnowledgeState.apply_refine",
                                             {"term", "new_definition"}};
constexpr Signature<TextList, Text, Text> kApplyMerge{
    "PyKnowledgeState.apply_merge", {"terms", "merged_term", "merged_definition"}};
constexpr Signature<Text> kApplyReinforce{"PyKnowledgeState.apply_reinforce", {"term"}};
constexpr Signature<Text, TextPairList> kApplySplit{"PyKnowledgeState.apply_split",
                                                    {"term", "new_concepts"}};

const PyMethodDef kOperationMethods[] = {
    method<apply_assert, kApplyAssert>(
        "apply_assert($self, term, definition)\n--\n\n"
        "Assert a new concept. Returns a new state."),
    method<apply_revise, kApplyRevise>(
        "apply_revise($self, term, new_definition, conflict_terms)\n--\n\n"
        "Revise a concept's definition with a conflict set. Returns a new state."),
    method<apply_retract, kApplyRetract>(
        "apply_retract($self, term)\n--\n\n"
        "Retract a concept by term. Returns a new state."),
    method<apply_relate, kApplyRelate>(
        "apply_relate($self, from_term, to_term, relation_type)\n--\n\n"
        "Add a relation between two concepts (by term). Returns a new state."),
    method<apply_restructure, kApplyRestructure>(
        "apply_restructure($self, new_nodes, justification)\n--\n\n"
        "Replace the structure with new nodes. Returns a new state."),
    method<apply_refine, kApplyRefine>(
        "apply_refine($self, term, new_definition)\n--\n\n"
        "Refine a concept's definition (non-conflicting update). Returns a new state."),
    method<apply_merge, kApplyMerge>(
        "apply_merge($self, terms, merged_term, merged_definition)\n--\n\n"
        "Merge multiple concepts into one. Takes a list of terms, the merged term, and "
        "merged definition."),
    method<apply_reinforce, kApplyReinforce>(
        "apply_reinforce($self, term)\n--\n\n"
        "Reinforce a concept (confirm without changing). Bumps confidence and adds evidence."),
    method<apply_split, kApplySplit>(
        "apply_split($self, term, new_concepts)\n--\n\n"
        "Split a concept into multiple new concepts. Takes the original term and a list of "
        "(term, definition) pairs."),
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program.
std::span<const PyMethodDef> operation_methods() { return kOperationMethods; }

}  // namespace korvale::py
