#include "zorvat/analyzer/cazzum.hpp"
#include "zorvat/analyzer/cazzum_internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::cazzum {

namespace {

const Value& kNone = *new Value();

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
    const Value* response_headers = &kNone;  // read only to learn what the gate masks (D55)
    const Value* actor = &kNone;
};

CallView view_of(const Value& call, const char* arg) {
    if (!call.is_dict())
        throw arg_type_error(arg, "list of dict", type_name(call) + " item");
    auto field = [&](const char* key) { return &call.get_or_none(key); };
    CallView c;
    c.id = *field("id");
    c.method = field("method");
    c.path = field("path");
    c.status_code = field("status_code");
    c.response_body = field("response_body");
    c.query_params = field("query_params");
    c.request_body = field("request_body");
    c.request_headers = field("request_headers");
    c.response_headers = field("response_headers");
    c.actor = field("actor");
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
    c.response_headers = &r.fields.response_headers;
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
                std::string name = p + "." + str(k);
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
        for (const auto& [k, v] : c.query_params->as_dict()) names.push_back("query." + str(k));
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
    return str(*v);
}

// Calls `fn(lower_name, value_text)` for each compared header, in stored order.
template <class F>
void for_each_request_header(const CallView& c, F&& fn) {
    if (!c.request_headers->is_dict()) return;
    for (const auto& [k, v] : c.request_headers->as_dict()) {
        std::string name = text::strip(str(k));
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
    Value id, status, code, actor;
    std::vector<std::string> fields;
    std::map<std::string, std::string> headers;
};

Peer peer_of(const CallView& call, Value status, const CodePath& code_path) {
    Peer p;
    p.id = call.id;
    p.status = std::move(status);
    p.code = response_code(*call.response_body, code_path);
    p.actor = *call.actor;
    p.fields = request_field_names(call);
    p.headers = request_headers(call);
    return p;
}

// `peer` null: the endpoint has no baseline call.
Value diff_call(const CallView& run, const Peer* peer, const CodePath& code_path, const Value& success_value) {
    const Value status = status_of(*run.status_code);
    Value code = response_code(*run.response_body, code_path);
    const std::string msg = response_msg(*run.response_body);
    // The message and a code given as text are the run's own words, shown as recorded
    // until now: they pass the one gate as every other text people read does (D53).
    // The comparisons read them as recorded.
    const std::string shown_msg = secrets::mask_text(msg);
    auto shown = [](const Value& v) { return v.is_str() ? Value(secrets::mask_text(v.as_str())) : v; };
    List issues;

    if (!peer) {
        issues.push_back(issue("not_in_baseline", Value("run exercised an endpoint absent from the baseline")));
    } else {
        if (!py_equal(peer->status, status))
            issues.push_back(issue("status_mismatch",
                                   Value("run=" + status.int_text() + " baseline=" + peer->status.int_text())));

        if (code_path.enabled && !py_equal(peer->code, code))
            issues.push_back(issue("code_mismatch", Value(code_path.text + " run=" + repr(shown(code)) +
                                                          " baseline=" + repr(shown(peer->code)))));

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
            // A URL in an ordinary header (Referer, Location) shows masked as a request line (D33).
            return secrets::is_secret_header(name) && !value.empty() ? Value(std::string(secrets::kMasked))
                                                                     : Value(secrets::mask_plain(value));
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

        const Value& base_actor = peer->actor;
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
                                   Value("HTTP " + status.int_text() + " but " + code_path.text + "=" +
                                         repr(shown(code)) + " != " + repr(success_value))));
        } else if (looks_like_failure_msg(msg)) {
            issues.push_back(issue("false_positive_200", Value("HTTP " + status.int_text() +
                                                               " but body msg looks like an error: " + repr(Value(shown_msg)))));
        }
    }

    Dict r;
    r.reserve(8);
    r.set(Value("run_call_id"), run.id);
    r.set(Value("method"), *run.method);
    // A token standing in the path (/reset/eyJ...) is shown masked.
    r.set(Value("path"), run.path->is_str() ? Value(secrets::mask_url(run.path->as_str())) : *run.path);
    r.set(Value("status_code"), status);
    r.set(Value("code"), shown(code));
    r.set(Value("msg"), Value(shown_msg));
    r.set(Value("baseline_call_id"), peer ? peer->id : Value());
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

const CallView* pick_baseline_peer(const std::vector<const CallView*>& peers) {
    if (peers.empty()) return nullptr;
    for (const CallView* p : peers)
        if (is_2xx(status_of(*p->status_code))) return p;
    return peers.back();
}

