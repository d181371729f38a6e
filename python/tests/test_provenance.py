"""PyProvenanceGraph: building from a state, counts, listings, queries, the add
methods with their checks, timestamps, and the PROV-JSON text."""
import gc
import inspect
import json

import pytest

from conftest import raises
from korvale import PyKnowledgeState, PyProvenanceGraph

SECTIONS = ["activity", "agent", "entity", "prefix", "used", "wasAssociatedWith",
            "wasAttributedTo", "wasDerivedFrom", "wasGeneratedBy", "wasInvalidatedBy"]


def prov(graph):
    return json.loads(graph.to_prov_json())


def state_id(hex_hash):
    return "nuv:state:" + hex_hash[:16]


def version(concept_id, n):
    return f"nuv:concept:{concept_id}:v{n}"


def relations(doc):
    """Every relation of the document as (position, section, roles), in list order."""
    found = []
    for section in SECTIONS[4:]:
        for key, roles in doc[section].items():
            found.append((int(key[3:]), section, roles))
    return sorted(found, key=lambda r: r[0])


def refined_three_times():
    """alpha asserted and refined twice: versions 1 to 3."""
    s = PyKnowledgeState().apply_assert("alpha", "first")
    return s.apply_refine("alpha", "second").apply_refine("alpha", "third")


# ---------------------------------------------------------------------------
# Building, counting, listing, exporting

def test_graph_of_a_state_without_records():
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    assert [g.entity_count(), g.activity_count(), g.agent_count(), g.relation_count()] == [0] * 4
    assert g.coverage() == 1.0
    assert g.entity_ids() == g.activity_ids() == g.agent_ids() == []
    doc = prov(g)
    assert list(doc) == SECTIONS
    assert sorted(doc["prefix"]) == ["nuv", "prov", "xsd"]
    assert doc["prefix"]["prov"] == "http://www.w3.org/ns/prov#"
    assert doc["prefix"]["xsd"] == "http://www.w3.org/2001/XMLSchema#"
    assert all(doc[s] == {} for s in SECTIONS if s != "prefix")


def test_graph_of_one_assert():
    s = PyKnowledgeState().apply_assert("alpha", "first")
    r = s.last_record()
    g = PyProvenanceGraph.from_state(s)
    a = "nuv:activity:0:" + r["chain_hash"][:16]
    p, out = state_id(r["prior_state_hash"]), state_id(r["resulting_state_hash"])
    v1 = version(s.get_concept_id("alpha"), 1)
    t = r["timestamp"]
    assert [g.entity_count(), g.activity_count(), g.agent_count(), g.relation_count()] == [3, 1, 1, 5]
    assert g.entity_ids() == sorted([v1, p, out])
    assert g.activity_ids() == [a] and g.agent_ids() == ["nuv:agent:user"]
    assert g.coverage() == pytest.approx(2 / 3)
    assert g.agents_for_activity(a) == ["nuv:agent:user"]
    assert prov(g) == {
        "activity": {a: {"nuv:operation_type": "assert", "prov:endedAtTime": t,
                         "prov:startedAtTime": t, "prov:type": "nuv:EvolutionOperation"}},
        "agent": {"nuv:agent:user": {"nuv:agentType": "User", "prov:label": "Human user",
                                     "prov:type": "prov:Person"}},
        "entity": {
            v1: {"nuv:definition": "first", "nuv:term": "alpha", "prov:generatedAtTime": t,
                 "prov:type": "nuv:ConceptDefinition"},
            p: {"nuv:state_hash": r["prior_state_hash"], "prov:generatedAtTime": t,
                "prov:type": "nuv:KnowledgeState"},
            out: {"nuv:state_hash": r["resulting_state_hash"], "prov:generatedAtTime": t,
                  "prov:type": "nuv:KnowledgeState"},
        },
        "prefix": prov(g)["prefix"],
        "used": {"_:r1": {"prov:activity": a, "prov:entity": p}},
        "wasAssociatedWith": {"_:r4": {"prov:activity": a, "prov:agent": "nuv:agent:user"}},
        "wasAttributedTo": {},
        "wasDerivedFrom": {"_:r3": {"prov:generatedEntity": out, "prov:usedEntity": p}},
        "wasGeneratedBy": {"_:r0": {"prov:activity": a, "prov:entity": v1},
                           "_:r2": {"prov:activity": a, "prov:entity": out}},
        "wasInvalidatedBy": {},
    }


def test_prov_json_is_the_pretty_text_form(chain):
    text = PyProvenanceGraph.from_state(chain).to_prov_json()
    assert text == json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False)
    assert "+00:00" in text and not text.endswith("\n")


