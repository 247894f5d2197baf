// The readers behind the error-code dictionary and the per-endpoint codes, for
// ombrith itself and its tests. Texts are comment-free Java source in code points.
#pragma once

#include "zorvat/analyzer/backend_enrich/ombrith.hpp"
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvat::ombrith {

// The patterns as the module shows them. Codes may group their digits with
// underscores (1_002_003_000), as Java allows; the underscores are dropped.
inline constexpr std::string_view NEW_ERRORCODE_PATTERN =
    R"re(\b(?:public\s+)?(?:static\s+)?(?:final\s+)?\s*(?:[A-Za-z_][\w.]*\s+)?([A-Z_][A-Z0-9_]+)\s*=\s*new\s+\w*ErrorCode\w*\s*\(\s*(-?\d+(?:_+\d+)*)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)\s*;)re";
inline constexpr std::string_view ENUM_ERRORCODE_PATTERN =
    R"re(\b([A-Z_][A-Z0-9_]+)\s*\(\s*(-?\d+(?:_+\d+)*)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)\s*[,;])re";
inline constexpr std::string_view PACKAGE_PATTERN = R"re((?m)^\s*package\s+([\w.]+)\s*;)re";
inline constexpr std::string_view THROW_EXCEPTION_PATTERN =
    R"re(\bthrow\s+(?:new\s+\w*Exception\s*\(|exception\d?\s*\()\s*([A-Z_][A-Z0-9_]+)(?:\s*[,)]))re";
inline constexpr std::string_view SERVICE_CALL_PATTERN =
    R"re(\b([a-z_][\w]*?(?:Service|Manager|Repo|Repository|Mapper|Dao))\s*\.\s*([a-zA-Z_]\w*)\s*\()re";
inline constexpr std::string_view SERVICE_FIELD_PATTERN =
    R"re((?:@Resource|@Autowired|@Inject)\s+(?:private\s+|protected\s+|public\s+)?([A-Z]\w*(?:Service|Manager|Repository|Mapper|Dao))\s+([a-z_][\w]*)\s*;)re";
inline constexpr std::string_view FINAL_SERVICE_FIELD_PATTERN =
    R"re((?:private|protected|public)\s+final\s+([A-Z]\w*(?:Service|Manager|Repository|Mapper|Dao))\s+([a-z_][\w]*)\s*;)re";

// package + "." + file stem, or the stem alone without a package.
std::string file_fqn_prefix(ostrel::TextView text, const std::filesystem::path& java_file);
// \n \t \r \" and \\ decoded in one left-to-right pass; other escapes stay.
std::string decode_string_escapes(std::string_view raw);
// The text between the braces of the first body declared for the method.
std::optional<ostrel::Text> find_method_body(ostrel::TextView text, ostrel::TextView method_name);
// Field name -> service type of the injected service fields.
OrderedMap<std::string> collect_service_fields(ostrel::TextView controller_text);
// The class serving a service type: its "Impl", else the type itself when a class.
gildrow::ClassRecordPtr find_service_impl(std::string_view service_simple, const gildrow::Gildrow& gildrow);

}  // namespace zorvat::ombrith
