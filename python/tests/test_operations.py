"""The nine operation methods: conversion order, term resolution, the
operations they build, and their messages."""
import inspect

import pytest

from conftest import derive_uuid, raises
from korvale import PyKnowledgeState

EMPTY_STATE_HASH = "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a"


def state_with(*terms):
    s = PyKnowledgeState()
    for term in terms:
        s = s.apply_assert(term, term + " means something")
    return s


def test_assert_makes_a_new_object_and_leaves_the_old_one():
    empty = PyKnowledgeState()
    one = empty.apply_assert("alpha", "first")
    assert empty.concept_count() == 0 and empty.record_count() == 0
    assert one.concept_count() == 1 and one.record_count() == 1
    assert one.concept_terms() == ["alpha"]
    assert one.get_concept_definition("alpha") == "first"
    record = one.last_record()
    assert record["prior_state_hash"] == EMPTY_STATE_HASH
    assert record["resulting_state_hash"] == one.state_hash()
    assert one.verify_chain() is True


def test_two_continuations_of_one_object_are_independent():
    base = state_with("alpha")
    left = base.apply_assert("beta", "b")
    right = base.apply_assert("gamma", "c")
    further = left.apply_assert("delta", "d")
    assert base.record_count() == 1
    assert (left.record_count(), right.record_count(), further.record_count()) == (2, 2, 3)
    assert left.all_records()[:1] == right.all_records()[:1] == base.all_records()
    assert right.all_records()[1]["operation_details"]["term"] == "gamma"
    assert further.all_records()[:2] == left.all_records()
    for s in (left, right, further):
        assert s.verify_chain() and s.reconstruct()
    # Both first assertions on an empty object chain from the genesis value.
    a, b = PyKnowledgeState().apply_assert("a", "1"), PyKnowledgeState().apply_assert("b", "2")
    assert a.verify_chain() and b.verify_chain()


def test_assert_refuses_a_taken_term():
    s = state_with("alpha")
    raises(ValueError, "duplicate term: concept with term 'alpha' already exists",
           lambda: s.apply_assert("alpha", "again"))
    raises(ValueError, "duplicate term: concept with term 'ALPHA' already exists",
           lambda: s.apply_assert("ALPHA", "again"))


def test_terms_resolve_exactly_and_only_to_active_concepts():
    s = state_with("alpha")
    raises(ValueError, "concept not found: Alpha", lambda: s.apply_retract("Alpha"))
    raises(ValueError, "concept not found: alpha ", lambda: s.apply_reinforce("alpha "))
    merged = state_with("alpha", "beta").apply_merge(["alpha", "beta"], "gamma", "both")
    raises(ValueError, "concept not found: alpha", lambda: merged.apply_retract("alpha"))
    assert merged.get_concept_id("alpha") is None
    assert merged.get_concept_definition("alpha") == "alpha means something"


def test_queries_after_retract_and_merge():
    gone = state_with("alpha").apply_retract("alpha")
    assert gone.concept_count() == 0 and gone.is_empty() and gone.record_count() == 2
    merged = state_with("alpha", "beta").apply_merge(["alpha", "beta"], "gamma", "both")
    statuses = merged.concept_statuses()
    assert list(statuses) == sorted(statuses)
    assert [statuses[k]["term"] for k in statuses] == merged.concept_terms()
    assert sorted(merged.concept_terms()) == ["alpha", "beta", "gamma"]
    by_term = {v["term"]: v["status"] for v in statuses.values()}
    assert by_term == {"alpha": "Superseded", "beta": "Superseded", "gamma": "Active"}
    assert list(statuses[merged.get_concept_id("gamma")]) == ["term", "status"]
    for other in ("Gamma", "gamma ", "gamma\u0301"):
        assert merged.get_concept_id(other) is None


def test_relate():
    s = state_with("alpha", "beta")
    raises(ValueError, "concept not found: x", lambda: s.apply_relate("x", "y", "nonsense"))
    raises(ValueError, "concept not found: y", lambda: s.apply_relate("alpha", "y", "nonsense"))
    for name in ("Supports", "DERIVES_FROM", "derivesfrom", "DerivesFrom", "independent"):
        assert s.apply_relate("alpha", "beta", name).relation_count() == 1
    valid = ("derives_from, contradicts, exemplifies, tension, subsumes, enables, supports, "
             "explains, extends, qualifies, contrasts, motivates, necessitates, "
             "operationalizes, reframes, completes, independent")
    for name in ("derives from", " supports", "derives-from", ""):
        raises(ValueError, f"unknown relation type: '{name}'. Valid: {valid}",
               lambda: s.apply_relate("alpha", "beta", name))
    related = s.apply_relate("alpha", "beta", "supports")
    details = related.last_record()["operation_details"]
    assert list(details) == ["relation_id", "from_concept", "to_concept", "relation_type"]
    assert details["from_concept"] == s.get_concept_id("alpha")
    assert details["to_concept"] == s.get_concept_id("beta")
    assert details["relation_type"] == "Supports"


