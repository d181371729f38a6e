// PyKnowledgeState: the class, its shared record chain, and its methods: state
// queries, the nine operations, records and chain checks, Merkle proofs, JSON.
#include "knowledge_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iterator>
#include <new>
#include <unordered_map>
#include <variant>

#include "korvale/exchange.h"
#include "korvale/knowledge_state.h"
#include "korvale/merkle.h"
#include "korvale/serialization.h"
#include "korvale/types.h"
#include "korvale/unicode.h"

namespace korvale::py {
namespace {

PyTypeObject* knowledge_state_type = nullptr;

Ref state_hash(const KnowledgeStateObject& self) {
  return text(self.state.state_hash().to_hex());
}

Ref structure_hash(const KnowledgeStateObject& self) {
  return text(self.state.structure_hash().to_hex());
}

Ref concept_count(const KnowledgeStateObject& self) {
  return integer(self.state.concepts.size());
}

Ref relation_count(const KnowledgeStateObject& self) {
  return integer(self.state.relations.size());
}

Ref structure_count(const KnowledgeStateObject& self) {
  return integer(self.state.structure.size());
}

Ref is_empty(const KnowledgeStateObject& self) {
  const KnowledgeState& s = self.state;
  return boolean(s.concepts.empty() && s.relations.empty() && s.structure.empty());
}

Ref concept_terms(const KnowledgeStateObject& self) {
  return list_of(self.state.concepts, [](const auto& entry) { return text(entry.second.term); });
}

Ref get_concept_id(const KnowledgeStateObject& self, std::string term) {
  std::optional<ConceptId> id = find_concept_id_by_term(self.state, term);
  return id ? text(id->to_string()) : none();
}

Ref get_concept_definition(const KnowledgeStateObject& self, std::string term) {
  for (const auto& [id, c] : self.state.concepts) {
    if (c.term == term) return text(c.definition);
  }
  return none();
}

Ref concept_statuses(const KnowledgeStateObject& self) {
  Ref statuses = new_dict();
  for (const auto& [key, c] : self.state.concepts) {
    Ref entry = new_dict();
    set_item(entry, "term", text(c.term));
    set_item(entry, "status", text(variant_name(c.status)));
    set_item(statuses, text(c.id.to_string()), std::move(entry));
  }
  return statuses;
}

constexpr Signature<Text> kGetConceptId{"PyKnowledgeState.get_concept_id", {"term"}};
constexpr Signature<Text> kGetConceptDefinition{"PyKnowledgeState.get_concept_definition",
                                                {"term"}};

const PyMethodDef kQueryMethods[] = {
    method<state_hash>("state_hash",
                       "state_hash($self)\n--\n\n"
                       "Returns the SHA-256 hex digest of the current state."),
    method<structure_hash>("structure_hash",
                           "structure_hash($self)\n--\n\n"
                           "Returns the SHA-256 hex digest of the current structure."),
    method<concept_count>("concept_count",
                          "concept_count($self)\n--\n\n"
                          "Returns the number of concepts in the state."),
    method<relation_count>("relation_count",
                           "relation_count($self)\n--\n\n"
                           "Returns the number of relations in the state."),
    method<structure_count>("structure_count",
                            "structure_count($self)\n--\n\n"
                            "Returns the number of structure nodes in the state."),
    method<is_empty>("is_empty",
                     "is_empty($self)\n--\n\n"
                     "Returns whether the state is empty."),
    method<concept_terms>("concept_terms",
                          "concept_terms($self)\n--\n\n"
                          "Returns a list of concept terms in the state."),
    method<get_concept_id, kGetConceptId>(
        "get_concept_id($self, term)\n--\n\n"
        "Returns the concept UUID string for a given term, or None if not found.\n"
        "Only returns active concepts (not retracted)."),
    method<get_concept_definition, kGetConceptDefinition>(
        "get_concept_definition($self, term)\n--\n\n"
        "Returns a concept's definition by term, or None if not found."),
    method<concept_statuses>(
        "concept_statuses",
        "concept_statuses($self)\n--\n\n"
        "Per-concept status dump: maps each concept's UUID string to a dict with its\n"
        "term and status.\n\n"
        "Compared before and after an operation, the two dumps give the SURRENDERED SET:\n"
        "the concepts the operator gave up (Active to Superseded, or Active to absent).\n"
        "That set is the C2 label, the minimal-change or entrenchment choice."),
};

constexpr std::array<const char*, 0> kNoParameters{};

PyObject* knowledge_state_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    bind_arguments({"PyKnowledgeState.__new__", kNoParameters, 0}, args, kwargs, nullptr);
    return new_knowledge_state(KnowledgeState{}, RecordChain{}, serialization::kEmptyStateHash);
  });
}

