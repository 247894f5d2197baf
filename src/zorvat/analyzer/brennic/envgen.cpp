// env.yaml from a recording: through the login detection and its writer when a
// login chain is found, else a skeleton for the tester to complete, merged into
// an existing file block by block so nothing the user wrote is lost.
#include "zorvat/analyzer/brennic/output.hpp"

#include "zorvat/analyzer/tessurm/tessurm.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/analyzer/tessurm/tessurm.hpp"
#include "zorvat/analyzer/zendrik.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zorvat::brennic {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A recorded value as a JSON string: it keeps its text and cannot end the line;
// what YAML cannot read raw (a NEL, a lone surrogate) is escaped.
std::string json_text(std::string_view s) { return yaml::json_string(s); }

// A value written bare only when YAML reads it back as that same text or as
// the integer it spells; anything else («007», «yes», «True», «1.5», «a: b»,
// « 42») is written as a JSON string.
std::string bare_or_quoted(const std::string& s) {
    static const re::Regex& kPlain = *new re::Regex(R"([A-Za-z0-9][A-Za-z0-9_.\-]*)");
    if (kPlain.fullmatch(s)) {
        try {
            Value doc = yaml::safe_load("v: " + s + "\n");
            const Value* v = doc.get("v");
            if (v != nullptr && (v->is_str() || v->is_int()) && str(*v) == s) return s;
        } catch (const Error&) {
        }
    }
    return json_text(s);
}

// Header values are text; a list of them counts by its first element.
std::string header_text(const Value& v) {
    if ((v.is_list() || v.is_tuple()) && !v.as_list().empty()) return header_text(v.as_list().front());
    if (v.is_none()) return "";
    return str(v);
}

// Whether a top-level key line of the skeleton's block stands in the text.
bool has_key_line(const std::string& content, const std::string& name) {
    static const std::vector<std::pair<std::string, re::Regex>>& kKeyLines =
        *new std::vector<std::pair<std::string, re::Regex>>([] {
            std::vector<std::pair<std::string, re::Regex>> v;
            for (const char* n : {"base_url", "common_headers", "request", "auth", "response_contract", "test_data"})
                v.emplace_back(n, re::Regex(std::string("^") + n + R"([ \t]*:)", re::MULTILINE));
            return v;
        }());
    for (const auto& [n, key] : kKeyLines)
        if (n == name) return key.search(content).has_value();
    return false;
}

// The file's text as the merge edits it, and whether it opened with a
// byte-order mark, which the written file keeps (as every env.yaml writer
// does). Lines end in "\n" while editing (CR LF and a lone CR too, as a
// text-mode read gives them); the file is written back with the platform's.
std::string read_existing(const fs::path& path, bool& bom) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        int err = errno != 0 ? errno : EIO;
        throw OSError(err, std::generic_category().message(err), pathtext::from_fs(path));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string content = buf.str();
    if (!text::is_valid_utf8(content))
        throw ValueError("'utf-8' codec can't decode the content of " + pathtext::from_fs(path));
    bom = content.rfind(kBom, 0) == 0;
    if (bom) content.erase(0, kBom.size());
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
        } else {
            out.push_back(content[i]);
        }
    }
    return out;
}

std::string join_blocks(const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += "\n\n";
        out += blocks[i].second;
    }
    return out + "\n";
}

// The entries of the file's block-style auth block that the skeleton does not
// write (accounts, default_role, ...), re-indented by two spaces to follow the
// skeleton's own entries; empty when there are none or the block is not
// written in block style.
std::string kept_auth_entries(const std::string& content) {
    static const re::Regex& kAuthKey = *new re::Regex(R"(auth[ \t]*:[ \t]*(#.*)?)");
    static const re::Regex& kEntry = *new re::Regex(R"(([A-Za-z_][A-Za-z0-9_\-]*)[ \t]*:(?:[ \t].*)?)");
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        lines.push_back(std::string_view(content).substr(start, end - start));
        start = end + 1;
    }
    std::size_t i = 0;
    while (i < lines.size() && !kAuthKey.fullmatch(lines[i])) ++i;
    if (i == lines.size()) return "";
    auto indent_of = [](std::string_view l) { return l.find_first_not_of(' '); };
    std::size_t indent = std::string_view::npos;
    std::string kept;
    bool keeping = false;
    // Comment lines at the entries' indentation after an entry that is not
    // kept (steps): they introduce the next entry, and go with it when it is
    // kept ("# the auditor's account" above accounts).
    std::string pending;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view l = lines[j];
        const std::size_t at = indent_of(l);
        if (at == std::string_view::npos) {  // blank
            if (keeping) kept += "\n";
            else if (!pending.empty()) pending += "\n";
            continue;
        }
        if (at == 0) break;  // the next top-level line ends the block
        if (l[at] == '\t') return "";
        if (indent == std::string_view::npos) indent = at;
        if (at < indent) return "";
        if (at == indent && l[at] != '#' && l[at] != '-') {
            const auto m = kEntry.fullmatch(l.substr(at));
            if (!m) return "";
            const std::string name(m->group(1));
            keeping = name != "type" && name != "token_ttl_seconds" && name != "steps";
            if (keeping) kept += pending;
            pending.clear();
        } else if (!keeping) {
            if (at == indent && l[at] == '#') pending += "  " + std::string(l.substr(indent)) + "\n";
            else pending.clear();
        }
        if (keeping) {
            kept += "  ";
            kept += l.substr(indent);
            kept += "\n";
        }
    }
    kept += pending;  // comments that close the block stay too
    return text::rstrip(kept);
}

}  // namespace

