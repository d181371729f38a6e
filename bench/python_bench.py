"""Times PyKnowledgeState's costly methods against yardsticks measured in the same run.

A state of 20,000 concepts and 10,000 relations is read from a state document
built here; each figure is printed beside its yardstick and their ratio:

  operation methods   one state_hash() of the same object
  from_json           json.loads of the same text
  state_to_json       json.dumps(indent=2) of the same data
  state_hash()        hashlib.sha256 of the same canonical bytes
  branching           an Assert on the same state without records

Run with the built module on the path, e.g.
  PYTHONPATH=build/python/py311 /usr/bin/python3 bench/python_bench.py [rounds]
Each round measures every figure again; the printed ratio is the range over rounds.
"""

import hashlib
import json
import sys
import time
import uuid

import korvale

CONCEPTS = 20_000
RELATIONS = 10_000
CREATED_AT = "2024-01-02T03:04:05Z"


def make_document():
    """Returns (state document text, canonical bytes) of a deterministic state."""
    ids = [str(uuid.UUID(int=(i + 1) * 0x9E3779B97F4A7C15F39CC0605CEDC835 % (1 << 128)))
           for i in range(CONCEPTS + RELATIONS)]
    concept_ids, relation_ids = ids[:CONCEPTS], ids[CONCEPTS:]
    concepts = {}
    for i, cid in enumerate(concept_ids):
        concepts[cid] = {
            "id": cid,
            "term": f"term number {i}",
            "definition": f"the definition of concept {i}, as long as a real one may be",
            "confidence": 0.5,
            "status": "Active",
            "created_at": CREATED_AT,
            "source_evidence": [{"turn_number": i, "text_excerpt": f"the excerpt of turn {i}"}],
        }
    relations = {}
    for i, rid in enumerate(relation_ids):
        relations[rid] = {
            "id": rid,
            "from_concept": concept_ids[2 * i + 1],
            "to_concept": concept_ids[2 * i],
            "relation_type": "Supports",
            "evidence": [{"turn_number": i, "text_excerpt": "the two were said together"}],
            "confidence": 0.75,
        }
    doc = {"concepts": concepts, "relations": relations, "structure": {}}
    canonical = json.dumps({
        "concepts": dict(sorted(concepts.items())),
        "relations": dict(sorted(relations.items())),
        "structure": {},
    }, separators=(",", ":"), ensure_ascii=False).encode()
    return json.dumps(doc), canonical


def paired(fn, yardstick, repeat):
    """Returns the least wall times of fn and of its yardstick over `repeat` calls of
    each, taken in turn, so that both see the same load on the machine."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, f in enumerate((fn, yardstick)):
            start = time.perf_counter()
            f()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def branch_parent(records):
    """Returns a small state made by `records` Asserts."""
    s = korvale.PyKnowledgeState()
    for i in range(records):
        s = s.apply_assert(f"parent concept {i}", "x")
    return s


def figures(state, text, canonical, deep_parent, shallow_parent):
    """Returns [(name, seconds, yardstick name, yardstick seconds)] of one round."""
    operations = {
        "apply_assert": lambda: state.apply_assert("a brand new term", "never seen before"),
        "apply_relate": lambda: state.apply_relate("term number 7", "term number 8", "extends"),
        "apply_refine": lambda: state.apply_refine("term number 7", "sharper"),
        "apply_reinforce": lambda: state.apply_reinforce("term number 7"),
        "apply_revise": lambda: state.apply_revise("term number 7", "new", ["term number 9"]),
        "apply_retract": lambda: state.apply_retract("term number 7"),
        "apply_merge": lambda: state.apply_merge(["term number 7", "term number 9"], "m", "d"),
        "apply_split": lambda: state.apply_split("term number 7", [("p", "a"), ("q", "b")]),
    }
    rows = [(name, *paired(op, state.state_hash, 5), "state_hash()")
            for name, op in operations.items()]
    data = json.loads(text)
    rows.append(("from_json",
                 *paired(lambda: korvale.PyKnowledgeState.from_json(text),
                         lambda: json.loads(text), 3), "json.loads"))
    rows.append(("state_to_json",
                 *paired(state.state_to_json, lambda: json.dumps(data, indent=2), 3),
                 "json.dumps(indent=2)"))
    rows.append(("state_hash()",
                 *paired(state.state_hash, lambda: hashlib.sha256(canonical).digest(), 10),
                 "hashlib.sha256"))
    rows.append(("Assert, 2,000 records",
                 *paired(lambda: deep_parent.apply_assert("b", "y"),
                         lambda: shallow_parent.apply_assert("b", "y"), 200),
                 "same, no records"))
    return [(name, seconds, yard_name, yard_seconds)
            for name, seconds, yard_seconds, yard_name in rows]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    text, canonical = make_document()
    state = korvale.PyKnowledgeState.from_json(text)
    if hashlib.sha256(canonical).hexdigest() != state.state_hash():
        sys.exit("the canonical bytes built here are not those the state hash covers")
    deep_parent = branch_parent(2_000)
    shallow_parent = korvale.PyKnowledgeState.from_json(deep_parent.state_to_json())
    deep_parent.apply_assert("b", "y")  # the one child that may extend the parent's records
    print(f"state: {CONCEPTS} concepts, {RELATIONS} relations, canonical form "
          f"{len(canonical) / 1e6:.1f} MB, state document {len(text) / 1e6:.1f} MB (compact)")
    runs = [figures(state, text, canonical, deep_parent, shallow_parent) for _ in range(rounds)]
    print(f"{'what':<26}{'ms':>9}  {'yardstick':<22}{'ms':>9}  ratio (range of {rounds})")
    for i, (name, _, yard_name, _) in enumerate(runs[0]):
        ratios = [run[i][1] / run[i][3] for run in runs]
        ms = min(run[i][1] for run in runs) * 1e3
        yard_ms = min(run[i][3] for run in runs) * 1e3
        print(f"{name:<26}{ms:9.2f}  {yard_name:<22}{yard_ms:9.2f}  "
              f"{min(ratios):.2f}x .. {max(ratios):.2f}x")


if __name__ == "__main__":
    main()
