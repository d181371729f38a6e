#include "korvale/merkle.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"

namespace korvale {
namespace {

Hash filled(std::uint8_t byte) {
  Hash h;
  h.bytes.fill(byte);
  return h;
}

Hash hex(std::string_view text) { return Hash::from_hex(text).value(); }

std::vector<Hash> leaves_of(std::size_t n) {
  std::vector<Hash> leaves;
  for (std::size_t i = 0; i < n; ++i) leaves.push_back(filled(static_cast<std::uint8_t>(i)));
  return leaves;
}

std::string proof_failure(const MerkleProof& proof, const Hash& root) {
  auto result = merkle::verify_proof(proof, root);
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), ErrorKind::MerkleProofFailed);
  return result.error().display();
}

TEST(MerkleTree, KnownVectors) {
  EXPECT_EQ(merkle::hash_leaf(Hash{}),
            hex("7f9c9e31ac8256ca2f258583df262dbc7d6f68f2a03043d5c99a4ae5a7396ce9"));
  EXPECT_EQ(MerkleTree::from_leaves({Hash{}}).root(),
            hex("5e66eb7011d0861081547e28e5614cac2002b2edec91589493a1dea004949ac0"));
  EXPECT_EQ(MerkleTree::from_leaves(leaves_of(3)).root(),
            hex("3cf9b4453d9774b81c8764462002bd97117df83aae09a3a23c06e0542ce1caf4"));
}

TEST(MerkleTree, Empty) {
  MerkleTree tree = MerkleTree::from_records({});
  EXPECT_EQ(tree.root(), Hash{});
  EXPECT_EQ(tree.leaf_count(), 0u);
  EXPECT_EQ(tree.nodes(), std::vector<Hash>{Hash{}});
  EXPECT_FALSE(tree.proof(0).has_value());
}

TEST(MerkleTree, OneLeafIsPairedWithItself) {
  const Hash leaf = filled(7);
  const Hash hashed = merkle::hash_leaf(leaf);
  MerkleTree tree = MerkleTree::from_leaves({leaf});
  const Hash top = merkle::hash_pair(hashed, hashed);
  EXPECT_EQ(tree.nodes(), (std::vector{top, hashed, hashed}));
  EXPECT_EQ(tree.root(), merkle::commit_root(1, top));
  EXPECT_EQ(tree.leaves(), std::vector{leaf});
  auto proof = tree.proof(0);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(*proof, (MerkleProof{0, 1, leaf, tree.root(), {{hashed, false}}}));
  EXPECT_FALSE(tree.proof(1).has_value());
}

TEST(MerkleTree, ThreeLeavesPadWithTheLastAndCommitToTheCount) {
  MerkleTree three = MerkleTree::from_leaves(leaves_of(3));
  ASSERT_EQ(three.nodes().size(), 7u);
  EXPECT_EQ(three.nodes()[6], three.nodes()[5]);
  std::vector<Hash> four = leaves_of(3);
  four.push_back(four.back());
  MerkleTree padded = MerkleTree::from_leaves(four);
  EXPECT_EQ(padded.nodes()[0], three.nodes()[0]);
  EXPECT_NE(padded.root(), three.root());
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(three.proof(i)->path.size(), 2u);
}

TEST(MerkleTree, EveryProofVerifies) {
  for (std::size_t n = 1; n <= 17; ++n) {
    MerkleTree tree = MerkleTree::from_leaves(leaves_of(n));
    const std::size_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 8 ? 3 : n <= 16 ? 4 : 5;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto proof = tree.proof(i);
      ASSERT_TRUE(proof.has_value());
      EXPECT_EQ(proof->path.size(), depth) << n;
      EXPECT_EQ(proof->leaf_hash, filled(static_cast<std::uint8_t>(i)));
      EXPECT_EQ(proof_failure(*proof, tree.root()), "ok") << n << " " << i;
    }
    EXPECT_FALSE(tree.proof(n).has_value());
  }
}

