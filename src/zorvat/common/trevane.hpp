// URL path rules: which segments of a recorded path are parameters, their names
// and types, path templates, and the API prefix, module, resource, action,
// controller-method and file-name names derived from a path.
#pragma once

#include "zorvat/base/regex.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::trevane {

// ---- segment patterns (each tested against the whole segment) ---------------
inline constexpr std::string_view kPlaceholderSegmentPattern = R"(^\{[^{}]+\}$)";
inline constexpr std::string_view kUuidSegmentPattern =
    R"(^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)";
inline constexpr std::string_view kLongHexSegmentPattern = R"(^[0-9a-f]{8,}$)";
inline constexpr std::string_view kLongDigitSegmentPattern = R"(^\d{5,}$)";
inline constexpr std::string_view kNumericSegmentPattern = R"(^\d+$)";
inline constexpr std::string_view kVersionSegmentPattern = R"(^v\d+$)";
// Case-ignoring ones: UUID, long hex, version.
const re::Regex& placeholder_segment_re();
const re::Regex& uuid_segment_re();
const re::Regex& long_hex_segment_re();
const re::Regex& long_digit_segment_re();
const re::Regex& numeric_segment_re();
const re::Regex& version_segment_re();

// The API prefixes, in the order they are tried.
inline constexpr std::string_view kPrefixPatterns[] = {"^/admin-api/", "^/app-api/", "^/api/"};
// A run of characters that may not stand in a file or module name.
inline constexpr std::string_view kUnsafeFilenameCharsPattern = "[^A-Za-z0-9._-]+";
const re::Regex& unsafe_filename_chars();

// The 50 lower-case action words, in their customary order.
const std::vector<std::string>& action_word_list();
bool is_action_word(std::string_view word);  // exact comparison

struct RecordedPathParam {
    std::string name;
    std::string type;  // "Long" or "String"
    bool required = true;
};

// ---- parameters and templates ---------------------------------------------------
// The path without its `;name=value` parameters of secret names (a session id
// written into the path, `;jsessionid=...`); every function below reads a path
// so, and other parameters (`;v=1`) keep their place.
std::string endpoint_path(std::string_view path);
// The non-empty pieces of `path` between "/".
std::vector<std::string> split_path(std::string_view path);
// "-" -> "_", surrounding whitespace removed, lower-cased.
std::string normalize_token(std::string_view token);
std::string singularize(std::string_view token);
std::string infer_path_param_type(std::string_view segment);  // "Long" / "String"

// The segment test. Without both `segments` and `index` only the context-free
// signals count. IndexError when `index` lies beyond `segments` and the
// previous segment has to be read.
bool is_path_param(std::string_view segment, const std::vector<std::string>* segments = nullptr,
                   std::optional<std::int64_t> index = std::nullopt);
// is_path_param of every segment at its own position, in one pass.
std::vector<bool> path_param_flags(const std::vector<std::string>& segments);

// The parameter name for segments[index], added to `used_names`.
std::string infer_path_param_name(const std::vector<std::string>& segments, std::int64_t index,
                                  std::set<std::string>& used_names);

std::vector<RecordedPathParam> extract_path_params(std::string_view path);
std::string normalize_path_template(std::string_view path);

// ---- names -------------------------------------------------------------------------
std::string strip_api_prefix(std::string_view path);
std::string detect_api_prefix(std::string_view path);
std::string extract_module(std::string_view path);
std::string extract_resource_name(std::string_view path);
// IndexError when the name body is empty (resource_name empty or only "_").
std::string synthesize_controller_method(std::string_view method, std::string_view resource_name,
                                         std::string_view action = {});
std::string guess_action_from_path(std::string_view path);
std::string safe_filename_segment(std::string_view segment, std::string_view fallback = "api");

}  // namespace zorvat::trevane
