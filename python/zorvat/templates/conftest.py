"""Runtime of a zorvat-generated API test project.

Reads env.yaml with env.local.yaml laid over it, logs in once per role per
test session and offers what the generated scripts use:

- fixtures `api_session` (logged in; the role comes from
  `@pytest.mark.role("name")`, from indirect parametrisation, or is the
  default role), `role_session` (a function: role name -> logged-in session),
  `unauth_session` (no login), `env` and `contract`;
- helpers `safe_json(resp)` and `assert_response(resp, contract, expected, schema)`.

With `record.enabled: true` in env.yaml the run is recorded into
.zorvat/recordings.db as a "run-" session (every request, every test phase)
and rendered as .zorvat/report-<run>.html when pytest finishes.

`zorvat upgrade` replaces this file with the current version (keeping a
backup); put project-specific fixtures in another conftest.py or module.
"""

from __future__ import annotations

import base64
import copy
import functools
import json
import os
import re
import sqlite3
import time
import warnings
from pathlib import Path
from typing import Any, Callable

import pytest
import requests
import yaml

TEST_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = TEST_DIR.parent
DB_PATH = PROJECT_ROOT / ".zorvat" / "recordings.db"

SUPPORTED_AUTH_TYPES = ("multi_step", "", "none", "manual_session")
DEFAULT_TIMEOUT_SECONDS = 30
USERNAME_KEYS = {"username", "user", "account", "email", "login", "loginname", "mobile", "phone"}
PASSWORD_KEYS = {"password", "passwd", "pwd", "secret"}


class LoginError(RuntimeError):
    """The login chain of env.yaml did not give a usable session."""


# ---- settings ------------------------------------------------------------------


def _read_yaml(path: Path) -> dict:
    if not path.exists():
        return {}
    data = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
    if not isinstance(data, dict):
        raise pytest.UsageError(f"{path}: the top level must be a mapping")
    return data


