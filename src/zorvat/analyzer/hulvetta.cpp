#include "zorvat/analyzer/hulvetta.hpp"
#include "zorvat/analyzer/hulvetta_internal.hpp"

#include "zorvat/analyzer/project_dir.hpp"
#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/analyzer/tessurm/tessurm.hpp"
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
#include <cstdio>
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

// A YAML parser's report in one line: its last problem and the place of its
// last mark ("expected ',' or ']', but got '<stream end>' (line 3, column 1)"),
// as a command's error line gives it (C22). The report itself spans several
// lines and quotes "<unicode string>", which tells the user nothing.
std::string one_line_problem(const std::string& message, std::int64_t* line = nullptr, std::int64_t* column = nullptr) {
    std::string head;
    for (const std::string& l : text::splitlines(message)) {
        if (!text::strip(l).empty() && !l.starts_with(" ")) head = text::strip(l);
    }
    if (head.empty()) head = text::strip(message);
    std::int64_t at_line = 0, at_column = 0;
    for (std::size_t pos = message.find("line "); pos != std::string::npos; pos = message.find("line ", pos + 1)) {
        long long l = 0, c = 0;
        int used = 0;
        if (std::sscanf(message.c_str() + pos, "line %lld, column %lld%n", &l, &c, &used) == 2 && used > 0) {
            at_line = l;
            at_column = c;
        }
    }
    if (line) *line = at_line;
    if (column) *column = at_column;
    return at_line > 0 ? fmt::format("{} (line {}, column {})", head, at_line, at_column) : head;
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
    if (member(password_keys(), k) || member(username_keys(), k)) return true;
    // The fields the login detection writes into env.yaml, whatever their spelling
    // (j_password, userPass, loginName): read by the same words, or the scan misses them (C53).
    return tessurm::password_field_name(key) || tessurm::user_field_name(key);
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

// ---- files the check cannot read --------------------------------------------------
//
// A project file that cannot be read (not UTF-8, not YAML, not INI as pytest
// reads it, not of a catalog's shape) is one line naming the file, line and
// column in the form of C22, and the checks that need it are marked not run,
// never OK: a broken env.yaml is no plaintext credential, and an auth type
// check that read nothing passed nothing (docs/DECISIONS.md, P21, P22).

namespace {

struct Unreadable {
    std::string file;
    std::string problem;  // one line, with "(line L, column C)" when the place is known
    std::int64_t line = 0;
    std::int64_t column = 0;
};

// Line and column (from 1, in code points) of a byte offset of `raw`, its
// lines counted as the host's text mode counts them.
std::pair<std::int64_t, std::int64_t> place_of(const std::string& raw, std::size_t offset) {
    const std::string before = universal_newlines(std::string_view(raw).substr(0, offset)) + "x";
    const std::vector<std::string> lines = text::splitlines(before);
    const std::string& last = lines.back();
    // The last line holds the marker "x": what stands before it are the code points of the line
    // up to the fault (the bytes up to a fault are valid UTF-8).
    return {static_cast<std::int64_t>(lines.size()), static_cast<std::int64_t>(text::length(last))};
}

std::optional<Unreadable> utf8_problem(const std::string& file, const std::string& raw) {
    const auto fault = text::find_utf8_fault(raw);
    if (!fault) return std::nullopt;
    auto [line, column] = place_of(raw, fault->start);
    const std::string why = text::utf8_fault_message(raw, *fault);
    return Unreadable{file, fmt::format("not valid UTF-8: {} (line {}, column {})", why, line, column), line, column};
}

// What stops an existing, regular file from being read at all (permission, a
// loop of links), as the host says it.
std::optional<Unreadable> read_raw(const std::string& file, std::string& raw) {
    try {
        raw = fs::read_bytes(pathtext::to_fs(file));
    } catch (const OSError& e) {
        return Unreadable{file, e.strerror};
    }
    return std::nullopt;
}

bool readable_kind(const std::string& file) {
    std::error_code ec;
    const stdfs::file_status st = stdfs::status(pathtext::to_fs(file), ec);
    return !ec && stdfs::exists(st) && !fs::is_special(st);
}

// env.yaml as the two env checks read it.
std::optional<Unreadable> env_problem(const std::string& project_dir) {
    const std::string file = pathtext::joined(project_dir, {std::string(kEnvFile)});
    if (!readable_kind(file)) return std::nullopt;
    std::string raw;
    if (auto fault = read_raw(file, raw)) return fault;
    if (auto fault = utf8_problem(file, raw)) return fault;
    try {
        yaml::safe_load(raw);
    } catch (const YamlError& e) {
        Unreadable u{file, ""};
        u.problem = one_line_problem(e.what(), &u.line, &u.column);
        return u;
    }
    return std::nullopt;
}

// The first fault pytest's INI reader (iniconfig) finds in `text`, decoded
// text with universal line ends: its line (from 1) and message. Line faults
// come first, in line order; then a value before any section and duplicate
// sections or names, in line order, as the reader's two passes find them.
std::optional<std::pair<std::int64_t, std::string>> ini_fault(const std::string& text_) {
    struct Token {
        std::int64_t line;
        bool in_section;
        std::string section;
        std::optional<std::string> name;  // none: a section header
    };
    std::vector<Token> tokens;
    std::optional<std::string> section;
    const std::vector<std::string> lines = text::splitlines(text_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i + 1);
        const std::string stripped_left = text::lstrip(lines[i]);
        // Blank and comment lines (a first character "#" or ";").
        if (stripped_left.empty() || stripped_left[0] == '#' || stripped_left[0] == ';') continue;
        const std::string line = text::rstrip(lines[i]);
        bool continuation = false;
        if (line[0] == '[') {
            std::string cut = line;
            for (char c : {'#', ';'}) cut = text::rstrip(cut.substr(0, cut.find(c)));
            if (!cut.empty() && cut.back() == ']') {
                std::string name = cut.substr(1, cut.size() - 2);
                if (name.empty()) return std::make_pair(n, std::string("empty section name"));
                section = name;
                tokens.push_back(Token{n, true, name, std::nullopt});
                continue;
            }
            continuation = true;
        } else {
            std::size_t pos = 0;
            continuation = text::is_space(text::next_code_point(line, pos));
        }
        if (continuation) {
            if (tokens.empty() || !tokens.back().name)
                return std::make_pair(n, std::string("unexpected value continuation"));
            continue;
        }
        std::size_t eq = line.find('=');
        std::string name;
        if (eq != std::string::npos && line.substr(0, eq).find(':') == std::string::npos) {
            name = line.substr(0, eq);
        } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
            name = line.substr(0, colon);
        } else {
            return std::make_pair(n, "unexpected line: " + str_repr(line));
        }
        tokens.push_back(Token{n, section.has_value(), section.value_or(""), text::strip(name)});
    }
    std::vector<std::string> sections;
    std::vector<std::pair<std::string, std::string>> names;
    for (const Token& tok : tokens) {
        if (!tok.in_section) return std::make_pair(tok.line, std::string("no section header defined"));
        if (!tok.name) {
            if (member(sections, tok.section))
                return std::make_pair(tok.line, "duplicate section " + str_repr(tok.section));
            sections.push_back(tok.section);
        } else {
            const auto key = std::make_pair(tok.section, *tok.name);
            if (std::find(names.begin(), names.end(), key) != names.end())
                return std::make_pair(tok.line, "duplicate name " + str_repr(*tok.name));
            names.push_back(key);
        }
    }
    return std::nullopt;
}

