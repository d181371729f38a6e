// Analytic reports: what records did to each concept, which change dominates,
// how coherent a state is, what derives from a concept, who caused changes.
#include "korvale/analysis.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace korvale::analysis {
namespace {

// Concept stability, epistemic direction and coherence.

constexpr std::size_t kRevise = EvolutionOperation(op::Revise{}).index();
// Revise and Refine kind numbers, taken from the variant itself rather than written as literals,
// so they follow the order of the alternatives.
constexpr std::size_t kRefine = EvolutionOperation(op::Refine{}).index();

// Indexed by Direction.
constexpr std::string_view kDirectionNames[] = {"Broadening", "Deepening", "Restructuring"};

// Indexed by the operation's kind, Assert to Split.
constexpr Direction kDirectionKinds[] = {
    Direction::Broadening,    Direction::Restructuring, Direction::Restructuring,
    Direction::Deepening,     Direction::Deepening,     Direction::Deepening,
    Direction::Restructuring, Direction::Deepening,     Direction::Restructuring,
};
// An operation kind added to the variant without a direction entry fails the build, so
// direction_kind can index the table without a bounds check.
static_assert(std::size(kDirectionKinds) == std::variant_size_v<EvolutionOperation>);

// Visitor that collects the concepts an operation touches, in order, each with a label. Assert,
// Revise and Refine also carry a pointer to the definition text inside the operation, valid only
// while that operation lives.
struct TouchList {
  std::vector<Touch> list;

  void add(const ConceptId& id, std::string_view label, const std::string* definition = nullptr) {
    list.push_back({id, label, definition});
  }

  void operator()(const op::Assert& o) { add(o.concept_.id, "assert", &o.concept_.definition); }
  void operator()(const op::Revise& o) { add(o.concept_id, "revise", &o.new_definition); }
  void operator()(const op::Retract& o) { add(o.concept_id, "retract"); }
  void operator()(const op::Relate& o) {
    add(o.relation.from_concept, "relate");
    // A relation from a concept to itself gives one touch, not two.
    if (o.relation.to_concept != o.relation.from_concept) add(o.relation.to_concept, "relate");
  }
  // Restructure touches no concept, even though its nodes refer to concepts.
  void operator()(const op::Restructure&) {}
  void operator()(const op::Refine& o) { add(o.concept_id, "refine", &o.new_definition); }
  // A merge may list many sources, so repeats are found in a set.
  void operator()(const op::Merge& o) {
    std::unordered_set<ConceptId, IdHash> seen;
    for (const ConceptId& id : o.concept_ids) {
      if (seen.insert(id).second) add(id, "merge_source");
    }
  }
  void operator()(const op::Reinforce& o) { add(o.concept_id, "reinforce"); }
  // Only the original is touched; the concepts a Split creates have no id in the operation.
  void operator()(const op::Split& o) { add(o.concept_id, "split"); }
};

// One concept's metrics, built step by step over a walk of the records.
class ArcBuilder {
 public:
  // Records one touch at record index `index`. The definition is copied so the arc outlives the
  // records. Revises are counted in semantic_version.first and refines in .second.
  void add(std::uint64_t index, std::size_t kind, const Touch& touch) {
    std::optional<std::string> definition;
    if (touch.definition) definition = *touch.definition;
    m_.definition_arc.push_back({index, std::string(touch.label), std::move(definition)});
    last_ = index;
    if (kind == kRevise) ++m_.semantic_version.first;
    if (kind == kRefine) ++m_.semantic_version.second;
  }

  // Rvalue-qualified because it moves the metrics out. records_since_last_change counts the
  // records after the last touch, or all records when none touched the concept. Example: 10
  // records with the last touch at index 6 gives 3. Volatility is revises over touches: 2 revises
  // among 5 touches gives 0.4.
  StabilityMetrics finish(std::uint64_t record_count) && {
    m_.total_transitions = static_cast<std::uint32_t>(m_.definition_arc.size());
    m_.records_since_last_change =
        static_cast<std::uint32_t>(last_ ? record_count - 1 - *last_ : record_count);
    m_.volatility = volatility(m_.semantic_version.first, m_.total_transitions);
    return std::move(m_);
  }

  // Zero transitions give 0, so an untouched concept counts as fully stable in coherence.
  static double volatility(std::uint32_t revisions, std::uint32_t transitions) {
    return transitions == 0 ? 0.0 : static_cast<double>(revisions) / transitions;
  }

