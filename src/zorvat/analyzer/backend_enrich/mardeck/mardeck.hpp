// The endpoint index of a Spring back end: every mapped controller method as
// one record per HTTP method and path, keyed by a position key that ignores
// path-variable names, with its index file "mardeck/2" and the lookup of a
// recorded call.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::mardeck {

// Texts are UTF-8.
struct PathParam {
    std::string name;
    std::string java_type;
    std::int64_t position = 0;
    bool operator==(const PathParam&) const = default;
};

struct RequestBodyInfo {
    std::string type_name;
    std::string raw_type;
    std::vector<std::string> validation_groups;
    bool operator==(const RequestBodyInfo&) const = default;
};

// Nested records are held by shared_ptr: a copy of a record shares the nested
// records it does not change.
using PathParamPtr = std::shared_ptr<PathParam>;
using PathParamList = std::vector<PathParamPtr>;
using RequestBodyPtr = std::shared_ptr<RequestBodyInfo>;

struct ControllerEndpoint {
    std::string http_method;
    std::string path_template;
    std::string position_key;
    std::string file;
    std::string class_name;
    std::string java_method;
    std::optional<std::string> permission;
    std::optional<std::string> operation_summary;
    std::optional<std::string> class_tag;
    PathParamList path_params;
    RequestBodyPtr request_body;  // null: none
    std::string return_type_raw;
    std::string package;
    std::vector<std::string> warnings;
    // Field by field, nested records by value.
    bool operator==(const ControllerEndpoint&) const;
};

bool path_params_equal(const PathParamList& a, const PathParamList& b);

// Field names of ControllerEndpoint in order (also the index file's key order).
inline constexpr std::string_view ENDPOINT_FIELDS[] = {
    "http_method", "path_template", "position_key", "file", "class_name", "java_method", "permission",
    "operation_summary", "class_tag", "path_params", "request_body", "return_type_raw", "package", "warnings"};
inline constexpr std::size_t ENDPOINT_REQUIRED_FIELDS = 6;

inline constexpr std::string_view CACHE_SCHEMA = "mardeck/2";
// The value of every text field of a failure record that names nothing read.
inline constexpr std::string_view FAILURE_MARK = "?";
inline constexpr std::string_view SCAN_FAILED_PREFIX = "scan_failed: ";

// Placeholders become "{*}"; one leading "/", no trailing "/" (the root is "/");
// "" stays "".
std::string to_position_key(std::string_view path);

void save_index(const std::vector<ControllerEndpoint>& endpoints, const std::filesystem::path& cache_path);
// nullopt: no usable index at the path. Content of the wrong shape raises
// TypeError; bytes that are not UTF-8 raise UnicodeDecodeError.
std::optional<std::vector<ControllerEndpoint>> load_index(const std::filesystem::path& cache_path);

// What lookup asks of a record: this method (upper-cased) and the path's
// position key, worked out once for a walk over many records.
class EndpointMatcher {
public:
    EndpointMatcher(std::string_view http_method, std::string_view path);
    bool matches(const ControllerEndpoint& endpoint) const;

private:
    std::string method_;
    std::string key_;
};

// The index of the first record with this method (upper-cased) and the path's
// position key; nullopt when none matches.
std::optional<std::size_t> lookup(const std::vector<ControllerEndpoint>& endpoints, std::string_view http_method,
                                  std::string_view path);

// Told (module root, why) of each module root that is absolute or leads
// outside the repository: it is not walked, and gives no record.
using RefusedRoot = std::function<void(const std::string& module_root, const std::string& problem)>;

// Every endpoint of the repository's controllers, in walk order. A file that
// fails to scan gives one failure record and does not stop the scan; a refused
// module root is only told to on_refused.
// check_interrupt, when set, is called between files and may throw to abandon the scan.
std::vector<ControllerEndpoint> scan_repo(const std::filesystem::path& backend_repo,
                                          const std::optional<std::vector<std::string>>& module_roots = std::nullopt,
                                          const std::function<void()>& check_interrupt = {},
                                          const RefusedRoot& on_refused = {});

// The failure record of a file (its warning built from the error).
ControllerEndpoint failure_record(std::string file, const std::exception_ptr& error);

}  // namespace zorvat::mardeck