// `v` as the report's JSON writes it `level` levels deep: every line after
// the first indented by two spaces a level. Raw line feeds only come from the
// indentation, as strings escape theirs.
std::string dump_at(const Value& v, int level) {
    const std::string text = json::dumps(v, json::kReadable);
    const std::string pad(2 * static_cast<std::size_t>(level), ' ');
    std::string out;
    out.reserve(text.size() + pad.size() * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    for (char ch : text) {
        out.push_back(ch);
        if (ch == '\n') out += pad;
    }
    return out;
}

// The diff built as the calls come, all baseline calls first, then the run
// calls, so that a session read from the store is never held: of a baseline
// call only its id is kept, and its comparison data while it is its
// endpoint's peer; a run call is compared on arrival and only its result
// kept, as a Value or, for the command, already as the report's JSON text,
// which takes a fraction of the Value's memory.
//
// A status that is no number fails the diff as if the endpoints were compared
// one after the other in key order: each endpoint keeps the error of its peer
// choice, or else of its first run call, and the first endpoint in key order
// holding one raises it once all calls are in.
class Differ {
public:
    enum class Results { Values, Json };

    Differ(const Contract& contract, Results results)
        : contract_(contract), code_path_(code_path_of(contract.code_path)), results_(results) {}

    void add_baseline(const CallView& c) {
        learn(c);
        ++baseline_total_;
        Endpoint& ep = endpoint(c);
        ep.baseline_ids.push_back(c.id);
        // The peer is the first 2xx call, else the last call: later calls
        // are not looked at once a 2xx call is found.
        if (ep.peer_is_2xx || ep.baseline_error) return;
        Value status;
        try {
            status = status_of(*c.status_code);
        } catch (const Error&) {
            ep.baseline_error = std::current_exception();
            ep.peer.reset();
            return;
        }
        ep.peer_is_2xx = is_2xx(status);
        ep.peer = peer_of(c, std::move(status), code_path_);
    }

    void add_run(const CallView& c) {
        learn(c);
        ++run_total_;
        Endpoint& ep = endpoint(c);
        ++ep.run_count;
        if (ep.baseline_error || ep.run_error) return;
        try {
            Value result = diff_call(c, ep.peer ? &*ep.peer : nullptr, code_path_, contract_.success_value);
            if (!result.as_dict().find("issues")->as_list().empty()) ep.any_issue = true;
            if (results_ == Results::Values) {
                ep.calls.push_back(std::move(result));
            } else {
                // A call of the report sits four levels deep (report, endpoint
                // list, endpoint, call list).
                if (!ep.calls_json.empty()) ep.calls_json += ",\n";
                ep.calls_json += "        ";
                ep.calls_json += dump_at(result, 4);
            }
        } catch (const Error&) {
            ep.run_error = std::current_exception();
            ep.calls = List{};
            ep.calls_json = std::string();
        }
    }

    std::size_t baseline_total() const { return baseline_total_; }
    std::size_t run_total() const { return run_total_; }

    // The report without the session ids (results as Values); the results
    // are moved out of the differ.
    Value finish() {
        raise_first_error();
        List with_issues, missing;
        for (auto& [key, ep] : endpoints_) {
            if (ep.run_count == 0) {
                missing.push_back(missing_endpoint(key, ep));
            } else if (listed(ep)) {
                Dict e = endpoint_head(key, ep);
                e.set(Value("calls"), Value(std::move(ep.calls)));
                with_issues.emplace_back(std::move(e));
            }
        }
        Dict report = report_head();
        report.set(Value("endpoints_with_issues"), Value(std::move(with_issues)));
        report.set(Value("missing_in_run"), Value(std::move(missing)));
        report.set(Value("contract"), contract_echo());
        return Value(std::move(report));
    }

    // The complete report's JSON text (results as JSON), byte for byte what
    // json::dumps gives for the report finish() builds with the two ids added;
    // each endpoint's text is dropped once it is copied.
    std::string finish_json(std::int64_t baseline_session_id, std::int64_t run_session_id) {
        raise_first_error();
        // An endpoint's head is written with an empty call list, whose "[]"
        // (the end of the text, as calls is its last key) takes the calls.
        static constexpr std::string_view kEmptyCalls = "[]\n    }";
        std::vector<std::pair<std::string, std::string*>> listed_heads;
        List missing;
        std::size_t size = 0;
        for (auto& [key, ep] : endpoints_) {
            if (ep.run_count == 0) {
                missing.push_back(missing_endpoint(key, ep));
            } else if (listed(ep)) {
                Dict head = endpoint_head(key, ep);
                head.set(Value("calls"), Value(List{}));
                std::string text = dump_at(Value(std::move(head)), 2);
                text.resize(text.size() - kEmptyCalls.size());
                size += text.size() + ep.calls_json.size() + 32;
                listed_heads.emplace_back(std::move(text), &ep.calls_json);
            } else {
                ep.calls_json = std::string();
            }
        }
        Dict head = report_head();
        const std::string head_text = dump_at(Value(std::move(head)), 0);
        const std::string missing_text = dump_at(Value(std::move(missing)), 1);
        const std::string contract_text = dump_at(contract_echo(), 1);

        std::string out;
        out.reserve(head_text.size() + missing_text.size() + contract_text.size() + size + 256);
        // The head's closing "\n}" gives way to the other keys.
        out.append(head_text, 0, head_text.size() - 2);
        out += ",\n  \"endpoints_with_issues\": ";
        if (listed_heads.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            for (std::size_t i = 0; i < listed_heads.size(); ++i) {
                auto& [text, calls] = listed_heads[i];
                if (i) out += ",\n";
                out += "    ";
                out += text;
                out += "[\n";
                out += *calls;
                out += "\n      ]\n    }";
                *calls = std::string();
            }
            out += "\n  ]";
        }
        out += ",\n  \"missing_in_run\": ";
        out += missing_text;
        out += ",\n  \"contract\": ";
        out += contract_text;
        out += ",\n  \"baseline_session_id\": " + std::to_string(baseline_session_id);
        out += ",\n  \"run_session_id\": " + std::to_string(run_session_id);
        out += "\n}";
        return out;
    }

private:
    // What the gate masks in the calls the diff reads (a login's password, a token's
    // answer) is known for the diff's texts (D55): the calls are read through it once.
    static void learn(const CallView& c) {
        secrets::learn_call(*c.query_params, *c.request_headers, *c.response_headers,
                            {{c.request_body, nullptr}, {c.response_body, nullptr}});
    }

    struct Endpoint {
        List baseline_ids;
        std::optional<Peer> peer;
        bool peer_is_2xx = false;
        std::exception_ptr baseline_error;  // the status that stopped the peer choice
        std::size_t run_count = 0;
        List calls;              // results in run order (Results::Values)
        std::string calls_json;  // the same as the report's JSON (Results::Json)
        bool any_issue = false;
        std::exception_ptr run_error;  // the first run call whose status is no number
    };

    Endpoint& endpoint(const CallView& c) { return endpoints_[key_for(c, templates_)]; }

    // The error the diff raises: that of the first endpoint in key order with
    // run calls that holds one.
    void raise_first_error() const {
        for (const auto& [key, ep] : endpoints_) {
            if (ep.run_count == 0) continue;
            if (ep.baseline_error) std::rethrow_exception(ep.baseline_error);
            if (ep.run_error) std::rethrow_exception(ep.run_error);
        }
    }

    // A run endpoint is listed when one of its calls has an issue or it has no baseline call.
    static bool listed(const Endpoint& ep) { return ep.any_issue || ep.baseline_ids.empty(); }

    static Value missing_endpoint(const EndpointKey& key, Endpoint& ep) {
        Dict m;
        m.set(Value("method"), Value(key.first));
        m.set(Value("path_template"), Value(secrets::mask_jwts(key.second)));  // a token in a path is shown masked
        m.set(Value("baseline_call_ids"), Value(std::move(ep.baseline_ids)));
        return Value(std::move(m));
    }

    static Dict endpoint_head(const EndpointKey& key, const Endpoint& ep) {
        Dict e;
        e.reserve(5);
        e.set(Value("method"), Value(key.first));
        e.set(Value("path_template"), Value(secrets::mask_jwts(key.second)));  // a token in a path is shown masked
        e.set(Value("baseline_peer_count"), Value(static_cast<std::int64_t>(ep.baseline_ids.size())));
        e.set(Value("run_peer_count"), Value(static_cast<std::int64_t>(ep.run_count)));
        return e;
    }

    Dict report_head() const {
        Dict report;
        report.reserve(7);
        report.set(Value("baseline_total"), Value(static_cast<std::int64_t>(baseline_total_)));
        report.set(Value("run_total"), Value(static_cast<std::int64_t>(run_total_)));
        return report;
    }

    Value contract_echo() const {
        Dict d;
        d.set(Value("code_path"), contract_.code_path ? Value(*contract_.code_path) : Value());
        d.set(Value("success_value"), contract_.success_value);
        return Value(std::move(d));
    }

    const Contract& contract_;
    const CodePath code_path_;
    const Results results_;
    // Ordered by method, then template; UTF-8 byte order is code-point order.
    std::map<EndpointKey, Endpoint> endpoints_;
    TemplateCache templates_;
    std::size_t baseline_total_ = 0, run_total_ = 0;
};

// ---- env.yaml ------------------------------------------------------------------------------

// The entry of a map that the contract reads, as a map: missing, empty or (not
// a map at all) gives an empty one.
const Dict& sub_map(const Value& parent, std::string_view key) {
    static const Dict& empty = *new Dict();
    const Value* v = parent.is_dict() ? parent.as_dict().find(key) : nullptr;
    if (!v || !v->is_dict()) return empty;
    return v->as_dict();
}

}  // namespace

