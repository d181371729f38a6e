// Structure validation in three passes (parents, cycles, sibling positions) and the
// structure delta: weighted counts of relabeled, removed and added nodes plus the
// mean Kendall tau distance of the sibling orders.
#include "korvale/structure.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace korvale::structure {
namespace {

struct SiblingPosition {
  std::optional<StructureNodeId> parent;
  std::uint32_t position;
  friend bool operator==(const SiblingPosition&, const SiblingPosition&) = default;
};

struct SiblingPositionHash {
  std::size_t operator()(const SiblingPosition& p) const {
    return ParentHash{}(p.parent) ^ p.position;
  }
};

std::string parent_debug_form(const std::optional<StructureNodeId>& parent) {
  return parent ? "Some(" + debug_string(*parent) + ")" : "None";
}

std::expected<void, EngineError> check_parents_exist(const StructureMap& structure) {
  for (const auto& [id, node] : structure) {
    if (node.parent && !structure.contains(*node.parent)) {
      return std::unexpected(EngineError::invalid_structure(
          "node " + id.to_string() + " references nonexistent parent " + node.parent->to_string()));
    }
  }
  return {};
}

// Each node's chain is walked at most once: a walk stops at a node already known
// to reach the top level, so the pass is linear after the parent lookups. The
// start nodes still go in ascending order, so the node named is the lowest one
// whose chain runs into a cycle. Every parent must exist.
std::expected<void, EngineError> check_no_cycles(const StructureMap& structure) {
  std::vector<StructureNodeId> ids;
  ids.reserve(structure.size());
  for (const auto& entry : structure) ids.push_back(entry.first);
  std::vector<std::size_t> parent_of(ids.size(), ids.size());
  std::size_t i = 0;
  for (const auto& [id, node] : structure) {
    if (node.parent) {
      parent_of[i] = static_cast<std::size_t>(
          std::lower_bound(ids.begin(), ids.end(), *node.parent) - ids.begin());
    }
    ++i;
  }
  enum class Mark : std::uint8_t { Unvisited, OnWalk, ReachesTop };
  std::vector<Mark> marks(ids.size(), Mark::Unvisited);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < ids.size(); ++start) {
    walk.clear();
    for (std::size_t at = start; at < ids.size() && marks[at] != Mark::ReachesTop;
         at = parent_of[at]) {
      if (marks[at] == Mark::OnWalk) {
        return std::unexpected(EngineError::invalid_structure(
            "cycle detected in parent chain involving node " + ids[start].to_string()));
      }
      marks[at] = Mark::OnWalk;
      walk.push_back(at);
    }
    for (std::size_t at : walk) marks[at] = Mark::ReachesTop;
  }
  return {};
}

std::expected<void, EngineError> check_positions_unique(const StructureMap& structure) {
  std::unordered_set<SiblingPosition, SiblingPositionHash> seen;
  seen.reserve(structure.size());
  for (const auto& [id, node] : structure) {
    if (!seen.insert(SiblingPosition{node.parent, node.position}).second) {
      return std::unexpected(EngineError::invalid_structure(
          "duplicate position " + std::to_string(node.position) + " among siblings with parent " +
          parent_debug_form(node.parent)));
    }
  }
  return {};
}

std::uint64_t sort_counting(std::span<std::uint64_t> values, std::span<std::uint64_t> scratch) {
  if (values.size() < 2) return 0;
  const std::size_t mid = values.size() / 2;
  std::uint64_t count = sort_counting(values.first(mid), scratch.first(mid)) +
                        sort_counting(values.subspan(mid), scratch.subspan(mid));
  std::copy(values.begin(), values.end(), scratch.begin());
  auto first = scratch.first(mid);
  auto second = scratch.subspan(mid);
  std::size_t i = 0, j = 0, k = 0;
  while (i < first.size() && j < second.size()) {
    if (second[j] < first[i]) {
      values[k++] = second[j++];
      count += first.size() - i;
    } else {
      values[k++] = first[i++];
    }
  }
  while (i < first.size()) values[k++] = first[i++];
  while (j < second.size()) values[k++] = second[j++];
  return count;
}

