// Renderers of the env.yaml blocks the login detection owns. env.yaml is written
// as text, not through a YAML writer, so comments, columns and value forms stay
// exactly as the test engineer knows them.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/header_gate.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <fmt/format.h>

namespace zorvat::tessurm {

namespace {

// Code points that YAML cannot carry raw inside a double-quoted scalar (they are
// refused by the reader or read as line breaks); JSON leaves them unescaped.
// A lone surrogate (a value kept as the host keeps bytes that are not UTF-8)
// has no UTF-8 form: raw, it made the file unreadable, escaped it reads back.
bool yaml_unsafe(char32_t c) {
    // Covers DEL and the C1 controls, the two Unicode line and paragraph separators, the byte
    // order mark, the noncharacters U+FFFE and U+FFFF, and every surrogate.
    return (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF ||
           (c >= 0xD800 && c <= 0xDFFF);
}

void append_escape(std::string& out, char32_t c) { out += fmt::format("\\u{:04x}", static_cast<unsigned>(c)); }

// JSON text in which the YAML-unsafe code points (only ever inside strings) are
// written as \u escapes, which JSON and YAML both read back.
std::string yaml_safe_json(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    std::size_t pos = 0;
    while (pos < json_text.size()) {
        const std::size_t start = pos;
        // Each code point is judged alone: an unsafe one is replaced by its escape, and any other
        // keeps its original bytes from start to pos.
        const char32_t c = text::next_code_point_or_escape(json_text, pos);
        if (yaml_unsafe(c)) append_escape(out, c);
        else out.append(json_text.substr(start, pos - start));
    }
    return out;
}

// A null pointer and a falsy value both count as unset, so optional step fields that are empty or
// false are left out of the output.
bool is_set(const Value* v) { return v && truthy(*v); }


const Value& require_map(const Value& v, const char* name) {
    if (!v.is_dict()) {
        // Raises with the argument name, the expected dict and the actual type; on success the
        // same value is returned, so callers can chain on it.
        throw arg_type_error(name, "dict", type_name(v));
    }
    return v;
}

// Whether YAML reads `s`, written bare in block context, back as the same text.
bool plain_safe(std::string_view s) {
    // An empty string is never written bare; it is always quoted.
    if (s.empty()) return false;
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    // A leading indicator, a leading or trailing space, a trailing colon, or an inner `: ` or ` #`
    // would change how the line parses.
    if (kIndicators.find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = text::next_code_point(s, pos);
        // Code points below 0x20 include tab and newline, which a bare scalar cannot keep as text.
        if (c < 0x20 || yaml_unsafe(c)) return false;
    }
    try {
        // Text that passes the character tests may still load as another type, so it is
        // round-tripped. For example, `123` loads as an int and `true` as a bool; both fail the
        // string test and end up quoted. A load error also means quoted.
        const Value loaded = yaml::safe_load(s);
        return loaded.is_str() && loaded.as_str() == s;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

// The shared double-quoted form, which YAML and JSON both read back as the text.
std::string quote_text(std::string_view s) { return yaml::json_string(s); }

// The value is turned into text first, so the number 5 is written as the quoted string "5".
std::string yaml_quoted(const Value& v) { return quote_text(str(v)); }

std::string yaml_json(const Value& v) {
    json::DumpOptions opts;
    opts.ensure_ascii = false;
    opts.default_str = true;
    return yaml_safe_json(json::dumps(v, opts));
}

std::string yaml_bare(const Value& v) {
    const std::string t = str(v);
    return plain_safe(t) ? t : quote_text(t);
}

std::vector<std::string> format_step_yaml(const Value& step, std::string_view indent) {
    // Lines come in a fixed order: name, method, optional base_url, path, optional body_type,
    // body, extract and inject_as. Name, method and path are read with at, so the step must hold
    // them.
    require_map(step, "step");
    const std::string in(indent);
    const Value& name = step.at("name");
    const Value& method = step.at("method");
    std::vector<std::string> lines;
    lines.push_back(in + "- name: " + yaml_bare(name));
    lines.push_back(in + "  method: " + yaml_bare(method));
    const Value* base_url = step.get("base_url");
    if (is_set(base_url)) lines.push_back(in + "  base_url: " + yaml_quoted(*base_url));
    lines.push_back(in + "  path: " + yaml_quoted(step.at("path")));
    const Value* body_type = step.get("body_type");
    // A body_type of json is never written, and neither is an unset one.
    if (is_set(body_type) && !py_equal(*body_type, Value("json"))) {
        lines.push_back(in + "  body_type: " + yaml_quoted(*body_type));
    }
    const Value* body = step.get("body");
    // Only a non-empty dict body is written, after the ignored login keys are dropped and the
    // mapping is sanitised. String values are quoted; any other value is written as one-line JSON.
    if (body && body->is_dict() && !body->as_dict().empty()) {
        lines.push_back(in + "  body:");
        const Value cleaned = sanitize_form_mapping(drop_ignored_login_keys(*body), true);
        for (const auto& [k, v] : cleaned.as_dict()) {
            lines.push_back(in + "    " + yaml_bare(k) + ": " + (v.is_str() ? yaml_quoted(v) : yaml_json(v)));
        }
    }
    const Value* extract = step.get("extract");
    if (is_set(extract)) {
        // A set extract that is no dict is an error. Its from is written bare, while its name is
        // always quoted.
        if (!extract->is_dict()) throw TypeError("step 'extract' must be a dict");
        const Value& from = extract->at("from");
        const Value& ename = extract->at("name");
        lines.push_back(in + "  extract:");
        lines.push_back(in + "    from: " + yaml_bare(from));
        lines.push_back(in + "    name: " + yaml_quoted(ename));
    }
    const Value* inject = step.get("inject_as");
    if (is_set(inject)) {
        // The same rule holds for inject_as: the header is required, and the template is written
        // only when set.
        if (!inject->is_dict()) throw TypeError("step 'inject_as' must be a dict");
        const Value& header = inject->at("header");
        lines.push_back(in + "  inject_as:");
        lines.push_back(in + "    header: " + yaml_quoted(header));
        const Value* tmpl = inject->get("template");
        if (is_set(tmpl)) lines.push_back(in + "    template: " + yaml_quoted(*tmpl));
    }
    return lines;
}

std::vector<std::string> render_accounts_block(const Value& accounts, std::string_view indent) {
    // None is accepted like an empty list and yields no lines, so the caller adds no accounts key
    // at all; any other non-list throws.
    if (!accounts.is_none() && !accounts.is_list()) {
        throw arg_type_error("accounts", "list", type_name(accounts));
    }
    std::vector<std::string> lines;
    if (accounts.is_none() || accounts.as_list().empty()) return lines;
    const std::string in(indent);
    auto entry = [](const Value& account, const char* key) {
        const Value* v = account.get(key);
        // Each field goes out as JSON text, and a missing or falsy one as the empty string.
        return yaml_json(is_set(v) ? *v : Value(""));
    };
    lines.push_back(in + "accounts:");
    for (const Value& account : accounts.as_list()) {
        if (!account.is_dict()) throw TypeError("accounts must hold dicts, got " + type_name(account));
        lines.push_back(in + "  - role: " + entry(account, "role"));
        lines.push_back(in + "    username: " + entry(account, "username"));
        lines.push_back(in + "    password: " + entry(account, "password"));
    }
    // The first account's role becomes default_role; for example, roles admin then viewer give
    // default_role: "admin".
    lines.push_back(in + "default_role: " + entry(accounts.as_list().front(), "role"));
    return lines;
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
    // Lines are joined with single newlines and no trailing newline; an empty list gives an empty
    // string.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string render_auth_block(const Value& chain) {
    require_map(chain, "chain");
    const Value* mode = chain.get("mode");
    const Value* accounts = chain.get("accounts");
    // Accounts are rendered before any auth line, so a malformed accounts value throws before the
    // block is built; their lines go after the steps.
    const std::vector<std::string> account_lines = render_accounts_block(accounts ? *accounts : Value());
    std::vector<std::string> lines{"auth:", "  type: multi_step", "  token_ttl_seconds: 1800"};
    if (!mode || py_equal(*mode, Value("unknown"))) {
        lines.push_back("  # TODO: 录制里未识别到合格登录调用，请参考 detect-login 输出的 diagnostics 修正");
        lines.push_back("  steps:");
        lines.push_back("    - name: login");
        lines.push_back("      method: POST");
        lines.push_back("      path: " + quote_text("__TODO_LOGIN_PATH__"));
        lines.push_back("      body: {}");
    } else {
        // A chain modelled on a login that failed in the recording says so
        // where the tester reads the credentials.
        const Value* failure = chain.get("recorded_failure");
        if (failure && failure->is_dict()) {
            // A 200 answer with a failing business code names the code too.
            std::string answer = "HTTP " + str(failure->get_or_none("status_code"));
            if (const Value* code = failure->get("business_code"))
                answer += "，业务码 " + (code->is_str() ? quote_text(code->as_str()) : str(*code));
            lines.push_back("  # WARNING: 录制里的登录调用失败了（" + answer + "），账号密码可能不对，请核对后再跑测试");
        }
        lines.push_back("  steps:");
        const Value* steps = chain.get("steps");
        // Missing or None steps leave `steps:` with no entries; any other non-list throws.
        if (steps && !steps->is_none()) {
            if (!steps->is_list()) throw TypeError("chain 'steps' must be a list, got " + type_name(*steps));
            for (const Value& step : steps->as_list()) {
                for (auto& l : format_step_yaml(step)) lines.push_back(std::move(l));
            }
        }
    }
    for (const auto& l : account_lines) lines.push_back(l);
    return join_lines(lines);
}

std::string render_common_headers_block(const Value& common_headers) {
    if (!common_headers.is_none() && !common_headers.is_dict()) {
        throw arg_type_error("common_headers", "dict", type_name(common_headers));
    }
    std::vector<std::string> lines{
        "# 所有业务请求都会带的公共请求头（由 /zorvat-detect-login 从 baseline 自动统计填充）",
        "# 统计范围：主业务 host 上、登录链之后的业务调用；同一头名取众数值，覆盖率 ≥ 40%",
        "# 单接口特定头存在 .zorvat/<api>.json 的 headers 字段里，由 gen-script 按调用注入",
    };
    // A value the recording holds masked ("***") is never written as one the
    // tests send with every request: the header stays out, named in a comment
    // that says where its real value goes.
    std::vector<std::string> entries, masked, refused;
    if (!common_headers.is_none()) {
        // Each header lands in one of three lists, written in this order: plain entries, then the
        // masked names as comments, then the refused ones as comments, each list in the input's
        // order.
        for (const auto& [k, v] : common_headers.as_dict()) {
            // What no client sends (a name that is no token, a control
            // character) is never written; a comment names it (the one gate
            // of every header written, base/header_gate).
            if (const std::string why = header_gate::header_fault(str(k), v.is_str() ? v.as_str() : str(v));
                !why.empty())
                refused.push_back("  # " + yaml::json_string(str(k)) + ": not written: " + why);
            else if (v.is_str() && masked_value(v.as_str())) masked.push_back(yaml_bare(k));
            else entries.push_back("  " + yaml_bare(k) + ": " + yaml_json(v));
        }
    }
    // With no plain entries the key is written as an empty mapping, so the comments that may
    // follow never leave it reading as null.
    lines.push_back(entries.empty() ? "common_headers: {}" : "common_headers:");
    for (auto& l : entries) lines.push_back(std::move(l));
    for (const auto& name : masked)
        lines.push_back("  # " + name + ": " + std::string(kMaskedHeaderComment));
    for (auto& l : refused) lines.push_back(std::move(l));
    return join_lines(lines);
}

std::string render_response_contract_block(const Value& contract) {
    if (!contract.is_none() && !contract.is_dict()) {
        throw arg_type_error("contract", "dict", type_name(contract));
    }
    // None and an empty dict both give an empty string, so the block is left out.
    if (contract.is_none() || contract.as_dict().empty()) return std::string();
    const Value* success_raw = contract.get("success");
    // An unset success part reads as an empty dict, which gives type http_status below.
    Value success = is_set(success_raw) ? *success_raw : Value(Dict());
    if (!success.is_dict()) throw TypeError("response contract 'success' must be a dict, got " + type_name(success));
    const Value* type_raw = success.get("type");
    // An empty or falsy type also falls back to http_status; only business_code adds a code_path,
    // which defaults to `code`.
    const std::string type = is_set(type_raw) ? str(*type_raw) : std::string("http_status");
    auto text_entry = [](const Value& map, const char* key) {
        const Value* v = map.get(key);
        return is_set(v) ? str(*v) : std::string();
    };
    std::vector<std::string> lines{"response_contract:", "  success:", "    type: " + yaml_bare(Value(type))};
    if (type == "business_code") {
        const Value* code_path = success.get("code_path");
        lines.push_back("    code_path: " + quote_text(is_set(code_path) ? str(*code_path) : std::string("code")));
    }
    const Value* sv = success.get("success_value");
    // Bool is tested before the number kinds. A number is written as its text, a missing or None
    // value as 200, and any other value quoted.
    if (sv && sv->is_bool()) {
        lines.push_back(std::string("    success_value: ") + (sv->as_bool() ? "true" : "false"));
    } else if (sv && (sv->is_int() || sv->is_float())) {
        lines.push_back("    success_value: " + str(*sv));
    } else if (!sv || sv->is_none()) {
        lines.push_back("    success_value: 200");
    } else {
        lines.push_back("    success_value: " + yaml_quoted(*sv));
    }
    // For example, a contract holding only success {type: business_code, success_value: 0} gives
    // code_path "code", success_value: 0, and empty quoted data_path and token_path.
    lines.push_back("  data_path: " + quote_text(text_entry(contract, "data_path")));
    lines.push_back("  token_path: " + quote_text(text_entry(contract, "token_path")));
    return join_lines(lines);
}

std::string render_test_strategy_block() {
    // Fixed text with no trailing newline, matching the other renderers; the comment lines are
    // part of the block the tester sees.
    return "test_strategy:\n"
           "  # 控制 analyze convert 生成的用例蓝图。关闭某项后该类用例不再写入 .zorvat/*.json。\n"
           "  auth:\n"
           "    invalid_token: true        # E2: 持有无效/过期 token\n"
           "    cross_role: true           # E3: 跨角色访问（仅在 auth.accounts ≥ 2 时实际触发）\n"
           "  lifecycle:\n"
           "    pagination_boundary: true  # F5: page/size 字段边界\n"
           "    repeat_create: true        # F2: POST 重复创建（需 gen-script 多步支持）\n"
           "    post_delete_access: true   # F3: 删除后再访问（需 gen-script 多步支持）\n"
           "  validation:\n"
           "    missing_required_per_field: false  # B1: 每个必填字段都铺一条（默认关，避免用例爆炸）\n"
           "    boundary_numeric: true             # 数值字段边界\n"
           "    injection_string: true             # 字符串字段注入";
}

std::string render_request_block() {
    // Fixed defaults: SSL verification off and a disabled local proxy on port 8080.
    return "request:\n"
           "  verify_ssl: false\n"
           "  proxy:\n"
           "    enabled: false\n"
           "    scheme: \"http\"\n"
           "    host: \"127.0.0.1\"\n"
           "    port: 8080";
}

}  // namespace zorvat::tessurm
