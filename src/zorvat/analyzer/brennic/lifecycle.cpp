// Case rules that need more than the target call: submitting the same create
// twice, calling after a recorded sibling DELETE, and calling as another role.
#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/common.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/base/text.hpp"

#include <string>
#include <tuple>

namespace zorvat::brennic {

using namespace detail;

namespace {

// Returns an empty string when the method is missing or falsy, and upper-cases it otherwise, so
// the checks against "POST" and "DELETE" ignore case: "delete" becomes "DELETE".
std::string method_of(const Value& call) {
    const Value* m = call.get("method");
    if (!m || !truthy(*m)) return {};
    return text::upper(str(*m));
}

// A missing or None path gives an empty string, which matches no login hint.
std::string path_of(const Value& call) {
    const Value* p = call.get("path");
    if (!p || p->is_none()) return {};
    return text(*p, "path");
}

}  // namespace

// The vector is allocated with new and never freed, so the reference stays valid even during
// static destruction. It is built once, on the first call.
const std::vector<std::string>& login_path_hints() {
    static const std::vector<std::string>& k =
        *new std::vector<std::string>{"login",     "signin",   "sign-in", "oauth",    "authenticate",
                                      "/sessions", "register", "captcha", "sms-code", "logout"};
    return k;
}

// Matches substrings of the lower-cased path. "/api/User/SignIn" matches "signin", and so does any
// longer word that contains a hint, such as "/registered" for "register".
bool looks_like_login_path(std::string_view path) {
    std::string low = text::lower(path);
    for (const auto& hint : login_path_hints())
        if (low.find(hint) != std::string::npos) return true;
    return false;
}

// Only a POST target with a non-empty dict body qualifies, and login-like paths are skipped. The
// case keeps the example's params and body and sets repeat_count to 2, so the same body is sent
// twice.
std::optional<CaseSpec> build_repeat_create_case(const Value& target, const Value& request_example) {
    if (method_of(target) != "POST") return std::nullopt;
    const Value* body = request_example.get("body");
    if (!body || !body->is_dict() || body->as_dict().empty()) return std::nullopt;
    if (looks_like_login_path(path_of(target))) return std::nullopt;
    Value data = test_data(params_copy(request_example), *body);
    set(data, "repeat_count", Value(2));
    return CaseSpec{
        "用相同请求体连续提交两次（验证幂等性 / 重复创建保护）。",
        "首次返回成功；第二次要么返回相同 ID（幂等），要么返回 HTTP 409 / 业务「已存在」错误码（拒绝重复）。任一行为都可接受，但**不得**两次都创建出副作用资源；请按业务实际收紧 expected。",
        "negative",
        "negative",
        "state_transition",
        "P1",
        data,
        std::string("首次调用预期成功创建资源；本用例验证再次调用的行为。"),
        Value()};
}

bool is_delete_call(const Value& call) { return method_of(call) == "DELETE"; }

// Two calls name the same resource when both parts of this pair are equal, which is the rule
// SiblingDeleteSearch applies.
std::pair<std::string, std::string> delete_call_resource(const Value& call) {
    std::string path = path_of(call);
    return {trevane::extract_module(path), trevane::extract_resource_name(path)};
}

// Only the target's path counts here. Its method does not matter, so a GET target still finds a
// DELETE on the same module and resource.
SiblingDeleteSearch::SiblingDeleteSearch(const Value& target) {
    std::tie(module_, resource_) = delete_call_resource(target);
}

bool SiblingDeleteSearch::matches(const Value& call) const {
    if (!is_delete_call(call)) return false;
    std::string path = path_of(call);
    return trevane::extract_module(path) == module_ && trevane::extract_resource_name(path) == resource_;
}

// Returns the first match in list order, as a pointer into sibling_calls. It stays valid only
// while that list does.
const Value* find_sibling_delete(const Value& target, const List& sibling_calls) {
    SiblingDeleteSearch search(target);
    for (const Value& call : sibling_calls)
        if (search.matches(call)) return &call;
    return nullptr;
}

const Value* ScannedCalls::sibling_delete(const Value& target) const {
    // The siblings are the calls of the map but the target, in map order.
    SiblingDeleteSearch search(target);
    // A call is skipped when its id equals the target's, so the target never matches itself. If
    // the target has no id, every call without an id is skipped too, because both sides compare as
    // None.
    Value target_id = target.get_or_none("id");
    for (const auto& item : map_)
        if (!py_equal(item.second.get_or_none("id"), target_id) && search.matches(item.second)) return &item.second;
    return nullptr;
}

std::optional<CaseSpec> build_post_delete_access_case(const Value& target, const Value& request_example,
                                                      const List& sibling_calls) {
    // The lambda captures its arguments by reference, which works because the finder runs inside
    // the call.
    return build_post_delete_access_case(target, request_example,
                                         [&] { return find_sibling_delete(target, sibling_calls); });
}

std::optional<CaseSpec> build_post_delete_access_case(const Value& target, const Value& request_example,
                                                      const std::function<const Value*()>& find_sibling) {
    // DELETE targets and login paths are rejected before the finder runs, so no search is made for
    // them.
    if (method_of(target) == "DELETE") return std::nullopt;
    if (looks_like_login_path(path_of(target))) return std::nullopt;
    const Value* sibling = find_sibling();
    if (!sibling) return std::nullopt;
    const Value* query = sibling->get("query_params");
    // A session id written into the recorded path is stale by the time the
    // step runs, and no text shows it.
    Value path = sibling->get_or_none("path");
    if (path.is_str()) path = Value(trevane::endpoint_path(path.as_str()));
    // The setup step replays the sibling's DELETE. A missing or falsy query becomes an empty dict,
    // and the body is the recorded request_body or None.
    Value step = make_dict({{"method", Value("DELETE")},
                            {"path", path},
                            {"params", query && truthy(*query) ? *query : new_dict()},
                            {"body", sibling->get_or_none("request_body")}});
    // The target's own params and body stay as recorded; the DELETE reaches it only through
    // setup_steps.
    Value data = test_data(params_copy(request_example), request_example.get_or_none("body"));
    set(data, "setup_steps", Value(List{step}));
    return CaseSpec{"先调用 `DELETE " + str(path) + "` 删除资源，再调用本接口。",
                    "返回 HTTP 404 / 410 或指示「资源不存在」的业务错误码；响应不得返回已删除资源的数据。",
                    "negative",
                    "negative",
                    "state_transition",
                    "P1",
                    data,
                    std::string("目标资源已被前置 DELETE 步骤删除。"),
                    Value()};
}

std::vector<CaseSpec> build_cross_role_cases(const Value& request_example, const Value& api_actor,
                                             const Value& auth_accounts) {
    std::vector<CaseSpec> out;
    // At least two accounts are needed. One case is made per account other than the actor: with
    // three accounts including the actor, that gives two cases; with an actor outside the list,
    // three.
    if (!auth_accounts.is_list() || auth_accounts.as_list().size() < 2) return out;
    // Without a named actor, no role can be quoted as the legitimate one, so no cases are built.
    if (api_actor.is_none() || (api_actor.is_str() && api_actor.as_str().empty())) return out;
    std::string actor = str(api_actor);
    for (const Value& role : auth_accounts.as_list()) {
        if (py_equal(role, api_actor)) continue;
        std::string r = str(role);
        // Each case gets its own copy of the example, and actor_override holds the role value
        // itself, not its string form.
        Value data = test_data(params_copy(request_example), request_example.get_or_none("body"));
        set(data, "actor_override", role);
        out.push_back(CaseSpec{"以 `" + r + "` 角色调用本接口（合法目标角色为 `" + actor + "`）。",
                               "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据，亦不得越权代替 `" + actor +
                                   "` 完成本接口的副作用。",
                               "negative",
                               "security",
                               "decision_table",
                               "P1",
                               data,
                               "已登录角色 `" + r + "`；该角色不应具备调用本接口的权限。",
                               Value()});
    }
    return out;
}

}  // namespace zorvat::brennic
