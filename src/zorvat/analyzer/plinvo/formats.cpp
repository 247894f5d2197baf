// The JSON export document and the markdown, CSV and summary pages.
#include "zorvat/base/cancel.hpp"
#include "zorvat/analyzer/plinvo/internal.hpp"

#include "zorvat/analyzer/pernaxe.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace zorvat::plinvo {

namespace {


// A cell of a case that may be absent: its printed form, or the empty text
// when it is missing or not truthy.
std::string cell_or_empty(const Value& c, const char* key) {
    // A value that is present but not truthy (0, false, an empty text or map) gives the empty
    // text, just as a missing key does; for example a `test_type` of 0 prints as "".
    const Value* v = c.get(key);
    return v && truthy(*v) ? str(*v) : std::string();
}

// The case's `expected` when it is present and truthy, otherwise one shared empty map. That map is
// allocated once and never destroyed, so the reference returned stays valid for the whole run.
const Value& expected_of(const Value& c) {
    static const Value& empty = *new Value(Value::dict());
    const Value* v = c.get("expected");
    return v && truthy(*v) ? *v : empty;
}

// The Expected cell of the CSV and summary pages; they need a map, and the
// error names the case so that the catalog entry can be found.
std::string expected_cell(const Value& c) {
    // A falsy `expected` arrives here as the empty map, passes the map check and prints as the
    // empty text. A truthy list or text throws, naming `source_file` and `export_id`, or empty
    // texts where those are absent.
    const Value& e = expected_of(c);
    if (!e.is_dict()) {
        throw TypeError(cell_or_empty(c, "source_file") + ": " + cell_or_empty(c, "export_id") +
                        ": 'expected' must be a mapping for this format, not " + type_name(e));
    }
    return expected_as_text(e);
}

// Every line, the last one included, ends with "\n", and an empty vector gives "". For example
// {"a", "bc"} reserves 1 + 2 + 3 = 6 bytes and returns "a\nbc\n".
std::string join_lines(const std::vector<std::string>& lines) {
    std::size_t size = 1;
    for (const auto& l : lines) size += l.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// A count line of the summary tables: "| name | count |".
std::string count_line(const std::string& name, std::size_t count) {
    return "| " + name + " | " + std::to_string(count) + " |";
}

// Builds one entry per case in a fixed key order: id, module, suite, title, test_type,
// requires_auth, expected, params, body. `at` requires export_id, module, suite, test_type and
// requires_auth in every case. Absent params or body become null. Recorded values are masked
// through `shown`.
Value document_of(List cases, Value summary) {
    List entries;
    entries.reserve(cases.size());
    unsigned long long rounds = 0;
    for (const Value& c : cases) {
        cancel::check_every(++rounds, 256);  // the caller's Ctrl+C
        Dict e;
        e.reserve(9);
        e.set("id", c.at("export_id"));
        e.set("module", c.at("module"));
        e.set("suite", c.at("suite"));
        e.set("title", detail::title_of(c));
        e.set("test_type", c.at("test_type"));
        // Stored as a plain boolean, whatever truthy value the catalog held.
        e.set("requires_auth", truthy(c.at("requires_auth")));
        // The export shows the recorded values masked; the catalog keeps them (P20).
        e.set("expected", detail::shown(expected_of(c)));
        const Value* params = c.get("params");
        const Value* body = c.get("body");
        e.set("params", params ? detail::shown(*params) : Value());
        e.set("body", body ? detail::shown(*body) : Value());
        entries.push_back(Value(std::move(e)));
    }
    Dict doc;
    doc.set("summary", std::move(summary));
    doc.set("cases", Value(std::move(entries)));
    return Value(std::move(doc));
}

}  // namespace

namespace detail {

// The loaded project value must be a list. Its elements are moved out rather than copied.
List read_cases(const std::string& project_dir) {
    Value cases = pernaxe::load_project_cases(project_dir);
    return std::move(cases.as_list_mut());
}

Value summarize_cases(const List& cases) { return pernaxe::summarize_project_cases(cases); }

}  // namespace detail

// A text field is used by reference, null becomes the empty text, and any other field is printed
// with `str`. Quoting doubles inner quotes, so a"b is written as "a""b". Fields are joined by
// commas with no trailing comma.
void append_csv_record(std::string& out, const List& fields) {
    bool first = true;
    for (const Value& f : fields) {
        if (!first) out += ',';
        first = false;
        // Filled only for fields that are neither text nor null, so text cells are not copied.
        const std::string owned = f.is_str() ? std::string() : (f.is_none() ? std::string() : str(f));
        const std::string& cell = f.is_str() ? f.as_str() : owned;
        // A record of one empty field is written as "" so that it is not read as an empty line.
        const bool lone_empty = fields.size() == 1 && cell.empty();
        if (lone_empty || cell.find_first_of(",\"\r\n") != std::string::npos) {
            out += '"';
            for (char ch : cell) {
                if (ch == '"') out += '"';
                out += ch;
            }
            out += '"';
        } else {
            out += cell;
        }
    }
    out += '\n';
}

// The summary is computed from the same list before the list is moved into the document, so both
// describe one read.
Value format_cases_as_json(const std::string& project_dir) {
    List cases = detail::read_cases(project_dir);
    Value summary = detail::summarize_cases(cases);
    return document_of(std::move(cases), std::move(summary));
}

// Built from the JSON document, so ids, titles and expectations are already masked. The `modules`
// summary value must be a map, and an empty one prints "none". Each row puts the expectation in
// backticks as one sorted line of JSON.
std::string format_cases_as_markdown(const std::string& project_dir) {
    const Value doc = format_cases_as_json(project_dir);
    const Value& summary = *doc.get("summary");
    std::vector<std::string> lines = {"# Generated Test Cases", ""};
    lines.push_back("- Total cases: " + str(summary.at("total_cases")));
    std::string modules;
    const Value& module_counts = summary.at("modules");
    for (const auto& [name, count] : module_counts.as_dict()) {
        if (!modules.empty()) modules += ", ";
        modules += str(name) + " (" + str(count) + ")";
    }
    lines.push_back("- Modules: " + (modules.empty() ? std::string("none") : modules));
    lines.push_back("");
    lines.push_back("| Case ID | Title | Module | Type | Auth | Expected |");
    lines.push_back("| --- | --- | --- | --- | --- | --- |");
    for (const Value& e : doc.get("cases")->as_list()) {
        lines.push_back("| " + str(*e.get("id")) + " | " + str(*e.get("title")) + " | " +
                        str(*e.get("module")) + " | " + str(*e.get("test_type")) + " | " +
                        detail::auth_label(e) + " | `" + one_line_json(*e.get("expected")) + "` |");
    }
    return join_lines(lines);
}

std::string format_cases_as_csv(const std::string& project_dir) {
    const List cases = detail::read_cases(project_dir);
    // The UTF-8 byte order mark, so spreadsheet programs read the file as UTF-8.
    std::string out = "\xEF\xBB\xBF";
    List header(std::begin(kCsvHeaders), std::end(kCsvHeaders));
    append_csv_record(out, header);
    unsigned long long rounds = 0;
    for (const Value& c : cases) {
        cancel::check_every(++rounds, 256);  // the caller's Ctrl+C
        List row;
        // Eleven cells, in the order of kCsvHeaders.
        row.reserve(11);
        row.emplace_back(str(c.at("export_id")));
        row.emplace_back(str(detail::title_of(c)));
        row.emplace_back(str(c.at("module")));
        row.emplace_back(str(c.at("suite")));
        // The priority from `raw_case`, upper-cased, or one derived from test_type. The same rule
        // is used for the summary's counts.
        row.emplace_back(priority_from_case(c));
        row.emplace_back(cell_or_empty(c, "test_type"));
        row.emplace_back(detail::auth_label(c));
        row.emplace_back(preconditions_from_case(c));
        row.emplace_back(steps_from_case(c));
        // Can throw TypeError for a truthy non-map `expected`, which stops the whole export.
        row.emplace_back(expected_cell(c));
        row.emplace_back(cell_or_empty(c, "source_file"));
        append_csv_record(out, row);
    }
    return out;
}

std::string format_cases_as_summary(const std::string& project_dir) {
    const List cases = detail::read_cases(project_dir);
    // std::map keeps the module and type tables ordered by name before any re-sorting.
    std::map<std::string, std::size_t> by_priority, by_type, by_module;
    std::vector<std::string> priorities;
    priorities.reserve(cases.size());
    unsigned long long rounds = 0;
    for (const Value& c : cases) {
        cancel::check_every(++rounds, 256);  // the caller's Ctrl+C
        // The priorities are kept per case, so the case table in the second pass reuses them
        // instead of deriving them again.
        priorities.push_back(priority_from_case(c));
        ++by_priority[priorities.back()];
        const std::string type = cell_or_empty(c, "test_type");
        // A missing or falsy test_type is counted under "unknown", while the case table below
        // prints it as an empty cell.
        ++by_type[type.empty() ? "unknown" : type];
        ++by_module[str(c.at("module"))];
    }
    std::vector<std::string> lines = {"# Generated Test Cases — Summary", "",
                                      "- Total cases: " + std::to_string(cases.size()), "",
                                      "## Priority breakdown", "",
                                      "| Priority | Count |", "| --- | --- |"};
    // Only these five priorities are printed, in this order. A priority taken from raw_case such
    // as "HIGH" is counted but gets no row, and a priority with a count of zero is left out.
    for (const char* p : {"P0", "P1", "P2", "P3", "P?"}) {
        auto it = by_priority.find(p);
        if (it != by_priority.end()) lines.push_back(count_line(p, it->second));
    }
    for (const char* l : {"", "## Type breakdown", "", "| Type | Count |", "| --- | --- |"}) lines.emplace_back(l);
    std::vector<std::pair<std::string, std::size_t>> types(by_type.begin(), by_type.end());
    // Types are ordered by count, highest first. Because the sort is stable, ties keep the map's
    // name order: {api:2, negative:3, positive:3} gives negative, positive, api.
    std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, count] : types) lines.push_back(count_line(name, count));
    for (const char* l : {"", "## Modules", "", "| Module | Count |", "| --- | --- |"}) lines.emplace_back(l);
    for (const auto& [name, count] : by_module) lines.push_back(count_line(name, count));
    for (const char* l : {"", "## Cases", "", "| Case ID | Module | Suite | Priority | Type | Auth | Title | Expected |",
                          "| --- | --- | --- | --- | --- | --- | --- | --- |"}) {
        lines.emplace_back(l);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The cancellation counter starts over at 1 for this second pass over the cases.
        cancel::check_every(i + 1, 256);  // the caller's Ctrl+C
        const Value& c = cases[i];
        lines.push_back("| " + str(c.at("export_id")) + " | " + str(c.at("module")) + " | " +
                        str(c.at("suite")) + " | " + priorities[i] + " | " + cell_or_empty(c, "test_type") +
                        " | " + detail::auth_label(c) + " | " + str(detail::title_of(c)) + " | `" +
                        expected_cell(c) + "` |");
    }
    return join_lines(lines);
}

}  // namespace zorvat::plinvo
