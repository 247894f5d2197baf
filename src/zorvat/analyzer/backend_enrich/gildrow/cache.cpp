// The class index's cache file: the writer, and the general reader behind the
// fast one (any JSON text of the right shape, with the host's complaints).
#include "zorvat/analyzer/backend_enrich/gildrow/internal.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <system_error>

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;

// ---- cache file ---------------------------------------------------------------------------

namespace {

// A JSON string with non-ASCII text as itself; a lone surrogate (the host's
// escape for a file-name byte that is not UTF-8) as its \u escape.
std::string quote_text(const std::string& s) { return backend_enrich::escape_surrogates(json::quote(s, false)); }

}  // namespace

// Records appear in by_simple iteration order, each group in its stored order, written as fixed
// two-space-indented JSON.
std::string dump_index(const Gildrow& index) {
    std::string out = "{\n  \"schema\": ";
    out += quote_text(std::string(CACHE_SCHEMA));
    out += ",\n  \"records\": ";
    // Tracks whether anything has been written yet, which chooses between the opening "[" and the
    // "," separator; with no records the output is "records": [].
    bool any = false;
    for (const auto& e : index.by_simple) {
        for (const ClassRecordPtr& r : *e.value) {
            out += any ? ",\n    {\n" : "[\n    {\n";
            any = true;
            auto field = [&](const char* key, const std::string& value) {
                out += "      \"";
                out += key;
                out += "\": ";
                out += quote_text(value);
                out += ",\n";
            };
            field("simple_name", r->simple_name);
            field("fqn", r->fqn);
            field("file", r->file);
            field("kind", r->kind);
            field("package", r->package);
            out += "      \"imports\": ";
            if (r->imports.empty()) {
                out += "[]";
            } else {
                out += "[\n";
                for (std::size_t k = 0; k < r->imports.size(); ++k) {
                    out += "        ";
                    out += quote_text(r->imports[k]);
                    out += k + 1 < r->imports.size() ? ",\n" : "\n";
                }
                out += "      ]";
            }
            out += ",\n      \"parent_simple\": ";
            // A missing parent_simple is written as JSON null, which record_from reads back as
            // unset.
            out += r->parent_simple ? quote_text(*r->parent_simple) : std::string("null");
            out += "\n    }";
        }
    }
    out += any ? "\n  ]\n}\n" : "[]\n}\n";
    return out;
}

void save_index(const Gildrow& index, const stdfs::path& cache_path) {
    std::string text = dump_index(index);
    stdfs::path parent = cache_path.parent_path();
    // A bare file name has an empty parent, so no directory is created for it.
    if (!parent.empty()) fs::make_dirs(parent);
    fs::write_text_atomic(cache_path, text);
}

namespace {

using backend_enrich::json_kind;

// Wrong-shaped but parseable JSON throws TypeError, whereas a missing, unparseable or other-schema
// cache yields nullopt instead.
[[noreturn]] void bad_shape(const std::string& what) { throw TypeError("gildrow cache: " + what); }

std::string str_field(const Value& v, const char* name) {
    if (!v.is_str()) bad_shape(std::string("record field '") + name + "' is " + json_kind(v) + ", not a string");
    return v.as_str();
}

ClassRecordPtr record_from(const Value& v) {
    if (!v.is_dict()) bad_shape("a record is " + json_kind(v) + ", not an object");
    auto rec = std::make_shared<ClassRecord>();
    // seen[j] corresponds to kFields[j].
    bool seen[7] = {};
    static const char* const kFields[7] = {"simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"};
    for (const auto& [key, value] : v.as_dict()) {
        const std::string& k = key.as_str();
        int f = -1;
        for (int j = 0; j < 7; ++j)
            if (k == kFields[j]) f = j;
        // Unknown keys are rejected rather than ignored.
        if (f < 0) bad_shape("unexpected record field " + str_repr(k));
        seen[f] = true;
        switch (f) {
            case 0: rec->simple_name = str_field(value, "simple_name"); break;
            case 1: rec->fqn = str_field(value, "fqn"); break;
            case 2: rec->file = str_field(value, "file"); break;
            case 3: rec->kind = str_field(value, "kind"); break;
            case 4: rec->package = str_field(value, "package"); break;
            case 5:
                if (!value.is_list()) bad_shape("record field 'imports' is " + json_kind(value) + ", not an array");
                // Each array element must be a string; a bad element is reported under the name
                // 'imports'.
                for (const Value& imp : value.as_list()) rec->imports.push_back(str_field(imp, "imports"));
                break;
            case 6:
                // A null value leaves parent_simple unset; any other non-string throws.
                if (!value.is_none()) rec->parent_simple = str_field(value, "parent_simple");
                break;
        }
    }
    // Only the first five fields are required. A missing imports leaves an empty list, and a
    // missing parent_simple leaves it unset.
    for (int j = 0; j < 5; ++j)
        if (!seen[j]) bad_shape(std::string("record without '") + kFields[j] + "'");
    return rec;
}

}  // namespace

std::optional<Gildrow> load_index(const stdfs::path& cache_path) {
    std::error_code ec;
    // A missing cache file, or a failure while checking for it, means no cache rather than an
    // error.
    if (!stdfs::exists(cache_path, ec)) return std::nullopt;
    internal::FastRead fast = internal::read_cache(cache_path);
    if (!fast.read) return std::nullopt;
    const std::string_view bytes = fast.bytes;
    // The verdict on the text's UTF-8 comes before any other.
    if (!fast.valid_utf8) text::check_utf8(bytes);
    // The fast reader already parsed the text. A schema mismatch yields nullopt just as in the
    // general path, and a prebuilt index is returned as is; otherwise its records are added in
    // order.
    if (fast.parsed) {
        if (fast.schema != CACHE_SCHEMA) return std::nullopt;
        if (fast.index) return std::move(fast.index);
        Gildrow index;
        index.by_fqn.reserve(fast.records.size());
        for (ClassRecordPtr& r : fast.records) _add(index, std::move(r));
        return index;
    }
    Value doc;
    try {
        doc = json::loads(bytes);
    } catch (const ValueError&) {
        return std::nullopt;  // not JSON (a byte-order mark included)
    }
    if (!doc.is_dict()) bad_shape("the top level is " + json_kind(doc) + ", not an object");
    const Value* schema = doc.get("schema");
    // A missing, non-string or different schema is treated like no cache.
    if (!schema || !schema->is_str() || schema->as_str() != CACHE_SCHEMA) return std::nullopt;
    Gildrow index;
    const Value* records = doc.get("records");
    // An absent records key gives an empty index.
    if (!records) return index;
    if (records->is_dict()) {
        // Iterating an object goes over its keys, which are no records.
        if (!records->as_dict().empty()) bad_shape("a record is a string, not an object");
        return index;
    }
    if (records->is_str()) {
        // A string iterates as characters, so an empty one is an empty index and a non-empty one
        // reports a string record.
        if (!records->as_str().empty()) bad_shape("a record is a string, not an object");
        return index;
    }
    if (!records->is_list()) bad_shape("'records' is " + json_kind(*records) + ", not an array");
    // Records are added in array order.
    for (const Value& r : records->as_list()) _add(index, record_from(r));
    return index;
}

}  // namespace zorvat::gildrow