void knowledge_state_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<KnowledgeStateObject*>(self);
  object->state.~KnowledgeState();
  object->records.~RecordChain();
  type->tp_free(self);
  Py_DECREF(type);
}

// The nine operation methods of PyKnowledgeState: each converts its arguments,
// resolves terms to concept ids, builds one operation and returns a new object
// holding the state and records that applying it yields.

Ref apply_op(const KnowledgeStateObject& self, const EvolutionOperation& operation) {
  ApplyCtx ctx{self.records.last_chain_hash(), std::nullopt, OperationSource::UserExplicit};
  std::expected<Applied, EngineError> applied =
      knowledge_state::apply_with_prior(self.state, self.hash, operation, ctx);
  if (!applied) raise(applied.error());
  const Hash next_hash = applied->record.resulting_state_hash;
  return new_knowledge_state(std::move(applied->state),
                             self.records.append(std::move(applied->record)), next_hash);
}

// The term lookup of find_concept_id_by_term for many terms at once: built on
// the first lookup by one walk of the concepts, so that resolving k terms costs
// one pass over the state instead of k. Borrows the state's terms.
class TermIndex {
 public:
  explicit TermIndex(const KnowledgeState& state) : state_(state) {}

  std::optional<ConceptId> find(std::string_view term) {
    if (!built_) build();
    auto it = ids_.find(term);
    return it == ids_.end() ? std::nullopt : std::optional<ConceptId>(it->second);
  }

 private:
  // The first Active concept in ascending id order wins a term, as in the walk.
  void build() {
    for (const auto& [key, c] : state_.concepts) {
      if (c.status == ConceptStatus::Active) ids_.try_emplace(c.term, c.id);
    }
    built_ = true;
  }

  const KnowledgeState& state_;
  std::unordered_map<std::string_view, ConceptId> ids_;
  bool built_ = false;
};

// Resolves the terms by one walk of the concepts that looks each Active term up
// among the few wanted, rather than indexing every term of the state.
std::vector<ConceptId> resolve_terms(const KnowledgeState& state,
                                     const std::vector<std::string>& terms) {
  std::unordered_map<std::string_view, std::optional<ConceptId>> wanted;
  for (const std::string& term : terms) wanted.emplace(term, std::nullopt);
  std::size_t unresolved = wanted.size();
  for (auto it = state.concepts.begin(); unresolved != 0 && it != state.concepts.end(); ++it) {
    const Concept& c = it->second;
    if (c.status != ConceptStatus::Active) continue;
    auto found = wanted.find(c.term);
    if (found != wanted.end() && !found->second) {
      found->second = c.id;
      --unresolved;
    }
  }
  std::vector<ConceptId> ids;
  ids.reserve(terms.size());
  for (const std::string& term : terms) {
    const std::optional<ConceptId>& id = wanted.at(term);
    if (!id) raise(PyExc_ValueError, "concept not found: " + term);
    ids.push_back(*id);
  }
  return ids;
}