@pytest.mark.parametrize("call,message", [
    (lambda s: s.apply_retract("a\0b"), "concept not found: a\0b"),
    (lambda s: s.apply_assert("ALPHA\0", "again"),
     "duplicate term: concept with term 'ALPHA\0' already exists"),
    (lambda s: s.apply_relate("alpha\0", "alpha\0", "sup\0ports"),
     "unknown relation type: 'sup\0ports'. Valid: derives_from, contradicts, exemplifies, "
     "tension, subsumes, enables, supports, explains, extends, qualifies, contrasts, motivates, "
     "necessitates, operationalizes, reframes, completes, independent"),
])
def test_messages_keep_nul_characters(call, message):
    raises(ValueError, message, lambda: call(state_with("alpha\0")))


def test_relate_a_concept_with_itself():
    s = state_with("alpha")
    assert s.apply_relate("alpha", "alpha", "supports").relation_count() == 1
    raises(ValueError, "cycle detected in DerivesFrom relations: self-referential DerivesFrom on "
           + s.get_concept_id("alpha"), lambda: s.apply_relate("alpha", "alpha", "derives_from"))


def test_revise():
    s = state_with("alpha", "beta")
    raises(ValueError, "conflict detected: Revise requires a non-empty conflict_set; "
           "use Refine for non-conflicting updates", lambda: s.apply_revise("alpha", "new", []))
    raises(TypeError, "argument 'conflict_terms': Can't extract `str` to `Vec`",
           lambda: s.apply_revise("alpha", "new", "beta"))
    raises(TypeError, "argument 'conflict_terms': 'set' object cannot be converted to 'Sequence'",
           lambda: s.apply_revise("alpha", "new", {"beta"}))
    raises(TypeError, "argument 'conflict_terms': 'int' object cannot be converted to 'PyString'",
           lambda: s.apply_revise("alpha", "new", ["beta", 3]))
    raises(ValueError, "concept not found: nope",
           lambda: s.apply_revise("alpha", "new", ["beta", "nope", "other"]))
    from_tuple = s.apply_revise("alpha", "new", ("beta", "beta"))
    from_list = s.apply_revise(term="alpha", new_definition="new", conflict_terms=["beta", "beta"])
    assert from_tuple.state_hash() == from_list.state_hash()
    details = from_tuple.last_record()["operation_details"]
    assert details["conflict_set"] == [s.get_concept_id("beta")] * 2
    assert details["evidence_count"] == 0
    assert from_tuple.get_concept_definition("alpha") == "new"


def test_conversion_runs_in_signature_order_before_resolution():
    s = PyKnowledgeState()
    raises(TypeError, "argument 'new_definition': 'int' object cannot be converted to 'PyString'",
           lambda: s.apply_revise("unknown", 1, "also wrong"))
    raises(TypeError, "argument 'relation_type': 'NoneType' object cannot be converted to "
           "'PyString'", lambda: s.apply_relate("unknown", "unknown", None))


def test_merge():
    s = state_with("alpha", "beta")
    raises(ValueError, "conflict detected: Merge requires at least 2 concepts",
           lambda: s.apply_merge(["alpha"], "ab", "merged"))
    raises(ValueError, "concept not found: nope",
           lambda: s.apply_merge(["alpha", "nope"], "ab", "merged"))
    raises(TypeError, "argument 'terms': Can't extract `str` to `Vec`",
           lambda: s.apply_merge("alpha", "ab", "merged"))
    twice = s.apply_merge(["alpha", "alpha"], "alpha prime", "merged")
    assert twice.get_concept_id("alpha") is None
    assert twice.get_concept_id("beta") == s.get_concept_id("beta")


def test_merged_concept_id_is_derived_from_the_prior_state():
    s = state_with("alpha", "beta")
    merged = s.apply_merge(("beta", "alpha"), "ab", "the merged definition")
    expected = derive_uuid("korvale.op.merge.concept.v1", [
        bytes.fromhex(s.state_hash()), "ab".encode(), "the merged definition".encode(),
        *(bytes.fromhex(s.get_concept_id(t).replace("-", "")) for t in ("beta", "alpha"))])
    assert merged.get_concept_id("ab") == expected
    assert merged.relation_count() == 2