SkeletonTally::SkeletonTally(const Value& session_row) {
    const Value* base = session_row.get("base_url");
    if (base != nullptr && truthy(*base)) values_.base_url = str(*base);
    // The business host of the recording, not whichever host came first.
    base_from_calls_ = values_.base_url.empty();
}

void SkeletonTally::add(const Value& call) {
    if (base_from_calls_) hosts_.add(call);

    static const char* const kLoginHints[] = {"auth/login", "oauth/token", "login", "auth/authenticate"};
    if (values_.login_path.empty()) {
        const Value* method = call.get("method");
        const Value* path = call.get("path");
        if (method != nullptr && method->is_str() && method->as_str() == "POST" && path != nullptr && path->is_str()) {
            const std::string lowered = text::lower(path->as_str());
            if (std::any_of(std::begin(kLoginHints), std::end(kLoginHints),
                            [&](const char* h) { return lowered.find(h) != std::string::npos; }))
                // A session id rewritten into the path (`;jsessionid=...`) is
                // stale at the next login: no part of the step (A24, A29).
                values_.login_path = secrets::drop_secret_path_params(path->as_str());
        }
    }

    if (values_.tenant_id.empty()) {
        const Value* headers = call.get("request_headers");
        if (headers == nullptr || !headers->is_dict()) return;
        const Value* tenant = headers->get("tenant-id");
        if (tenant == nullptr) tenant = headers->get("Tenant-Id");
        if (tenant == nullptr || !truthy(*tenant)) return;
        values_.tenant_id = header_text(*tenant);
    }
}

SkeletonValues SkeletonTally::result() const {
    SkeletonValues v = values_;
    if (base_from_calls_) v.base_url = hosts_.primary();
    return v;
}

SkeletonValues skeleton_values(const Value& session_row, const List& calls) {
    SkeletonTally tally(session_row);
    for (const auto& call : calls) tally.add(call);
    return tally.result();
}

std::vector<std::pair<std::string, std::string>> skeleton_blocks(const SkeletonValues& values,
                                                                 const std::string& contract_block,
                                                                 const std::string& headers_block) {
    std::vector<std::pair<std::string, std::string>> blocks;
    blocks.emplace_back("base_url", "base_url: " + json_text(values.base_url));
    blocks.emplace_back("common_headers", headers_block.empty() ? std::string("common_headers: {}") : headers_block);
    blocks.emplace_back("request", std::string("request:\n"
                                               "  verify_ssl: false\n"
                                               "  proxy:\n"
                                               "    enabled: false\n"
                                               "    scheme: \"http\"\n"
                                               "    host: \"") +
                                       kLoopback +
                                       "\"\n"
                                       "    port: 8080");
    blocks.emplace_back("auth", "auth:\n"
                                "  type: multi_step\n"
                                "  token_ttl_seconds: 1800\n"
                                "  # TODO: detect-login 未识别到登录链，请按下面骨架填写真实路径 / 字段\n"
                                "  steps:\n"
                                "    - name: login\n"
                                "      method: POST\n"
                                "      path: " +
                                    json_text(values.login_path.empty() ? "__TODO_LOGIN_PATH__" : values.login_path) +
                                    "\n"
                                    "      body:\n"
                                    "        username: \"\"\n"
                                    "        password: \"\"");
    if (!contract_block.empty()) blocks.emplace_back("response_contract", contract_block);
    blocks.emplace_back("test_data",
                        "test_data:\n  tenant_id: " + (values.tenant_id.empty() ? "1" : bare_or_quoted(values.tenant_id)));
    return blocks;
}

void for_each_env_call(recorder::Connection& conn, const std::vector<std::int64_t>& session_ids,
                       const std::function<void(Value&& call)>& each) {
    // What the skeleton and the contract read; the rest stays None.
    static constexpr recorder::CallColumns kColumns = recorder::call_columns(
        {"id", "session_id", "seq", "timestamp", "method", "scheme", "host", "path", "request_content_type",
         "request_headers", "request_body", "status_code", "response_body", "content_type"});
    for (std::int64_t id : session_ids) {
        recorder::for_each_api_call(conn, id, kColumns, [&](recorder::RecordedCall&& call) {
            call.fields.response_body = zendrik::contract_view(call.fields.response_body);
            each(std::move(call).to_value());
        });
    }
}

