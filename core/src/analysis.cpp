// The analytic reports: walks over a state's relations and structure or over a
// record list, with hash-based working sets whose order never reaches a result.
#include "korvale/analysis.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace korvale::analysis {
namespace {

using ConceptSet = std::unordered_set<ConceptId, IdHash>;

// Impact radius.

// For each concept Y, the concepts that derive from Y, ascending and distinct.
using ChildIndex = std::unordered_map<ConceptId, std::vector<ConceptId>, IdHash>;

ChildIndex derivation_children(const KnowledgeState& state) {
  ChildIndex children;
  for (const auto& [key, r] : state.relations) {
    if (r.relation_type == RelationType::DerivesFrom) {
      children[r.to_concept].push_back(r.from_concept);
    }
  }
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return children;
}

const std::vector<ConceptId>& children_of(const ChildIndex& children, const ConceptId& id) {
  static const std::vector<ConceptId> none;
  auto it = children.find(id);
  return it == children.end() ? none : it->second;
}

// Breadth first from the root; the root itself is never downstream, even when
// a cycle leads back to it.
std::vector<ConceptId> downstream_of(const ChildIndex& children, const ConceptId& root) {
  ConceptSet visited{root};
  std::vector<ConceptId> queue{root};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (const ConceptId& child : children_of(children, queue[head])) {
      if (visited.insert(child).second) queue.push_back(child);
    }
  }
  queue.erase(queue.begin());
  std::sort(queue.begin(), queue.end());
  return queue;
}

// Depth first with an explicit stack, so that a chain of any length fits. A
// concept mapped to no depth is in progress; a child still in progress is an
// ancestor (a cycle) and adds nothing to its parent's depth.
std::uint64_t derivation_depth(const ChildIndex& children, const ConceptId& root) {
  enum class Phase : std::uint8_t { Enter, Exit };
  std::unordered_map<ConceptId, std::optional<std::uint64_t>, IdHash> depth;
  std::vector<std::pair<ConceptId, Phase>> stack{{root, Phase::Enter}};
  while (!stack.empty()) {
    auto [id, phase] = stack.back();
    stack.pop_back();
    const std::vector<ConceptId>& kids = children_of(children, id);
    if (phase == Phase::Enter) {
      if (!depth.try_emplace(id).second) continue;
      stack.emplace_back(id, Phase::Exit);
      for (const ConceptId& kid : kids) {
        auto it = depth.find(kid);
        if (it == depth.end() || !it->second) stack.emplace_back(kid, Phase::Enter);
      }
    } else {
      std::uint64_t deepest = 0;
      for (const ConceptId& kid : kids) {
        auto it = depth.find(kid);
        if (it != depth.end() && it->second) deepest = std::max(deepest, *it->second + 1);
      }
      depth[id] = deepest;
    }
  }
  return *depth[root];
}

std::vector<StructureNodeId> nodes_referring_to(const KnowledgeState& state,
                                                const ConceptSet& concepts) {
  std::vector<StructureNodeId> nodes;
  for (const auto& [key, node] : state.structure) {
    if (std::any_of(node.concept_refs.begin(), node.concept_refs.end(),
                    [&](const ConceptId& id) { return concepts.contains(id); })) {
      nodes.push_back(node.id);
    }
  }
  return nodes;
}

// Source analytics.

// Calls `touch` once for each naming of a concept by an operation, in field
// order; the concepts that Merge and Split create are not named.
template <class F>
struct Toucher {
  F& touch;
  void operator()(const op::Assert& o) const { touch(o.concept_.id); }
  void operator()(const op::Relate& o) const {
    touch(o.relation.from_concept);
    touch(o.relation.to_concept);
  }
  void operator()(const op::Restructure&) const {}
  void operator()(const op::Merge& o) const {
    for (const ConceptId& id : o.concept_ids) touch(id);
  }
  // Revise, Retract, Refine, Reinforce and Split name their one concept.
  template <class Operation>
  void operator()(const Operation& o) const {
    touch(o.concept_id);
  }
};