TEST(MerkleTree, FiveLeavesProofDirections) {
  auto proof = MerkleTree::from_leaves(leaves_of(5)).proof(4);
  ASSERT_TRUE(proof.has_value());
  ASSERT_EQ(proof->path.size(), 3u);
  EXPECT_FALSE(proof->path[0].second);
  EXPECT_FALSE(proof->path[1].second);
  EXPECT_TRUE(proof->path[2].second);
}

TEST(VerifyProof, Failures) {
  MerkleTree tree = MerkleTree::from_leaves(leaves_of(5));
  const MerkleProof valid = *tree.proof(1);
  const Hash other_root = filled(0xab);
  auto with = [&](auto edit) {
    MerkleProof p = valid;
    edit(p);
    return p;
  };
  auto root_message = [](const Hash& computed, const Hash& expected) {
    return "merkle proof verification failed: computed root " + computed.to_hex() +
           " does not match expected root " + expected.to_hex();
  };
  const MerkleProof six = with([](MerkleProof& p) { p.leaf_count = 6; });
  const MerkleProof other_leaf = with([](MerkleProof& p) { p.leaf_hash.bytes[0] ^= 1; });
  struct Case {
    MerkleProof proof;
    Hash root;
    std::string message;
  };
  const Case cases[] = {
      {with([](MerkleProof& p) {
         p.leaf_count = 0;
         p.path.clear();
       }),
       tree.root(), "merkle proof verification failed: proof claims a tree with no leaves"},
      {with([](MerkleProof& p) { p.leaf_index = 5; }), tree.root(),
       "merkle proof verification failed: leaf_index 5 is outside a tree of 5 leaves"},
      {with([](MerkleProof& p) { p.leaf_count = 4; }), tree.root(),
       "merkle proof verification failed: path length 3 does not match the depth 2 implied by "
       "4 leaves"},
      {with([](MerkleProof& p) { p.path.pop_back(); }), tree.root(),
       "merkle proof verification failed: path length 2 does not match the depth 3 implied by "
       "5 leaves"},
      {with([](MerkleProof& p) { p.path[0].second = !p.path[0].second; }), tree.root(),
       "merkle proof verification failed: path direction at level 0 contradicts leaf_index 1"},
      {with([](MerkleProof& p) { p.path[2].second = true; }), tree.root(),
       "merkle proof verification failed: path direction at level 2 contradicts leaf_index 1"},
      {valid, other_root, root_message(tree.root(), other_root)},
      // The count is part of the commitment.
      {six, tree.root(), root_message(merkle::commit_root(6, tree.nodes()[0]), tree.root())},
  };
  for (const Case& c : cases) EXPECT_EQ(proof_failure(c.proof, c.root), c.message);
  EXPECT_NE(proof_failure(other_leaf, tree.root()).find("computed root"), std::string::npos);
}

TEST(VerifyProof, ReadsTheExpectedRootNotItsOwn) {
  MerkleTree tree = MerkleTree::from_leaves(leaves_of(3));
  MerkleProof proof = *tree.proof(2);
  proof.root = filled(0xee);
  EXPECT_EQ(proof_failure(proof, tree.root()), "ok");
}

// The deepest possible claim: 64 levels, each direction bit taken from the index.
TEST(VerifyProof, LargestLeafCount) {
  MerkleProof proof;
  proof.leaf_count = std::numeric_limits<std::uint64_t>::max();
  proof.leaf_index = proof.leaf_count - 1;
  for (int level = 0; level < 64; ++level) {
    proof.path.emplace_back(Hash{}, ((proof.leaf_index >> level) & 1) != 0);
  }
  EXPECT_NE(proof_failure(proof, Hash{}).find("computed root "), std::string::npos);
  proof.path.pop_back();
  EXPECT_EQ(proof_failure(proof, Hash{}),
            "merkle proof verification failed: path length 63 does not match the depth 64 "
            "implied by 18446744073709551615 leaves");
}

}  // namespace
}  // namespace korvale
