#include "zorvat/analyzer/hulvetta.hpp"
#include "zorvat/analyzer/hulvetta_internal.hpp"

#include "zorvat/analyzer/project_dir.hpp"
#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace zorvat::hulvetta {

namespace stdfs = std::filesystem;

const char* const kHardcodedPathIdPattern = R"(["\'][^"\']*/\d{5,}(?:/|["\']))";
const char* const kHardcodedIdAssignPattern = R"(\b(?:note_id|post_id|user_id|resource_id|id)\b[^#\n]*\b\d{5,}\b)";
const char* const kResponseJsonCallPattern = R"(\b\w*(?:resp|response)\w*\.json\()";

const std::vector<std::string>& password_keys() {
    static const std::vector<std::string>& keys = *new std::vector<std::string>{"password", "passwd", "pwd", "secret"};
    return keys;
}

const std::vector<std::string>& username_keys() {
    static const std::vector<std::string>& keys =
        *new std::vector<std::string>{"username", "user", "account", "email", "login", "loginname", "mobile", "phone"};
    return keys;
}

const std::vector<std::string>& safe_secret_placeholders() {
    static const std::vector<std::string>& values = *new std::vector<std::string>{
        "", "__TODO_DYNAMIC__", "__TODO_PASSWORD__", "__TODO_USERNAME__", "TODO", "todo", "placeholder",
        "PLACEHOLDER", "admin", "root", "test", "demo", "guest",
        // widely used demo and template passwords
        "123456", "password", "admin123", "test123", "changeme", "P@ssw0rd",
    };
    return values;
}

const std::vector<std::string>& supported_auth_types() {
    static const std::vector<std::string>& types = *new std::vector<std::string>{"multi_step", "", "none"};
    return types;
}

