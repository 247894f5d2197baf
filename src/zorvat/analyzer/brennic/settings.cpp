// The two project settings a conversion reads from env.yaml: the test-strategy
// switches and the role names of the configured accounts. Forgiving by design:
// a project without a readable env.yaml converts with the built-in defaults.
#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zorvat::brennic {

using namespace detail;

namespace {

struct Switch {
    const char* group;
    const char* name;
    bool on;
};
constexpr Switch kDefaultSwitches[] = {
    {"auth", "invalid_token", true},
    {"auth", "cross_role", true},
    {"lifecycle", "pagination_boundary", true},
    {"lifecycle", "repeat_create", true},
    {"lifecycle", "post_delete_access", true},
    {"validation", "missing_required_per_field", false},
    {"validation", "boundary_numeric", true},
    {"validation", "injection_string", true},
};

// The loaded document, or nullopt when there is no usable file. A document that
// is false (empty file, null) counts as an empty map; one whose top level is not
// a map holds no settings either, rather than failing the conversion.
std::optional<Value> read_env_yaml(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path p = pathtext::to_fs(*path);
    if (!std::filesystem::exists(p, ec) || ec) return std::nullopt;
    if (std::filesystem::is_directory(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text::is_valid_utf8(data)) return std::nullopt;
    Value doc;
    try {
        doc = yaml::safe_load(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!truthy(doc)) return Value(Dict{});
    if (!doc.is_dict()) return std::nullopt;
    return doc;
}

}  // namespace

Value default_test_strategy() {
    Dict groups;
    for (const auto& s : kDefaultSwitches) {
        Value* g = groups.find_mut(s.group);
        if (!g) {
            groups.set(Value(s.group), Value(Dict{}));
            g = groups.find_mut(s.group);
        }
        g->as_dict_mut().set(Value(s.name), Value(s.on));
    }
    return Value(std::move(groups));
}

Value load_test_strategy(const std::optional<std::string>& env_yaml_path) {
    Value strategy = default_test_strategy();
    std::optional<Value> doc = read_env_yaml(env_yaml_path);
    if (!doc) return strategy;
    const Value* block = doc->get("test_strategy");
    if (!block || !block->is_dict()) return strategy;
    for (const auto& s : kDefaultSwitches) {
        const Value* group = block->get(s.group);
        if (!group || !group->is_dict()) continue;
        if (const Value* v = group->get(s.name))
            strategy.as_dict_mut().find_mut(s.group)->as_dict_mut().set(Value(s.name), Value(truthy(*v)));
    }
    return strategy;
}

std::optional<BusinessSuccess> load_business_success(const std::optional<std::string>& env_yaml_path) {
    std::optional<Value> doc = read_env_yaml(env_yaml_path);
    if (!doc) return std::nullopt;
    const Value* contract = doc->get("response_contract");
    const Value* success = contract && contract->is_dict() ? contract->get("success") : nullptr;
    if (!success || !success->is_dict()) return std::nullopt;
    const Value* type = success->get("type");
    if (!type || !type->is_str() || type->as_str() != "business_code") return std::nullopt;
    // The defaults the run diff reads the same block with.
    BusinessSuccess out{"code", Value(std::int64_t{0})};
    if (const Value* path = success->get("code_path"); path && truthy(*path)) out.code_path = str(*path);
    if (const Value* value = success->get("success_value")) out.success_value = *value;
    return out;
}

std::vector<std::string> load_auth_accounts(const std::optional<std::string>& env_yaml_path) {
    std::vector<std::string> roles;
    std::optional<Value> doc = read_env_yaml(env_yaml_path);
    if (!doc) return roles;
    const Value* auth = doc->get("auth");
    // An auth block that is not a map holds no accounts.
    if (!auth || !auth->is_dict()) return roles;
    const Value* accounts = auth->get("accounts");
    if (!accounts || !accounts->is_list()) return roles;
    for (const Value& entry : accounts->as_list()) {
        if (!entry.is_dict()) continue;
        const Value* role = entry.get("role");
        if (!role || !role->is_str()) continue;
        std::string r = text::strip(role->as_str());
        if (r.empty()) continue;
        bool taken = false;
        for (const auto& t : roles) taken = taken || t == r;
        if (!taken) roles.push_back(std::move(r));
    }
    return roles;
}

}  // namespace zorvat::brennic
