// The detect-login command: runs the detection for one session, explains it,
// prints it as JSON with credentials and other secrets masked, and writes or
// merges env.yaml. Status lines go to standard error, JSON alone to standard output.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/cancel.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

namespace zorvat::tessurm {

namespace {

const Value& require(const Value& map, const char* key) {
    if (!map.is_dict()) throw TypeError(std::string("expected a dict holding '") + key + "', got " + type_name(map));
    const Value* v = map.get(key);
    if (!v) throw KeyError(key);
    return *v;
}

bool is_empty_text_or_none(const Value& v) { return v.is_none() || (v.is_str() && v.as_str().empty()); }

// Key names that the shared rule calls secret (credentials, private_key,
// accessToken, ...); their values never reach the JSON output.
bool secret_like(const Value& key) { return secrets::is_secret_field(str(key)); }

// A JWT can stand under any name and in a path (/reset/eyJ...): masked in
// every text of the output.
void mask_jwt_texts(Value& root) {
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* node = stack.back();
        stack.pop_back();
        if (node->is_dict()) {
            Dict& d = node->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) stack.push_back(&d.value_at(i));
        } else if (node->is_list()) {
            for (Value& v : node->as_list_mut()) stack.push_back(&v);
        } else if (node->is_str() && secrets::has_jwt(node->as_str())) {
            *node = Value(secrets::mask_jwts(node->as_str()));
        }
    }
}

// Masks, at any depth below `root`, the values of secret-like keys (None and
// empty text stay as they are). Walks with an explicit stack.
void mask_secret_keys(Value& root) {
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* node = stack.back();
        stack.pop_back();
        if (node->is_dict()) {
            Dict& d = node->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) {
                Value& v = d.value_at(i);
                if (secret_like(d.items()[i].first) && !is_empty_text_or_none(v)) v = Value("***");
                else if (v.is_dict() || v.is_list()) stack.push_back(&v);
            }
        } else if (node->is_list()) {
            for (Value& v : node->as_list_mut()) {
                if (v.is_dict() || v.is_list()) stack.push_back(&v);
            }
        }
    }
}

// Header names that carry credentials (API keys, tokens, sessions, cookies).
bool secret_header(const Value& key) { return secrets::is_secret_header(str(key)); }

// Masks the non-empty values of secret headers in a header map, in place.
void mask_secret_headers(Value& headers) {
    if (!headers.is_dict()) return;
    Dict& d = headers.as_dict_mut();
    for (std::size_t i = 0; i < d.size(); ++i) {
        Value& v = d.value_at(i);
        if (secret_header(d.items()[i].first) && !is_empty_text_or_none(v)) v = Value(std::string(secrets::kMasked));
    }
    mask_secret_keys(headers);
}

// The recorded paths a chain shows (its steps' paths and reasons, the
// diagnostics' candidates) with a rewritten session id masked: a chain handed
// in may hold one (`/api;jsessionid=8F3A.../login`, A29).
void mask_shown_paths(Dict& top) {
    auto mask = [](Value* v) {
        if (v && v->is_str()) *v = Value(secrets::mask_secret_path_params(v->as_str()));
    };
    auto each = [](Value* list, auto&& fn) {
        if (list && list->is_list())
            for (Value& item : list->as_list_mut()) fn(item);
    };
    each(top.find_mut("steps"), [&](Value& step) {
        if (!step.is_dict()) return;
        mask(step.as_dict_mut().find_mut("path"));
        each(step.as_dict_mut().find_mut("_explain"), [&](Value& line) { mask(&line); });
    });
    if (Value* diag = top.find_mut("diagnostics"); diag && diag->is_dict())
        each(diag->as_dict_mut().find_mut("candidate_login_calls"), [&](Value& c) {
            if (c.is_dict()) mask(c.as_dict_mut().find_mut("path"));
        });
}

