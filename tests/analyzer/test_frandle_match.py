"""Business hosts, link matching and confidence scoring of the dependency detector."""

import pytest

from zorvat.analyzer import frandle

from helpers.sessions import APP

ARROW = "\u2192"


# ---- hosts ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "host, tokens",
    [
        ("www.shop.com:8080", {"shop"}),
        ("10.0.0.7:8080", set()),
        ("my-shop.cn", {"my", "shop"}),
        ("web2.s3_bucket.example.io", {"web2", "s3", "bucket", "example"}),
        ("  API.Shop.COM  ", {"shop"}),
        ("", set()),
        (None, set()),
    ],
)
def test_host_tokens(host, tokens):
    assert frandle._host_tokens(host) == tokens


def test_generic_tokens_table():
    assert len(frandle._GENERIC_HOST_TOKENS) == 21 and "staging" in frandle._GENERIC_HOST_TOKENS


@pytest.mark.parametrize(
    "source, target, business, expected",
    [
        ("api.shop.com:8080", "api.shop.com:9090", "api.shop.com:8080", True),
        ("api.shop.com", "admin.shop.com", "www.shop.com", True),
        ("10.0.0.1", "10.0.0.2", "10.0.0.1", False),
        ("10.0.0.1:80", "10.0.0.1:81", "10.0.0.1:80", False),
        ("10.0.0.1:80", "10.0.0.1:80", "", True),
        ("API.Shop.com", "api.shop.COM", "x", True),
        ("api.shop.com", "admin.shop.com", "api.com", False),  # no significant business token
        ("a.shop.com", "b.shop.com", "other.com", False),
        ("", "shop.com", "shop.com", False),
        (None, "shop.com", "shop.com", False),
    ],
)
def test_same_business_cluster(source, target, business, expected):
    assert frandle._same_business_cluster(source, target, business) is expected


@pytest.mark.parametrize(
    "host, business, expected",
    [
        ("admin.shop.com", "api.shop.com", True),
        ("cdn.other.net", "api.shop.com", False),
        ("anything.org", "", True),
        ("", "", False),
        (None, "api.shop.com", False),
        ("www.google-analytics.com", "www.google-analytics.com", False),
        ("10.0.0.1:8080", "10.0.0.1:8080", True),
        ("10.0.0.2:8080", "10.0.0.1:8080", False),
    ],
)
def test_is_business_call(host, business, expected):
    assert frandle._is_business_call({"host": host}, business) is expected


def test_is_business_call_without_host_key():
    assert frandle._is_business_call({}, "") is False


# ---- names and pagination ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "target, source, related",
    [
        ("user_id", "userId", True), ("parentCategoryId", "categoryId", True), ("orderNo", "order_no", False),
        ("valid", "id", True), ("name", "Id", True), ("did", "anything", True), ("title", "name", False),
    ],
)
def test_field_name_related(target, source, related):
    assert frandle._field_name_related(target, source) is related


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("page", "10", True), ("page", 5000, False), ("pageNo", 10, False), ("query.pageSize", 20, True),
        ("limit", " 10 ", True), ("limit", "10.5", False), ("limit", "ten", False), ("size", 12.7, True),
        ("size", float("inf"), False), ("size", True, False), ("rows", -1, False), ("rows", 1000, True),
        ("current", 1, False), ("offset", None, False), ("Per_Page", "+3", True),
    ],
)
def test_is_pagination_param(field, value, expected):
    assert frandle._is_pagination_param(field, value) is expected


# ---- scoring -----------------------------------------------------------------------------------

def rc(method="GET", path="/x", host=APP):
    return {"method": method, "path": path, "host": host}


OTHER = {"method": "GET", "path": "/y", "host": "x.other.net"}


def test_score_query_id_from_data_id():
    score, lines = frandle._compute_confidence("userId", "data.id", "42", 1, rc(), rc(), APP)
    assert score == 1.0
    assert lines == [
        "base=0.6",
        f"field_name_related('userId', 'id') {ARROW} 0.9",
        f"target_ends_id + source_is_data/id {ARROW} 1.0",
        f"value_count==1 {ARROW} max(cur, 0.8)",
        f"same_business_host_cluster {ARROW} max(cur, 0.7)",
    ]


def test_score_path_segment_after_create():
    score, lines = frandle._compute_confidence(
        "path[1]", "data", 42, 1, rc("GET", "/orders/42"), rc("POST", "/orders"), APP)
    assert score == 1.0
    assert lines == [
        "base=0.6",
        f"value_count==1 {ARROW} max(cur, 0.8)",
        f"short_int(42) {ARROW} min(cur, 0.3)",
        f"same_resource POST{ARROW}DELETE/PUT/GET {ARROW} max(cur, 1.0)",
        f"same_business_host_cluster {ARROW} max(cur, 0.7)",
    ]