template <class F>
void for_each_touched(const EvolutionOperation& operation, F touch) {
  std::visit(Toucher<F>{touch}, operation);
}

// Relation analytics and argumentation.

// The distinct ids of the Active concepts, ascending, and the position of each.
struct ActiveConcepts {
  std::vector<ConceptId> ids;
  std::unordered_map<ConceptId, std::uint32_t, IdHash> position;

  std::optional<std::uint32_t> find(const ConceptId& id) const {
    auto it = position.find(id);
    return it == position.end() ? std::nullopt : std::optional(it->second);
  }
};

ActiveConcepts active_concepts(const KnowledgeState& state) {
  ActiveConcepts active;
  for (const auto& [key, c] : state.concepts) {
    if (c.status == ConceptStatus::Active) active.ids.push_back(c.id);
  }
  std::sort(active.ids.begin(), active.ids.end());
  active.ids.erase(std::unique(active.ids.begin(), active.ids.end()), active.ids.end());
  active.position.reserve(active.ids.size());
  for (std::uint32_t i = 0; i < active.ids.size(); ++i) active.position.emplace(active.ids[i], i);
  return active;
}

// Adjacency by position among the Active concepts.
using Adjacency = std::vector<std::vector<std::uint32_t>>;

// Components discovered from the lowest position up, each ascending, then
// stably ordered largest first.
std::vector<std::vector<ConceptId>> components(const ActiveConcepts& active,
                                               const Adjacency& neighbours) {
  std::vector<std::vector<ConceptId>> clusters;
  std::vector<bool> visited(active.ids.size(), false);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t start = 0; start < active.ids.size(); ++start) {
    if (visited[start]) continue;
    visited[start] = true;
    queue.assign(1, start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (std::uint32_t next : neighbours[queue[head]]) {
        if (!visited[next]) {
          visited[next] = true;
          queue.push_back(next);
        }
      }
    }
    std::sort(queue.begin(), queue.end());
    std::vector<ConceptId>& cluster = clusters.emplace_back();
    cluster.reserve(queue.size());
    for (std::uint32_t member : queue) cluster.push_back(active.ids[member]);
  }
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return clusters;
}

template <class Predicate>
std::vector<ConceptId> ids_where(const ActiveConcepts& active, Predicate selected) {
  std::vector<ConceptId> ids;
  for (std::size_t i = 0; i < active.ids.size(); ++i) {
    if (selected(i)) ids.push_back(active.ids[i]);
  }
  return ids;
}

}  // namespace

ImpactReport impact_radius(const KnowledgeState& state, const ConceptId& root) {
  const ChildIndex children = derivation_children(state);
  ImpactReport report;
  report.downstream_concepts = downstream_of(children, root);
  report.radius = derivation_depth(children, root);
  ConceptSet reached(report.downstream_concepts.begin(), report.downstream_concepts.end());
  reached.insert(root);
  report.affected_structure = nodes_referring_to(state, reached);
  return report;
}

SourceReport source_analytics(std::span<const EvolutionRecord> records) {
  SourceReport report;
  std::array<std::uint64_t, 4> per_source{};
  ConceptSet touched;
  ConceptSet user_touched;
  // The index of the latest enrichment of a concept not yet confirmed.
  std::unordered_map<ConceptId, std::uint64_t, IdHash> pending;
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    const EvolutionRecord& record = records[i];
    ++per_source[static_cast<std::size_t>(record.source)];
    for_each_touched(record.operation, [&](const ConceptId& id) {
      touched.insert(id);
      if (record.source == OperationSource::SystemEnrichment) {
        pending.insert_or_assign(id, i);
      } else if (record.source == OperationSource::UserExplicit) {
        user_touched.insert(id);
        if (auto it = pending.find(id); it != pending.end()) {
          report.confirmation_latency.emplace_back(id, static_cast<std::uint32_t>(i - it->second));
          pending.erase(it);
        }
      }
    });
    if (std::holds_alternative<op::Reinforce>(record.operation)) ++report.reinforce_count;
  }
  for (std::size_t s = 0; s < per_source.size(); ++s) {
    if (per_source[s] != 0) {
      report.source_distribution.emplace(static_cast<OperationSource>(s), per_source[s]);
    }
  }
  report.override_count = report.confirmation_latency.size();
  if (!touched.empty()) {
    report.user_verified_ratio =
        static_cast<double>(user_touched.size()) / static_cast<double>(touched.size());
  }
  return report;
}

