#include "zorvat/analyzer/cazzum.hpp"
#include "zorvat/analyzer/cazzum_internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::cazzum {

namespace {

const Value kNone;

// The fields of one call the diff reads; absent fields point at None. Built
// over a call dict or straight over a store record, so a session read by the
// store is compared without a dict per call.
struct CallView {
    Value id;
    const Value* method = &kNone;
    const Value* path = &kNone;
    const Value* status_code = &kNone;
    const Value* response_body = &kNone;
    const Value* query_params = &kNone;
    const Value* request_body = &kNone;
    const Value* request_headers = &kNone;
    const Value* actor = &kNone;
    bool empty = false;  // a call dict without any key
};

CallView view_of(const Value& call, const char* arg) {
    if (!call.is_dict())
        throw arg_type_error(arg, "list of dict", type_name(call) + " item");
    const Dict& d = call.as_dict();
    auto field = [&](const char* key) {
        const Value* v = d.find(key);
        return v ? v : &kNone;
    };
    CallView c;
    c.id = *field("id");
    c.method = field("method");
    c.path = field("path");
    c.status_code = field("status_code");
    c.response_body = field("response_body");
    c.query_params = field("query_params");
    c.request_body = field("request_body");
    c.request_headers = field("request_headers");
    c.actor = field("actor");
    c.empty = d.empty();
    return c;
}

CallView view_of(const recorder::RecordedCall& r) {
    CallView c;
    c.id = Value(r.id);
    c.method = &r.fields.method;
    c.path = &r.fields.path;
    c.status_code = &r.fields.status_code;
    c.response_body = &r.fields.response_body;
    c.query_params = &r.fields.query_params;
    c.request_body = &r.fields.request_body;
    c.request_headers = &r.fields.request_headers;
    c.actor = &r.fields.actor;
    return c;
}

// The status rule: int(status_code or 0).
Value status_of(const Value& v) {
    if (!truthy(v)) return Value(0);
    return py_int_of(v);
}

bool is_2xx(const Value& status) {
    if (!status.is_int() || status.is_big_int()) return false;
    const std::int64_t s = status.as_int();
    return s >= 200 && s <= 299;
}

// ---- response body ----------------------------------------------------------------

struct CodePath {
    std::string text;
    std::vector<std::string> parts;
    bool enabled = false;
};

CodePath code_path_of(const std::optional<std::string>& code_path) {
    CodePath c;
    if (code_path && !code_path->empty()) {
        c.text = *code_path;
        c.parts = text::split(*code_path, ".");
        c.enabled = true;
    }
    return c;
}

Value response_code(const Value& body, const CodePath& path) {
    if (!path.enabled || !body.is_dict()) return Value();
    const Value* cur = &body;
    for (const std::string& part : path.parts) {
        if (!cur->is_dict()) return Value();
        cur = cur->as_dict().find(std::string_view(part));
        if (!cur) return Value();
    }
    return *cur;
}

std::string response_msg(const Value& body) {
    if (!body.is_dict()) return {};
    for (std::string_view key : MESSAGE_KEYS) {
        const Value* v = body.as_dict().find(key);
        if (v && v->is_str()) return v->as_str();
    }
    return {};
}

// The maps a code path walks down to the code: what response_code reads of a body.
Value code_chain(const Value& cur, const CodePath& path, std::size_t i) {
    if (i == path.parts.size()) return cur;
    if (!cur.is_dict()) return Value();
    const Value* next = cur.as_dict().find(std::string_view(path.parts[i]));
    Dict d;
    if (next) d.set(Value(path.parts[i]), code_chain(*next, path, i + 1));
    return Value(std::move(d));
}

// A response body cut down to what the diff reads of it: the code path's
// chain and the first message key holding a text. Both readers give the
// same as for the whole body.
Value compared_response(const Value& body, const CodePath& path) {
    if (!body.is_dict()) return Value();
    Value out = path.enabled ? code_chain(body, path, 0) : Value(Dict{});
    Dict& d = out.as_dict_mut();
    for (std::string_view key : MESSAGE_KEYS) {
        const Value* v = body.as_dict().find(key);
        if (v && v->is_str()) {
            if (!d.find(key)) d.set(Value(key), *v);
            break;
        }
    }
    return out;
}

bool looks_like_failure_msg(const std::string& msg) {
    if (msg.empty()) return false;
    const std::string low = text::isascii(msg) ? text::ascii_lower(msg) : text::lower(msg);
    for (std::string_view kw : FAILURE_MSG_KEYWORDS)
        if (low.find(kw) != std::string::npos) return true;
    return false;
}

// ---- request fields and headers -------------------------------------------------------

// The field names of a JSON value under a prefix: a dict's keys (and what lies
// below dicts and lists), a list's first element under "prefix[]". Walked
// with a stack, as the nesting depth comes from the recording.
void flatten(const Value& obj, std::string prefix, std::vector<std::string>& out) {
    std::vector<std::pair<const Value*, std::string>> stack;
    stack.emplace_back(&obj, std::move(prefix));
    while (!stack.empty()) {
        auto [v, p] = std::move(stack.back());
        stack.pop_back();
        if (v->is_dict()) {
            for (const auto& [k, sub] : v->as_dict()) {
                std::string name = p + "." + (k.is_str() ? k.as_str() : str(k));
                if (sub.is_dict() || sub.is_list()) stack.emplace_back(&sub, name);
                out.push_back(std::move(name));
            }
        } else if (v->is_list() && !v->as_list().empty()) {
            stack.emplace_back(&v->as_list().front(), p + "[]");
        }
    }
}

// Sorted, distinct.
std::vector<std::string> request_field_names(const CallView& c) {
    std::vector<std::string> names;
    if (c.query_params->is_dict())
        for (const auto& [k, v] : c.query_params->as_dict()) names.push_back("query." + (k.is_str() ? k.as_str() : str(k)));
    if (c.request_body->is_dict()) flatten(*c.request_body, "body", names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool skipped_header(std::string_view lower_name) {
    return std::find(HEADER_DIFF_SKIP.begin(), HEADER_DIFF_SKIP.end(), lower_name) != HEADER_DIFF_SKIP.end();
}

std::string header_value_text(const Value& raw) {
    const Value* v = &raw;
    if (v->is_list() && !v->as_list().empty()) v = &v->as_list().front();
    if (v->is_none()) return {};
    return v->is_str() ? v->as_str() : str(*v);
}

// Calls `fn(lower_name, value_text)` for each compared header, in stored order.
template <class F>
void for_each_request_header(const CallView& c, F&& fn) {
    if (!c.request_headers->is_dict()) return;
    for (const auto& [k, v] : c.request_headers->as_dict()) {
        std::string name = text::strip(k.is_str() ? k.as_str() : str(k));
        if (name.empty()) continue;
        std::string lower = text::isascii(name) ? text::ascii_lower(name) : text::lower(name);
        if (skipped_header(lower)) continue;
        fn(std::move(lower), header_value_text(v));
    }
}

// Lower-case name -> value text, ascending by name.
std::map<std::string, std::string> request_headers(const CallView& c) {
    std::map<std::string, std::string> out;
    for_each_request_header(c, [&](std::string name, std::string value) { out[std::move(name)] = std::move(value); });
    return out;
}

// ---- one call ------------------------------------------------------------------------

Value issue(const char* kind, Value detail) {
    Dict d;
    d.reserve(2);
    d.set(Value("kind"), Value(kind));
    d.set(Value("detail"), std::move(detail));
    return Value(std::move(d));
}

Value str_list(const std::vector<std::string>& items) {
    List out;
    out.reserve(items.size());
    for (const std::string& s : items) out.emplace_back(s);
    return Value(std::move(out));
}

// What the comparison reads of an endpoint's peer, worked out once for all
// the run calls compared with it.
struct Peer {
    const CallView* call = nullptr;
    Value status, code;
    std::vector<std::string> fields;
    std::map<std::string, std::string> headers;
};

std::optional<Peer> peer_of(const CallView* call, const CodePath& code_path) {
    if (!call) return std::nullopt;
    Peer p;
    p.call = call;
    p.status = status_of(*call->status_code);
    p.code = response_code(*call->response_body, code_path);
    p.fields = request_field_names(*call);
    p.headers = request_headers(*call);
    return p;
}

Value diff_call(const CallView& run, const std::optional<Peer>& peer, const CodePath& code_path,
                const Value& success_value) {
    const Value status = status_of(*run.status_code);
    Value code = response_code(*run.response_body, code_path);
    std::string msg = response_msg(*run.response_body);
    List issues;

    if (!peer) {
        issues.push_back(issue("not_in_baseline", Value("run exercised an endpoint absent from the baseline")));
    } else {
        if (!py_equal(peer->status, status))
            issues.push_back(issue("status_mismatch",
                                   Value("run=" + status.int_text() + " baseline=" + peer->status.int_text())));

        if (code_path.enabled && !py_equal(peer->code, code))
            issues.push_back(issue("code_mismatch", Value(code_path.text + " run=" + repr(code) +
                                                          " baseline=" + repr(peer->code))));

        const std::vector<std::string>& base_fields = peer->fields;
        const std::vector<std::string> run_fields = request_field_names(run);
        std::vector<std::string> missing, extra;
        std::set_difference(base_fields.begin(), base_fields.end(), run_fields.begin(), run_fields.end(),
                            std::back_inserter(missing));
        std::set_difference(run_fields.begin(), run_fields.end(), base_fields.begin(), base_fields.end(),
                            std::back_inserter(extra));
        if (!missing.empty()) issues.push_back(issue("missing_request_fields", str_list(missing)));
        if (!extra.empty()) issues.push_back(issue("extra_request_fields", str_list(extra)));

        const auto run_headers = request_headers(run);
        // The report is read and shared: values of secret headers (X-Auth-Token,
        // X-Api-Key, a session id) are compared as recorded but shown masked.
        auto shown = [](const std::string& name, const std::string& value) {
            return secrets::is_secret_header(name) && !value.empty() ? Value(std::string(secrets::kMasked))
                                                                     : Value(value);
        };
        List missing_headers, mismatched;
        for (const auto& [name, base_value] : peer->headers) {
            auto it = run_headers.find(name);
            if (it == run_headers.end()) {
                Dict d;
                d.set(Value("name"), Value(name));
                d.set(Value("baseline_value"), shown(name, base_value));
                missing_headers.emplace_back(std::move(d));
            } else if (it->second != base_value) {
                Dict d;
                d.set(Value("name"), Value(name));
                d.set(Value("baseline_value"), shown(name, base_value));
                d.set(Value("run_value"), shown(name, it->second));
                mismatched.emplace_back(std::move(d));
            }
        }
        if (!missing_headers.empty())
            issues.push_back(issue("missing_request_headers", Value(std::move(missing_headers))));
        if (!mismatched.empty()) issues.push_back(issue("header_value_mismatch", Value(std::move(mismatched))));

        const Value& base_actor = *peer->call->actor;
        if (truthy(base_actor) && !py_equal(base_actor, *run.actor)) {
            const std::string quoted = repr(base_actor);
            issues.push_back(issue("actor_mismatch",
                                   Value("baseline actor=" + quoted + " but run actor=" + repr(*run.actor) +
                                         " \u2014 script likely missing api_session(role=" + quoted + ")")));
        }
    }

    if (is_2xx(status)) {
        if (code_path.enabled && !success_value.is_none() && !code.is_none() && !py_equal(code, success_value)) {
            issues.push_back(issue("false_positive_200",
                                   Value("HTTP " + status.int_text() + " but " + code_path.text + "=" + repr(code) +
                                         " != " + repr(success_value))));
        } else if (looks_like_failure_msg(msg)) {
            issues.push_back(issue("false_positive_200", Value("HTTP " + status.int_text() +
                                                               " but body msg looks like an error: " + repr(Value(msg)))));
        }
    }

    Dict r;
    r.reserve(8);
    r.set(Value("run_call_id"), run.id);
    r.set(Value("method"), *run.method);
    r.set(Value("path"), *run.path);
    r.set(Value("status_code"), status);
    r.set(Value("code"), std::move(code));
    r.set(Value("msg"), Value(std::move(msg)));
    r.set(Value("baseline_call_id"), peer && !peer->call->empty ? peer->call->id : Value());
    r.set(Value("issues"), Value(std::move(issues)));
    return Value(std::move(r));
}

// ---- endpoints ----------------------------------------------------------------------------

using EndpointKey = std::pair<std::string, std::string>;

// Path templates by recorded path: sessions repeat their paths.
using TemplateCache = std::unordered_map<std::string, std::string>;

EndpointKey key_for(const CallView& c, TemplateCache& templates) {
    const std::string method = str_or(*c.method);
    std::string path = str_or(*c.path);
    auto it = templates.find(path);
    if (it == templates.end()) {
        std::string tmpl = trevane::normalize_path_template(path);
        it = templates.emplace(std::move(path), std::move(tmpl)).first;
    }
    return {text::isascii(method) ? text::ascii_upper(method) : text::upper(method), it->second};
}

struct Endpoint {
    std::vector<const CallView*> baseline, run;
};

// Ordered by method, then template; UTF-8 byte order is code-point order.
using Endpoints = std::map<EndpointKey, Endpoint>;

const CallView* pick_baseline_peer(const std::vector<const CallView*>& peers) {
    if (peers.empty()) return nullptr;
    for (const CallView* p : peers)
        if (is_2xx(status_of(*p->status_code))) return p;
    return peers.back();
}

Value make_report(const std::vector<CallView>& baseline, const std::vector<CallView>& run, const Contract& contract) {
    Endpoints endpoints;
    TemplateCache templates;
    for (const CallView& c : baseline) endpoints[key_for(c, templates)].baseline.push_back(&c);
    for (const CallView& c : run) endpoints[key_for(c, templates)].run.push_back(&c);

    const CodePath code_path = code_path_of(contract.code_path);
    List with_issues, missing;
    for (const auto& [key, ep] : endpoints) {
        if (ep.run.empty()) {
            List ids;
            ids.reserve(ep.baseline.size());
            for (const CallView* c : ep.baseline) ids.push_back(c->id);
            Dict m;
            m.set(Value("method"), Value(key.first));
            m.set(Value("path_template"), Value(key.second));
            m.set(Value("baseline_call_ids"), Value(std::move(ids)));
            missing.emplace_back(std::move(m));
            continue;
        }
        const std::optional<Peer> peer = peer_of(pick_baseline_peer(ep.baseline), code_path);
        List calls;
        calls.reserve(ep.run.size());
        bool any_issue = ep.baseline.empty();
        for (const CallView* c : ep.run) {
            Value result = diff_call(*c, peer, code_path, contract.success_value);
            if (!result.as_dict().find("issues")->as_list().empty()) any_issue = true;
            calls.push_back(std::move(result));
        }
        if (!any_issue) continue;
        Dict e;
        e.reserve(5);
        e.set(Value("method"), Value(key.first));
        e.set(Value("path_template"), Value(key.second));
        e.set(Value("baseline_peer_count"), Value(static_cast<std::int64_t>(ep.baseline.size())));
        e.set(Value("run_peer_count"), Value(static_cast<std::int64_t>(ep.run.size())));
        e.set(Value("calls"), Value(std::move(calls)));
        with_issues.emplace_back(std::move(e));
    }

    Dict contract_echo;
    contract_echo.set(Value("code_path"), contract.code_path ? Value(*contract.code_path) : Value());
    contract_echo.set(Value("success_value"), contract.success_value);
    Dict report;
    report.reserve(7);
    report.set(Value("baseline_total"), Value(static_cast<std::int64_t>(baseline.size())));
    report.set(Value("run_total"), Value(static_cast<std::int64_t>(run.size())));
    report.set(Value("endpoints_with_issues"), Value(std::move(with_issues)));
    report.set(Value("missing_in_run"), Value(std::move(missing)));
    report.set(Value("contract"), Value(std::move(contract_echo)));
    return Value(std::move(report));
}

// ---- env.yaml ------------------------------------------------------------------------------

// The entry of a map that the contract reads, as a map: missing, empty or (not
// a map at all) gives an empty one.
const Dict& sub_map(const Value& parent, std::string_view key) {
    static const Dict empty;
    const Value* v = parent.is_dict() ? parent.as_dict().find(key) : nullptr;
    if (!v || !v->is_dict()) return empty;
    return v->as_dict();
}

}  // namespace

Value build_report(const List& baseline_calls, const List& run_calls, const Contract& contract) {
    std::vector<CallView> baseline, run;
    baseline.reserve(baseline_calls.size());
    run.reserve(run_calls.size());
    for (const Value& c : baseline_calls) baseline.push_back(view_of(c, "baseline_calls"));
    for (const Value& c : run_calls) run.push_back(view_of(c, "run_calls"));
    return make_report(baseline, run, contract);
}

std::int64_t resolve_run_session_id(recorder::Connection& conn, const Value& run_session) {
    if (run_session.is_int() || run_session.is_bool()) return py_int_of(run_session).as_int();
    if (run_session.is_str() && !run_session.as_str().empty() && text::isdecimal(run_session.as_str()))
        return py_int(run_session.as_str()).as_int();

    const recorder::QueryResult rows =
        conn.execute("SELECT id, name FROM sessions ORDER BY created_at DESC, id DESC", Value(List{}));
    if (rows.rows.empty()) throw ValueError("No sessions exist in the database.");
    // Columns in the order the query names them.
    const bool latest = run_session.is_none() || (run_session.is_str() && (run_session.as_str().empty() ||
                                                                           run_session.as_str() == "latest"));
    for (const auto& row : rows.rows) {
        const Value& id = row.at(0);
        const Value& name = row.at(1);
        if (latest) {
            if (str_or(name).starts_with("run-")) return py_int_of(id).as_int();
        } else if (py_equal(name, run_session)) {
            return py_int_of(id).as_int();
        }
    }
    if (latest) throw ValueError("No `run-*` session found; run pytest with `record.enabled: true` first.");
    throw ValueError("Session named `" + (run_session.is_str() ? run_session.as_str() : str(run_session)) +
                     "` not found.");
}

Value diff_sessions(const std::string& db_path, std::int64_t baseline_session_id, const Value& run_session,
                    const Contract& contract) {
    std::int64_t run_id = 0;
    std::vector<recorder::RecordedCall> baseline_rows, run_rows;
    // Only the columns the diff compares, and of each response body only what
    // the business code and the message are read from, so the two sessions'
    // bodies are never held whole.
    static constexpr recorder::CallColumns kColumns =
        recorder::call_columns({"id", "method", "path", "query_params", "request_headers", "request_body",
                                "status_code", "response_body", "actor"});
    const CodePath code = code_path_of(contract.code_path);
    auto read = [&](recorder::Connection& conn, std::int64_t session_id, std::vector<recorder::RecordedCall>& out) {
        recorder::for_each_api_call(conn, session_id, kColumns, [&](recorder::RecordedCall&& row) {
            row.fields.response_body = compared_response(row.fields.response_body, code);
            out.push_back(std::move(row));
        });
    };
    recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        run_id = resolve_run_session_id(conn, run_session);
        read(conn, baseline_session_id, baseline_rows);
        read(conn, run_id, run_rows);
    });
    if (baseline_rows.empty())
        throw ValueError("Baseline session #" + std::to_string(baseline_session_id) + " has no API calls.");
    if (run_rows.empty()) throw ValueError("Run session has no API calls; did the proxy recording actually start?");

