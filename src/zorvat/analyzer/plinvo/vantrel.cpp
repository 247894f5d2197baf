// The Vantrel rows: the `vantrel` section of zorvat.yaml, the Chinese step and
// expectation texts, the covering test function and the script's repository path.
#include "zorvat/analyzer/plinvo/internal.hpp"

#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace zorvat::plinvo {

namespace stdfs = std::filesystem;

namespace {

// Searched for in three places in turn by load_vantrel_config.
constexpr const char* kConfigFile = "zorvat.yaml";
// Used when a case's expectation is missing, empty or not a map.
constexpr const char* kDefaultExpectation = "响应符合契约";

// Path.exists(): false for a missing file; other failures to look (a
// parent without search permission) are reported, as the host reports them.
bool config_exists(const stdfs::path& p) {
    // Any existing entry counts, a directory included. Only "no such entry" kinds of error
    // (ENOENT, ENOTDIR, ELOOP, EBADF) mean absent; every other error throws OSError naming the
    // path.
    std::error_code ec;
    const auto st = stdfs::status(p, ec);
    if (ec) {
        const int e = ec.value();
        if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EBADF) return false;
        throw OSError(e, ec.message(), pathtext::from_fs(p));
    }
    return st.type() != stdfs::file_type::not_found;
}

// Key `a` wins when it is truthy, otherwise `b`. When both are falsy or missing the result is "".
std::string first_truthy_text(const Value& map, const char* a, const char* b) {
    if (const Value* v = map.get(a); v && truthy(*v)) return str(*v);
    if (const Value* v = map.get(b); v && truthy(*v)) return str(*v);
    return "";
}

// The pieces of a relative path after `base`, when `path` lies below it.
std::optional<stdfs::path> relative_below(const stdfs::path& path, const stdfs::path& base) {
    // Compares whole components pairwise, so "/ab/c" is not below "/a". "/a/b/c" below "/a" gives
    // "b/c", and a path equal to its base gives an empty path, which posix_text writes as ".".
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    stdfs::path rel;
    for (; p != path.end(); ++p) rel /= *p;
    return rel;
}

// Generic form, so the separators are "/" on every platform; the UTF-8 bytes are copied into a
// std::string.
std::string posix_text(const stdfs::path& p) {
    if (p.empty()) return ".";
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace

// Makes the path absolute, then resolves links with weakly_canonical. If that fails it falls back
// to lexical normalization. Finally it drops "." parts and trailing separators, and an empty
// result becomes ".".
std::string resolve_path(const std::string& p) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(pathtext::to_fs(p), ec);
    if (ec) throw OSError(ec.value(), ec.message(), p);
    stdfs::path resolved = stdfs::weakly_canonical(abs, ec);
    if (ec) resolved = abs.lexically_normal();
    return detail::path_text(detail::pure_path(pathtext::from_fs(resolved)));
}

// The candidates are, in order, the project's parent, the project itself and the working
// directory. The first file that is a mapping with a map-valued `vantrel` section wins. Missing,
// unloadable or empty files, and files without such a section, are skipped; a non-mapping file
// throws. If nothing matches, the result is an empty map.
Value load_vantrel_config(const std::string& project_dir) {
    const stdfs::path project = detail::pure_path(project_dir);
    std::error_code ec;
    const stdfs::path cwd = stdfs::current_path(ec);
    if (ec) throw OSError(ec.value(), ec.message());
    const stdfs::path candidates[] = {detail::parent_of(project) / kConfigFile, project / kConfigFile, cwd / kConfigFile};
    for (const stdfs::path& candidate : candidates) {
        if (!config_exists(candidate)) continue;
        // A broken file is an error naming it, line and column, rather than
        // passed over: the push then said "not configured" and the export
        // wrote rows without the user's settings (C22).
        const std::optional<Value> loaded = yaml::load_file(candidate);
        if (!loaded) continue;
        const Value& data = *loaded;
        if (!truthy(data)) continue;
        if (!data.is_dict()) {
            throw ValueError(pathtext::from_fs(candidate) + " must contain a YAML mapping, not " + type_name(data) + ".");
        }
        const Value* section = data.get("vantrel");
        // A `vantrel` key that is not a map does not stop the search; the next candidate is tried.
        if (section && section->is_dict()) return *section;
    }
    return Value::dict();
}

