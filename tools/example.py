"""The main road of korvale: make a state, look at its hashes and counts."""
import korvale

state = korvale.PyKnowledgeState()
print("state hash:    ", state.state_hash())
print("structure hash:", state.structure_hash())
print("concepts:", state.concept_count(), "relations:", state.relation_count(),
      "structure nodes:", state.structure_count(), "empty:", state.is_empty())
