// Analytic reports over a knowledge state and the evolution records that
// produced it.
//
// Every report here is a pure function: it reads its arguments, changes nothing,
// keeps nothing between calls and cannot fail. Any record list, state or
// identifier yields a report, whether or not the records belong to the state.
// Results own copies of what they hold, and every list and map in them has an
// order fixed by the data, so the same input gives the same result bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvale/types.h"

namespace korvale {

// Concept stability, epistemic direction and coherence.

// One record that touched a concept, as a step of the concept's definition arc.
struct ArcStep {
  std::uint64_t record_index = 0;
  std::string operation_type;  // "assert", "revise", ... "split"
  std::optional<std::string> definition;

  friend bool operator==(const ArcStep&, const ArcStep&) = default;
};

struct StabilityMetrics {
  // (major, minor): the steps labelled "revise" and those labelled "refine".
  std::pair<std::uint32_t, std::uint32_t> semantic_version{0, 0};
  std::uint32_t total_transitions = 0;
  // Records after the last one that touched the concept; all of them when none did.
  std::uint32_t records_since_last_change = 0;
  double volatility = 0.0;  // major / total_transitions, 0.0 without steps
  std::vector<ArcStep> definition_arc;

  friend bool operator==(const StabilityMetrics&, const StabilityMetrics&) = default;
};

// The kind of change that dominates a set of records.
enum class Direction : std::uint8_t { Broadening, Deepening, Restructuring };

struct DirectionReport {
  double assert_ratio = 0.0;  // broadening records / all records
  double refine_ratio = 0.0;  // deepening records / all records
  double revise_ratio = 0.0;  // restructuring records / all records
  Direction direction = Direction::Broadening;
  // (start index, direction) of each full window, in window order.
  std::vector<std::pair<std::uint64_t, Direction>> trend;

  friend bool operator==(const DirectionReport&, const DirectionReport&) = default;
};

struct CoherenceReport {
  // (from, to) of each Contradicts relation between two Active concepts, in
  // relation-key order.
  std::vector<std::pair<ConceptId, ConceptId>> unresolved_contradictions;
  double coherence_score = 1.0;  // in [0, 1]
  bool is_equilibrium = true;    // no unresolved contradiction
  // The stability of every Active concept, by ascending id.
  std::map<ConceptId, StabilityMetrics> concept_stability;

  friend bool operator==(const CoherenceReport&, const CoherenceReport&) = default;
};

// Impact radius, source analytics, relation analytics and argumentation.

// What derives from one concept over DerivesFrom relations.
struct ImpactReport {
  std::vector<ConceptId> downstream_concepts;       // ascending; never the root
  std::vector<StructureNodeId> affected_structure;  // ascending structure-map key order
  std::uint64_t radius = 0;  // depth of the derivation tree below the root
};

// Who caused the changes a list of records made.
struct SourceReport {
  double user_verified_ratio = 0.0;
  std::uint64_t override_count = 0;
  // (concept, records between its latest enrichment and the explicit user touch
  // that confirmed it), in the order the confirmations occur.
  std::vector<std::pair<ConceptId, std::uint32_t>> confirmation_latency;
  std::map<OperationSource, std::uint64_t> source_distribution;  // sources with records only
  std::uint64_t reinforce_count = 0;
};

// The relation graph of a state, over its Active concepts.
struct RelationReport {
  std::map<RelationType, std::uint64_t> type_distribution;  // every relation, dead ones too
  std::map<ConceptId, double> concept_centrality;           // one entry per Active concept
  std::vector<RelationId> dead_relations;  // an end not Active; ascending key order
  // Connected components, each ascending; largest first, equal sizes in the
  // order of their smallest member.
  std::vector<std::vector<ConceptId>> clusters;
};

// The state as an argumentation framework: Active concepts argue, and each
// Contradicts relation between two of them is an attack both ways. Every list
// is ascending, each member once.
struct ArgumentationReport {
  std::vector<ConceptId> attacked;
  std::vector<ConceptId> defended;  // grounded and attacked
  std::vector<ConceptId> uncontested;
  std::vector<ConceptId> grounded_extension;
};

namespace analysis {

// One concept that an operation touches, and the step it adds to that
// concept's arc. `definition` points into the operation (null when the label
// carries none), so a Touch lives no longer than the operation it came from.
struct Touch {
  ConceptId id;
  std::string_view label;
  const std::string* definition = nullptr;
};

// Returns the concepts the operation touches, each once, in the order the
// operation names them: the asserted concept; the revised, retracted, refined,
// reinforced or split one; both ends of a relation; the sources of a merge.
// Conflict sets, merged and split-off concepts and restructured nodes touch none.
std::vector<Touch> touches(const EvolutionOperation& operation);

// Returns the steps of the records that touch `id`, with the counts derived
// from them. One pass over the records.
StabilityMetrics concept_stability(std::span<const EvolutionRecord> records, const ConceptId& id);

// Returns the kind of change an operation makes: Assert broadens; Relate,
// Restructure, Refine and Reinforce deepen; Revise, Retract, Merge and Split
// restructure.
Direction direction_kind(const EvolutionOperation& operation);

// Returns the dominant direction of records counted by kind (indexed by
// Direction); ties go to Broadening, then Deepening.
Direction dominant_direction(const std::array<std::uint64_t, 3>& counts);

// Returns the name of a direction: "Broadening", "Deepening" or "Restructuring".
std::string_view direction_name(Direction direction);

// Returns the share of each kind and the dominant direction over all records,
// and the direction of each consecutive window of `window_size` records (one
// window of all records when window_size is 0 or above the count; a shorter
// trailing window is left out of the trend).
DirectionReport epistemic_direction(std::span<const EvolutionRecord> records,
                                    std::uint64_t window_size);

// Returns the unresolved contradictions of the state, the stability of its
// Active concepts over the records, and the score combining the two:
// (1 - density of contradictions among pairs of Active concepts) * 0.7 plus
// 0.3 * the mean of (1 - volatility), clamped to [0, 1]. One pass over the
// relations and one over the records.
CoherenceReport coherence(const KnowledgeState& state, std::span<const EvolutionRecord> records);

// The score and contradiction count that coherence() gives for a record list
// that grows one record at a time, without walking the earlier records again.
class CoherenceTracker {
 public:
  struct Measure {
    double coherence_score = 1.0;
    std::size_t contradiction_count = 0;
  };

  // Counts the record as the next one of the list.
  void add(const EvolutionRecord& record);
  // Returns coherence(state, the records added so far)'s score and count.
  Measure measure(const KnowledgeState& state) const;

 private:
  struct Counts {
    std::uint32_t transitions = 0;
    std::uint32_t revisions = 0;
  };
  std::unordered_map<ConceptId, Counts, IdHash> counts_;
};

// Returns the concepts deriving from `root`, directly or transitively, the
// structure nodes referring to the root or to one of them, and the depth of the
// derivation tree, cut where a cycle is first met. Reads only relations and
// structure; statuses play no part and `root` need not be a concept.
ImpactReport impact_radius(const KnowledgeState& state, const ConceptId& root);

// Returns the source analytics of `records`, taken in chain order. One pass.
SourceReport source_analytics(std::span<const EvolutionRecord> records);

// Returns the relation analytics of `state`.
RelationReport relation_analytics(const KnowledgeState& state);

// Returns the argumentation status of `state` under the grounded labelling.
ArgumentationReport argumentation_status(const KnowledgeState& state);

}  // namespace analysis
}  // namespace korvale
