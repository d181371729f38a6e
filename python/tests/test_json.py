"""JSON export and import of states and record chains; tampered chains."""
import json

import pytest

from conftest import raises
from korvale import PyKnowledgeState

EMPTY_STATE_HASH = "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a"
NOTHING = "nothing to verify: this state has no records, so there is no chain to check"


def test_empty_exports():
    s = PyKnowledgeState()
    assert s.state_to_json() == ('{\n  "concepts": {},\n  "relations": {},\n'
                                 f'  "state_hash": "{EMPTY_STATE_HASH}",\n  "structure": {{}}\n}}')
    assert s.records_to_json() == "[]"
    empty = PyKnowledgeState.from_records_json("[]")
    assert empty.is_empty() and empty.record_count() == 0


def test_state_round_trip(chain):
    text = chain.state_to_json()
    assert json.loads(text)["state_hash"] == chain.state_hash()
    assert not text.endswith("\n") and "\r" not in text
    back = PyKnowledgeState.from_json(text)
    assert back.state_hash() == chain.state_hash()
    assert back.concept_statuses() == chain.concept_statuses()
    assert back.record_count() == 0
    raises(ValueError, NOTHING, back.verify_chain)
    assert PyKnowledgeState.from_json(json_str=text).state_to_json() == text


def test_records_round_trip(chain):
    text = chain.records_to_json()
    back = PyKnowledgeState.from_records_json(text)
    assert back.state_hash() == chain.state_hash()
    assert back.all_records() == chain.all_records()
    assert back.merkle_root() == chain.merkle_root()
    assert back.verify_chain() and back.verify_chain_and_continuity() and back.reconstruct()
    assert back.records_to_json() == text
    # The imported chain continues like the original.
    assert back.apply_assert("delta", "d").verify_chain()


def test_hand_written_state_document_imports():
    concept_id = "00000000-0000-4000-8000-000000000001"
    doc = {"concepts": {concept_id: {
        "confidence": 1.0, "created_at": "2024-01-02T03:04:05.500+00:00",
        "definition": "first letter", "id": concept_id, "source_evidence": [],
        "status": "Active", "term": "alpha"}}, "relations": {}, "structure": {}}
    s = PyKnowledgeState.from_json(json.dumps(doc))
    assert s.state_hash() == "c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee"
    assert s.get_concept_id("alpha") == concept_id


def test_imported_state_then_operations():
    imported = PyKnowledgeState.from_json(
        PyKnowledgeState().apply_assert("alpha", "a").state_to_json())
    mismatch = f"reconstruction mismatch: expected {imported.state_hash()}, got {EMPTY_STATE_HASH}"
    raises(ValueError, mismatch, imported.reconstruct)
    further = imported.apply_assert("beta", "b")
    assert further.verify_chain() is True
    raises(ValueError, "state continuity failed at record index 0: expected prior_state_hash "
           f"{EMPTY_STATE_HASH}, got {imported.state_hash()}", further.verify_chain_and_continuity)
    raises(ValueError, "state continuity failed at record index 0: expected prior_state_hash "
           f"{imported.state_hash()}, got {EMPTY_STATE_HASH}", further.reconstruct)


