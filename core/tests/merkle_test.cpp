/*
 * Tests for a binary Merkle tree over 32-byte hashes and for checking and replaying chains of
 * evolution records. The tree hashes each leaf and pads each level by repeating its last node. The
 * published root commits the leaf count as well as the top node. Proof tests compare the exact
 * error text, which fixes the order of the checks in verify_proof. The chain tests build six
 * honest records with chain_of, then alter them. rechain re-forges the stored hashes so that
 * continuity and replay checks can be reached behind an intact chain hash.
 */
#include "korvale/merkle.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "korvale/operations.h"
#include "korvale/serialization.h"
#include "test_util.h"

namespace korvale {
namespace {

// Sets every byte of the hash to `byte`, which gives distinct and readable test leaves.
Hash filled(std::uint8_t byte) {
  Hash h;
  h.bytes.fill(byte);
  return h;
}

// Calls value() with no error branch, so only well-formed hex literals are passed in.
Hash hex(std::string_view text) { return Hash::from_hex(text).value(); }

// Leaf i is filled(i). The byte cast would wrap above 256 leaves, but these tests use at most 17,
// so the leaves stay distinct.
std::vector<Hash> leaves_of(std::size_t n) {
  std::vector<Hash> leaves;
  for (std::size_t i = 0; i < n; ++i) leaves.push_back(filled(static_cast<std::uint8_t>(i)));
  return leaves;
}

// Returns "ok" on success, otherwise the display text. On failure it also checks that the error
// kind is MerkleProofFailed, so every message compared below comes from that one kind.
std::string proof_failure(const MerkleProof& proof, const Hash& root) {
  auto result = merkle::verify_proof(proof, root);
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), ErrorKind::MerkleProofFailed);
  return result.error().display();
}

TEST(MerkleTree, KnownVectors) {
  // Fixed expected values for the leaf hash, a one-leaf root and a three-leaf root. Any change to
  // the hashing or padding scheme breaks these values.
  EXPECT_EQ(merkle::hash_leaf(Hash{}),
            hex("7f9c9e31ac8256ca2f258583df262dbc7d6f68f2a03043d5c99a4ae5a7396ce9"));
  EXPECT_EQ(MerkleTree::from_leaves({Hash{}}).root(),
            hex("5e66eb7011d0861081547e28e5614cac2002b2edec91589493a1dea004949ac0"));
  EXPECT_EQ(MerkleTree::from_leaves(leaves_of(3)).root(),
            hex("3cf9b4453d9774b81c8764462002bd97117df83aae09a3a23c06e0542ce1caf4"));
}

TEST(MerkleTree, Empty) {
  MerkleTree tree = MerkleTree::from_records({});
  // With no records the root is the all-zero hash, and the node array still holds one zero entry.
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
  // Nodes are stored top first, with the leaf slots last. A single leaf fills both slots of the
  // bottom level.
  EXPECT_EQ(tree.nodes(), (std::vector{top, hashed, hashed}));
  // root() is not nodes()[0]. It is the top node passed through commit_root together with the leaf
  // count.
  EXPECT_EQ(tree.root(), merkle::commit_root(1, top));
  EXPECT_EQ(tree.leaves(), std::vector{leaf});
  auto proof = tree.proof(0);
  ASSERT_TRUE(proof.has_value());
  // The proof holds the raw leaf rather than its hashed form. For index 0 the single step's flag
  // is false, matching bit 0 of the index.
  EXPECT_EQ(*proof, (MerkleProof{0, 1, leaf, tree.root(), {{hashed, false}}}));
  EXPECT_FALSE(tree.proof(1).has_value());
}

TEST(MerkleTree, ThreeLeavesPadWithTheLastAndCommitToTheCount) {
  MerkleTree three = MerkleTree::from_leaves(leaves_of(3));
  // 3 leaves are padded to 4 slots, with 3 internal nodes above them, giving 7 nodes.
  ASSERT_EQ(three.nodes().size(), 7u);
  EXPECT_EQ(three.nodes()[6], three.nodes()[5]);
  std::vector<Hash> four = leaves_of(3);
  four.push_back(four.back());
  MerkleTree padded = MerkleTree::from_leaves(four);
  // Padding by hand to 4 leaves gives the same top node, but a different root, because commit_root
  // receives the count 4 instead of 3.
  EXPECT_EQ(padded.nodes()[0], three.nodes()[0]);
  EXPECT_NE(padded.root(), three.root());
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(three.proof(i)->path.size(), 2u);
}

