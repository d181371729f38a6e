"""History methods: state at an index, range diff, concept history, trajectory."""
import re

import pytest

from conftest import raises
from korvale import PyKnowledgeState

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\Z")
NOT_FROM_EMPTY = ("cannot replay the history: the record chain does not start from an "
                  "empty state")


def out_of_range(index, count):
    return f"conflict detected: index {index} out of range (records len = {count})"


def test_new_object():
    s = PyKnowledgeState()
    raises(ValueError, out_of_range(0, 0), lambda: s.state_at(0))
    raises(ValueError, out_of_range(0, 0), lambda: s.range_diff(0, 0))
    assert s.convergence_trajectory() == []
    assert s.concept_history("anything") == []


def test_state_at_every_index(chain):
    records = chain.all_records()
    n = len(records)
    last = chain.state_at(n - 1)
    assert last.state_hash() == chain.state_hash()
    assert last.all_records() == records
    for k in range(n):
        s = chain.state_at(index=k)
        assert s.record_count() == k + 1
        assert s.last_record() == records[k]
        assert s.state_hash() == records[k]["resulting_state_hash"]
        assert s.verify_chain() is True
    raises(ValueError, out_of_range(n, n), lambda: chain.state_at(n))
    raises(ValueError, out_of_range(2**64 - 1, n), lambda: chain.state_at(2**64 - 1))
    assert chain.record_count() == n and chain.all_records() == records


def test_state_at_branches_the_history():
    s = PyKnowledgeState().apply_assert("a", "1").apply_assert("b", "2")
    branch = s.state_at(0).apply_assert("c", "3")
    assert sorted(branch.concept_terms()) == ["a", "c"]
    assert branch.verify_chain_and_continuity() is True
    assert sorted(s.concept_terms()) == ["a", "b"]


@pytest.mark.parametrize("call", [
    lambda s, v: s.state_at(v).state_hash(),
    lambda s, v: s.range_diff(v, 1),
    lambda s, v: s.range_diff(0, v),
    lambda s, v: s.convergence_trajectory(v),
])
def test_index_conversion(call):
    s = PyKnowledgeState().apply_assert("a", "1").apply_assert("b", "2")
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            call(s, bad)
    for bad in (None, "0", 0.0, [0]):
        with pytest.raises(TypeError) as e:
            call(s, bad)
        assert str(e.value).startswith("argument '")
    assert call(s, True) == call(s, 1)


def test_argument_names_and_counts():
    s = PyKnowledgeState().apply_assert("a", "1")
    with pytest.raises(TypeError) as e:
        s.state_at(None)
    assert str(e.value).startswith("argument 'index': ")
    with pytest.raises(TypeError) as e:
        s.range_diff(0, "1")
    assert str(e.value).startswith("argument 'to_index': ")
    with pytest.raises(TypeError) as e:
        s.convergence_trajectory(direction_window=None)
    assert str(e.value).startswith("argument 'direction_window': ")
    with pytest.raises(TypeError) as e:
        s.concept_history(["a"])
    assert str(e.value) == ("argument 'term': 'list' object cannot be converted to 'PyString'")
    raises(TypeError, "PyKnowledgeState.range_diff() missing 1 required positional argument: "
           "'to_index'", lambda: s.range_diff(0))
    raises(TypeError, "PyKnowledgeState.state_at() missing 1 required positional argument: "
           "'index'", s.state_at)
    raises(TypeError, "PyKnowledgeState.convergence_trajectory() takes from 0 to 1 positional "
           "arguments but 2 were given", lambda: s.convergence_trajectory(0, 1))
    assert s.range_diff(to_index=0, from_index=0)["concepts_added"] == []