@pytest.mark.parametrize(
    "args, score, line",
    [
        (("itemId", "data", 777, 2, rc(), rc(host="x.other.net"), APP), 1.0,
         f"source==data + target_ends_id {ARROW} 1.0"),
        (("code", "x.code", 777, 5, rc(), rc(host="x.other.net"), APP), 0.5,
         f"value_count==5>3 {ARROW} min(cur, 0.5)"),
        (("flag", "flag", "TRUE", 2, rc(), OTHER, ""), 0.3, f"low_entropy_value('TRUE') {ARROW} min(cur, 0.3)"),
        (("n", "n", 3.0, 2, rc(), OTHER, ""), 0.3, f"low_entropy_value(3.0) {ARROW} min(cur, 0.3)"),
        (("n", "n", True, 2, rc(), OTHER, ""), 0.3, f"low_entropy_value(True) {ARROW} min(cur, 0.3)"),
        (("n", "n", -99, 2, rc(), OTHER, ""), 0.3, f"short_int(-99) {ARROW} min(cur, 0.3)"),
        (("n", "n", 100, 2, rc(), rc(), ""), 1.0, f"same_business_host_cluster {ARROW} max(cur, 0.7)"),
        (("ownerId", "owner", "abc-1", 2, rc(), rc(host="x.other.net"), APP), 0.4,
         f"str_value_for_id_field {ARROW} min(cur, 0.4)"),
        (("it's", "it's", "zz", 2, rc(), rc(), ""), 1.0, f"field_name_exact_match {ARROW} 1.0"),
        (("a'b", "id", "zz", 2, rc(), rc(), ""), 0.9, f"field_name_related(\"a'b\", 'id') {ARROW} 0.9"),
    ],
)
def test_score_rules(args, score, line):
    got, lines = frandle._compute_confidence(*args)
    assert got == score
    assert line in lines


def test_score_alternating_rules():
    # exact name (1.0), five candidates (0.5), lifted back by the cluster rule (0.7)
    assert frandle._compute_confidence("sku", "data.sku", "SKU-778", 5, rc(), rc(), APP)[0] == 0.7
    # "True" is no low-entropy member; a string of digits is no str-for-id value
    _, lines = frandle._compute_confidence("accountId", "id", "True", 2, rc(), rc(host="o.net"), APP)
    assert not any("low_entropy" in l for l in lines)
    _, lines = frandle._compute_confidence("accountId", "id", "12345", 2, rc(), rc(host="o.net"), APP)
    assert not any("str_value" in l for l in lines)


@pytest.mark.parametrize("source_method, target_method, fires", [
    ("POST", "DELETE", True), ("POST", "PUT", True), ("POST", "POST", False), ("GET", "GET", False),
    (None, "GET", False)])
def test_score_same_resource_rule(source_method, target_method, fires):
    src = rc(source_method, "/admin-api/shop/order/create", host="a.net")
    tgt = rc(target_method, "/admin-api/shop/order/delete", host="b.net")
    _, lines = frandle._compute_confidence("q", "w", "zz", 2, tgt, src, APP)
    assert any("same_resource" in l for l in lines) is fires


# ---- matching -----------------------------------------------------------------------------------

def mk(cid, seq, *, method="GET", path="/x", query=None, body=None, response=None, status=200, ts=None, host=APP):
    c = {"id": cid, "seq": seq, "method": method, "path": path, "host": host, "query_params": query,
         "request_body": body, "response_body": response, "status_code": status}
    if ts is not None:
        c["timestamp"] = ts
    return c


def match(calls, target, *, threshold=0.0, window=0, explain=False, business=APP):
    index = frandle._build_value_index(calls, business)
    freq = frandle._compute_value_frequency(index)
    call_map = {c["id"]: c for c in calls}
    return frandle._match_call_params(target, index, freq, threshold, call_map, window, explain, business)


def test_match_query_string_to_response_int():
    calls = [mk(1, 1, response={"data": {"id": 42}}), mk(2, 2, query={"userId": "42"})]
    (link,) = match(calls, calls[1], explain=True)
    assert link == {
        "target_call_id": 2, "source_call_id": 1, "target_location": "query_param", "target_field": "userId",
        "source_field": "data.id", "matched_value": "42", "confidence": 1.0, "_explain": link["_explain"]}
    assert list(link) == ["target_call_id", "source_call_id", "target_location", "target_field", "source_field",
                          "matched_value", "confidence", "_explain"]
    assert len(link["_explain"]) == 5
    assert "_explain" not in match(calls, calls[1])[0]


@pytest.mark.parametrize(
    "path, targets",
    [
        ("/users/7", []),
        ("/a//1234/", [("path[2]", 1234)]),
        ("/users/007", [("path[1]", 7)]),
        ("/api/x/12345678901234567890123", [("path[2]", 12345678901234567890123)]),
    ],
)
def test_path_segment_targets(path, targets):
    values = {v: {"id": v} for _, v in targets}
    calls = [mk(1, 1, response={"items": list(values.values())}), mk(2, 2, path=path)]
    got = [(l["target_field"], l["matched_value"]) for l in match(calls, calls[1])]
    assert got == targets
    assert all(type(v) is int for _, v in got)


