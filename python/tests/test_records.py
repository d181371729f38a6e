"""Record dicts, chain verification, verified replay and Merkle proofs."""
import gc
import re

import pytest

from korvale import PyKnowledgeState

NOTHING = "nothing to verify: this state has no records, so there is no chain to check"
HEX64 = re.compile(r"[0-9a-f]{64}\Z")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\Z")

DETAIL_KEYS = {
    "assert": ["concept_id", "term", "definition"],
    "revise": ["concept_id", "new_definition", "conflict_set", "evidence_count"],
    "retract": ["concept_id", "reason"],
    "relate": ["relation_id", "from_concept", "to_concept", "relation_type"],
    "restructure": ["justification", "old_structure_hash", "new_nodes"],
    "refine": ["concept_id", "new_definition", "evidence_count"],
    "merge": ["concept_ids", "merged_term", "merged_definition", "evidence_count"],
    "reinforce": ["concept_id", "evidence_count"],
    "split": ["concept_id", "new_concepts", "evidence_count"],
}


def test_new_object_has_no_records():
    s = PyKnowledgeState()
    assert s.last_record() is None and s.all_records() == [] and s.record_count() == 0
    for verify in (s.verify_chain, s.verify_chain_and_continuity):
        with pytest.raises(ValueError) as e:
            verify()
        assert str(e.value) == NOTHING
    assert s.reconstruct() is True


def test_assert_record_dict():
    record = PyKnowledgeState().apply_assert("alpha", "first").last_record()
    assert list(record) == ["id", "timestamp", "prior_state_hash", "resulting_state_hash",
                            "chain_hash", "operation_type", "operation_details", "source",
                            "justification"]
    assert record["operation_type"] == "assert"
    assert list(record["operation_details"]) == ["concept_id", "term", "definition"]
    assert record["source"] == "UserExplicit"
    assert record["justification"] == {"agm_type": "Expansion", "minimality_score": 1.0,
                                       "content_shift_score": 1.0, "structure_delta_score": None}
    assert list(record["justification"]) == ["agm_type", "minimality_score",
                                             "content_shift_score", "structure_delta_score"]


def test_every_record_dict_has_its_shape(chain):
    records = chain.all_records()
    assert chain.record_count() == len(records) == 11
    assert chain.last_record() == records[-1]
    for r in records:
        assert UUID.match(r["id"]) and TIME.match(r["timestamp"])
        for key in ("prior_state_hash", "resulting_state_hash", "chain_hash"):
            assert HEX64.match(r[key])
        assert list(r["operation_details"]) == DETAIL_KEYS[r["operation_type"]]
        assert type(r["justification"]["minimality_score"]) is float
    for before, after in zip(records, records[1:]):
        assert before["resulting_state_hash"] == after["prior_state_hash"]
    by_type = {r["operation_type"]: r for r in records}
    assert by_type["retract"]["operation_details"]["reason"] == "UserExplicit"
    assert by_type["split"]["operation_details"]["new_concepts"] == [
        ["alpha two", "one half"], ["gamma two", "other half"]]
    assert by_type["revise"]["justification"]["agm_type"] == "Revision"
    assert by_type["retract"]["justification"]["agm_type"] == "Contraction"
    assert by_type["restructure"]["justification"]["structure_delta_score"] is not None
    # Calls give equal, fresh results and change nothing.
    assert chain.all_records() == records and chain.all_records() is not records


@pytest.mark.parametrize("name", ["all_records", "last_record"])
def test_records_outlive_a_collection_that_extends_their_chain(name):
    """Where the interpreter collects garbage inside allocations, a finalizer may
    extend the very chain whose records are being turned into dicts."""
    base = PyKnowledgeState()
    for i in range(12):
        base = base.apply_assert(f"t{i}", "d")
    method = getattr(PyKnowledgeState, name)
    expected = method(base)

    class Extender:
        def __del__(self):
            s = base
            for i in range(64):
                s = s.apply_assert(f"x{i}", "d")

    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    garbage = Extender()
    garbage.cycle = garbage
    del garbage
    gc.enable()
    gc.set_threshold(1)
    try:
        got = method(base)
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert got == expected


def test_split_record_lists_are_not_accepted_back():
    s = PyKnowledgeState().apply_assert("alpha", "a")
    split = s.apply_split("alpha", [("a", "first"), ("b", "second")])
    pairs = split.last_record()["operation_details"]["new_concepts"]
    assert pairs == [["a", "first"], ["b", "second"]]
    with pytest.raises(TypeError):
        s.apply_split("alpha", pairs)


def test_chain_of_all_operations_verifies(chain):
    assert chain.verify_chain() is True
    assert chain.verify_chain_and_continuity() is True
    assert chain.reconstruct() is True