def test_signatures_and_docstrings():
    k = PyKnowledgeState
    assert k.state_at.__text_signature__ == "($self, index)"
    assert k.range_diff.__text_signature__ == "($self, from_index, to_index)"
    assert k.concept_history.__text_signature__ == "($self, term)"
    assert k.convergence_trajectory.__text_signature__ == "($self, direction_window=0)"
    assert k.state_at.__doc__ == (
        "Reconstruct the knowledge state at a specific record index.\n\n"
        "Returns a new PyKnowledgeState representing the state after records[0..=index].\n"
        "This is a lightweight replay (no chain-hash verification).")
    assert k.range_diff.__doc__ == (
        "Compute the diff between two points in the evolution chain.\n\n"
        "Returns a diff dict (same format as diff()).")
    assert k.concept_history.__doc__ == (
        "Get the full evolution history of a concept by term.\n\n"
        "Returns a list of snapshot dicts, each with:\n"
        '  - "record_index": int\n'
        '  - "operation_type": str\n'
        '  - "definition": str or None\n'
        '  - "confidence": float or None\n'
        '  - "timestamp": str (ISO 8601)')
    assert k.convergence_trajectory.__doc__ == (
        "Compute the convergence trajectory over the full evolution history.\n\n"
        "Returns a list of coherence snapshot dicts, each with:\n"
        '  - "record_index": int\n'
        '  - "coherence_score": float [0.0-1.0]\n'
        '  - "contradiction_count": int\n'
        '  - "concept_count": int\n'
        '  - "direction": "Broadening" | "Deepening" | "Restructuring"')


def test_range_diff():
    a = PyKnowledgeState().apply_assert("a", "1")
    ab = a.apply_assert("b", "2").apply_relate("a", "b", "supports")
    empty = {"concepts_added": [], "concepts_removed": [], "concepts_modified": [],
             "relations_added": 0, "relations_removed": 0}
    assert ab.range_diff(1, 1) == empty
    assert list(ab.range_diff(1, 1)) == list(empty)
    assert ab.range_diff(0, 1) == dict(empty, concepts_added=["b"])
    assert ab.range_diff(0, 2) == dict(empty, concepts_added=["b"], relations_added=1)
    raises(ValueError, "conflict detected: from_index 2 > to_index 1", lambda: a.range_diff(2, 1))
    raises(ValueError, out_of_range(3, 3), lambda: ab.range_diff(0, 3))
    raises(ValueError, out_of_range(4, 3), lambda: ab.range_diff(4, 5))
    retracted = ab.apply_refine("b", "2b").apply_restructure(
        [{"title": "T", "node_type": "section", "position": 0, "concept_terms": ["a"]}],
        "outline").apply_retract("a")
    assert retracted.range_diff(2, 5) == dict(empty, concepts_removed=["a"],
                                              concepts_modified=["b"], relations_removed=1)


def test_range_diff_lists_equal_terms_in_identifier_order():
    s = PyKnowledgeState().apply_assert("x", "1").apply_retract("x").apply_assert("x", "2")
    assert s.range_diff(0, 2)["concepts_removed"] == ["x"]
    assert s.range_diff(0, 2)["concepts_added"] == ["x"]


def test_concept_history(chain):
    history = chain.concept_history("  ALPHA ")
    assert [(h["record_index"], h["operation_type"]) for h in history] == [
        (0, "assert"), (3, "revise"), (8, "merge_source")]
    assert all(list(h) == ["record_index", "operation_type", "definition", "confidence",
                           "timestamp"] for h in history)
    assert history[0]["definition"] == "first" and history[0]["confidence"] == 1.0
    assert history[1]["definition"] == "first, revised" and history[1]["confidence"] is None
    assert history[2]["definition"] is None and history[2]["confidence"] is None
    records = chain.all_records()
    for h in history:
        assert TIME.match(h["timestamp"])
        assert h["timestamp"] == records[h["record_index"]]["timestamp"]
    merged = chain.concept_history("Alpha-Gamma")
    assert [(h["record_index"], h["operation_type"]) for h in merged] == [
        (9, "reinforce"), (10, "split")]
    assert [h["operation_type"] for h in chain.concept_history("gamma two")] == []
    gamma = chain.concept_history("gamma")
    assert [(h["record_index"], h["operation_type"], h["definition"]) for h in gamma] == [
        (2, "assert", "third", ), (7, "refine", "third, refined"), (8, "merge_source", None)]
    assert [h["operation_type"] for h in chain.concept_history("beta")] == ["assert", "retract"]
    assert chain.concept_history("delta") == []