std::string vantrel_feature_uri(const Value& config) {
    return first_truthy_text(config, "default_feature_uri", "feature_uri");
}

// Turns an expectation map into one phrase per recognized key, in the table's order, joined by a
// full-width semicolon. For example {"status_code": 200, "code": 0} yields two phrases. A map with
// none of these keys falls back to its masked sorted one-line JSON.
std::string expected_to_nl(const Value& expected_value) {
    if (!expected_value.is_dict() || expected_value.as_dict().empty()) return kDefaultExpectation;
    // A token the response should hold is shown masked (P20).
    const Value expected = detail::shown(expected_value);
    struct Rule {
        const char* key;
        const char* before;
        const char* after;
        bool repr_form;
    };
    static constexpr Rule kPresent[] = {
        {"status_code", "HTTP 状态码等于 ", "", false},
        {"status_code_not", "HTTP 状态码不等于 ", "", false},
        {"status_code_in", "HTTP 状态码在 ", " 之中", false},
        {"status_code_not_in", "HTTP 状态码不在 ", " 之中", false},
        {"code", "业务码等于 ", "", false},
        {"code_not", "业务码不等于 ", "", false},
        {"data", "data 字段等于 ", "", true},
    };
    std::vector<std::string> parts;
    auto present = [&](const Rule& r) {
        // A key yields a phrase whenever it is present, even with a falsy value such as code 0.
        if (const Value* v = expected.get(r.key)) {
            parts.push_back(std::string(r.before) + (r.repr_form ? repr(*v) : str(*v)) + r.after);
        }
    };
    for (const Rule& r : kPresent) present(r);
    // data_truthy and skip_schema count only when truthy. body_contains counts whenever it is
    // present, and is shown through repr like `data`.
    if (truthy(expected.get_or_none("data_truthy"))) parts.emplace_back("data 字段非空");
    if (const Value* v = expected.get("body_contains")) parts.push_back("响应体包含 " + repr(*v));
    if (truthy(expected.get_or_none("skip_schema"))) parts.emplace_back("（跳过 schema 结构校验）");
    if (parts.empty()) return one_line_json(expected);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "；";
        out += parts[i];
    }
    return out;
}

// The script sits two levels above the case's source file: "api/users/testdata/login.yaml" with
// suite "login" gives "api/users/test_login.py". Without a source file the script is placed under
// the module's path. When suite is falsy, the source file's stem is used instead.
std::string script_file_from_case(const Value& c) {
    const stdfs::path source = detail::pure_path(str_or(c.get("source_file")));
    const std::string suite = truthy(c.get_or_none("suite")) ? str(*c.get("suite")) : pathtext::from_fs(source.stem());
    const stdfs::path file = pathtext::to_fs("test_" + suite + ".py");
    if (!source.filename().empty()) return pathtext::from_fs(detail::parent_of(detail::parent_of(source)) / file);
    const std::string module = str_or(c.get("module"));
    return pathtext::from_fs(detail::pure_path(module) / file);
}

// The script's functions are sorted, both for binary search and so that the fallback is the
// alphabetically first name. An unauthenticated case prefers base_unauth and then base. A missing
// requires_auth counts as authenticated. For suite "login", authenticated, with known {test_x},
// the result is test_x.
std::string interface_name_from_case(const Value& c, const ScriptFunctions& functions) {
    const std::string suite = text::strip(str_or(c.get("suite")));
    const std::string base = suite.empty() ? "test_case" : "test_" + suite;
    const std::string unauth = base + "_unauth";
    std::vector<std::string> known = functions(script_file_from_case(c));
    std::sort(known.begin(), known.end());
    auto is_known = [&](const std::string& name) { return std::binary_search(known.begin(), known.end(), name); };
    const Value* auth = c.get("requires_auth");
    const bool requires_auth = !auth || truthy(*auth);
    if (!requires_auth && is_known(unauth)) return unauth;
    if (is_known(base)) return base;
    if (!requires_auth) return unauth;
    for (const std::string& name : known) {
        if (name != unauth) return name;
    }
    return base;
}