@pytest.mark.parametrize("name,doc", [
    ("last_record", "Returns the last EvolutionRecord as a dict, or None if no operation has "
                    "been applied."),
    ("all_records", "Returns all evolution records as a list of dicts."),
    ("record_count", "Returns the number of evolution records in the chain."),
    ("verify_chain", "Verify the chain hash integrity of all accumulated records.\n"
                     "Returns True if valid, raises ValueError on failure."),
    ("verify_chain_and_continuity", "Verify both chain integrity and state continuity.\n"
                                    "Returns True if valid, raises ValueError on failure."),
    ("reconstruct", "Reconstruct state from all accumulated records and verify chain "
                    "integrity.\nReturns True if reconstruction matches current state, raises "
                    "ValueError on failure."),
    ("merkle_root", "Build a Merkle tree from accumulated records and return the root hash."),
])
def test_no_argument_methods(name, doc):
    method = getattr(PyKnowledgeState, name)
    assert method.__text_signature__ == "($self)" and method.__doc__ == doc
    with pytest.raises(TypeError):
        method(PyKnowledgeState(), 1)


def test_merkle_method_signatures():
    k = PyKnowledgeState
    assert k.merkle_proof.__text_signature__ == "($self, index)"
    assert k.merkle_proof.__doc__ == (
        "Generate a Merkle inclusion proof for a record at the given index.\n"
        "Returns a dict with leaf_index, leaf_hash, path (list of [hash, is_left] pairs), "
        "and root.")
    assert k.verify_merkle_proof.__text_signature__ == "($self, proof_dict)"
    assert k.verify_merkle_proof.__doc__ == (
        "Verify a Merkle inclusion proof against the current tree root.\n"
        "Takes a proof dict (from merkle_proof()) and returns True if valid.")


# Merkle proofs

def test_merkle_of_an_object_without_records():
    s = PyKnowledgeState()
    assert s.merkle_root() == "0" * 64
    with pytest.raises(ValueError) as e:
        s.merkle_proof(0)
    assert str(e.value) == "index 0 out of range"


def test_every_record_has_a_valid_proof(chain):
    records = chain.all_records()
    root = chain.merkle_root()
    for i, record in enumerate(records):
        proof = chain.merkle_proof(i)
        assert list(proof) == ["leaf_index", "leaf_count", "leaf_hash", "root", "path"]
        assert (proof["leaf_index"], proof["leaf_count"]) == (i, 11)
        assert proof["leaf_hash"] == record["chain_hash"] and proof["root"] == root
        assert len(proof["path"]) == 4
        assert all(type(step) is tuple and HEX64.match(step[0]) and type(step[1]) is bool
                   for step in proof["path"])
        assert chain.verify_merkle_proof(proof) is True
        assert chain.verify_merkle_proof(proof_dict=dict(proof, extra="ignored")) is True
    with pytest.raises(ValueError) as e:
        chain.merkle_proof(index=11)
    assert str(e.value) == "index 11 out of range"
    with pytest.raises(OverflowError):
        chain.merkle_proof(-1)
    with pytest.raises(TypeError) as e:
        chain.merkle_proof("0")
    assert str(e.value).startswith("argument 'index': ")


def test_proof_indices_at_the_limits_of_64_bits(chain):
    with pytest.raises(ValueError) as e:
        chain.merkle_proof(2**64 - 1)
    assert str(e.value) == "index 18446744073709551615 out of range"
    with pytest.raises(OverflowError):
        chain.merkle_proof(2**64)
    assert chain.merkle_proof(True) == chain.merkle_proof(1)


def test_path_lengths():
    one = PyKnowledgeState().apply_assert("a", "1")
    assert [s[1] for s in one.merkle_proof(0)["path"]] == [False]
    three = one.apply_assert("b", "2").apply_assert("c", "3")
    assert all(len(three.merkle_proof(i)["path"]) == 2 for i in range(3))


def test_proof_of_another_tree_is_refused():
    shorter = PyKnowledgeState().apply_assert("a", "1").apply_assert("b", "2")
    longer = shorter.apply_assert("c", "3")
    proof = shorter.merkle_proof(1)
    with pytest.raises(ValueError) as e:
        longer.verify_merkle_proof(proof)
    assert str(e.value) == (f"proof is for a different tree: proof root {shorter.merkle_root()} "
                            f"does not match this state's root {longer.merkle_root()}")


def check(s, proof, error, message):
    with pytest.raises(error) as e:
        s.verify_merkle_proof(proof)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


MISSING_LEAF_COUNT = ("missing leaf_count: this proof predates the leaf-count commitment and "
                      "cannot verify against a current root")


