/*
 * Helpers for the endpoint-index code: module_root_problem checks a module root against the
 * resolved repository root. load_cache_file and save_cache_file read and write JSON objects tagged
 * by a "schema" string. escape_surrogates keeps the written text valid UTF-8, and json_kind names
 * value kinds in error messages.
 */
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <cstdio>
#include <system_error>

namespace zorvat::backend_enrich {

namespace stdfs = std::filesystem;

std::optional<std::string> module_root_problem(const stdfs::path& root, std::string_view module_root) {
    if (module_root.empty()) return std::nullopt;
    const stdfs::path given = pathtext::to_fs(module_root);
    // Either a root name or a root directory counts as absolute.
    if (given.has_root_name() || given.has_root_directory())
        return "module root " + str_repr(module_root) + " is an absolute path; module roots are relative to the repository";
    std::error_code ec;
    // weakly_canonical follows links in the existing part, so a link that points away is caught.
    // On error the lexical form is used, which follows no links.
    stdfs::path target = stdfs::weakly_canonical(root / given, ec);
    if (ec) target = (root / given).lexically_normal();
    const stdfs::path rel = target.lexically_relative(root);
    // Example: root /r with "a/../../x" gives target /x, rel "../x", refused. "." gives rel "."
    // and is accepted.
    if (rel.empty() || *rel.begin() == "..")
        return "module root " + str_repr(module_root) + " leads outside the repository";
    return std::nullopt;
}

std::string escape_surrogates(std::string json_text) {
    // A lone surrogate (a "\uD800" escape of a Java literal, an undecodable
    // file-name byte) is held in its three-byte form, which is not UTF-8; in
    // JSON text it can only stand inside a string, where its \u escape reads
    // back as the same character.
    if (json_text.find('\xED') == std::string::npos) return json_text;
    std::string out;
    out.reserve(json_text.size() + 8);
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const auto b = static_cast<unsigned char>(json_text[i]);
        if (b == 0xED && i + 2 < json_text.size() && static_cast<unsigned char>(json_text[i + 1]) >= 0xA0) {
            const unsigned cp = 0xD000 | ((static_cast<unsigned char>(json_text[i + 1]) & 0x3F) << 6) |
                                (static_cast<unsigned char>(json_text[i + 2]) & 0x3F);
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", cp);
            out += esc;
            i += 2;
            continue;
        }
        out.push_back(json_text[i]);
    }
    return out;
}

std::string json_kind(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None: return "null";
        case Value::Kind::Bool: return "a boolean";
        case Value::Kind::Int:
        case Value::Kind::Float: return "a number";
        case Value::Kind::Str: return "a string";
        case Value::Kind::List: return "an array";
        case Value::Kind::Dict: return "an object";
        default: return "a value";
    }
}

std::optional<Value> load_cache_file(const stdfs::path& path, std::string_view tag) {
    std::error_code ec;
    // An exists() error counts as missing.
    if (!stdfs::exists(path, ec)) return std::nullopt;
    std::string bytes;
    try {
        bytes = fs::read_bytes(path);
    } catch (const OSError&) {
        return std::nullopt;
    }
    Value data;
    try {
        data = json::loads(bytes);
    } catch (const ValueError&) {
        // The decoder's complaint about the bytes is an error; bad JSON is no cache.
        if (!text::is_valid_utf8(bytes)) text::check_utf8(bytes);
        return std::nullopt;
    }
    // Example message: "cache file content is an array, not an object".
    if (!data.is_dict()) throw TypeError("cache file content is " + json_kind(data) + ", not an object");
    const Value* schema = data.get("schema");
    // A missing, non-string or different schema makes the file count as absent.
    if (!schema || !schema->is_str() || schema->as_str() != tag) return std::nullopt;
    return data;
}

void save_cache_file(const stdfs::path& path, const Value& content) {
    const stdfs::path parent = path.parent_path();
    if (!parent.empty()) fs::make_dirs(parent);
    json::DumpOptions options;
    options.indent = 2;
    // ensure_ascii off leaves non-ASCII as raw bytes, which is why surrogates are escaped
    // afterwards.
    options.ensure_ascii = false;
    fs::write_text_atomic(path, escape_surrogates(json::dumps(content, options)) + "\n");
}

}  // namespace zorvat::backend_enrich