namespace {

// The test-script generator is one of the product's outside tools, not part of
// this package: the reason says so.
constexpr std::string_view kSkipReason =
    "no test_*.py files yet (run zorvat-gen-script first; it is not part of this package)";
constexpr std::size_t kExcerptChars = 500;
constexpr std::string_view kEnvFile = "env.yaml";
constexpr std::string_view kPytestIni = "pytest.ini";

bool member(const std::vector<std::string>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}


bool path_exists(const std::string& text) {
    std::error_code ec;
    return stdfs::exists(pathtext::to_fs(text), ec);
}

// Text as the host's text mode reads it: universal line ends.
std::string universal_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct PyFile {
    std::vector<std::string> rel;  // components below the project directory
    std::string text;              // the project directory joined with them
};

std::vector<PyFile> python_files(const std::string& project_dir) {
    std::vector<PyFile> files;
    pathtext::walk(pathtext::to_fs(project_dir), [&](const std::vector<std::string>& rel, const stdfs::directory_entry& e) {
        std::error_code ec;
        if (pathtext::name_key(rel.back()).ends_with(".py") && !e.is_directory(ec)) files.push_back(PyFile{rel, {}});
    });
    std::sort(files.begin(), files.end(), [](const PyFile& a, const PyFile& b) { return pathtext::component_less(a.rel, b.rel); });
    for (auto& f : files) f.text = pathtext::joined(project_dir, f.rel);
    return files;
}

Value line_finding(const std::string& file, std::int64_t line, std::string_view content) {
    Dict d;
    d.set("file", Value(file));
    d.set("line", Value(line));
    d.set("content", Value(text::strip(content)));
    return Value(std::move(d));
}

// The file's lines, or the reason it has none: text that is not valid UTF-8
// is reported with the line it stops on, and a link that leads nowhere (or in
// a loop) on line 1, so one such file does not end the check. A special file
// (a FIFO, a socket, a device) is not read at all: reading it could block for
// ever or never end.
struct Lines {
    std::vector<std::string> lines;
    std::optional<std::pair<std::int64_t, std::string>> fault;
    bool special = false;
};

Lines read_lines(const PyFile& file) {
    Lines out;
    const stdfs::path path = pathtext::to_fs(file.text);
    std::error_code why, ec;
    const stdfs::file_status st = stdfs::status(path, why);
    if (why && stdfs::is_symlink(stdfs::symlink_status(path, ec))) {
        out.fault = std::make_pair(std::int64_t{1}, "broken link: " + why.message());
        return out;
    }
    if (stdfs::exists(st) && !stdfs::is_regular_file(st)) {
        out.special = true;
        return out;
    }
    std::string raw = fs::read_bytes(path);
    if (auto fault = text::find_utf8_fault(raw)) {
        std::string before = universal_newlines(std::string_view(raw).substr(0, fault->start)) + "x";
        out.fault = std::make_pair(static_cast<std::int64_t>(text::splitlines(before).size()),
                                   "not valid UTF-8: " + text::utf8_fault_message(raw, *fault));
        return out;
    }
    out.lines = text::splitlines(universal_newlines(raw));
    return out;
}

Dict load_env(const std::string& env_path, std::optional<std::string>* parse_error) {
    // A FIFO or device of that name is not read (it could block for ever): no settings.
    std::error_code ec;
    const stdfs::file_status st = stdfs::status(pathtext::to_fs(env_path), ec);
    if (!ec && fs::is_special(st)) return Dict{};
    std::string raw = fs::read_bytes(pathtext::to_fs(env_path));
    naming_file(env_path, [&] { text::check_utf8(raw); });
    Value doc;
    try {
        doc = yaml::safe_load(raw);
    } catch (const YamlError& e) {
        *parse_error = e.what();
        return Dict{};
    }
    // A top level that is not a map holds no settings for these checks.
    if (!truthy(doc) || !doc.is_dict()) return Dict{};
    return doc.as_dict();
}

// `auth` of the document when it is a map (a false value as an empty one).
std::optional<Dict> auth_block(const Dict& doc) {
    const Value* auth = doc.find("auth");
    if (!auth || !truthy(*auth)) return Dict{};
    if (!auth->is_dict()) return std::nullopt;
    return auth->as_dict();
}

std::string auth_type(const Dict& auth) { return text::lower(text::strip(str_or(auth.find("type")))); }

const List* list_entry(const Dict& d, std::string_view key) {
    static const List& empty = *new List();
    const Value* v = d.find(key);
    if (!v || !truthy(*v)) return &empty;
    return v->is_list() ? &v->as_list() : nullptr;
}

Value env_finding(const std::string& file, std::string field, std::string value) {
    Dict d;
    d.set("file", Value(file));
    d.set("field", Value(std::move(field)));
    d.set("value", Value(std::move(value)));
    return Value(std::move(d));
}

Value findings_check(Value findings) {
    Dict d;
    d.set("ok", Value(findings.as_list().empty()));
    d.set("findings", std::move(findings));
    return Value(std::move(d));
}

// ---- report reading (strict: every key the report always holds) --------------

const Value& at(const Value& d, std::string_view key) {
    if (!d.is_dict()) throw TypeError(fmt::format("report section must be a dict, not {}", type_name(d)));
    const Value* v = d.as_dict().find(key);
    if (!v) throw KeyError(std::string(key));
    return *v;
}

const char* ok_word(const Value& section) { return truthy(at(section, "ok")) ? "OK" : "FAIL"; }

std::string one_line_json(const Value& v) {
    json::DumpOptions opts;
    opts.ensure_ascii = false;
    opts.default_str = true;
    return json::dumps(v, opts);
}

}  // namespace

// ---- the single checks ----------------------------------------------------------

std::pair<bool, std::string> detect_pytest_ini(const std::string& project_dir, const std::string& root_dir) {
    const std::string in_project = pathtext::joined(project_dir, {std::string(kPytestIni)});
    for (const std::string& candidate : {in_project, pathtext::joined(root_dir, {std::string(kPytestIni)})}) {
        if (path_exists(candidate)) return {true, candidate};
    }
    return {false, in_project};
}

bool has_test_files(const std::string& project_dir) {
    bool found = false;
    pathtext::walk(pathtext::to_fs(project_dir), [&](const std::vector<std::string>& rel, const stdfs::directory_entry&) {
        const std::string name = pathtext::name_key(rel.back());
        if (!found && name.starts_with("test_") && name.ends_with(".py")) found = true;
    });
    return found;
}

std::vector<std::string> iter_python_files(const std::string& project_dir) {
    std::vector<std::string> out;
    for (auto& f : python_files(project_dir)) out.push_back(std::move(f.text));
    return out;
}