namespace {

// What generate_env_yaml takes from the sessions besides the login detection.
struct SessionFacts {
    Value row;
    Value contract;                        // None when no call was read
    std::optional<SkeletonValues> values;  // the primary row exists and calls were read
};

// Call by call: only the running counts of the contract and the skeleton are kept.
SessionFacts scan_facts(const EnvGenOptions& o, const EnvGenServices& s, std::int64_t primary,
                        const std::vector<std::int64_t>& ids) {
    SessionFacts f;
    // Read from what a logged-in client was answered, as the login detection
    // judges its logins: "not logged in" polls before the login would give
    // their code as the success value (A28).
    tessurm::RecordingContract contract;
    std::optional<SkeletonTally> skeleton;
    bool any_call = false;
    s.scan_sessions(
        o.db_path, primary, ids,
        [&](const Value& row) {
            f.row = row;
            if (truthy(row)) skeleton.emplace(row);
        },
        [&](Value&& call) {
            any_call = true;
            contract.add(call);
            if (skeleton) skeleton->add(call);
        });
    if (!any_call) return f;
    f.contract = Value(contract.result());
    if (skeleton) f.values = skeleton->result();
    return f;
}

// All calls at once, for a stand-in reader or inference that takes the list.
SessionFacts load_facts(const EnvGenOptions& o, const EnvGenServices& s, std::int64_t primary,
                        const std::vector<std::int64_t>& ids) {
    SessionFacts f;
    auto [row, calls] = s.load_sessions(o.db_path, primary, ids);
    f.row = std::move(row);
    if (calls.empty()) return f;
    f.contract = s.infer_response_contract(calls);
    if (truthy(f.row)) f.values = skeleton_values(f.row, calls);
    return f;
}

// A recording made with a role (the primary session's `role`) and a login
// chain, for which the account detection, which needs two roles, found none:
// the one account of that role, with the chain's credentials. Without it the
// runtime logs in with no role, and every run call differs from the baseline
// in its actor.
Value recorded_role_account(const Value& chain, const Value& session_row) {
    if (!chain.is_dict() || !session_row.is_dict()) return Value();
    const Value* mode = chain.get("mode");
    if (mode == nullptr || (mode->is_str() && mode->as_str() == "unknown")) return Value();
    const Value* role = session_row.get("role");
    if (role == nullptr || !role->is_str() || text::strip(role->as_str()).empty()) return Value();
    auto credential = [&](const char* key) {
        const Value* v = chain.get(key);
        return v != nullptr && !v->is_none() ? Value(str(*v)) : Value("");
    };
    return Value(List{Value(Dict{{"role", *role}, {"username", credential("username")},
                                 {"password", credential("password")}})});
}

}  // namespace

