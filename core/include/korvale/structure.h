// The document structure of a state: validation of a structure map (parents exist,
// no parent cycles, unique sibling positions) and the structure delta score.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvale/error.h"
#include "korvale/types.h"

namespace korvale::structure {

// Hashes a parent value (absent = top level) with a per-process random seed.
struct ParentHash {
  std::size_t operator()(const std::optional<StructureNodeId>& parent) const;
};

// Parent value to the sibling order of its children: ascending position, ties in
// ascending identifier order. Iteration order is unspecified.
using Grouping =
    std::unordered_map<std::optional<StructureNodeId>, std::vector<StructureNodeId>, ParentHash>;

// Returns success, or InvalidStructure naming the first missing parent, else the
// lowest node whose parent chain runs into a cycle, else the first repeated
// sibling position.
std::expected<void, EngineError> validate_structure(const StructureMap& structure);

// Returns the sibling order of every parent value present in the map.
Grouping group_by_parent(const StructureMap& structure);

// Returns the number of pairs i < j with values[i] > values[j].
std::uint64_t count_inversions(std::span<const std::uint64_t> values);

// Returns the share in [0, 1] of discordant pairs among the members of `second`
// that also occur in `first`, ranked by their (last) index in `first`.
double kendall_tau_distance(std::span<const StructureNodeId> first,
                            std::span<const StructureNodeId> second);

// Returns how much the structure changed from `older` to `newer`, in [0, 0.6]:
// relabeled, removed and added nodes and the mean sibling-order distance, weighted.
double structure_delta(const StructureMap& older, const StructureMap& newer);

}  // namespace korvale::structure