TEST(MerkleTree, EveryProofVerifies) {
  for (std::size_t n = 1; n <= 17; ++n) {
    MerkleTree tree = MerkleTree::from_leaves(leaves_of(n));
    // Path length is ceil(log2 n) with a minimum of 1. For example, n = 5 pads to 8, giving depth
    // 3, and n = 1 still has one level because the leaf is paired with itself.
    const std::size_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 8 ? 3 : n <= 16 ? 4 : 5;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto proof = tree.proof(i);
      ASSERT_TRUE(proof.has_value());
      EXPECT_EQ(proof->path.size(), depth) << n;
      EXPECT_EQ(proof->leaf_hash, filled(static_cast<std::uint8_t>(i)));
      EXPECT_EQ(proof_failure(*proof, tree.root()), "ok") << n << " " << i;
    }
    // An index equal to the count is past the end, so no proof is produced.
    EXPECT_FALSE(tree.proof(n).has_value());
  }
}

TEST(MerkleTree, FiveLeavesProofDirections) {
  auto proof = MerkleTree::from_leaves(leaves_of(5)).proof(4);
  ASSERT_TRUE(proof.has_value());
  ASSERT_EQ(proof->path.size(), 3u);
  // Each flag is bit `level` of the index. Index 4 is 100 in binary, so the flags are false,
  // false, true. At level 0 the sibling is the padding copy of leaf 4.
  EXPECT_FALSE(proof->path[0].second);
  EXPECT_FALSE(proof->path[1].second);
  EXPECT_TRUE(proof->path[2].second);
}

TEST(VerifyProof, Failures) {
  MerkleTree tree = MerkleTree::from_leaves(leaves_of(5));
  // The proof for index 1 in a 5-leaf tree has 3 steps. Each case below alters one field of a copy
  // of it, through `with`.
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
  // With count 6 the depth is still 3 and the directions still fit, so the only failure is the
  // root, computed as commit_root(6, top).
  const MerkleProof six = with([](MerkleProof& p) { p.leaf_count = 6; });
  const MerkleProof other_leaf = with([](MerkleProof& p) { p.leaf_hash.bytes[0] ^= 1; });
  struct Case {
    MerkleProof proof;
    Hash root;
    std::string message;
  };
  // Listed in the order verify_proof checks them: zero count, index range, path length against the
  // depth, direction bits, then the root. Index 1 has bit 0 set and bit 2 clear, which is why
  // flipping level 0 or setting level 2 fails.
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
  // A flipped leaf byte changes the computed root in a way the test does not predict, so only the
  // start of the message is checked.
  EXPECT_NE(proof_failure(other_leaf, tree.root()).find("computed root"), std::string::npos);
}

TEST(VerifyProof, ReadsTheExpectedRootNotItsOwn) {
  MerkleTree tree = MerkleTree::from_leaves(leaves_of(3));
  MerkleProof proof = *tree.proof(2);
  // The proof's own root field is ignored. Only the root argument is compared.
  proof.root = filled(0xee);
  EXPECT_EQ(proof_failure(proof, tree.root()), "ok");
}

// The deepest possible claim: 64 levels, each direction bit taken from the index.
TEST(VerifyProof, LargestLeafCount) {
  // A count of 2^64 - 1 implies depth 64. Zero siblings pass every structural check and fail only
  // on the root comparison, which shows the depth is computed without overflow.
  MerkleProof proof;
  proof.leaf_count = std::numeric_limits<std::uint64_t>::max();
  proof.leaf_index = proof.leaf_count - 1;
  for (int level = 0; level < 64; ++level) {
    proof.path.emplace_back(Hash{}, ((proof.leaf_index >> level) & 1) != 0);
  }
  EXPECT_NE(proof_failure(proof, Hash{}).find("computed root "), std::string::npos);
  // Dropping one step leaves 63 levels against the 64 required.
  proof.path.pop_back();
  EXPECT_EQ(proof_failure(proof, Hash{}),
            "merkle proof verification failed: path length 63 does not match the depth 64 "
            "implied by 18446744073709551615 leaves");
}