 private:
  StabilityMetrics m_;
  std::optional<std::uint64_t> last_;
};

// Returns the metrics of each of `ids` over one walk of the records.
std::map<ConceptId, StabilityMetrics> stability_of(std::span<const EvolutionRecord> records,
                                                   std::span<const ConceptId> ids) {
  // A builder is made for each requested id before the walk, so untouched ids still get metrics.
  // Touches of other concepts are dropped by the find, and duplicate ids collapse into one entry.
  std::unordered_map<ConceptId, ArcBuilder, IdHash> builders;
  for (const ConceptId& id : ids) builders.try_emplace(id);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EvolutionOperation& operation = records[i].operation;
    for (const Touch& t : touches(operation)) {
      auto it = builders.find(t.id);
      // A record adds at most one touch per concept, because TouchList drops repeats within an
      // operation.
      if (it != builders.end()) it->second.add(i, operation.index(), t);
    }
  }
  std::map<ConceptId, StabilityMetrics> metrics;
  for (auto& [id, builder] : builders) {
    metrics.emplace(id, std::move(builder).finish(records.size()));
  }
  return metrics;
}

// Pairs come in relation-map order, one per relation. Two Contradicts relations between the same
// Active concepts count twice, and an Active concept contradicting itself counts too.
std::vector<std::pair<ConceptId, ConceptId>> unresolved_contradictions(
    const KnowledgeState& state) {
  auto active = [&](const ConceptId& id) {
    auto it = state.concepts.find(id);
    return it != state.concepts.end() && it->second.status == ConceptStatus::Active;
  };
  std::vector<std::pair<ConceptId, ConceptId>> pairs;
  for (const auto& [key, r] : state.relations) {
    if (r.relation_type == RelationType::Contradicts && active(r.from_concept) &&
        active(r.to_concept)) {
      pairs.emplace_back(r.from_concept, r.to_concept);
    }
  }
  return pairs;
}

// The ids of the Active concepts: `count` of them in key order, `distinct` the
// ascending distinct ids (the ids differ from the keys only in an imported state).
struct ActiveIds {
  std::size_t count = 0;
  std::vector<ConceptId> distinct;
};

// Map iteration yields ids already ascending when each key equals its concept's id, and then the
// sort is skipped. Unique runs after the sort, so each id is kept once.
ActiveIds active_ids(const KnowledgeState& state) {
  ActiveIds active;
  for (const auto& [key, c] : state.concepts) {
    if (c.status == ConceptStatus::Active) active.distinct.push_back(c.id);
  }
  active.count = active.distinct.size();
  if (!std::ranges::is_sorted(active.distinct)) std::ranges::sort(active.distinct);
  active.distinct.erase(std::ranges::unique(active.distinct).begin(), active.distinct.end());
  return active;
}

// `stability_sum` is the sum of (1 - volatility) over `entries` concepts, taken
// in ascending id order so that its last bit never varies.
double coherence_score(std::size_t unresolved, std::size_t active, double stability_sum,
                       std::size_t entries) {
  // Density is unresolved pairs over the count·(count−1)/2 possible pairs; fewer than two Active
  // concepts leave it 0. Stability adds up to 0.3 from the mean of (1 − volatility), or the full
  // 0.3 when there are no entries. Example: 5 Active, 2 unresolved gives density 2/10 = 0.2. A
  // mean stability of 0.8 then gives 0.56 + 0.24 = 0.8. The clamp keeps the result at or above 0
  // when repeated relations push density above 1.
  double density = 0.0;
  if (active >= 2) {
    density = static_cast<double>(unresolved) / static_cast<double>(active * (active - 1) / 2);
  }
  const double stability =
      entries == 0 ? 0.3 : (stability_sum / static_cast<double>(entries)) * 0.3;
  return std::clamp((1.0 - density) * 0.7 + stability, 0.0, 1.0);
}

// Counts records by Direction: index 0 is Broadening, 1 Deepening, 2 Restructuring.
std::array<std::uint64_t, 3> count_kinds(std::span<const EvolutionRecord> records) {
  std::array<std::uint64_t, 3> counts{};
  for (const EvolutionRecord& r : records) {
    ++counts[static_cast<std::size_t>(direction_kind(r.operation))];
  }
  return counts;
}

using ConceptSet = std::unordered_set<ConceptId, IdHash>;

// The counts indexed by an enumeration, keyed by it, leaving out zeros.
template <class Enum, std::size_t N>
std::map<Enum, std::uint64_t> nonzero_counts(const std::array<std::uint64_t, N>& counts) {
  // The indices ascend, so each key goes at the end and emplace_hint with end() inserts in
  // constant time.
  std::map<Enum, std::uint64_t> keyed;
  for (std::size_t i = 0; i < N; ++i) {
    if (counts[i] != 0) keyed.emplace_hint(keyed.end(), static_cast<Enum>(i), counts[i]);
  }
  return keyed;
}