std::vector<std::string> collect_argv(const std::string& python) {
    return {python, "-m", "pytest", "--collect-only", "-q"};
}

Value run_collect(const std::string& cwd, bool has_tests, const std::string& python, const ChildRunner& run_child) {
    Dict d;
    if (!has_tests) {
        d.set("ok", Value(true));
        d.set("skipped", Value(true));
        d.set("cwd", Value(cwd));
        d.set("reason", Value(kSkipReason));
        d.set("returncode", Value());
        d.set("stdout", Value(""));
        d.set("stderr", Value(""));
        return Value(std::move(d));
    }
    const std::vector<std::string> argv = collect_argv(python);
    ChildRun r = run_child(cwd, argv);
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    d.set("ok", Value(r.returncode == 0));
    d.set("cwd", Value(cwd));
    d.set("command", Value(std::move(command)));
    d.set("returncode", Value(r.returncode));
    d.set("stdout", Value(text::strip(universal_newlines(r.out))));
    d.set("stderr", Value(text::strip(universal_newlines(r.err))));
    return Value(std::move(d));
}

Value scan_for_hardcoded_ids(const std::string& project_dir) {
    static const re::Regex& path_id = *new re::Regex(kHardcodedPathIdPattern);
    static const re::Regex& id_assign = *new re::Regex(kHardcodedIdAssignPattern);
    List findings;
    for (const PyFile& f : python_files(project_dir)) {
        Lines lines = read_lines(f);
        if (lines.fault) {
            findings.push_back(line_finding(f.text, lines.fault->first, lines.fault->second));
            continue;
        }
        if (lines.special) continue;
        for (std::size_t i = 0; i < lines.lines.size(); ++i) {
            const std::string& line = lines.lines[i];
            if (path_id.test(line) || id_assign.test(line)) {
                findings.push_back(line_finding(f.text, static_cast<std::int64_t>(i + 1), line));
            }
        }
    }
    return Value(std::move(findings));
}

Value scan_for_response_json_calls(const std::string& project_dir) {
    static const re::Regex& json_call = *new re::Regex(kResponseJsonCallPattern);
    List findings;
    for (const PyFile& f : python_files(project_dir)) {
        const std::string& name = f.rel.back();
        if (name == "conftest.py") continue;
        const bool in_apis = f.rel.size() >= 2 && f.rel.front() == "apis";
        if (!in_apis && !name.starts_with("test_")) continue;
        Lines lines = read_lines(f);
        // An undecodable file or a broken link is reported once, by the hard-coded id scan.
        if (lines.fault || lines.special) continue;
        for (std::size_t i = 0; i < lines.lines.size(); ++i) {
            const std::string& line = lines.lines[i];
            if (line.find(".json(") != std::string::npos && json_call.test(line)) {
                findings.push_back(line_finding(f.text, static_cast<std::int64_t>(i + 1), line));
            }
        }
    }
    return Value(std::move(findings));
}

bool looks_like_credential(std::string_view key, std::string_view value) {
    if (text::strip(value).empty()) return false;
    if (member(safe_secret_placeholders(), value)) return false;
    if (value.starts_with("{") && value.ends_with("}")) return false;
    const std::string k = text::lower(key);
    return member(password_keys(), k) || member(username_keys(), k);
}

// The shared partial display: a first character and the length gave part of
// a short password away; at most the last 4 characters of a long value show.
std::string mask_secret(std::string_view value) { return secrets::shown_part(value); }

