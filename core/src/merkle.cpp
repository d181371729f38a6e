// The Merkle tree over chain hashes and its proofs, chain and state-continuity
// verification, and verified replay of records into a state.
#include "korvale/merkle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <string_view>

#include "korvale/knowledge_state.h"
#include "korvale/operations.h"
#include "korvale/serialization.h"

namespace korvale {
namespace {

// Distinct first bytes for leaf, pair and root inputs keep the three kinds of digest apart, so one
// kind cannot pass for another.
constexpr std::uint8_t kLeafPrefix = 0x00;
constexpr std::uint8_t kPairPrefix = 0x01;
constexpr std::uint8_t kRootPrefix = 0x02;

// Passes the byte array to compute_hash as a character view.
template <std::size_t N>
Hash digest(const std::array<std::uint8_t, N>& input) {
  return serialization::compute_hash(
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

// Copies the hash's bytes into `input` starting at `at`; the array sizes below leave exactly that
// room.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& input, std::size_t at, const Hash& h) {
  std::copy(h.bytes.begin(), h.bytes.end(), input.begin() + at);
}

// Returns max(1, ceil(log2(leaf_count))) for leaf_count >= 1, computed on integers.
std::uint64_t depth_for(std::uint64_t leaf_count) {
  // bit_width(n - 1) equals ceil(log2 n) for n >= 1. E.g. 5 leaves give bit_width(4) = 3; 1 leaf
  // gives 0, raised to 1 so a single leaf still has a one-level path.
  return std::max<std::uint64_t>(1, std::bit_width(leaf_count - 1));
}

std::expected<void, EngineError> proof_failure(std::string detail) {
  return std::unexpected(EngineError::merkle_proof_failed(std::move(detail)));
}

// Returns success when every record's resulting state hash is the next one's prior.
std::expected<void, EngineError> check_links(std::span<const EvolutionRecord> records) {
  // Link i joins records i - 1 and i, and the error reports index i; fewer than two records always
  // pass.
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i - 1].resulting_state_hash != records[i].prior_state_hash) {
      return std::unexpected(EngineError::state_continuity_failed(
          i, records[i - 1].resulting_state_hash, records[i].prior_state_hash));
    }
  }
  return {};
}

}  // namespace

namespace merkle {

Hash hash_leaf(const Hash& leaf) {
  // The input is the leaf prefix followed by the leaf hash.
  std::array<std::uint8_t, 33> input{kLeafPrefix};
  put(input, 1, leaf);
  return digest(input);
}

Hash hash_pair(const Hash& left, const Hash& right) {
  // Left and right are not interchangeable in the input, which is why proofs record the side of
  // each sibling.
  std::array<std::uint8_t, 65> input{kPairPrefix};
  put(input, 1, left);
  put(input, 33, right);
  return digest(input);
}

// Binds the leaf count into the root, because padding repeats the last leaf. A 3-leaf tree and a
// 4-leaf tree whose fourth leaf equals its third share a top hash but get different roots.
Hash commit_root(std::uint64_t leaf_count, const Hash& top) {
  std::array<std::uint8_t, 41> input{kRootPrefix};
  // The leaf count is written as 8 bytes, least significant first.
  for (std::size_t i = 0; i < 8; ++i) {
    input[1 + i] = static_cast<std::uint8_t>(leaf_count >> (8 * i));
  }
  put(input, 9, top);
  return digest(input);
}

std::expected<void, EngineError> verify_proof(const MerkleProof& proof, const Hash& expected_root) {
  // The claimed shape is checked before any hashing: a non-empty tree, an index inside it, and a
  // path exactly as long as the tree's depth.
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
  // Each level's bit of leaf_index, from the lowest, says whether the current node is a right
  // child. The stored flag must agree, so a proof cannot swap sides.
  for (std::size_t level = 0; level < proof.path.size(); ++level) {
    const auto& [sibling, is_left] = proof.path[level];
    const bool right_child = ((proof.leaf_index >> level) & 1) != 0;
    if (is_left != right_child) {
      return proof_failure("path direction at level " + std::to_string(level) +
                           " contradicts leaf_index " + std::to_string(proof.leaf_index));
    }
    // A right child's sibling goes on the left of the pair.
    current = right_child ? hash_pair(sibling, current) : hash_pair(current, sibling);
  }
  // The leaf count enters only here, so a proof claiming another count reaches a different root.
  const Hash computed = commit_root(proof.leaf_count, current);
  if (computed != expected_root) {
    return proof_failure("computed root " + computed.to_hex() + " does not match expected root " +
                         expected_root.to_hex());
  }
  return {};
}

std::expected<ChainVerification, EngineError> verify_chain(std::span<const EvolutionRecord> records,
                                                           const Hash& genesis) {
  // Each record's chain hash is recomputed from its contents and the previous stored chain hash,
  // starting from genesis; the first mismatch is reported by index.
  Hash previous = genesis;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Hash recomputed = operations::recompute_chain_hash(records[i], previous);
    if (recomputed != records[i].chain_hash) {
      return std::unexpected(EngineError::chain_verification_failed(
          i, "chain_hash mismatch: expected " + recomputed.to_hex() + ", got " +
                 records[i].chain_hash.to_hex()));
    }
    previous = records[i].chain_hash;
  }
  // Chain hashes cover each record's state hashes but do not make consecutive ones equal, so the
  // links are checked separately.
  if (auto links = check_links(records); !links) return std::unexpected(links.error());
  return ChainVerification{records.size(), true, true};
}