// Impact radius.

// For each concept Y, the concepts that derive from Y, ascending and distinct.
using ChildIndex = std::unordered_map<ConceptId, std::vector<ConceptId>, IdHash>;

// Maps each DerivesFrom target to its sources: "X derives from Y" makes X a child of Y. Concepts
// of every status take part. Sorting and dropping repeats let each edge be followed once.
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
  // A static empty list, so a concept with no children still gets a reference to return.
  static const std::vector<ConceptId> none;
  auto it = children.find(id);
  return it == children.end() ? none : it->second;
}

// Breadth first from the root; the root itself is never downstream, even when
// a cycle leads back to it.
std::vector<ConceptId> downstream_of(const ChildIndex& children, const ConceptId& root) {
  // The root is marked visited from the start, so a cycle back to it never queues it again. It is
  // then removed from the front and the rest is sorted. Example: B derives from A, C from B, A
  // from C; root A gives {B, C}.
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
  // Enter marks a concept in progress with an empty depth and pushes its Exit below its unfinished
  // children, so Exit runs after all of them. Exit takes one more than the deepest finished child.
  // Example: C derives from B and B from A, so C gets 0, B 1 and A 2. A concept with no children
  // gets 0.
  enum class Phase : std::uint8_t { Enter, Exit };
  std::unordered_map<ConceptId, std::optional<std::uint64_t>, IdHash> depth;
  std::vector<std::pair<ConceptId, Phase>> stack{{root, Phase::Enter}};
  while (!stack.empty()) {
    auto [id, phase] = stack.back();
    stack.pop_back();
    const std::vector<ConceptId>& kids = children_of(children, id);
    if (phase == Phase::Enter) {
      // A concept pushed twice, through two parents, is entered only once.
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
  // The root's Exit is the last step taken, so its depth is always set here.
  return *depth[root];
}

std::vector<StructureNodeId> nodes_referring_to(const KnowledgeState& state,
                                                const ConceptSet& concepts) {
  // Node ids come in structure-map order, each once even when it refers to several reached
  // concepts.
  std::vector<StructureNodeId> nodes;
  for (const auto& [key, node] : state.structure) {
    if (std::any_of(node.concept_refs.begin(), node.concept_refs.end(),
                    [&](const ConceptId& id) { return concepts.contains(id); })) {
      nodes.push_back(node.id);
    }
  }
  return nodes;
}

// Relation analytics and argumentation.

// The distinct ids of the Active concepts, ascending, and the position of each.
struct ActiveConcepts {
  std::vector<ConceptId> ids;
  std::unordered_map<ConceptId, std::uint32_t, IdHash> position;

  // Non-Active and unknown concepts give nullopt, and callers leave them out of the graph.
  std::optional<std::uint32_t> find(const ConceptId& id) const {
    auto it = position.find(id);
    return it == position.end() ? std::nullopt : std::optional(it->second);
  }
};

ActiveConcepts active_concepts(const KnowledgeState& state) {
  ActiveConcepts active{active_ids(state).distinct, {}};
  active.position.reserve(active.ids.size());
  // Each position is an index into the ascending ids; the 32-bit position limits how many concepts
  // can be numbered.
  for (std::uint32_t i = 0; i < active.ids.size(); ++i) active.position.emplace(active.ids[i], i);
  return active;
}

// Adjacency by position among the Active concepts.
using Adjacency = std::vector<std::vector<std::uint32_t>>;

// Components discovered from the lowest position up, each ascending, then
// stably ordered largest first.
std::vector<std::vector<ConceptId>> components(const ActiveConcepts& active,
                                               const Adjacency& neighbours) {
  // Breadth-first from each unvisited position in ascending order, so an isolated Active concept
  // forms a one-member cluster. The stable sort keeps clusters of equal size in order of their
  // lowest id. Example: sizes [2, 3, 2] become [3, 2, 2], the two 2s in their first order.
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

// The attackers of each argument, by position: a Contradicts relation between
// two arguments makes each an attacker of the other, once per relation.
Adjacency mutual_attacks(const KnowledgeState& state, const ActiveConcepts& arguments) {
  // Only relations with both ends Active count, and their direction is ignored. A concept
  // contradicting itself becomes its own attacker.
  Adjacency attackers(arguments.ids.size());
  for (const auto& [key, r] : state.relations) {
    if (r.relation_type != RelationType::Contradicts) continue;
    std::optional<std::uint32_t> from = arguments.find(r.from_concept);
    std::optional<std::uint32_t> to = arguments.find(r.to_concept);
    if (from && to) {
      attackers[*to].push_back(*from);
      attackers[*from].push_back(*to);
    }
  }
  return attackers;
}

// The grounded labelling over the arguments' attacker lists: the unattacked
// are in; passes label out whatever an in argument attacks, then in whatever
// only out arguments attack, until a pass changes nothing. Returns the in labels.
std::vector<bool> grounded_labelling(const Adjacency& attackers) {
  // The labels only grow, so the passes end after at most n changes. Out is applied before in
  // within each pass. With lists from mutual_attacks, every attacked argument attacks back, so no
  // in argument attacks anyone. A first pass then changes nothing, and in is exactly the
  // unattacked set.
  const std::size_t n = attackers.size();
  std::vector<bool> in(n);
  std::vector<bool> out(n, false);
  for (std::size_t i = 0; i < n; ++i) in[i] = attackers[i].empty();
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
      if (!in[i] && !out[i] && !attackers[i].empty() && all_out(i)) {
        in[i] = true;
        changed = true;
      }
    }
  }
  return in;
}

template <class Predicate>
std::vector<ConceptId> ids_where(const ActiveConcepts& active, Predicate selected) {
  // Positions follow ascending ids, so the result ascends.
  std::vector<ConceptId> ids;
  for (std::size_t i = 0; i < active.ids.size(); ++i) {
    if (selected(i)) ids.push_back(active.ids[i]);
  }
  return ids;
}

}  // namespace