def test_split():
    s = state_with("alpha")
    two = s.apply_split("alpha", [("a1", "first"), ("a2", "second")])
    assert two.get_concept_id("alpha") is None
    assert two.get_concept_id("a1") == derive_uuid("korvale.op.split.concept.v1", [
        bytes.fromhex(s.state_hash()), bytes.fromhex(s.get_concept_id("alpha").replace("-", "")),
        (0).to_bytes(4, "big"), b"a1", b"first"])
    raises(TypeError, "argument 'new_concepts': 'list' object cannot be converted to 'PyTuple'",
           lambda: s.apply_split("alpha", [["a1", "first"], ["a2", "second"]]))
    raises(TypeError, "argument 'new_concepts': 'int' object cannot be converted to 'PyString'",
           lambda: s.apply_split("alpha", [("a1", 1), ("a2", "second")]))
    raises(ValueError, "conflict detected: Split requires at least 2 new concepts",
           lambda: s.apply_split("alpha", [("a1", "first")]))
    raises(ValueError, "expected tuple of length 2, but got tuple of length 3",
           lambda: s.apply_split("alpha", [("a1", "first", "extra"), ("a2", "second")]))
    raises(TypeError, "argument 'new_concepts': Can't extract `str` to `Vec`",
           lambda: s.apply_split("alpha", "a1"))


NODE = {"title": "Intro", "node_type": "section", "position": 0}


def test_restructure():
    s = state_with("alpha", "beta")
    emptied = s.apply_restructure([], "nothing")
    assert emptied.structure_count() == 0
    assert emptied.last_record()["operation_details"] == {
        "justification": "nothing", "old_structure_hash": s.structure_hash(), "new_nodes": []}
    nested = s.apply_restructure([
        dict(NODE, concept_terms=("beta", "alpha", "beta"), ignored=1),
        dict(NODE, title="Child", parent_index=0),
    ], "outline")
    assert nested.structure_count() == 2
    parent, child = nested.last_record()["operation_details"]["new_nodes"]
    assert list(parent) == ["id", "title", "node_type", "position", "parent", "content_hash",
                            "concept_refs"]
    assert parent["parent"] is None and child["parent"] == parent["id"]
    assert parent["content_hash"] == "0" * 64
    assert parent["concept_refs"] == [s.get_concept_id(t) for t in ("beta", "alpha", "beta")]
    assert child["concept_refs"] == [] and child["title"] == "Child"
    restructured_again = nested.apply_restructure([NODE], "flat")
    assert (restructured_again.last_record()["operation_details"]["old_structure_hash"]
            == nested.structure_hash())