const ConceptId kAlpha = testing::id<ConceptId>("00000000-0000-4000-8000-00000000000a");
const ConceptId kBeta = testing::id<ConceptId>("00000000-0000-4000-8000-00000000000b");

// The definition is derived from the term, and the creation time is fixed, so the same concept
// always produces the same hashes.
Concept concept_(const ConceptId& cid, std::string term) {
  Concept c;
  c.id = cid;
  c.term = term;
  c.definition = term + " is a letter";
  c.created_at = testing::jan2();
  return c;
}

// Applies the operations in turn to `initial`, one second apart, chaining from
// the zero genesis.
struct Chain {
  // The state before the first operation, kept so that replay can start from it.
  KnowledgeState initial;
  KnowledgeState state;
  std::vector<EvolutionRecord> records;
};

Chain chain_of(const KnowledgeState& initial, const std::vector<EvolutionOperation>& operations) {
  Chain chain{initial, initial, {}};
  // Starts as the zero hash and then takes each record's chain_hash, so every record is chained to
  // the one before it.
  Hash previous;
  for (const EvolutionOperation& operation : operations) {
    // Each record's time is derived from its index, so record k is stamped differently from record
    // k-1.
    UtcInstant at = testing::jan2(static_cast<std::uint32_t>(chain.records.size()));
    at.seconds += static_cast<std::int64_t>(chain.records.size());
    auto applied =
        chain.state.apply(operation, ApplyCtx{previous, at, OperationSource::SystemEnrichment});
    EXPECT_TRUE(applied.has_value()) << applied.error().display();
    chain.records.push_back(applied->record);
    chain.state = std::move(applied->state);
    previous = chain.records.back().chain_hash;
  }
  return chain;
}

// Record 2 is the Refine on alpha, which the edit tests reach with std::get<op::Refine>. Record 4
// reinforces beta after the Relate at 3, and record 5 retracts alpha.
Chain six_records(const KnowledgeState& initial = {}) {
  Relation supports;
  supports.id = testing::id<RelationId>("00000000-0000-4000-8000-0000000000f1");
  supports.from_concept = kAlpha;
  supports.to_concept = kBeta;
  supports.relation_type = RelationType::Supports;
  return chain_of(initial, {
                               op::Assert{concept_(kAlpha, "alpha")},
                               op::Assert{concept_(kBeta, "beta")},
                               op::Refine{kAlpha, "alpha, the first letter", {{2, "first"}}},
                               op::Relate{supports},
                               op::Reinforce{kBeta, {{4, "again"}}},
                               op::Retract{kAlpha, RetractionReason::UserExplicit},
                           });
}

// Recomputes the stored chain hashes from record `from` on, as a forger would.
void rechain(std::vector<EvolutionRecord>& records, std::size_t from) {
  // Record 0 chains from the zero hash, as chain_of does. Each later record chains from the hash
  // just rewritten before it, so every stored hash from `from` onward is consistent again.
  for (std::size_t i = from; i < records.size(); ++i) {
    records[i].chain_hash =
        operations::recompute_chain_hash(records[i], i == 0 ? Hash{} : records[i - 1].chain_hash);
  }
}

// Works for any result type with a boolean test and error().display(), so proof, chain and replay
// results share one format.
std::string error_text(const auto& result) { return result ? "ok" : result.error().display(); }

std::string mismatch_at(std::size_t index, const Hash& expected, const Hash& got) {
  return "chain verification failed at record index " + std::to_string(index) +
         ": chain_hash mismatch: expected " + expected.to_hex() + ", got " + got.to_hex();
}

std::string continuity_at(std::size_t index, const Hash& expected, const Hash& got) {
  return "state continuity failed at record index " + std::to_string(index) +
         ": expected prior_state_hash " + expected.to_hex() + ", got " + got.to_hex();
}