def test_targets_in_order_and_pagination_skipped():
    calls = [
        mk(1, 1, response={"data": {"a": "alpha", "b": 5000, "c": 10, "d": 20, "e": "zeta"}}),
        mk(2, 2, path="/x/5000", query={"page": "10", "q": "alpha", "pageNo": "10", "tags": ["alpha"]},
           body={"query": {"pageSize": 20}, "name": "zeta"}),
    ]
    got = [(l["target_location"], l["target_field"]) for l in match(calls, calls[1])]
    assert got == [("query_param", "q"), ("query_param", "pageNo"), ("body_field", "name"),
                   ("path_segment", "path[1]")]


def test_frequency_threshold():
    calls = [mk(i, i, response={"v": "hot" if i <= 5 else "x%d" % i, "w": "warm" if i <= 4 else "y%d" % i})
             for i in range(1, 10)]
    target = mk(10, 10, query={"a": "hot", "b": "warm"})
    calls.append(target)
    # ten calls, ratio 0.5: threshold 5.0
    assert [l["target_field"] for l in match(calls, target, threshold=5.0)] == ["b"]
    assert [l["target_field"] for l in match(calls, target, threshold=1.0)] == ["a", "b"]


def test_only_earlier_calls_count_and_latest_wins():
    calls = [
        mk(1, 1, response={"data": {"id": 555}}),
        mk(2, 2, response={"data": {"id": 555, "owner": {"id": 555}}}),
        mk(3, 3, query={"x": "555"}, response={"later": 555}),
        mk(4, 4, response={"data": {"id": 555}}),
    ]
    (link,) = match(calls, calls[2], explain=True)
    assert (link["source_call_id"], link["source_field"]) == (2, "data.id")
    # three candidates (one in call 1, two in call 2): neither count rule fires
    assert not any(l.startswith("value_count") for l in link["_explain"])
    assert match(calls, mk(9, 1, query={"x": "555"})) == []
    assert match(calls, mk(9, None, query={"x": "555"})) == []


def test_time_window():
    calls = [mk(1, 1, response={"a": "early"}, ts=930.0), mk(2, 2, response={"b": "kept"}, ts=950.0),
             mk(3, 3, response={"c": "untimed"}), mk(4, 4, response={"d": "after"}, ts=2000.0)]
    target = mk(5, 5, query={"a": "early", "b": "kept", "c": "untimed", "d": "after"}, ts=1000.0)
    assert [l["target_field"] for l in match(calls + [target], target, window=60)] == ["b", "d"]
    untimed = mk(5, 5, query={"a": "early", "b": "kept", "c": "untimed"})
    assert len(match(calls + [untimed], untimed, window=60)) == 3
    assert len(match(calls + [target], target, window=0)) == 4


def test_time_window_with_unordered_timestamps():
    calls = [mk(1, 1, response={"v": "same"}, ts=990.0), mk(2, 2, response={"v": "same"}, ts=900.0),
             mk(3, 3, response={"v": "same"}, ts=995.0)]
    target = mk(4, 4, query={"v": "same"}, ts=1000.0)
    (link,) = match(calls + [target], target, window=60, explain=True)
    assert link["source_call_id"] == 3
    assert not any(l.startswith("value_count==1") for l in link["_explain"])  # two candidates


def test_exact_names_with_many_candidates():
    calls = [mk(i, i, method="GET", host="h%d.other.net" % i, response={"code": 777}) for i in range(1, 5)]
    target = mk(5, 5, query={"code": "777"})
    (link,) = match(calls + [target], target, explain=True, business="")
    assert link["confidence"] == 0.5
    assert f"value_count==4>3 {ARROW} min(cur, 0.5)" in link["_explain"]


def test_nan_meets_its_printed_form():
    calls = [mk(1, 1, response={"v": "nan"})]
    target = mk(2, 2, body={"v": float("nan")}, status=500)  # a failed call is a target, not indexed
    (link,) = match(calls + [target], target)
    assert link["source_field"] == "v"
    # a key whose list is empty counts as missing, so the printed form is tried
    inf = float("inf")
    index = {inf: [], "inf": [frandle._ValueEntry(1, 1, 0, "w", "inf")]}
    target = mk(2, 2, body={"v": inf})
    (link,) = frandle._match_call_params(target, index, {}, 0.0, {1: calls[0]}, 0, False, APP)
    assert link["source_field"] == "w"


def test_match_argument_kinds():
    with pytest.raises(TypeError, match="'value_index'"):
        frandle._match_call_params({}, [], {}, 1.0, {}, 0, False, APP)
    with pytest.raises(TypeError, match="'freq_threshold'"):
        frandle._match_call_params({}, {}, {}, "1", {}, 0, False, APP)
    with pytest.raises(TypeError):
        frandle._match_call_params({}, {1: ["not an entry"]}, {}, 1.0, {}, 0, False, APP)