namespace {

// Resolved paths of one row build: every case of a suite names the same
// script and every case the same base, and resolving walks the file system.
using ResolveCache = std::unordered_map<std::string, std::string>;

// Keyed by the input text. A null cache resolves on every call.
std::string resolve_cached(const std::string& p, ResolveCache* cache) {
    if (!cache) return resolve_path(p);
    auto it = cache->find(p);
    if (it == cache->end()) it = cache->emplace(p, resolve_path(p)).first;
    return it->second;
}

// Both paths are resolved before comparing. A path not below base, or one whose resolution throws
// OSError, is returned as its own dotless text with "/" separators.
std::string relative_posix_path_cached(const std::string& path, const std::string& base, ResolveCache* cache) {
    try {
        const stdfs::path p = pathtext::to_fs(resolve_cached(path, cache));
        const stdfs::path b = pathtext::to_fs(resolve_cached(base, cache));
        if (auto rel = relative_below(p, b)) return posix_text(*rel);
    } catch (const OSError&) {
        // a path that cannot be resolved is used as it is
    }
    return posix_text(detail::pure_path(path));
}

std::string svn_script_path_cached(const Value& c, const std::string& project_dir, const Value& config,
                                   ResolveCache* cache) {
    // The base is the project's parent, so a path below the project keeps the project folder's
    // name as its first part.
    const std::string parent = detail::path_text(detail::parent_of(detail::pure_path(project_dir)));
    const std::string rel = relative_posix_path_cached(script_file_from_case(c), parent, cache);
    const std::string prefix = text::strip(first_truthy_text(config, "svn_script_path_prefix", "script_path_prefix"));
    if (prefix.empty()) return rel;
    // Trailing separators are stripped from the prefix and leading slashes from the path, so
    // exactly one "/" joins them: "trunk/" plus "proj/a.py" gives "trunk/proj/a.py".
    return text::rstrip(prefix, "/\\") + "/" + text::lstrip(rel, "/");
}

}  // namespace

std::string relative_posix_path(const std::string& path, const std::string& base) {
    return relative_posix_path_cached(path, base, nullptr);
}

std::string svn_script_path_from_case(const Value& c, const std::string& project_dir, const Value& config) {
    return svn_script_path_cached(c, project_dir, config, nullptr);
}

