// Analytic reports over a knowledge state and the evolution records that made
// it. Every report is a pure function: it reads its inputs, keeps nothing
// between calls, never fails, and returns a value that owns copies of the
// identifiers it names. Results are deterministic: every list and every keyed
// collection is in an order fixed by the data (ascending identifier, record
// order or enumeration order), never by a hash map's.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "korvale/types.h"

namespace korvale::analysis {

// What derives from one concept over DerivesFrom relations.
struct ImpactReport {
  std::vector<ConceptId> downstream_concepts;  // ascending; never the root
  std::vector<StructureNodeId> affected_structure;  // ascending structure-map key order
  std::uint64_t radius = 0;  // depth of the derivation tree below the root
};

// Returns the concepts deriving from `root`, directly or transitively, the
// structure nodes referring to the root or to one of them, and the depth of the
// derivation tree, cut where a cycle is first met. Reads only relations and
// structure; statuses play no part and `root` need not be a concept.
ImpactReport impact_radius(const KnowledgeState& state, const ConceptId& root);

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

// Returns the source analytics of `records`, taken in chain order.
SourceReport source_analytics(std::span<const EvolutionRecord> records);

// The relation graph of a state, over its Active concepts.
struct RelationReport {
  std::map<RelationType, std::uint64_t> type_distribution;  // every relation, dead ones too
  std::map<ConceptId, double> concept_centrality;  // one entry per Active concept
  std::vector<RelationId> dead_relations;  // an end not Active; ascending key order
  // Connected components, each ascending; largest first, equal sizes in the
  // order of their smallest member.
  std::vector<std::vector<ConceptId>> clusters;
};

// Returns the relation analytics of `state`.
RelationReport relation_analytics(const KnowledgeState& state);

// The state as an argumentation framework: Active concepts argue, and each
// Contradicts relation between two of them is an attack both ways. Every list
// is ascending, each member once.
struct ArgumentationReport {
  std::vector<ConceptId> attacked;
  std::vector<ConceptId> defended;  // grounded and attacked
  std::vector<ConceptId> uncontested;
  std::vector<ConceptId> grounded_extension;
};

// Returns the argumentation status of `state` under the grounded labelling.
ArgumentationReport argumentation_status(const KnowledgeState& state);

}  // namespace korvale::analysis