@pytest.mark.parametrize("text,description", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("x", "expected value at line 1 column 1"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ('{"a": 1,\n "b" 2}', "expected `:` at line 2 column 6"),
    ('{"a":\n"x\ny"}', "control character (\\u0000-\\u001F) found while parsing a string "
                       "at line 3 column 0"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("[1e999]", "number out of range at line 1 column 6"),
])
def test_invalid_json(text, description):
    for method in (PyKnowledgeState.from_json, PyKnowledgeState.from_records_json):
        raises(ValueError, "invalid JSON: " + description, lambda: method(text))


def test_documents_of_the_wrong_shape():
    nested = "[" * 127 + "]" * 127
    raises(ValueError, "serialization error: missing or invalid concepts",
           lambda: PyKnowledgeState.from_json(nested))
    raises(ValueError, "serialization error: missing or invalid concepts",
           lambda: PyKnowledgeState.from_json("[]"))
    raises(ValueError, "serialization error: expected JSON array for records",
           lambda: PyKnowledgeState.from_records_json("{}"))
    raises(TypeError, "argument 'json_str': 'int' object cannot be converted to 'PyString'",
           lambda: PyKnowledgeState.from_json(5))
    raises(TypeError, "PyKnowledgeState.from_records_json() missing 1 required positional "
           "argument: 'json_str'", PyKnowledgeState.from_records_json)


def test_signatures_and_docstrings():
    k = PyKnowledgeState
    assert k.state_to_json.__text_signature__ == "($self)"
    assert k.records_to_json.__text_signature__ == "($self)"
    assert k.from_json.__text_signature__ == "(json_str)"
    assert k.from_records_json.__text_signature__ == "(json_str)"
    assert k.state_to_json.__doc__ == ("Serialize the current KnowledgeState to a JSON string "
                                       "with hex hashes.")
    assert k.records_to_json.__doc__ == ("Serialize all evolution records to a JSON string with "
                                         "hex hashes.")
    assert k.from_json.__doc__ == (
        "Deserialize a KnowledgeState from a JSON string with hex hashes.\n"
        "Returns a new PyKnowledgeState (no records \u2014 use from_records_json for those).")
    assert k.from_records_json.__doc__ == (
        "Deserialize evolution records from a JSON string with hex hashes.\n"
        "Returns a new PyKnowledgeState with the records loaded but state reconstructed.")


# Tampered record chains: every change to a hashed field, a removed record and
# two swapped records are refused on import, naming the first record whose
# chain hash no longer follows.

def chain_mismatch_at(index):
    return f"chain verification failed at record index {index}: chain_hash mismatch: "


def refused_at(records, index):
    with pytest.raises(ValueError) as e:
        PyKnowledgeState.from_records_json(json.dumps(records))
    assert str(e.value).startswith(chain_mismatch_at(index)), str(e.value)


def other_hash(h):
    return ("1" if h[0] == "0" else "0") + h[1:]


def new_uuid(u):
    return u[:-1] + ("1" if u[-1] != "1" else "2")


def alterations(record):
    """One altered copy of the record per hashed field it holds."""
    def changed(path, value):
        altered = json.loads(json.dumps(record))
        target = altered
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value(target[path[-1]])
        return "/".join(map(str, path)), altered

    yield changed(["timestamp"], lambda t: ("2025" if t[:4] != "2025" else "2024") + t[4:])
    yield changed(["source"], lambda s: "UserImplicit")
    yield changed(["prior_state_hash"], other_hash)
    yield changed(["resulting_state_hash"], other_hash)
    yield changed(["justification", "agm_type"],
                  lambda a: "Revision" if a != "Revision" else "Expansion")
    yield changed(["justification", "minimality_score"], lambda x: x / 2 + 0.125)
    yield changed(["justification", "content_shift_score"],
                  lambda x: 0.5 if x is None else None)
    yield changed(["justification", "structure_delta_score"],
                  lambda x: 0.5 if x is None else None)
    yield changed(["justification", "evidence_refs"],
                  lambda e: e + [{"text_excerpt": "added", "turn_number": 1}])
    operation = record["operation"]
    for key, value in operation.items():
        if key == "type":
            continue
        if key == "reason":
            yield changed(["operation", key], lambda r: "Cascade")
        elif isinstance(value, str) and len(value) == 64:
            yield changed(["operation", key], other_hash)
        elif isinstance(value, str) and len(value) == 36:
            yield changed(["operation", key], new_uuid)
        elif isinstance(value, str):
            yield changed(["operation", key], lambda s: s + " altered")
        elif isinstance(value, list):
            if key == "evidence":
                yield changed(["operation", key],
                              lambda e: e + [{"text_excerpt": "added", "turn_number": 1}])
            elif value:
                yield changed(["operation", key], lambda v: v[::-1] if len(v) > 1 else v + v)
        elif isinstance(value, dict):
            for inner in ("id", "from_concept", "to_concept"):
                if inner in value:
                    yield changed(["operation", key, inner], new_uuid)
            for inner in ("term", "definition"):
                if inner in value:
                    yield changed(["operation", key, inner], lambda t: t + " altered")
            if "relation_type" in value:
                yield changed(["operation", key, "relation_type"],
                              lambda t: "Contradicts" if t != "Contradicts" else "Supports")
            yield changed(["operation", key, "confidence"], lambda x: x + 0.25)


def test_every_hashed_field_is_covered(chain):
    records = json.loads(chain.records_to_json())
    assert PyKnowledgeState.from_records_json(json.dumps(records)).reconstruct()
    checked = set()
    for index, record in enumerate(records):
        for path, altered in alterations(record):
            if altered == record:
                continue
            checked.add(record["operation"]["type"] + ":" + path)
            tampered = records[:index] + [altered] + records[index + 1:]
            refused_at(tampered, index)
    assert {c.split(":")[0] for c in checked} == {
        "Assert", "Revise", "Retract", "Relate", "Restructure", "Refine", "Merge", "Reinforce",
        "Split"}
    assert len(checked) > 100


def test_removed_and_swapped_records(chain):
    records = json.loads(chain.records_to_json())
    for index in range(len(records) - 1):
        refused_at(records[:index] + records[index + 1:], index)
    for index in range(len(records) - 1):
        swapped = list(records)
        swapped[index], swapped[index + 1] = swapped[index + 1], swapped[index]
        refused_at(swapped, index)
    # Dropping the last record leaves a valid, shorter chain.
    shorter = PyKnowledgeState.from_records_json(json.dumps(records[:-1]))
    assert shorter.reconstruct() and shorter.record_count() == len(records) - 1


def test_altered_chain_hash(chain):
    records = json.loads(chain.records_to_json())
    records[3]["chain_hash"] = other_hash(records[3]["chain_hash"])
    refused_at(records, 3)