def test_chain_of_the_nine_operations(chain):
    g = PyProvenanceGraph.from_state(chain)
    doc = prov(g)
    rels = relations(doc)
    assert [r[0] for r in rels] == list(range(g.relation_count()))
    # Each record's relations end with its one association: the operation's own
    # (Assert 1, Revise 2, Retract 1, Relate 1, Restructure 0, Refine 2, Merge 1
    # plus its two sources, Reinforce 2, Split twice its two concepts), then four.
    ends = [r[0] for r in rels if r[1] == "wasAssociatedWith"]
    per_record = [b - a for a, b in zip([-1] + ends, ends)]
    assert per_record == [5, 5, 5, 6, 5, 5, 4, 6, 7, 6, 8]
    assert g.activity_count() == chain.record_count() == 11
    operations = [doc["activity"][a]["nuv:operation_type"] for a in g.activity_ids()]
    assert sorted(operations) == sorted(r["operation_type"] for r in chain.all_records())
    # The activity of position 10 lists before that of position 2.
    positions = [a.split(":")[2] for a in g.activity_ids()]
    assert positions == ["0", "10", "1", "2", "3", "4", "5", "6", "7", "8", "9"]


def test_merged_and_split_concepts_carry_the_states_identifiers(chain):
    g = PyProvenanceGraph.from_state(chain)
    statuses = chain.concept_statuses()
    merged = next(i for i, c in statuses.items() if c["term"] == "alpha-gamma")
    ids = g.entity_ids()
    assert version(merged, 1) in ids and version(merged, 2) in ids
    for term in ("alpha two", "gamma two"):
        v1 = version(chain.get_concept_id(term), 1)
        assert v1 in ids
        assert g.derived_from(v1) == [version(merged, 2)]
        assert prov(g)["entity"][v1]["nuv:change_type"] == "split"
    alpha = next(i for i, c in statuses.items() if c["term"] == "alpha")
    gamma = next(i for i, c in statuses.items() if c["term"] == "gamma")
    assert g.derived_from(version(merged, 1)) == [version(alpha, 2), version(gamma, 2)]


def test_prov_json_loads_in_the_w3c_prov_library(chain):
    # The library's serializers need lxml, which Debian builds for its own python3 only.
    pytest.importorskip("lxml.etree")
    model = pytest.importorskip("prov.model")
    g = PyProvenanceGraph.from_state(chain)
    g.add_agent("nuv:agent:llm", "llm", "a model")
    g.add_activity("nuv:activity:classify", "classification", "2024-01-02T03:04:05Z",
                   {"model": "m"})
    g.add_association("nuv:activity:classify", "nuv:agent:llm")
    document = model.ProvDocument.deserialize(content=g.to_prov_json(), format="json")
    records = document.get_records()
    assert len(records) == (g.entity_count() + g.activity_count() + g.agent_count()
                            + g.relation_count())


# ---------------------------------------------------------------------------
# Queries

def test_queries_follow_derivations_in_relation_order():
    s = refined_three_times()
    g = PyProvenanceGraph.from_state(s)
    alpha = s.get_concept_id("alpha")
    v1, v2, v3 = (version(alpha, n) for n in (1, 2, 3))
    assert g.lineage(v3) == [v2, v1]
    assert g.derived_from(v3) == [v2] and g.generated_from(v1) == [v2]
    g.add_derivation(v3, v1)
    assert g.lineage(v3) == [v2, v1, v1]
    assert g.derived_from(v3) == [v2, v1]
    assert g.generated_from(v1) == [v2, v3]
    g.add_derivation(v1, v3)
    assert g.lineage(v1) == [v3, v2, v1, v1]
    g.add_derivation(v3, v2)
    assert g.derived_from(v3) == [v2, v1, v2]


@pytest.mark.parametrize("query", ["lineage", "derived_from", "generated_from",
                                   "agents_for_activity"])
def test_identifiers_that_name_nothing_give_empty_lists(query, chain):
    g = PyProvenanceGraph.from_state(chain)
    assert getattr(g, query)("nuv:nothing") == []
    assert getattr(g, query)("") == []


def test_state_entities_of_a_chain_derive_from_each_other():
    s = refined_three_times()
    g = PyProvenanceGraph.from_state(s)
    records = s.all_records()
    last = state_id(records[-1]["resulting_state_hash"])
    expected = [state_id(r["prior_state_hash"]) for r in reversed(records)]
    assert g.lineage(last) == expected
    assert g.coverage() == pytest.approx(6 / 7)  # all but the empty state


# ---------------------------------------------------------------------------
# Adding

