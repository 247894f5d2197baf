// The login chain of one recorded session: finds the login call and an optional
// CSRF step after it, copies the credentials, and attaches the base URL, common
// headers and, when no login was recognised, the diagnostics.
#include "zorvat/analyzer/tessurm/internal.hpp"
#include "zorvat/analyzer/tessurm/store_access.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/normalize.hpp"

#include <algorithm>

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

// The path a step calls: a session id rewritten into it (`;jsessionid=...`)
// is stale at every test login, so it is no part of the step (A24, A29).
std::string step_path(const Value& call) { return secrets::drop_secret_path_params(field_text(call, "path")); }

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
                              step_path(login_call), std::move(body), form ? "form" : "json",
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
                           step_path(csrf), Value(), "json", csrf_id ? *csrf_id : Value(),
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

namespace {

// The standing of a login by its answer: what it can tell of the login's success.
int standing_of(const Value& call) {
    const std::int64_t status = field_int(call, "status_code");
    if (status >= 400) return 0;
    return status >= 200 ? 2 : 1;
}

// The message a failed login was answered with, when its body names one.
std::string failure_message(const Value& call) {
    const Value* body = call.get("response_body");
    if (!body || !body->is_dict()) return {};
    for (const char* key : {"message", "msg", "error_description", "errorMessage", "error", "detail"}) {
        const Value* v = body->get(key);
        if (!v || !v->is_str()) continue;
        std::string text = text::strip(v->as_str());
        if (text.empty()) continue;
        text = secrets::mask_plain(text);
        if (text::length(text) > 200) text = std::string(text::prefix_code_points(text, 200)) + "\u2026";
        return text;
    }
    return {};
}

void count_headers(std::map<std::string, CommonHeaderTally>& by_host, CommonHeaderTally& all, const Value& call) {
    const auto headers = common_header_source(call);
    if (!headers) return;
    all.add(*headers);
    by_host[recorder::normalize_host_name(field_text(call, "host"))].add(*headers);
}

}  // namespace

void LoginScan::follow(Candidate& cand, const Value& c, bool attempt, SessionEnd::Answer answer) const {
    count_headers(cand.headers_by_host, cand.headers, c);
    // An attempt whose next call is answered "not logged in" did not let the
    // client in, whatever its own answer said (A34).
    // The client's own next call: the roles of one recording log in on their own.
    const bool same_client = repr(c.get_or_none("actor")) == cand.actor;
    if (!cand.next_seen && same_client) {
        cand.next_seen = true;
        if (!attempt && cand.sends_credential && cand.standing > 0 && answer == SessionEnd::Answer::NotLoggedIn) {
            cand.standing = 0;
            cand.credential = cand.uncertain = false;
            cand.channel = "the next call (call " + str(c.get_or_none("id")) + ") was answered as not logged in";
        }
    }
    // Until the next attempt or the end of its session, what a logged-in
    // client was answered shows that this attempt let the client in (A35).
    if (!cand.closed) {
        if (attempt || (same_client && (answer == SessionEnd::Answer::NotLoggedIn || answer == SessionEnd::Answer::Logout)))
            cand.closed = true;
        else if (logged_in_answer(c)) ++cand.let_in;
    }
    if (!cand.token_used && sends_any(c, cand.tokens)) cand.token_used = true;
    if (!cand.inject) cand.inject = csrf_header_name(c);
    if (!cand.csrf) {
        std::vector<std::string> reasons = is_csrf_call(c);
        if (!reasons.empty()) {
            cand.csrf_reasons = std::move(reasons);
            cand.csrf = c;
        }
    }
}

bool LoginScan::may_win(const Candidate& cand) const {
    for (const Candidate& e : candidates_)
        if (e.beats(cand)) return false;
    return true;
}