def _overlay(base: dict, extra: dict) -> dict:
    """`extra` laid over `base`: maps merge key by key, anything else replaces."""
    merged = copy.deepcopy(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = _overlay(merged[key], value)
        else:
            merged[key] = copy.deepcopy(value)
    return merged


def load_env(test_dir: Path = TEST_DIR) -> dict:
    """env.yaml with the (uncommitted) env.local.yaml laid over it."""
    return _overlay(_read_yaml(test_dir / "env.yaml"), _read_yaml(test_dir / "env.local.yaml"))


def dig(value: Any, path: str | None) -> Any:
    """The value at a dotted path ("data.list.0.id"); None when any step is missing."""
    if not path:
        return value
    for part in str(path).split("."):
        if isinstance(value, dict):
            value = value.get(part)
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            return None
    return value


# ---- responses -------------------------------------------------------------------


def safe_json(resp: requests.Response) -> Any:
    """The response body as JSON, or None when it is empty or not JSON."""
    __tracebackhide__ = True  # a failure points at the test's line, not at the runtime's
    try:
        return resp.json()
    except ValueError:
        return None


# ---- what a failure message shows ------------------------------------------------
# Assertion messages reach terminals, CI logs and the run report, and a login
# answer carries tokens: values under secret names and JWTs are shown as ***,
# by the words zorvat's own outputs mask (this file runs without zorvat too).

_MASK = "***"
# The name rule of zorvat's core, word for word: names are split into lower-cased words and judged
# by one table of words and their roles, the same table the core is built from.
# ---- the secret rule's table: written by the build from src/zorvat/base/secret_rule.txt; edit that file ----
_RULE_WORDS = {
    "password": ("secret", "ends"),
    "passwords": ("secret",),
    "passwd": ("secret", "ends"),
    "pwd": ("secret", "ends"),
    "passphrase": ("secret", "ends"),
    "passcode": ("secret", "ends"),
    "secret": ("secret", "ends", "key", "id"),
    "secrets": ("secret",),
    "token": ("secret", "ends"),
    "tokens": ("secret",),
    "credential": ("secret", "ends"),
    "credentials": ("secret", "ends"),
    "creds": ("secret",),
    "signature": ("secret", "ends"),
    "otp": ("secret", "factor"),
    "totp": ("secret", "factor"),
    "pin": ("secret",),
    "jwt": ("secret",),
    "cookie": ("secret",),
    "cookies": ("secret",),
    "session": ("secret", "key", "id", "tail"),
    "sessionid": ("secret", "ends"),
    "sessid": ("secret", "ends"),
    "sess": ("secret", "key", "id"),
    "sid": ("secret", "alone", "tail"),
    "csrf": ("secret", "ends"),
    "xsrf": ("secret", "ends"),
    "auth": ("secret", "key", "whole", "tail"),
    "authorization": ("secret", "alone", "code", "whole"),
    "cryptogram": ("secret", "ends"),
    "psk": ("secret",),
    "cek": ("secret",),
    "dek": ("secret",),
    "kek": ("secret",),
    "yzm": ("secret",),
    "verifier": ("secret", "ends"),
    "owa": ("prefix",),
    "forwarded": ("prefix",),
    "original": ("prefix",),
    "upstream": ("prefix",),
    "remapped": ("prefix",),
    "canary": ("secret", "alone"),
    "pswd": ("secret", "ends"),
    "psw": ("secret", "ends"),
    "mima": ("secret", "ends"),
    "lingpai": ("secret",),
    "miyao": ("secret",),
    "bearer": ("secret",),
    "castgc": ("secret",),
    "remember": ("loose",),
    "rememberme": ("loose",),
    "loggedin": ("word", "loose"),
    "tgc": ("tail",),
    "sso": ("tail",),
    "jsapi": ("ticket",),
    "suite": ("ticket",),
    "pass": ("last",),
    "sign": ("last", "key"),
    "sk": ("last",),
    "tgt": ("last",),
    "sms": ("code",),
    "verify": ("code", "ticket"),
    "verification": ("code", "owner"),
    "mfa": ("code", "factor"),
    "email": ("code", "signer"),
    "mail": ("code", "pass", "signer"),
    "phone": ("code",),
    "mobile": ("code",),
    "device": ("code",),
    "reset": ("code", "key", "link", "about"),
    "activation": ("code", "key", "link"),
    "activate": ("code", "key", "link"),
    "confirmation": ("code",),
    "registration": ("code",),
    "validation": ("code",),
    "security": ("code", "key"),
    "onetime": ("word", "code"),
    "twofactor": ("word", "code", "factor"),
    "factor": ("code", "factor"),
    "fa": ("code", "factor"),
    "tfa": ("code", "factor"),
    "backup": ("code",),
    "recovery": ("code", "key", "link"),
    "validate": ("code",),
    "pairing": ("code",),
    "check": ("code", "about"),
    "magic": ("code", "link"),
    "trust": ("trust",),
    "challenge": ("trust",),
    "s": ("key",),
    "int": ("between",),
    "enc": ("key", "between"),
    "tencent": ("vendor",),
    "qq": ("vendor",),
    "baidu": ("vendor",),
    "amap": ("vendor",),
    "gaode": ("vendor",),
    "google": ("vendor",),
    "bing": ("vendor",),
    "mapbox": ("vendor",),
    "aliyun": ("vendor",),
    "alibaba": ("vendor",),
    "huawei": ("vendor",),
    "tianditu": ("vendor",),
    "azure": ("vendor",),
    "openai": ("vendor",),
    "stripe": ("vendor",),
    "twilio": ("vendor",),
    "sendgrid": ("vendor",),
    "mailgun": ("vendor",),
    "github": ("vendor",),
    "gitlab": ("vendor",),
    "slack": ("vendor",),
    "wechat": ("vendor",),
    "weixin": ("vendor",),
    "alipay": ("vendor",),
    "qiniu": ("vendor",),
    "jpush": ("vendor",),
    "umeng": ("vendor",),
    "getui": ("vendor",),
    "oauth": ("word",),
    "public": ("public",),
    "publishable": ("public",),
    "x": ("key", "prefix"),
    "api": ("key",),
    "access": ("key", "keyid", "code"),
    "admin": ("key", "pass"),
    "client": ("key",),
    "private": ("key",),
    "priv": ("key",),
    "subscription": ("key",),
    "service": ("key",),
    "account": ("key",),
    "db": ("key", "pass"),
    "database": ("key", "pass"),
    "master": ("key", "pass"),
    "signing": ("key",),
    "encryption": ("key",),
    "encrypt": ("key",),
    "decrypt": ("key",),
    "encode": ("key",),
    "decode": ("key",),
    "crypt": ("key",),
    "crypto": ("key",),
    "cipher": ("key",),
    "aes": ("key",),
    "des": ("key",),
    "rsa": ("key",),
    "hmac": ("key",),
    "mac": ("key",),
    "cmac": ("key",),
    "sm4": ("word", "key"),
    "mch": ("key",),
    "merchant": ("key",),
    "write": ("key", "counted"),
    "integration": ("key",),
    "ephemeral": ("key",),
    "customer": ("key",),
    "license": ("key",),
    "webhook": ("key",),
    "user": ("pass", "about"),
    "root": ("pass",),
    "login": ("pass", "code"),
    "old": ("pass",),
    "new": ("pass",),
    "confirm": ("pass",),
    "smtp": ("pass",),
    "ftp": ("pass",),
    "ssh": ("pass",),
    "content": ("keypart", "counted", "key"),
    "material": ("keypart",),
    "pem": ("keypart",),
    "der": ("keypart",),
    "bytes": ("keypart",),
    "input": ("counted",),
    "output": ("counted",),
    "prompt": ("counted",),
    "completion": ("counted",),
    "completions": ("counted",),
    "cached": ("counted",),
    "reasoning": ("counted",),
    "thinking": ("counted",),
    "budget": ("counted",),
    "accepted": ("counted",),
    "rejected": ("counted",),
    "audio": ("counted",),
    "image": ("counted",),
    "text": ("counted",),
    "next": ("counted",),
    "page": ("counted",),
    "continuation": ("counted",),
    "pagination": ("counted",),
    "starting": ("counted",),
    "start": ("counted", "about"),
    "prev": ("counted",),
    "previous": ("counted",),
    "cursor": ("counted",),
    "syntax": ("counted",),
    "pattern": ("counted",),
    "sync": ("counted",),
    "idempotency": ("counted",),
    "trained": ("counted",),
    "estimated": ("counted",),
    "uncached": ("counted",),
    "missed": ("counted",),
    "overlap": ("counted",),
    "prediction": ("counted",),
    "sequence": ("counted",),
    "forward": ("counted",),
    "backward": ("counted",),
    "lock": ("counted",),
    "change": ("counted",),
    "update": ("counted",),
    "checkpoint": ("counted",),
    "marker": ("counted",),
    "resume": ("counted",),
    "creation": ("counted",),
    "unique": ("counted",),
    "reusable": ("counted",),
    "h": ("counted",),
    "m": ("counted",),
    "is": ("switch",),
    "has": ("switch",),
    "allow": ("switch",),
    "include": ("switch",),
    "exclude": ("switch",),
    "excluded": ("switch",),
    "disable": ("switch",),
    "uses": ("switch",),
    "requires": ("switch",),
    "reveal": ("switch",),
    "hide": ("switch",),
    "generate": ("switch",),
    "rotate": ("switch",),
    "manage": ("switch",),
    "reuse": ("switch",),
    "forgot": ("switch",),
    "skip": ("switch",),
    "show": ("switch",),
    "supports": ("switch",),
    "included": ("switch",),
    "define": ("switch",),
    "remove": ("switch",),
    "force": ("switch",),
    "personal": ("signer",),
    "personalized": ("signer",),
    "forum": ("signer",),
    "profile": ("signer",),
    "per": ("rate",),
    "without": ("divides",),
    "to": ("divides",),
    "for": ("divides",),
    "than": ("divides",),
    "game": ("owner",),
    "player": ("owner",),
    "traffic": ("owner",),
    "mirror": ("owner",),
    "proxy": ("owner", "prefix"),
    "stream": ("owner", "counted"),
    "transcription": ("owner",),
    "radar": ("owner",),
    "meter": ("owner",),
    "payment": ("owner",),
    "test": ("owner",),
    "remote": ("owner",),
    "debug": ("owner",),
    "promotion": ("owner",),
    "checkout": ("owner",),
    "chat": ("owner",),
    "course": ("owner",),
    "class": ("owner",),
    "exam": ("owner",),
    "live": ("owner",),
    "meeting": ("owner",),
    "training": ("owner",),
    "count": ("about",),
    "counts": ("about",),
    "length": ("about",),
    "len": ("about",),
    "size": ("about", "counted"),
    "min": ("about", "counted"),
    "max": ("about", "counted"),
    "minimum": ("about",),
    "maximum": ("about",),
    "limit": ("about",),
    "type": ("about", "signer"),
    "types": ("about",),
    "kind": ("about",),
    "policy": ("about",),
    "policies": ("about",),
    "rule": ("about", "signer"),
    "rules": ("about",),
    "mode": ("about",),
    "format": ("about",),
    "strength": ("about",),
    "enabled": ("about",),
    "disabled": ("about",),
    "enable": ("about", "switch"),
    "required": ("about",),
    "require": ("about", "switch"),
    "flag": ("about",),
    "valid": ("about",),
    "sent": ("about",),
    "used": ("about", "counted"),
    "attempts": ("about",),
    "retries": ("about",),
    "remaining": ("about", "counted"),
    "expiry": ("about",),
    "expires": ("about",),
    "expire": ("about", "switch"),
    "expired": ("about",),
    "expiration": ("about",),
    "ttl": ("about",),
    "timeout": ("about",),
    "lifetime": ("about",),
    "age": ("about",),
    "in": ("about",),
    "at": ("about",),
    "seconds": ("about",),
    "secs": ("about",),
    "ms": ("about",),
    "millis": ("about",),
    "minutes": ("about",),
    "hours": ("about",),
    "days": ("about",),
    "url": ("about",),
    "uri": ("about",),
    "endpoint": ("about",),
    "name": ("about",),
    "path": ("about",),
    "domain": ("about",),
    "method": ("about",),
    "algorithm": ("about",),
    "alg": ("about",),
    "version": ("about", "counted"),
    "field": ("about",),
    "param": ("about",),
    "location": ("about",),
    "prefix": ("about",),
    "status": ("about",),
    "state": ("about",),
    "users": ("about",),
    "list": ("about", "list"),
    "lists": ("about", "list"),
    "consent": ("about",),
    "balance": ("about",),
    "top": ("about",),
    "time": ("about",),
    "date": ("about",),
    "rate": ("about",),
    "ratio": ("about",),
    "total": ("about", "counted"),
    "label": ("about",),
    "title": ("about",),
    "desc": ("about",),
    "description": ("about",),
    "level": ("about",),
    "timestamp": ("about",),
    "datetime": ("about",),
    "duration": ("about",),
    "header": ("about",),
    "with": ("about", "divides", "switch"),
    "suffix": ("about",),
    "ref": ("about",),
    "refs": ("about",),
    "reference": ("about",),
    "references": ("about",),
    "arn": ("about",),
    "arns": ("about",),
    "username": ("about",),
    "usernames": ("about",),
    "owner": ("about",),
    "provider": ("about",),
    "providers": ("about",),
    "source": ("about",),
    "region": ("about",),
    "config": ("about",),
    "configuration": ("about", "counted"),
    "settings": ("about",),
    "options": ("about",),
    "metadata": ("about",),
    "details": ("about",),
    "tags": ("about",),
    "usage": ("about",),
    "request": ("about", "counted"),
    "requests": ("about",),
    "response": ("about",),
    "responses": ("about",),
    "summary": ("about",),
    "summaries": ("about",),
    "filter": ("about",),
    "filters": ("about",),
    "selection": ("about",),
    "sort": ("about",),
    "strategy": ("about",),
    "scheme": ("about",),
    "scope": ("about",),
    "scopes": ("about",),
    "issuer": ("about",),
    "issuers": ("about",),
    "audience": ("about",),
    "audiences": ("about",),
    "validity": ("about",),
    "rotation": ("about",),
    "hint": ("about", "carries"),
    "unit": ("about",),
    "units": ("about",),
    "properties": ("about",),
    "attributes": ("about",),
    "parameters": ("about",),
    "params": ("about",),
    "info": ("about",),
    "infos": ("about",),
    "flow": ("about",),
    "flows": ("about",),
    "mechanism": ("about",),
    "behavior": ("about",),
    "requirements": ("about",),
    "xpath": ("about",),
    "position": ("about",),
    "created": ("about",),
    "deleted": ("about",),
    "updated": ("about",),
    "changed": ("about",),
    "protected": ("about",),
    "provided": ("about",),
    "number": ("about",),
    "claims": ("about",),
    "skew": ("about",),
    "step": ("about",),
    "factors": ("about",),
    "expression": ("about",),
    "decision": ("about",),
    "rationale": ("about",),
    "granted": ("about",),
    "resources": ("about",),
    "origin": ("about",),
    "configurations": ("about",),
    "character": ("about",),
    "event": ("about",),
    "events": ("about",),
    "cache": ("about",),
    "chain": ("about",),
    "supplier": ("about",),
    "currency": ("about",),
    "limits": ("about",),
    "logprobs": ("about",),
    "score": ("about",),
    "message": ("about", "counted"),
    "messages": ("about",),
    "blocks": ("about",),
    "redirect": ("about",),
    "accuracy": ("about",),
    "minute": ("about",),
    "hour": ("about",),
    "utilization": ("about",),
    "results": ("about",),
    "stages": ("about",),
    "use": ("about", "switch"),
    "set": ("about", "list"),
    "uuid": ("about",),
    "uuids": ("about",),
    "guid": ("about",),
    "uid": ("about",),
    "recording": ("about",),
    "recordings": ("about",),
    "replay": ("about",),
    "management": ("about",),
    "affinity": ("about",),
    "persistence": ("about",),
    "action": ("about", "signer"),
    "actions": ("about",),
    "logger": ("about",),
    "namespace": ("about",),
    "context": ("about",),
    "exception": ("about",),
    "trigger": ("about",),
    "detections": ("about",),
    "enforced": ("about",),
    "supported": ("about",),
    "modes": ("about",),
    "configs": ("about",),
    "certificate": ("about",),
    "certificates": ("about",),
    "period": ("about",),
    "host": ("about",),
    "balances": ("about",),
    "parameter": ("about",),
    "descriptor": ("about",),
    "alias": ("about",),
    "override": ("about",),
    "spec": ("about",),
    "specs": ("about",),
    "role": ("about",),
    "roles": ("about",),
    "renewal": ("about",),
    "detected": ("about",),
    "flags": ("about",),
    "mapping": ("about",),
    "mappings": ("about",),
    "spans": ("about",),
    "target": ("about",),
    "loggers": ("about",),
    "contains": ("about", "switch"),
    "after": ("about",),
    "before": ("about",),
    "index": ("about",),
    "domains": ("about",),
    "vendor": ("about",),
    "only": ("about", "switch"),
    "prevention": ("about",),
    "versions": ("about",),
    "manager": ("vault",),
    "kms": ("vault",),
    "intent": ("signer",),
    "group": ("signer",),
    "model": ("signer",),
    "hash": ("signer",),
    "thought": ("signer",),
    "guardian": ("signer",),
    "witness": ("signer",),
    "cert": ("signer",),
    "crl": ("signer",),
    "execute": ("counted",),
    "execution": ("counted",),
    "export": ("counted",),
    "import": ("counted",),
    "restore": ("counted",),
    "rewrite": ("counted",),
    "wait": ("counted",),
    "poll": ("counted",),
    "commit": ("counted",),
    "precommit": ("counted",),
    "consistency": ("counted",),
    "partition": ("counted",),
    "chunk": ("counted",),
    "result": ("counted",),
    "retrieval": ("counted",),
    "terminate": ("counted",),
    "provision": ("counted",),
    "preview": ("counted",),
    "offer": ("counted",),
    "separator": ("counted",),
    "delimiter": ("counted",),
    "end": ("counted", "switch"),
    "site": ("public",),
    "disallow": ("switch",),
    "keep": ("switch",),
    "return": ("switch",),
    "deny": ("switch",),
    "paths": ("about",),
    "locations": ("about",),
    "algorithms": ("about",),
    "urls": ("about",),
    "uris": ("about",),
    "sec": ("about",),
    "backend": ("about",),
    "standard": ("about",),
    "template": ("about",),
    "templates": ("about",),
    "interval": ("about",),
    "levels": ("about",),
    "aud": ("about",),
    "assessment": ("about",),
    "headers": ("about",),
    "exchange": ("about",),
    "less": ("about",),
    "greater": ("about",),
    "cap": ("about",),
    "reason": ("about",),
    "methods": ("about",),
    "generation": ("about",),
    "authorizer": ("about",),
    "authorizers": ("about",),
}
_CHINESE_SECRETS = ("密码", "口令", "令牌", "密钥", "秘钥", "私钥")
_CHINESE_ABOUT = ("长度", "类型", "策略", "规则", "强度", "状态", "数量", "次数", "格式", "有效期", "时间", "名称")
_WORD_ENDINGS = ("ment", "ness", "less", "ship", "ful")
# ---- end of the secret rule's table ----


def _having(role: str) -> frozenset:
    return frozenset(w for w, roles in _RULE_WORDS.items() if role in roles)


_SECRET_WORDS = _having("secret")
# Also secret at the end of a longer word (accesstoken, jsessionid); a list of them stays secret (tokenList).
_SECRET_ENDINGS = tuple(w for w, roles in _RULE_WORDS.items() if "ends" in roles)
# Secret only as the last word (userPass, X-Sign, oss_sk, X-CAS-TGT).
_LAST_ONLY = _having("last")
# A following "key" (apiKey, adminkey), "id" (sessionId), "pass" joined (dbpass) or "code" (smsCode) is secret.
_KEY_QUALIFIERS = _having("key")
_ID_QUALIFIERS = _having("id")
_PASS_QUALIFIERS = _having("pass")
_CODE_QUALIFIERS = _having("code")
_TICKET_QUALIFIERS = _having("ticket")  # jsapi_ticket
# As the last word, these tell about a secret without being one (tokenCount, token_type, authStatus).
_ABOUT_WORDS = _having("about")
_LIST_WORDS = _having("list")
_ALONE = _having("alone")      # sid, not AccountSid
_PREFIXES = _having("prefix")  # X-Sid, X-OWA-CANARY
_SWITCHES = _having("switch")  # isPass, allowCredentials
_COUNTED = _having("counted")  # max_tokens, next_token
_KEY_PARTS = _having("keypart")  # keyContent
_OWNERS = _having("owner")     # flashPromotionSessionId
_TAILS = tuple(_having("tail"))  # __Secure-3PSID as a cookie
_LOOSE = _having("loose")      # rememberMe as a cookie
_LINKS = _having("link")       # resetLink, recovery_url
_FACTORS = _having("factor")   # mfa, 2fa: with "trust"/"challenge" before "id"
_TRUSTS = _having("trust")
_WHOLE = _having("whole")      # authorization_header
_CARRIERS = _having("carries")  # id_token_hint
_KEY_IDS = _having("keyid")    # AccessKeyId
_BETWEEN = _having("between")  # SNwkSIntKey
_VENDORS = _having("vendor")   # tencentLbsKey
_DIVIDERS = _having("divides")  # accountIdsWithNewAuth
_RATES = _having("rate")       # tokensPerMinute
_SIGNERS = _having("signer")   # personalSignature
_JOINED = _having("word")      # OAuth, oneTime, twoFactor
_PUBLIC = _having("public")     # stripe_publishable_key
_VAULTS = _having("vault")      # SecretsManagerSecretId, kmsEncryptionKey: a kept secret named
# Secret words long enough to be found inside a name written as one lower-case word (_dynsessconf).
_INNER_SECRETS = tuple(sorted((w for w, roles in _RULE_WORDS.items()
                               if ("secret" in roles or "ends" in roles) and "alone" not in roles and len(w) >= 4
                               and w.isascii() and w.isalpha()), key=len, reverse=True))
_VERSION = re.compile(r"v?[0-9]*")
# Words break at ASCII marks, camelCase (tokenCount, APIKey) and digits; other letters belong to words.
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
# A bare name starts after no name character and goes on over the letters and digits of any script,
# as the core reads one: 密码=, ABC密码= and 用户Password= are judged whole.
_NAME = r"\w[\w.\-\[\]]{0,63}"
_QUOTED_PAIR = re.compile(r"""(?P<q>\\?["'])(?P<name>[^"'\\\n]{1,64})(?P=q)[ \t]*:[ \t]*"""
                          r"""(?:(?P<vq>\\?["'])(?P<quoted>.*?)(?:(?P=vq)|(?=[\r\n])|\Z)|(?P<bare>(?!\\?["'{\[])[^,}\]\s]+))""")
# name=value; with blanks around "=" only a quoted value (`password = env["password"]` is code).
# A form name may come percent-encoded (user%5Bpassword%5D): judged decoded.
_EQ_NAME = re.compile(r"(?<![\w.\-\[\]%])(?P<name>\w(?:[\w.\-\[\]]|%[0-9A-Fa-f]{2}){0,63})"
                      r"""(?P<eq>[ \t]*=(?!=)[ \t]*(?=\\?["'])|=(?!=))""")
_PROSE_VALUE_ENDS = frozenset("&,;)}]'\"<>?# \t\r\n")
_LINE_PAIR = re.compile(r"(?m)^(?P<lead>[ \t\-*>'\"]*)(?P<name>" + _NAME + r"):(?!/)(?P<gap>[ \t]*)(?P<value>[^\r\n]+)")
_JWT = re.compile(r"(?<![\w.-])([\w-]+)\.[\w-]+\.[\w-]*(?:\.[\w-]+\.[\w-]+)?(?![\w.-])")


def _lists_secrets(word: str) -> bool:
    # A list of sids, pins or auth states is shown; one of tokens or passwords is not.
    return word.endswith(_SECRET_ENDINGS)


def _secret_word(word: str) -> bool:
    if word in _SECRET_WORDS and word not in _ALONE:
        return True
    for e in _SECRET_ENDINGS:
        # nexttoken, maxtoken: a page cursor or a count, as next_token is.
        if len(word) > len(e) and word.endswith(e) and not (e == "token" and word[:-5] in _COUNTED):
            return True
    if len(word) > 4 and word.endswith("key") and word[:-3] in _KEY_QUALIFIERS:
        return True
    if len(word) > 5 and word.endswith("pass") and word[:-4] in _PASS_QUALIFIERS:  # dbpass, not bypass
        return True
    if len(word) > 5 and word.endswith("code") and word[:-4] in _CODE_QUALIFIERS:
        return True
    if len(word) > 6 and word.endswith("codes") and word[:-5] in _CODE_QUALIFIERS:
        return True
    if len(word) > 4 and word.endswith("list") and _lists_secrets(word[:-4]):
        return True
    if not word.isascii() and any(c in word for c in _CHINESE_SECRETS):
        return True
    if len(word) > 3 and word.endswith("id"):
        # A session's id is the session (sessionid); a key's id is a reference (apikeyid) but an access key's.
        head = word[:-2]
        return head in _ID_QUALIFIERS or (head.endswith("key") and head[:-3] in _KEY_IDS)
    return False


def _names_token(word: str) -> bool:
    return word in ("jwt", "tokens") or word.endswith("token")


def _judge(words: list, loose: bool) -> bool:
    # What stands before "with" names the value (accountIdsWithNewAuth); a rate is a count (tokensPerMinute).
    cut = next((i for i in range(1, len(words)) if words[i] in _DIVIDERS), len(words))
    # A number at the end is a version or a variant of what the words before it name (CodeVersion1, oAuth2).
    while cut > 1 and words[cut - 1].isdigit():
        cut -= 1
    words = words[:cut]
    n = len(words)
    # isPass, hasPassword, allowCredentials: a yes or no, or a switch, about a secret.
    if n > 1 and (words[0] in _SWITCHES or any(w in _RATES for w in words)):
        return False

    def alone_at(i: int) -> bool:  # sid, X-Sid, X-OWA-CANARY; not AccountSid, timeBasedCanary
        return loose or all(w in _PREFIXES for w in words[:i])

    last = words[-1]
    before = words[-2] if n > 1 else ""
    # A secret or key kept by a service that keeps them is named, not given (SecretsManagerSecretId,
    # secretManagerStoredPassword, gcpKmsEncryptionKey: D26).
    # The key right after one is its own key, unclear (secretsManagerKey, kmsKey): judged as before.
    ends_in_key = last in ("key", "keys")
    if any(w in _VAULTS and not (ends_in_key and i + 2 == n) and ((i and words[i - 1] in _SECRET_WORDS) or ends_in_key)
           for i, w in enumerate(words)):
        return False
    # The whole of a secret under a name about it: id_token_hint, authorization_header, resetLink (D24).
    if last in _CARRIERS and _names_token(before):
        return True
    if last in ("header", "headers", "value", "data", "string", "payload") and before in _WHOLE:
        return True
    if n > 1 and last in ("value", "values") and before in _ABOUT_WORDS and not any(w in _WHOLE for w in words[:-1]):
        return False  # the value of what a secret is about: a key's check value (KeyCheckValue; D26), not AuthResponseValue
    if last in ("link", "links", "url", "urls", "uri") and before in _LINKS:
        return True
    if last in ("key", "keys") and before in _PUBLIC:
        return False  # a public key (tokenSigningPublicKeys)
    if last in _ABOUT_WORDS:
        return last in _LIST_WORDS and n > 1 and _lists_secrets(before)
    if not last.isascii() and any(len(last) > len(a) and last.endswith(a) for a in _CHINESE_ABOUT):
        return False
    if last in ("token", "tokens") and before in _COUNTED:
        return False  # a count of tokens or a page cursor
    if last in _LAST_ONLY:
        return not (last == "sign" and before in _SIGNERS)  # a key usage: keyCertSign, crlSign (D26)
    if last in _ALONE:
        return alone_at(n - 1)
    if loose and last.endswith(_TAILS):
        return True  # a session cookie: connect.sid, __Secure-3PSID
    if loose and any(w in _LOOSE for w in words):
        return True  # a cookie that logs a browser in: rememberMe, wordpress_logged_in_...
    # A vendor's service key (tencentLbsKey, baiduMapKey).
    if last == "key" and before not in _PUBLIC and any(w in _VENDORS for w in words[:-1]):
        return True
    # The id of a credential is a reference to it (credentialId, apiKeyId: D25); a session's id is the session,
    # an access key's id goes with its signatures, and a trust or challenge id skips a login factor.
    if last in ("id", "ids", "identifier") and n > 1:
        if before == "key":
            return n > 2 and words[-3] in _KEY_IDS
        if before in _TRUSTS:
            return any(w in _FACTORS for w in words[:-2])
        if before not in _ID_QUALIFIERS:
            return False
    for i, word in enumerate(words):
        prev = words[i - 1] if i else ""
        if word in _ID_QUALIFIERS and prev in _OWNERS and not (loose and i == n - 1):
            continue  # a session of something else (a header or cookie name ending in one is a login's)
        # A switch right before a secret word makes a setting about it (Access-Control-Allow-Credentials),
        # a person before a signature their motto (personalSignature).
        counted = word in ("token", "tokens") and prev in _COUNTED  # userInputTokenDistribution (D26)
        if (not counted and _secret_word(word) and prev not in _SWITCHES
                and not (word == "signature" and prev in _SIGNERS)):
            return True
        if i + 1 < n:
            after = words[i + 1]
            if word in _KEY_QUALIFIERS:
                j = i + 1
                # A version (apiV3Key; bare digits only after a word: S3Key is an object's key) or an
                # integrity or encryption word (SNwkSIntKey) may stand between.
                while j + 1 < n and ((_VERSION.fullmatch(words[j]) and (len(word) > 1 or words[j][0] == "v"))
                                     or words[j] in _BETWEEN):
                    j += 1
                if words[j] == "key":
                    return True  # apiKey, apiV3Key
            if ((word in _ID_QUALIFIERS and after == "id") or (word in _CODE_QUALIFIERS and after in ("code", "codes"))
                    or (word in _TICKET_QUALIFIERS and after in ("ticket", "tickets"))
                    or (word == "key" and after in _KEY_PARTS and prev not in _PUBLIC) or (not _secret_word(after) and _secret_word(word + after))):
                return True  # sessionId, smsCode, keyContent, and two words that spell one: passWord
    return False


def _spelled_apart(word: str) -> list | None:
    """A name written as one lower-case word read as its camelCase spelling (D24): a secret word inside it with a
    word of its own after it (dynsessconf as dyn Sess Conf), or a last-only word after a word of the table
    (apisign as api Sign); None when no such reading is there."""
    if not (word.isascii() and word.isalpha()):
        return None
    for s in _INNER_SECRETS:
        at = word.find(s)
        while at >= 0:
            head, rest = word[:at], word[at + len(s):]
            if ((not head or len(head) >= 3) and len(rest) >= 3 and rest[0] not in "aeiouy"
                    and not rest.startswith(_WORD_ENDINGS)):
                return [w for w in (head, s, rest) if w]
            at = word.find(s, at + 1)
    for s, roles in _RULE_WORDS.items():
        head = word[:-len(s)]
        if "last" in roles and word.endswith(s) and len(head) >= 2 and head in _RULE_WORDS:
            return [head, s]
    return None


def _char_class(c: str) -> str:
    """U, L, D or O as the core reads a character (D42): a digit is what str.isdigit() calls one,
    any other character beyond ASCII a letter of the word it stands in."""
    if "A" <= c <= "Z":
        return "U"
    if "a" <= c <= "z":
        return "L"
    if c.isdigit():
        return "D"
    return "O" if c.isascii() else "L"


def _words_of(name: Any) -> list:
    text, words, word, prev = str(name), [], [], "O"
    for i, c in enumerate(text):
        cls = _char_class(c)
        if cls == "O":
            if word:
                words.append("".join(word))
                word = []
            prev = cls
            continue
        boundary = not word or (cls == "U" and prev == "L") or (
            cls == "U" and prev == "U" and i + 1 < len(text) and "a" <= text[i + 1] <= "z") or (
            (cls == "D") != (prev == "D"))  # the K of APIKey; between digits and letters
        if boundary and word:
            words.append("".join(word))
            word = []
        word.append(c.translate(_ASCII_LOWER))
        prev = cls
    if word:
        words.append("".join(word))
    joined: list = []
    for w in words:
        if joined and joined[-1] + w in _JOINED:
            joined[-1] += w  # OAuth, oneTime, twoFactor: one word however it is written
        else:
            joined.append(w)
    return joined


def _is_secret_name(name: Any, role: str = "field") -> bool:
    """Whether a name marks a secret: a body field or query name ("field"), a header name ("header") or a
    cookie name ("cookie"); in a header or cookie name a session word or Authorization ends a secret name
    whatever stands before it (connect.sid, X-Forwarded-Authorization: D23)."""
    words = _words_of(name)
    if not words:
        return False
    loose = role != "field"
    if _judge(words, loose):
        return True
    for i, word in enumerate(words):
        apart = _spelled_apart(word)
        if apart and _judge(words[:i] + apart + words[i + 1:], loose):
            return True
    return False


def _is_jwt(match: re.Match) -> bool:
    head = match.group(1)
    try:
        return isinstance(json.loads(base64.urlsafe_b64decode(head + "=" * (-len(head) % 4))), dict)
    except (ValueError, TypeError):
        return False


_BOUNDARY = re.compile(r"[\r\n]*(--[^ \t\r\n]{1,70})\r?\n")
_HEX = "0123456789abcdefABCDEF"
_ENCODED_LEVELS = 6  # levels of percent-encoding read inside one another, as the core


def _part_name(headers: str) -> str:
    """The name="..." of a multipart part's Content-Disposition (not its filename)."""
    lower, at = headers.lower(), 0
    while (at := lower.find("name=", at)) >= 0:
        before, at = (lower[at - 1] if at else ";"), at + 5
        if before not in "; \t":
            continue  # filename=
        if headers[at:at + 1] == '"':
            close = headers.find('"', at + 1)
            return "" if close < 0 else headers[at + 1:close]
        return re.split(r"[;\r\n]", headers[at:], maxsplit=1)[0]
    # A name in another encoding (RFC 2231: name*=UTF-8''pass%77ord), judged decoded.
    for m in re.finditer(r"(?:^|(?<=[; \t]))name\*=([^;\r\n]*)", lower):
        value = headers[m.start(1):m.end(1)]
        return _percent_decoded(value.split("''", 1)[1] if "''" in value else value)
    return ""


def _masked_parts(text: str, depth: int = 0, parts: int = 0) -> str | None:
    """A multipart body with each part judged by its name, as the core does; None for other text
    (and for parts nested deeper than three levels, read as text as the core reads them)."""
    m = _BOUNDARY.match(text) if parts < 3 else None
    if not m or "content-disposition" not in text[m.end() - 1:m.end() + 4095].lower():
        return None
    delim, out, pos = m.group(1), [text[:m.end()]], m.end()

    def next_delim(at: int) -> int:
        while (at := text.find(delim, at)) > 0 and text[at - 1] != "\n":
            at += 1
        return at

    while pos < len(text):
        nxt = next_delim(pos)
        part = text[pos:nxt if nxt >= 0 else len(text)]
        crlf, lf = part.find("\r\n\r\n"), part.find("\n\n")
        if crlf < 0 and lf < 0:
            out.append(part)
        else:
            head, body_start = (crlf, crlf + 4) if crlf >= 0 and (lf < 0 or crlf < lf) else (lf, lf + 2)
            end = len(part)
            end -= end > body_start and part[end - 1] == "\n"
            end -= end > body_start and part[end - 1] == "\r"
            body, name = part[body_start:end], _part_name(part[:head])
            secret = body and name and _secret_sent(name)
            out += [part[:body_start], _MASK if secret else _masked_text(body, depth, parts + 1), part[end:]]
        if nxt < 0:
            break
        line_end = text.find("\n", nxt)
        pos = len(text) if line_end < 0 else line_end + 1
        out.append(text[nxt:pos])
        if text[nxt + len(delim):nxt + len(delim) + 2] == "--":
            out.append(text[pos:])
            break
    return "".join(out)


def _masked_encoded(value: str, depth: int = 0, parts: int = 0) -> str:
    """A percent-encoded value holding text of its own (data=%7B%22password%22...): decoded, masked
    and encoded again the way it came, as the core does; past six levels of encoding, a value that
    still decodes to other text is masked whole."""
    if "%" not in value:
        return value
    raw = value.encode("utf-8", "surrogateescape")
    decoded_bytes, i = bytearray(), 0
    while i < len(raw):
        c = raw[i]
        if c == 0x2B:
            decoded_bytes.append(0x20)
        elif c == 0x25 and i + 2 < len(raw) and chr(raw[i + 1]) in _HEX and chr(raw[i + 2]) in _HEX:
            decoded_bytes.append(int(raw[i + 1:i + 3], 16))
            i += 2
        else:
            decoded_bytes.append(c)
        i += 1
    decoded = decoded_bytes.decode("utf-8", "surrogateescape")
    if depth >= _ENCODED_LEVELS:
        return value if decoded == value else _MASK
    shown = _masked_text(decoded, depth + 1, parts)
    if shown == decoded and len(decoded_bytes) < len(raw):
        shown = _masked_encoded(decoded, depth + 1, parts)  # encoded twice
    if shown == decoded:
        return value
    escapes = re.findall(r"%([0-9A-Fa-f]{2})", value)
    encoded = {int(h, 16) for h in escapes}
    digits = "0123456789abcdef" if any(set(h) & set("abcdef") for h in escapes) else "0123456789ABCDEF"
    plus, out = "+" in value, []
    for c in shown.encode("utf-8", "surrogateescape"):
        if c == 0x20 and plus:
            out.append("+")
        elif (c in encoded and c != 0x2A) or c in (0x25, 0x26, 0x3D) or (c == 0x2B and plus):
            out.append("%" + digits[c >> 4] + digits[c & 15])
        else:
            out.append(chr(c))
    return "".join(out).encode("latin-1").decode("utf-8", "surrogateescape")


# Markup and bare names, judged where they stand as the core judges them (D30, D31, D34).
_PAIR_NAMERS = frozenset(("name", "key", "property", "param", "parameter", "field", "attribute", "var", "variable",
                          "setting", "option", "header", "paramname", "parametername", "fieldname", "keyname",
                          "propertyname", "attributename"))
_PAIR_HOLDERS = frozenset(("value", "val", "content", "data", "paramvalue", "parametervalue", "fieldvalue",
                           "propertyvalue", "attributevalue"))
_PAIR_NAME_KEYS = _PAIR_NAMERS | {"parameterkey", "headername", "optionname", "settingname", "variablename"}
_PAIR_VALUE_KEYS = _PAIR_HOLDERS | {"headervalue", "optionvalue", "settingvalue", "variablevalue"}
_VOID_ELEMENTS = frozenset(("area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                            "source", "track", "wbr", "keygen"))
_XML_NAME = re.compile(r"[A-Za-z_\u0080-\U0010ffff][A-Za-z0-9_.:\-\u0080-\U0010ffff]*")
_ESCAPE = re.compile(r"%[0-9A-Fa-f]{2}")
_BLANKS = " \t\r\n"


def _secret_sent(name: str, role: str = "field") -> bool:
    """A name as it was sent: judged after its percent-escapes are decoded (user%5Bpin%5D), and as
    what it spells when written in another encoding (pass&#119;ord, pass\\u0077ord, a MIME encoded
    word), as the core judges it (D40)."""
    if not name or len(name.encode("utf-8", "surrogatepass")) > 64:
        return False
    if _is_secret_name(name, role):
        return True
    if (_ESCAPE.search(name) or "+" in name) and _is_secret_name(_percent_decoded(name), role):
        return True
    decoded = name
    if "&" in decoded and ";" in decoded:
        decoded = _CHAR_REF.sub(_char_ref, decoded)
    if "\\" in decoded:
        decoded = _CODE_ESCAPE.sub(_code_escape, decoded)
    if decoded.startswith("=?") and decoded.endswith("?="):
        word = _encoded_word(decoded)
        decoded = decoded if word is None else word
    if decoded == name or not decoded or len(decoded.encode("utf-8", "surrogatepass")) > 64:
        return False
    return _is_secret_name(decoded, role) or bool(_ESCAPE.search(decoded)) and _is_secret_name(
        _percent_decoded(decoded), role)


_CHAR_REF = re.compile(r"&(#[xX][0-9A-Fa-f]+|#[0-9]+|amp|lt|gt|quot|apos);")
_CODE_ESCAPE = re.compile(r"\\u([0-9A-Fa-f]{4})|\\x([0-9A-Fa-f]{2})")
_NAMED_REFS = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}


def _char_ref(m: re.Match) -> str:
    ref = m.group(1)
    if len(m.group(0)) > 11:
        return m.group(0)
    if ref in _NAMED_REFS:
        return _NAMED_REFS[ref]
    cp = int(ref[2:], 16) if ref[1] in "xX" else int(ref[1:])
    return chr(cp) if 0 < cp <= 0x10FFFF and not 0xD800 <= cp <= 0xDFFF else m.group(0)


def _code_escape(m: re.Match) -> str:
    cp = int(m.group(1) or m.group(2), 16)
    return chr(cp) if cp and not 0xD800 <= cp <= 0xDFFF else m.group(0)


def _encoded_word(word: str) -> str | None:
    """=?charset?B|Q?text?= decoded as UTF-8 text, or None."""
    m = re.fullmatch(r"=\?[^?]*\?([BbQq])\?(.*)\?=", word, re.S)
    if not m:
        return None
    if m.group(1) in "Bb":
        return _b64_text(m.group(2).rstrip("="))
    body = re.sub(r"=([0-9A-Fa-f]{2})", lambda h: chr(int(h.group(1), 16)), m.group(2)).replace("_", " ")
    try:
        return body.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return None


def _percent_decoded(value: str) -> str:
    raw = value.encode("utf-8", "surrogateescape")
    out, i = bytearray(), 0
    while i < len(raw):
        c = raw[i]
        if c == 0x2B:
            out.append(0x20)
        elif c == 0x25 and i + 2 < len(raw) and chr(raw[i + 1]) in _HEX and chr(raw[i + 2]) in _HEX:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 2
        else:
            out.append(c)
        i += 1
    return out.decode("utf-8", "surrogateescape")


def _local(name: str) -> str:
    return name.rpartition(":")[2]


def _dead_end(dead: set, visited: list) -> None:
    dead.update(visited)
    return None


def _start_tag(text: str, at: int, dead: set):
    """(name, [(attribute, value start, value end)], end, self-closing, a word without a value) of
    the start tag at `at`, or None. `dead` holds the attribute starts from which no tag ends: a tag
    read from one again fails there at once, so markup never closed costs its length once."""
    m = _XML_NAME.match(text, at + 1)
    if not m:
        return None
    p, attrs, n, bare, visited = m.end(), [], len(text), False, []
    while True:
        before = p
        while p < n and text[p] in _BLANKS:
            p += 1
        if p >= n or (p > before and p in dead):
            return _dead_end(dead, visited)
        if p > before:
            visited.append(p)
        if text[p] == ">":
            return m.group(0), attrs, p + 1, False, bare
        if text.startswith("/>", p):
            return m.group(0), attrs, p + 2, True, bare
        if p == before:
            return _dead_end(dead, visited)
        start = p
        while p < n and text[p] not in _BLANKS and text[p] not in "=>/\"'<":
            p += 1
        if p == start:
            return _dead_end(dead, visited)
        name, q = text[start:p], p
        while q < n and text[q] in _BLANKS:
            q += 1
        if q < n and text[q] == "=":
            q += 1
            while q < n and text[q] in _BLANKS:
                q += 1
            if q >= n:
                return _dead_end(dead, visited)
            if text[q] in "\"'":
                close = text.find(text[q], q + 1)
                if close < 0:
                    return _dead_end(dead, visited)
                attrs.append((name, q + 1, close))
                p = close + 1
            else:
                end = q
                while end < n and text[end] not in _BLANKS and text[end] != ">":
                    end += 1
                attrs.append((name, q, end))
                p = end
        else:
            attrs.append((name, p, p))
            bare = True


def _masked_markup(text: str) -> str:
    """XML, SOAP and HTML: secret elements' leaves, secret attributes, pairs named by an attribute
    (<param name="client_secret" value="..."/>) or by a name element (XML-RPC) masked."""
    if "<" not in text:
        return text
    # A frame: [name, masked, names a pair, value next, text, ends with its line].
    out, stack, i, n, lowered, dead, next_gt = [], [], 0, len(text), "", set(), 0
    # Where each element name is closed last: one never closed after its start tag (a repr in
    # prose, a body cut short) holds its line's text only.
    last_close = {}
    for m in re.finditer(r"</(" + _XML_NAME.pattern + ")", text):
        last_close[m.group(1).translate(_ASCII_LOWER)] = m.start()

    def masked_now() -> bool:
        return bool(stack) and stack[-1][1]

    def keep(leaf: str) -> None:
        if stack and stack[-1][2]:
            stack[-1][4].append(leaf)

    def put_leaf(leaf: str) -> None:
        core = leaf.strip(_BLANKS)
        if not masked_now() or not core or core == _MASK:
            out.append(leaf)
            return
        start = len(leaf) - len(leaf.lstrip(_BLANKS))
        out.append(leaf[:start] + _MASK + leaf[len(leaf.rstrip(_BLANKS)):])

    while i < n:
        lt = text.find("<", i)
        leaf = text[i:] if lt < 0 else text[i:lt]
        while stack and stack[-1][5] and "\n" in leaf:
            nl = leaf.index("\n")
            put_leaf(leaf[:nl])
            keep(leaf[:nl])
            while stack and stack[-1][5]:
                stack.pop()
            leaf = leaf[nl:]
        put_leaf(leaf)
        keep(leaf)
        if lt < 0:
            break
        if text.startswith("<!--", lt):
            close = text.find("-->", lt + 4)
            end = n if close < 0 else close + 3
            out.append(text[lt:end])
            i = end
        elif text.startswith("<![CDATA[", lt):
            close = text.find("]]>", lt + 9)
            inner = text[lt + 9:n if close < 0 else close]
            keep(inner)
            out.append("<![CDATA[" + (_MASK if masked_now() and inner and inner != _MASK else inner)
                       + ("" if close < 0 else "]]>"))
            i = n if close < 0 else close + 3
        elif text.startswith(("<!", "<?"), lt):
            close = text.find(">", lt)
            end = n if close < 0 else close + 1
            out.append(text[lt:end])
            i = end
        elif text.startswith("</", lt):
            m = _XML_NAME.match(text, lt + 2)
            if m and 0 <= next_gt < m.end():  # looked for once for every close tag before it
                next_gt = text.find(">", m.end())
            close = next_gt if m else -1
            if close < 0:
                out.append("<")
                i = lt + 1
                continue
            name = m.group(0).translate(_ASCII_LOWER)
            for k in range(len(stack) - 1, max(-1, len(stack) - 65), -1):  # the innermost 64 levels, as the core
                if stack[k][0] == name:
                    while len(stack) > k:
                        frame = stack.pop()
                        if frame[2] and stack and _secret_sent("".join(frame[4]).strip()):
                            stack[-1][3] = True
                    break
            out.append(text[lt:close + 1])
            i = close + 1
        else:
            tag = _start_tag(text, lt, dead)
            if tag is None:
                out.append("<")
                i = lt + 1
                continue
            name, attrs, end, self_closing, bare_word = tag
            local = _local(name).translate(_ASCII_LOWER)
            # A word without "=value" (<x.Y object at 0x7f..>): a Python repr, not markup.
            masked = masked_now() or (not bare_word and _secret_sent(_local(name)))
            if stack and stack[-1][3]:
                masked = masked or local in _PAIR_HOLDERS
                stack[-1][3] = False
            pair = any(_local(a).translate(_ASCII_LOWER) in _PAIR_NAMERS and _secret_sent(text[b:e])
                       for a, b, e in attrs)
            done = lt
            for a, b, e in attrs:
                hide = ((not a.translate(_ASCII_LOWER).startswith("xmlns") and _secret_sent(_local(a)))
                        or ((masked or pair) and _local(a).translate(_ASCII_LOWER) in _PAIR_HOLDERS))
                if e == b or not hide or text[b:e] == _MASK:
                    continue
                out += [text[done:b], _MASK]
                done = e
            out.append(text[done:end])
            i = end
            if self_closing or local in _VOID_ELEMENTS:
                continue
            if local in ("script", "style"):  # code: left to the text rules
                lowered = lowered or text.translate(_ASCII_LOWER)  # once, and as long as the text
                close = lowered.find("</" + local, i)
                out.append(text[i:n if close < 0 else close])
                i = n if close < 0 else close
                continue
            lower = name.translate(_ASCII_LOWER)
            stack.append([lower, masked or pair, local in _PAIR_NAMERS, False, [], last_close.get(lower, -1) < i])
    return "".join(out)


def _masked_container(text: str, at: int, out: list) -> int:
    """A map or list at `at` under a secret name: keys and marks kept, every leaf masked; its end."""
    depth, i, n, stops = 0, at, len(text), ",:{}[]\"' \t\r\n"

    def next_is_colon(p: int) -> bool:
        while p < n and text[p] in _BLANKS:
            p += 1
        return p < n and text[p] == ":"

    while i < n:
        c = text[i]
        if c in "{[":
            depth += 1
            out.append(c)
            i += 1
        elif c in "}]":
            out.append(c)
            i += 1
            depth -= 1
            if depth == 0:
                return i
        elif c in "\"'":
            end, closed = _quoted_end(text, i)
            inner = text[i + 1:end - 1 if closed else end]
            if next_is_colon(end) or not inner or inner == _MASK:
                out.append(text[i:end])
            else:
                out.append(c + _MASK + (c if closed else ""))
            i = end
        elif c in stops:
            out.append(c)
            i += 1
        else:
            end = i
            while end < n and text[end] not in stops:
                end += 1
            word = text[i:end]
            literal = word in ("null", "true", "false", "None", "True", "False")
            out.append(word if literal or next_is_colon(end) else '"***"')
            i = end
    return i


def _masked_bare(text: str) -> str:
    """GraphQL arguments and input objects, JavaScript and YAML flow maps: `name: value` whose name
    has no quotes and stands after "(", "{" or ","."""
    if ":" not in text or ("(" not in text and "{" not in text):
        return text
    out, done, i, n = [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if not (c.isascii() and (c.isalpha() or c in "_$'")) or (
                i and (text[i - 1].isascii() and (text[i - 1].isalnum() or text[i - 1] in "_$-."))):
            i += 1
            continue
        b = i
        while b and text[b - 1] in _BLANKS:
            b -= 1
        member = b > 0 and text[b - 1] in "({,"
        if c == "'":
            end = i + 1
            while end < n and text[end] not in "'\n" and end - i <= 64:
                end += 1
            if end >= n or text[end] != "'":
                i = end
                continue
            name, end = text[i + 1:end], end + 1
        else:
            end = i + 1
            while end < n and text[end].isascii() and (text[end].isalnum() or text[end] in "_$"):
                end += 1
            name = text[i:end]
        p = end
        while p < n and text[p] in " \t":
            p += 1
        if not member or p >= n or text[p] != ":" or text.startswith("::", p) or not _secret_sent(name):
            i = end
            continue
        v = p + 1
        while v < n and text[v] in _BLANKS:
            v += 1
        if v >= n:
            break
        out.append(text[done:v])
        done = i = _masked_bare_value(text, v, out)
    return text if not out else "".join(out) + text[done:]


def _masked_bare_value(text: str, at: int, out: list) -> int:
    n, c = len(text), text[at]
    escaped = c == "\\" and text[at + 1:at + 2] in ("\"", "'")
    if c in "\"'" or escaped:
        block = '"""' if text.startswith('"""', at) else '\\"\\"\\"' if text.startswith('\\"\\"\\"', at) else ""
        opening = len(block) or (2 if escaped else 1)
        if block:  # a GraphQL block string, as it stands or inside an encoded text
            close = text.find(block, at + len(block))
            end = -1 if close < 0 else close + len(block)
        elif escaped:
            end, p = -1, at + 2
            while p + 1 < n and text[p] != "\n":
                if text[p] == "\\" and text[p + 1] == text[at + 1]:
                    end = p + 2
                    break
                p += 1
        else:
            end, p = -1, at + 1
            while p < n and text[p] != "\n":
                if text[p] == "\\":
                    p += 1
                elif text[p] == c:
                    end = p + 1
                    break
                p += 1
        if end < 0:  # cut short: nothing of it is shown
            stop = text.find("\n", at)
            out += [text[at:at + opening], _MASK]
            return n if stop < 0 else stop
        inner = text[at + opening:end - opening]
        out.append(text[at:end] if not inner or inner == _MASK
                   else text[at:at + opening] + _MASK + text[end - opening:end])
        return end
    if c in "{[":
        return _masked_container(text, at, out)
    end = at
    while end < n and text[end] not in ",)}] \t\r\n":
        end += 1
    word, nxt = text[at:end], end
    while nxt < n and text[nxt] in " \t":
        nxt += 1
    keep = (not word or word[0] == "$" or word in (_MASK, '"***"', "null", "true", "false", "None", "True", "False")
            or text[nxt:nxt + 1] == "(")
    out.append(word if keep else '"***"')
    return end


def _masked_named(text: str) -> str:
    """Maps naming their pair by a member, written in a text ({"name": "DB_PASSWORD", "value": ...}):
    the value members masked where they stand, as the core does (D35)."""
    if '"' not in text:
        return text
    stack, hide, i, n = [], [], 0, len(text)  # a level: [is a map, named, value starts]
    while i < n:
        c = text[i]
        if c in "{[":
            stack.append([c == "{", False, []])
        elif c in "}]" and stack:
            level = stack.pop()
            if level[1]:
                hide += level[2]
        elif c == '"':
            end, closed = _quoted_end(text, i)
            if not closed:
                i = end + 1
                continue
            end -= 1  # the closing quote
            colon = end + 1
            while colon < n and text[colon] in _BLANKS:
                colon += 1
            if stack and stack[-1][0] and colon < n and text[colon] == ":":
                key, v = text[i + 1:end].translate(_ASCII_LOWER), colon + 1
                while v < n and text[v] in _BLANKS:
                    v += 1
                if v < n and key in _PAIR_VALUE_KEYS:
                    stack[-1][2].append(v)
                if v < n and text[v] == '"' and key in _PAIR_NAME_KEYS:
                    close = text.find('"', v + 1)
                    if close >= 0 and _secret_sent(text[v + 1:close]):
                        stack[-1][1] = True
            i = end
        i += 1
    if not hide:
        return text
    out, done = [], 0
    for at in sorted(hide):
        if at < done:
            continue  # inside a value masked already
        out.append(text[done:at])
        if text[at] in "{[":
            done = _masked_container(text, at, out)
        else:
            done = _masked_bare_value(text, at, out)
    return "".join(out) + text[done:]


# Credentials by their value's shape, whatever name they stand under, as the core reads them
# (mask_credential_values, D40): Bearer and Basic with their token, a header line of a secret name
# inside a longer text, base64 of JSON or form text holding a secret.
_B64 = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_")
_TOKEN68 = _B64 | frozenset("._~")
_HEADER_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
_PLAIN_VALUES = ("", _MASK, "true", "false", "null", "True", "False", "None")


def _b64_text(run: str) -> str | None:
    """Base64 in either alphabet, padding left out, as UTF-8 text without control characters."""
    if len(run) % 4 == 1 or any(c not in _B64 for c in run):
        return None
    raw = base64.b64decode(run.replace("-", "+").replace("_", "/") + "=" * (-len(run) % 4))
    if any(b < 0x20 and b not in (9, 10, 13) for b in raw):
        return None
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _b64_holds_secret(run: str) -> bool:
    if len(run) < 16:
        return False
    head = _b64_text(run[:4])
    if not head:
        return False
    json_like = head[0] in "{["
    if not json_like and not (head[0].isascii() and (head[0].isalpha() or head[0] == "_")):
        return False
    decoded = _b64_text(run)
    if decoded is None:
        return False
    if not json_like and ("=" not in decoded or any(c in _BLANKS for c in decoded)):
        return False
    return _masked_text(decoded) != decoded


def _token_like(token: str) -> bool:
    """A Bearer token, not the next word of a sentence ("Bearer authentication")."""
    return len(token) >= 8 and token != _MASK and any(
        c.isascii() and (c.isdigit() or c in "-._~+/=" or (i and "A" <= c <= "Z")) for i, c in enumerate(token))


def _line_start_before(text: str, at: int) -> bool:
    return at == 0 or text[at - 1] in "\r\n\"'" or (at >= 2 and text[at - 2] == "\\" and text[at - 1] in "nr")


def _masked_values(text: str) -> str:
    out, done, i, n = [], 0, 0, len(text)

    def hide(b: int, e: int) -> None:
        nonlocal done
        out.extend((text[done:b], _MASK))
        done = e

    while i < n:
        after_escape = i >= 2 and text[i - 2] == "\\" and text[i - 1] in "nrt"
        if text[i] not in _B64 or (i and text[i - 1] in _B64 and not after_escape):
            i += 1
            continue
        if i and text[i - 1] == "\\" and text[i] in "nrt":
            i += 1  # the escape's letter
            continue
        run = i
        while run < n and text[run] in _B64:
            run += 1
        word = text[i:run]
        if len(word) <= 6:
            scheme, v = word.translate(_ASCII_LOWER), run
            while v < n and text[v] in " \t":
                v += 1
            if scheme in ("bearer", "basic") and v > run:
                e = v
                while e < n and text[e] in _TOKEN68:
                    e += 1
                while e < n and text[e] == "=":
                    e += 1
                token = text[v:e]
                if scheme == "bearer":
                    credential = _token_like(token)
                else:
                    pair = _b64_text(token.rstrip("=")) if len(token) >= 4 and token != _MASK else None
                    credential = pair is not None and ":" in pair
                if credential:
                    hide(v, e)
                    i = e
                    continue
        if _line_start_before(text, i):
            end = i
            while end < n and end - i <= 64 and text[end] in _HEADER_CHARS:
                end += 1
            if (end < n and text[end] == ":" and end - i <= 64 and text[end + 1:end + 2] != "/"
                    and _secret_sent(text[i:end], "header")):
                v = end + 1
                while v < n and text[v] in " \t":
                    v += 1
                e = v
                while e < n and text[e] not in "\r\n\\\"'":
                    e += 1
                shown_end = e
                while shown_end > v and text[shown_end - 1] in " \t":
                    shown_end -= 1
                if text[v:shown_end] not in _PLAIN_VALUES:
                    hide(v, shown_end)
                i = max(e, run)
                continue
        if run - i >= 16 and _b64_holds_secret(word):
            e = run
            while e < n and text[e] == "=":
                e += 1
            hide(i, e)
            i = e
            continue
        i = run
    return "".join(out) + text[done:] if out else text


# The password of a URL's user information, wherever a URL stands (its query, fragment and path
# parameters are judged as name=value pairs). The scheme starts at the first letter of the run
# before "://", as in the core: "0https://u:p@h" is a URL after a digit.
_URL_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:\"'<>`\\{}|^]*:)"
                           r"([^\s/?#\"'<>`\\{}|^]+)@")

# The passes every text reader runs, in this order: the core's list (kTextPasses in
# src/zorvat/base/secret_shapes.hpp), which a test holds this one to. "own" is the runtime's own
# step: a form value that still holds encoded text, and `name: value` lines.
_TEXT_PASSES = ("parts", "quoted pairs", "named pairs", "markup", "bare pairs", "own", "urls", "prose pairs",
                "jwts", "values")


_PLAIN_VALUES = ("", "null", "None", "true", "false", "True", "False")


def _quoted_end(text: str, at: int) -> tuple:
    """Where the quoted text opening at `at` ends, and whether its quote closes it: past the
    closing quote, or where its line or the text ends first (a text cut off). An escaped quote
    (\\") closes at the next escaped one; a plain one passes over escaped characters."""
    if text[at] == "\\":
        found, line = text.find("\\" + text[at + 1], at + 2), text.find("\n", at + 2)
        if found >= 0 and not 0 <= line < found:
            return found + 2, True
        return (line if line >= 0 else len(text)), False
    p = at + 1
    while p < len(text) and text[p] != text[at] and text[p] != "\n":
        p += 2 if text[p] == "\\" else 1
    if p < len(text) and text[p] == text[at]:
        return p + 1, True
    return min(p, len(text)), False


def _masked_prose(text: str, depth: int = 0, parts: int = 0) -> str:
    """`name=value` pairs standing in prose. A value is taken only from a secret name, so the value
    of another name may hold pairs of its own (`id=api_key=k`); a quoted value (its quote escaped
    too, as in JSON written in a text) runs to its closing quote past escaped ones, and one cut off
    is masked to its line's end, as the core reads them. A value under another name that still
    holds encoded text (data=%7B%22password%22...) is judged as the text it holds."""
    out, done, pos = [], 0, 0
    while m := _EQ_NAME.search(text, pos):
        v = m.end()
        quoted = v < len(text) and (text[v] in "\"'" or text[v] == "\\" and text[v + 1:v + 2] in ("\"", "'"))
        if not quoted and m.group("eq") != "=":  # blanks around "=" and no quote: code, no pair
            pos = v
            continue
        if not _secret_sent(m.group("name")):
            stop = v
            while not quoted and stop < len(text) and text[stop] not in _PROSE_VALUE_ENDS:
                stop += 1
            value = text[v:stop]
            if "%" in value and (shown := _masked_encoded(value, depth, parts)) != value:
                out += [text[done:v], shown]
                done = pos = stop
            else:
                pos = v  # the value may hold pairs of its own
            continue
        if quoted:
            opening = 2 if text[v] == "\\" else 1
            end, closed = _quoted_end(text, v)
            if not closed:  # cut off: nothing of it is shown
                line = min((k for k in (text.find("\r", v), text.find("\n", v)) if k >= 0), default=len(text))
                out += [text[done:v + opening], _MASK]
                done = pos = line
            elif end - v > 2 * opening:  # an empty text stays
                out += [text[done:v + opening], _MASK]
                done = pos = end - opening
            else:
                pos = end
            continue
        stop = v
        while stop < len(text) and text[stop] not in _PROSE_VALUE_ENDS:
            stop += 1
        if text[v:stop] not in _PLAIN_VALUES:
            out += [text[done:v], _MASK]
            done = stop
        pos = max(stop, v)
    return "".join(out) + text[done:] if out else text


def _masked_text(text: str, depth: int = 0, parts: int = 0) -> str:
    """A text with the values of `"name": value`, `name=value` and `name: value` lines masked
    where the name is secret, every JWT masked and credentials by their value's shape; a multipart
    body part by part, and a form value of encoded text as the text it holds."""

    def pair(m: re.Match) -> str:
        if not _secret_sent(m.group("name")):
            return m.group(0)
        value = m.group("quoted") if m.group("vq") else m.group("bare")
        if value in ("", "null", "None", "true", "false", "True", "False"):
            return m.group(0)
        start, end = m.span("quoted" if m.group("vq") else "bare")
        return m.group(0)[:start - m.start()] + _MASK + m.group(0)[end - m.start():]

    def line(m: re.Match) -> str:
        if not _secret_sent(m.group("name")):
            return m.group(0)
        return f"{m.group('lead')}{m.group('name')}:{m.group('gap')}{_MASK}"

    for step in _TEXT_PASSES:
        if step == "parts":
            in_parts = _masked_parts(text, depth, parts)
            if in_parts is not None:
                return in_parts  # each part was judged by the whole list
        elif step == "quoted pairs":
            text = _QUOTED_PAIR.sub(pair, text)
        elif step == "named pairs":
            text = _masked_named(text)
        elif step == "markup":
            text = _masked_markup(text)
        elif step == "bare pairs":
            text = _masked_bare(text)
        elif step == "own":
            if ("=" not in text and "://" not in text and not text.startswith("/") and _ESCAPE.search(text)
                    and not any(c in _BLANKS for c in text)):
                text = _masked_encoded(text, depth, parts)  # a form value decoded once that still holds encoded text
            text = _LINE_PAIR.sub(line, text)
        elif step == "urls":
            text = _URL_USERINFO.sub(lambda m: m.group(1) + _MASK + "@", text)
        elif step == "prose pairs":
            text = _masked_prose(text, depth, parts)
        elif step == "jwts":
            text = _JWT.sub(lambda m: _MASK if _is_jwt(m) else m.group(0), text)
        elif step == "values":
            text = _masked_values(text)
    return text


def _masked(value: Any, secret: bool = False) -> Any:
    """A copy with the values under secret names (at any depth) masked, and the texts as `_masked_text`."""
    if isinstance(value, dict):
        # {"name": "DB_PASSWORD", "value": ...}: a pair named by a member, as the core judges it (D35).
        named = any(isinstance(k, str) and k.translate(_ASCII_LOWER) in _PAIR_NAME_KEYS and isinstance(v, str)
                    and _secret_sent(v) for k, v in value.items())
        return {k: _masked(v, secret or _is_secret_name(k) or (
            named and isinstance(k, str) and k.translate(_ASCII_LOWER) in _PAIR_VALUE_KEYS)) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_masked(v, secret) for v in value)
    if secret and value is not None and not isinstance(value, bool) and value != "":
        return _MASK
    if isinstance(value, str) and value.lstrip()[:1] in ("{", "["):
        # JSON written into a text, at any depth ("data": "{\"config\": \"{...}\"}"): judged as a body.
        try:
            inner = json.loads(value)
        except ValueError:
            inner = None
        if isinstance(inner, (dict, list)):
            shown = _masked(inner)
            return value if shown == inner else json.dumps(shown, ensure_ascii=False)
    return _masked_text(value) if isinstance(value, str) else value


def _shown(value: Any, name: Any = None) -> str:
    """The repr of a value for a failure message, masked (a field named `name` masks it whole)."""
    try:
        return repr(_masked(value, name is not None and _is_secret_name(str(name).split(".")[-1])))
    except RecursionError:
        return _MASK


def _where(resp: requests.Response) -> str:
    body = safe_json(resp)
    try:
        shown = _masked(body)
        # A cut-off quoted value is masked to its end, so the text may be cut first.
        text = json.dumps(shown, ensure_ascii=False) if shown != body else _masked_text(resp.text[:4000])
    except (RecursionError, ValueError):
        text = _MASK
    text = text if len(text) <= 500 else text[:500] + "..."
    return f"{resp.request.method} {_masked_text(str(resp.url))} -> HTTP {resp.status_code}: {text}"


def _same(actual: Any, expected: Any) -> bool:
    # Business codes come as 0 or "0" depending on the back end.
    return actual == expected or (not isinstance(actual, (dict, list)) and str(actual) == str(expected))


def _contains(actual: Any, expected: Any) -> bool:
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and _contains(actual[k], v) for k, v in expected.items())
    return _same(actual, expected)


_TYPES: dict[str, tuple[type, ...]] = {
    "string": (str,), "str": (str,),
    "int": (int,), "integer": (int,), "long": (int,), "short": (int,),
    "double": (int, float), "float": (int, float), "number": (int, float), "decimal": (int, float),
    "bigdecimal": (int, float), "boolean": (bool,), "bool": (bool,),
    "object": (dict,), "dict": (dict,), "map": (dict,), "array": (list,), "list": (list,),
    "null": (type(None),), "none": (type(None),),
}


def _type_ok(value: Any, type_name: Any) -> bool:
    kinds = _TYPES.get(str(type_name).lower())
    if kinds is None:
        return True  # a type we do not know says nothing
    if isinstance(value, bool) and bool not in kinds:
        return False
    return isinstance(value, kinds)


def _has(value: Any, path: str) -> bool:
    """Whether a dotted path names a key that exists (its value may be null)."""
    *parents, last = str(path).split(".")
    holder = dig(value, ".".join(parents)) if parents else value
    return isinstance(holder, dict) and last in holder


def _records(data: Any) -> list:
    """The maps that field checks apply to: the data map, or every map of a data list."""
    if isinstance(data, list):
        return [item for item in data if isinstance(item, dict)]
    return [data]


def assert_response(resp: requests.Response, contract: dict | None = None, expected: dict | None = None,
                    schema: dict | None = None) -> Any:
    """Assert a response against a case's `expected` block and the response contract.

    Without a status or code expectation the response must be a success as the
    contract defines it. `schema` maps data fields to type names. Returns the
    parsed body (None when it is not JSON).
    """
    __tracebackhide__ = True  # a failure points at the test's line, not at these 40 lines
    contract = contract or {}
    expected = expected or {}
    body = safe_json(resp)
    where = _where(resp)
    status = resp.status_code

    if "status_code" in expected:
        assert status == expected["status_code"], f"status {status} != {expected['status_code']}: {where}"
    if "status_code_not" in expected:
        assert status != expected["status_code_not"], f"status must not be {status}: {where}"
    if "status_code_in" in expected:
        assert status in expected["status_code_in"], f"status {status} not in {expected['status_code_in']}: {where}"
    if "status_code_not_in" in expected:
        assert status not in expected["status_code_not_in"], f"status {status} must not be in the list: {where}"

    success = contract.get("success") or {}
    code_path = success.get("code_path") or "code"
    code = dig(body, code_path) if isinstance(body, dict) else None
    if "code" in expected:
        assert _same(code, expected["code"]), f"{code_path} {_shown(code)} != {_shown(expected['code'])}: {where}"
    if "code_not" in expected:
        assert not _same(code, expected["code_not"]), f"{code_path} must not be {_shown(code)}: {where}"

    explicit = {"status_code", "status_code_not", "status_code_in", "status_code_not_in", "code", "code_not"}
    if not explicit & expected.keys():
        assert 200 <= status < 300, f"expected a success status: {where}"
        if success.get("type") == "business_code":
            want = success.get("success_value", 0)
            assert _same(code, want), f"{code_path} {_shown(code)} != success value {_shown(want)}: {where}"

    data = dig(body, contract.get("data_path")) if isinstance(body, dict) else body
    # The checks below hand pytest a plain truth value: its own explanation of a
    # call would print the response's values beside the masked message.
    if "data" in expected:
        held = _contains(data, expected["data"])
        assert held, f"data {_shown(data)} does not hold {_shown(expected['data'])}: {where}"
    if "data_truthy" in expected:
        held = bool(data) == bool(expected["data_truthy"])
        assert held, f"data truth value is {bool(data)}: {where}"
    for key in ("data_fields", "data_contains_keys"):
        for field in expected.get(key) or []:
            for record in _records(data):
                held = _has(record, field)
                assert held, f"data lacks field {field!r}: {where}"
    types = dict(expected.get("data_field_types") or {})
    if schema and not expected.get("skip_schema"):
        types = {**schema, **types}
    for field, type_name in types.items():
        for record in _records(data):
            value = dig(record, field)
            if value is not None:
                held = _type_ok(value, type_name)
                assert held, f"data field {field!r} is {_shown(value, field)}, not {type_name}: {where}"
    for field, pattern in (expected.get("data_matches") or {}).items():
        value = dig(data, field)
        held = value is not None and re.search(str(pattern), str(value)) is not None
        assert held, f"data field {field!r} = {_shown(value, field)} does not match {pattern!r}: {where}"
    if "body_contains" in expected:
        wanted = expected["body_contains"]
        for text in wanted if isinstance(wanted, list) else [wanted]:
            held = str(text) in resp.text
            assert held, f"body does not contain {_shown(text)}: {where}"
    return body


# ---- sessions and login ------------------------------------------------------------


class ApiSession(requests.Session):
    """A requests session that sends relative URLs to base_url, with a default time-out."""

    def __init__(self, base_url: str, timeout: float, role: str | None = None) -> None:
        super().__init__()
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.role = role

    def request(self, method, url, *args, **kwargs):  # noqa: D401 - requests' signature
        if not re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", str(url)):
            url = f"{self.base_url}/{str(url).lstrip('/')}"
        kwargs.setdefault("timeout", self.timeout)
        return super().request(method, url, *args, **kwargs)


class Runtime:
    """What one test session shares: settings, logged-in sessions per role, the recorder."""

    def __init__(self) -> None:
        self._env: dict | None = None
        self._sessions: dict[str | None, tuple[ApiSession, float]] = {}
        self.recorder = None
        self.report_path: str | None = None
        self.current_test: str | None = None
        self._recorder_missing = False

    # settings
    @property
    def env(self) -> dict:
        if self._env is None:
            self._env = load_env()
        return self._env

    @property
    def contract(self) -> dict:
        return self.env.get("response_contract") or {}

    @property
    def auth(self) -> dict:
        return self.env.get("auth") or {}

    @property
    def record_enabled(self) -> bool:
        return bool((self.env.get("record") or {}).get("enabled"))

    def default_role(self) -> str | None:
        accounts = self.auth.get("accounts") or []
        if self.auth.get("default_role"):
            return str(self.auth["default_role"])
        return str(accounts[0].get("role")) if accounts and isinstance(accounts[0], dict) else None

    def account(self, role: str | None) -> dict:
        accounts = [a for a in self.auth.get("accounts") or [] if isinstance(a, dict)]
        for entry in accounts:
            if role is not None and str(entry.get("role")) == role:
                return entry
        if role is not None and accounts:
            raise pytest.UsageError(f"env.yaml auth.accounts has no account for role {role!r}")
        return {}

    # sessions
    def new_session(self, role: str | None = None) -> ApiSession:
        request = self.env.get("request") or {}
        session = ApiSession(str(self.env.get("base_url") or ""),
                             request.get("timeout") or DEFAULT_TIMEOUT_SECONDS, role)
        session.headers.update({str(k): str(v) for k, v in (self.env.get("common_headers") or {}).items()})
        session.verify = bool(request.get("verify_ssl", True))
        if not session.verify:
            warnings.filterwarnings("ignore", message="Unverified HTTPS request")
        proxy = request.get("proxy") or {}
        if proxy.get("enabled"):
            address = f"{proxy.get('scheme') or 'http'}://{proxy.get('host')}:{proxy.get('port')}"
            session.proxies.update({"http": address, "https": address})
        if self.recorder is not None:
            self.recorder.attach(session, role=role)
        return session

    def session_for(self, role: str | None) -> ApiSession:
        """The logged-in session of a role, logging in on first use (and again after the token's TTL)."""
        role = role if role is not None else self.default_role()
        ttl = self.auth.get("token_ttl_seconds")
        cached = self._sessions.get(role)
        if cached and not (ttl and time.monotonic() - cached[1] > float(ttl)):
            return cached[0]
        if cached:
            cached[0].close()
        session = self.new_session(role)
        self.login(session, role)
        self._sessions[role] = (session, time.monotonic())
        return session

    def login(self, session: ApiSession, role: str | None) -> None:
        # The login hints name zorvat's own `detect-login` command; the
        # /zorvat-detect-login skill is an outside tool.
        kind = str(self.auth.get("type") or "").strip().lower()
        if kind not in SUPPORTED_AUTH_TYPES:
            raise pytest.UsageError(
                f"env.yaml auth.type={kind!r} is no longer supported; only multi_step is. "
                "Re-run `zorvat detect-login -s <session id> --write-env` or set auth.type to multi_step.")
        if kind in ("", "none"):
            return
        if kind == "manual_session":
            # Session state pasted by `zorvat auth-import` into env.local.yaml.
            session.headers.update({str(k): str(v) for k, v in (self.auth.get("headers") or {}).items()})
            for name, value in (self.auth.get("cookies") or {}).items():
                session.cookies.set(str(name), str(value))
            return
        self._run_steps(session, role)

    def _run_steps(self, session: ApiSession, role: str | None) -> None:
        steps = self.auth.get("steps") or []
        if not steps:
            raise pytest.UsageError(
                "env.yaml auth.steps is empty; fill it with `zorvat detect-login -s <session id> --write-env` first")
        account = self.account(role)
        values: dict[str, Any] = {}
        for index, step in enumerate(steps):
            path = str(step.get("path") or "")
            if not path or path.startswith("__TODO"):
                raise pytest.UsageError(
                    f"env.yaml auth.steps[{index}].path is not filled in ({path!r}); "
                    "fill it with `zorvat detect-login -s <session id> --write-env`")
            name = step.get("name") or f"step {index}"
            base = str(step.get("base_url") or self.env.get("base_url") or "").rstrip("/")
            body = _fill(step.get("body"), account, values)
            kwargs: dict[str, Any] = {}
            if body:
                kwargs["data" if step.get("body_type") == "form" else "json"] = body
            resp = session.request(str(step.get("method") or "POST").upper(), f"{base}/{path.lstrip('/')}", **kwargs)
            if resp.status_code >= 400:
                raise LoginError(f"login {name} for role {role!r} failed: {_where(resp)}")
            payload = safe_json(resp)
            self._check_business_code(payload, name, role, resp)
            extract = step.get("extract")
            if extract:
                source, key = extract.get("from"), str(extract.get("name"))
                token = dig(payload, key) if source == "body" else resp.headers.get(key)
                if token is None:
                    raise LoginError(f"login {name}: {source} {key!r} not found: {_where(resp)}")
                values[key.split(".")[-1]] = token
            else:
                token = dig(payload, self.contract.get("token_path")) if self.contract.get("token_path") else None
            inject = step.get("inject_as") or {}
            if token is not None and (inject or not extract):
                # Without inject_as the token is a bearer token; a cookie session needs no header at all.
                template = str(inject.get("template") or ("{token}" if inject else "Bearer {token}"))
                session.headers[str(inject.get("header") or "Authorization")] = template.replace("{token}", str(token))

    def _check_business_code(self, payload: Any, name: str, role: str | None, resp: requests.Response) -> None:
        success = self.contract.get("success") or {}
        if success.get("type") != "business_code" or not isinstance(payload, dict):
            return
        code_path = success.get("code_path") or "code"
        if dig(payload, code_path) is not None and not _same(dig(payload, code_path), success.get("success_value", 0)):
            raise LoginError(f"login {name} for role {role!r} was refused: {_where(resp)}")

    # recording
    def start_recording(self) -> None:
        if self.recorder is not None or self._recorder_missing or not self.record_enabled:
            return
        try:
            from zorvat.recorder.wembler import WemblerRecorder
        except ImportError as exc:
            warnings.warn(f"record.enabled is true but zorvat's recorder cannot be loaded: {exc}")
            self._recorder_missing = True
            return
        stamp = "run-" + time.strftime("%Y%m%d-%H%M%S")
        try:
            DB_PATH.parent.mkdir(parents=True, exist_ok=True)
            # The test id of each request, read without a Python frame per request (partial and getattr run in C).
            current_test = functools.partial(getattr, self, "current_test")
            recorder = WemblerRecorder(str(DB_PATH), _free_run_name(stamp), test_id_provider=current_test)
            session_id = recorder.start()
        except Exception as exc:  # a broken or unwritable database: one line, the file left as it is
            raise pytest.UsageError(
                f"record.enabled is true, but the recordings database {DB_PATH} cannot be used: {exc}") from None
        _claim_run_name(session_id, stamp)
        self.recorder = recorder
        for role, (session, _) in self._sessions.items():
            recorder.attach(session, role=role)

    def finish(self) -> None:
        for session, _ in self._sessions.values():
            session.close()
        if self.recorder is None:
            return
        self.recorder.close()
        session_id = self.recorder.session_id
        try:
            from zorvat.analyzer import quorley
        except ImportError:
            return  # this zorvat has no HTML report
        try:
            self.report_path = str(quorley.generate_report(str(DB_PATH), session_id))
        except Exception as exc:  # the report must never fail the run
            warnings.warn(f"could not render the run report: {exc}")


# ---- run session names --------------------------------------------------------------
# A run is named after the second it started; runs started in the same second
# (parallel jobs) get a suffix ("-2", "-3", ...), so each has its own session,
# its own report and a name that `--run-session` finds alone.


def _run_names(stamp: str):
    yield stamp
    n = 2
    while True:
        yield f"{stamp}-{n}"
        n += 1


def _pick_run_name(conn: sqlite3.Connection, stamp: str, session_id: int | None) -> str:
    taken = {row[0] for row in conn.execute(
        "SELECT name FROM sessions WHERE (id != ? OR ? IS NULL) AND substr(name, 1, ?) = ?",
        (session_id, session_id, len(stamp), stamp))}
    return next(name for name in _run_names(stamp) if name not in taken)


def _free_run_name(stamp: str) -> str:
    """The first name of the second that no session has yet (runs started
    together may still pick the same one: _claim_run_name settles that)."""
    if not DB_PATH.is_file():
        return stamp
    try:
        conn = sqlite3.connect(str(DB_PATH), timeout=10)
        try:
            return _pick_run_name(conn, stamp, None)
        finally:
            conn.close()
    except sqlite3.Error:
        return stamp


def _claim_run_name(session_id: int, stamp: str) -> None:
    """Renames this run's session when another session has its name. Checked
    and written in one write transaction, so runs that start together never
    end with the same name."""
    try:
        conn = sqlite3.connect(str(DB_PATH), timeout=30, isolation_level=None)
    except sqlite3.Error as exc:
        warnings.warn(f"could not check the run session's name: {exc}")
        return
    try:
        conn.execute("BEGIN IMMEDIATE")
        (current,) = conn.execute("SELECT name FROM sessions WHERE id = ?", (session_id,)).fetchone() or (None,)
        clash = conn.execute("SELECT 1 FROM sessions WHERE id != ? AND name = ?", (session_id, current)).fetchone()
        if current is not None and clash:
            conn.execute("UPDATE sessions SET name = ? WHERE id = ?",
                         (_pick_run_name(conn, stamp, session_id), session_id))
        conn.execute("COMMIT")
    except sqlite3.Error as exc:
        warnings.warn(f"could not check the run session's name: {exc}")
    finally:
        conn.close()


def _fill(body: Any, account: dict, values: dict) -> Any:
    """A step body with the role's account and earlier extracted values filled in."""
    if not isinstance(body, dict):
        return copy.deepcopy(body)
    filled = {}
    for key, value in body.items():
        lowered = str(key).lower()
        if lowered in USERNAME_KEYS and account.get("username"):
            value = account["username"]
        elif lowered in PASSWORD_KEYS and account.get("password"):
            value = account["password"]
        elif isinstance(value, str) and re.fullmatch(r"\{\{?\s*[\w.-]+\s*\}?\}", value):
            name = value.strip("{} ")
            value = values.get(name, account.get(name, os.environ.get(name, value)))
        filled[key] = value
    return filled


# ---- pytest hooks and fixtures ---------------------------------------------------------

_RUNTIME = pytest.StashKey[Runtime]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "role(name): run the test's api_session as the account of this role")
    config.stash[_RUNTIME] = Runtime()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem) -> None:
    runtime = item.config.stash[_RUNTIME]
    runtime.current_test = item.nodeid
    runtime.start_recording()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call):
    outcome = yield
    report = outcome.get_result()
    recorder = item.config.stash[_RUNTIME].recorder
    if recorder is None:
        return
    result = "error" if report.failed and report.when != "call" else report.outcome
    recorder.record_test_outcome(
        test_id=report.nodeid, outcome=result, when_phase=report.when,
        duration_ms=int(report.duration * 1000), longrepr=str(report.longrepr) if report.failed else None)


