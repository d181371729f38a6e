// The AGM compliance report: closure, success, vacuity and consistency of one
// operation, each judged on its own, and the operation's minimality score.
#include "korvale/agm.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "korvale/error.h"
#include "korvale/operations.h"
#include "korvale/structure.h"

namespace korvale::agm {
namespace {

// The reason vacuity gives when, before a Revise, no Contradicts relation joins the revised
// concept to any member of its conflict set.
constexpr std::string_view kNoRealConflict =
    "no Contradicts relations found between revised concept and conflict_set; Revise without "
    "real conflict should be Refine (vacuity postulate)";

// Puts a reason text in the Violated alternative, so every failing check below returns the same
// way.
PostulateResult violated(std::string reason) { return postulate::Violated{std::move(reason)}; }

std::string status_name(const Concept& c) { return std::string(variant_name(c.status)); }

// Returns a pointer into the state's concept map, or null when the id is not a key. The pointer is
// valid only while that state lives.
const Concept* find(const KnowledgeState& state, const ConceptId& id) {
  auto it = state.concepts.find(id);
  return it == state.concepts.end() ? nullptr : &it->second;
}

// True when some Active concept has exactly this term. The bytes are compared with no
// normalization, over a linear walk of all concepts. Merge and Split success use it because the
// concepts they create have no id in the operation.
bool has_active_term(const KnowledgeState& state, std::string_view term) {
  return std::any_of(state.concepts.begin(), state.concepts.end(), [&](const auto& entry) {
    return entry.second.status == ConceptStatus::Active && entry.second.term == term;
  });
}

// Closure reads only the state after the operation and reports the first failure. Each relation's
// two ends must be keys of the concept map, the structure must pass validate_structure, and each
// node's concept references must be keys. A Superseded concept still counts as present.
PostulateResult closure(const KnowledgeState& after) {
  for (const auto& [key, r] : after.relations) {
    if (!after.concepts.contains(r.from_concept)) {
      return violated("relation " + r.id.to_string() + " references nonexistent from_concept " +
                      r.from_concept.to_string());
    }
    if (!after.concepts.contains(r.to_concept)) {
      return violated("relation " + r.id.to_string() + " references nonexistent to_concept " +
                      r.to_concept.to_string());
    }
  }
  // Structure validity is checked before node references are walked, so an invalid structure is
  // reported ahead of a dangling reference.
  if (auto valid = structure::validate_structure(after.structure); !valid) {
    return violated("invalid structure: " + valid.error().display());
  }
  for (const auto& [key, node] : after.structure) {
    for (const ConceptId& ref : node.concept_refs) {
      if (!after.concepts.contains(ref)) {
        return violated("structure node " + node.id.to_string() +
                        " references nonexistent concept " + ref.to_string());
      }
    }
  }
  return postulate::Satisfied{};
}

// The success checks of each operation kind against the state after it.
class Success {
 public:
  // Keeps a reference to the after state, so a Success object must not outlive that state; here it
  // is built and used within one std::visit.
  explicit Success(const KnowledgeState& after) : after_(after) {}

  PostulateResult operator()(const op::Assert& o) const {
    if (after_.concepts.contains(o.concept_.id)) return postulate::Satisfied{};
    return violated("asserted concept " + o.concept_.id.to_string() + " not found in result");
  }
  // Revise and Refine succeed only when the concept's definition now equals the requested text
  // exactly.
  PostulateResult operator()(const op::Revise& o) const {
    return has_definition("revised", o.concept_id, o.new_definition);
  }
  // Retract succeeds only when the key is gone. A concept kept in the map under another status is
  // a violation.
  PostulateResult operator()(const op::Retract& o) const {
    if (!after_.concepts.contains(o.concept_id)) return postulate::Satisfied{};
    return violated("retracted concept " + o.concept_id.to_string() + " still present in result");
  }
  PostulateResult operator()(const op::Relate& o) const {
    if (after_.relations.contains(o.relation.id)) return postulate::Satisfied{};
    return violated("related relation " + o.relation.id.to_string() + " not found in result");
  }
  // Each new node's id must be a key afterwards. Node contents are not compared, and an empty
  // new_nodes list is satisfied.
  PostulateResult operator()(const op::Restructure& o) const {
    for (const StructureNode& node : o.new_nodes) {
      if (!after_.structure.contains(node.id)) {
        return violated("restructured node " + node.id.to_string() + " not found in result");
      }
    }
    return postulate::Satisfied{};
  }
  PostulateResult operator()(const op::Refine& o) const {
    return has_definition("refined", o.concept_id, o.new_definition);
  }
  // The merged concept is found by its term, not by id. Each listed source must then be present
  // and Superseded, and the first source that fails is reported.
  PostulateResult operator()(const op::Merge& o) const {
    if (!has_active_term(after_, o.merged_term)) {
      return violated("merged concept '" + o.merged_term + "' not found as active in result");
    }
    for (const ConceptId& id : o.concept_ids) {
      if (auto reason = lacks_status("source", id, ConceptStatus::Superseded)) return *reason;
    }
    return postulate::Satisfied{};
  }
  PostulateResult operator()(const op::Reinforce& o) const {
    const Concept* c = find(after_, o.concept_id);
    const std::string id = o.concept_id.to_string();
    if (c == nullptr) return violated("reinforced concept " + id + " not found in result");
    if (c->status != ConceptStatus::Active) {
      return violated("reinforced concept " + id + " has status " + status_name(*c) +
                      ", expected Active");
    }
    return postulate::Satisfied{};
  }
  // The original is checked first and must be Superseded. Each new term must then be held by some
  // Active concept.
  PostulateResult operator()(const op::Split& o) const {
    if (auto reason = lacks_status("split", o.concept_id, ConceptStatus::Superseded)) {
      return *reason;
    }
    for (const auto& [term, definition] : o.new_concepts) {
      if (!has_active_term(after_, term)) {
        return violated("split result concept '" + term + "' not found as active in result");
      }
    }
    return postulate::Satisfied{};
  }

