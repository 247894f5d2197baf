// Helpers of skelbin that only its binding (and through it the tests) calls:
// field-name reading, type mapping, enum constants, the field-schema builder.
#pragma once

#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin.hpp"

#include <map>

namespace zorvat::gildrow {
struct ClassRecord;
}

namespace zorvat::skelbin::internal {

// Class-body scanning.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> extract_field_name(std::u32string_view decl);
std::ptrdiff_t rfind_identifier_end(std::u32string_view text, std::u32string_view name);
// `ch` is the searched text; only a one-character text can ever be found.
std::ptrdiff_t index_top_level(std::u32string_view text, std::u32string_view ch);

// Java type mapping (type texts as UTF-8).
extern const std::vector<std::pair<std::string_view, std::string_view>>& PRIMITIVE_TYPE_MAP;
extern const std::vector<std::string_view>& COLLECTION_TYPES;
std::string simple_schema_type(std::string_view java_type);
std::string innermost_type(std::string_view java_type);
std::optional<std::string> extract_item_type(std::string_view java_type);
std::vector<std::string> resolve_enum_values(const gildrow::ClassRecord& record,
                                             const std::filesystem::path& repo_root, SourceCache* sources = nullptr,
                                             CallReads* reads = nullptr);

// Annotation tables, in the order the builder tries them.
extern const std::vector<std::string_view>& REQUIRED_ANNOTATIONS;
extern const std::vector<std::string_view>& SIZE_ANNOTATIONS;
extern const std::vector<std::string_view>& MIN_ANNOTATIONS;
extern const std::vector<std::string_view>& MAX_ANNOTATIONS;
extern const std::vector<std::string_view>& RANGE_ANNOTATIONS;
extern const std::vector<std::string_view>& PATTERN_ANNOTATIONS;
// Annotation name to a fixed format; none: the format is the "pattern" argument.
extern const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& FORMAT_ANNOTATIONS;
extern const std::vector<std::string_view>& DESCRIPTION_ANNOTATIONS;

std::vector<std::string> decode_groups(std::u32string_view raw);
Value decode_number(std::u32string_view raw);  // None, int or float
using AnnotationArgs = ostrel::AnnotationArgs;
void apply_min_max(FieldSchema& schema, const AnnotationArgs& args);

// A validation or documentation annotation of a field, reduced to the rule it
// applies and what that rule reads of its arguments (decoded once).
struct ParsedAnnotation {
    enum class Rule { Required, Bounds, Min, Max, Pattern, Format, Description };
    Rule rule = Rule::Required;
    std::vector<std::string> groups;
    bool has_min = false, has_max = false, has_value = false;
    Value min, max, value;            // None when absent or not a number
    std::optional<std::string> text;  // pattern, format or description to set
};
// The annotations of a declaration prefix that a rule applies to, in order.
std::vector<ParsedAnnotation> parse_annotations(std::u32string_view prefix);

// A field declaration as the schema builder needs it: its type mapped once.
struct ParsedField {
    std::string name;
    std::string java_type;
    std::string inner;        // innermost type
    std::string schema_type;  // of the innermost type
    std::optional<std::string> item_type;
    bool look_up = false;     // the innermost type may name a class or enum of the index
    std::vector<ParsedAnnotation> annotations;
};
// ValueError for a collection type text with "<" and no ">".
ParsedField parse_field(std::string name, std::string java_type, std::u32string_view prefix);

// What DTO resolution takes from a class's source: whether its body was found,
// the superclass it extends, and its field declarations in order.
struct ParsedClass {
    bool located = false;
    std::vector<std::string> extends;
    std::vector<ParsedField> fields;
};
// Whether a field declaration's prefix carries the "static" modifier.
bool is_static_decl(std::u32string_view prefix);
// A comment-stripped source file and its first type declaration.
struct StrippedSource {
    std::u32string text;
    std::optional<ostrel::ClassDecl> decl;
    // What the index build found in the same file, unchanged since: the types
    // nested in decl's body are taken from here (null: searched when asked).
    std::shared_ptr<const gildrow::FileDeclarations> built;
};
ParsedClass parse_class(const StrippedSource& source, std::u32string_view simple,
                        std::optional<std::u32string_view> parent);

struct FieldContext {
    const std::vector<std::string>* file_imports = nullptr;
    const std::string* field_package = nullptr;
    const gildrow::Gildrow* index = nullptr;
    const std::filesystem::path* repo_root = nullptr;
    const std::optional<std::set<std::string>>* groups_filter = nullptr;
    std::int64_t depth = 0;
    const std::set<std::string>* seen = nullptr;
    SourceCache* sources = nullptr;
    std::size_t path_length = 0;  // of the class declaring the field, plus one
    CallReads* reads = nullptr;
};
FieldSchema build_field_schema(std::string_view java_type, std::u32string_view prefix, const FieldContext& ctx);
FieldSchema build_field_schema(const ParsedField& field, const FieldContext& ctx);

std::vector<std::string> extract_extends_chain(std::u32string_view text, std::u32string_view simple_name);

}  // namespace zorvat::skelbin::internal