def pytest_sessionfinish(session: pytest.Session, exitstatus) -> None:
    session.config.stash[_RUNTIME].finish()


def pytest_terminal_summary(terminalreporter, exitstatus, config: pytest.Config) -> None:
    runtime = config.stash[_RUNTIME]
    if runtime.recorder is not None:
        terminalreporter.write_line(f"zorvat: run recorded as session #{runtime.recorder.session_id} in {DB_PATH}")
    if runtime.report_path:
        terminalreporter.write_line(f"zorvat: report {runtime.report_path}")


@pytest.fixture(scope="session")
def zorvat_runtime(request) -> Runtime:
    return request.config.stash[_RUNTIME]


@pytest.fixture(scope="session")
def env(zorvat_runtime: Runtime) -> dict:
    return zorvat_runtime.env


@pytest.fixture(scope="session")
def contract(zorvat_runtime: Runtime) -> dict:
    return zorvat_runtime.contract


@pytest.fixture
def api_session(request, zorvat_runtime: Runtime) -> ApiSession:
    marker = request.node.get_closest_marker("role")
    role = getattr(request, "param", None) or (marker.args[0] if marker and marker.args else None)
    return zorvat_runtime.session_for(role)


@pytest.fixture
def role_session(zorvat_runtime: Runtime) -> Callable[[str | None], ApiSession]:
    return zorvat_runtime.session_for


@pytest.fixture
def unauth_session(zorvat_runtime: Runtime):
    session = zorvat_runtime.new_session(role=None)
    yield session
    session.close()