Value build_report(const List& baseline_calls, const List& run_calls, const Contract& contract) {
    // Every call is checked to be a dict before any is compared.
    for (const Value& c : baseline_calls) view_of(c, "baseline_calls");
    for (const Value& c : run_calls) view_of(c, "run_calls");
    secrets::KnownValues known;
    Value report;
    {
        const secrets::Learning learning(known);
        Differ differ(contract, Differ::Results::Values);
        for (const Value& c : baseline_calls) differ.add_baseline(view_of(c, "baseline_calls"));
        for (const Value& c : run_calls) differ.add_run(view_of(c, "run_calls"));
        report = differ.finish();
    }
    known.mask_strings(report);  // D55
    return report;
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
    throw ValueError("Session named `" + str(run_session) +
                     "` not found.");
}

namespace {

// Reads both sessions into `differ` (one connection) and returns the run
// session's id. Only the columns the diff compares are read, and each row is
// compared as it comes and then dropped, so neither session is ever held.
std::int64_t read_sessions(const std::string& db_path, std::int64_t baseline_session_id, const Value& run_session,
                           Differ& differ) {
    static constexpr recorder::CallColumns kColumns =
        recorder::call_columns({"id", "method", "path", "query_params", "request_headers", "request_body",
                                "status_code", "response_body", "response_headers", "actor"});
    std::int64_t run_id = 0;
    recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        run_id = resolve_run_session_id(conn, run_session);
        recorder::for_each_api_call(conn, baseline_session_id, kColumns,
                                    [&](recorder::RecordedCall&& row) { differ.add_baseline(view_of(row)); });
        recorder::for_each_api_call(conn, run_id, kColumns,
                                    [&](recorder::RecordedCall&& row) { differ.add_run(view_of(row)); });
    });
    if (differ.baseline_total() == 0)
        throw ValueError("Baseline session #" + std::to_string(baseline_session_id) + " has no API calls.");
    if (differ.run_total() == 0)
        throw ValueError("Run session has no API calls; did the proxy recording actually start?");
    return run_id;
}

}  // namespace

