/*
 * Builds, saves and loads the audit-field cache. For each base-class candidate in turn, the class
 * index is asked for a record of that simple name. That record's source file is reread without
 * comments, its class body is located, and its field declarations are scanned. Each audit field
 * name is kept the first time it is seen, together with the class that declared it. Saving writes
 * the schema and an "audit" object through the shared cache-file helpers. Loading rebuilds the
 * same two parts and raises TypeError for content of the wrong shape.
 */
#include "zorvat/analyzer/backend_enrich/istrova.hpp"

#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>

namespace zorvat::istrova {

// An exact, case-sensitive match against the fixed list.
bool is_audit_field_name(std::string_view name) {
    return std::find(std::begin(AUDIT_FIELD_NAMES), std::end(AUDIT_FIELD_NAMES), name) != std::end(AUDIT_FIELD_NAMES);
}

// field_names compare in order; sources compare as a dict, with the same size and an equal value
// for each key.
bool AuditFields::operator==(const AuditFields& other) const {
    if (field_names != other.field_names || sources.size() != other.sources.size()) return false;
    for (const auto& e : sources) {
        const std::string* o = other.sources.find(e.key);
        if (!o || *o != *e.value) return false;
    }
    return true;
}

AuditFields find_audit_fields(const gildrow::Gildrow& gildrow, const std::filesystem::path& repo_root) {
    AuditFields audit;
    for (std::string_view candidate : BASE_CLASS_CANDIDATES) {
        // No hints are given, so when several classes share the name, the first in scan order is
        // taken and the warning is dropped.
        const gildrow::FindResult found = gildrow.find(candidate);
        if (!found.record) continue;
        const gildrow::ClassRecord& record = *found.record;
        ostrel::Text text;
        // Only OSError skips a candidate whose file cannot be read; any other error escapes.
        try {
            text = ostrel::read_text(repo_root / pathtext::to_fs(record.file));
        } catch (const OSError&) {
            continue;
        }
        // Comments are stripped so that fields inside them are not taken.
        text = ostrel::strip_comments(text);
        const std::u32string name32 = text::to_u32(record.simple_name);
        std::optional<std::u32string> parent32;
        if (record.parent_simple) parent32 = text::to_u32(*record.parent_simple);
        const skelbin::BodySpan span =
            skelbin::locate_class_body(text, name32, parent32 ? std::optional<std::u32string_view>(*parent32) : std::nullopt);
        if (!span.found()) continue;
        // The body excludes both braces. For example, open 10 and close 20 give the nine
        // characters at positions 11 to 19.
        const std::u32string_view body = std::u32string_view(text).substr(
            static_cast<std::size_t>(span.open) + 1, static_cast<std::size_t>(span.close - span.open - 1));
        skelbin::FieldDeclScanner fields(body);
        while (std::optional<skelbin::FieldDeclSpan> decl = fields.next()) {
            const std::string field = text::from_u32(body.substr(static_cast<std::size_t>(decl->name_start),
                                                                 static_cast<std::size_t>(decl->name_end - decl->name_start)));
            // A name owned by an earlier candidate, or repeated in the same class, is skipped. So
            // field_names holds no duplicates, and each source is the first class that declared
            // the name.
            if (!is_audit_field_name(field) || audit.sources.contains(field)) continue;
            audit.field_names.push_back(field);
            audit.sources.insert_or_assign(field, record.simple_name);
        }
    }
    return audit;
}

void save_audit_fields(const AuditFields& audit, const std::filesystem::path& cache_path) {
    List names;
    for (const auto& n : audit.field_names) names.emplace_back(n);
    Dict sources;
    for (const auto& e : audit.sources) sources.set(Value(e.key), Value(*e.value));
    backend_enrich::save_cache_file(
        cache_path, Dict{{"schema", CACHE_SCHEMA},
                         {"audit", Dict{{"field_names", Value(std::move(names))}, {"sources", Value(std::move(sources))}}}});
}

std::optional<AuditFields> load_audit_fields(const std::filesystem::path& cache_path) {
    std::optional<Value> data = backend_enrich::load_cache_file(cache_path, CACHE_SCHEMA);
    if (!data) return std::nullopt;
    AuditFields audit;
    const Value* content = data->get("audit");
    // A file without an "audit" key loads as empty AuditFields, not as nullopt.
    if (!content) return audit;
    if (!content->is_dict())
        throw TypeError("AuditFields() argument after ** must be a mapping, not " + type_name(*content));
    for (const auto& [key, value] : content->as_dict())
        if (!key.is_str() || (key.as_str() != "field_names" && key.as_str() != "sources"))
            throw TypeError("AuditFields.__init__() got an unexpected keyword argument " + repr(key));
    // Either key may be absent, which leaves that part empty.
    if (const Value* names = content->get("field_names")) {
        if (!names->is_list()) throw TypeError("'field_names' must be an array, not " + type_name(*names));
        for (const Value& n : names->as_list()) {
            if (!n.is_str()) throw TypeError("'field_names' must hold strings, not " + type_name(n));
            audit.field_names.push_back(n.as_str());
        }
    }
    if (const Value* sources = content->get("sources")) {
        if (!sources->is_dict()) throw TypeError("'sources' must be an object, not " + type_name(*sources));
        for (const auto& [k, v] : sources->as_dict()) {
            if (!v.is_str()) throw TypeError("'sources' must hold strings, not " + type_name(v));
            // A later entry for the same key replaces an earlier value.
            audit.sources.insert_or_assign(k.as_str(), v.as_str());
        }
    }
    // The two parts are read independently; nothing checks that the names and sources agree.
    return audit;
}

}  // namespace zorvat::istrova