std::optional<Unreadable> ini_problem(const std::string& file) {
    if (!readable_kind(file)) return std::nullopt;
    std::string raw;
    if (auto fault = read_raw(file, raw)) return fault;
    if (auto fault = utf8_problem(file, raw)) return fault;
    if (auto fault = ini_fault(universal_newlines(raw))) {
        return Unreadable{file, fmt::format("{} (line {}, column 1)", fault->second, fault->first), fault->first, 1};
    }
    return std::nullopt;
}

// A catalog as the case load reads it (its error kinds: OSError, decoding,
// YAML, and the ValueError of a catalog that is not a list of maps).
std::optional<Unreadable> catalog_problem(const pernaxe::CatalogFile& catalog) {
    std::string raw;
    if (auto fault = read_raw(catalog.text, raw)) return fault;
    if (auto fault = utf8_problem(catalog.text, raw)) return fault;
    Value doc;
    try {
        doc = yaml::safe_load(raw);
    } catch (const YamlError& e) {
        Unreadable u{catalog.text, ""};
        u.problem = one_line_problem(e.what(), &u.line, &u.column);
        return u;
    }
    if (!truthy(doc)) return std::nullopt;
    if (!doc.is_list()) return Unreadable{catalog.text, "must contain a YAML list of cases"};
    const List& cases = doc.as_list();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].is_dict()) return Unreadable{catalog.text, fmt::format("case #{} must be a mapping", i + 1)};
    }
    return std::nullopt;
}

