// The record methods of PyKnowledgeState: each evolution record as a dict, and
// the chain checks and verified replay over all records of an object.
#include <optional>
#include <variant>
#include <vector>

#include "knowledge_state.h"
#include "korvale/merkle.h"
#include "korvale/serialization.h"
#include "korvale/types.h"

namespace korvale::py {
namespace {

// Hashes cross to Python as their hex text.
Ref hex(const Hash& h) { return text(h.to_hex()); }
template <class Tag>
Ref id_text(const Id<Tag>& id) {
  return text(id.to_string());
}
// Converts a vector of typed ids into a list of their string forms, keeping vector order.
template <class Tag>
Ref id_list(const std::vector<Id<Tag>>& ids) {
  return list_of(ids, id_text<Tag>);
}
// An absent score becomes None rather than a number.
Ref optional_number(const std::optional<double>& x) { return x ? number(*x) : none(); }

// A node without a parent gets None under "parent". concept_refs keep their stored order.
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
  // Created once per Details object. Each visitor fills it and moves it out, leaving it empty, so
  // one Details serves exactly one visit; record_dict makes a fresh one for every record.
  Ref d = new_dict();

  // Only the id, term and definition of the asserted concept are exposed; its other fields are
  // left out.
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
    // Revise adds its conflict set as id text, then only the size of its evidence.
    return with_evidence_count(o.evidence);
  }
  Ref operator()(const op::Retract& o) {
    set_item(d, "concept_id", id_text(o.concept_id));
    // The retraction reason is given as the variant's name text, not as a number.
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
    // Each replacement node becomes a full node_dict, in the order the operation lists them.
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
    // Each pair becomes a two-item list of its first and second texts, for example ["a", "b"],
    // rather than a tuple.
    set_item(d, "new_concepts", list_of(o.new_concepts, [](const auto& pair) {
               Ref entry = new_list();
               append(entry, text(pair.first));
               append(entry, text(pair.second));
               return entry;
             }));
    return with_evidence_count(o.evidence);
  }

 private:
  // Shared by the evidence-bearing operations. Evidence entries themselves are never converted,
  // only their count. It moves the dict out just as the other visitors do.
  Ref with_evidence_count(const std::vector<EvidenceRef>& evidence) {
    set_item(d, "evidence_count", integer(evidence.size()));
    return std::move(d);
  }
};

// The two optional scores map to None when absent. minimality_score is always a number.
Ref justification_dict(const OperationJustification& j) {
  Ref d = new_dict();
  set_item(d, "agm_type", text(variant_name(j.agm_type)));
  set_item(d, "minimality_score", number(j.minimality_score));
  set_item(d, "content_shift_score", optional_number(j.content_shift_score));
  set_item(d, "structure_delta_score", optional_number(j.structure_delta_score));
  return d;
}

// The dict's keys are fixed here and read by Python callers, so renaming one breaks them.
Ref record_dict(const EvolutionRecord& r) {
  Ref d = new_dict();
  set_item(d, "id", id_text(r.id));
  // The time is rendered with an explicit "+00:00" offset suffix.
  set_item(d, "timestamp", text(serialization::time_text(r.timestamp, "+00:00")));
  set_item(d, "prior_state_hash", hex(r.prior_state_hash));
  set_item(d, "resulting_state_hash", hex(r.resulting_state_hash));
  set_item(d, "chain_hash", hex(r.chain_hash));
  set_item(d, "operation_type", text(operation_type(r.operation)));
  // std::visit calls the Details overload for whichever operation alternative the record holds,
  // and the result is that operation's payload dict.
  set_item(d, "operation_details", std::visit(Details{}, r.operation));
  set_item(d, "source", text(variant_name(r.source)));
  set_item(d, "justification", justification_dict(r.justification));
  return d;
}

// With no records the result is None rather than an empty dict. Otherwise only the final record is
// converted.
Ref last_record(const KnowledgeStateObject& self) {
  auto records = self.records.records();
  return records.empty() ? none() : record_dict(records.back());
}

// One dict per record, in chain order.
Ref all_records(const KnowledgeStateObject& self) {
  return list_of(self.records.records(), record_dict);
}

Ref record_count(const KnowledgeStateObject& self) { return integer(self.records.size()); }

// True for a chain verification that checked at least one record.
Ref verified(const ChainVerification& result) {
  if (result.records_checked == 0) {
    raise(PyExc_ValueError,
          "nothing to verify: this state has no records, so there is no chain to check");
  }
  return boolean(true);
}

Ref verify_chain(const KnowledgeStateObject& self) {
  // A default-constructed Hash is passed with the records. value_or_raise turns a failed
  // verification into a raised error before verified sees the result.
  return verified(value_or_raise(merkle::verify_chain(self.records.records(), Hash{})));
}

Ref verify_chain_and_continuity(const KnowledgeStateObject& self) {
  // Adds serialization::kEmptyStateHash to the chain check, so the first record's prior state is
  // tested against the hash of an empty state as well.
  return verified(value_or_raise(merkle::verify_chain_and_continuity(
      self.records.records(), Hash{}, serialization::kEmptyStateHash)));
}

// Replays every record onto a default KnowledgeState and compares the replayed state's hash with
// the object's stored hash. For example, a replay ending in a different concept set yields a
// different hash, and the error shows both in hex.
Ref reconstruct(const KnowledgeStateObject& self) {
  KnowledgeState replayed =
      value_or_raise(merkle::reconstruct_state(KnowledgeState{}, self.records.records(), Hash{}));
  // The replayed state is compared by hash only, not field by field.
  Hash got = replayed.state_hash();
  if (got != self.hash) {
    raise(PyExc_ValueError,
          "reconstruction mismatch: expected " + self.hash.to_hex() + ", got " + got.to_hex());
  }
  return boolean(true);
}

// Six entries and no null sentinel; they are handed out through record_methods as a span.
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

}  // namespace

// The span's size, not a sentinel, marks where these entries end.
std::span<const PyMethodDef> record_methods() { return kRecordMethods; }

}  // namespace korvale::py
