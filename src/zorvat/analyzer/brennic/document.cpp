// The conversion entry, the target call, the actor and the analysis document
// with its API entry (parameters, request headers, response shape).
#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/common.hpp"
#include "zorvat/analyzer/brennic/session_cache.hpp"
#include "zorvat/analyzer/brennic/session_index.hpp"
#include "zorvat/common/trevane.hpp"

#include "zorvat/base/secrets.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/store.hpp"

#include <string>
#include <unordered_set>

namespace zorvat::brennic {

using namespace detail;

namespace {

// Python's str.capitalize(): first character upper-cased, the rest lower-cased.
std::string capitalize(std::string_view piece) {
    if (piece.empty()) return {};
    std::u32string u = text::to_u32(piece);
    std::string first = text::upper(text::from_u32(u.substr(0, 1)));
    std::string rest = text::lower(text::from_u32(u.substr(1)));
    return first + rest;
}

std::string replace_all(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

// The request-body class name: controller resource in capitalised pieces, the
// capitalised action, then "ReqVO".
std::string request_body_class(std::string_view raw_path) {
    std::string module = trevane::extract_module(raw_path);
    std::string resource = trevane::extract_resource_name(raw_path);
    std::string action = trevane::guess_action_from_path(raw_path);
    std::string ctrl = controller_resource(module, resource);
    std::string camel;
    std::size_t start = 0;
    while (true) {
        std::size_t us = ctrl.find('_', start);
        camel += capitalize(std::string_view(ctrl).substr(start, us == std::string::npos ? std::string::npos : us - start));
        if (us == std::string::npos) break;
        start = us + 1;
    }
    if (!action.empty()) camel += capitalize(action);
    return camel + "ReqVO";
}

// The full row of a call read in outline.
Value full_call(recorder::Connection& conn, const Value& outline) {
    auto row = recorder::get_api_call(conn, outline.at("id").as_int());
    if (!row) throw ValueError("Target API call not found.");
    return with_root_path(row->to_value());
}

// The path as an endpoint compares it: a missing, None or empty path is "/".
Value root_path_value(const Value& path) {
    if (path.is_none() || (path.is_str() && path.as_str().empty())) return Value("/");
    return path;
}

// The status as a number, or None when the call has none that reads as one.
Value status_value(const Value& call) {
    const Value status = call.get_or_none("status_code");
    if (status.is_none() || status.is_bool()) return Value();
    try {
        Value n = py_int_of(status);
        return n.is_big_int() ? Value() : n;
    } catch (const std::exception&) {
        return Value();
    }
}

// Lays the full rows of the calls the document reads beyond their outline over
// the kept session: the links' sources, the prior call and the sibling DELETE.
// The choices are made as the document makes them, from the outline's columns
// (which the full rows share); a choice that fails here fails the same way
// when the document is built.
void read_related_in_full(recorder::Connection& conn, const List& links, const Value& target, KeptCalls& calls) {
    auto upgrade = [&](const Value* call) {
        if (call) calls.put_full(*call, full_call(conn, *call));
    };
    // A choice that throws here throws again, at its own turn, while the document is built.
    auto chosen = [](auto&& choose) -> const Value* {
        try {
            return choose();
        } catch (const Error&) {
            return nullptr;
        }
    };
    for (const Value& link : links)
        if (const Value* source = link.get("source_call_id")) upgrade(calls.find(*source));
    upgrade(chosen([&] { return calls.prior_call(target); }));
    upgrade(chosen([&] { return calls.sibling_delete(target); }));
}

}  // namespace

// ---- calls as endpoints -------------------------------------------------------------

Value with_root_path(const Value& call) {
    const Value* path = call.is_dict() ? call.get("path") : nullptr;
    if (!path || !(path->is_none() || (path->is_str() && path->as_str().empty()))) return call;
    // Recorders and imports write no path, or an empty one, for the root: one
    // endpoint "/", never a separate document beside it.
    Value copy = call;
    copy.as_dict_mut().set(Value("path"), Value("/"));
    return copy;
}

std::optional<std::pair<std::string, std::string>> endpoint_of_call(const Value& call) {
    const Value* method = call.get("method");
    const Value* path = call.get("path");
    if (!method || !method->is_str() || method->as_str().empty()) return std::nullopt;
    const Value root = root_path_value(path ? *path : Value());
    if (!root.is_str()) return std::nullopt;
    return std::make_pair(text::upper(method->as_str()), trevane::normalize_path_template(root.as_str()));
}

std::optional<std::string> call_failure(const Value& call, const std::optional<BusinessSuccess>& business) {
    const Value status = status_value(call);
    if (status.is_none()) return std::string("no HTTP status recorded");
    const std::int64_t code = status.as_int();
    if (code < 200 || code > 299) return "HTTP " + std::to_string(code);
    if (!business) return std::nullopt;
    const Value* cur = call.get("response_body");
    if (!cur || !cur->is_dict()) return std::nullopt;
    for (const std::string& part : text::split(business->code_path, ".")) {
        cur = cur->is_dict() ? cur->as_dict().find(std::string_view(part)) : nullptr;
        if (!cur) return std::nullopt;  // no code in the body: nothing says it failed
    }
    if (cur->is_none() || py_equal(*cur, business->success_value)) return std::nullopt;
    return business->code_path + "=" + repr(*cur) + " (success is " + repr(business->success_value) + ")";
}

// ---- API entry parts -------------------------------------------------------------

const std::vector<std::string>& header_names_to_skip() {
    static const std::vector<std::string>& kNames = *new std::vector<std::string>{
        "authorization", "cookie", "content-type", "content-length", "host",
        "connection", "accept-encoding", "user-agent", "x-csrf-token", "x-xsrf-token",
        "csrf-token", "xsrf-token", "csrftoken", "proxy-connection", "te",
        "trailer", "transfer-encoding", "upgrade-insecure-requests", "referer", "origin",
    };
    return kNames;
}

std::string controller_resource(std::string_view module, std::string_view resource) {
    std::string prefix = std::string(module) + "_";
    if (resource.substr(0, prefix.size()) == prefix) return std::string(resource.substr(prefix.size()));
    return std::string(resource);
}

std::string controller_method_name(std::string_view method, std::string_view controller_res,
                                   std::string_view action) {
    try {
        return trevane::synthesize_controller_method(method, controller_res, action);
    } catch (const IndexError&) {
        // A resource made of "_" alone (a path such as /admin-api/-/create) has
        // no name body; a neutral word keeps the document buildable.
        return trevane::synthesize_controller_method(method, "resource", action);
    }
}

std::string infer_java_type(const Value& value) {
    if (value.is_bool()) return "Boolean";
    if (value.is_int()) return "Long";
    if (value.is_float()) return "Double";
    if (value.is_str()) {
        try {
            py_int(value.as_str());
            return "Long";
        } catch (const ValueError&) {
        }
    }
    return "String";
}

bool looks_like_token_value(std::string_view value) {
    std::u32string u = text::to_u32(value);
    if (u.size() < 24) return false;
    bool has_digit = false, has_alpha = false;
    for (char32_t c : u) {
        std::string ch = text::from_u32(std::u32string_view(&c, 1));
        if (!has_digit && text::isdigit(ch)) has_digit = true;
        if (!has_alpha && text::isalpha(ch)) has_alpha = true;
    }
    if (!has_digit || !has_alpha) return false;
    for (char32_t c : u) {
        if (c == U'-' || c == U'_' || c == U'.' || c == U':' || c == U'=') continue;
        std::string ch = text::from_u32(std::u32string_view(&c, 1));
        if (text::isspace(ch) || !text::isalnum(ch)) return false;
    }
    return true;
}

Value build_params(const Value& call) {
    const std::string& raw_path = text(call.at("path"), "path");
    Value query = Value::list();
    if (const Value* qp = call.get("query_params"); qp && qp->is_dict()) {
        List& out = query.as_list_mut();
        for (const auto& [k, v] : qp->as_dict()) {
            bool required = !(v.is_str() && text::strip(v.as_str()).empty());
            out.push_back(make_dict({{"name", k}, {"type", Value(infer_java_type(v))}, {"required", Value(required)}}));
        }
    }
    Value body;
    if (const Value* rb = call.get("request_body"); rb && !rb->is_none()) body = Value(request_body_class(raw_path));
    return make_dict({{"query", query},
                      {"path", extract_path_params_value(raw_path)},
                      {"body", body},
                      {"header", Value::list()}});
}

Value build_request_headers(const Value& call) {
    Value out = new_dict();
    const Value* headers = call.get("request_headers");
    if (!headers || !headers->is_dict()) return out;
    static const std::unordered_set<std::string>& kSkip =
        *new std::unordered_set<std::string>(header_names_to_skip().begin(), header_names_to_skip().end());
    for (const auto& [name, raw] : headers->as_dict()) {
        std::string key = text::strip(str(name));
        // Credentials recorded with the call are stale by the time a generated
        // test runs (the runtime sends its own from env.yaml): never copied.
        if (key.empty() || kSkip.count(text::lower(key)) || secrets::is_secret_header(key)) continue;
        Value v = raw;
        if (v.is_list() && !v.as_list().empty()) v = v.as_list().front();
        std::string t = v.is_none() ? std::string() : str(v);
        std::size_t n = text::length(t);
        if (n < 1 || n > 256 || looks_like_token_value(t)) continue;
        // A value the masking gate changes holds a credential (a URL's password, a
        // token pair, base64 of one): never copied, as a secret header's is not (D41).
        if (secrets::mask_plain(t) != t) continue;
        out.as_dict_mut().set(Value(key), Value(t));
    }
    return out;
}

Value build_response(const Value& call) {
    Value body = call.get_or_none("response_body");
    std::string body_text;
    if (const Value* t = call.get("response_body_text"); t && truthy(*t)) body_text = text::strip(str(*t));
    std::int64_t status = py_int_clamped_or_zero(call.get("status_code"));
    if (status == 204 || (body.is_none() && body_text.empty()))
        return make_dict({{"wrapper", Value("Unknown")}, {"data_type", Value("Void")}});
    std::string wrapper = infer_response_wrapper(body);
    std::string data_type = infer_response_data_type(body);
    return make_dict({{"wrapper", Value(wrapper)}, {"data_type", Value(data_type)}});
}

// ---- target call and actor --------------------------------------------------------

const Value* find_target_call(const List& calls, std::optional<std::int64_t> call_id,
                              const std::optional<std::string>& path, const std::optional<std::string>& method) {
    if (call_id) {
        Value want(*call_id);
        for (const Value& c : calls)
            if (py_equal(c.get_or_none("id"), want)) return &c;
        return nullptr;
    }
    if (!path || path->empty()) return nullptr;
    std::optional<std::string> want_method;
    if (method && !method->empty()) want_method = text::upper(*method);
    Value want_path(*path);
    for (const Value& c : calls) {
        if (!py_equal(c.get_or_none("path"), want_path)) continue;
        if (want_method && !py_equal(c.get_or_none("method"), Value(*want_method))) continue;
        return &c;
    }
    return nullptr;
}

Value actor_path_key(const Value& call) { return root_path_value(call.get_or_none("path")); }

void ActorTally::add(const Value& actor) {
    if (ambiguous_ || !truthy(actor)) return;
    if (!first_) first_ = actor;
    else if (!py_equal(*first_, actor)) ambiguous_ = true;
}

ActorResult ActorTally::result() const {
    if (ambiguous_) return {true, Value()};
    if (!first_) return {false, Value()};
    return {false, *first_};
}

ActorResult infer_actor(const Value& target, const Dict& call_map) {
    Value path = actor_path_key(target);
    Value method = target.get_or_none("method");
    ActorTally tally;
    for (const auto& item : call_map) {
        const Value& c = item.second;
        if (!py_equal(actor_path_key(c), path) || !py_equal(c.get_or_none("method"), method)) continue;
        tally.add(c.get_or_none("actor"));
        if (tally.ambiguous()) break;
    }
    return tally.result();
}

// ---- the document ----------------------------------------------------------------

Value build_json(const Value& target_call, const List& links, const Dict& call_map, const Value& api_name,
                 const Value& strategy, const Value& auth_accounts) {
    return build_json(target_call, links, ScannedCalls(call_map), api_name, strategy, auth_accounts);
}

Value build_json(const Value& target_call, const List& links, const SessionCalls& calls, const Value& api_name,
                 const Value& strategy, const Value& auth_accounts) {
    const Value target = with_root_path(target_call);
    const std::string& raw_path = text(target.at("path"), "path");
    std::string path_template = trevane::normalize_path_template(raw_path);
    const Value& method_v = target.at("method");
    // A row written without a method (another tool's import): say which call
    // and what it lacks, rather than a type error about None.
    if (method_v.is_none() || (method_v.is_str() && method_v.as_str().empty()))
        throw ValueError("Call " + str(target.get_or_none("id")) + " (" + raw_path +
                         ") has no HTTP method; a call without one cannot be converted.");
    const std::string& method = text(method_v, "method");
    std::string module = trevane::extract_module(raw_path);
    std::string resource = trevane::extract_resource_name(raw_path);
    std::string ctrl_resource = controller_resource(module, resource);
    std::string action = trevane::guess_action_from_path(raw_path);
    std::string controller_method = controller_method_name(method, ctrl_resource, action);

    ActorResult inferred = calls.actor(target);
    Value actor = inferred.ambiguous ? Value() : (inferred.actor.is_none() ? target.get_or_none("actor") : inferred.actor);

    std::string name;
    if (api_name.is_str() && !api_name.as_str().empty()) {
        name = api_name.as_str();
    } else {
        name = (action.empty() ? text::lower(method) : action) + " " + replace_all(resource, '_', ' ');
    }

    Value params = build_params(target);
    Value body_schema = infer_body_schema(target.get_or_none("request_body"));
    Value response = build_response(target);
    List dependencies = build_dependencies(target, links, calls);
    Value headers = build_request_headers(target);
    bool has_schema = body_schema.is_dict() && !body_schema.as_dict().empty();

    DesignInput design;
    design.target = target;
    design.body_schema = has_schema ? body_schema : Value();
    design.api_name = name;
    design.module = module;
    design.dependencies = dependencies;
    design.api_params = params;
    design.strategy = strategy;
    design.api_actor = actor;
    design.auth_accounts = auth_accounts;
    design.session = &calls;  // the sibling DELETE: the first other call that fits
    List test_cases = generate_analysis_test_cases(design);

    // The recording's own scheme and host; the defaults stand in for a field
    // that is missing or null (a "None://" URL would help nobody).
    const Value* scheme = target.get("scheme");
    const Value* host = target.get("host");
    std::string base_url = (scheme && !scheme->is_none() ? str(*scheme) : std::string("http")) + "://" +
                           (host && !host->is_none() ? str(*host) : std::string("localhost"));

    Dict entry;
    entry.reserve(14);
    entry.set("name", Value(name));
    entry.set("module", Value(module));
    entry.set("method", method_v);
    // Documents are read by people: a token standing in the path (/reset/eyJ...) is masked.
    entry.set("path", Value(secrets::mask_jwts(path_template)));
    entry.set("controller_file", Value());
    entry.set("controller_method", Value(controller_method));
    entry.set("permission", Value());
    entry.set("actor", actor);
    entry.set("params", params);
    entry.set("headers", headers);
    if (has_schema) {
        // Marked after the design, as the field schemas the designer saw carry no mark.
        Value marked = body_schema;
        Dict& fields = marked.as_dict_mut();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            Value& field = fields.value_at(i);
            if (field.is_dict() && !field.as_dict().contains("source"))
                field.as_dict_mut().set("source", Value("recording"));
        }
        entry.set("body_schema", marked);
    }
    entry.set("response", response);
    entry.set("dependencies", Value(std::move(dependencies)));