std::string reason_of(const Unreadable& u) { return "cannot read " + u.file; }

Value unreadable_value(const Unreadable& u) {
    Dict d;
    d.set("file", Value(u.file));
    d.set("line", u.line > 0 ? Value(u.line) : Value());
    d.set("column", u.column > 0 ? Value(u.column) : Value());
    d.set("problem", Value(u.problem));
    return Value(std::move(d));
}

// A check that needs a file the check could not read: not run, and not ok.
Value not_run(const std::string& reason, Dict fields = {}) {
    Dict d;
    d.set("ok", Value(false));
    d.set("not_run", Value(true));
    d.set("reason", Value(reason));
    for (auto& [k, v] : fields) d.set(k, v);
    return Value(std::move(d));
}

bool is_not_run(const Value& section) {
    const Value* v = section.is_dict() ? section.as_dict().find("not_run") : nullptr;
    return v && truthy(*v);
}

// The pytest.ini the collection run in `cwd` reads, of the two the check
// knows: the folder's own, else (for the project folder) the root's when the
// root holds the project.
std::string ini_for(const std::string& cwd, const std::string& root_dir, const std::string& project_dir) {
    const std::string own = pathtext::joined(cwd, {std::string(kPytestIni)});
    if (path_exists(own) || cwd != project_dir) return own;
    const std::string root_ini = pathtext::joined(root_dir, {std::string(kPytestIni)});
    const stdfs::path rel = pathtext::to_fs(project_dir).lexically_relative(pathtext::to_fs(root_dir));
    const bool below = !rel.empty() && *rel.begin() != "..";
    return below ? root_ini : own;
}

}  // namespace

// ---- the check ---------------------------------------------------------------------

Value hulvetta(const std::string& project_dir, const std::string& root_dir, const std::string& python,
               const ChildRunner& run_child) {
    auto [ini_found, ini_path] = detect_pytest_ini(project_dir, root_dir);
    std::vector<Unreadable> unreadable;
    auto note = [&](const std::optional<Unreadable>& u) {
        if (!u) return;
        for (const Unreadable& seen : unreadable) {
            if (seen.file == u->file) return;
        }
        unreadable.push_back(*u);
    };
    auto ini_fault_of = [&](const std::string& file) {
        std::optional<Unreadable> u = ini_problem(file);
        note(u);
        return u;
    };
    const std::optional<Unreadable> found_ini_fault = ini_found ? ini_fault_of(ini_path) : std::nullopt;
    Value hardcoded = scan_for_hardcoded_ids(project_dir);
    Value json_calls = scan_for_response_json_calls(project_dir);
    const std::optional<Unreadable> env_fault = env_problem(project_dir);
    note(env_fault);
    auto env_not_run = [&] {
        Dict nothing_found;
        nothing_found.set("findings", Value(List{}));
        return not_run(reason_of(*env_fault), std::move(nothing_found));
    };
    Value secrets = env_fault ? env_not_run() : findings_check(scan_env_for_secrets(project_dir));
    Value auth_types = env_fault ? env_not_run() : findings_check(scan_env_for_unsupported_auth_type(project_dir));
    Value methodology;
    try {
        methodology = pernaxe::scan_case_methodology(project_dir);
    } catch (const Error&) {
        // Every catalog the case load cannot read is named, not only the first.
        std::vector<Unreadable> catalogs;
        for (const pernaxe::CatalogFile& catalog : pernaxe::iter_testdata_files(project_dir)) {
            if (!readable_kind(catalog.text)) continue;
            if (std::optional<Unreadable> u = catalog_problem(catalog)) catalogs.push_back(*u);
        }
        if (catalogs.empty()) throw;  // not a catalog's fault: the check's own failure
        for (const Unreadable& u : catalogs) note(u);
        methodology = not_run(catalogs.size() == 1 ? reason_of(catalogs.front())
                                                   : fmt::format("cannot read {} testdata catalogs", catalogs.size()));
    }
    const bool has_tests = has_test_files(project_dir);
    auto collect = [&](const std::string& cwd) {
        if (has_tests) {
            if (auto fault = ini_fault_of(ini_for(cwd, root_dir, project_dir))) {
                Dict where;
                where.set("cwd", Value(cwd));
                return not_run(reason_of(*fault), std::move(where));
            }
        }
        return run_collect(cwd, has_tests, python, run_child);
    };
    Value from_root = collect(root_dir);
    Value from_project = collect(project_dir);

    Dict ini;
    ini.set("ok", Value(ini_found && !found_ini_fault));
    ini.set("path", Value(std::move(ini_path)));
    if (found_ini_fault) ini.set("problem", Value(found_ini_fault->problem));
    Dict checks;
    checks.set("pytest_ini", Value(std::move(ini)));
    checks.set("collect_from_root", std::move(from_root));
    checks.set("collect_from_project", std::move(from_project));
    checks.set("hardcoded_ids", findings_check(std::move(hardcoded)));
    checks.set("response_json_calls", findings_check(std::move(json_calls)));
    checks.set("env_secrets", std::move(secrets));
    checks.set("supported_auth_type", std::move(auth_types));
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
    if (!unreadable.empty()) {
        List files;
        for (const Unreadable& u : unreadable) files.push_back(unreadable_value(u));
        report.set("unreadable", Value(std::move(files)));
    }
    return Value(std::move(report));
}