// Returns the touches in the operation's order. Definition pointers point into `operation` and
// must not outlive it.
std::vector<Touch> touches(const EvolutionOperation& operation) {
  TouchList touched;
  std::visit(touched, operation);
  return std::move(touched.list);
}

StabilityMetrics concept_stability(std::span<const EvolutionRecord> records, const ConceptId& id) {
  // Builds a one-id table and takes its only entry. A concept never touched gets volatility 0 and
  // records_since_last_change equal to the record count.
  return std::move(stability_of(records, std::span(&id, 1)).begin()->second);
}

Direction direction_kind(const EvolutionOperation& operation) {
  return kDirectionKinds[operation.index()];
}

// Ties go to the earlier direction. Example: {3, 3, 1} gives Broadening, and {1, 4, 4} gives
// Deepening.
Direction dominant_direction(const std::array<std::uint64_t, 3>& counts) {
  const auto [b, d, r] = counts;
  if (b >= d && b >= r) return Direction::Broadening;
  if (d >= b && d >= r) return Direction::Deepening;
  return Direction::Restructuring;
}

std::string_view direction_name(Direction direction) {
  return kDirectionNames[static_cast<std::size_t>(direction)];
}

DirectionReport epistemic_direction(std::span<const EvolutionRecord> records,
                                    std::uint64_t window_size) {
  const std::uint64_t n = records.size();
  DirectionReport report;
  // With no records the default report comes back, which avoids dividing by zero.
  if (n == 0) return report;
  const auto counts = count_kinds(records);
  // The ratios are the shares of the three directions. Only Assert maps to Broadening; Deepening
  // and Restructuring each gather several kinds.
  report.assert_ratio = static_cast<double>(counts[0]) / static_cast<double>(n);
  report.refine_ratio = static_cast<double>(counts[1]) / static_cast<double>(n);
  report.revise_ratio = static_cast<double>(counts[2]) / static_cast<double>(n);
  report.direction = dominant_direction(counts);
  // A window of 0 or larger than the record count becomes one window over all records. Example: 10
  // records with window 4 give windows at 0 and 4; the last 2 records make no partial window.
  const std::uint64_t w = window_size >= 1 && window_size <= n ? window_size : n;
  for (std::uint64_t start = 0; n - start >= w; start += w) {
    report.trend.emplace_back(start, dominant_direction(count_kinds(records.subspan(start, w))));
  }
  return report;
}

CoherenceReport coherence(const KnowledgeState& state, std::span<const EvolutionRecord> records) {
  CoherenceReport report;
  report.unresolved_contradictions = unresolved_contradictions(state);
  const ActiveIds active = active_ids(state);
  // Stability is measured over the distinct Active ids, while density uses active.count, which
  // includes repeated ids.
  report.concept_stability = stability_of(records, active.distinct);
  double sum = 0.0;
  // The map iterates in ascending id order, as coherence_score requires.
  for (const auto& [id, metrics] : report.concept_stability) sum += 1.0 - metrics.volatility;
  report.coherence_score = coherence_score(report.unresolved_contradictions.size(), active.count,
                                           sum, report.concept_stability.size());
  // Equilibrium only means no Contradicts relation joins two Active concepts; the score can still
  // be below 1.
  report.is_equilibrium = report.unresolved_contradictions.empty();
  return report;
}

