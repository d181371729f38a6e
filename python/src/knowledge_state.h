// PyKnowledgeState: an immutable Python object holding one knowledge state and
// the evolution records that led to it. Every operation makes a new object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "args.h"
#include "korvale/types.h"

namespace korvale::py {

// The records of one object, shared with the objects made before and after it.
// Records never change once made. An object's records are a prefix of a vector
// shared along a line of operations: an object extends the vector in place while
// it holds the whole of it and the vector has room. A second object made from
// the same parent holds the parent's chain and its own last record instead, so
// that branching copies nothing; it gathers its records into a vector of its own
// when they are first read or extended. Objects are used under the GIL only.
class RecordChain {
 public:
  RecordChain() = default;
  explicit RecordChain(std::vector<EvolutionRecord> records);

  // Returns the records in chain order.
  std::span<const EvolutionRecord> records() const;
  std::size_t size() const { return length_; }
  // Returns the chain hash the next record links to: the last one's, or genesis.
  Hash last_chain_hash() const;
  // Returns the chain of these records followed by `record`.
  RecordChain append(EvolutionRecord record) const;

 private:
  // Once gathered, the records are the first length_ of *shared_.
  mutable std::shared_ptr<std::vector<EvolutionRecord>> shared_;
  // Until gathered: the chain extended, and the one record after it.
  mutable std::shared_ptr<const RecordChain> base_;
  mutable std::shared_ptr<const EvolutionRecord> last_;
  std::size_t length_ = 0;
};

struct KnowledgeStateObject {
  PyObject_HEAD
  KnowledgeState state;
  RecordChain records;
  Hash hash;  // the state hash of `state`, known when the object is made
};

// Argument kind: an instance of PyKnowledgeState, borrowed from the call's
// arguments, which keep it alive for the call.
struct KnowledgeStateArg {
  using Value = const KnowledgeStateObject*;
  static Value convert(PyObject* o);
};

// Creates the class; called once, by the module's initialisation.
Ref make_knowledge_state_type();
// The operation methods' table (operation_methods.cpp): the nine operations.
std::span<const PyMethodDef> operation_methods();
// The record methods' table (records.cpp): records as dicts and chain checks.
std::span<const PyMethodDef> record_methods();
// The Merkle methods' table (merkle_proofs.cpp): root, inclusion proofs, verification.
std::span<const PyMethodDef> merkle_methods();
// The JSON methods' table (json_exchange.cpp): state and records documents.
std::span<const PyMethodDef> json_methods();
// The history methods' table (history.cpp), registered into the class.
std::span<const PyMethodDef> history_methods();
// The report methods' table (reports.cpp), registered into the class.
std::span<const PyMethodDef> report_methods();
// The comparison methods' table (comparison.cpp): diff, AGM report, classification.
std::span<const PyMethodDef> comparison_methods();
// Returns a new PyKnowledgeState holding the state, its state hash and the records.
Ref new_knowledge_state(KnowledgeState state, RecordChain records, const Hash& state_hash);

// Returns the id of the first Active concept, in ascending id order, whose term
// equals `term` byte for byte; absent when there is none.
std::optional<ConceptId> find_concept_id_by_term(const KnowledgeState& state,
                                                 std::string_view term);
// Returns that id, or raises ValueError "concept not found: <term>".
ConceptId resolve_term(const KnowledgeState& state, std::string_view term);

}  // namespace korvale::py
