"""Response contract inference and assertion field suggestion."""

import pytest

from zorvat.analyzer import zendrik

HTTP_STATUS = {
    "success": {"type": "http_status", "success_value": 200},
    "data_path": "",
    "token_path": "data.accessToken",
}


def ok(body, status=200, method="GET", path="/x"):
    return {"status_code": status, "response_body": body, "method": method, "path": path}


def envelope(code=0, **extra):
    return {"code": code, "msg": "ok", "data": {"id": 1}, **extra}


@pytest.mark.parametrize(
    "calls",
    [
        [],
        [ok(envelope(), status=404), ok(envelope(), status=500), ok(envelope(), status=None)],
        [ok([envelope()]), ok({}), ok("text"), ok(None)],
    ],
    ids=["empty", "no-2xx", "no-map-bodies"],
)
def test_http_status_contract_without_usable_bodies(calls):
    assert zendrik.infer_response_contract(calls) == HTTP_STATUS


def test_business_code_contract_keeps_key_order_and_kind():
    result = zendrik.infer_response_contract([ok(envelope()) for _ in range(10)])
    assert result == {
        "success": {"type": "business_code", "code_path": "code", "success_value": 0},
        "data_path": "data",
        "token_path": "data.accessToken",
    }
    assert list(result) == ["success", "data_path", "token_path"]
    assert list(result["success"]) == ["type", "code_path", "success_value"]
    string_code = zendrik.infer_response_contract([ok(envelope(code="00000")) for _ in range(3)])
    assert string_code["success"]["success_value"] == "00000"


def bodies_with_code(values, missing=0):
    return [ok({"code": v, "data": {}}) for v in values] + [ok({"data": {}}) for _ in range(missing)]


@pytest.mark.parametrize(
    "calls, expected",
    [
        (bodies_with_code([0] * 7, missing=3), ("code", 0)),  # share exactly 0.7 passes
        (bodies_with_code([0] * 6, missing=4), None),
        (bodies_with_code([0] * 6 + [500] * 4), None),  # present everywhere, top share 0.6
        (bodies_with_code([True] * 10), None),
        (bodies_with_code([0.0] * 10), None),
        (bodies_with_code(["0"] * 5 + [0] * 5), None),  # 0 and "0" are two values
        (bodies_with_code([None] * 10), None),
        (bodies_with_code([0] * 14 + [1] * 6), ("code", 0)),
    ],
)
def test_code_key_shares(calls, expected):
    bodies = zendrik._successful_json_bodies(calls)
    assert zendrik._pick_best_code_key(bodies) == expected
    contract = zendrik.infer_response_contract(calls)
    assert contract["success"]["type"] == ("http_status" if expected is None else "business_code")


def test_code_key_priority_and_strict_improvement():
    status_wins = [{"code": 0 if i < 8 else 1, "status": "OK", "data": 1} for i in range(10)]
    assert zendrik._pick_best_code_key(status_wins) == ("status", "OK")
    tie = [{"status": "OK", "code": 0, "data": 1} for _ in range(10)]
    assert zendrik._pick_best_code_key(tie) == ("code", 0)


def test_big_integer_code_survives():
    big = 12345678901234567890123
    contract = zendrik.infer_response_contract([ok({"errno": big, "result": {}}) for _ in range(2)])
    assert contract["success"] == {"type": "business_code", "code_path": "errno", "success_value": big}
    assert contract["data_path"] == "result"


@pytest.mark.parametrize(
    "bodies, expected",
    [
        ([], "data"),
        ([{"code": 0}], "data"),
        ([{"result": 1, "data": 1}], "data"),  # one point for the first table key
        ([{"result": 1}] * 3 + [{"data": 1}] * 2, "result"),
        ([{"payload": 1}, {"content": 1}, {"content": 1}, {"payload": 1}], "payload"),  # tie: earliest first point
    ],
)
def test_data_path(bodies, expected):
    assert zendrik._pick_data_path(bodies) == expected


@pytest.mark.parametrize(
    "bodies, data_path, expected",
    [
        ([{"data": {"token": "a"}}, {"data": {"accessToken": "b"}}], "data", "data.token"),
        ([{"data": ["x"], "jwt": "a"}], "data", "jwt"),
        ([{"data": {"x": 1}, "id_token": None}, {"data": {"accessToken": "b"}}], "data", "id_token"),
        ([{"access_token": "a"}], "", "access_token"),
        ([{"data": {"token": "a"}}], "", "data.accessToken"),
        ([{"x": 1}], "data", "data.accessToken"),
        ([{"data.x": {"token": "a"}}], "data.x", "data.x.token"),  # the data path is one member name
    ],
)
def test_token_path(bodies, data_path, expected):
    assert zendrik._pick_token_path(bodies, data_path) == expected


