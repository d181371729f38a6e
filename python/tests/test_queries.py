"""Read-only queries over the current state, and the term lookup."""
import sys

import pytest

from korvale import PyKnowledgeState

EMPTY_STATE_HASH = "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a"
EMPTY_STRUCTURE_HASH = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"


def test_new_state():
    s = PyKnowledgeState()
    assert s.state_hash() == EMPTY_STATE_HASH
    assert s.structure_hash() == EMPTY_STRUCTURE_HASH
    assert (s.concept_count(), s.relation_count(), s.structure_count()) == (0, 0, 0)
    assert s.is_empty() is True
    assert s.concept_terms() == []
    assert s.concept_statuses() == {}
    assert s.get_concept_id("alpha") is None
    assert s.get_concept_definition("alpha") is None


@pytest.mark.parametrize("name,signature,doc", [
    ("state_hash", "($self)", "Returns the SHA-256 hex digest of the current state."),
    ("structure_hash", "($self)", "Returns the SHA-256 hex digest of the current structure."),
    ("concept_count", "($self)", "Returns the number of concepts in the state."),
    ("relation_count", "($self)", "Returns the number of relations in the state."),
    ("structure_count", "($self)", "Returns the number of structure nodes in the state."),
    ("is_empty", "($self)", "Returns whether the state is empty."),
    ("concept_terms", "($self)", "Returns a list of concept terms in the state."),
    ("get_concept_id", "($self, term)",
     "Returns the concept UUID string for a given term, or None if not found.\n"
     "Only returns active concepts (not retracted)."),
    ("get_concept_definition", "($self, term)",
     "Returns a concept's definition by term, or None if not found."),
])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(PyKnowledgeState, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_concept_statuses_doc():
    doc = PyKnowledgeState.concept_statuses.__doc__
    assert PyKnowledgeState.concept_statuses.__text_signature__ == "($self)"
    assert "SURRENDERED SET" in doc and "C2" in doc


def test_term_arguments_are_text():
    s = PyKnowledgeState()
    for method in (s.get_concept_id, s.get_concept_definition):
        with pytest.raises(TypeError) as e:
            method(1)
        assert str(e.value) == "argument 'term': 'int' object cannot be converted to 'PyString'"
        assert method(term="x") is None


def test_concept_statuses_keys_are_freed_with_the_dict():
    # An interned key would stay for the life of the process (immortal on 3.12+).
    s = PyKnowledgeState().apply_assert("alpha", "first")
    key = next(iter(s.concept_statuses()))
    assert key == s.get_concept_id("alpha")
    assert sys.getrefcount(key) < 10
