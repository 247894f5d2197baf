"""Calls of an XML-heavy back end, for the report's benchmarks: SOAP 1.1 calls
whose requests carry a WS-Security header (a UsernameToken with its password
digest and nonce, a BinarySecurityToken, an XML signature) and whose answers
hold lists of records, beside the HTML pages of the same application (a login
form with its anti-forgery field, list pages with tables, an inline script
holding a configuration map).

Every call is a keyword dict for `zorvat.recorder.db.insert_api_call`; the
secrets each call holds are returned beside it, so a benchmark can check that
none of them is shown before it takes any figure.
"""

from __future__ import annotations

import base64
import hashlib
import random
from xml.sax.saxutils import escape

NS = ('xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
      'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
      'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" '
      'xmlns:ds="http://www.w3.org/2000/09/xmldsig#" xmlns:ord="http://example.com/orders/v2"')
TOKEN_PROFILE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
X509_PROFILE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3"
ENCODING = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary"
OPERATIONS = ["GetOrder", "ListOrders", "UpdateOrder", "GetCustomer", "ListInvoices"]
PAGES = ["/portal/login", "/portal/orders", "/portal/customers", "/portal/invoices"]


def _b64(rng: random.Random, n: int) -> str:
    return base64.b64encode(rng.randbytes(n)).decode()


def _security(rng: random.Random, k: int, password: str) -> str:
    nonce = _b64(rng, 16)
    created = f"2026-12-14T12:{k % 60:02d}:{k * 7 % 60:02d}Z"
    digest = base64.b64encode(hashlib.sha1((nonce + created + password).encode()).digest()).decode()
    cert = _b64(rng, 600)
    return (
        '<soapenv:Header><wsse:Security soapenv:mustUnderstand="1">'
        f'<wsu:Timestamp wsu:Id="TS-{k}"><wsu:Created>{created}</wsu:Created>'
        f'<wsu:Expires>2026-12-14T13:{k % 60:02d}:00Z</wsu:Expires></wsu:Timestamp>'
        f'<wsse:BinarySecurityToken EncodingType="{ENCODING}" ValueType="{X509_PROFILE}" '
        f'wsu:Id="X509-{k}">{cert}</wsse:BinarySecurityToken>'
        f'<wsse:UsernameToken wsu:Id="UsernameToken-{k}"><wsse:Username>svc_orders</wsse:Username>'
        f'<wsse:Password Type="{TOKEN_PROFILE}#PasswordDigest">{digest}</wsse:Password>'
        f'<wsse:Nonce EncodingType="{ENCODING}">{nonce}</wsse:Nonce><wsu:Created>{created}</wsu:Created>'
        '</wsse:UsernameToken>'
        f'<ds:Signature Id="SIG-{k}"><ds:SignedInfo>'
        '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
        '<ds:SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>'
        f'<ds:Reference URI="#id-{k}"><ds:Transforms><ds:Transform '
        'Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>'
        '<ds:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>'
        f'<ds:DigestValue>{_b64(rng, 20)}</ds:DigestValue></ds:Reference></ds:SignedInfo>'
        f'<ds:SignatureValue>{_b64(rng, 128)}</ds:SignatureValue>'
        f'<ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference URI="#X509-{k}" '
        f'ValueType="{X509_PROFILE}"/></wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature>'
        '</wsse:Security></soapenv:Header>')


def _record(rng: random.Random, i: int) -> str:
    return (f"<ord:order><ord:id>{100000 + i}</ord:id><ord:number>SO-2026-{i:06d}</ord:number>"
            f"<ord:customer>{escape(f'客户 {i % 97} & Co.')}</ord:customer><ord:status>"
            f"{rng.choice(['OPEN', 'PAID', 'SHIPPED', 'CLOSED'])}</ord:status>"
            f"<ord:amount currency=\"CNY\">{rng.randint(100, 99999) / 100:.2f}</ord:amount>"
            f"<ord:created>2026-12-{1 + i % 28:02d}T08:00:00Z</ord:created>"
            f"<ord:lines>{''.join(f'<ord:line><ord:sku>SKU-{i % 500}-{j}</ord:sku><ord:qty>{j + 1}</ord:qty></ord:line>' for j in range(rng.randint(1, 3)))}"
            "</ord:lines></ord:order>")