Value scan_env_for_secrets(const std::string& project_dir) {
    const std::string env_path = pathtext::joined(project_dir, {std::string(kEnvFile)});
    List findings;
    if (!path_exists(env_path)) return Value(std::move(findings));
    std::optional<std::string> parse_error;
    const Dict doc = load_env(env_path, &parse_error);
    if (parse_error) {
        findings.push_back(env_finding(env_path, "parse_error", *parse_error));
        return Value(std::move(findings));
    }
    const auto auth = auth_block(doc);
    if (!auth) return Value(std::move(findings));

    // Values are shown masked: the report goes to CI logs.
    auto check_entries = [&](const Dict& map, const std::string& prefix, bool skip_role) {
        for (const auto& [key, value] : map) {
            const std::string key_text = str(key);
            if (skip_role && key.is_str() && key.as_str() == "role") continue;
            const std::string value_text = str_or(&value);
            if (looks_like_credential(key_text, value_text)) {
                findings.push_back(env_finding(env_path, prefix + key_text, mask_secret(value_text)));
            }
        }
    };
    if (auth_type(*auth) == "multi_step") {
        if (const List* steps = list_entry(*auth, "steps")) {
            for (std::size_t i = 0; i < steps->size(); ++i) {
                const Value& step = (*steps)[i];
                if (!step.is_dict()) continue;
                const Value* body = step.as_dict().find("body");
                if (!body || !truthy(*body) || !body->is_dict()) continue;
                check_entries(body->as_dict(), fmt::format("auth.steps[{}].body.", i), false);
            }
        }
    }
    if (const List* accounts = list_entry(*auth, "accounts")) {
        for (std::size_t i = 0; i < accounts->size(); ++i) {
            const Value& account = (*accounts)[i];
            if (!account.is_dict()) continue;
            check_entries(account.as_dict(), fmt::format("auth.accounts[{}].", i), true);
        }
    }
    return Value(std::move(findings));
}

Value scan_env_for_unsupported_auth_type(const std::string& project_dir) {
    const std::string env_path = pathtext::joined(project_dir, {std::string(kEnvFile)});
    List findings;
    if (!path_exists(env_path)) return Value(std::move(findings));
    std::optional<std::string> parse_error;
    const Dict doc = load_env(env_path, &parse_error);
    if (parse_error) return Value(std::move(findings));  // reported once, by the credential scan
    const auto auth = auth_block(doc);
    if (!auth) return Value(std::move(findings));
    const std::string type = auth_type(*auth);
    if (member(supported_auth_types(), type)) return Value(std::move(findings));
    Dict d;
    d.set("file", Value(env_path));
    d.set("field", Value("auth.type"));
    d.set("value", Value(type));
    d.set("hint", Value("auth.type=" + str_repr(type) +
                        // The login detection this package has is `zorvat detect-login`
                        // (the /zorvat-detect-login skill is an outside tool).
                        " 不再被 conftest 支持。本版本仅保留 multi_step。重跑 `zorvat detect-login -s <会话 id> --write-env` "
                        "让它产出 multi_step 配置，或手工把 type 改为 multi_step。"));
    findings.push_back(Value(std::move(d)));
    return Value(std::move(findings));
}

// ---- the check ---------------------------------------------------------------------

Value hulvetta(const std::string& project_dir, const std::string& root_dir, const std::string& python,
               const ChildRunner& run_child) {
    auto [ini_found, ini_path] = detect_pytest_ini(project_dir, root_dir);
    Value hardcoded = scan_for_hardcoded_ids(project_dir);
    Value json_calls = scan_for_response_json_calls(project_dir);
    Value secrets = scan_env_for_secrets(project_dir);
    Value auth_types = scan_env_for_unsupported_auth_type(project_dir);
    Value methodology = pernaxe::scan_case_methodology(project_dir);
    const bool has_tests = has_test_files(project_dir);
    Value from_root = run_collect(root_dir, has_tests, python, run_child);
    Value from_project = run_collect(project_dir, has_tests, python, run_child);

    Dict ini;
    ini.set("ok", Value(ini_found));
    ini.set("path", Value(std::move(ini_path)));
    Dict checks;
    checks.set("pytest_ini", Value(std::move(ini)));
    checks.set("collect_from_root", std::move(from_root));
    checks.set("collect_from_project", std::move(from_project));
    checks.set("hardcoded_ids", findings_check(std::move(hardcoded)));
    checks.set("response_json_calls", findings_check(std::move(json_calls)));
    checks.set("env_secrets", findings_check(std::move(secrets)));
    checks.set("supported_auth_type", findings_check(std::move(auth_types)));
    checks.set("case_methodology", std::move(methodology));
    bool ok = true;
    for (const auto& [name, check] : checks) {
        if (!truthy(*check.get("ok"))) {
            ok = false;
            break;
        }
    }
    Dict report;
    report.set("ok", Value(ok));
    report.set("project_dir", Value(project_dir));
    report.set("root_dir", Value(root_dir));
    report.set("checks", Value(std::move(checks)));
    return Value(std::move(report));
}

// ---- the text report -----------------------------------------------------------------

