// Request-body classes of a Java back end as field schemas: class bodies and
// field declarations, Java type mapping, validation annotations, DTO resolution.
#pragma once

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/ordered_map.hpp"
#include "zorvat/base/value.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>


namespace zorvat::skelbin {

// ---- class bodies and field declarations ----------------------------------
// Texts are comment-stripped Java source as code points; every position is a
// code-point index into the text given, end positions exclusive.

// Positions of the "{" and "}" of a type body; (-1, -1) when not found.
struct BodySpan {
    std::ptrdiff_t open = -1;
    std::ptrdiff_t close = -1;
    bool found() const { return open != -1; }
};

// One field declaration of a body: [decl_start, decl_end) is the declaration
// without its ";", [name_start, name_end) the declared name.
struct FieldDeclSpan {
    std::ptrdiff_t decl_start = 0;
    std::ptrdiff_t decl_end = 0;
    std::ptrdiff_t name_start = 0;
    std::ptrdiff_t name_end = 0;
    bool operator==(const FieldDeclSpan&) const = default;
};

// The body of `simple_name`: the file's first type declaration itself (no
// parent), or a type nested one level inside it when that first type is
// `parent_simple`.
BodySpan locate_class_body(std::u32string_view text, std::u32string_view simple_name,
                           std::optional<std::u32string_view> parent_simple);

// The field declarations standing directly in a type body, one at a time:
// method bodies, initialiser blocks, nested types and brace initialisers are
// stepped over. The body must outlive the scanner.
class FieldDeclScanner {
public:
    explicit FieldDeclScanner(std::u32string_view body) : body_(body) {}
    std::optional<FieldDeclSpan> next();

private:
    std::u32string_view body_;
    std::size_t i_ = 0;
    std::size_t last_separator_ = 0;
    std::int64_t depth_ = 0;
    std::int64_t paren_depth_ = 0;
    bool done_ = false;
};

// All spans of FieldDeclScanner at once.
std::vector<FieldDeclSpan> iter_field_decls(std::u32string_view body);

// The Java type text of a declaration prefix (annotations and leading modifiers
// dropped, tokens joined without blanks); empty when nothing is left.
std::u32string extract_field_type(std::u32string_view prefix);

// (simple name, raw argument text) of each annotation of a declaration prefix.
std::vector<std::pair<std::u32string, std::u32string>> iter_prefix_annotations(std::u32string_view prefix);

// ---- field and DTO schemas -------------------------------------------------

inline constexpr std::int64_t MAX_NEST_DEPTH = 3;
inline constexpr std::string_view SOURCE_BACKEND = "backend";

// One field of a request-body class, from its type and annotations.
struct FieldSchema {
    std::string type;
    bool required = false;
    std::vector<std::string> required_groups;
    Value min;  // None, int or float
    Value max;
    std::optional<std::string> pattern;
    std::optional<std::string> format;
    std::optional<std::vector<std::string>> enum_values;
    std::optional<std::string> description;
    std::optional<std::string> item_type;
    std::optional<OrderedMap<FieldSchema>> nested;  // field name -> schema
    std::string raw_java_type;
    std::string source = std::string(SOURCE_BACKEND);
};

// A resolved request-body class: inherited fields first, then its own.
struct DtoSchema {
    std::string class_name;
    std::string fqn;
    std::string file;
    OrderedMap<FieldSchema> fields;
    std::vector<std::string> inherited_from;
    std::vector<std::string> warnings;
};

// What DTO resolution has read of the repository's classes, kept for one enrich
// pass in the pass's class index (its reader_caches): each class's parsed
// declarations and each enum's constants. An entry is read again once its
// file's modification time or size differs, so results stay those of a fresh read.
// Safe to share between threads.
class SourceCache : public gildrow::ReaderCache {
public:
    SourceCache();
    ~SourceCache() override;
    SourceCache(const SourceCache&) = delete;
    SourceCache& operator=(const SourceCache&) = delete;
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// What one resolution keeps while it runs: the stamp each file had when it
// first looked at it (a class and its nested classes share one file, and one
// look serves them all), and what the index build found in the files.
struct CallReads {
    std::unordered_map<std::string, fs::FileStamp> stamps;
    const gildrow::BuildDeclarations* built = nullptr;
};

struct DtoOptions {
    // Borrowed for the call (null: none): superclasses and nested classes pass
    // their file's imports on without copying them.
    const std::vector<std::string>* importing_file_imports = nullptr;
    std::optional<std::string> importing_file_package;
    // Validation groups to honour; none honours all.
    std::optional<std::set<std::string>> groups_filter;
    std::int64_t depth = 0;
    // FQNs on the current resolution path.
    std::set<std::string> seen;
    // Reuse within one pass; null reads every file afresh.
    SourceCache* sources = nullptr;
    // What this resolution has looked at so far (null: a new call).
    CallReads* reads = nullptr;
    // Classes resolved on the way here (superclasses and nesting alike).
    std::size_t path_length = 0;
};

// The schema of a class the index knows by simple name; none when it has no
// class of that name. Cycles, unreadable files and missing bodies end in the
// record's warnings.
std::optional<DtoSchema> resolve_dto(std::string_view class_name, const std::filesystem::path& repo_root,
                                     const gildrow::Gildrow& index, const DtoOptions& options = {});

}  // namespace zorvat::skelbin