def soap_call(rng: random.Random, k: int) -> tuple[dict, list[str]]:
    op = OPERATIONS[k % len(OPERATIONS)]
    password = f"Svc-Pass-{k:06d}!"
    security = _security(rng, k, password)
    request = (f'<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope {NS}>{security}'
               f'<soapenv:Body wsu:Id="id-{k}"><ord:{op}Request><ord:tenant>1</ord:tenant>'
               f"<ord:orderId>{100000 + k % 5000}</ord:orderId><ord:page>{k % 7 + 1}</ord:page>"
               f"<ord:pageSize>10</ord:pageSize></ord:{op}Request></soapenv:Body></soapenv:Envelope>")
    session_key = _b64(rng, 24)
    records = "".join(_record(rng, k * 10 + j) for j in range(rng.randint(4, 10)))
    response = (f'<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope {NS}><soapenv:Header>'
                '<wsse:Security><wsu:Timestamp><wsu:Created>2026-12-14T12:00:00Z</wsu:Created>'
                '</wsu:Timestamp></wsse:Security></soapenv:Header><soapenv:Body>'
                f"<ord:{op}Response><ord:result><ord:code>0</ord:code><ord:message>OK</ord:message>"
                f"<ord:sessionKey>{session_key}</ord:sessionKey></ord:result><ord:orders>{records}</ord:orders>"
                f"<ord:total>{rng.randint(10, 500)}</ord:total></ord:{op}Response></soapenv:Body></soapenv:Envelope>")
    headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPAction": f'"urn:orders:{op}"',
               "Accept": "text/xml, multipart/related", "User-Agent": "Apache-CXF/3.5.5",
               "Accept-Encoding": "gzip, deflate", "Cookie": f"JSESSIONID={_b64(rng, 12)}"}
    call = dict(method="POST", scheme="https", host="soap.example.com", path="/services/OrderService",
                query_params=None, request_content_type='text/xml; charset="utf-8"', request_headers=headers,
                request_body=None, request_body_text=request, status_code=200, response_body=None,
                response_body_text=response,
                response_headers={"Content-Type": 'text/xml; charset="utf-8"', "Server": "Apache-Coyote/1.1",
                                  "Date": "Mon, 14 Dec 2026 12:00:00 GMT", "X-Request-Id": f"{k:032x}"},
                content_type='text/xml; charset="utf-8"')
    return call, [password, session_key]


def html_call(rng: random.Random, k: int) -> tuple[dict, list[str]]:
    path = PAGES[k % len(PAGES)]
    csrf = _b64(rng, 24)
    api_key = "ak_" + rng.randbytes(16).hex()
    rows = "".join(
        f'<tr class="row"><td><a href="{path}/{100 + i}?tab=detail">{100 + i}</a></td><td>{escape(f"记录 {i} <b>")}'
        f'</td><td><span class="badge">{rng.choice(["启用", "停用"])}</span></td><td>2026-12-{1 + i % 28:02d}</td>'
        f'<td><button type="button" data-id="{100 + i}" class="btn btn-sm">编辑</button></td></tr>'
        for i in range(rng.randint(10, 25)))
    page = (
        '<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8">'
        f'<meta name="csrf-token" content="{csrf}"><meta name="viewport" content="width=device-width">'
        '<title>订单管理</title><link rel="stylesheet" href="/static/app.css">'
        '<style>.row td { padding: 4px 8px; } .badge { color: #080; }</style></head><body>'
        '<nav class="top"><ul><li><a href="/portal/orders">订单</a><li><a href="/portal/customers">客户</a>'
        '<li><a href="/portal/invoices">发票</a></ul></nav>'
        '<form method="post" action="/portal/login" class="login">'
        f'<input type="hidden" name="_csrf" value="{csrf}">'
        '<label>用户名 <input type="text" name="username" value="admin"></label>'
        '<label>密码 <input type="password" name="password" value=""></label>'
        '<button type="submit">登录</button></form>'
        f'<table class="list"><thead><tr><th>ID</th><th>名称</th><th>状态</th><th>日期</th><th></th></tr></thead>'
        f"<tbody>{rows}</tbody></table>"
        '<footer><p>© 2026 Example<br>备案号 京ICP备000000号</p></footer>'
        '<script>window.APP_CONFIG = {apiBase: "/admin-api", tenantId: 1, '
        f'apiKey: "{api_key}", locale: "zh-CN"}};</script></body></html>')
    headers = {"Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
               "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0",
               "Accept-Language": "zh-CN,zh;q=0.9,en;q=0.8", "Cookie": f"SESSION={_b64(rng, 18)}"}
    call = dict(method="GET", scheme="https", host="portal.example.com", path=path,
                query_params={"page": str(k % 9 + 1)}, request_content_type="", request_headers=headers,
                request_body=None, request_body_text=None, status_code=200, response_body=None,
                response_body_text=page,
                response_headers={"Content-Type": "text/html;charset=UTF-8", "Cache-Control": "no-store",
                                  "Date": "Mon, 14 Dec 2026 12:00:00 GMT",
                                  "Set-Cookie": f"SESSION={_b64(rng, 18)}; Path=/; HttpOnly"},
                content_type="text/html;charset=UTF-8")
    return call, [csrf, api_key]


def xml_heavy_call(rng: random.Random, k: int) -> tuple[dict, list[str]]:
    """Three SOAP calls in five, the others HTML pages."""
    return html_call(rng, k) if k % 5 in (1, 3) else soap_call(rng, k)
