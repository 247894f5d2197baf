import pytest

from zorvat.analyzer import brennic


def make_call(id=1, method="GET", path="/admin-api/system/user/page", **fields):
    """A RecordedCall dict with the store's 21 keys; fields override defaults."""
    call = {
        "id": id,
        "session_id": 1,
        "seq": id,
        "timestamp": 1700000000.0,
        "method": method,
        "scheme": "http",
        "host": "127.0.0.1:48080",
        "path": path,
        "query_params": None,
        "request_content_type": None,
        "request_headers": None,
        "request_body": None,
        "request_body_text": None,
        "status_code": 200,
        "response_body": {"code": 0, "data": None, "msg": ""},
        "response_body_text": '{"code":0}',
        "response_headers": None,
        "content_type": "application/json",
        "duration_ms": 5,
        "test_id": None,
        "actor": None,
    }
    call.update(fields)
    return call


def make_link(target, source, source_field="data.id", matched_value=42, confidence=0.9,
              target_location="body_field", target_field="id"):
    return {
        "target_call_id": target,
        "source_call_id": source,
        "target_location": target_location,
        "target_field": target_field,
        "source_field": source_field,
        "matched_value": matched_value,
        "confidence": confidence,
        "is_confirmed": 0,
    }


@pytest.fixture
def b():
    return brennic


@pytest.fixture
def call():
    return make_call