// The credential fields of a login body's nested levels (A37: `user.email`,
// `variables.password`), as the top level's are masked.
void mask_credential_fields(Value& root) {
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* node = stack.back();
        stack.pop_back();
        if (node->is_dict()) {
            Dict& d = node->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) {
                Value& v = d.value_at(i);
                const std::string name = str(d.items()[i].first);
                if (v.is_dict() || v.is_list()) stack.push_back(&v);
                else if ((password_field_name(name) || user_field_name(name)) && !is_empty_text_or_none(v))
                    v = Value("***");
            }
        } else if (node->is_list()) {
            for (Value& v : node->as_list_mut())
                if (v.is_dict() || v.is_list()) stack.push_back(&v);
        }
    }
}

}  // namespace

Value safe_chain_for_json(const Value& chain) {
    if (!chain.is_dict()) {
        throw arg_type_error("chain", "dict", type_name(chain));
    }
    json::DumpOptions opts;
    opts.ensure_ascii = false;
    opts.default_str = true;
    Value safe = json::loads(json::dumps(chain, opts));
    Dict& top = safe.as_dict_mut();

    for (const char* key : {"username", "password"}) {
        if (Value* v = top.find_mut(key)) *v = Value(truthy(*v) ? "***" : "");
    }
    if (Value* steps = top.find_mut("steps"); steps && steps->is_list()) {
        for (Value& step : steps->as_list_mut()) {
            if (!step.is_dict()) continue;
            if (Value* step_headers = step.as_dict_mut().find_mut("headers")) mask_secret_headers(*step_headers);
            Value* body = step.as_dict_mut().find_mut("body");
            if (!body || !body->is_dict()) continue;
            Dict masked;
            for (const auto& [k, v] : body->as_dict()) {
                const bool credential = password_field_name(str(k)) || user_field_name(str(k));
                if ((credential || secret_like(k)) && !is_empty_text_or_none(v)) {
                    masked.set(k, Value("***"));
                } else {
                    Value copy = v;
                    mask_credential_fields(copy);
                    mask_secret_keys(copy);
                    masked.set(k, std::move(copy));
                }
            }
            *body = sanitize_form_mapping(Value(std::move(masked)), false);
        }
    }
    if (Value* accounts = top.find_mut("accounts"); accounts && accounts->is_list()) {
        for (Value& account : accounts->as_list_mut()) {
            if (!account.is_dict()) continue;
            Dict& a = account.as_dict_mut();
            for (const char* key : {"password", "username"}) {
                if (Value* v = a.find_mut(key); v && truthy(*v)) *v = Value("***");
            }
            mask_secret_keys(account);
        }
    }
    if (Value* headers = top.find_mut("common_headers"); headers && headers->is_dict()) mask_secret_headers(*headers);
    mask_shown_paths(top);
    mask_jwt_texts(safe);
    return safe;
}