 private:
  // Shared by Revise and Refine; the verb only changes the reason text. A missing concept is
  // reported before a definition mismatch.
  PostulateResult has_definition(std::string_view verb, const ConceptId& id,
                                 const std::string& expected) const {
    const Concept* c = find(after_, id);
    const std::string prefix = std::string(verb) + " concept " + id.to_string();
    if (c == nullptr) return violated(prefix + " not found in result");
    if (c->definition != expected) {
      return violated(prefix + " has definition '" + c->definition + "', expected '" + expected +
                      "'");
    }
    return postulate::Satisfied{};
  }

  // Returns the reason when the concept is missing or has another status.
  std::optional<PostulateResult> lacks_status(std::string_view role, const ConceptId& id,
                                              ConceptStatus expected) const {
    // Returns nullopt rather than Satisfied, so a caller looping over several ids can stop at the
    // first failure.
    const Concept* c = find(after_, id);
    const std::string prefix = std::string(role) + " concept " + id.to_string();
    if (c == nullptr) return violated(prefix + " not found in result");
    if (c->status != expected) {
      return violated(prefix + " should be " + std::string(variant_name(expected)) + ", got " +
                      status_name(*c));
    }
    return std::nullopt;
  }

  const KnowledgeState& after_;
};

// True when the relation joins x at one end to a member of the sorted set at the other.
bool joins(const Relation& r, const ConceptId& x, const std::vector<ConceptId>& sorted_set) {
  // binary_search needs sorted_set in the order Id's operator<=> gives; vacuity sorts its copy
  // before calling.
  auto member = [&](const ConceptId& id) {
    return std::binary_search(sorted_set.begin(), sorted_set.end(), id);
  };
  // Either direction counts. A relation with x at both ends counts only when x itself is in the
  // set.
  return (r.from_concept == x && member(r.to_concept)) ||
         (r.to_concept == x && member(r.from_concept));
}

// Applies to Revise only and reads the state before it. Example: revising A with conflict_set {B,
// C} is satisfied by any prior Contradicts relation A→C or B→A. An empty conflict set yields the
// violation.
PostulateResult vacuity(const KnowledgeState& before, const EvolutionOperation& operation) {
  const auto* revise = std::get_if<op::Revise>(&operation);
  if (revise == nullptr) return postulate::NotApplicable{};
  // Sorting one copy makes each relation's membership test a binary search instead of a scan of
  // the set.
  std::vector<ConceptId> conflict_set = revise->conflict_set;
  std::sort(conflict_set.begin(), conflict_set.end());
  for (const auto& [key, r] : before.relations) {
    if (r.relation_type == RelationType::Contradicts &&
        joins(r, revise->concept_id, conflict_set)) {
      return postulate::Satisfied{};
    }
  }
  return violated(std::string(kNoRealConflict));
}

// A missing concept counts as not Active.
bool is_active(const KnowledgeState& state, const ConceptId& id) {
  const Concept* c = find(state, id);
  return c != nullptr && c->status == ConceptStatus::Active;
}

// Fails on the first Contradicts relation whose two ends are both Active afterwards, including a
// relation from an Active concept to itself. A contradiction with a Superseded or missing concept
// passes.
PostulateResult consistency(const KnowledgeState& after) {
  for (const auto& [key, r] : after.relations) {
    if (r.relation_type == RelationType::Contradicts && is_active(after, r.from_concept) &&
        is_active(after, r.to_concept)) {
      return violated("active concepts " + r.from_concept.to_string() + " and " +
                      r.to_concept.to_string() + " have a Contradicts relation");
    }
  }
  return postulate::Satisfied{};
}

}  // namespace

// Each postulate is judged on its own, so one violation does not stop the others. Closure, success
// and consistency read the after state, vacuity the before state, and minimality both.
AgmReport check_agm_compliance(const KnowledgeState& before, const EvolutionOperation& operation,
                               const KnowledgeState& after) {
  AgmReport report;
  report.closure = closure(after);
  report.success = std::visit(Success(after), operation);
  report.vacuity = vacuity(before, operation);
  report.consistency = consistency(after);
  report.minimality_score = operations::compute_minimality(before, operation, after);
  return report;
}

std::string normalize_term(std::string_view term) { return operations::normalize_term(term); }

}  // namespace korvale::agm