def test_proof_dict_checks_in_order(chain):
    good = chain.merkle_proof(5)
    root = chain.merkle_root()
    as_lists = dict(good, path=[list(step) for step in good["path"]])
    cases = [
        (without(good, "leaf_hash"), ValueError, "missing leaf_hash"),
        (dict(good, leaf_hash=None), TypeError,
         "'NoneType' object cannot be converted to 'PyString'"),
        (dict(good, leaf_hash="0" * 63), ValueError,
         "invalid leaf_hash: expected 64 hex chars, got 63"),
        (dict(good, leaf_hash="zz" + "0" * 62, leaf_index=None), ValueError,
         "invalid leaf_hash: invalid hex at position 0: invalid digit found in string"),
        (without(good, "leaf_index"), ValueError, "missing leaf_index"),
        (dict(good, leaf_index=None), TypeError,
         "'NoneType' object cannot be interpreted as an integer"),
        (dict(good, leaf_index=-1), OverflowError, None),
        (dict(good, leaf_index=2**64), OverflowError, None),
        (without(good, "root"), ValueError, "missing root"),
        (dict(good, root=None), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        (dict(good, root=b"x"), TypeError, "'bytes' object cannot be converted to 'PyString'"),
        (dict(good, root="0" * 64), ValueError,
         f"proof is for a different tree: proof root {'0' * 64} does not match this state's "
         f"root {root}"),
        (without(good, "path"), ValueError, "missing path"),
        (as_lists, TypeError, "'list' object cannot be converted to 'PyTuple'"),
        (dict(as_lists, root="0" * 64), ValueError,
         f"proof is for a different tree: proof root {'0' * 64} does not match this state's "
         f"root {root}"),
        (dict(good, path="abc"), TypeError, "Can't extract `str` to `Vec`"),
        (dict(good, path=5), TypeError, "'int' object cannot be converted to 'Sequence'"),
        (dict(good, path=None), TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        (dict(good, path=[(h, int(f)) for h, f in good["path"]]), TypeError,
         "'int' object cannot be converted to 'PyBool'"),
        (dict(good, path=[good["path"][0] + (1,)]), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (dict(good, path=[("00", True)] + good["path"][1:]), ValueError,
         "invalid hash in path: expected 64 hex chars, got 2"),
        (without(good, "leaf_count"), ValueError, MISSING_LEAF_COUNT),
        (dict(without(good, "leaf_count"), path=[("0", True)]), ValueError,
         "invalid hash in path: expected 64 hex chars, got 1"),
        (dict(good, leaf_count=None), TypeError,
         "'NoneType' object cannot be interpreted as an integer"),
        (dict(good, leaf_count=-1), OverflowError, None),
        (dict(good, leaf_count=2**64), OverflowError, None),
        (dict(good, leaf_count=2**64 - 1), ValueError,
         "merkle proof verification failed: path length 4 does not match the depth 64 implied "
         "by 18446744073709551615 leaves"),
        (dict(good, leaf_index=2**64 - 1), ValueError,
         "merkle proof verification failed: leaf_index 18446744073709551615 is outside a tree "
         "of 11 leaves"),
        (dict(good, leaf_index=True), ValueError,
         "merkle proof verification failed: path direction at level 2 contradicts leaf_index 1"),
        (dict(good, leaf_count=0), ValueError,
         "merkle proof verification failed: proof claims a tree with no leaves"),
        (dict(good, leaf_index=4), ValueError,
         "merkle proof verification failed: path direction at level 0 contradicts leaf_index 4"),
        (dict(good, leaf_index=7), ValueError,
         "merkle proof verification failed: path direction at level 1 contradicts leaf_index 7"),
        (dict(good, leaf_hash=chain.merkle_proof(4)["leaf_hash"]), ValueError, None),
    ]
    for proof, error, message in cases:
        check(chain, proof, error, message)
    assert len(MISSING_LEAF_COUNT) == 106
    check(chain, [good], TypeError,
          "argument 'proof_dict': 'list' object cannot be converted to 'PyDict'")
    assert chain.verify_merkle_proof(good) is True


def test_branches_of_one_parent_keep_their_own_records():
    parent = PyKnowledgeState()
    for i in range(20):
        parent = parent.apply_assert(f"t{i}", "d")
    before = parent.all_records()
    children = [parent.apply_assert(f"child {k}", "d") for k in range(5)]
    grandchild = children[3].apply_assert("grandchild", "d").apply_refine("t0", "e")
    assert parent.all_records() == before
    for k, child in enumerate(children):
        records = child.all_records()
        assert records[:20] == before and len(records) == 21
        assert records[20]["operation_details"]["term"] == f"child {k}"
        assert child.verify_chain_and_continuity() and child.reconstruct()
    assert grandchild.all_records()[:21] == children[3].all_records()
    assert grandchild.record_count() == 23 and grandchild.verify_chain_and_continuity()


def test_two_thousand_asserts_round_trip_through_their_records():
    s = PyKnowledgeState()
    for i in range(2000):
        s = s.apply_assert(f"concept {i}", f"definition {i}")
    back = PyKnowledgeState.from_records_json(s.records_to_json())
    assert back.state_hash() == s.state_hash()
    assert back.record_count() == 2000
    again = PyKnowledgeState.from_records_json(back.records_to_json())
    assert again.state_hash() == s.state_hash() == PyKnowledgeState.from_json(
        s.state_to_json()).state_hash()