TEST(VerifyChain, EmptyList) {
  // No records gives a count of 0 with both flags set.
  EXPECT_EQ(merkle::verify_chain({}, Hash{}), (ChainVerification{0, true, true}));
  // With nothing to compare, continuity passes whatever initial hash is given.
  EXPECT_TRUE(merkle::verify_state_continuity({}, filled(1)).has_value());
  EXPECT_EQ(merkle::verify_chain_and_continuity({}, Hash{}, filled(1)),
            (ChainVerification{0, true, true}));
  KnowledgeState initial;
  initial.concepts[kAlpha] = concept_(kAlpha, "alpha");
  initial.cached_hash = filled(9);
  // Replaying no records returns the initial state as it is, including the cached hash that was
  // set by hand.
  auto replayed = merkle::reconstruct_state(initial, {}, Hash{});
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->concepts, initial.concepts);
  EXPECT_EQ(replayed->cached_hash, initial.cached_hash);
}

TEST(VerifyChain, HonestChainPassesAllThree) {
  Chain chain = six_records();
  const Hash empty_hash = serialization::state_hash(KnowledgeState{});
  EXPECT_EQ(merkle::verify_chain(chain.records, Hash{}), (ChainVerification{6, true, true}));
  EXPECT_EQ(merkle::verify_chain_and_continuity(chain.records, Hash{}, empty_hash),
            (ChainVerification{6, true, true}));
  auto replayed = merkle::reconstruct_state(KnowledgeState{}, chain.records, Hash{});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().display();
  EXPECT_EQ(replayed->concepts, chain.state.concepts);
  EXPECT_EQ(replayed->relations, chain.state.relations);
  EXPECT_EQ(replayed->structure, chain.state.structure);
  // The replayed final state hashes to the value stored in the last record.
  EXPECT_EQ(replayed->state_hash(), chain.records.back().resulting_state_hash);
  // Every record is also in the Merkle tree over the chain.
  MerkleTree tree = MerkleTree::from_records(chain.records);
  for (std::uint64_t i = 0; i < chain.records.size(); ++i) {
    // from_records uses each record's chain_hash as its leaf.
    EXPECT_EQ(tree.proof(i)->leaf_hash, chain.records[i].chain_hash);
    EXPECT_EQ(error_text(merkle::verify_proof(*tree.proof(i), tree.root())), "ok");
  }
}

TEST(VerifyChain, RecordIdIsNotCovered) {
  Chain chain = six_records();
  // The record id is outside the chain hash, so changing it passes both chain verification and
  // replay.
  chain.records[2].id = RecordId::new_v4();
  EXPECT_EQ(error_text(merkle::verify_chain(chain.records, Hash{})), "ok");
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, chain.records, Hash{})), "ok");
}

// A record altered in any hashed field under its kept chain hash is refused by
// chain verification and by replay alike, at its own index, before any replay.
TEST(VerifyChain, AlteredHashedFieldIsRefusedByBoth) {
  const Chain chain = six_records();
  using Edit = std::function<void(EvolutionRecord&)>;
  const std::pair<const char*, Edit> edits[] = {
      {"operation",
       [](EvolutionRecord& r) { std::get<op::Refine>(r.operation).new_definition += "!"; }},
      {"operation evidence",
       [](EvolutionRecord& r) { std::get<op::Refine>(r.operation).evidence.clear(); }},
      {"timestamp", [](EvolutionRecord& r) { r.timestamp.nanos += 1; }},
      {"source", [](EvolutionRecord& r) { r.source = OperationSource::UserExplicit; }},
      {"prior_state_hash", [](EvolutionRecord& r) { r.prior_state_hash.bytes[0] ^= 1; }},
      {"resulting_state_hash", [](EvolutionRecord& r) { r.resulting_state_hash.bytes[31] ^= 1; }},
      {"agm_type", [](EvolutionRecord& r) { r.justification.agm_type = AgmType::Contraction; }},
      {"minimality_score", [](EvolutionRecord& r) { r.justification.minimality_score += 0.125; }},
      {"content_shift_score",
       [](EvolutionRecord& r) {
         // Switches between nullopt and 0.5, so the field changes whatever value it held.
         r.justification.content_shift_score =
             r.justification.content_shift_score ? std::nullopt : std::optional(0.5);
       }},
      {"structure_delta_score",
       [](EvolutionRecord& r) { r.justification.structure_delta_score = 0.25; }},
      {"evidence_refs",
       [](EvolutionRecord& r) {
         r.justification.evidence_refs.push_back({9, "forged"});
       }},
  };
  // Record 2 is edited without rechaining. The expected text gives the hash recomputed from the
  // edited record and record 1's stored hash, against record 2's untouched stored hash.
  for (const auto& [field, edit] : edits) {
    std::vector<EvolutionRecord> records = chain.records;
    edit(records[2]);
    // Guards against an edit that leaves the record equal, which would make the expectations
    // meaningless.
    ASSERT_NE(records[2], chain.records[2]) << field;
    const std::string expected =
        mismatch_at(2, operations::recompute_chain_hash(records[2], records[1].chain_hash),
                    records[2].chain_hash);
    EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})), expected) << field;
    EXPECT_EQ(error_text(merkle::reconstruct_state({}, records, Hash{})), expected) << field;
  }
}