std::expected<void, EngineError> verify_state_continuity(std::span<const EvolutionRecord> records,
                                                         const Hash& initial_state_hash) {
  // An empty span continues from any initial state.
  if (records.empty()) return {};
  if (records[0].prior_state_hash != initial_state_hash) {
    return std::unexpected(
        EngineError::state_continuity_failed(0, initial_state_hash, records[0].prior_state_hash));
  }
  return check_links(records);
}

std::expected<ChainVerification, EngineError> verify_chain_and_continuity(
    std::span<const EvolutionRecord> records, const Hash& genesis, const Hash& initial_state_hash) {
  auto chain = verify_chain(records, genesis);
  if (!chain) return chain;
  if (auto continuity = verify_state_continuity(records, initial_state_hash); !continuity) {
    return std::unexpected(continuity.error());
  }
  return chain;
}

// The chain is verified before anything is replayed: replay recomputes the
// justification rather than reading the stored one, so a record altered under
// its kept chain hash would otherwise replay cleanly. Each state is hashed once:
// apply hashes the state it makes, and that hash is handed to the next apply.
std::expected<KnowledgeState, EngineError> reconstruct_state(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records, const Hash& genesis) {
  if (auto chain = verify_chain(records, genesis); !chain) return std::unexpected(chain.error());
  KnowledgeState state = initial;
  // With no records the state is returned without being hashed.
  if (records.empty()) return state;
  Hash state_hash = serialization::state_hash(state);
  Hash running = genesis;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EvolutionRecord& record = records[i];
    // For record 0 this ties the chain to `initial`; for later records it compares the state
    // replay actually produced.
    if (state_hash != record.prior_state_hash) {
      return std::unexpected(
          EngineError::state_continuity_failed(i, record.prior_state_hash, state_hash));
    }
    // The context carries the previous chain hash, the recorded timestamp and the recorded source,
    // so the produced record hashes like the stored one. Its new random id does not matter,
    // because ids are not part of the chain hash input.
    auto applied = knowledge_state::apply_with_prior(
        state, state_hash, record.operation, ApplyCtx{running, record.timestamp, record.source});
    if (!applied) return std::unexpected(applied.error());
    const EvolutionRecord& produced = applied->record;
    // A diverging state shows up here first, as HashMismatch, before the chain hash is compared.
    if (produced.resulting_state_hash != record.resulting_state_hash) {
      return std::unexpected(
          EngineError::hash_mismatch(record.resulting_state_hash, produced.resulting_state_hash));
    }
    if (produced.chain_hash != record.chain_hash) {
      return std::unexpected(EngineError::chain_verification_failed(
          i, "replay produced chain_hash " + produced.chain_hash.to_hex() + ", expected " +
                 record.chain_hash.to_hex()));
    }
    running = record.chain_hash;
    state_hash = produced.resulting_state_hash;
    state = std::move(applied->state);
  }
  return state;
}

}  // namespace merkle

// Lays the tree out as an array heap: node i has children 2i + 1 and 2i + 2, and the leaves fill
// the last `width` slots.
MerkleTree MerkleTree::from_leaves(std::vector<Hash> leaves) {
  MerkleTree tree;
  tree.leaves_ = std::move(leaves);
  const std::size_t n = tree.leaves_.size();
  // An empty tree holds one empty node, and root_ keeps its default value.
  if (n == 0) {
    tree.nodes_.assign(1, Hash{});
    return tree;
  }
  // Width is the leaf count rounded up to a power of two, at least 2 so that even one leaf has a
  // sibling; e.g. 5 leaves give width 8 and 15 nodes.
  const std::size_t width = std::bit_ceil(std::max<std::size_t>(n, 2));
  tree.nodes_.resize(2 * width - 1);
  for (std::size_t i = 0; i < n; ++i) {
    tree.nodes_[width - 1 + i] = merkle::hash_leaf(tree.leaves_[i]);
  }
  // Unused leaf slots copy the hash of the last real leaf, which sits at index width - 2 + n.
  std::fill(tree.nodes_.begin() + static_cast<std::ptrdiff_t>(width - 1 + n), tree.nodes_.end(),
            tree.nodes_[width - 2 + n]);
  // Parents are filled from the last internal node back to the root, so both children exist before
  // each parent is hashed.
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
  // The path runs from the leaf up to the root's children, with one sibling per level.
  if (index >= leaf_count()) return std::nullopt;
  MerkleProof proof{index, leaf_count(), leaves_[index], root_, {}};
  // nodes_.size() == 2W - 1, so the leaf's entry is index + W - 1.
  std::size_t f = static_cast<std::size_t>(index) + nodes_.size() / 2;
  for (;;) {
    // In this layout left children have odd indices and right children even ones, so an even index
    // is a right child whose sibling sits just before it.
    const bool right_child = f % 2 == 0;
    proof.path.emplace_back(nodes_[right_child ? f - 1 : f + 1], right_child);
    // Indices 1 and 2 are the root's children, so the sibling just added was the last one needed.
    if (f <= 2) break;
    f = (f - 1) / 2;
  }
  return proof;
}

}  // namespace korvale
