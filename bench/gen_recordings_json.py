"""Writes a JSON array of recorded HTTP calls (request and response bodies) of about the given size."""

import json
import random
import sys

WORDS = ["user", "order", "item", "name", "status", "创建时间", "更新", "部门", "角色", "menu", "tenant", "dict"]


def body(rng, depth=0):
    if depth > 2 or rng.random() < 0.3:
        r = rng.random()
        if r < 0.3:
            return rng.randint(-10**6, 10**12)
        if r < 0.4:
            return rng.randint(10**20, 10**25)  # ids past int64 must survive
        if r < 0.55:
            return round(rng.uniform(-1e4, 1e4), rng.randint(0, 6))
        if r < 0.65:
            return rng.choice([True, False, None])
        n = rng.randint(0, 40)
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789 -_/:中文测试名称é\"\\\n") for _ in range(n))
    if rng.random() < 0.5:
        return [body(rng, depth + 1) for _ in range(rng.randint(0, 8))]
    return {f"{rng.choice(WORDS)}{rng.randint(0, 99)}": body(rng, depth + 1) for _ in range(rng.randint(1, 10))}


def call(rng, i):
    return {
        "id": i,
        "session_id": rng.randint(1, 50),
        "method": rng.choice(["GET", "POST", "PUT", "DELETE"]),
        "url": f"http://localhost:48080/admin-api/system/{rng.choice(WORDS)}/page?pageNo={rng.randint(1, 9)}",
        "request_headers": {"Authorization": "Bearer " + "%032x" % rng.getrandbits(128), "tenant-id": "1"},
        "request_body": body(rng),
        "status_code": rng.choice([200, 200, 200, 400, 500]),
        "response_body": {"code": 0, "msg": "", "data": {"list": [body(rng) for _ in range(rng.randint(0, 6))],
                                                         "total": rng.randint(0, 10**6)}},
        "duration_ms": round(rng.uniform(1, 900), 3),
        "timestamp": 1700000000.0 + i * 0.731,
    }


def generate(size_bytes, seed=42):
    rng = random.Random(seed)
    calls, total, i = [], 0, 0
    while total < size_bytes:
        c = call(rng, i)
        total += len(json.dumps(c, ensure_ascii=False).encode()) + 2
        calls.append(c)
        i += 1
    return json.dumps(calls, ensure_ascii=False)


if __name__ == "__main__":
    size = int(float(sys.argv[1]) * 1024 * 1024) if len(sys.argv) > 1 else 50 * 1024 * 1024
    sys.stdout.write(generate(size))
