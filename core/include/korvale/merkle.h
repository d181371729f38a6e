// Verification of a record list: the Merkle tree over the records' chain hashes
// with inclusion proofs, chain and state-continuity checks, and verified replay.
//
// Everything here is pure. Building a tree or a proof cannot fail; every check
// returns its result or the EngineError of the first failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvale/error.h"
#include "korvale/types.h"

namespace korvale {

// Shows that `leaf_hash` (a raw leaf, not its leaf hash) sits at `leaf_index` of a
// tree of `leaf_count` leaves. `path` runs from the leaf level up to the children
// of the top node: each sibling hash with `is_left`, true when the sibling is the
// left operand of that level's pair hash.
struct MerkleProof {
  std::uint64_t leaf_index = 0;
  std::uint64_t leaf_count = 0;
  Hash leaf_hash;
  Hash root;
  std::vector<std::pair<Hash, bool>> path;

  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

// A complete binary tree in array-heap layout over the leaf hashes, padded with
// copies of the last one to a width W, a power of two of at least 2. The root
// commits to the top node and the unpadded leaf count; an empty tree's root is
// 32 zero bytes.
class MerkleTree {
 public:
  // Returns the tree over the leaves, in order.
  static MerkleTree from_leaves(std::vector<Hash> leaves);
  // Returns the tree whose leaves are the records' chain hashes, in order.
  static MerkleTree from_records(std::span<const EvolutionRecord> records);

  // Returns the proof of the leaf at `index`, or nothing when index >= leaf_count.
  std::optional<MerkleProof> proof(std::uint64_t index) const;

  const Hash& root() const { return root_; }
  std::uint64_t leaf_count() const { return leaves_.size(); }
  const std::vector<Hash>& leaves() const { return leaves_; }
  // The 2W-1 nodes: entry 0 the top, children of i at 2i+1 and 2i+2.
  const std::vector<Hash>& nodes() const { return nodes_; }

 private:
  MerkleTree() = default;

  std::vector<Hash> nodes_;
  std::vector<Hash> leaves_;
  Hash root_;
};

// The result of a successful chain verification; both flags are always true.
struct ChainVerification {
  std::uint64_t records_checked = 0;
  bool chain_valid = true;
  bool continuity_valid = true;

  friend bool operator==(const ChainVerification&, const ChainVerification&) = default;
};

namespace merkle {

// Returns SHA-256 of 0x00 followed by the leaf.
Hash hash_leaf(const Hash& leaf);
// Returns SHA-256 of 0x01, left, right.
Hash hash_pair(const Hash& left, const Hash& right);
// Returns SHA-256 of 0x02, the count as 8 bytes little-endian, top.
Hash commit_root(std::uint64_t leaf_count, const Hash& top);

// Returns success when the proof leads to `expected_root`, else MerkleProofFailed.
// The proof's own `root` is not read.
std::expected<void, EngineError> verify_proof(const MerkleProof& proof, const Hash& expected_root);

// Returns the count of records whose chain hashes, recomputed from `genesis` on,
// match the stored ones and whose state hashes link up; else ChainVerificationFailed
// or StateContinuityFailed naming the first failing record.
std::expected<ChainVerification, EngineError> verify_chain(std::span<const EvolutionRecord> records,
                                                           const Hash& genesis);

// Returns success when the first record starts from `initial_state_hash` and the
// state hashes link up, else StateContinuityFailed.
std::expected<void, EngineError> verify_state_continuity(std::span<const EvolutionRecord> records,
                                                         const Hash& initial_state_hash);

// Returns verify_chain's result when state continuity holds too, else the first error.
std::expected<ChainVerification, EngineError> verify_chain_and_continuity(
    std::span<const EvolutionRecord> records, const Hash& genesis, const Hash& initial_state_hash);

// Returns the state that re-applying every record to `initial` yields. The records
// must first pass verify_chain from `genesis`; then each replayed record must
// reproduce the stored prior, resulting and chain hashes. Else the first error.
std::expected<KnowledgeState, EngineError> reconstruct_state(
    const KnowledgeState& initial, std::span<const EvolutionRecord> records, const Hash& genesis);

}  // namespace merkle
}  // namespace korvale