def test_add_agent_maps_its_type_and_replaces_by_identifier():
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    cases = {"user": ("User", "prov:Person"), "embedding": ("EmbeddingClassifier", None),
             "nli": ("NliClassifier", None), "llm": ("LlmModel", None), "LLM": ("System", None),
             "system": ("System", None), "": ("System", None)}
    for i, name in enumerate(cases):
        assert g.add_agent(f"g{i}", name, f"agent {i}") is None
    agents = prov(g)["agent"]
    for i, (type_name, prov_type) in enumerate(cases.values()):
        assert agents[f"g{i}"] == {"nuv:agentType": type_name, "prov:label": f"agent {i}",
                                   "prov:type": prov_type or "prov:SoftwareAgent"}
    g.add_agent("g0", "nli", "again")
    assert g.agent_count() == len(cases)
    assert prov(g)["agent"]["g0"]["prov:label"] == "again"
    assert prov(g)["agent"]["g0"]["nuv:agentType"] == "NliClassifier"


def test_add_activity_stores_kind_time_and_attributes():
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    assert g.add_activity("a1", "classification", "2024-01-02T05:04:05+02:00",
                          {"model": "m", "prov:type": "x"}) is None
    g.add_activity("a2", "Classification", "2024-01-02 03:04:05 UTC", {})
    activities = prov(g)["activity"]
    assert activities["a1"] == {"nuv:model": "m", "nuv:prov:type": "x",
                                "prov:endedAtTime": "2024-01-02T03:04:05+00:00",
                                "prov:startedAtTime": "2024-01-02T03:04:05+00:00",
                                "prov:type": "nuv:ClassificationDecision"}
    assert activities["a2"]["prov:type"] == "nuv:EvolutionOperation"
    g.add_activity("a1", "x", "2024-01-02T03:04:05Z", {})
    assert g.activity_count() == 2 and "nuv:model" not in prov(g)["activity"]["a1"]


class DistinctKey(str):
    """A str whose instances are distinct dict keys however equal their texts."""
    __hash__ = object.__hash__
    __eq__ = object.__eq__


def test_add_activity_attributes_of_one_text_keep_the_later_value():
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    attributes = {DistinctKey("k"): "first", "a": "x", DistinctKey("k"): "second"}
    assert len(attributes) == 3
    g.add_activity("a1", "x", "2024-01-02T03:04:05Z", attributes)
    activity = prov(g)["activity"]["a1"]
    assert activity["nuv:k"] == "second" and activity["nuv:a"] == "x"


