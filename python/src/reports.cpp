// PyKnowledgeState's analytic report methods: each runs one engine report over
// the object's current state or records and names concepts and structure nodes
// as that state does: by term or title, else by identifier text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "knowledge_state.h"
#include "korvale/analysis.h"

namespace korvale::py {
namespace {

// The name field of the element `id` keys in `map`, whatever the element's
// status; the identifier's text when the map no longer holds it.
template <class Map, class Element>
std::string name_or_uuid(const Map& map, const typename Map::key_type& id,
                         std::string Element::*name) {
  // The member pointer picks which string field to return. The lookup succeeds for any element
  // still in the map, whatever its status. A missing id falls back to the identifier's own text.
  auto it = map.find(id);
  return it == map.end() ? id.to_string() : it->second.*name;
}

// For example, a concept whose entry is absent from state.concepts is named by its id string, not
// its term.
std::string term_or_uuid(const KnowledgeState& state, const ConceptId& id) {
  return name_or_uuid(state.concepts, id, &Concept::term);
}

// Structure nodes are looked up in state.structure and named by title.
std::string title_or_uuid(const KnowledgeState& state, const StructureNodeId& id) {
  return name_or_uuid(state.structure, id, &StructureNode::title);
}

Ref term_text(const KnowledgeState& state, const ConceptId& id) {
  return text(term_or_uuid(state, id));
}

// One name per id, in the vector's order, duplicates kept.
Ref term_list(const KnowledgeState& state, const std::vector<ConceptId>& ids) {
  return list_of(ids, [&](const ConceptId& id) { return term_text(state, id); });
}

// A dict of rendered key to converted value, in the order of `entries`; keys
// that render alike keep the first position and the last value.
template <class Entries, class RenderKey, class Convert>
Ref dict_of(const Entries& entries, RenderKey render_key, Convert convert) {
  // set_item replaces the value of an existing key. So if two concepts share the term "x", the
  // dict has one "x" entry, at the first one's position, holding the later value.
  Ref d = new_dict();
  for (const auto& [key, value] : entries) set_item(d, render_key(key), convert(value));
  return d;
}

// Used with an explicit template argument, as name_key<RelationType>, so that it can be passed
// where a key-rendering callable is expected.
Ref name_key(auto enumerator) { return text(variant_name(enumerator)); }

// Steps with no definition give None under "definition".
Ref arc_step_dict(const ArcStep& step) {
  Ref d = new_dict();
  set_item(d, "record_index", integer(step.record_index));
  set_item(d, "operation_type", text(step.operation_type));
  set_item(d, "definition", step.definition ? text(*step.definition) : none());
  return d;
}

// The version pair becomes a two-item list, for example [2, 1], and each arc step a dict in the
// arc's order.
Ref stability_to_dict(const StabilityMetrics& metrics) {
  Ref version = new_list();
  append(version, integer(metrics.semantic_version.first));
  append(version, integer(metrics.semantic_version.second));
  Ref d = new_dict();
  set_item(d, "semantic_version", std::move(version));
  set_item(d, "total_transitions", integer(metrics.total_transitions));
  set_item(d, "records_since_last_change", integer(metrics.records_since_last_change));
  set_item(d, "volatility", number(metrics.volatility));
  set_item(d, "definition_arc", list_of(metrics.definition_arc, arc_step_dict));
  return d;
}

Ref direction_text(Direction direction) { return text(analysis::direction_name(direction)); }

// Every concept is rendered through key, so contradiction pairs and stability entries use terms.
// Stability entries whose terms coincide collapse into one key, as dict_of describes.
Ref coherence_report(const KnowledgeStateObject& self) {
  CoherenceReport report = analysis::coherence(self.state, self.records.records());
  auto key = [&](const ConceptId& id) { return term_text(self.state, id); };
  Ref d = new_dict();
  set_item(d, "unresolved_contradictions",
           list_of(report.unresolved_contradictions,
                   [&](const auto& ends) { return pair(key(ends.first), key(ends.second)); }));
  set_item(d, "coherence_score", number(report.coherence_score));
  set_item(d, "is_equilibrium", boolean(report.is_equilibrium));
  set_item(d, "concept_stability", dict_of(report.concept_stability, key, stability_to_dict));
  return d;
}

Ref concept_stability_report(const KnowledgeStateObject& self, std::string term) {
  // The term is turned into an id against the current state, then stability is computed from the
  // records alone.
  ConceptId id = resolve_term(self.state, term);
  return stability_to_dict(analysis::concept_stability(self.records.records(), id));
}

// window_size arrives as 0 when the caller omits it, and the value is passed on unchanged to the
// analysis.
Ref epistemic_direction_report(const KnowledgeStateObject& self, std::uint64_t window_size) {
  DirectionReport report = analysis::epistemic_direction(self.records.records(), window_size);
  Ref d = new_dict();
  set_item(d, "assert_ratio", number(report.assert_ratio));
  set_item(d, "refine_ratio", number(report.refine_ratio));
  set_item(d, "revise_ratio", number(report.revise_ratio));
  set_item(d, "direction", direction_text(report.direction));
  // Each trend entry is paired as the window's integer start and its direction name.
  set_item(d, "trend", list_of(report.trend, [](const auto& window) {
             return pair(integer(window.first), direction_text(window.second));
           }));
  return d;
}

// All four lists are converted to terms in the report's own order.
Ref argumentation_status_report(const KnowledgeStateObject& self) {
  ArgumentationReport report = analysis::argumentation_status(self.state);
  Ref d = new_dict();
  set_item(d, "attacked", term_list(self.state, report.attacked));
  set_item(d, "defended", term_list(self.state, report.defended));
  set_item(d, "uncontested", term_list(self.state, report.uncontested));
  set_item(d, "grounded_extension", term_list(self.state, report.grounded_extension));
  return d;
}

Ref impact_radius_report(const KnowledgeStateObject& self, std::string term) {
  ConceptId root = resolve_term(self.state, term);
  ImpactReport report = analysis::impact_radius(self.state, root);
  std::vector<std::string> downstream;
  downstream.reserve(report.downstream_concepts.size());
  // Ids are turned into names before sorting, so the list is ordered by term. Concepts no longer
  // in the state sort by their identifier text.
  for (const ConceptId& id : report.downstream_concepts) {
    downstream.push_back(term_or_uuid(self.state, id));
  }
  // std::string orders by unsigned bytes, which for UTF-8 is code-point order.
  std::sort(downstream.begin(), downstream.end());
  Ref d = new_dict();
  set_item(d, "downstream_concepts", list_of(downstream, text));
  // Structure titles keep the report's order and are not sorted.
  set_item(d, "affected_structure", list_of(report.affected_structure, [&](const auto& id) {
             return text(title_or_uuid(self.state, id));
           }));
  set_item(d, "radius", integer(report.radius));
  return d;
}

Ref relation_analytics_report(const KnowledgeStateObject& self) {
  RelationReport report = analysis::relation_analytics(self.state);
  Ref d = new_dict();
  // Relation types become their variant names as keys, and their counts become integers.
  set_item(d, "type_distribution",
           dict_of(report.type_distribution, name_key<RelationType>, integer));
  set_item(d, "concept_centrality",
           dict_of(
               report.concept_centrality,
               [&](const ConceptId& id) { return term_text(self.state, id); }, number));
  // Only the number of dead relations is reported, not which ones they are.
  set_item(d, "dead_relations", integer(report.dead_relations.size()));
  // Each cluster becomes a list of terms, with clusters in the report's order.
  set_item(d, "clusters", list_of(report.clusters, [&](const std::vector<ConceptId>& cluster) {
             return term_list(self.state, cluster);
           }));
  return d;
}

Ref source_analytics_report(const KnowledgeStateObject& self) {
  SourceReport report = analysis::source_analytics(self.records.records());
  Ref d = new_dict();
  set_item(d, "user_verified_ratio", number(report.user_verified_ratio));
  set_item(d, "override_count", integer(report.override_count));
  // Latency entries are pairs of the concept's term and an integer, in report order.
  set_item(d, "confirmation_latency",
           list_of(report.confirmation_latency, [&](const auto& latency) {
             return pair(term_text(self.state, latency.first), integer(latency.second));
           }));
  set_item(d, "source_distribution",
           dict_of(report.source_distribution, name_key<OperationSource>, integer));
  set_item(d, "reinforce_count", integer(report.reinforce_count));
  return d;
}

// The term parameter is a str, converted by the Text type before the method runs.
constexpr Signature<Text> kConceptStabilityReport{"PyKnowledgeState.concept_stability_report",
                                                  {"term"}};
// The Default wrapper makes window_size optional, with 0 used when it is absent, as the
// docstring's window_size=0 shows.
constexpr Signature<Default<U64, std::uint64_t{0}>> kEpistemicDirectionReport{
    "PyKnowledgeState.epistemic_direction_report", {"window_size"}};
constexpr Signature<Text> kImpactRadiusReport{"PyKnowledgeState.impact_radius_report", {"term"}};

// Like the record table, these seven entries carry no sentinel and are exposed through
// report_methods.
const PyMethodDef kReportMethods[] = {
    method<coherence_report>(
        "coherence_report",
        "coherence_report($self)\n--\n\n"
        "Compute coherence metrics over the current state and accumulated records.\n\n"
        "Returns a dict with:\n"
        "  - \"unresolved_contradictions\": list of [term_a, term_b] pairs\n"
        "  - \"coherence_score\": float [0.0\u20131.0]\n"
        "  - \"is_equilibrium\": bool\n"
        "  - \"concept_stability\": dict of term \u2192 stability dict"),
    method<concept_stability_report, kConceptStabilityReport>(
        "concept_stability_report($self, term)\n--\n\n"
        "Compute stability metrics for a single concept by term.\n\n"
        "Returns a dict with:\n"
        "  - \"semantic_version\": [major, minor]\n"
        "  - \"total_transitions\": int\n"
        "  - \"records_since_last_change\": int\n"
        "  - \"volatility\": float\n"
        "  - \"definition_arc\": list of {record_index, operation_type, definition}"),
    method<epistemic_direction_report, kEpistemicDirectionReport>(
        "epistemic_direction_report($self, window_size=0)\n--\n\n"
        "Analyse the epistemic direction of accumulated records.\n\n"
        "Returns a dict with:\n"
        "  - \"assert_ratio\": float\n"
        "  - \"refine_ratio\": float\n"
        "  - \"revise_ratio\": float\n"
        "  - \"direction\": \"Broadening\" | \"Deepening\" | \"Restructuring\"\n"
        "  - \"trend\": list of [window_start, direction_string]"),
    method<argumentation_status_report>(
        "argumentation_status_report",
        "argumentation_status_report($self)\n--\n\n"
        "Compute argumentation status from Contradicts relations.\n\n"
        "Returns a dict with:\n"
        "  - \"attacked\": list of terms\n"
        "  - \"defended\": list of terms\n"
        "  - \"uncontested\": list of terms\n"
        "  - \"grounded_extension\": list of terms"),
    method<impact_radius_report, kImpactRadiusReport>(
        "impact_radius_report($self, term)\n--\n\n"
        "Compute downstream impact of a concept via DerivesFrom chains.\n\n"
        "Returns a dict with:\n"
        "  - \"downstream_concepts\": list of terms\n"
        "  - \"affected_structure\": list of structure node titles\n"
        "  - \"radius\": int (max derivation depth)"),
    method<relation_analytics_report>(
        "relation_analytics_report",
        "relation_analytics_report($self)\n--\n\n"
        "Analyse relations in the current state.\n\n"
        "Returns a dict with:\n"
        "  - \"type_distribution\": dict of relation_type \u2192 count\n"
        "  - \"concept_centrality\": dict of term \u2192 float\n"
        "  - \"dead_relations\": int (count of dead relations)\n"
        "  - \"clusters\": list of lists of terms (connected components)"),
    method<source_analytics_report>(
        "source_analytics_report",
        "source_analytics_report($self)\n--\n\n"
        "Analyse operation sources across accumulated records.\n\n"
        "Returns a dict with:\n"
        "  - \"user_verified_ratio\": float\n"
        "  - \"override_count\": int\n"
        "  - \"confirmation_latency\": list of [term, latency]\n"
        "  - \"source_distribution\": dict of source_type \u2192 count\n"
        "  - \"reinforce_count\": int"),
};

}  // namespace

// A span over the seven report entries, whose size marks their end.
std::span<const PyMethodDef> report_methods() { return kReportMethods; }

}  // namespace korvale::py