void print_report(const Value& report, std::ostream& out) {
    const Value& checks = at(report, "checks");
    out << "Generated project validation: " << (truthy(at(report, "ok")) ? "PASS" : "FAIL") << "\n";
    out << "  project_dir: " << str(at(report, "project_dir")) << "\n";
    out << "  root_dir:    " << str(at(report, "root_dir")) << "\n";
    const Value& ini = at(checks, "pytest_ini");
    out << "  pytest.ini:  " << (truthy(at(ini, "ok")) ? "OK" : "MISSING") << " -> " << str(at(ini, "path")) << "\n";

    for (auto [key, label] : {std::pair{"collect_from_root", "collect(root)"}, std::pair{"collect_from_project", "collect(project)"}}) {
        const Value& section = at(checks, key);
        const Value* skipped = section.is_dict() ? section.as_dict().find("skipped") : nullptr;
        if (skipped && truthy(*skipped)) {
            const Value* reason = section.as_dict().find("reason");
            out << "  " << label << ": SKIP (" << (reason ? str(*reason) : std::string("empty project")) << ")\n";
            continue;
        }
        const bool ok = truthy(at(section, "ok"));
        out << "  " << label << ": " << (ok ? "OK" : "FAIL") << "\n";
        if (ok) continue;
        for (auto [stream, head] : {std::pair{"stdout", "    stdout: "}, std::pair{"stderr", "    stderr: "}}) {
            const Value& text = at(section, stream);
            if (!truthy(text)) continue;
            out << head << text::prefix_code_points(str(text), kExcerptChars) << "\n";
        }
    }

    auto line_section = [&](const char* key) {
        const Value& section = at(checks, key);
        out << "  " << key << ": " << ok_word(section) << "\n";
        for (const Value& f : at(section, "findings").as_list()) {
            out << "    " << str(at(f, "file")) << ":" << str(at(f, "line")) << " -> " << str(at(f, "content")) << "\n";
        }
        return !at(section, "findings").as_list().empty();
    };
    line_section("hardcoded_ids");
    if (line_section("response_json_calls")) {
        out << "    hint: 直接调 resp.json() 会在响应不是 JSON 时抛 ValueError。\n"
               "          改成走 assert_response(resp, contract, expected, schema) 做断言；\n"
               "          若必须自行解析，`from api_tests.conftest import safe_json` 然后 `safe_json(resp)`。\n";
    }

    const Value& secrets = at(checks, "env_secrets");
    out << "  env_secrets: " << ok_word(secrets) << "\n";
    const List& secret_findings = at(secrets, "findings").as_list();
    for (const Value& f : secret_findings) {
        out << "    " << str(at(f, "file")) << " :: " << str(at(f, "field")) << " -> " << str(at(f, "value")) << "\n";
    }
    if (!secret_findings.empty()) out << "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n";

    const Value& auth = at(checks, "supported_auth_type");
    out << "  supported_auth_type: " << ok_word(auth) << "\n";
    for (const Value& f : at(auth, "findings").as_list()) {
        out << "    " << str(at(f, "file")) << " :: " << str(at(f, "field")) << " = "
            << str_repr(str(at(f, "value"))) << "\n";
        out << "      " << str(at(f, "hint")) << "\n";
    }

    const Value& methodology = at(checks, "case_methodology");
    out << "  case_methodology: " << ok_word(methodology) << "\n";
    for (const char* key : {"duplicate_case_ids", "vague_expectations", "generic_test_data", "missing_negative_cases",
                            "missing_security_cases"}) {
        for (const Value& rec : at(methodology, key).as_list()) out << "    " << key << ": " << one_line_json(rec) << "\n";
    }
    out.flush();
}

int run_command(const std::string& project_dir, const std::string& root_dir, bool as_json, const std::string& python,
                const ChildRunner& run_child, std::ostream& out) {
    // A project directory that is not there is said in one line, not as a
    // report of missing files (C21).
    project_dir::require_directory(project_dir, "--project-dir");
    Value report = hulvetta(project_dir, root_dir, python, run_child);
    if (as_json) {
        out << json::dumps(report, json::kReadable) << "\n";
        out.flush();
    } else {
        print_report(report, out);
    }
    return truthy(*report.get("ok")) ? 0 : 1;
}

}  // namespace zorvat::hulvetta