@pytest.mark.parametrize(
    "bodies, token_path",
    [
        # The data path is known only once every body is counted: a token seen
        # early under another member does not decide.
        ([{"code": 0, "data": {"token": "a"}}, {"code": 0, "result": {"jwt": "b"}}, {"code": 0, "result": {}}],
         "result.jwt"),
        ([{"code": 0, "data": {"token": "a"}}, {"code": 0, "result": {}, "accessToken": "t"},
          {"code": 0, "result": {"jwt": "b"}}], "accessToken"),
        ([{"data": {"token": "a"}}, {"x": 1, "id_token": "t"}], "id_token"),
    ],
)
def test_token_path_under_the_data_path_chosen_over_all_bodies(bodies, token_path):
    assert zendrik.infer_response_contract([ok(b) for b in bodies])["token_path"] == token_path


def test_http_status_token_path_is_bare():
    contract = zendrik.infer_response_contract([ok({"access_token": "t", "user": 1})])
    assert contract == {**HTTP_STATUS, "token_path": "access_token"}


def test_successful_bodies_are_the_recorded_maps():
    body = {"a": 1}
    calls = [ok(body, status="201"), ok({"b": 2}, status=302), ok({}, status=200), ok(body, status=299.9)]
    result = zendrik._successful_json_bodies(calls)
    assert len(result) == 2 and all(r is body for r in result)


@pytest.mark.parametrize(
    "status, error",
    [("abc", ValueError), ("", None), (0, None), ([1], TypeError), (True, None), (float("inf"), OverflowError),
     (float("nan"), ValueError)],
)
def test_status_conversion_errors(status, error):
    calls = [ok({"a": 1}, status=status)]
    if error:
        with pytest.raises(error):
            zendrik.infer_response_contract(calls)
        with pytest.raises(error):
            zendrik.suggest_assertion_fields(calls, "")
    else:
        assert zendrik.infer_response_contract(calls) == HTTP_STATUS


def test_calls_of_any_sequence_and_bodies_with_members_of_other_kinds():
    calls = tuple(ok({"code": 0, "data": {"tags": {"a", "b"}}, "ext": object()}) for _ in range(2))
    assert zendrik.infer_response_contract(calls)["success"]["code_path"] == "code"
    assert zendrik.suggest_assertion_fields(calls, "") == ["code"]
    assert zendrik._successful_json_bodies(calls) == [c["response_body"] for c in calls]


def test_argument_kinds():
    with pytest.raises(TypeError, match="'calls'"):
        zendrik.infer_response_contract(None)
    with pytest.raises(TypeError, match="'calls'"):
        zendrik.infer_response_contract(["x"])
    with pytest.raises(TypeError, match="'data_path'"):
        zendrik.suggest_assertion_fields([], None)


def test_suggest_assertion_fields_example():
    calls = [
        ok({"code": 0, "data": {"id": 1, "name": "a", "list": [], "enabled": True, "remark": ""}}),
        ok({"code": 0, "data": {"id": 1, "name": "b", "list": [], "enabled": False, "remark": "r"}}),
    ]
    assert zendrik.suggest_assertion_fields(calls, "data") == ["data.id", "data.name"]


@pytest.mark.parametrize(
    "samples, expected",
    [
        ([{"a": 1}], []),  # one call per endpoint
        ([{"a": 0, "b": 0.0, "c": "", "d": None, "e": False}, {"a": 2, "b": 1.5, "c": "x", "d": 1, "e": 1}], ["a", "b"]),
        ([{"a": 1, "b": 2}, {"a": 1}], ["a"]),  # missing in one sample
        ([{"z": "x", "é": "y", "B": "w"}] * 2, ["B", "z", "é"]),  # code-point order
    ],
)
def test_suggest_qualifying_members(samples, expected):
    assert zendrik.suggest_assertion_fields([ok(s) for s in samples], "") == expected


def test_suggest_groups_by_concrete_path_and_data_walk():
    calls = [ok({"data": {"id": 1}}, path="/u/1"), ok({"data": {"id": 2}}, path="/u/2")]
    assert zendrik.suggest_assertion_fields(calls, "data") == []
    # a sample whose data member is missing or a list does not count
    bad = [ok({"data": {"id": 1}}), ok({"data": [1]}), ok({"code": 0})]
    assert zendrik.suggest_assertion_fields(bad, "data") == []
    # an empty data map is a sample without common keys
    assert zendrik.suggest_assertion_fields([ok({"data": {}}), ok({"data": {"id": 1}})], "data") == []
    nested = [ok({"data": {"page": {"total": n}}}) for n in (1, 2)]
    assert zendrik.suggest_assertion_fields(nested, "data.page") == ["data.page.total"]
    # one path listed once across endpoints, independent of call order
    two = [ok({"id": 1}, path="/a"), ok({"id": 2}, path="/b"), ok({"id": 3}, path="/b"), ok({"id": 4}, path="/a")]
    assert zendrik.suggest_assertion_fields(two, "") == ["id"]
    assert zendrik.suggest_assertion_fields(two[::-1], "") == ["id"]
    failed = [ok({"id": 1}, status=500), ok({"id": 2})]
    assert zendrik.suggest_assertion_fields(failed, "") == []