// By default three numbered lines: preconditions, the call, and its masked params and body. A
// non-empty list under raw_case's test_steps (if truthy) or steps replaces all three lines, each
// item masked and numbered from 1. Lines are joined by "\n" with no trailing newline.
std::string steps_from_case_detailed(const Value& c) {
    std::vector<std::string> lines;
    lines.push_back("1. 准备前置：" + preconditions_from_case(c));
    lines.push_back("2. 调用接口 " + str(c.at("module")) + "/" + str(c.at("suite")));
    std::vector<std::string> args;
    if (truthy(c.get_or_none("params"))) args.push_back("params=" + one_line_json(detail::shown(*c.get("params"))));
    if (truthy(c.get_or_none("body"))) args.push_back("body=" + one_line_json(detail::shown(*c.get("body"))));
    if (args.empty()) {
        lines.emplace_back("3. 不携带额外参数");
    } else {
        std::string joined;
        for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "；" : "") + args[i];
        lines.push_back("3. 携带参数：" + joined);
    }
    const Value& raw = detail::raw_case_of(c);
    const Value* own = truthy(raw.get_or_none("test_steps")) ? raw.get("test_steps") : raw.get("steps");
    if (own && own->is_list() && !own->as_list().empty()) {
        lines.clear();
        std::size_t n = 0;
        for (const Value& item : own->as_list())
            lines.push_back(std::to_string(++n) + ". " + str(detail::shown(item)));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

VantrelRows build_vantrel_rows(const std::string& project_dir, const ScriptFunctions& functions) {
    const List cases = detail::read_cases(project_dir);
    const Value config = load_vantrel_config(project_dir);
    VantrelRows out;
    const Value* configured = config.get("columns");
    // A configured non-empty column list replaces the eight default columns. Unknown names and
    // non-text scalars get empty cells.
    if (configured && configured->is_list() && !configured->as_list().empty()) {
        out.columns = configured->as_list();
    } else {
        out.columns.assign(std::begin(kVantrelHeaders), std::end(kVantrelHeaders));
    }
    const Value feature(vantrel_feature_uri(config));
    static const Value& empty_map = *new Value(Value::dict());
    // Lives for one build only, so cases that share a script or base resolve them once.
    ResolveCache resolved;
    out.rows.reserve(cases.size());
    for (const Value& c : cases) {
        // Every cell is made, in this order, whatever the columns ask for.
        Value step(steps_from_case_detailed(c));
        const Value* expected = c.get("expected");
        Value expect(expected_to_nl(expected && truthy(*expected) ? *expected : empty_map));
        Value svn(svn_script_path_cached(c, project_dir, config, &resolved));
        Value interface(interface_name_from_case(c, functions));
        const Value name = detail::title_of(c);
        const Value& number = c.at("export_id");
        Value preparation(preconditions_from_case(c));
        List row;
        row.reserve(out.columns.size());
        for (const Value& col : out.columns) {
            // Container column names throw TypeError before any cell of the row is added.
            if (col.is_list() || col.is_tuple() || col.is_dict()) {
                throw TypeError("unhashable type: '" + type_name(col) + "'");
            }
            const std::string_view n = col.is_str() ? std::string_view(col.as_str()) : std::string_view();
            if (n == "expectOutput") row.push_back(expect);
            else if (n == "featureUri") row.push_back(feature);
            else if (n == "interfaceName") row.push_back(interface);
            else if (n == "name") row.push_back(name);
            else if (n == "number") row.push_back(number);
            else if (n == "preparation") row.push_back(preparation);
            else if (n == "svnScriptPath") row.push_back(svn);
            else if (n == "testStep") row.push_back(step);
            else row.emplace_back("");
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

// A byte order mark, then the header record, then one record per case, with the same quoting rules
// as the CSV page.
std::string format_cases_as_vantrel_csv(const std::string& project_dir, const ScriptFunctions& functions) {
    const VantrelRows rows = build_vantrel_rows(project_dir, functions);
    std::string out = "\xEF\xBB\xBF";
    append_csv_record(out, rows.columns);
    for (const List& row : rows.rows) append_csv_record(out, row);
    return out;
}

List build_vantrel_payload(const std::string& project_dir, const ScriptFunctions& functions) {
    // What the gate masks in the cases' data (a login body's password) is masked wherever
    // it stands again in the rows the push shows and sends: a title, a step (D55).
    secrets::KnownValues known;
    // The learning scope covers only the row build; it is reset before masking, so masking uses
    // the values already learnt.
    std::optional<secrets::Learning> learning(std::in_place, known);
    const VantrelRows rows = build_vantrel_rows(project_dir, functions);
    learning.reset();
    List out;
    out.reserve(rows.rows.size());
    for (const List& row : rows.rows) {
        Dict d;
        for (std::size_t i = 0; i < row.size(); ++i) d.set(rows.columns[i], row[i]);
        Value shown(std::move(d));
        // Every string in the row map is masked against the values learnt, catching a secret
        // repeated in a title or a step.
        known.mask_strings(shown);
        out.push_back(std::move(shown));
    }
    return out;
}

}  // namespace zorvat::plinvo