TEST(VerifyChain, RemovedOrSwappedRecordIsRefusedByBoth) {
  const Chain chain = six_records();
  std::vector<EvolutionRecord> removed = chain.records;
  // After removing record 3, the old record 4 sits at index 3. Its stored hash was built on the
  // removed record, so the mismatch appears at 3.
  removed.erase(removed.begin() + 3);
  std::vector<EvolutionRecord> swapped = chain.records;
  // Record 0 is unchanged, so the first mismatch after swapping records 1 and 4 is at index 1.
  std::swap(swapped[1], swapped[4]);
  for (const auto* records : {&removed, &swapped}) {
    const std::size_t moved = records == &removed ? 3 : 1;
    const std::string expected = mismatch_at(
        moved,
        operations::recompute_chain_hash((*records)[moved], (*records)[moved - 1].chain_hash),
        (*records)[moved].chain_hash);
    EXPECT_EQ(error_text(merkle::verify_chain(*records, Hash{})), expected);
    EXPECT_EQ(error_text(merkle::reconstruct_state({}, *records, Hash{})), expected);
  }
}

TEST(VerifyChain, ChainHashesBeforeLinks) {
  Chain chain = six_records();
  // A stored chain hash altered at record 3: record 4 would fail too, unreached.
  std::vector<EvolutionRecord> records = chain.records;
  // The recomputed hash at 3 equals the original, so the message pairs the original hash with the
  // altered one.
  records[3].chain_hash.bytes[5] ^= 0x10;
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})),
            mismatch_at(3, chain.records[3].chain_hash, records[3].chain_hash));

  // A broken link between records 1 and 2, with the chain hashes forged to match.
  records = chain.records;
  records[2].prior_state_hash = filled(0x22);
  // With the chain hashes rewritten, only the link check can catch the altered prior_state_hash.
  // That shows verify_chain checks links as well as hashes.
  rechain(records, 2);
  const std::string broken_link =
      continuity_at(2, records[1].resulting_state_hash, records[2].prior_state_hash);
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})), broken_link);
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, records, Hash{})), broken_link);

  // A chain-hash mismatch later in the list wins over the earlier broken link.
  records[4].chain_hash.bytes[0] ^= 1;
  // All chain hashes are checked before any link is checked, so index 4 is reported even though
  // the link break at 2 comes first.
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})),
            mismatch_at(4, operations::recompute_chain_hash(records[4], records[3].chain_hash),
                        records[4].chain_hash));
}

