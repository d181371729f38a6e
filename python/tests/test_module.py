"""The module object, its two classes and its function, and the argument
conventions every method shares."""
import importlib
import inspect
import os
import sys
from collections.abc import Sequence

import pytest

import korvale
from korvale import PyKnowledgeState, PyProvenanceGraph, relation_from_detector_index


def test_module_exports_exactly_three_names_in_order():
    assert korvale.__all__ == ["PyKnowledgeState", "PyProvenanceGraph",
                               "relation_from_detector_index"]
    public = sorted(n for n in dir(korvale) if not n.startswith("_"))
    assert public == sorted(korvale.__all__)
    assert "PanicException" not in dir(korvale)
    assert "Python module" in korvale.__doc__ and "engine" in korvale.__doc__


def test_reimport_gives_the_same_module():
    del sys.modules["korvale"]
    again = importlib.import_module("korvale")
    assert again is korvale
    assert len(again.__all__) == 3


def run_in_subinterpreter(code):
    """Runs code in a legacy sub-interpreter; returns what it wrote to a pipe."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no legacy sub-interpreter in this interpreter")
    read_end, write_end = os.pipe()
    try:
        script = (f"import os\nout = {write_end}\n" + code)
        assert testcapi.run_in_subinterp(script) == 0
        os.close(write_end)
        write_end = None
        return os.read(read_end, 4096).decode()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def test_second_interpreter_is_refused():
    folder = os.path.dirname(korvale.__file__)
    result = run_in_subinterpreter(f"""
import sys
sys.path.insert(0, {folder!r})
try:
    import korvale
    os.write(out, b"imported")
except ImportError as e:
    os.write(out, ("ImportError: " + str(e)).encode())