def test_convergence_trajectory(chain):
    points = chain.convergence_trajectory()
    assert points == chain.convergence_trajectory(0)
    assert [p["record_index"] for p in points] == list(range(11))
    for p in points:
        assert list(p) == ["record_index", "coherence_score", "contradiction_count",
                           "concept_count", "direction"]
        assert type(p["coherence_score"]) is float and 0.0 <= p["coherence_score"] <= 1.0
    assert [p["concept_count"] for p in points] == [1, 2, 3, 3, 2, 2, 2, 2, 3, 3, 5]
    own = [p["direction"] for p in chain.convergence_trajectory(direction_window=1)]
    assert own == ["Broadening"] * 3 + ["Restructuring"] * 2 + ["Deepening"] * 3 + [
        "Restructuring", "Deepening", "Restructuring"]
    assert [p["direction"] for p in chain.convergence_trajectory(11)] == [
        p["direction"] for p in points]
    assert [p["direction"] for p in points][-1] == "Deepening"


def test_contradictions_in_the_trajectory():
    s = PyKnowledgeState().apply_assert("a", "1").apply_assert("b", "2").apply_assert("c", "3")
    s = s.apply_relate("a", "b", "contradicts").apply_revise("a", "1b", ["b"])
    points = s.convergence_trajectory()
    assert [p["contradiction_count"] for p in points] == [0, 0, 0, 1, 0]
    assert points[3]["coherence_score"] == 0.7666666666666666
    # Only the revised concept's volatility (1 of its 3 steps) lowers the score.
    assert points[4]["coherence_score"] == pytest.approx(0.7 + ((2 + 2 / 3) / 3) * 0.3,
                                                         rel=1e-15)


def test_same_call_twice_gives_the_same_result(chain):
    assert chain.convergence_trajectory(3) == chain.convergence_trajectory(3)
    assert chain.range_diff(2, 9) == chain.range_diff(2, 9)
    assert chain.concept_history("alpha") == chain.concept_history("alpha")
    assert chain.state_at(6).state_to_json() == chain.state_at(6).state_to_json()


def test_history_of_an_imported_state_is_not_replayed():
    imported = PyKnowledgeState.from_json(
        PyKnowledgeState().apply_assert("alpha", "a").state_to_json())
    revised = imported.apply_assert("beta", "b").apply_refine("alpha", "a2")
    for call in (lambda: revised.state_at(0), lambda: revised.state_at(5),
                 lambda: revised.range_diff(0, 0), revised.convergence_trajectory):
        raises(ValueError, NOT_FROM_EMPTY, call)
    assert [h["operation_type"] for h in revised.concept_history("beta")] == ["assert"]
    assert revised.concept_history("alpha") == []
    # An imported empty state continues from the empty state, so its history replays.
    empty = PyKnowledgeState.from_json(PyKnowledgeState().state_to_json())
    grown = empty.apply_assert("a", "1")
    assert grown.state_at(0).state_hash() == grown.state_hash()
    # Without records an imported state keeps the plain answers.
    raises(ValueError, out_of_range(0, 0), lambda: imported.state_at(0))
    assert imported.convergence_trajectory() == []


def test_history_of_imported_records(chain):
    imported = PyKnowledgeState.from_records_json(chain.records_to_json())
    assert imported.convergence_trajectory() == chain.convergence_trajectory()
    assert imported.state_at(10).state_hash() == chain.state_hash()