void LoginScan::prune() {
    std::vector<Candidate> kept;
    for (Candidate& x : candidates_) {
        // An earlier candidate that stays and stands at least as high as this
        // one ever can is taken before it.
        bool beaten = false;
        for (const Candidate& e : kept) beaten = beaten || e.beats(x);
        if (!beaten) kept.push_back(std::move(x));
    }
    // A later one that stays and stands higher than this one ever can is
    // taken instead of it (a login attempt after calls recognised by their
    // login page alone): such calls do not fill the candidates followed.
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bool beaten = false;
        for (std::size_t j = i + 1; j < kept.size() && !beaten; ++j)
            beaten = !kept[j].may_vanish() && kept[j].sure_rank() > kept[i].best_rank();
        if (!beaten) out.push_back(std::move(kept[i]));
    }
    candidates_ = std::move(out);
}

bool LoginScan::settled() const {
    return !candidates_.empty() && !candidates_.front().may_vanish() &&
           candidates_.front().sure_rank() == Candidate::kTopRank;
}

void LoginScan::add(Value&& c) {
    if (!c.is_dict()) throw TypeError("calls must hold RecordedCall dicts");
    ++calls_;
    base_url_.add(c);
    const std::int64_t seq = field_int(c, "seq");
    const bool login_sure = std::any_of(candidates_.begin(), candidates_.end(),
                                        [](const Candidate& e) { return !e.may_vanish(); });
    bool taken = false;
    bool attempt = false;
    // What the answer says of the session, as the attempts that send a
    // credential count it, and as every recognised login does.
    SessionEnd::Answer answer = SessionEnd::Answer::Before, any_answer = SessionEnd::Answer::Before;
    if (!settled()) {
        // A call sent by a client already logged in, or one that writes a
        // resource (a create-user body holds a username and a password too),
        // is no candidate. A form login looks back at the login pages before it.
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
        // A login answered 200 may have failed by its business code: the
        // contract that tells is the session's, from what a logged-in client
        // was answered (A27).
        const bool credential = rec.recognised && sends_credential(c);
        attempt = credential;
        credential_attempt_ = credential_attempt_ || credential;
        answer = contract_.add(c, credential);
        any_answer = any_contract_.add(c, rec.recognised);
        if (rec.recognised) {
            Candidate cand;
            cand.sends_credential = credential;
            // Failed by a channel that needs no contract: the status, a
            // redirect back to the login page, the form again, the envelope.
            if (auto channel = failed_by_answer(c)) cand.channel = std::move(*channel);
            else cand.standing = standing_of(c);
            cand.tokens = handed_out_tokens(c, /*with_cookies=*/true);
            cand.credential = cand.standing == 2 && hands_out_credential(c);
            // A business code may say it failed, under a name of the code
            // table or one of its own (A38): any 2xx map answer may.
            cand.uncertain = cand.standing == 2 && contract_body(c) != nullptr;
            cand.codes = answer_codes(c);
            cand.actor = repr(c.get_or_none("actor"));
            cand.bearer = bearer_of(c);
            if (may_win(cand) && !cand.may_vanish()) {
                // Followed candidates it surely beats make room for it.
                std::erase_if(candidates_, [&](const Candidate& e) { return cand.sure_rank() > e.best_rank(); });
            }
            if (may_win(cand) && candidates_.size() < kMaxCandidates) {
                cand.rec = std::move(rec);
                cand.form = form;
                cand.seq = seq;
                if (!login_sure) cand.diagnostics_entry = diagnostics_.add(c);
                cand.call = c;
                candidates_.push_back(std::move(cand));
                taken = true;
            }
        }
        if (!taken) {
            if (is_login_page(c)) pages_.push_back(c);
            if (!login_sure) diagnostics_.add(c, aside);
        }
        credentials_.observe(c);
    }

    // A bearer that another call sent and was answered with is the session's:
    // a candidate carrying it was sent by a client already logged in.
    const std::string bearer = bearer_of(c);
    if (!bearer.empty() && field_int(c, "status_code") >= 200 && field_int(c, "status_code") < 400) {
        ++bearers_[bearer];
        std::vector<Candidate> kept;
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Candidate& cand = candidates_[i];
            const bool itself = taken && i + 1 == candidates_.size();
            if (!itself && cand.bearer == bearer) {
                if (cand.diagnostics_entry)
                    diagnostics_.set_skip_reason(*cand.diagnostics_entry, std::string(kSessionBearerReason));
                continue;
            }
            kept.push_back(std::move(cand));
        }
        candidates_ = std::move(kept);
    }

    for (Candidate& cand : candidates_)
        if (seq > cand.seq) follow(cand, c, attempt, cand.sends_credential ? answer : any_answer);
    if (seq > 0 && !login_sure) count_headers(headers_by_host_, headers_, c);
    prune();

    // What only a session without a login, or one still looking, needs goes.
    if (std::any_of(candidates_.begin(), candidates_.end(), [](const Candidate& e) { return !e.may_vanish(); })) {
        diagnostics_ = LoginDiagnostics();
        headers_by_host_.clear();
        headers_ = CommonHeaderTally();
        if (settled()) List().swap(pages_);
    }
}