// Accepts each wire name in any case, and derivesfrom.
RelationType parse_relation_type(const std::string& text) {
  std::string lower = unicode::to_lower(text);
  if (lower == "derivesfrom") return RelationType::DerivesFrom;
  std::string valid;
  for (std::size_t i = 0; i < kRelationTypeCount; ++i) {
    auto type = static_cast<RelationType>(i);
    if (lower == relation_type::canonical_str(type)) return type;
    valid += (i == 0 ? "" : ", ");
    valid += relation_type::canonical_str(type);
  }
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

Ref required_item(const Ref& node, const char* key) {
  Ref item = dict_item(node, key);
  if (!item) raise(PyExc_ValueError, std::string("node missing '") + key + "'");
  return item;
}

// Reads one node dict; `ids` holds the fresh id of every dict, by list position.
StructureNode read_node(TermIndex& terms_index, const Ref& node,
                        std::span<const StructureNodeId> ids, std::size_t k) {
  StructureNode n;
  n.id = ids[k];
  n.title = to_text(required_item(node, "title").get());
  n.node_type = to_text(required_item(node, "node_type").get());
  n.position = to_u32(required_item(node, "position").get());
  if (Ref parent = dict_item(node, "parent_index")) {
    std::uint64_t index = to_u64(parent.get());
    if (index >= ids.size()) {
      raise(PyExc_ValueError, "parent_index " + std::to_string(index) + " out of range");
    }
    n.parent = ids[index];
  }
  if (Ref terms = dict_item(node, "concept_terms")) {
    for (const std::string& term : to_list(terms.get(), to_text)) {
      std::optional<ConceptId> id = terms_index.find(term);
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
  r.id = RelationId::new_v4();
  return apply_op(self, op::Relate{std::move(r)});
}

Ref apply_restructure(const KnowledgeStateObject& self, std::vector<Ref> new_nodes,
                      std::string justification) {
  Hash old_structure_hash = self.state.structure_hash();
  std::vector<StructureNodeId> ids;
  for (std::size_t k = 0; k < new_nodes.size(); ++k) ids.push_back(StructureNodeId::new_v4());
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

// The record methods of PyKnowledgeState: each evolution record as a dict, and
// the chain checks and verified replay over all records of an object.

Ref hex(const Hash& h) { return text(h.to_hex()); }
template <class Tag>
Ref id_text(const Id<Tag>& id) {
  return text(id.to_string());
}
template <class Tag>
Ref id_list(const std::vector<Id<Tag>>& ids) {
  return list_of(ids, id_text<Tag>);
}
Ref optional_number(const std::optional<double>& x) { return x ? number(*x) : none(); }

Ref node_dict(const StructureNode& n) {
  Ref d = new_dict();
  set_item(d, "id", id_text(n.id));
  set_item(d, "title", text(n.title));
  set_item(d, "node_type", text(n.node_type));
  set_item(d, "position", integer(n.position));
  set_item(d, "parent", n.parent ? id_text(*n.parent) : none());
  set_item(d, "content_hash", hex(n.content_hash));
  set_item(d, "concept_refs", id_list(n.concept_refs));
  return d;
}

// The operation's payload, keyed as Python callers read it.
struct Details {
  Ref d = new_dict();

  Ref operator()(const op::Assert& o) {
    set_item(d, "concept_id", id_text(o.concept_.id));
    set_item(d, "term", text(o.concept_.term));
    set_item(d, "definition", text(o.concept_.definition));
    return std::move(d);
  }
  Ref operator()(const op::Revise& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    set_item(d, "new_definition", text(o.new_definition));
    set_item(d, "conflict_set", id_list(o.conflict_set));
    return with_evidence_count(o.evidence);
  }
  Ref operator()(const op::Retract& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    set_item(d, "reason", text(variant_name(o.reason)));
    return std::move(d);
  }
  Ref operator()(const op::Relate& o) {
    set_item(d, "relation_id", id_text(o.relation.id));
    set_item(d, "from_concept", id_text(o.relation.from_concept));
    set_item(d, "to_concept", id_text(o.relation.to_concept));
    set_item(d, "relation_type", text(variant_name(o.relation.relation_type)));
    return std::move(d);
  }
  Ref operator()(const op::Restructure& o) {
    set_item(d, "justification", text(o.justification));
    set_item(d, "old_structure_hash", hex(o.old_structure_hash));
    set_item(d, "new_nodes", list_of(o.new_nodes, node_dict));
    return std::move(d);
  }
  Ref operator()(const op::Refine& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    set_item(d, "new_definition", text(o.new_definition));
    return with_evidence_count(o.evidence);
  }
  Ref operator()(const op::Merge& o) {
    set_item(d, "concept_ids", id_list(o.concept_ids));
    set_item(d, "merged_term", text(o.merged_term));
    set_item(d, "merged_definition", text(o.merged_definition));
    return with_evidence_count(o.evidence);
  }
  Ref operator()(const op::Reinforce& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    return with_evidence_count(o.evidence);
  }
  Ref operator()(const op::Split& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    set_item(d, "new_concepts", list_of(o.new_concepts, [](const auto& pair) {
               Ref entry = new_list();
               append(entry, text(pair.first));
               append(entry, text(pair.second));
               return entry;
             }));
    return with_evidence_count(o.evidence);
  }

 private:
  Ref with_evidence_count(const std::vector<EvidenceRef>& evidence) {
    set_item(d, "evidence_count", integer(evidence.size()));
    return std::move(d);
  }
};

Ref justification_dict(const OperationJustification& j) {
  Ref d = new_dict();
  set_item(d, "agm_type", text(variant_name(j.agm_type)));
  set_item(d, "minimality_score", number(j.minimality_score));
  set_item(d, "content_shift_score", optional_number(j.content_shift_score));
  set_item(d, "structure_delta_score", optional_number(j.structure_delta_score));
  return d;
}

Ref record_dict(const EvolutionRecord& r) {
  Ref d = new_dict();
  set_item(d, "id", id_text(r.id));
  set_item(d, "timestamp", text(serialization::time_text(r.timestamp, "+00:00")));
  set_item(d, "prior_state_hash", hex(r.prior_state_hash));
  set_item(d, "resulting_state_hash", hex(r.resulting_state_hash));
  set_item(d, "chain_hash", hex(r.chain_hash));
  set_item(d, "operation_type", text(operation_type(r.operation)));
  set_item(d, "operation_details", std::visit(Details{}, r.operation));
  set_item(d, "source", text(variant_name(r.source)));
  set_item(d, "justification", justification_dict(r.justification));
  return d;
}

Ref last_record(const KnowledgeStateObject& self) {
  auto records = self.records.records();
  return records.empty() ? none() : record_dict(records.back());
}

Ref all_records(const KnowledgeStateObject& self) {
  return list_of(self.records.records(), record_dict);
}

Ref record_count(const KnowledgeStateObject& self) { return integer(self.records.size()); }

// True for a chain verification that checked at least one record.
Ref verified(const std::expected<ChainVerification, EngineError>& result) {
  if (!result) raise(result.error());
  if (result->records_checked == 0) {
    raise(PyExc_ValueError,
          "nothing to verify: this state has no records, so there is no chain to check");
  }
  return boolean(true);
}

Ref verify_chain(const KnowledgeStateObject& self) {
  return verified(merkle::verify_chain(self.records.records(), Hash{}));
}

Ref verify_chain_and_continuity(const KnowledgeStateObject& self) {
  return verified(merkle::verify_chain_and_continuity(self.records.records(), Hash{},
                                                      serialization::kEmptyStateHash));
}

Ref reconstruct(const KnowledgeStateObject& self) {
  std::expected<KnowledgeState, EngineError> replayed =
      merkle::reconstruct_state(KnowledgeState{}, self.records.records(), Hash{});
  if (!replayed) raise(replayed.error());
  Hash expected = self.state.state_hash();
  Hash got = replayed->state_hash();
  if (got != expected) {
    raise(PyExc_ValueError,
          "reconstruction mismatch: expected " + expected.to_hex() + ", got " + got.to_hex());
  }
  return boolean(true);
}

const PyMethodDef kRecordMethods[] = {
    method<last_record>("last_record",
                        "last_record($self)\n--\n\n"
                        "Returns the last EvolutionRecord as a dict, or None if no operation "
                        "has been applied."),
    method<all_records>("all_records",
                        "all_records($self)\n--\n\n"
                        "Returns all evolution records as a list of dicts."),
    method<record_count>("record_count",
                         "record_count($self)\n--\n\n"
                         "Returns the number of evolution records in the chain."),
    method<verify_chain>("verify_chain",
                         "verify_chain($self)\n--\n\n"
                         "Verify the chain hash integrity of all accumulated records.\n"
                         "Returns True if valid, raises ValueError on failure."),
    method<verify_chain_and_continuity>("verify_chain_and_continuity",
                                        "verify_chain_and_continuity($self)\n--\n\n"
                                        "Verify both chain integrity and state continuity.\n"
                                        "Returns True if valid, raises ValueError on failure."),
    method<reconstruct>("reconstruct",
                        "reconstruct($self)\n--\n\n"
                        "Reconstruct state from all accumulated records and verify chain "
                        "integrity.\n"
                        "Returns True if reconstruction matches current state, raises "
                        "ValueError on failure."),
};

// The Merkle methods of PyKnowledgeState: the root over the records' chain
// hashes, inclusion proofs as dicts, and their verification against this
// object's own root. Every call builds the tree afresh from all records.

Ref merkle_root(const KnowledgeStateObject& self) {
  return text(MerkleTree::from_records(self.records.records()).root().to_hex());
}

Ref merkle_proof(const KnowledgeStateObject& self, std::uint64_t index) {
  std::optional<MerkleProof> proof = MerkleTree::from_records(self.records.records()).proof(index);
  if (!proof) raise(PyExc_ValueError, "index " + std::to_string(index) + " out of range");
  Ref d = new_dict();
  set_item(d, "leaf_index", integer(proof->leaf_index));
  set_item(d, "leaf_count", integer(proof->leaf_count));
  set_item(d, "leaf_hash", text(proof->leaf_hash.to_hex()));
  set_item(d, "root", text(proof->root.to_hex()));
  set_item(d, "path", list_of(proof->path, [](const std::pair<Hash, bool>& step) {
             return pair(text(step.first.to_hex()), boolean(step.second));
           }));
  return d;
}

Ref present_item(const Ref& proof, const char* key, const char* missing) {
  Ref item = dict_item(proof, key);
  if (!item) raise(PyExc_ValueError, missing);
  return item;
}

Hash parse_hash(const std::string& hex, const char* what) {
  std::expected<Hash, std::string> hash = Hash::from_hex(hex);
  if (!hash) raise(PyExc_ValueError, std::string(what) + hash.error());
  return *hash;
}

std::pair<std::string, bool> to_path_step(PyObject* o) {
  auto [sibling, is_left] = to_two_items(o);
  std::string hex = to_text(sibling);
  return {std::move(hex), to_bool(is_left)};
}

// Reads the proof dict key by key, in the order whose first failure is reported.
Ref verify_merkle_proof(const KnowledgeStateObject& self, Ref proof_dict) {
  MerkleTree tree = MerkleTree::from_records(self.records.records());
  MerkleProof proof;
  proof.leaf_hash = parse_hash(
      to_text(present_item(proof_dict, "leaf_hash", "missing leaf_hash").get()),
      "invalid leaf_hash: ");
  proof.leaf_index = to_u64(present_item(proof_dict, "leaf_index", "missing leaf_index").get());
  proof.root = parse_hash(to_text(present_item(proof_dict, "root", "missing root").get()),
                          "invalid root: ");
  if (proof.root != tree.root()) {
    raise(PyExc_ValueError, "proof is for a different tree: proof root " + proof.root.to_hex() +
                                " does not match this state's root " + tree.root().to_hex());
  }
  auto path = to_list(present_item(proof_dict, "path", "missing path").get(), to_path_step);
  for (const auto& [hex, is_left] : path) {
    proof.path.emplace_back(parse_hash(hex, "invalid hash in path: "), is_left);
  }
  proof.leaf_count = to_u64(present_item(proof_dict, "leaf_count",
                                         "missing leaf_count: this proof predates the "
                                         "leaf-count commitment and cannot verify against a "
                                         "current root")
                                .get());
  std::expected<void, EngineError> valid = merkle::verify_proof(proof, tree.root());
  if (!valid) raise(valid.error());
  return boolean(true);
}

constexpr Signature<U64> kMerkleProof{"PyKnowledgeState.merkle_proof", {"index"}};
constexpr Signature<Dict> kVerifyMerkleProof{"PyKnowledgeState.verify_merkle_proof",
                                             {"proof_dict"}};

const PyMethodDef kMerkleMethods[] = {
    method<merkle_root>("merkle_root",
                        "merkle_root($self)\n--\n\n"
                        "Build a Merkle tree from accumulated records and return the root hash."),
    method<merkle_proof, kMerkleProof>(
        "merkle_proof($self, index)\n--\n\n"
        "Generate a Merkle inclusion proof for a record at the given index.\n"
        "Returns a dict with leaf_index, leaf_hash, path (list of [hash, is_left] pairs), "
        "and root."),
    method<verify_merkle_proof, kVerifyMerkleProof>(
        "verify_merkle_proof($self, proof_dict)\n--\n\n"
        "Verify a Merkle inclusion proof against the current tree root.\n"
        "Takes a proof dict (from merkle_proof()) and returns True if valid."),
};

// The JSON methods of PyKnowledgeState: the state and records documents as
// pretty JSON texts, and new objects read from such texts. Imported records are
// replayed and verified before an object holds them.

// Returns what a document reader read, or raises ValueError for a malformed text
// and the engine's error for an invalid document.
template <class T>
T document(std::expected<T, exchange::DocumentError> read) {
  if (read) return std::move(*read);
  if (const auto* fault = std::get_if<exchange::JsonParseError>(&read.error())) {
    raise(PyExc_ValueError, "invalid JSON: " + fault->message());
  }
  raise(std::get<EngineError>(read.error()));
}

Ref state_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::state_to_json(self.state)));
}

Ref records_to_json(const KnowledgeStateObject& self) {
  return text(exchange::to_pretty_text(exchange::records_to_json(self.records.records())));
}

Ref from_json(std::string json_str) {
  KnowledgeState state = document(exchange::state_from_text(json_str));
  const Hash hash = state.cached_hash;
  return new_knowledge_state(std::move(state), RecordChain{}, hash);
}

Ref from_records_json(std::string json_str) {
  std::vector<EvolutionRecord> records = document(exchange::records_from_text(json_str));
  std::expected<KnowledgeState, EngineError> state =
      merkle::reconstruct_state(KnowledgeState{}, records, Hash{});
  if (!state) raise(state.error());
  const Hash hash =
      records.empty() ? serialization::kEmptyStateHash : records.back().resulting_state_hash;
  return new_knowledge_state(std::move(*state), RecordChain(std::move(records)), hash);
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

RecordChain::RecordChain(std::vector<EvolutionRecord> records)
    : shared_(std::make_shared<std::vector<EvolutionRecord>>(std::move(records))),
      length_(shared_->size()) {}

std::span<const EvolutionRecord> RecordChain::records() const {
  if (base_) {
    // A base is always gathered, since appending to a chain gathers it first.
    auto held = base_->records();
    auto gathered = std::make_shared<std::vector<EvolutionRecord>>();
    gathered->reserve(std::max<std::size_t>(2 * length_, 8));
    gathered->assign(held.begin(), held.end());
    gathered->push_back(*last_);
    shared_ = std::move(gathered);
    base_.reset();
    last_.reset();
  }
  return shared_ ? std::span<const EvolutionRecord>(shared_->data(), length_)
                 : std::span<const EvolutionRecord>();
}

Hash RecordChain::last_chain_hash() const {
  if (last_) return last_->chain_hash;
  return length_ == 0 ? Hash{} : (*shared_)[length_ - 1].chain_hash;
}

RecordChain RecordChain::append(EvolutionRecord record) const {
  records();
  RecordChain longer;
  longer.length_ = length_ + 1;
  // Another object may be reading the shared records while Python code runs
  // (a finalizer during an allocation), so they are never moved: the vector
  // grows in place only into spare capacity.
  if (!shared_) {
    longer.shared_ = std::make_shared<std::vector<EvolutionRecord>>();
    longer.shared_->reserve(8);
  } else if (shared_->size() == length_ && length_ < shared_->capacity()) {
    longer.shared_ = shared_;
  } else {
    longer.base_ = std::make_shared<const RecordChain>(*this);
    longer.last_ = std::make_shared<const EvolutionRecord>(std::move(record));
    return longer;
  }
  longer.shared_->push_back(std::move(record));
  return longer;
}

const KnowledgeStateObject* KnowledgeStateArg::convert(PyObject* o) {
  if (!PyObject_TypeCheck(o, knowledge_state_type)) raise_cannot_convert(o, "PyKnowledgeState");
  return reinterpret_cast<const KnowledgeStateObject*>(o);
}

Ref new_knowledge_state(KnowledgeState state, RecordChain records) {
  const Hash hash = state.state_hash();
  return new_knowledge_state(std::move(state), std::move(records), hash);
}

Ref new_knowledge_state(KnowledgeState state, RecordChain records, const Hash& state_hash) {
  Ref object = check(knowledge_state_type->tp_alloc(knowledge_state_type, 0));
  auto* self = reinterpret_cast<KnowledgeStateObject*>(object.get());
  new (&self->state) KnowledgeState(std::move(state));
  new (&self->records) RecordChain(std::move(records));
  self->hash = state_hash;
  return object;
}

std::optional<ConceptId> find_concept_id_by_term(const KnowledgeState& state,
                                                 std::string_view term) {
  for (const auto& [key, c] : state.concepts) {
    if (c.status == ConceptStatus::Active && c.term == term) return c.id;
  }
  return std::nullopt;
}

ConceptId resolve_term(const KnowledgeState& state, std::string_view term) {
  std::optional<ConceptId> id = find_concept_id_by_term(state, term);
  if (!id) raise(PyExc_ValueError, "concept not found: " + std::string(term));
  return *id;
}

Ref make_knowledge_state_type() {
  // Built once: the class's method descriptors point into this table for good.
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> all;
    using Group = std::span<const PyMethodDef>;
    for (Group group : {Group(kQueryMethods), Group(kOperationMethods), Group(kRecordMethods),
                        Group(kMerkleMethods), Group(kJsonMethods), report_methods(),
                        history_methods(), comparison_methods()}) {
      all.insert(all.end(), group.begin(), group.end());
    }
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyKnowledgeState()\n--\n\n"
                                    "Python wrapper around the engine's KnowledgeState: one\n"
                                    "knowledge state and the evolution records that made it.\n"
                                    "Operations return new objects; none changes this one.")},
      {Py_tp_new, reinterpret_cast<void*>(&knowledge_state_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&knowledge_state_dealloc)},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyKnowledgeState", sizeof(KnowledgeStateObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  Ref type = make_class(spec);
  knowledge_state_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace korvale::py