    std::vector<CallView> baseline, run;
    baseline.reserve(baseline_rows.size());
    run.reserve(run_rows.size());
    for (const auto& r : baseline_rows) baseline.push_back(view_of(r));
    for (const auto& r : run_rows) run.push_back(view_of(r));
    Value report = make_report(baseline, run, contract);
    Dict& d = report.as_dict_mut();
    d.set(Value("baseline_session_id"), Value(baseline_session_id));
    d.set(Value("run_session_id"), Value(run_id));
    return report;
}

Contract load_response_contract_defaults(const std::string& env_yaml_path) {
    const Contract builtin;
    Value doc;
    try {
        const auto path = pathtext::to_fs(env_yaml_path);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return builtin;
        const std::string data = fs::read_bytes(path);
        // Text that is not UTF-8 cannot be the contract either.
        if (!text::is_valid_utf8(data)) return builtin;
        doc = yaml::safe_load(data);
    } catch (const Error&) {
        return builtin;
    }
    if (!truthy(doc)) doc = Value(Dict{});
    const Dict& success = sub_map(Value(sub_map(doc, "response_contract")), "success");

    const Value* type = success.find("type");
    const std::string type_text = type ? str_or(*type) : std::string();
    if (type_text.empty() || type_text == "http_status") return Contract{std::nullopt, Value()};

    Contract c;
    const Value* code_path = success.find("code_path");
    c.code_path = code_path && truthy(*code_path) ? str_or(*code_path) : std::string(DEFAULT_CODE_PATH);
    const Value* success_value = success.find("success_value");
    c.success_value = success_value ? *success_value : Value(DEFAULT_SUCCESS_VALUE);
    return c;
}