// The order term: the mean distance over parent values that have a sibling group
// in both maps, one of them with two or more members, times 0.3. Parents are
// summed in ascending order (top level first) so the sum never depends on the
// hash maps' order.
double order_term(const StructureMap& older, const StructureMap& newer) {
  const Grouping old_groups = group_by_parent(older);
  const Grouping new_groups = group_by_parent(newer);
  std::vector<std::optional<StructureNodeId>> parents;
  parents.reserve(old_groups.size() + new_groups.size());
  for (const auto& entry : old_groups) parents.push_back(entry.first);
  for (const auto& entry : new_groups) parents.push_back(entry.first);
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());

  double sum = 0.0;
  std::uint64_t scored = 0;
  for (const auto& parent : parents) {
    auto old_group = old_groups.find(parent);
    auto new_group = new_groups.find(parent);
    if (old_group == old_groups.end() || new_group == new_groups.end()) continue;
    if (old_group->second.size() < 2 && new_group->second.size() < 2) continue;
    sum += kendall_tau_distance(old_group->second, new_group->second);
    ++scored;
  }
  return scored > 0 ? (sum / static_cast<double>(scored)) * 0.3 : 0.0;
}

}  // namespace

std::size_t ParentHash::operator()(const std::optional<StructureNodeId>& parent) const {
  return IdHash{}(parent ? parent->uuid : Uuid{});
}

std::expected<void, EngineError> validate_structure(const StructureMap& structure) {
  if (auto parents = check_parents_exist(structure); !parents) return parents;
  if (auto cycles = check_no_cycles(structure); !cycles) return cycles;
  return check_positions_unique(structure);
}

Grouping group_by_parent(const StructureMap& structure) {
  std::unordered_map<std::optional<StructureNodeId>,
                     std::vector<std::pair<std::uint32_t, StructureNodeId>>, ParentHash>
      positioned;
  for (const auto& [id, node] : structure) positioned[node.parent].emplace_back(node.position, id);
  Grouping groups;
  groups.reserve(positioned.size());
  for (auto& [parent, siblings] : positioned) {
    std::stable_sort(siblings.begin(), siblings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StructureNodeId>& order = groups[parent];
    order.reserve(siblings.size());
    for (const auto& sibling : siblings) order.push_back(sibling.second);
  }
  return groups;
}

std::uint64_t count_inversions(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> sorted(values.begin(), values.end());
  std::vector<std::uint64_t> scratch(values.size());
  return sort_counting(sorted, scratch);
}

double kendall_tau_distance(std::span<const StructureNodeId> first,
                            std::span<const StructureNodeId> second) {
  std::unordered_map<StructureNodeId, std::uint64_t, IdHash> index_in_first;
  index_in_first.reserve(first.size());
  for (std::uint64_t i = 0; i < first.size(); ++i) index_in_first[first[i]] = i;
  std::vector<std::uint64_t> ranks;
  ranks.reserve(second.size());
  for (const StructureNodeId& id : second) {
    auto it = index_in_first.find(id);
    if (it != index_in_first.end()) ranks.push_back(it->second);
  }
  const std::uint64_t n = ranks.size();
  if (n <= 1) return 0.0;
  return static_cast<double>(count_inversions(ranks)) / static_cast<double>(n * (n - 1) / 2);
}

double structure_delta(const StructureMap& older, const StructureMap& newer) {
  const std::uint64_t total = older.size() + newer.size();
  if (total == 0) return 0.0;
  std::uint64_t common = 0;
  std::uint64_t relabeled = 0;
  for (const auto& [id, node] : older) {
    auto it = newer.find(id);
    if (it == newer.end()) continue;
    ++common;
    if (it->second.title != node.title) ++relabeled;
  }
  // Exact conversions: the counts are far below 2^53.
  const double removed = static_cast<double>(older.size() - common);
  const double added = static_cast<double>(newer.size() - common);
  const double t = static_cast<double>(total);
  const double relabeled_share =
      static_cast<double>(relabeled) / static_cast<double>(std::max<std::uint64_t>(common, 1));
  // Records hash this value, so its last bits count: keep this evaluation order.
  const double delta = (relabeled_share * 0.1 + ((removed / t) * 0.2 + (added / t) * 0.15)) +
                       order_term(older, newer);
  return std::min(delta, 1.0);
}

}  // namespace korvale::structure