Value LoginScan::result(std::string_view auth_mode) const {
    const std::string base_url = base_url_.result();
    std::optional<std::string> primary_host;
    if (!base_url.empty()) {
        std::string host = recorder::normalize_host_name(base_url);
        if (!host.empty()) primary_host = std::move(host);
    }
    // A login answered 200 whose business code is not the contract's success
    // value failed (a wrong password answered {"code": 1002000000, "msg":
    // "登录失败，账号密码不正确"}); an absent code says nothing against it, as
    // for a converted call.
    const SessionContract& contract = credential_attempt_ ? contract_ : any_contract_;
    const BusinessSuccess success = contract.success();
    // The code member that says a candidate failed: the contract's, or a
    // member of its own name that holds another value on every logged-in
    // answer (A38). Kept per candidate, read once.
    std::map<const Candidate*, std::optional<std::pair<std::string, Value>>> codes;
    for (const Candidate& cand : candidates_) {
        if (!cand.uncertain) continue;
        if (const Value* code = failing_business_code(cand.call, success))
            codes[&cand] = std::pair{std::string(), *code};
        else if (auto member = contract.unlike_member(cand.call))
            codes[&cand] = std::move(member);
    }
    auto business_code = [&](const Candidate& cand) -> const Value* {
        auto it = codes.find(&cand);
        return it == codes.end() || !it->second ? nullptr : &it->second->second;
    };
    // The attempt that let the client in (A32): of those not found failed, the one
    // after which a logged-in client was answered most (the later on a tie).
    // An attempt answered unlike it, handing out nothing the session shows,
    // failed (a typo answered 200 with a page, the good one 302 into the application).
    const Candidate* let_in = nullptr;
    for (const Candidate& cand : candidates_)
        if (cand.sends_credential && cand.standing > 0 && cand.let_in > 0 && !business_code(cand) &&
            (!let_in || cand.let_in >= let_in->let_in))
            let_in = &cand;
    auto unlike = [&](const Candidate& cand) {
        return let_in && &cand != let_in && cand.compared() && !py_equal(cand.codes, let_in->codes);
    };
    const Candidate* login = nullptr;
    int login_rank = -1;
    for (const Candidate& cand : candidates_) {
        const int rank = business_code(cand) || unlike(cand) ? cand.tier() : cand.rank();
        if (rank > login_rank) login = &cand, login_rank = rank;
    }
    // The counts of the primary host's calls, of every host's without one.
    auto common_of = [&](const std::map<std::string, CommonHeaderTally>& by_host, const CommonHeaderTally& all) {
        if (!primary_host) return all.result(kCommonHeaderThreshold);
        auto it = by_host.find(recorder::normalize_host_name(*primary_host));
        return it == by_host.end() ? Value(Dict()) : it->second.result(kCommonHeaderThreshold);
    };

    if (!login) {
        Value diagnostics = diagnostics_.result();
        Value chain = auth_mode == "multi_step"
                          ? build_placeholder_chain(base_url, kNoteForced)
                          : make_chain("unknown", List{}, base_url, "", "", List{Value(kNoteUnknown)});
        chain.as_dict_mut().set(Value("common_headers"), common_of(headers_by_host_, headers_));
        chain.as_dict_mut().set(Value("diagnostics"), std::move(diagnostics));
        return chain;
    }

    const Value& call = login->call;
    const Value* raw_body = call.get("request_body");
    const Value body = raw_body && truthy(*raw_body) ? *raw_body : Value(Dict());
    const auto user = find_user_field(body);
    const auto pass = find_password_field(body);
    const Value username = user ? user->value : Value("");
    const Value password = pass ? pass->value : Value("");

    Value chain = build_multi_step_chain(call, login->rec.reasons, login->csrf ? &*login->csrf : nullptr,
                                         login->csrf_reasons, base_url, login->inject, username, password);
    if (login->form) {
        List& notes = chain.as_dict_mut().find_mut("notes")->as_list_mut();
        notes.insert(notes.begin(), Value(kNoteForm));
    }
    chain.as_dict_mut().set(Value("common_headers"), common_of(login->headers_by_host, login->headers));
    if (login_rank == login->tier()) {
        // The only login the recording holds failed: the chain keeps its shape,
        // and says so (the success case keeps its keys as they were).
        const std::int64_t status = field_int(call, "status_code");
        const Value* code = business_code(*login);
        std::string reason = "HTTP " + std::to_string(status);
        if (!login->channel.empty()) reason += ", " + login->channel;
        if (code && codes[login]->first.empty()) reason += ", business code " + secrets::mask_plain(str(*code));
        else if (code)
            reason += ", `" + codes[login]->first + "` " + (code->is_str() ? "\"" + secrets::mask_plain(code->as_str()) + "\"" : str(*code)) +
                      " where the logged-in client's answers hold another";
        if (login->standing > 0 && !code && unlike(*login))
            reason += ", answered unlike the login that let the client in (call " +
                      str(let_in->call.get_or_none("id")) + ")";
        if (std::string message = failure_message(call); !message.empty()) reason += ": " + message;
        Dict failure{{"call_id", call.get_or_none("id")}, {"status_code", Value(status)}};
        if (code) failure.set("business_code", *code);
        failure.set("reason", Value(std::move(reason)));
        chain.as_dict_mut().set(Value("recorded_failure"), Value(std::move(failure)));
    }
    return chain;
}