Value diff_sessions(const std::string& db_path, std::int64_t baseline_session_id, const Value& run_session,
                    const Contract& contract) {
    secrets::KnownValues known;
    Value report;
    std::int64_t run_id = 0;
    {
        const secrets::Learning learning(known);
        Differ differ(contract, Differ::Results::Values);
        run_id = read_sessions(db_path, baseline_session_id, run_session, differ);
        report = differ.finish();
    }
    // What the gate masked in either session is masked wherever it stands again (D55).
    known.mask_strings(report);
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
    static const re::Regex& kDecimal = *new re::Regex(R"(-?\d+\.\d+)");
    if (kDecimal.test_full(*raw)) return Value(py_float(*raw));
    if (*raw == "true") return Value(true);
    if (*raw == "false") return Value(false);
    return Value(*raw);
}

int run_command(const CommandOptions& o, std::ostream& out, std::ostream& /*err: errors are CommandErrors*/) {
    // A --env-yaml that exists but cannot be read is an error naming it, not
    // the built-in contract used without a word (C22); a missing one still
    // means the defaults.
    yaml::load_file(pathtext::to_fs(o.env_yaml));
    // Read always, also when both settings are given on the command line.
    const Contract defaults = load_response_contract_defaults(o.env_yaml);
    Contract contract = defaults;
    if (o.code_path) contract.code_path = o.code_path->empty() ? std::nullopt : o.code_path;
    if (o.success_value) contract.success_value = parse_success_value_cli(o.success_value);

    // The report is written as the JSON the differ keeps of each call, never
    // held as a Value: its Values take several times its text.
    std::string text;
    secrets::KnownValues known;
    try {
        const secrets::Learning learning(known);
        Differ differ(contract, Differ::Results::Json);
        const std::int64_t run_id = read_sessions(o.db_path, o.baseline_session, o.run_session, differ);
        text = differ.finish_json(o.baseline_session, run_id);
    } catch (const ValueError& e) {
        throw CommandError(e.what());
    }
    // What the gate masked in either session is masked wherever it stands again in
    // the report's texts (D55); a run never takes a JSON string's quotes.
    text = known.mask(text, secrets::KnownValues::Form::Json);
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
    if (!baseline_peer.is_none()) {
        const CallView& p = require_call(baseline_peer, "baseline_peer", peer_view);
        peer = peer_of(p, status_of(*p.status_code), path);
    }
    return cazzum::diff_call(run, peer ? &*peer : nullptr, path, success_value);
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
