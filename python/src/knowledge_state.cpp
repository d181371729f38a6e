// PyKnowledgeState: the class, its shared record chain, the term lookup and the
// state queries; the other method groups live in their own files.
#include "knowledge_state.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "korvale/serialization.h"
#include "korvale/types.h"

namespace korvale::py {
namespace {

// Set by make_knowledge_state_type and read by KnowledgeStateArg::convert and new_knowledge_state,
// so the type must be made before either runs. The pointer is borrowed from the type reference
// that function returns.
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

// The state is empty only when its concepts, relations and structure are all empty.
Ref is_empty(const KnowledgeStateObject& self) {
  const KnowledgeState& s = self.state;
  return boolean(s.concepts.empty() && s.relations.empty() && s.structure.empty());
}

Ref concept_terms(const KnowledgeStateObject& self) {
  // Includes every concept whatever its status, in the map's iteration order.
  return list_of(self.state.concepts, [](const auto& entry) { return text(entry.second.term); });
}

// Only Active concepts match, through find_concept_id_by_term.
Ref get_concept_id(const KnowledgeStateObject& self, std::string term) {
  std::optional<ConceptId> id = find_concept_id_by_term(self.state, term);
  return id ? text(id->to_string()) : none();
}

Ref get_concept_definition(const KnowledgeStateObject& self, std::string term) {
  // Unlike get_concept_id, a concept of any status matches; the first concept in map order with
  // this term wins.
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
    // Keyed by the concept id's string, so two concepts sharing a term stay separate.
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
    // There are no parameters and no slots, so any positional or keyword argument raises
    // TypeError. The result is always a new empty object carrying the empty state's hash.
    bind_arguments({"PyKnowledgeState.__new__", kNoParameters, 0}, args, kwargs, nullptr);
    return new_knowledge_state(KnowledgeState{}, RecordChain{}, serialization::kEmptyStateHash);
  });
}

void knowledge_state_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The members were built with placement new in new_knowledge_state, so they are destroyed by
  // hand before the memory is returned through tp_free.
  auto* object = reinterpret_cast<KnowledgeStateObject*>(self);
  object->state.~KnowledgeState();
  object->records.~RecordChain();
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type. That reference is dropped last,
  // since the type is still needed for tp_free.
  Py_DECREF(type);
}

}  // namespace

// length_ starts at the vector's size; later chains that share this vector may push past it.
RecordChain::RecordChain(std::vector<EvolutionRecord> records)
    : shared_(std::make_shared<std::vector<EvolutionRecord>>(std::move(records))),
      length_(shared_->size()) {}

// A chain in base form (a base chain plus one pending record) is flattened here into a vector of
// its own, reserved at max(2 × length, 8), for example 16 slots for a length of 8, so later
// appends can grow in place. The span is cut at length_ because a shared vector may also hold
// records appended by longer chains.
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
  // Reads the element at length_ - 1 rather than the vector's back, since the shared vector may
  // run past this chain.
  return length_ == 0 ? Hash{} : (*shared_)[length_ - 1].chain_hash;
}

RecordChain RecordChain::append(EvolutionRecord record) const {
  // Gathers a chain that is in base form, so the tests below see plain storage.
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
    // The new chain keeps a copy of this chain plus the record; the records themselves are copied
    // later, when records() gathers them.
    longer.base_ = std::make_shared<const RecordChain>(*this);
    longer.last_ = std::make_shared<const EvolutionRecord>(std::move(record));
    return longer;
  }
  longer.shared_->push_back(std::move(record));
  return longer;
}

const KnowledgeStateObject* KnowledgeStateArg::convert(PyObject* o) {
  // PyObject_TypeCheck also accepts subtypes. The returned pointer is borrowed from the argument.
  if (!PyObject_TypeCheck(o, knowledge_state_type)) raise_cannot_convert(o, "PyKnowledgeState");
  return reinterpret_cast<const KnowledgeStateObject*>(o);
}

Ref new_knowledge_state(KnowledgeState state, RecordChain records, const Hash& state_hash) {
  // A failed allocation raises through check before any member is constructed.
  Ref object = check(knowledge_state_type->tp_alloc(knowledge_state_type, 0));
  auto* self = reinterpret_cast<KnowledgeStateObject*>(object.get());
  new (&self->state) KnowledgeState(std::move(state));
  new (&self->records) RecordChain(std::move(records));
  // The hash is stored as given, not computed from the state; callers pass the state's cached hash
  // or the chain's last resulting hash.
  self->hash = state_hash;
  return object;
}

std::optional<ConceptId> find_concept_id_by_term(const KnowledgeState& state,
                                                 std::string_view term) {
  for (const auto& [key, c] : state.concepts) {
    // Returns the first Active concept with this term in map order; retracted or superseded ones
    // are passed over.
    if (c.status == ConceptStatus::Active && c.term == term) return c.id;
  }
  return std::nullopt;
}

ConceptId resolve_term(const KnowledgeState& state, std::string_view term) {
  std::optional<ConceptId> id = find_concept_id_by_term(state, term);
  // A missing or inactive term raises ValueError "concept not found: <term>".
  if (!id) raise(PyExc_ValueError, "concept not found: " + std::string(term));
  return *id;
}

Ref make_knowledge_state_type() {
  // Built once: the class's method descriptors point into this table for good.
  static std::vector<PyMethodDef> methods = [] {
    // The groups are concatenated in this order, so a name repeated in a later group follows the
    // earlier entry in the table.
    std::vector<PyMethodDef> all;
    using Group = std::span<const PyMethodDef>;
    for (Group group : {Group(kQueryMethods), operation_methods(), record_methods(),
                        merkle_methods(), json_methods(), report_methods(), history_methods(),
                        comparison_methods()}) {
      all.insert(all.end(), group.begin(), group.end());
    }
    // A zeroed entry marks the end of the method table.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  // The slots and spec are static, so they stay alive for as long as the type may refer to them.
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
  // The pointer stays usable only while the returned reference, or another one, keeps the type
  // alive.
  knowledge_state_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace korvale::py
