// The readers behind the controller scan, over comment-free Java text in code
// points (positions are code-point indices): the method walk, the mapping,
// permission and summary annotations, and the signature and parameter readers.
// For the scan and its tests only.
#pragma once

#include "zorvat/analyzer/backend_enrich/mardeck/mardeck.hpp"
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvat::mardeck {

using ostrel::Text;
using ostrel::TextView;

// ---- annotation tables ---------------------------------------------------------
// The fixed HTTP method of a mapping annotation ("" for RequestMapping);
// nullopt for a name that is no mapping annotation.
std::optional<std::string_view> mapping_fixed_method(TextView name);
bool is_permission_annotation(TextView name);
bool is_operation_annotation(TextView name);
bool is_tag_annotation(TextView name);
bool is_pathvar_annotation(TextView name);
bool is_requestbody_annotation(TextView name);
bool is_validated_annotation(TextView name);

// (name, HTTP method or "" for RequestMapping), in the order they are declared.
struct MappingAnnotation {
    std::string_view name;
    std::string_view method;
};
inline constexpr MappingAnnotation HTTP_MAPPING_ANNOTATIONS[] = {
    {"RequestMapping", ""}, {"GetMapping", "GET"},       {"PostMapping", "POST"},
    {"PutMapping", "PUT"},  {"DeleteMapping", "DELETE"}, {"PatchMapping", "PATCH"}};
inline constexpr std::string_view PERMISSION_ANNOTATIONS[] = {"PreAuthorize", "SaCheckPermission",
                                                              "RequiresPermissions", "Secured"};
inline constexpr std::string_view OPERATION_ANNOTATIONS[] = {"Operation", "ApiOperation"};
inline constexpr std::string_view TAG_ANNOTATIONS[] = {"Tag", "Api"};
inline constexpr std::string_view PATHVAR_ANNOTATIONS[] = {"PathVariable"};
inline constexpr std::string_view REQUESTBODY_ANNOTATIONS[] = {"RequestBody"};
inline constexpr std::string_view VALIDATED_ANNOTATIONS[] = {"Validated", "Valid"};
inline constexpr std::string_view HTTP_METHODS[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};

inline constexpr std::string_view PLACEHOLDER_PATTERN = R"(\{[^/{}]*\})";
inline constexpr std::string_view METHOD_NAME_PATTERN = R"(\b([A-Za-z_]\w*)\s*\()";
inline constexpr std::string_view ANNOTATION_PARAM_PATTERN = R"(@\s*([A-Za-z_][\w]*(?:\s*\.\s*[A-Za-z_][\w]*)*))";
inline constexpr std::string_view PERMISSION_CALL_PATTERN = R"(hasPermission(?:Any)?\(['"]([^'"]+)['"]\))";

// ---- method walk -------------------------------------------------------------------
struct MethodSpan {
    std::size_t sig_start;
    std::size_t sig_end;      // the "{" of the method body
    std::size_t paren_open;
    std::size_t paren_close;
    bool operator==(const MethodSpan&) const = default;
};
// Every top-level declaration of a type body that has a parameter list and a body.
std::vector<MethodSpan> iter_method_signatures(TextView body);

// ---- mapping annotations ---------------------------------------------------------
struct Mapping {
    std::vector<std::string> http_methods;  // never empty
    std::vector<Text> paths;                // never empty
};
std::optional<Mapping> find_mapping(const std::vector<ostrel::AnnotationHit>& method_anns);
std::vector<Text> extract_mapping_paths(TextView args);
std::vector<std::string> decode_methods(TextView raw);
std::optional<Text> extract_permission(const std::vector<ostrel::AnnotationHit>& method_anns);
std::optional<Text> extract_operation_summary(const std::vector<ostrel::AnnotationHit>& method_anns);

// ---- class context ---------------------------------------------------------------
struct ClassContext {
    bool is_controller = false;
    Text base_path;
    std::optional<Text> tag;
    Text class_name;
};
ClassContext extract_class_context(TextView prefix, TextView class_name);
Text join_paths(TextView base, TextView sub);

// ---- signature and parameters ----------------------------------------------------
Text extract_method_name(TextView signature_text, std::size_t paren_open_local);
Text extract_return_type(TextView signature_text, std::size_t paren_open_local, TextView method_name);
std::vector<Text> split_top_level_params(TextView params_text);
struct ParsedParam {
    std::vector<std::pair<Text, Text>> annotations;  // (simple name, raw argument text)
    Text type;
    Text name;
    bool operator==(const ParsedParam&) const = default;
};
std::optional<ParsedParam> parse_param(TextView part);
std::vector<PathParam> extract_path_params(TextView params_text);
std::optional<RequestBodyInfo> extract_request_body(TextView params_text);

// ---- one file ----------------------------------------------------------------------
// Appends the endpoints of one source file to `out` as they are made, so those
// made before an error stay there when the error escapes.
void scan_file(const std::filesystem::path& java_file, const std::filesystem::path& repo_root,
               std::vector<ControllerEndpoint>& out);

// str.strip() over code points.
Text strip32(TextView t);

// UTF-8 <-> code points.
std::string utf8(TextView t);
Text u32(std::string_view s);

}  // namespace zorvat::mardeck
