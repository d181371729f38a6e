// Analytic reports: what records did to each concept, which kind of change
// dominates, and how coherent a state is given its records.
#include "korvale/analysis.h"

#include <algorithm>
#include <unordered_set>
#include <variant>

namespace korvale::analysis {
namespace {

// Concept stability, epistemic direction and coherence.

constexpr std::size_t kRevise = EvolutionOperation(op::Revise{}).index();
constexpr std::size_t kRefine = EvolutionOperation(op::Refine{}).index();

// Indexed by Direction.
constexpr std::string_view kDirectionNames[] = {"Broadening", "Deepening", "Restructuring"};

// Indexed by the operation's kind, Assert to Split.
constexpr Direction kDirectionKinds[] = {
    Direction::Broadening,    Direction::Restructuring, Direction::Restructuring,
    Direction::Deepening,     Direction::Deepening,     Direction::Deepening,
    Direction::Restructuring, Direction::Deepening,     Direction::Restructuring,
};
static_assert(std::size(kDirectionKinds) == std::variant_size_v<EvolutionOperation>);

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
    if (o.relation.to_concept != o.relation.from_concept) add(o.relation.to_concept, "relate");
  }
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
  void operator()(const op::Split& o) { add(o.concept_id, "split"); }
};

// One concept's metrics, built step by step over a walk of the records.
class ArcBuilder {
 public:
  void add(std::uint64_t index, std::size_t kind, const Touch& touch) {
    std::optional<std::string> definition;
    if (touch.definition) definition = *touch.definition;
    m_.definition_arc.push_back({index, std::string(touch.label), std::move(definition)});
    last_ = index;
    if (kind == kRevise) ++m_.semantic_version.first;
    if (kind == kRefine) ++m_.semantic_version.second;
  }

  StabilityMetrics finish(std::uint64_t record_count) && {
    m_.total_transitions = static_cast<std::uint32_t>(m_.definition_arc.size());
    m_.records_since_last_change =
        static_cast<std::uint32_t>(last_ ? record_count - 1 - *last_ : record_count);
    m_.volatility = volatility(m_.semantic_version.first, m_.total_transitions);
    return std::move(m_);
  }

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
  std::unordered_map<ConceptId, ArcBuilder, IdHash> builders;
  for (const ConceptId& id : ids) builders.try_emplace(id);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EvolutionOperation& operation = records[i].operation;
    for (const Touch& t : touches(operation)) {
      auto it = builders.find(t.id);
      if (it != builders.end()) it->second.add(i, operation.index(), t);
    }
  }
  std::map<ConceptId, StabilityMetrics> metrics;
  for (auto& [id, builder] : builders) {
    metrics.emplace(id, std::move(builder).finish(records.size()));
  }
  return metrics;
}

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
  double density = 0.0;
  if (active >= 2) {
    density = static_cast<double>(unresolved) / static_cast<double>(active * (active - 1) / 2);
  }
  const double stability =
      entries == 0 ? 0.3 : (stability_sum / static_cast<double>(entries)) * 0.3;
  return std::clamp((1.0 - density) * 0.7 + stability, 0.0, 1.0);
}

std::array<std::uint64_t, 3> count_kinds(std::span<const EvolutionRecord> records) {
  std::array<std::uint64_t, 3> counts{};
  for (const EvolutionRecord& r : records) {
    ++counts[static_cast<std::size_t>(direction_kind(r.operation))];
  }
  return counts;
}

}  // namespace

std::vector<Touch> touches(const EvolutionOperation& operation) {
  TouchList touched;
  std::visit(touched, operation);
  return std::move(touched.list);
}

StabilityMetrics concept_stability(std::span<const EvolutionRecord> records, const ConceptId& id) {
  return std::move(stability_of(records, std::span(&id, 1)).begin()->second);
}

Direction direction_kind(const EvolutionOperation& operation) {
  return kDirectionKinds[operation.index()];
}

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
  if (n == 0) return report;
  const auto counts = count_kinds(records);
  report.assert_ratio = static_cast<double>(counts[0]) / static_cast<double>(n);
  report.refine_ratio = static_cast<double>(counts[1]) / static_cast<double>(n);
  report.revise_ratio = static_cast<double>(counts[2]) / static_cast<double>(n);
  report.direction = dominant_direction(counts);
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
  report.concept_stability = stability_of(records, active.distinct);
  double sum = 0.0;
  for (const auto& [id, metrics] : report.concept_stability) sum += 1.0 - metrics.volatility;
  report.coherence_score = coherence_score(report.unresolved_contradictions.size(), active.count,
                                           sum, report.concept_stability.size());
  report.is_equilibrium = report.unresolved_contradictions.empty();
  return report;
}

void CoherenceTracker::add(const EvolutionRecord& record) {
  for (const Touch& t : touches(record.operation)) {
    Counts& c = counts_[t.id];
    ++c.transitions;
    if (record.operation.index() == kRevise) ++c.revisions;
  }
}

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

}  // namespace korvale::analysis