// Incremental form of stability_of: keeps per-concept touch and Revise counts as records are
// added. Fed each record once, measure gives the score coherence would give, without walking the
// records again.
void CoherenceTracker::add(const EvolutionRecord& record) {
  for (const Touch& t : touches(record.operation)) {
    // operator[] creates a zeroed entry on a concept's first touch.
    Counts& c = counts_[t.id];
    ++c.transitions;
    if (record.operation.index() == kRevise) ++c.revisions;
  }
}

// A concept never added gets volatility 0, as in ArcBuilder. The sum runs in ascending id order,
// like coherence.
CoherenceTracker::Measure CoherenceTracker::measure(const KnowledgeState& state) const {
  const std::size_t unresolved = unresolved_contradictions(state).size();
  const ActiveIds active = active_ids(state);
  double sum = 0.0;
  for (const ConceptId& id : active.distinct) {
    auto it = counts_.find(id);
    sum += 1.0 - (it == counts_.end()
                      ? 0.0
                      : ArcBuilder::volatility(it->second.revisions, it->second.transitions));
  }
  return {coherence_score(unresolved, active.count, sum, active.distinct.size()), unresolved};
}

// The radius is the longest derivation chain below the root, in edges. Affected structure nodes
// are those that refer to the root or to anything downstream of it. A root with no children gives
// radius 0 and no downstream concepts.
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

// pending holds the latest SystemEnrichment index of each concept. A later UserExplicit touch
// records the distance in records and clears it. Example: enrichments at 3 and 5, then a user
// touch at 9, give latency 4. UserImplicit and SystemRestructure records neither set nor clear it,
// and override_count is the number of confirmations.
SourceReport source_analytics(std::span<const EvolutionRecord> records) {
  SourceReport report;
  std::array<std::uint64_t, 4> per_source{};  // indexed by OperationSource
  ConceptSet touched;
  ConceptSet user_touched;
  // The index of the latest enrichment of a concept not yet confirmed.
  std::unordered_map<ConceptId, std::uint64_t, IdHash> pending;
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    const EvolutionRecord& record = records[i];
    ++per_source[static_cast<std::size_t>(record.source)];
    // Touching a concept twice in one record changes nothing the first did not.
    for (const Touch& touch : touches(record.operation)) {
      const ConceptId& id = touch.id;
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
    }
    // Counted per record, whatever its source.
    if (std::holds_alternative<op::Reinforce>(record.operation)) ++report.reinforce_count;
  }
  report.source_distribution = nonzero_counts<OperationSource>(per_source);
  report.override_count = report.confirmation_latency.size();
  // A record list that touches no concept leaves the ratio at its default, which avoids dividing
  // by zero.
  if (!touched.empty()) {
    report.user_verified_ratio =
        static_cast<double>(user_touched.size()) / static_cast<double>(touched.size());
  }
  return report;
}

// All relations count in type_distribution. Only those with both ends Active add degree and
// adjacency; the rest are listed as dead. Centrality is degree over 2n. Example: n = 4 and a
// concept in 2 relations gives 0.25. A self-relation on an Active concept adds 2 to its degree.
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
  report.type_distribution = nonzero_counts<RelationType>(per_type);
  for (std::size_t i = 0; i < n; ++i) {
    // The ids ascend, so each hint at end() is exact.
    report.concept_centrality.emplace_hint(
        report.concept_centrality.end(), active.ids[i],
        static_cast<double>(degree[i]) / static_cast<double>(2 * n));
  }
  report.clusters = components(active, neighbours);
  return report;
}

ArgumentationReport argumentation_status(const KnowledgeState& state) {
  const ActiveConcepts arguments = active_concepts(state);
  const Adjacency attackers = mutual_attacks(state, arguments);
  const std::vector<bool> in = grounded_labelling(attackers);
  auto attacked = [&](std::size_t i) { return !attackers[i].empty(); };
  // Four ascending id lists, in order: attacked, attacked and labelled in, unattacked, labelled
  // in.
  return ArgumentationReport{
      ids_where(arguments, attacked),
      ids_where(arguments, [&](std::size_t i) { return in[i] && attacked(i); }),
      ids_where(arguments, [&](std::size_t i) { return !attacked(i); }),
      ids_where(arguments, [&](std::size_t i) { return in[i]; })};
}

}  // namespace korvale::analysis
