"""Choosing the target call and the actor of an endpoint."""
import pytest

from helpers.sessions import make_call


@pytest.fixture
def calls():
    return [
        make_call(id=10, method="GET", path="/admin-api/system/post/page"),
        make_call(id=11, method="DELETE", path="/admin-api/system/post/delete"),
        make_call(id=12, method="POST", path="/admin-api/system/post/delete"),
        make_call(id=13, method="DELETE", path="/admin-api/system/post/delete"),
        make_call(id=0, method="GET", path="/zero"),
    ]


@pytest.mark.parametrize("args, expected", [
    ((11, None, None), 11),
    ((0, "/admin-api/system/post/page", None), 0),       # an id of 0 is an id
    ((99, "/admin-api/system/post/page", "GET"), None),  # an unknown id ignores the path
    ((None, "/admin-api/system/post/delete", "delete"), 11),
    ((None, "/admin-api/system/post/delete", "POST"), 12),
    ((None, "/admin-api/system/post/delete", None), 11),  # the earliest match
    ((None, "/admin-api/system/post/delete", ""), 11),
    ((None, "/admin-api/system/post/delete/", "DELETE"), None),
    ((None, "/Admin-api/system/post/delete", None), None),
    ((None, None, "GET"), None),
    ((None, "", "GET"), None),
])
def test_find_target_call(b, calls, args, expected):
    found = b._find_target_call(calls, *args)
    if expected is None:
        assert found is None
    else:
        assert found is calls[[c["id"] for c in calls].index(expected)]


def test_find_target_call_kinds(b, calls):
    assert b._find_target_call(calls, 11.9, None, None)["id"] == 11  # numbers are truncated
    with pytest.raises(TypeError, match="calls"):
        b._find_target_call((), 1, None, None)
    with pytest.raises(TypeError, match="call_id"):
        b._find_target_call(calls, "11", None, None)
    with pytest.raises(TypeError, match="path"):
        b._find_target_call(calls, None, 5, None)


def test_infer_actor(b):
    t = make_call(id=1, actor="admin")
    cm = {1: t}
    assert b._infer_actor(t, cm) == "admin"
    cm[2] = make_call(id=2, actor="admin")
    cm[3] = make_call(id=3, actor="user", path="/other")      # another path does not count
    cm[4] = make_call(id=4, actor="user", method="POST")      # nor another method
    cm[5] = make_call(id=5, actor="")                         # an empty actor is not counted
    assert b._infer_actor(t, cm) == "admin"
    cm[6] = make_call(id=6, actor="user")
    marker = b._infer_actor(t, cm)
    assert marker is b._AMBIGUOUS_ACTOR
    assert marker is not None and marker != "admin" and marker != "user"
    assert b._infer_actor(make_call(id=1), {1: make_call(id=1)}) is None


def test_infer_actor_absent_fields(b):
    t = {"id": 1, "actor": "admin"}  # no path, no method: both compare as none
    other = {"id": 2, "actor": "user"}
    assert b._infer_actor(t, {1: t, 2: other}) is b._AMBIGUOUS_ACTOR