// ---- the text report -----------------------------------------------------------------

void print_report(const Value& report, std::ostream& out) {
    const Value& checks = at(report, "checks");
    out << "Generated project validation: " << (truthy(at(report, "ok")) ? "PASS" : "FAIL") << "\n";
    out << "  project_dir: " << str(at(report, "project_dir")) << "\n";
    out << "  root_dir:    " << str(at(report, "root_dir")) << "\n";
    // Each file the check could not read, in one line (C22's form); the
    // checks that needed it say "NOT RUN" below.
    if (const Value* files = report.is_dict() ? report.as_dict().find("unreadable") : nullptr) {
        for (const Value& u : files->as_list()) {
            out << "  cannot read: " << str(at(u, "problem")) << ": " << str(at(u, "file")) << "\n";
        }
    }
    const Value& ini = at(checks, "pytest_ini");
    const Value* ini_problem = ini.is_dict() ? ini.as_dict().find("problem") : nullptr;
    out << "  pytest.ini:  " << (truthy(at(ini, "ok")) ? "OK" : ini_problem ? "UNREADABLE" : "MISSING") << " -> "
        << str(at(ini, "path")) << "\n";
    auto not_run_line = [&](std::string_view label, const Value& section) {
        if (!is_not_run(section)) return false;
        out << "  " << label << ": NOT RUN (" << str(at(section, "reason")) << ")\n";
        return true;
    };

    for (auto [key, label] : {std::pair{"collect_from_root", "collect(root)"}, std::pair{"collect_from_project", "collect(project)"}}) {
        const Value& section = at(checks, key);
        if (not_run_line(label, section)) continue;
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
    if (!not_run_line("env_secrets", secrets)) {
        out << "  env_secrets: " << ok_word(secrets) << "\n";
        const List& secret_findings = at(secrets, "findings").as_list();
        for (const Value& f : secret_findings) {
            out << "    " << str(at(f, "file")) << " :: " << str(at(f, "field")) << " -> " << str(at(f, "value"))
                << "\n";
        }
        if (!secret_findings.empty())
            out << "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n";
    }

    const Value& auth = at(checks, "supported_auth_type");
    if (!not_run_line("supported_auth_type", auth)) {
        out << "  supported_auth_type: " << ok_word(auth) << "\n";
        for (const Value& f : at(auth, "findings").as_list()) {
            out << "    " << str(at(f, "file")) << " :: " << str(at(f, "field")) << " = "
                << str_repr(str(at(f, "value"))) << "\n";
            out << "      " << str(at(f, "hint")) << "\n";
        }
    }

    const Value& methodology = at(checks, "case_methodology");
    if (!not_run_line("case_methodology", methodology)) {
        out << "  case_methodology: " << ok_word(methodology) << "\n";
        for (const char* key : {"duplicate_case_ids", "vague_expectations", "generic_test_data",
                                "missing_negative_cases", "missing_security_cases"}) {
            for (const Value& rec : at(methodology, key).as_list())
                out << "    " << key << ": " << one_line_json(rec) << "\n";
        }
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