TEST(VerifyChain, ContinuityFromTheInitialState) {
  Chain chain = six_records();
  const Hash empty_hash = serialization::state_hash(KnowledgeState{});
  const Hash other = filled(0x33);
  // The first record's prior_state_hash must equal the given initial hash. The message calls the
  // given hash "expected" and the record's hash "got".
  EXPECT_EQ(error_text(merkle::verify_state_continuity(chain.records, empty_hash)), "ok");
  EXPECT_EQ(error_text(merkle::verify_state_continuity(chain.records, other)),
            continuity_at(0, other, empty_hash));
  EXPECT_EQ(error_text(merkle::verify_chain_and_continuity(chain.records, Hash{}, other)),
            continuity_at(0, other, empty_hash));

  // A chain-hash mismatch wins over a wrong first prior state hash.
  std::vector<EvolutionRecord> records = chain.records;
  // The mismatch at 5 is reported ahead of the continuity failure at record 0.
  records[5].chain_hash = Hash{};
  EXPECT_EQ(error_text(merkle::verify_chain_and_continuity(records, Hash{}, other)),
            mismatch_at(5, chain.records[5].chain_hash, Hash{}));

  // A broken link is reported by continuity alone, too.
  records = chain.records;
  // Without rechaining, only the link between records 3 and 4 is tested here.
  records[4].prior_state_hash = other;
  EXPECT_EQ(error_text(merkle::verify_state_continuity(records, empty_hash)),
            continuity_at(4, records[3].resulting_state_hash, other));
}

TEST(ReconstructState, ChainMadeOnAnotherState) {
  KnowledgeState imported;
  imported.concepts[kBeta] = concept_(kBeta, "gamma");
  Chain chain = chain_of(imported, {op::Assert{concept_(kAlpha, "alpha")}});
  const Hash empty_hash = serialization::state_hash(KnowledgeState{});
  const Hash imported_hash = serialization::state_hash(imported);
  // verify_chain does not compare the first record's prior hash with any initial state, so a chain
  // built on another state passes it.
  EXPECT_EQ(error_text(merkle::verify_chain(chain.records, Hash{})), "ok");
  EXPECT_EQ(error_text(merkle::verify_state_continuity(chain.records, empty_hash)),
            continuity_at(0, empty_hash, imported_hash));
  // Replay names the record's hash as the expected one.
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, chain.records, Hash{})),
            continuity_at(0, imported_hash, empty_hash));
  // Starting replay from the state the chain was made on succeeds.
  auto replayed = merkle::reconstruct_state(imported, chain.records, Hash{});
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->concepts, chain.state.concepts);
}

TEST(ReconstructState, ReplayMustReproduceTheRecord) {
  const Chain chain = six_records();
  // A forged score with forged chain hashes passes chain verification, but the
  // replayed justification differs.
  std::vector<EvolutionRecord> records = chain.records;
  // Replay rebuilds the justification itself, so the chain hash it produces is the honest one from
  // chain_of, while the stored hash is the forged one.
  records[2].justification.minimality_score += 0.125;
  rechain(records, 2);
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})), "ok");
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, records, Hash{})),
            "chain verification failed at record index 2: replay produced chain_hash " +
                chain.records[2].chain_hash.to_hex() + ", expected " +
                records[2].chain_hash.to_hex());

  // A forged operation that keeps the stored resulting hash: the replayed state
  // differs from it.
  records = chain.records;
  // The stored resulting hash is still the honest one. Replay reaches the state hash check, and it
  // is the state hash that differs.
  std::get<op::Refine>(records[2].operation).new_definition = "alpha, forged";
  rechain(records, 2);
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})), "ok");
  // The replayed state hash is produced independently here by applying the first two honest
  // operations and then the forged Refine.
  Chain forged = chain_of({}, {op::Assert{concept_(kAlpha, "alpha")},
                               op::Assert{concept_(kBeta, "beta")}, records[2].operation});
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, records, Hash{})),
            "hash mismatch: expected " + records[2].resulting_state_hash.to_hex() + ", got " +
                forged.records[2].resulting_state_hash.to_hex());

  // A forged operation that cannot be applied: its own error comes back unchanged.
  records = chain.records;
  // A Refine on an unknown concept cannot be applied, and replay passes the apply error through
  // without wrapping it.
  const ConceptId unknown = testing::id<ConceptId>("00000000-0000-4000-8000-0000000000ff");
  std::get<op::Refine>(records[2].operation).concept_id = unknown;
  rechain(records, 2);
  EXPECT_EQ(error_text(merkle::verify_chain(records, Hash{})), "ok");
  EXPECT_EQ(error_text(merkle::reconstruct_state({}, records, Hash{})),
            "concept not found: " + unknown.to_string());
}

}  // namespace
}  // namespace korvale
