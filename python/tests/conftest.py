"""Builders shared by the module's tests."""
import hashlib
import uuid

import pytest

from korvale import PyKnowledgeState


def derive_uuid(tag, parts):
    """The derived identifier: SHA-256 over length-prefixed tag and parts, version 8."""
    data = b"".join(len(p).to_bytes(4, "big") + p for p in [tag.encode(), *parts])
    digest = bytearray(hashlib.sha256(data).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x80
    digest[8] = (digest[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(digest)))


def raises(error, message, call):
    """Checks that the call raises exactly this exception type with this message."""
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error
    assert str(e.value) == message


def nine_operations():
    """A state made by one of each of the nine operations, in their order."""
    s = PyKnowledgeState().apply_assert("alpha", "first")
    s = s.apply_assert("beta", "second").apply_assert("gamma", "third")
    s = s.apply_revise("alpha", "first, revised", ["beta"])
    s = s.apply_retract("beta")
    s = s.apply_relate("alpha", "gamma", "supports")
    s = s.apply_restructure([
        {"title": "Intro", "node_type": "section", "position": 0, "concept_terms": ["alpha"]},
        {"title": "Detail", "node_type": "subsection", "position": 0, "parent_index": 0,
         "concept_terms": ["gamma"]},
    ], "outline")
    s = s.apply_refine("gamma", "third, refined")
    s = s.apply_merge(["alpha", "gamma"], "alpha-gamma", "both at once")
    s = s.apply_reinforce("alpha-gamma")
    return s.apply_split("alpha-gamma", [("alpha two", "one half"), ("gamma two", "other half")])


@pytest.fixture
def chain():
    return nine_operations()