Value parse_success_value_cli(const std::optional<std::string>& raw) {
    if (!raw) return Value();
    try {
        return py_int(*raw);
    } catch (const ValueError&) {
    }
    static const re::Regex kDecimal(R"(-?\d+\.\d+)");
    if (kDecimal.test_full(*raw)) return Value(py_float(*raw));
    if (*raw == "true") return Value(true);
    if (*raw == "false") return Value(false);
    return Value(*raw);
}

int run_command(const CommandOptions& o, std::ostream& out, std::ostream& err) {
    // Read always, also when both settings are given on the command line.
    const Contract defaults = load_response_contract_defaults(o.env_yaml);
    Contract contract = defaults;
    if (o.code_path) contract.code_path = o.code_path->empty() ? std::nullopt : o.code_path;
    if (o.success_value) contract.success_value = parse_success_value_cli(o.success_value);

    Value report;
    try {
        report = diff_sessions(o.db_path, o.baseline_session, o.run_session, contract);
    } catch (const ValueError& e) {
        err << "Error: " << e.what() << "\n";
        err.flush();
        return 1;
    }
    json::DumpOptions dump;
    dump.indent = 2;
    dump.ensure_ascii = false;
    dump.default_str = true;
    const std::string text = json::dumps(report, dump);
    if (o.output && !o.output->empty()) {
        const auto path = pathtext::to_fs(*o.output);
        if (path.has_parent_path()) fs::make_dirs(path.parent_path());
        fs::write_text_atomic(path, text);
        out << "Report written to: " << *o.output << "\n";
    } else {
        out << text << "\n";
    }
    out.flush();
    return 0;
}