RelationReport relation_analytics(const KnowledgeState& state) {
  const ActiveConcepts active = active_concepts(state);
  const std::size_t n = active.ids.size();
  RelationReport report;
  std::array<std::uint64_t, kRelationTypeCount> per_type{};
  std::vector<std::uint64_t> degree(n, 0);
  Adjacency neighbours(n);
  for (const auto& [key, r] : state.relations) {
    ++per_type[static_cast<std::size_t>(r.relation_type)];
    std::optional<std::uint32_t> from = active.find(r.from_concept);
    std::optional<std::uint32_t> to = active.find(r.to_concept);
    if (from && to) {
      ++degree[*from];
      ++degree[*to];
      neighbours[*from].push_back(*to);
      neighbours[*to].push_back(*from);
    } else {
      report.dead_relations.push_back(r.id);
    }
  }
  for (std::size_t t = 0; t < per_type.size(); ++t) {
    if (per_type[t] != 0) {
      report.type_distribution.emplace(static_cast<RelationType>(t), per_type[t]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    report.concept_centrality.emplace_hint(
        report.concept_centrality.end(), active.ids[i],
        static_cast<double>(degree[i]) / static_cast<double>(2 * n));
  }
  report.clusters = components(active, neighbours);
  return report;
}

ArgumentationReport argumentation_status(const KnowledgeState& state) {
  const ActiveConcepts arguments = active_concepts(state);
  const std::size_t n = arguments.ids.size();
  Adjacency attackers(n);
  for (const auto& [key, r] : state.relations) {
    if (r.relation_type != RelationType::Contradicts) continue;
    std::optional<std::uint32_t> from = arguments.find(r.from_concept);
    std::optional<std::uint32_t> to = arguments.find(r.to_concept);
    if (from && to) {
      attackers[*to].push_back(*from);
      attackers[*from].push_back(*to);
    }
  }
  std::vector<bool> attacked(n);
  for (std::size_t i = 0; i < n; ++i) attacked[i] = !attackers[i].empty();

  // Grounded labelling: the unattacked are in; repeat passes that label out
  // whatever an in argument attacks, then in whatever only out arguments attack.
  std::vector<bool> in(n);
  std::vector<bool> out(n, false);
  for (std::size_t i = 0; i < n; ++i) in[i] = !attacked[i];
  auto any_in = [&](std::size_t i) {
    return std::any_of(attackers[i].begin(), attackers[i].end(), [&](auto a) { return in[a]; });
  };
  auto all_out = [&](std::size_t i) {
    return std::all_of(attackers[i].begin(), attackers[i].end(), [&](auto a) { return out[a]; });
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!in[i] && !out[i] && any_in(i)) {
        out[i] = true;
        changed = true;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!in[i] && !out[i] && attacked[i] && all_out(i)) {
        in[i] = true;
        changed = true;
      }
    }
  }
  return ArgumentationReport{
      ids_where(arguments, [&](std::size_t i) { return attacked[i]; }),
      ids_where(arguments, [&](std::size_t i) { return in[i] && attacked[i]; }),
      ids_where(arguments, [&](std::size_t i) { return !attacked[i]; }),
      ids_where(arguments, [&](std::size_t i) { return in[i]; })};
}

}  // namespace korvale::analysis