    Value meta = make_dict({{"schema_version", Value("2.1")},
                            {"backend_repo", Value("proxy_recording")},
                            {"base_url", Value(base_url)},
                            {"admin_api_prefix", Value(trevane::detect_api_prefix(raw_path))},
                            {"source", Value("proxy_recording")},
                            {"session_id", target.get_or_none("session_id")}});
    return make_dict({{"_meta", meta}, {"apis", Value(List{Value(std::move(entry))})}, {"test_cases", Value(std::move(test_cases))}});
}

// ---- conversion entry -------------------------------------------------------------

namespace {

// The sessions a conversion reads: the session id first unless the list holds it.
std::vector<std::int64_t> conversion_sessions(std::optional<std::int64_t> session_id,
                                              std::vector<std::int64_t> ids) {
    if (session_id) {
        bool listed = false;
        for (auto id : ids) listed = listed || id == *session_id;
        if (!listed) ids.insert(ids.begin(), *session_id);
    }
    return ids;
}

}  // namespace

bool target_recorded(const std::string& db_path, std::optional<std::int64_t> session_id,
                     const std::vector<std::int64_t>& session_ids, std::optional<std::int64_t> call_id,
                     const std::optional<std::string>& path, const std::optional<std::string>& method) {
    const std::vector<std::int64_t> ids = conversion_sessions(session_id, session_ids);
    if (ids.empty()) return true;
    const session_cache::Read read = session_cache::read(db_path, ids);
    if (read.outlines->calls.empty()) return true;
    return find_target(*read.outlines, call_id, path, method).has_value();
}

Value convert_to_analysis_json(const ConvertOptions& o) {
    const std::vector<std::int64_t> ids = conversion_sessions(o.session_id, o.session_ids);
    if (ids.empty()) throw ValueError("Must provide session_id or session_ids.");

    Value strategy = load_test_strategy(o.env_yaml_path);
    List roles;
    for (auto& r : load_auth_accounts(o.env_yaml_path)) roles.emplace_back(std::move(r));
    Value auth_accounts(std::move(roles));

    // The whole session is read in outline (the few columns that choosing the
    // target and scanning for related calls look at), once while the database
    // does not change; only the calls the document is made of are read in full.
    std::optional<BusinessSuccess> business = load_business_success(o.env_yaml_path);

    const session_cache::Read read = session_cache::read(o.db_path, ids);
    recorder::Connection* conn = read.conn.get();
    if (read.outlines->calls.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
        throw ValueError("Sessions " + list + "] have no API calls.");
    }
    const std::optional<std::size_t> target_at =
        find_target(*read.outlines, o.target_call_id, o.target_path, o.target_method);
    if (!target_at) throw ValueError("Target API call not found.");
    const Value target_value = read.outlines->calls[*target_at].to_value();
    const Value* target_outline = &target_value;
    List links;
    for (const auto& link : recorder::get_links_for_call(*conn, target_outline->at("id").as_int()))
        links.push_back(link.to_value());
    // The kept outlines are shared: this conversion's full rows lie over them
    // in its own view, and its searches ask the kept indexes.
    KeptCalls session(read.outlines);
    Value target = full_call(*conn, *target_outline);
    session.put_full(*target_outline, target);
    read_related_in_full(*conn, links, target, session);
    Value document =
        build_json(target, links, session, o.api_name ? Value(*o.api_name) : Value(), strategy, auth_accounts);
    // A document built from a failed call says so, so that saving it never
    // replaces the document a successful call of the endpoint gave.
    if (auto why = call_failure(target, business)) {
        document.as_dict_mut().find_mut("_meta")->as_dict_mut().set(
            Value("recorded_failure"), make_dict({{"call_id", target.get_or_none("id")},
                                                  {"status_code", status_value(target)},
                                                  {"reason", Value(*why)}}));
    }
    return document;
}

}  // namespace zorvat::brennic
