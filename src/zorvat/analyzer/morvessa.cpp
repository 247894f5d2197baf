#include "zorvat/analyzer/morvessa.hpp"

#include "zorvat/analyzer/frandle/frandle.hpp"
#include "zorvat/analyzer/tessurm/tessurm.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/store.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>

namespace zorvat::morvessa {

namespace {

constexpr std::array<const char*, 4> kCheckKeys = {"call_count", "inferred_base_url", "login_mode",
                                                   "dependency_count"};

const Value& required(const Dict& sample, const char* key) {
    const Value* v = sample.find(key);
    if (!v) throw KeyError(key);
    return *v;
}

// The session as the dependency detection reads it, with the links it keeps
// at its default settings, found without replacing the session's stored
// links: a check must not destroy links a user reviewed (docs/DECISIONS.md,
// D1). Read in one pass that keeps no response body, so a session of large
// rows is never held whole.
struct SessionFigures {
    std::size_t call_count = 0, dependency_count = 0;
    std::string base_url;
};

SessionFigures read_session(const std::string& path, std::int64_t session_id) {
    const frandle::DetectOptions defaults;
    frandle::SessionLinks read = recorder::with_connection(path, [&](recorder::Connection& conn) {
        return frandle::find_session_links(conn, session_id, defaults, /*keep_links=*/false);
    });
    SessionFigures f;
    f.call_count = read.call_count;
    f.base_url = std::move(read.primary_base_url);
    f.dependency_count = read.link_count;
    return f;
}

Value check(const Value& actual, const Dict& expected, const char* key) {
    const Value* e = expected.find(key);
    Value exp = e ? *e : actual;
    Dict c;
    c.set(Value("ok"), Value(py_equal(actual, exp)));
    c.set(Value("actual"), actual);
    c.set(Value("expected"), std::move(exp));
    return Value(std::move(c));
}

}  // namespace

Value validate_sample(const Value& sample) {
    if (!sample.is_dict())
        throw arg_type_error("sample", "dict", type_name(sample));
    const Dict& s = sample.as_dict();
    const Value& db_path = required(s, "db_path");
    if (!db_path.is_str()) throw TypeError("db_path must be str, not " + type_name(db_path));
    const std::int64_t session_id = py_int_of(required(s, "session_id")).as_int();
    static const Dict& kNothingExpected = *new Dict();
    const Value* exp = s.find("expected");
    if (exp && !exp->is_dict()) throw TypeError("expected must be an object, not " + type_name(*exp));
    const Dict& expected = exp ? exp->as_dict() : kNothingExpected;
    const std::string& path = db_path.as_str();

    // The connection closes before the login detection opens its own.
    const SessionFigures figures = read_session(path, session_id);
    const Value chain = tessurm::detect_login_chain(path, session_id);
    const Value* mode = chain.get("mode");

    const std::array<Value, 4> actual = {Value(static_cast<std::int64_t>(figures.call_count)),
                                         Value(figures.base_url), mode ? *mode : Value(),
                                         Value(static_cast<std::int64_t>(figures.dependency_count))};
    Dict checks;
    bool ok = true;
    for (std::size_t i = 0; i < kCheckKeys.size(); ++i) {
        Value c = check(actual[i], expected, kCheckKeys[i]);
        ok = ok && c.get("ok")->as_bool();
        checks.set(Value(kCheckKeys[i]), std::move(c));
    }

    Dict r;
    r.set(Value("name"), required(s, "name"));
    r.set(Value("session_id"), Value(session_id));
    r.set(Value("db_path"), db_path);
    r.set(Value("ok"), Value(ok));
    r.set(Value("checks"), Value(std::move(checks)));
    return Value(std::move(r));
}

Value validate_manifest(const std::string& manifest_path) {
    const std::string data = fs::read_bytes(pathtext::to_fs(manifest_path));
    // A manifest that is not UTF-8, not JSON or not of the manifest's shape is named in the command's error line.
    const Value manifest = naming_file(manifest_path, [&] {
        text::check_utf8(data);
        Value m = json::loads(data);
        if (!m.is_dict()) throw TypeError("the golden manifest must be a JSON object, not " + type_name(m));
        const Value* samples = m.get("samples");
        if (samples && !samples->is_list()) throw TypeError("'samples' must be a list, not " + type_name(*samples));
        return m;
    });
    List results;
    bool ok = true;
    if (const Value* samples = manifest.get("samples")) {
        std::size_t index = 0;
        for (const Value& sample : samples->as_list()) {
            ++index;
            // Said of the manifest, not of an argument the user never passed.
            if (!sample.is_dict())
                throw TypeError(fmt::format("sample #{} of the golden manifest must be an object, not {}", index,
                                            type_name(sample)));
            Value r = validate_sample(sample);
            ok = ok && r.get("ok")->as_bool();
            results.push_back(std::move(r));
        }
    }
    Dict report;
    report.set(Value("manifest"), Value(manifest_path));
    report.set(Value("ok"), Value(ok));
    report.set(Value("results"), Value(std::move(results)));
    return Value(std::move(report));
}

int run_command(const CommandOptions& options, std::ostream& out) {
    namespace stdfs = std::filesystem;
    const stdfs::path given = pathtext::to_fs(options.manifest);
    const stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(given));
    const std::string manifest = pathtext::from_fs(resolved);
    // A manifest of the wrong shape is the user's file: one line naming it, in
    // the commands' one error form, not an unhandled "TypeError: ..." (C46).
    Value report;
    try {
        report = validate_manifest(manifest);
    } catch (const KeyError& e) {
        throw CommandError(fmt::format("a sample of the golden manifest has no '{}': {}", e.what(), manifest));
    } catch (const TypeError& e) {
        throw CommandError(e.source_file ? fmt::format("{}: {}", e.what(), *e.source_file)
                                         : fmt::format("{}: {}", e.what(), manifest));
    }
    const bool ok = report.get("ok")->as_bool();

    if (options.json) {
        out << json::dumps(report, json::kReadable) << "\n";
    } else {
        out << "Golden baseline validation: " << (ok ? "PASS" : "FAIL") << "\n";
        for (const Value& r : report.get("results")->as_list()) {
            const Value& name = *r.get("name");
            out << "  " << str(name) << ": "
                << (r.get("ok")->as_bool() ? "OK" : "FAIL") << "\n";
            for (const auto& [key, c] : r.get("checks")->as_dict()) {
                out << "    " << key.as_str() << ": " << (c.get("ok")->as_bool() ? "OK" : "FAIL")
                    << " (actual=" << repr(*c.get("actual")) << ", expected=" << repr(*c.get("expected")) << ")\n";
            }
        }
    }
    out.flush();
    return ok ? 0 : 1;
}

}  // namespace zorvat::morvessa
