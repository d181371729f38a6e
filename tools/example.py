"""The main road of korvale: make a state, evolve it, verify its chain, then look at
it through a classification, a report and its provenance graph."""
import korvale

state = korvale.PyKnowledgeState()
print("empty state hash:", state.state_hash())

state = state.apply_assert("entropy", "a measure of disorder")
state = state.apply_assert("information", "what a message tells its receiver")
state = state.apply_relate("information", "entropy", "derives_from")
state = state.apply_refine("entropy", "the expected information content of a source")
state = state.apply_restructure(
    [{"title": "Foundations", "node_type": "section", "position": 0,
      "concept_terms": ["entropy", "information"]}],
    "one section for both concepts")

print("state hash:      ", state.state_hash())
print("structure hash:  ", state.structure_hash())
print("concepts:", state.concept_count(), "relations:", state.relation_count(),
      "structure nodes:", state.structure_count(), "records:", state.record_count())
for record in state.all_records():
    print(f"  {record['operation_type']:<12} {record['chain_hash']}")

print("chain verified:", state.verify_chain_and_continuity())
print("replay matches:", state.reconstruct())
print("merkle root:   ", state.merkle_root())
proof = state.merkle_proof(2)
print("proof of record 2 verified:", state.verify_merkle_proof(proof))

copy = korvale.PyKnowledgeState.from_records_json(state.records_to_json())
print("records re-imported, same state:", copy.state_hash() == state.state_hash())

found = state.classify_extraction("entropy", "the expected information content of a message source")
print("extraction classified as:", found["classification"], round(found["similarity"], 3))
print("coherence score:", state.coherence_report()["coherence_score"])
graph = korvale.PyProvenanceGraph.from_state(state)
print("provenance: entities", graph.entity_count(), "activities", graph.activity_count(),
      "coverage", graph.coverage())