void print_explain(const Value& chain, std::ostream& err) {
    if (!chain.is_dict()) {
        throw arg_type_error("chain", "dict", type_name(chain));
    }
    const Value& mode = require(chain, "mode");
    const Value* base = chain.get("global_base_url");
    err << "Detected mode: " << str(mode) << "\n";
    err << "Global base_url: " << (base ? str(*base) : std::string()) << "\n";
    auto items = [](const Value* v) -> const List* {
        if (!v || !truthy(*v)) return nullptr;
        if (!v->is_list()) throw TypeError("expected a list, got " + type_name(*v));
        return &v->as_list();
    };
    if (const List* notes = items(chain.get("notes"))) {
        for (const Value& n : *notes) err << "  - " << secrets::mask_jwts(str(n)) << "\n";
    }
    // A login that failed in the recording is said first, before its steps.
    if (auto warning = login_failure_warning(chain)) err << *warning << "\n";
    if (py_equal(mode, Value("unknown"))) {
        err << "Diagnostics（为什么没识别到登录链）：\n";
        const Value* diag = chain.get("diagnostics");
        if (diag && truthy(*diag)) {
            if (!diag->is_dict()) throw TypeError("chain 'diagnostics' must be a dict, got " + type_name(*diag));
            if (const List* signals = items(diag->get("missing_signals"))) {
                for (const Value& s : *signals) err << "  - " << str(s) << "\n";
            }
            if (const List* cands = items(diag->get("candidate_login_calls"))) {
                for (const Value& c : *cands) {
                    err << "  candidate call_id=" << str(require(c, "call_id")) << " "
                        << str(require(c, "method")) << " " << secrets::mask_url(str(require(c, "path")))
                        << " status=" << str(require(c, "status")) << ": "
                        << str(require(c, "skip_reason")) << "\n";
                }
            }
        }
    }
    if (const List* steps = items(chain.get("steps"))) {
        for (const Value& step : *steps) {
            const Value& name = require(step, "name");
            const Value& method = require(step, "method");
            const Value* base_url = step.get("base_url");
            const Value& path = require(step, "path");
            err << "Step [" << str(name) << "] " << str(method) << " "
                << (base_url && truthy(*base_url) ? secrets::mask_url(str(*base_url)) : std::string("(global)"))
                << secrets::mask_url(str(path))
                << "\n";
            if (const List* lines = items(step.get("_explain"))) {
                for (const Value& l : *lines) err << "    - " << secrets::mask_secret_path_params(str(l)) << "\n";
            }
        }
    }
    const Value* headers = chain.get("common_headers");
    if (headers && truthy(*headers)) {
        if (!headers->is_dict()) throw TypeError("chain 'common_headers' must be a dict, got " + type_name(*headers));
        err << "Common headers (≥" << static_cast<int>(kCommonHeaderThreshold * 100) << "% of business calls):\n";
        for (const auto& [k, v] : headers->as_dict()) {
            // Explanations end up in tickets and chats: secret values stay masked.
            const bool hide = secret_header(k) && !is_empty_text_or_none(v);
            err << "  - " << str(k) << ": " << (hide ? std::string(secrets::kMasked) : secrets::mask_plain(str(v))) << "\n";
        }
    }
    err.flush();
}

int run_detect_login(const DetectLoginOptions& options, std::ostream& out, std::ostream& err) {
    // An env.yaml to merge into that is not YAML would be left unreadable by
    // the merge: refused before anything is read or written (C22), and so is
    // one that is not a mapping (E37).
    if (options.write_env && !options.write_env->empty() && !options.no_merge)
        yaml::load_mergeable_file(pathtext::to_fs(*options.write_env));
    Value chain;
    try {
        chain = detect_login_chain(options.db, options.session_id, options.auth_mode);
    } catch (const ValueError& e) {
        throw CommandError(e.what());
    }
    // Said in every mode: the explanation carries it itself.
    if (auto warning = login_failure_warning(chain); warning && !options.explain) {
        err << *warning << "\n";
        err.flush();
    }
    if (options.explain) print_explain(chain, err);
    if (options.json) {
        out << json::dumps(safe_chain_for_json(chain), json::kReadable) << "\n";
        out.flush();
    }
    if (options.write_env && !options.write_env->empty()) {
        cancel::check();  // the last moment Ctrl+C stops the command: the file is as it was
        const WriteResult r = write_env_yaml(chain, *options.write_env, !options.no_merge, Value(),
                                             !options.force_overwrite);
        if (r.status == "auth_skipped") {
            // Names only what was refreshed (a decision, see docs/DECISIONS.md): the
            // command passes no response contract, so an existing response_contract
            // block stays as it was and the line must not claim otherwise.
            err << "env.yaml: auth 块已存在且完整，保留不动；common_headers / request 已按本次识别刷新。文件："
                << r.path << "。如需强制覆盖 auth 加 --force-overwrite。\n";
        } else {
            err << "env.yaml written to: " << r.path << "\n";
        }
        // Headers recorded masked were left out of common_headers: said once.
        if (auto warning = masked_headers_warning(chain)) err << *warning << "\n";
        err.flush();
    }
    return 0;
}

}  // namespace zorvat::tessurm