std::string generate_env_yaml(const EnvGenOptions& o, const EnvGenServices& s) {
    std::vector<std::int64_t> ids = o.session_ids;
    if (o.session_id && std::find(ids.begin(), ids.end(), *o.session_id) == ids.end())
        ids.insert(ids.begin(), *o.session_id);
    if (ids.empty()) throw ValueError("generate_env_yaml: session_id or session_ids is required.");
    const std::int64_t primary = ids.front();

    // Only "no login found" falls back to the skeleton; a rejected auth mode is
    // the caller's mistake and is reported as such.
    Value chain;
    bool have_chain = false;
    try {
        chain = s.detect_login_chain(o.db_path, primary, o.auth_mode);
        have_chain = true;
    } catch (const ValueError& e) {
        if (std::string_view(e.what()).rfind("auth_mode must be one of ", 0) == 0) throw;
    }

    // The skeleton's values are taken now, so nothing of the calls is held
    // while the account detection reads the sessions again.
    SessionFacts facts = s.scan_sessions ? scan_facts(o, s, primary, ids) : load_facts(o, s, primary, ids);
    const Value& contract = facts.contract;
    const std::optional<SkeletonValues>& values = facts.values;
    const bool have_skeleton = values.has_value();

    Value accounts = ids.size() > 1 ? s.detect_accounts_multi(o.db_path, ids) : s.detect_accounts(o.db_path, primary);
    if (!truthy(accounts) && have_chain) accounts = recorded_role_account(chain, facts.row);
    if (have_chain && chain.is_dict() && truthy(accounts)) chain.as_dict_mut().set(Value("accounts"), accounts);

    if (have_chain && truthy(chain)) {
        const Value* mode = chain.get("mode");
        if (mode == nullptr || !(mode->is_str() && mode->as_str() == "unknown"))
            return s.write_env_yaml(chain, o.output_path, contract);
    }

    // ---- skeleton ----
    if (!have_skeleton) throw ValueError("Session #" + std::to_string(primary) + " not found or empty.");
    const std::string contract_block = truthy(contract) ? s.render_response_contract_block(contract) : "";
    // The headers every business call carried, as detect-login --write-env
    // writes them for the same recording; a fixed "common_headers: {}" left
    // the tests without them (an x-admin-key among them on a real recording).
    const Value* detected = have_chain && chain.is_dict() ? chain.get("common_headers") : nullptr;
    const bool have_headers = detected != nullptr && detected->is_dict() && truthy(*detected) &&
                              s.render_common_headers_block;
    const std::string headers_block = have_headers ? s.render_common_headers_block(*detected) : "";
    const auto blocks = skeleton_blocks(*values, contract_block, headers_block);

    const fs::path out = pathtext::to_fs(o.output_path);
    if (out.has_parent_path()) zorvat::fs::make_dirs(out.parent_path());

    std::error_code ec;
    std::string content;
    bool bom = false;
    if (fs::exists(out, ec) && !fs::is_directory(out, ec)) content = read_existing(out, bom);
    // A byte-order mark the file had is written back (E6), also over a file
    // that held nothing else.
    const std::string mark = bom ? std::string(kBom) : std::string();

    if (text::strip(content).empty()) {
        // The skeleton holds the recorded password: owner-only from the first byte.
        zorvat::fs::write_text_atomic(out, mark + join_blocks(blocks), zorvat::fs::NewFileMode::OwnerOnly);
        return o.output_path;
    }

    // An existing file keeps every block the user wrote; the skeleton fills in
    // what is missing, and replaces the auth block only while it is unfinished.
    // Blocks merged into a list or a bare line make a file no reader takes:
    // such a file is refused, and left as it is (E37).
    yaml::require_mapping_if_yaml(content, o.output_path);
    const std::string original = content;
    // A mapping in flow style is merged into like one in block style.
    content = zorvat::tessurm::as_block_mapping(content, o.output_path);
    Value doc;
    try {
        doc = yaml::safe_load(content);
    } catch (const YamlError&) {
        doc = Value();
    }
    const Value* auth = doc.is_dict() ? doc.get("auth") : nullptr;
    const bool auth_complete = auth != nullptr && s.is_auth_complete(*auth);

    const Value* old_headers = doc.is_dict() ? doc.get("common_headers") : nullptr;
    // An unfinished auth block is replaced, but the entries the skeleton does not
    // write (the accounts with their passwords, default_role) are carried into
    // the new one. When they cannot be carried as they read, the block stays
    // as it is: it is unfinished either way, and nothing of it is lost.
    auto merged_auth = [&](const std::string& text, const std::string& block, const Value* old_auth) {
        // An auth entry that does not read as a map has nothing to carry.
        if (old_auth == nullptr || !old_auth->is_dict()) return s.replace_top_level_block(text, "auth", block);
        const std::string kept = kept_auth_entries(text);
        const std::string replaced = s.replace_top_level_block(text, "auth", kept.empty() ? block : block + "\n" + kept);
        Value now;
        try {
            now = yaml::safe_load(replaced);
        } catch (const Error&) {
            return text;
        }
        const Value* new_auth = now.is_dict() ? now.get("auth") : nullptr;
        if (new_auth == nullptr || !new_auth->is_dict()) return text;
        for (const auto& [k, v] : old_auth->as_dict()) {
            if (k.is_str() && (k.as_str() == "type" || k.as_str() == "token_ttl_seconds" || k.as_str() == "steps"))
                continue;
            const Value* carried = new_auth->as_dict().find(k);
            if (carried == nullptr || !py_equal(*carried, v)) return text;
        }
        return replaced;
    };
    for (const auto& [name, block] : blocks) {
        if (name == "auth") {
            if (!auth_complete) content = merged_auth(content, block, auth);
        } else if (name == "common_headers" && have_headers && has_key_line(content, name) && doc.is_dict() &&
                   (old_headers == nullptr || !truthy(*old_headers))) {
            // An empty block is an earlier skeleton's placeholder: the detected
            // headers fill it. Headers someone wrote stay (E13).
            content = s.replace_top_level_block(content, name, block);
        } else if (has_key_line(content, name)) {
            continue;
        } else if (name == "base_url") {
            content = zorvat::tessurm::prepend_top_level(content, block);
        } else {
            content = text::rstrip(content) + "\n\n" + block + "\n";
        }
    }
    if (content.empty() || content.back() != '\n') content += "\n";
    zorvat::tessurm::check_merged(original, content, o.output_path);
    zorvat::fs::write_text_atomic(out, mark + content, zorvat::fs::NewFileMode::OwnerOnly);
    return o.output_path;
}

}  // namespace zorvat::brennic