// ---- the single steps, for the module's private functions ------------------------------

namespace steps {

namespace {

const CallView& require_call(const Value& call, const char* arg, CallView& slot) {
    if (!call.is_dict())
        throw arg_type_error(arg, "dict", type_name(call));
    slot = view_of(call, arg);
    return slot;
}

}  // namespace

EndpointKey key_for(const Value& call, const char* arg) {
    CallView c;
    TemplateCache templates;
    return cazzum::key_for(require_call(call, arg, c), templates);
}

std::vector<std::pair<EndpointKey, std::vector<std::size_t>>> group_by_endpoint(const List& calls, const char* arg) {
    std::vector<std::pair<EndpointKey, std::vector<std::size_t>>> out;
    std::map<EndpointKey, std::size_t> at;
    TemplateCache templates;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EndpointKey key = cazzum::key_for(view_of(calls[i], arg), templates);
        auto [it, fresh] = at.emplace(key, out.size());
        if (fresh) out.emplace_back(std::move(key), std::vector<std::size_t>{});
        out[it->second].second.push_back(i);
    }
    return out;
}

std::optional<std::size_t> pick_baseline_peer(const List& peers, const char* arg) {
    std::vector<CallView> views;
    views.reserve(peers.size());
    for (const Value& p : peers) views.push_back(view_of(p, arg));
    std::vector<const CallView*> ptrs;
    for (const CallView& v : views) ptrs.push_back(&v);
    const CallView* peer = cazzum::pick_baseline_peer(ptrs);
    if (!peer) return std::nullopt;
    return static_cast<std::size_t>(peer - views.data());
}

