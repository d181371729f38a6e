"""The seven analytic report methods: shapes, renderings, arguments and messages."""
import hashlib
import inspect
import json

import pytest

from conftest import nine_operations, raises
from korvale import PyKnowledgeState

ARROW = "\u2192"


def test_new_object_reports():
    s = PyKnowledgeState()
    assert s.coherence_report() == {"unresolved_contradictions": [], "coherence_score": 1.0,
                                    "is_equilibrium": True, "concept_stability": {}}
    assert s.relation_analytics_report() == {"type_distribution": {}, "concept_centrality": {},
                                             "dead_relations": 0, "clusters": []}
    assert s.argumentation_status_report() == {"attacked": [], "defended": [], "uncontested": [],
                                               "grounded_extension": []}
    assert s.source_analytics_report() == {"user_verified_ratio": 0.0, "override_count": 0,
                                           "confirmation_latency": [], "source_distribution": {},
                                           "reinforce_count": 0}
    assert s.epistemic_direction_report() == {"assert_ratio": 0.0, "refine_ratio": 0.0,
                                              "revise_ratio": 0.0, "direction": "Broadening",
                                              "trend": []}
    raises(ValueError, "concept not found: x", lambda: s.concept_stability_report("x"))
    raises(ValueError, "concept not found: x", lambda: s.impact_radius_report("x"))