@pytest.mark.parametrize("nodes,error,message", [
    ([dict(NODE, parent_index=1)], ValueError, "parent_index 1 out of range"),
    ([dict(NODE, parent_index=None)], TypeError,
     "'NoneType' object cannot be interpreted as an integer"),
    ([{"node_type": "s", "position": 0}], ValueError, "node missing 'title'"),
    ([{"title": "t", "position": 0}], ValueError, "node missing 'node_type'"),
    ([{"title": "t", "node_type": "s"}], ValueError, "node missing 'position'"),
    ([dict(NODE, title=None)], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ([dict(NODE, position=-1)], OverflowError, None),
    ([dict(NODE, position=2**32)], OverflowError, None),
    ([dict(NODE, position=1.5)], TypeError, "'float' object cannot be interpreted as an integer"),
    ([dict(NODE, concept_terms="alpha")], TypeError, "Can't extract `str` to `Vec`"),
    ([dict(NODE, concept_terms=["alpha", "nope"])], ValueError,
     'concept_terms references unknown concept: "nope"'),
    ([dict(NODE, concept_terms=['say "hi"\\\t\r\n'])], ValueError,
     'concept_terms references unknown concept: "say \\"hi\\"\\\\\\t\\r\\n"'),
    # The first faulty dict decides, and within it the first faulty key.
    ([{"position": -1}, {"title": "t"}], ValueError, "node missing 'title'"),
    ([dict(NODE, position=-1, concept_terms="x"), {}], OverflowError, None),
    ([NODE, 5], TypeError, "argument 'new_nodes': 'int' object cannot be converted to 'PyDict'"),
])
def test_restructure_refusals(nodes, error, message):
    s = state_with("alpha")
    with pytest.raises(error) as e:
        s.apply_restructure(nodes, "j")
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message
    assert s.structure_count() == 0 and s.record_count() == 1


def test_term_lists_resolve_to_the_active_concept_of_each_term():
    # alpha and beta are superseded by the merge; a new Active alpha follows.
    s = state_with("alpha", "beta").apply_merge(["alpha", "beta"], "gamma", "both")
    s = s.apply_assert("alpha", "again")
    alpha, gamma = s.get_concept_id("alpha"), s.get_concept_id("gamma")
    merged = s.apply_merge(["alpha", "gamma", "alpha"], "delta", "all")
    assert merged.last_record()["operation_details"]["concept_ids"] == [alpha, gamma, alpha]
    revised = s.apply_revise("gamma", "new", ["gamma", "alpha"])
    assert revised.last_record()["operation_details"]["conflict_set"] == [gamma, alpha]
    outlined = s.apply_restructure([dict(NODE, concept_terms=["alpha", "gamma"]),
                                    dict(NODE, position=1, concept_terms=["gamma", "alpha"])], "")
    refs = [n["concept_refs"] for n in outlined.last_record()["operation_details"]["new_nodes"]]
    assert refs == [[alpha, gamma], [gamma, alpha]]
    raises(ValueError, "concept not found: beta",
           lambda: s.apply_merge(["alpha", "beta", "nope"], "delta", "all"))
    raises(ValueError, 'concept_terms references unknown concept: "beta"',
           lambda: s.apply_restructure([NODE, dict(NODE, concept_terms=["gamma", "beta"])], ""))


def test_restructure_passes_parent_cycles_to_the_engine():
    s = PyKnowledgeState()
    with pytest.raises(ValueError) as e:
        s.apply_restructure([dict(NODE, parent_index=1), dict(NODE, parent_index=0)], "loop")
    assert str(e.value).startswith("invalid structure: cycle detected in parent chain involving node ")
    raises(TypeError, "argument 'new_nodes': Can't extract `str` to `Vec`",
           lambda: s.apply_restructure("nodes", "j"))


def test_records_of_operations_are_user_explicit_without_evidence(chain):
    records = chain.all_records()
    assert [r["operation_type"] for r in records] == [
        "assert", "assert", "assert", "revise", "retract", "relate", "restructure", "refine",
        "merge", "reinforce", "split"]
    assert {r["source"] for r in records} == {"UserExplicit"}
    for r in records:
        if r["operation_type"] in ("revise", "refine", "merge", "reinforce", "split"):
            assert r["operation_details"]["evidence_count"] == 0


@pytest.mark.parametrize("name,parameters,doc", [
    ("apply_assert", "term, definition", "Assert a new concept. Returns a new state."),
    ("apply_revise", "term, new_definition, conflict_terms",
     "Revise a concept's definition with a conflict set. Returns a new state."),
    ("apply_retract", "term", "Retract a concept by term. Returns a new state."),
    ("apply_relate", "from_term, to_term, relation_type",
     "Add a relation between two concepts (by term). Returns a new state."),
    ("apply_restructure", "new_nodes, justification",
     "Replace the structure with new nodes. Returns a new state."),
    ("apply_refine", "term, new_definition",
     "Refine a concept's definition (non-conflicting update). Returns a new state."),
    ("apply_merge", "terms, merged_term, merged_definition",
     "Merge multiple concepts into one. Takes a list of terms, the merged term, and merged "
     "definition."),
    ("apply_reinforce", "term",
     "Reinforce a concept (confirm without changing). Bumps confidence and adds evidence."),
    ("apply_split", "term, new_concepts",
     "Split a concept into multiple new concepts. Takes the original term and a list of "
     "(term, definition) pairs."),
])
def test_signatures_and_docstrings(name, parameters, doc):
    method = getattr(PyKnowledgeState, name)
    assert method.__text_signature__ == f"($self, {parameters})"
    assert method.__doc__ == doc
    assert list(inspect.signature(method).parameters)[1:] == parameters.split(", ")


@pytest.mark.parametrize("call,message", [
    (lambda s: s.apply_assert(),
     "PyKnowledgeState.apply_assert() missing 2 required positional arguments: "
     "'term' and 'definition'"),
    (lambda s: s.apply_revise(),
     "PyKnowledgeState.apply_revise() missing 3 required positional arguments: "
     "'term', 'new_definition', and 'conflict_terms'"),
    (lambda s: s.apply_relate("a", relation_type="x"),
     "PyKnowledgeState.apply_relate() missing 1 required positional argument: 'to_term'"),
    (lambda s: s.apply_retract("a", "b"),
     "PyKnowledgeState.apply_retract() takes 1 positional arguments but 2 were given"),
    (lambda s: s.apply_split("a", [], term="b"),
     "PyKnowledgeState.apply_split() got multiple values for argument 'term'"),
    (lambda s: s.apply_merge([], "a", "b", extra=1),
     "PyKnowledgeState.apply_merge() got an unexpected keyword argument 'extra'"),
])
def test_argument_count_messages(call, message):
    raises(TypeError, message, lambda: call(PyKnowledgeState()))