@pytest.mark.parametrize("timestamp,written", [
    ("2024-01-02T03:04:05Z", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02T05:04:05+02:00", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02 03:04:05 UTC", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02t03:04:05uTc", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02T05:04:05+0200", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02T01:04:05 -02:00 ", "2024-01-02T03:04:05+00:00"),
    ("2024 -01 -02T03 :04 :05z", "2024-01-02T03:04:05+00:00"),
    ("2024-01-02T03:04:05.5z", "2024-01-02T03:04:05.500+00:00"),
    ("2024-01-02T03:04:05.123456789999Z", "2024-01-02T03:04:05.123456789+00:00"),
    ("2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"),
    ("0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00+00:00"),
    ("9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00+00:00"),
])
def test_accepted_timestamps(timestamp, written):
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    g.add_activity("a", "x", timestamp, {})
    assert prov(g)["activity"]["a"]["prov:startedAtTime"] == written


@pytest.mark.parametrize("timestamp,message", [
    ("2024-01-02T03:04:05", "premature end of input"),
    ("", "premature end of input"),
    ("2024-01-02T03:04:05+02", "premature end of input"),
    ("2024-01-02T03:04:05Zx", "trailing input"),
    ("2024-01-02T03:04:05 UTC x", "trailing input"),
    ("2024/01/02T03:04:05Z", "input contains invalid characters"),
    ("2024-01-02T03:04:05 GMT", "input contains invalid characters"),
    ("2024-01-02T03:04:05x", "input contains invalid characters"),
    ("2024-13-02T03:04:05Z", "input is out of range"),
    ("2023-02-29T03:04:05Z", "input is out of range"),
    ("2024-01-02T24:00:00Z", "input is out of range"),
    ("2024-01-02T03:60:00Z", "input is out of range"),
    ("2024-01-02T03:04:05+24:00", "input is out of range"),
])
def test_refused_timestamps_add_nothing(timestamp, message):
    g = PyProvenanceGraph.from_state(PyKnowledgeState())
    raises(ValueError, message, lambda: g.add_activity("a", "x", timestamp, {}))
    assert g.activity_count() == 0


@pytest.mark.parametrize("args,error,message", [
    # Arguments convert in order, the dict before the timestamp is read;
    ((1, "x", "not a time", []), TypeError, "argument 'activity_id': 'int' object cannot be "
                                     "converted to 'PyString'"),
    (("a", "x", "not a time", ["k"]), TypeError, "argument 'attributes': 'list' object cannot be "
                                          "converted to 'PyDict'"),
    # then the timestamp, then the dict's items, keys before values.
    (("a", "x", "not a time", {"k": 1}), ValueError, "input contains invalid characters"),
    (("a", "x", "2024-01-02T03:04:05Z", {"k": "v", "n": 1}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (("a", "x", "2024-01-02T03:04:05Z", {2: 1.5}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (("a", "x", "2024-01-02T03:04:05Z", {"k": 1.5}), TypeError,
     "'float' object cannot be converted to 'PyString'"),
])
def test_add_activity_checks_in_order_and_changes_nothing_on_failure(args, error, message):
    g = PyProvenanceGraph.from_state(PyKnowledgeState().apply_assert("a", "b"))
    before = g.to_prov_json()
    raises(error, message, lambda: g.add_activity(*args))
    assert g.to_prov_json() == before


def test_add_association_and_derivation_append_unchecked():
    s = PyKnowledgeState().apply_assert("alpha", "first")
    g = PyProvenanceGraph.from_state(s)
    a = g.activity_ids()[0]
    assert g.add_derivation("nuv:x", "nuv:y") is None
    assert g.relation_count() == 6 and g.derived_from("nuv:x") == []
    assert g.add_association(a, "nuv:agent:user") is None
    g.add_association(a, "nuv:agent:missing")
    assert g.agents_for_activity(a) == ["nuv:agent:user", "nuv:agent:user"]
    g.add_agent("nuv:agent:missing", "llm", "late")
    assert g.agents_for_activity(a) == ["nuv:agent:user", "nuv:agent:user", "nuv:agent:missing"]
    doc = prov(g)
    assert doc["wasDerivedFrom"]["_:r5"] == {"prov:generatedEntity": "nuv:x",
                                             "prov:usedEntity": "nuv:y"}
    assert doc["wasAssociatedWith"]["_:r7"] == {"prov:activity": a,
                                                "prov:agent": "nuv:agent:missing"}
    assert g.relation_count() == 8 and g.entity_count() == 3


def test_graph_and_state_are_independent():
    s = PyKnowledgeState().apply_assert("alpha", "first")
    g = PyProvenanceGraph.from_state(s)
    before, state_hash = g.to_prov_json(), s.state_hash()
    s.apply_refine("alpha", "second")
    assert g.to_prov_json() == before
    g.add_derivation("x", "y")
    g.add_agent("nuv:agent:user", "llm", "other")
    assert s.state_hash() == state_hash and s.record_count() == 1
    assert PyProvenanceGraph.from_state(s).agent_ids() == ["nuv:agent:user"]
    assert prov(PyProvenanceGraph.from_state(s))["agent"]["nuv:agent:user"]["prov:label"] == \
        "Human user"


# ---------------------------------------------------------------------------
# Python code run inside a method

class Reenters:
    """Garbage in a reference cycle whose finalizer extends the graph."""

    def __init__(self, graph, log):
        self.graph, self.log, self.cycle = graph, log, self

    def __del__(self):
        self.graph.add_derivation("nuv:late", self.graph.entity_ids()[0])
        self.graph.add_agent("nuv:agent:user", "llm", "replaced while read")
        self.graph.add_activity(self.graph.activity_ids()[0], "x", "2024-01-02T03:04:05Z", {})
        self.log.append(1)


def run_every_query(g, entity, activity):
    # One call a statement: the lists the methods make are then the only objects
    # whose allocation can start a collection.
    for _ in range(20):
        g.entity_ids()
        g.activity_ids()
        g.agent_ids()
        g.lineage(entity)
        g.derived_from(entity)
        g.generated_from(entity)
        g.agents_for_activity(activity)
        g.coverage()
        g.to_prov_json()


@pytest.fixture
def collect_often():
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    yield
    gc.set_threshold(*threshold)
    gc.collect()


def test_finalizers_may_extend_the_graph_during_queries(chain, collect_often):
    g = PyProvenanceGraph.from_state(chain)
    entity = state_id(chain.last_record()["resulting_state_hash"])
    activity = g.activity_ids()[0]
    log = []
    for _ in range(200):
        Reenters(g, log)
        run_every_query(g, entity, activity)
    gc.collect()
    assert log
    assert g.agent_ids() == ["nuv:agent:user"]
    assert prov(g)["agent"]["nuv:agent:user"]["nuv:agentType"] == "LlmModel"
    assert len(g.lineage(entity)) >= chain.record_count()


def test_gc_callbacks_may_extend_the_graph_during_queries(chain, collect_often):
    g = PyProvenanceGraph.from_state(chain)
    entity = state_id(chain.last_record()["resulting_state_hash"])
    activity = g.activity_ids()[0]
    log = []

    def callback(phase, info):
        if phase == "start":
            g.add_derivation(entity, g.entity_ids()[len(log) % g.entity_count()])
            g.add_agent("nuv:agent:user", "nli", "replaced while read")
            g.add_association(activity, "nuv:agent:user")
            log.append(1)

    gc.callbacks.append(callback)
    try:
        for _ in range(100):
            cycle = []
            cycle.append(cycle)  # garbage that the next allocation's collection finds
            del cycle
            run_every_query(g, entity, activity)
    finally:
        gc.callbacks.remove(callback)
    assert log
    assert g.agents_for_activity(activity).count("nuv:agent:user") == len(log) + 1


# ---------------------------------------------------------------------------
# Signatures and argument errors

SIGNATURES = {
    "from_state": "(state)", "entity_count": "(self, /)", "activity_count": "(self, /)",
    "agent_count": "(self, /)", "relation_count": "(self, /)", "entity_ids": "(self, /)",
    "activity_ids": "(self, /)", "agent_ids": "(self, /)", "coverage": "(self, /)",
    "lineage": "(self, /, entity_id)", "generated_from": "(self, /, entity_id)",
    "derived_from": "(self, /, entity_id)", "agents_for_activity": "(self, /, activity_id)",
    "add_agent": "(self, /, agent_id, agent_type, name)",
    "add_activity": "(self, /, activity_id, activity_type, timestamp, attributes)",
    "add_association": "(self, /, activity_id, agent_id)",
    "add_derivation": "(self, /, generated_id, used_id)", "to_prov_json": "(self, /)",
}


DOCSTRINGS = {
    "from_state": "Build a provenance graph from all evolution records in a state.",
    "entity_ids": "List all entity IDs in the graph.",
    "activity_ids": "List all activity IDs in the graph.",
    "agent_ids": "List all agent IDs in the graph.",
    "coverage": "Provenance coverage: fraction of entities with WasGeneratedBy or WasDerivedFrom.",
    "lineage": "Recursive backward traversal: full lineage of an entity.\n"
               "Returns list of entity ID strings.",
    "generated_from": "Forward provenance: entities derived from this entity.\n"
                      "Returns list of entity ID strings.",
    "derived_from": "Backward provenance: entities this entity was derived from.\n"
                    "Returns list of entity ID strings.",
    "agents_for_activity": "Get agents for a given activity.\nReturns list of agent ID strings.",
    "add_agent": "Add a custom agent (e.g., classifier, LLM model).",
    "add_activity": "Add a custom activity (e.g., classification decision).",
    "add_association": "Add a WasAssociatedWith relation between an activity and an agent.",
    "add_derivation": "Add a WasDerivedFrom relation between two entities.",
    "to_prov_json": "Export the graph as a W3C PROV-JSON string.",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures_and_docstrings(name):
    method = getattr(PyProvenanceGraph, name)
    assert str(inspect.signature(method)) == SIGNATURES[name]
    # The four counts carry their text signature only.
    assert method.__doc__ == DOCSTRINGS.get(name)


def test_keyword_arguments_and_argument_errors():
    g = PyProvenanceGraph.from_state(state=PyKnowledgeState())
    g.add_agent(agent_id="g", agent_type="llm", name="n")
    g.add_derivation(used_id="y", generated_id="x")
    assert g.derived_from(entity_id="x") == []
    raises(TypeError, "argument 'state': 'int' object cannot be converted to 'PyKnowledgeState'",
           lambda: PyProvenanceGraph.from_state(1))
    raises(TypeError, "argument 'state': 'PyProvenanceGraph' object cannot be converted to "
                      "'PyKnowledgeState'", lambda: PyProvenanceGraph.from_state(g))
    raises(TypeError, "argument 'entity_id': 'list' object cannot be converted to 'PyString'",
           lambda: g.lineage(["x"]))
    raises(TypeError, "PyProvenanceGraph.add_association() missing 1 required positional "
                      "argument: 'agent_id'", lambda: g.add_association("a"))
    raises(TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'",
           lambda: g.add_agent("g2", "llm", None))
    assert g.agent_count() == 1 and g.relation_count() == 1
