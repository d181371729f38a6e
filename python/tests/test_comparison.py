"""The diff with another object, the AGM report of the last operation, and the
classification of an extracted concept."""
import math

import pytest

from korvale import PyKnowledgeState

from conftest import raises

NO_REAL_CONFLICT = (
    "no Contradicts relations found between revised concept and conflict_set; Revise without "
    "real conflict should be Refine (vacuity postulate)")

AGM_DOC = """Full AGM compliance report for the operation that produced THIS state,
relative to `before` (the predecessor state the operation was applied to).

This is the proof-carrying verifier the ZUB determinism boundary relies on:
the four AGM postulate checks + the minimal-change score, computed by the
symbolic engine, never by a learned model.

Returns a dict with:
  - "closure" / "success" / "vacuity" / "consistency": str
    ("satisfied" | "not_applicable" | "violated: <reason>")
  - "minimality_score": float in [0, 1]
  - "all_satisfied": bool

Raises ValueError if no operation has been applied to this state."""

CLASSIFY_DOC = """Classify an extracted concept against current state using Jaccard similarity.

Returns a dict with:
  - "classification": "assert" | "refine" | "revise"
  - "concept_id": UUID string (for refine/revise, None for assert)
  - "similarity": float (for refine/revise, None for assert)"""


@pytest.mark.parametrize("name,signature,doc", [
    ("diff", "($self, other)", "Compute the diff between this state and another."),
    ("agm_report", "($self, before)", AGM_DOC),
    ("classify_extraction", "($self, term, definition, refine_threshold=None)", CLASSIFY_DOC),
])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(PyKnowledgeState, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def empty_diff():
    return {"concepts_added": [], "concepts_removed": [], "concepts_modified": [],
            "relations_added": 0, "relations_removed": 0, "structure_added": [],
            "structure_removed": [], "structure_modified": []}


def terms_by_id(s):
    return [entry["term"] for _, entry in sorted(s.concept_statuses().items())]


def test_diff_with_itself_and_mirrored(chain):
    assert chain.diff(chain) == empty_diff()
    assert list(chain.diff(other=chain)) == list(empty_diff())
    empty = PyKnowledgeState()
    forward, backward = empty.diff(chain), chain.diff(empty)
    assert empty.diff(chain) == forward
    assert forward["concepts_added"] == backward["concepts_removed"] == terms_by_id(chain)
    assert forward["relations_added"] == backward["relations_removed"] == chain.relation_count()
    assert forward["structure_added"] == backward["structure_removed"]
    assert sorted(forward["structure_added"]) == ["Detail", "Intro"]


def test_diff_lists_terms_and_counts():
    s0 = PyKnowledgeState().apply_assert("x", "one").apply_assert("y", "two")
    s1 = s0.apply_relate("x", "y", "supports").apply_relate("y", "x", "tension")
    s2 = s1.apply_retract("x")
    assert s1.diff(s2) == {**empty_diff(), "concepts_removed": ["x"], "relations_removed": 2}
    s3 = s2.apply_refine("y", "changed")
    assert s2.diff(s3) == {**empty_diff(), "concepts_modified": ["y"]}


def test_diff_keeps_repeated_terms_in_identifier_order():
    s = PyKnowledgeState().apply_assert("a", "first").apply_assert("b", "second")
    merged = s.apply_merge(["a", "b"], "a", "both")
    added = PyKnowledgeState().diff(merged)["concepts_added"]
    assert added == terms_by_id(merged)
    assert sorted(added) == ["a", "a", "b"]
    assert s.diff(merged)["concepts_added"] == ["a"]
    assert s.diff(merged)["concepts_modified"] == terms_by_id(s)


def test_diff_of_structure_titles():
    s = PyKnowledgeState().apply_assert("a", "first")
    one = s.apply_restructure([
        {"title": "Intro", "node_type": "section", "position": 0, "concept_terms": ["a"]},
        {"title": "Old", "node_type": "section", "position": 1, "concept_terms": []},
    ], "first")
    assert s.diff(one)["structure_added"] in (["Intro", "Old"], ["Old", "Intro"])
    two = one.apply_restructure([
        {"title": "New", "node_type": "section", "position": 0, "concept_terms": ["a"]},
    ], "second")
    d = one.diff(two)
    assert d["structure_added"] == ["New"]
    assert sorted(d["structure_removed"]) == ["Intro", "Old"]
    assert d["structure_modified"] == []


@pytest.mark.parametrize("other,type_name", [
    ({}, "dict"), (None, "NoneType"), ("state", "str"), (PyKnowledgeState, "type")])
def test_diff_refuses_other_objects(other, type_name):
    raises(TypeError, f"argument 'other': '{type_name}' object cannot be converted to "
           "'PyKnowledgeState'", lambda: PyKnowledgeState().diff(other))


def test_diff_argument_count():
    s = PyKnowledgeState()
    raises(TypeError, "PyKnowledgeState.diff() missing 1 required positional argument: 'other'",
           s.diff)
    raises(TypeError, "PyKnowledgeState.diff() takes 1 positional arguments but 2 were given",
           lambda: s.diff(s, s))


def test_agm_report_of_an_assert():
    s0 = PyKnowledgeState()
    s1 = s0.apply_assert("alpha", "first")
    report = s1.agm_report(s0)
    assert report == {"closure": "satisfied", "success": "satisfied",
                      "vacuity": "not_applicable", "consistency": "satisfied",
                      "minimality_score": 1.0, "all_satisfied": True}
    assert list(report) == ["closure", "success", "vacuity", "consistency",
                            "minimality_score", "all_satisfied"]
    assert s1.agm_report(before=s1)["success"] == "satisfied"
    assert s1.agm_report(PyKnowledgeState().apply_assert("z", "zz"))["closure"] == "satisfied"


def test_agm_report_of_a_revise_without_conflict():
    s0 = PyKnowledgeState().apply_assert("a", "first").apply_assert("b", "second")
    s1 = s0.apply_revise("a", "changed", ["b"])
    report = s1.agm_report(s0)
    assert report["vacuity"] == "violated: " + NO_REAL_CONFLICT
    assert report["all_satisfied"] is False
    assert report["minimality_score"] == 0.5
    assert s1.agm_report(s0) == report


def test_agm_report_of_a_merge_judged_on_the_state_before():
    s0 = PyKnowledgeState().apply_assert("a", "first").apply_assert("b", "second")
    merged = s0.apply_merge(["a", "b"], "ab", "both")
    assert merged.agm_report(s0)["minimality_score"] == 0.0
    assert merged.agm_report(s0)["all_satisfied"] is True


def test_agm_report_errors():
    s = PyKnowledgeState()
    raises(ValueError, "no operation has been applied to this state", lambda: s.agm_report(s))
    raises(TypeError, "argument 'before': 'int' object cannot be converted to "
           "'PyKnowledgeState'", lambda: s.agm_report(1))
    raises(TypeError, "PyKnowledgeState.agm_report() got an unexpected keyword argument 'other'",
           lambda: s.agm_report(other=s))


@pytest.fixture
def defined():
    return PyKnowledgeState().apply_assert("Caf\u00e9", "a b c d e f g")


def match(kind, s, similarity):
    return {"classification": kind, "concept_id": s.get_concept_id("Caf\u00e9"),
            "similarity": similarity}


def test_classify_extraction(defined):
    assert defined.classify_extraction("other", "a b c") == {
        "classification": "assert", "concept_id": None, "similarity": None}
    assert list(defined.classify_extraction("other", "x")) == [
        "classification", "concept_id", "similarity"]
    assert defined.classify_extraction(" \tCAFE\u0301 ", "G, f; E d c b a!") == match(
        "reinforce", defined, 1.0)
    assert defined.classify_extraction("caf\u00e9", "a b c d x") == match(
        "refine", defined, 0.5)
    assert defined.classify_extraction("caf\u00e9", "a b c h i j") == match(
        "refine", defined, 0.3)
    assert defined.classify_extraction("caf\u00e9", "x y") == match("revise", defined, 0.0)
    assert PyKnowledgeState().classify_extraction("a", "b")["classification"] == "assert"
    assert defined.classify_extraction("caf\u00e9", "a b c d x") == match("refine", defined, 0.5)


def test_classify_extraction_threshold_defaults(defined):
    expected = defined.classify_extraction("caf\u00e9", "a b c h i j", 0.3)
    assert defined.classify_extraction("caf\u00e9", "a b c h i j") == expected
    assert defined.classify_extraction("caf\u00e9", "a b c h i j", None) == expected
    assert defined.classify_extraction(term="caf\u00e9", definition="a b c h i j",
                                       refine_threshold=None) == expected
    assert defined.classify_extraction("caf\u00e9", "a b c h i j", 0.31)["classification"] == (
        "revise")


class Half:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("threshold", [0, 1, True, -0.0, 0.0, 1.0, Half()])
def test_classify_extraction_accepts_thresholds(defined, threshold):
    assert defined.classify_extraction("caf\u00e9", "a b c d e f g", threshold)[
        "classification"] == "reinforce"


def test_refine_threshold_one_never_refines(defined):
    assert defined.classify_extraction("caf\u00e9", "a b c d e f", 1.0) == match(
        "revise", defined, 6 / 7)
    assert defined.classify_extraction("caf\u00e9", "a b c d e f g", 1.0) == match(
        "reinforce", defined, 1.0)


@pytest.mark.parametrize("threshold,message", [
    (1.0000001, "refine_threshold must be within [0, 1], got 1.0000001"),
    (-0.1, "refine_threshold must be within [0, 1], got -0.1"),
    (2.0, "refine_threshold must be within [0, 1], got 2"),
    (1e21, "refine_threshold must be within [0, 1], got 1" + "0" * 21),
    (-5e-324, "refine_threshold must be within [0, 1], got -0." + "0" * 323 + "5"),
    (math.nan, "refine_threshold must be finite, got NaN"),
    (math.inf, "refine_threshold must be finite, got inf"),
    (-math.inf, "refine_threshold must be finite, got -inf"),
])
def test_classify_extraction_refuses_thresholds(defined, threshold, message):
    raises(ValueError, message, lambda: defined.classify_extraction("a", "b", threshold))


def test_classify_extraction_argument_types(defined):
    raises(TypeError, "argument 'refine_threshold': must be real number, not str",
           lambda: defined.classify_extraction("a", "b", "0.5"))
    raises(TypeError, "argument 'term': 'int' object cannot be converted to 'PyString'",
           lambda: defined.classify_extraction(1, "b", "0.5"))
    raises(TypeError, "argument 'definition': 'NoneType' object cannot be converted to "
           "'PyString'", lambda: defined.classify_extraction("a", None))
    raises(TypeError, "PyKnowledgeState.classify_extraction() missing 1 required positional "
           "argument: 'definition'", lambda: defined.classify_extraction("a"))
    raises(TypeError, "PyKnowledgeState.classify_extraction() takes from 2 to 3 positional "
           "arguments but 4 were given", lambda: defined.classify_extraction("a", "b", 0.5, 1))


def test_terms_longer_than_one_unicode_piece():
    # Past the engine's piece size: the key is computed piece by piece.
    n = (1 << 23) + 5
    s = PyKnowledgeState().apply_assert("\u00c9" * n, "d")
    with pytest.raises(ValueError) as e:
        s.apply_assert(" " + "\u00e9" * n, "d")
    assert str(e.value).startswith("duplicate term: ")
    assert s.classify_extraction("e\u0301" * n, "d")["classification"] == "reinforce"