""")
    assert result.startswith("ImportError: ")
    assert "sub-interpreters" in result and "not support" in result
    # The refusal leaves the first interpreter's module working.
    assert PyKnowledgeState().is_empty()


@pytest.mark.parametrize("cls", [PyKnowledgeState, PyProvenanceGraph])
def test_class_properties(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == ("PyKnowledgeState" if cls is PyKnowledgeState
                                                else "PyProvenanceGraph")
    assert repr(cls) == f"<class '{cls.__name__}'>"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls,name", [(PyKnowledgeState, "verify_chain"),
                                      (PyProvenanceGraph, "lineage")])
def test_classes_are_immutable(cls, name):
    method = getattr(cls, name)
    for change in (lambda: setattr(cls, name, lambda self: True),
                   lambda: setattr(cls, "added", 1),
                   lambda: delattr(cls, name)):
        with pytest.raises(TypeError, match="immutable type"):
            change()
    assert getattr(cls, name) is method and not hasattr(cls, "added")


def test_knowledge_state_constructor_and_instances():
    assert PyKnowledgeState.__text_signature__ == "()"
    assert "wrapper" in PyKnowledgeState.__doc__
    state = PyKnowledgeState()
    assert state.is_empty()
    with pytest.raises(AttributeError):
        state.anything = 1
    assert not hasattr(state, "__dict__")
    assert state != PyKnowledgeState() and state == state
    with pytest.raises(TypeError, match=r"^PyKnowledgeState.__new__\(\) takes 0 positional "
                                        r"arguments but 1 was given$"):
        PyKnowledgeState(1)
    with pytest.raises(TypeError, match=r"^PyKnowledgeState.__new__\(\) got an unexpected "
                                        r"keyword argument 'x'$"):
        PyKnowledgeState(x=1)


def test_provenance_graph_has_no_constructor():
    assert PyProvenanceGraph.__doc__ is None
    for args, kwargs in [((), {}), ((1,), {"a": 2})]:
        with pytest.raises(TypeError) as e:
            PyProvenanceGraph(*args, **kwargs)
        assert str(e.value) == "No constructor defined for PyProvenanceGraph"


@pytest.mark.parametrize("idx,name", [
    (0, "supports"), (1, "explains"), (2, "extends"), (3, "qualifies"), (4, "contrasts"),
    (5, "motivates"), (6, "necessitates"), (7, "operationalizes"), (8, "reframes"),
    (9, "completes"), (10, "independent"), (11, None), (2**64 - 1, None), (True, "explains"),
])
def test_relation_from_detector_index(idx, name):
    assert relation_from_detector_index(idx) == name
    assert relation_from_detector_index(idx=idx) == name


@pytest.mark.parametrize("idx,error,message", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    (1.0, TypeError, "argument 'idx': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'idx': 'str' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'idx': 'NoneType' object cannot be interpreted as an integer"),
])
def test_relation_from_detector_index_refusals(idx, error, message):
    with pytest.raises(error) as e:
        relation_from_detector_index(idx)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message
    else:
        assert not str(e.value).startswith("argument")


def test_relation_from_detector_index_signature():
    assert str(inspect.signature(relation_from_detector_index)) == "(idx)"
    assert "apply_relate" in relation_from_detector_index.__doc__


@pytest.mark.parametrize("call,message", [
    (lambda s: s.get_concept_id(),
     "PyKnowledgeState.get_concept_id() missing 1 required positional argument: 'term'"),
    (lambda s: s.get_concept_id("a", "b"),
     "PyKnowledgeState.get_concept_id() takes 1 positional arguments but 2 were given"),
    (lambda s: s.get_concept_id("a", term="b"),
     "PyKnowledgeState.get_concept_id() got multiple values for argument 'term'"),
    (lambda s: s.get_concept_id(name="a"),
     "PyKnowledgeState.get_concept_id() got an unexpected keyword argument 'name'"),
    (lambda s: s.get_concept_id(["a"]),
     "argument 'term': 'list' object cannot be converted to 'PyString'"),
    (lambda s: relation_from_detector_index(),
     "relation_from_detector_index() missing 1 required positional argument: 'idx'"),
    (lambda s: relation_from_detector_index(1, 2),
     "relation_from_detector_index() takes 1 positional arguments but 2 were given"),
])
def test_argument_count_and_keyword_messages(call, message):
    with pytest.raises(TypeError) as e:
        call(PyKnowledgeState())
    assert str(e.value) == message


class RefusesIndex:
    def __index__(self):
        raise TypeError("no index \udc80 here")


# Texts the messages quote need not be encodable as UTF-8: the error is still
# the TypeError, not a UnicodeEncodeError of building its message.
@pytest.mark.parametrize("call,message", [
    (lambda: PyKnowledgeState(**{"\udc80": 1}),
     "PyKnowledgeState.__new__() got an unexpected keyword argument '\udc80'"),
    (lambda: PyKnowledgeState().get_concept_id(**{"\udc80": 1}),
     "PyKnowledgeState.get_concept_id() got an unexpected keyword argument '\udc80'"),
    (lambda: relation_from_detector_index(RefusesIndex()), "argument 'idx': no index \udc80 here"),
])
def test_messages_quote_unencodable_text(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError and str(e.value) == message


def test_too_many_positional_is_reported_before_keywords():
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        PyKnowledgeState().get_concept_id("a", "b", bogus=1)


def test_text_accepts_str_subclasses_and_refuses_lone_surrogates():
    class Name(str):
        pass

    assert PyKnowledgeState().get_concept_id(Name("a")) is None
    with pytest.raises(UnicodeEncodeError):
        PyKnowledgeState().get_concept_id("\udc00")


class BreaksAfterTwo(Sequence):
    """A sequence whose iteration fails at its third item."""

    def __init__(self, first, second):
        self.items = (first, second)

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i < 2:
            return self.items[i]
        raise RuntimeError("third item")


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.apply_merge(BreaksAfterTwo("a", 5), "m", "d"), TypeError,
     "argument 'terms': 'int' object cannot be converted to 'PyString'"),
    (lambda s: s.apply_split("a", BreaksAfterTwo(("x", "1"), ["y", "2"])), TypeError,
     "argument 'new_concepts': 'list' object cannot be converted to 'PyTuple'"),
    (lambda s: s.apply_merge(BreaksAfterTwo("a", "b"), "m", "d"), RuntimeError, "third item"),
])
def test_list_items_convert_as_they_are_iterated(call, error, message):
    with pytest.raises(error) as e:
        call(PyKnowledgeState().apply_assert("a", "1"))
    assert type(e.value) is error and str(e.value) == message
