// The login chain of one recorded session: finds the login call and an optional
// CSRF step after it, copies the credentials, and attaches the base URL, common
// headers and, when no login was recognised, the diagnostics.
#include "zorvat/analyzer/tessurm/internal.hpp"
#include "zorvat/analyzer/tessurm/store_access.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/normalize.hpp"

namespace zorvat::tessurm {

namespace {

constexpr const char* kNoteNoCsrf = "login detected but no explicit csrf step found; cookies will be reused";
constexpr const char* kNoteForm = "form-urlencoded login detected; modelled as multi_step (cookie auth).";
constexpr const char* kNoteUnknown = "no login request was confidently detected from the current recording";
constexpr const char* kNoteForced = "auth_mode=multi_step forced but no login request was detected from the recording";
constexpr const char* kNoteFill = "multi_step forced; fill placeholders before running tests";

List text_list(const std::vector<std::string>& items) {
    List out;
    for (const auto& s : items) out.push_back(Value(s));
    return out;
}

Value step_base_url(const Value& call, const std::string& global_base_url) {
    std::string own = call_base_url(call);
    return own == global_base_url ? Value() : Value(std::move(own));
}

Value make_step(const char* name, std::string method, Value base_url, std::string path, Value body,
                const char* body_type, Value call_id, List explain) {
    return Value(Dict{{"name", Value(name)},
                      {"method", Value(std::move(method))},
                      {"base_url", std::move(base_url)},
                      {"path", Value(std::move(path))},
                      {"body", std::move(body)},
                      {"body_type", Value(body_type)},
                      {"extract", Value()},
                      {"inject_as", Value()},
                      {"call_id", std::move(call_id)},
                      {"_explain", Value(std::move(explain))}});
}

Value make_chain(const char* mode, List steps, const std::string& base_url, std::string username,
                 std::string password, List notes) {
    return Value(Dict{{"mode", Value(mode)},
                      {"steps", Value(std::move(steps))},
                      {"global_base_url", Value(base_url)},
                      {"username", Value(std::move(username))},
                      {"password", Value(std::move(password))},
                      {"notes", Value(std::move(notes))}});
}

std::string credential_text(const Value& v) {
    if (v.is_none()) return std::string();
    return str(v);
}

}  // namespace

void check_auth_mode(std::string_view auth_mode) {
    const auto& choices = auth_mode_choices();
    for (const auto& c : choices) {
        if (c == auth_mode) return;
    }
    throw ValueError("auth_mode must be one of ('auto', 'multi_step'), got " + str_repr(auth_mode));
}

Value build_multi_step_chain(const Value& login_call, const std::vector<std::string>& login_reasons,
                             const Value* csrf_call, const std::vector<std::string>& csrf_reasons,
                             const std::string& global_base_url,
                             const std::optional<std::string>& inject_header_name,
                             const Value& username, const Value& password) {
    const Value* raw_body = login_call.get("request_body");
    Value body = drop_ignored_login_keys(raw_body && raw_body->is_dict() ? *raw_body : Value(Dict()));
    const bool form = text::lower(request_content_type(login_call)).find("application/x-www-form-urlencoded") !=
                      std::string::npos;
    if (username.is_none()) body.as_dict_mut().erase(Value("username"));
    if (password.is_none()) body.as_dict_mut().erase(Value("password"));

    std::string method = text::upper(field_text(login_call, "method"));
    if (method.empty()) method = "POST";
    const Value* id = login_call.get("id");
    List steps;
    steps.push_back(make_step("login", std::move(method), step_base_url(login_call, global_base_url),
                              field_text(login_call, "path"), std::move(body), form ? "form" : "json",
                              id ? *id : Value(), text_list(login_reasons)));

    if (!csrf_call) {
        return make_chain("multi_step", std::move(steps), global_base_url, credential_text(username),
                          credential_text(password), List{Value(kNoteNoCsrf)});
    }
    const Value& csrf = *csrf_call;
    const TokenHint hint = find_csrf_token_hints(csrf);
    const std::string hint_name = hint.name.value_or(std::string());
    const Value* response_body = csrf.get("response_body");
    const std::string body_path =
        find_body_path(response_body ? *response_body : Value(), csrf_body_keys()).value_or(std::string());
    std::string token_header = "X-CSRF-Token";
    if (inject_header_name && !inject_header_name->empty()) token_header = *inject_header_name;
    else if (!hint_name.empty()) token_header = hint_name;

    std::string csrf_method = text::upper(field_text(csrf, "method"));
    if (csrf_method.empty()) csrf_method = "GET";
    List explain = text_list(csrf_reasons);
    Value extract;
    if (!body_path.empty()) {
        extract = Value(Dict{{"from", Value("body")}, {"name", Value(body_path)}});
        explain.push_back(Value("csrf token found in response body path `" + body_path + "`"));
    } else {
        extract = Value(Dict{{"from", Value("header")}, {"name", Value(hint_name.empty() ? token_header : hint_name)}});
        explain.push_back(Value("csrf token not found in JSON body, fallback to response header extraction"));
    }
    const Value* csrf_id = csrf.get("id");
    Value step = make_step("csrf", std::move(csrf_method), step_base_url(csrf, global_base_url),
                           field_text(csrf, "path"), Value(), "json", csrf_id ? *csrf_id : Value(),
                           std::move(explain));
    step.as_dict_mut().set(Value("extract"), std::move(extract));
    step.as_dict_mut().set(Value("inject_as"), Value(Dict{{"header", Value(token_header)}}));
    steps.push_back(std::move(step));
    return make_chain("multi_step", std::move(steps), global_base_url, credential_text(username),
                      credential_text(password), List{});
}

Value build_placeholder_chain(const std::string& global_base_url, const std::string& note) {
    List steps;
    steps.push_back(make_step("login", "POST", Value(), "__TODO_LOGIN_PATH__", Value(Dict()), "json", Value(),
                              List{Value(note)}));
    return make_chain("multi_step", std::move(steps), global_base_url, "", "", List{Value(note), Value(kNoteFill)});
}

void LoginScan::count_headers(const Value& call) {
    const auto headers = common_header_source(call);
    if (!headers) return;
    headers_.add(*headers);
    headers_by_host_[recorder::normalize_host_name(field_text(call, "host"))].add(*headers);
}

void LoginScan::add(Value&& c) {
    if (!c.is_dict()) throw TypeError("calls must hold RecordedCall dicts");
    ++calls_;
    base_url_.add(c);
    const std::int64_t seq = field_int(c, "seq");
    if (!login_) {
        // The first call recognised is the login; a form login looks back at
        // the login pages before it. A call sent by a client already logged
        // in, or one that writes a resource (a create-user body holds a
        // username and a password too), is no candidate.
        const std::optional<std::string> aside = credentials_.set_aside(c);
        Recognition rec;
        bool form = false;
        if (!aside) {
            rec = is_json_login_call(c);
            if (!rec.recognised) {
                rec = is_form_login_call(c, pages_);
                form = rec.recognised;
            }
        }
        if (rec.recognised) {
            login_rec_ = std::move(rec);
            form_ = form;
            login_seq_ = seq;
            // What only a session without a login needs goes, and the header
            // counts start over after the login.
            List().swap(pages_);
            diagnostics_ = LoginDiagnostics();
            headers_by_host_.clear();
            headers_ = CommonHeaderTally();
            login_ = std::move(c);
            return;
        }
        if (is_login_page(c)) pages_.push_back(c);
        diagnostics_.add(c, aside);
        credentials_.observe(c);
    }
    if (seq <= login_seq_) return;
    count_headers(c);
    if (!login_) return;
    if (!inject_) inject_ = csrf_header_name(c);
    if (!csrf_) {
        std::vector<std::string> reasons = is_csrf_call(c);
        if (!reasons.empty()) {
            csrf_reasons_ = std::move(reasons);
            csrf_ = std::move(c);
        }
    }
}

Value LoginScan::result(std::string_view auth_mode) const {
    const std::string base_url = base_url_.result();
    std::optional<std::string> primary_host;
    if (!base_url.empty()) {
        std::string host = recorder::normalize_host_name(base_url);
        if (!host.empty()) primary_host = std::move(host);
    }
    // The counts of the primary host's calls, of every host's without one.
    Value common;
    if (primary_host) {
        auto it = headers_by_host_.find(recorder::normalize_host_name(*primary_host));
        common = it == headers_by_host_.end() ? Value(Dict()) : it->second.result(kCommonHeaderThreshold);
    } else {
        common = headers_.result(kCommonHeaderThreshold);
    }

    if (!login_) {
        Value diagnostics = diagnostics_.result();
        Value chain = auth_mode == "multi_step"
                          ? build_placeholder_chain(base_url, kNoteForced)
                          : make_chain("unknown", List{}, base_url, "", "", List{Value(kNoteUnknown)});
        chain.as_dict_mut().set(Value("common_headers"), std::move(common));
        chain.as_dict_mut().set(Value("diagnostics"), std::move(diagnostics));
        return chain;
    }

    const Value& login = *login_;
    const Value* raw_body = login.get("request_body");
    const Value body = raw_body && truthy(*raw_body) ? *raw_body : Value(Dict());
    const auto user = find_body_field(body, username_keys());
    const auto pass = find_body_field(body, password_keys());
    const Value username = user ? user->value : Value("");
    const Value password = pass ? pass->value : Value("");

    Value chain = build_multi_step_chain(login, login_rec_.reasons, csrf_ ? &*csrf_ : nullptr, csrf_reasons_,
                                         base_url, inject_, username, password);
    if (form_) {
        List& notes = chain.as_dict_mut().find_mut("notes")->as_list_mut();
        notes.insert(notes.begin(), Value(kNoteForm));
    }
    chain.as_dict_mut().set(Value("common_headers"), std::move(common));
    return chain;
}

Value detect_login_chain(const std::string& db_path, std::int64_t session_id, std::string_view auth_mode) {
    check_auth_mode(auth_mode);
    std::optional<LoginScan> scan;
    read_session(
        db_path, session_id, [&](Value&& row) { scan.emplace(row); }, [&](Value&& call) { scan->add(std::move(call)); });
    if (scan->calls() == 0) {
        throw ValueError("Session #" + std::to_string(session_id) + " has no recorded API calls");
    }
    return scan->result(auth_mode);
}

List detect_accounts(const std::string& db_path, std::int64_t session_id) {
    List calls = load_calls(db_path, {session_id});
    if (calls.empty()) return calls;
    return collect_actor_accounts(calls);
}

List detect_accounts_multi(const std::string& db_path, const std::vector<std::int64_t>& session_ids) {
    if (session_ids.empty()) return List{};
    List calls = load_calls(db_path, session_ids);
    if (calls.empty()) return calls;
    return collect_actor_accounts(calls);
}

}  // namespace zorvat::tessurm