std::optional<std::string> login_failure_warning(const Value& chain) {
    const Value* failure = chain.is_dict() ? chain.get("recorded_failure") : nullptr;
    if (!failure || !failure->is_dict()) return std::nullopt;
    std::string where;
    if (const Value* steps = chain.get("steps"); steps && steps->is_list() && !steps->as_list().empty()) {
        const Value& step = steps->as_list().front();
        if (step.is_dict())
            where = ", " + str(step.get_or_none("method")) + " " + secrets::mask_url(str(step.get_or_none("path")));
    }
    const Value* reason = failure->get("reason");
    return "Warning: the recorded login failed (call " + str(failure->get_or_none("call_id")) + where + ": " +
           (reason ? str(*reason) : std::string("HTTP ") + str(failure->get_or_none("status_code"))) +
           "). The login chain is modelled on it: check its credentials before the tests run.";
}

std::optional<std::string> masked_headers_warning(const Value& chain) {
    const Value* headers = chain.is_dict() ? chain.get("common_headers") : nullptr;
    if (!headers || !headers->is_dict()) return std::nullopt;
    std::string names;
    for (const auto& [k, v] : headers->as_dict()) {
        if (!v.is_str() || !masked_value(v.as_str())) continue;
        if (!names.empty()) names += ", ";
        names += secrets::mask_plain(str(k));
    }
    if (names.empty()) return std::nullopt;
    return "Warning: common_headers leaves out " + names +
           ": the recording holds their values masked (***); put the real values into env.local.yaml with "
           "`zorvat auth-import`.";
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
