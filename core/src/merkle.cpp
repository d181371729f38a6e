// The Merkle tree over chain hashes and its proofs, chain and state-continuity
// verification, and verified replay of records into a state.
#include "korvale/merkle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <string_view>

#include "korvale/serialization.h"

namespace korvale {
namespace {

constexpr std::uint8_t kLeafPrefix = 0x00;
constexpr std::uint8_t kPairPrefix = 0x01;
constexpr std::uint8_t kRootPrefix = 0x02;

template <std::size_t N>
Hash digest(const std::array<std::uint8_t, N>& input) {
  return serialization::compute_hash(
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

template <std::size_t N>
void put(std::array<std::uint8_t, N>& input, std::size_t at, const Hash& h) {
  std::copy(h.bytes.begin(), h.bytes.end(), input.begin() + at);
}

// Returns max(1, ceil(log2(leaf_count))) for leaf_count >= 1, computed on integers.
std::uint64_t depth_for(std::uint64_t leaf_count) {
  return std::max<std::uint64_t>(1, std::bit_width(leaf_count - 1));
}

std::expected<void, EngineError> proof_failure(std::string detail) {
  return std::unexpected(EngineError::merkle_proof_failed(std::move(detail)));
}

}  // namespace

namespace merkle {

Hash hash_leaf(const Hash& leaf) {
  std::array<std::uint8_t, 33> input{kLeafPrefix};
  put(input, 1, leaf);
  return digest(input);
}

Hash hash_pair(const Hash& left, const Hash& right) {
  std::array<std::uint8_t, 65> input{kPairPrefix};
  put(input, 1, left);
  put(input, 33, right);
  return digest(input);
}

Hash commit_root(std::uint64_t leaf_count, const Hash& top) {
  std::array<std::uint8_t, 41> input{kRootPrefix};
  for (std::size_t i = 0; i < 8; ++i) {
    input[1 + i] = static_cast<std::uint8_t>(leaf_count >> (8 * i));
  }
  put(input, 9, top);
  return digest(input);
}

std::expected<void, EngineError> verify_proof(const MerkleProof& proof, const Hash& expected_root) {
  if (proof.leaf_count == 0) return proof_failure("proof claims a tree with no leaves");
  if (proof.leaf_index >= proof.leaf_count) {
    return proof_failure("leaf_index " + std::to_string(proof.leaf_index) +
                         " is outside a tree of " + std::to_string(proof.leaf_count) + " leaves");
  }
  const std::uint64_t depth = depth_for(proof.leaf_count);
  if (proof.path.size() != depth) {
    return proof_failure("path length " + std::to_string(proof.path.size()) +
                         " does not match the depth " + std::to_string(depth) + " implied by " +
                         std::to_string(proof.leaf_count) + " leaves");
  }
  // depth <= 64, so every level's shift stays below 64.
  Hash current = hash_leaf(proof.leaf_hash);
  for (std::size_t level = 0; level < proof.path.size(); ++level) {
    const auto& [sibling, is_left] = proof.path[level];
    const bool right_child = ((proof.leaf_index >> level) & 1) != 0;
    if (is_left != right_child) {
      return proof_failure("path direction at level " + std::to_string(level) +
                           " contradicts leaf_index " + std::to_string(proof.leaf_index));
    }
    current = right_child ? hash_pair(sibling, current) : hash_pair(current, sibling);
  }
  const Hash computed = commit_root(proof.leaf_count, current);
  if (computed != expected_root) {
    return proof_failure("computed root " + computed.to_hex() + " does not match expected root " +
                         expected_root.to_hex());
  }
  return {};
}

}  // namespace merkle

MerkleTree MerkleTree::from_leaves(std::vector<Hash> leaves) {
  MerkleTree tree;
  tree.leaves_ = std::move(leaves);
  const std::size_t n = tree.leaves_.size();
  if (n == 0) {
    tree.nodes_.assign(1, Hash{});
    return tree;
  }
  const std::size_t width = std::bit_ceil(std::max<std::size_t>(n, 2));
  tree.nodes_.resize(2 * width - 1);
  for (std::size_t i = 0; i < n; ++i) {
    tree.nodes_[width - 1 + i] = merkle::hash_leaf(tree.leaves_[i]);
  }
  std::fill(tree.nodes_.begin() + static_cast<std::ptrdiff_t>(width - 1 + n), tree.nodes_.end(),
            tree.nodes_[width - 2 + n]);
  for (std::size_t i = width - 1; i-- > 0;) {
    tree.nodes_[i] = merkle::hash_pair(tree.nodes_[2 * i + 1], tree.nodes_[2 * i + 2]);
  }
  tree.root_ = merkle::commit_root(n, tree.nodes_[0]);
  return tree;
}

MerkleTree MerkleTree::from_records(std::span<const EvolutionRecord> records) {
  std::vector<Hash> leaves;
  leaves.reserve(records.size());
  for (const EvolutionRecord& record : records) leaves.push_back(record.chain_hash);
  return from_leaves(std::move(leaves));
}

std::optional<MerkleProof> MerkleTree::proof(std::uint64_t index) const {
  if (index >= leaf_count()) return std::nullopt;
  MerkleProof proof{index, leaf_count(), leaves_[index], root_, {}};
  // nodes_.size() == 2W - 1, so the leaf's entry is index + W - 1.
  std::size_t f = static_cast<std::size_t>(index) + nodes_.size() / 2;
  for (;;) {
    const bool right_child = f % 2 == 0;
    proof.path.emplace_back(nodes_[right_child ? f - 1 : f + 1], right_child);
    if (f <= 2) break;
    f = (f - 1) / 2;
  }
  return proof;
}

}  // namespace korvale