Value diff_call(const Value& run_call, const Value& baseline_peer, const std::optional<std::string>& code_path,
                const Value& success_value) {
    CallView run, peer_view;
    require_call(run_call, "run_call", run);
    const CodePath path = code_path_of(code_path);
    std::optional<Peer> peer;
    if (!baseline_peer.is_none()) peer = peer_of(&require_call(baseline_peer, "baseline_peer", peer_view), path);
    return cazzum::diff_call(run, peer, path, success_value);
}

Value response_code_from_body(const Value& body, const std::optional<std::string>& code_path) {
    return response_code(body, code_path_of(code_path));
}

std::string response_msg(const Value& body) { return cazzum::response_msg(body); }

bool looks_like_failure_msg(const std::string& msg) { return cazzum::looks_like_failure_msg(msg); }

std::vector<std::string> request_field_names(const Value& call, const char* arg) {
    CallView c;
    return cazzum::request_field_names(require_call(call, arg, c));
}

std::vector<std::string> flatten(const Value& obj, const std::string& prefix) {
    std::vector<std::string> out;
    cazzum::flatten(obj, prefix, out);
    return out;
}

std::vector<std::pair<std::string, std::string>> request_headers(const Value& call, const char* arg) {
    CallView c;
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, std::size_t> at;
    for_each_request_header(require_call(call, arg, c), [&](std::string name, std::string value) {
        auto [it, fresh] = at.emplace(name, out.size());
        if (fresh) out.emplace_back(std::move(name), std::move(value));
        else out[it->second].second = std::move(value);
    });
    return out;
}

}  // namespace steps

}  // namespace zorvat::cazzum
