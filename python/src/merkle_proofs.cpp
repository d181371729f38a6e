// The Merkle methods of PyKnowledgeState: the root over the records' chain hashes,
// inclusion proofs as dicts, and their verification against the object's own root.
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "knowledge_state.h"
#include "korvale/merkle.h"
#include "korvale/types.h"

namespace korvale::py {
namespace {

// The tree is rebuilt from every record's chain hash on each call; nothing is cached on the
// object.
Ref merkle_root(const KnowledgeStateObject& self) {
  return text(MerkleTree::from_records(self.records.records()).root().to_hex());
}

Ref merkle_proof(const KnowledgeStateObject& self, std::uint64_t index) {
  // proof yields nothing for an index at or past the record count; with 3 records, index 3 raises
  // ValueError.
  std::optional<MerkleProof> proof = MerkleTree::from_records(self.records.records()).proof(index);
  if (!proof) raise(PyExc_ValueError, "index " + std::to_string(index) + " out of range");
  Ref d = new_dict();
  set_item(d, "leaf_index", integer(proof->leaf_index));
  set_item(d, "leaf_count", integer(proof->leaf_count));
  set_item(d, "leaf_hash", text(proof->leaf_hash.to_hex()));
  set_item(d, "root", text(proof->root.to_hex()));
  // Each step becomes a (hex sibling, is_left) pair, the shape to_path_step reads back in
  // verify_merkle_proof.
  set_item(d, "path", list_of(proof->path, [](const std::pair<Hash, bool>& step) {
             return pair(text(step.first.to_hex()), boolean(step.second));
           }));
  return d;
}

// dict_item yields null for an absent key; the caller supplies the message naming which key was
// missing.
Ref present_item(const Ref& proof, const char* key, const char* missing) {
  Ref item = dict_item(proof, key);
  if (!item) raise(PyExc_ValueError, missing);
  return item;
}

// The reason from Hash::from_hex follows the caller's prefix, e.g. "invalid root: " then the parse
// error.
Hash parse_hash(const std::string& hex, const char* what) {
  std::expected<Hash, std::string> hash = Hash::from_hex(hex);
  if (!hash) raise(PyExc_ValueError, std::string(what) + hash.error());
  return *hash;
}

std::pair<std::string, bool> to_path_step(PyObject* o) {
  auto [sibling, is_left] = to_two_items(o);
  std::string hex = to_text(sibling);
  return {std::move(hex), to_bool(is_left)};
}

// Reads the proof dict key by key, in the order whose first failure is reported.
Ref verify_merkle_proof(const KnowledgeStateObject& self, Ref proof_dict) {
  // The root comparison comes before path and leaf_count are read, so a proof from another state
  // fails with the mismatch message even when those keys are absent or malformed.
  MerkleTree tree = MerkleTree::from_records(self.records.records());
  MerkleProof proof;
  proof.leaf_hash = parse_hash(
      to_text(present_item(proof_dict, "leaf_hash", "missing leaf_hash").get()),
      "invalid leaf_hash: ");
  proof.leaf_index = to_u64(present_item(proof_dict, "leaf_index", "missing leaf_index").get());
  proof.root = parse_hash(to_text(present_item(proof_dict, "root", "missing root").get()),
                          "invalid root: ");
  if (proof.root != tree.root()) {
    raise(PyExc_ValueError, "proof is for a different tree: proof root " + proof.root.to_hex() +
                                " does not match this state's root " + tree.root().to_hex());
  }
  // Every step is converted to a (text, bool) pair first; only then is each hex parsed, so a step
  // that is not a pair is reported before any bad hash.
  auto path = to_list(present_item(proof_dict, "path", "missing path").get(), to_path_step);
  for (const auto& [hex, is_left] : path) {
    proof.path.emplace_back(parse_hash(hex, "invalid hash in path: "), is_left);
  }
  proof.leaf_count = to_u64(present_item(proof_dict, "leaf_count",
                                         "missing leaf_count: this proof predates the "
                                         "leaf-count commitment and cannot verify against a "
                                         "current root")
                                .get());
  // A failed check raises the engine's own error; on success the method returns True, never False.
  std::expected<void, EngineError> valid = merkle::verify_proof(proof, tree.root());
  if (!valid) raise(valid.error());
  return boolean(true);
}

constexpr Signature<U64> kMerkleProof{"PyKnowledgeState.merkle_proof", {"index"}};
constexpr Signature<Dict> kVerifyMerkleProof{"PyKnowledgeState.verify_merkle_proof",
                                             {"proof_dict"}};

const PyMethodDef kMerkleMethods[] = {
    method<merkle_root>("merkle_root",
                        "merkle_root($self)\n--\n\n"
                        "Build a Merkle tree from accumulated records and return the root hash."),
    method<merkle_proof, kMerkleProof>(
        "merkle_proof($self, index)\n--\n\n"
        "Generate a Merkle inclusion proof for a record at the given index.\n"
        "Returns a dict with leaf_index, leaf_hash, path (list of [hash, is_left] pairs), "
        "and root."),
    method<verify_merkle_proof, kVerifyMerkleProof>(
        "verify_merkle_proof($self, proof_dict)\n--\n\n"
        "Verify a Merkle inclusion proof against the current tree root.\n"
        "Takes a proof dict (from merkle_proof()) and returns True if valid."),
};

}  // namespace

std::span<const PyMethodDef> merkle_methods() { return kMerkleMethods; }

}  // namespace korvale::py