@pytest.mark.parametrize("name,signature,lines", [
    ("coherence_report", "($self)", [
        "Compute coherence metrics over the current state and accumulated records.", "",
        "Returns a dict with:",
        '  - "unresolved_contradictions": list of [term_a, term_b] pairs',
        '  - "coherence_score": float [0.0\u20131.0]',
        '  - "is_equilibrium": bool',
        f'  - "concept_stability": dict of term {ARROW} stability dict']),
    ("concept_stability_report", "($self, term)", [
        "Compute stability metrics for a single concept by term.", "",
        "Returns a dict with:",
        '  - "semantic_version": [major, minor]',
        '  - "total_transitions": int',
        '  - "records_since_last_change": int',
        '  - "volatility": float',
        '  - "definition_arc": list of {record_index, operation_type, definition}']),
    ("epistemic_direction_report", "($self, window_size=0)", [
        "Analyse the epistemic direction of accumulated records.", "",
        "Returns a dict with:",
        '  - "assert_ratio": float',
        '  - "refine_ratio": float',
        '  - "revise_ratio": float',
        '  - "direction": "Broadening" | "Deepening" | "Restructuring"',
        '  - "trend": list of [window_start, direction_string]']),
    ("argumentation_status_report", "($self)", [
        "Compute argumentation status from Contradicts relations.", "",
        "Returns a dict with:",
        '  - "attacked": list of terms',
        '  - "defended": list of terms',
        '  - "uncontested": list of terms',
        '  - "grounded_extension": list of terms']),
    ("impact_radius_report", "($self, term)", [
        "Compute downstream impact of a concept via DerivesFrom chains.", "",
        "Returns a dict with:",
        '  - "downstream_concepts": list of terms',
        '  - "affected_structure": list of structure node titles',
        '  - "radius": int (max derivation depth)']),
    ("relation_analytics_report", "($self)", [
        "Analyse relations in the current state.", "",
        "Returns a dict with:",
        f'  - "type_distribution": dict of relation_type {ARROW} count',
        f'  - "concept_centrality": dict of term {ARROW} float',
        '  - "dead_relations": int (count of dead relations)',
        '  - "clusters": list of lists of terms (connected components)']),
    ("source_analytics_report", "($self)", [
        "Analyse operation sources across accumulated records.", "",
        "Returns a dict with:",
        '  - "user_verified_ratio": float',
        '  - "override_count": int',
        '  - "confirmation_latency": list of [term, latency]',
        f'  - "source_distribution": dict of source_type {ARROW} count',
        '  - "reinforce_count": int']),
])
def test_signatures_and_docstrings(name, signature, lines):
    method = getattr(PyKnowledgeState, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == "\n".join(lines)


def test_one_concept():
    s = PyKnowledgeState().apply_assert("alpha", "first")
    relations = s.relation_analytics_report()
    assert relations["concept_centrality"] == {"alpha": 0.0}
    assert relations["clusters"] == [["alpha"]]
    assert list(s.coherence_report()["concept_stability"]) == ["alpha"]
    assert s.argumentation_status_report()["grounded_extension"] == ["alpha"]


def test_stability_after_refine():
    s = PyKnowledgeState().apply_assert("alpha", "first").apply_refine("alpha", "first, refined")
    expected = {
        "semantic_version": [0, 1],
        "total_transitions": 2,
        "records_since_last_change": 0,
        "volatility": 0.0,
        "definition_arc": [
            {"record_index": 0, "operation_type": "assert", "definition": "first"},
            {"record_index": 1, "operation_type": "refine", "definition": "first, refined"},
        ],
    }
    report = s.concept_stability_report("alpha")
    assert report == expected
    assert list(report) == list(expected)
    assert list(report["definition_arc"][0]) == ["record_index", "operation_type", "definition"]
    assert s.concept_stability_report(term="alpha") == expected
    assert s.coherence_report()["concept_stability"] == {"alpha": expected}
    reinforced = s.apply_reinforce("alpha").concept_stability_report("alpha")
    assert reinforced["definition_arc"][2] == {"record_index": 2, "operation_type": "reinforce",
                                               "definition": None}


@pytest.mark.parametrize("method", ["concept_stability_report", "impact_radius_report"])
def test_term_lookup_is_exact_and_active_only(method):
    s = PyKnowledgeState().apply_assert("alpha", "first").apply_assert("beta", "second")
    s = s.apply_merge(["alpha", "beta"], "gamma", "both")
    call = getattr(s, method)
    for term in ("Alpha", "alpha ", " gamma", "alpha"):
        raises(ValueError, f"concept not found: {term}", lambda: call(term))
    raises(TypeError, "argument 'term': 'int' object cannot be converted to 'PyString'",
           lambda: call(1))
    with pytest.raises(TypeError):
        call()
    assert call("gamma") is not None


def five_records():
    """Broadening, broadening, deepening, restructuring, broadening."""
    s = PyKnowledgeState().apply_assert("a", "1").apply_assert("b", "2").apply_refine("a", "3")
    return s.apply_revise("a", "4", ["b"]).apply_assert("c", "5")


def test_direction_windows():
    s = five_records()
    whole = s.epistemic_direction_report()
    assert whole == {"assert_ratio": 0.6, "refine_ratio": 0.2, "revise_ratio": 0.2,
                     "direction": "Broadening", "trend": [(0, "Broadening")]}
    assert s.epistemic_direction_report(0) == whole
    assert s.epistemic_direction_report(5) == whole == s.epistemic_direction_report(2**64 - 1)
    assert s.epistemic_direction_report(window_size=2)["trend"] == [(0, "Broadening"),
                                                                    (2, "Deepening")]
    assert s.epistemic_direction_report(True)["trend"][3] == (3, "Restructuring")


@pytest.mark.parametrize("value,error,message", [
    (None, TypeError, "argument 'window_size': 'NoneType' object cannot be interpreted as an "
                      "integer"),
    (1.0, TypeError, "argument 'window_size': 'float' object cannot be interpreted as an integer"),
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
])
def test_direction_window_refusals(value, error, message):
    with pytest.raises(error) as e:
        PyKnowledgeState().epistemic_direction_report(value)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("name", ["coherence_report", "argumentation_status_report",
                                  "relation_analytics_report", "source_analytics_report"])
def test_no_argument_methods_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(PyKnowledgeState(), name)(0)
    assert str(inspect.signature(getattr(PyKnowledgeState, name))) == "(self, /)"


def test_impact_downstream_sorted_by_text_structure_by_node():
    s = PyKnowledgeState().apply_assert("root", "r")
    for term in ("b", "Z", "\u00e9", "a"):
        s = s.apply_assert(term, term).apply_relate(term, "root", "derives_from")
    s = s.apply_assert("far", "f").apply_relate("far", "b", "derives_from")
    s = s.apply_assert("side", "s").apply_relate("side", "root", "supports")
    titles = [("Zeta", ["root"]), ("Alpha", ["far", "b", "far"]), ("Mid", ["side"])]
    s = s.apply_restructure([{"title": t, "node_type": "section", "position": i,
                              "concept_terms": terms} for i, (t, terms) in enumerate(titles)], "j")
    nodes = s.last_record()["operation_details"]["new_nodes"]
    expected_titles = [n["title"] for n in sorted(nodes, key=lambda n: n["id"]) if n["title"] != "Mid"]
    assert s.impact_radius_report("root") == {"downstream_concepts": ["Z", "a", "b", "far",
                                                                      "\u00e9"],
                                              "affected_structure": expected_titles,
                                              "radius": 2}
    assert s.impact_radius_report(term="far") == {"downstream_concepts": [],
                                                  "affected_structure": ["Alpha"], "radius": 0}


def test_impact_shows_superseded_concepts_by_term():
    s = PyKnowledgeState().apply_assert("root", "r").apply_assert("s", "s").apply_assert("t", "t")
    s = s.apply_relate("s", "root", "derives_from").apply_merge(["s", "t"], "st", "merged")
    assert s.impact_radius_report("root")["downstream_concepts"] == ["s", "st"]


def test_relation_analytics_counts_dead_relations():
    s = PyKnowledgeState()
    for term in ("a", "b", "c", "d", "e"):
        s = s.apply_assert(term, term)
    s = s.apply_relate("a", "c", "supports").apply_relate("d", "e", "contradicts")
    s = s.apply_merge(["a", "b"], "ab", "merged")
    report = s.relation_analytics_report()
    assert report["type_distribution"] == {"DerivesFrom": 2, "Contradicts": 1, "Supports": 1}
    assert list(report["type_distribution"]) == ["DerivesFrom", "Contradicts", "Supports"]
    assert report["dead_relations"] == 3
    assert report["concept_centrality"] == {"c": 0.0, "d": 0.125, "e": 0.125, "ab": 0.0}
    assert report["clusters"][0] == sorted(["d", "e"], key=s.get_concept_id)
    assert sorted(report["clusters"][1:]) == [["ab"], ["c"]]


def test_argumentation_and_coherence_over_contradictions():
    s = PyKnowledgeState()
    for term in ("a", "b", "e"):
        s = s.apply_assert(term, term)
    s = s.apply_relate("b", "a", "contradicts")
    by_id = sorted(["a", "b"], key=s.get_concept_id)
    assert s.argumentation_status_report() == {"attacked": by_id, "defended": [],
                                               "uncontested": ["e"], "grounded_extension": ["e"]}
    coherence = s.coherence_report()
    assert coherence["unresolved_contradictions"] == [("b", "a")]
    assert coherence["is_equilibrium"] is False
    assert coherence["coherence_score"] == (1 - 1 / 3) * 0.7 + 0.3


# The chain hash of the records these tests rewrite: SHA-256 of the previous
# chain hash and the compact JSON of the record's hashed members.
OPERATION_FIELDS = {"Assert": ["concept"], "Reinforce": ["concept_id", "evidence"],
                    "Retract": ["concept_id", "reason"]}
CONCEPT_FIELDS = ["id", "term", "definition", "confidence", "status", "created_at",
                  "source_evidence"]
JUSTIFICATION_FIELDS = ["agm_type", "minimality_score", "content_shift_score",
                        "structure_delta_score", "evidence_refs"]


def zulu(time):
    return time.replace("+00:00", "Z")


def chain_input(record):
    operation = record["operation"]
    body = {field: operation[field] for field in OPERATION_FIELDS[operation["type"]]}
    if "concept" in body:
        body["concept"] = {k: operation["concept"][k] for k in CONCEPT_FIELDS}
        body["concept"]["created_at"] = zulu(body["concept"]["created_at"])
    hashed = {
        "operation": {operation["type"]: body},
        "timestamp": zulu(record["timestamp"]),
        "source": record["source"],
        "prior_state_hash": list(bytes.fromhex(record["prior_state_hash"])),
        "resulting_state_hash": list(bytes.fromhex(record["resulting_state_hash"])),
        "justification": {k: record["justification"][k] for k in JUSTIFICATION_FIELDS},
    }
    return json.dumps(hashed, separators=(",", ":"), ensure_ascii=False).encode()


def with_sources(s, sources):
    """The object's records with the given sources, chained anew and replayed."""
    records = json.loads(s.records_to_json())
    chain = bytes(32)
    for record, source in zip(records, sources):
        record["source"] = source
        chain = hashlib.sha256(chain + chain_input(record)).digest()
        record["chain_hash"] = chain.hex()
    return PyKnowledgeState.from_records_json(json.dumps(records))


def test_source_analytics_of_operation_methods():
    s = PyKnowledgeState().apply_assert("a", "1").apply_reinforce("a").apply_assert("b", "2")
    assert s.source_analytics_report() == {"user_verified_ratio": 1.0, "override_count": 0,
                                           "confirmation_latency": [],
                                           "source_distribution": {"UserExplicit": 3},
                                           "reinforce_count": 1}


def test_latency_of_a_retracted_concept_shows_its_identifier():
    made = PyKnowledgeState().apply_assert("x", "1").apply_assert("y", "2")
    made = made.apply_reinforce("x").apply_reinforce("y").apply_retract("x")
    x_id = made.last_record()["operation_details"]["concept_id"]
    s = with_sources(made, ["SystemEnrichment", "SystemEnrichment", "UserImplicit",
                            "UserExplicit", "UserExplicit"])
    assert s.source_analytics_report() == {
        "user_verified_ratio": 1.0,
        "override_count": 2,
        "confirmation_latency": [("y", 2), (x_id, 4)],
        "source_distribution": {"UserExplicit": 2, "UserImplicit": 1, "SystemEnrichment": 2},
        "reinforce_count": 2,
    }


REPORTS = [
    lambda s: s.coherence_report(),
    lambda s: s.concept_stability_report("alpha two"),
    lambda s: s.epistemic_direction_report(3),
    lambda s: s.argumentation_status_report(),
    lambda s: s.impact_radius_report("alpha two"),
    lambda s: s.relation_analytics_report(),
    lambda s: s.source_analytics_report(),
]


@pytest.mark.parametrize("report", REPORTS)
def test_same_call_twice_gives_the_same_result(report):
    s = nine_operations().apply_assert("lone", "x").apply_assert("other", "y")
    first, second = report(s), report(s)
    assert repr(first) == repr(second)
    assert repr(report(PyKnowledgeState.from_records_json(s.records_to_json()))) == repr(first)
