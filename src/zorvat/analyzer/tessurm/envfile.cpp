// Writing env.yaml: a fresh file from the rendered blocks, or a merge that
// replaces the owned top-level blocks as text and keeps everything else the
// user wrote (other blocks, comments, a complete auth block, a byte-order mark).
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorvat::tessurm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void raise_os(int err, const std::string& filename) {
    throw OSError(err, err ? std::strerror(err) : "Input/output error", filename);
}

// Text of the file as Python's text mode reads it: strict UTF-8 and universal
// newlines. A leading byte-order mark is taken off and reported.
std::string read_text(const std::string& path, bool* had_bom = nullptr) {
    // Decoded as "utf-8", not "utf-8-sig": a fault's position counts the mark's bytes.
    std::string text = zorvat::fs::read_text(pathtext::to_fs(path));
    const bool bom = text.compare(0, kBom.size(), kBom) == 0;
    if (had_bom) *had_bom = bom;
    if (bom) text.erase(0, kBom.size());
    return text;
}

void write_text(const std::string& path, std::string_view content, bool bom) {
    std::string data;
    if (bom) data.append(kBom);
#ifdef _WIN32
    for (char c : content) {
        if (c == '\n') data += '\r';
        data += c;
    }
#else
    data.append(content);
#endif
    // Replaced whole: a kill or a full disk never leaves the user's credentials
    // and hand-written blocks cut off; a new file is the owner's alone.
    zorvat::fs::write_bytes_atomic(pathtext::to_fs(path), data, zorvat::fs::NewFileMode::OwnerOnly);
}

void make_parent_dirs(const std::string& path) {
    const fs::path parent = pathtext::to_fs(path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        raise_os(ec.value(), pathtext::from_fs(parent));
    }
}

// Lines as Python's splitlines gives them for \n, \r\n and \r breaks. Other
// characters that splitlines also breaks at (form feed, U+2028 ...) are kept
// inside their line, so a merge never turns them into line feeds.
std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            lines.emplace_back(s.substr(start, i - start));
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

// From the line's start: the name, Python white space, a colon.
bool is_key_line(std::string_view line, std::string_view name) {
    if (line.substr(0, name.size()) != name) return false;
    std::size_t pos = name.size();
    while (pos < line.size()) {
        const char32_t c = text::next_code_point(line, pos);
        if (c == U':') return true;
        if (!text::is_space(c)) return false;
    }
    return false;
}

bool is_blank(std::string_view line) { return text::strip(line).empty(); }
bool is_top_comment(std::string_view line) { return !line.empty() && line.front() == '#'; }

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The auth entry of an existing env.yaml, for the completeness test. Anything
// that does not read as a map (bad YAML, an empty or non-map document) has no
// auth block.
Value existing_auth(const std::string& output_path) {
    const std::string content = read_text(output_path);
    Value doc;
    try {
        doc = yaml::safe_load(content);
    } catch (const YamlError&) {
        return Value();
    } catch (const ValueError&) {
        return Value();
    }
    const Value* auth = doc.is_dict() ? doc.get("auth") : nullptr;
    return auth ? *auth : Value();
}

std::string base_line(const Value& chain) {
    const Value* url = chain.get("global_base_url");
    if (url && truthy(*url)) return "base_url: " + yaml_quoted(*url);
    return "base_url: \"http://127.0.0.1:8080\"  # TODO";
}

}  // namespace

bool is_auth_complete(const Value& auth) {
    if (!auth.is_dict()) return false;
    const Value* type = auth.get("type");
    const std::string t = text::lower(text::strip(type && truthy(*type) ? str(*type) : std::string()));
    if (t.empty() || t == "unknown" || t != "multi_step") return false;
    const Value* steps = auth.get("steps");
    if (!steps || !steps->is_list() || steps->as_list().empty()) return false;
    const Value& first = steps->as_list().front();
    if (!first.is_dict()) return false;
    const Value* path_raw = first.get("path");
    const std::string path = text::strip(path_raw && truthy(*path_raw) ? str(*path_raw) : std::string());
    if (path.empty()) return false;
    const auto& placeholders = placeholder_tokens();
    if (std::find(placeholders.begin(), placeholders.end(), text::lower(path)) != placeholders.end()) return false;
    if (path.rfind("__TODO", 0) == 0) return false;
    return true;
}

std::string replace_top_level_block(std::string_view content, std::string_view block_name,
                                    std::string_view new_block) {
    std::vector<std::string> lines = split_lines(content);
    std::size_t key = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_key_line(lines[i], block_name)) {
            key = i;
            break;
        }
    }
    if (key == lines.size()) {
        return text::rstrip(content) + "\n\n" + std::string(new_block) + "\n";
    }
    std::size_t end = lines.size();
    std::size_t last_content = key;  // last line that belongs to the block itself
    for (std::size_t i = key + 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (is_blank(l) || is_top_comment(l)) continue;
        if (l.front() != ' ' && l.front() != '\t') {
            end = i;
            break;
        }
        last_content = i;
    }
    // Top-level comments after the block's last line introduce what follows
    // (the next block, or the end of the file): they are the user's and stay.
    std::size_t keep_from = end;
    for (std::size_t i = last_content + 1; i < end; ++i) {
        if (is_top_comment(lines[i])) {
            keep_from = i;
            break;
        }
    }
    // The rendered block may open with comment lines of its own; an earlier copy
    // of them directly above the key line is dropped so merges do not pile them up.
    std::size_t start = key;
    const std::vector<std::string> new_lines = split_lines(new_block);
    std::size_t header = 0;
    while (header < new_lines.size() && is_top_comment(new_lines[header])) ++header;
    if (header > 0) {
        while (start >= header &&
               std::equal(new_lines.begin(), new_lines.begin() + static_cast<std::ptrdiff_t>(header),
                          lines.begin() + static_cast<std::ptrdiff_t>(start - header))) {
            start -= header;
        }
    }
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
    out.emplace_back(new_block);
    out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(keep_from), lines.end());
    std::string result = join(out);
    if (result.empty() || result.back() != '\n') result += '\n';
    return result;
}

std::string prepend_top_level(const std::string& content, const std::string& block) {
    std::size_t at = 0;
    while (at < content.size()) {
        const std::size_t end = std::min(content.find('\n', at), content.size());
        const std::string_view line(content.data() + at, end - at);
        const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
        if (blank || line[0] == '#' || line[0] == '%') {
            at = end + 1;
            continue;
        }
        if (line.substr(0, 3) == "---" && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
            const std::size_t after = std::min(end + 1, content.size());
            std::string head = content.substr(0, after);
            if (head.empty() || head.back() != '\n') head += '\n';
            return head + block + "\n\n" + content.substr(after);
        }
        break;
    }
    return block + "\n\n" + content;
}

void check_merged(std::string_view before, std::string_view after, const std::string& file) {
    Value old_doc;
    try {
        old_doc = yaml::safe_load(before);
    } catch (const Error&) {
        return;  // it was not YAML before: its text is kept as it is (E7)
    }
    bool readable = false;
    try {
        readable = yaml::safe_load(after).is_dict();
    } catch (const Error&) {
    }
    if (!readable)
        throw ValueError(file + ": merging the blocks into it would leave it unreadable as YAML; it is left as it is");
}

std::string as_block_mapping(std::string_view content, const std::string& file) {
    Value doc;
    try {
        doc = yaml::safe_load(content);
    } catch (const Error&) {
        return std::string(content);  // not YAML: its text is kept as it is (E7)
    }
    if (!doc.is_dict()) return std::string(content);
    // What stands before the mapping: blank and comment lines, directives and
    // the document's `---` marker (with a comment after it).
    std::size_t at = 0;
    std::string head;
    while (at < content.size()) {
        const std::size_t nl = content.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
        const std::string_view line = content.substr(at, end - at);
        const std::size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || line[first] == '#' || (first == 0 && line[0] == '%')) {
            head.append(line);
            at = end;
            continue;
        }
        if (line.starts_with("---") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r' ||
                                        line[3] == '\n')) {
            const std::size_t after = line.find_first_not_of(" \t\r\n", 3);
            if (after == std::string_view::npos || line[after] == '#') {
                head.append(line);
                at = end;
                continue;
            }
            head += "---\n";
            at += after;
        }
        break;
    }
    // A flow mapping opens with "{" (after its tag or anchor, if any).
    std::size_t p = at;
    for (;;) {
        p = content.find_first_not_of(" \t\r\n", p);
        if (p == std::string_view::npos) return std::string(content);
        if (content[p] != '!' && content[p] != '&') break;
        p = content.find_first_of(" \t\r\n", p);
        if (p == std::string_view::npos) return std::string(content);
    }
    if (content[p] != '{') return std::string(content);
    // Comment lines after the mapping's last line stay after it.
    const std::string_view body = content.substr(at);
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < body.size(); k = std::min(body.find('\n', k), body.size()) + 1) starts.push_back(k);
    std::size_t keep = starts.size();
    while (keep > 1) {
        const std::string_view line = body.substr(starts[keep - 1], (keep < starts.size() ? starts[keep] : body.size()) - starts[keep - 1]);
        const std::size_t first = line.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && line[first] != '#') break;
        --keep;
    }
    const std::size_t tail_at = keep < starts.size() ? starts[keep] : body.size();
    std::string tail(body.substr(tail_at));
    // An empty mapping ({}) leaves nothing to keep: the blocks are its entries.
    std::string out = head + (doc.as_dict().empty() ? std::string() : yaml::safe_dump(doc)) + tail;
    // A set, an ordered map or pairs read back as a map or a list here: the
    // tag would be lost, and the host would read another kind.
    bool same = true;
    for (std::string_view tag : {"!!set", "!!omap", "!!pairs", "tag:yaml.org,2002:set", "tag:yaml.org,2002:omap",
                                 "tag:yaml.org,2002:pairs"})
        same = same && body.find(tag) == std::string_view::npos;
    try {
        const Value back = yaml::safe_load(out);
        same = same && (back.is_dict() || (back.is_none() && doc.as_dict().empty())) &&
               (back.is_none() || py_equal(back, doc));
        if (same && back.is_dict()) {
            auto a = back.as_dict().begin();
            for (const auto& [k, v] : doc.as_dict()) {
                if (!py_equal(a->first, k)) same = false;
                ++a;
            }
        }
    } catch (const Error&) {
    }
    if (!same)
        throw ValueError(file + ": its mapping is written in flow style ({...}) and holds values that cannot be "
                                "written back in block style as they read; it is left as it is");
    return out;
}

WriteResult write_env_yaml(const Value& chain, const std::string& output_path, bool merge,
                           const Value& response_contract, bool skip_if_configured) {
    if (!chain.is_dict()) {
        throw arg_type_error("chain", "dict", type_name(chain));
    }
    if (!response_contract.is_none() && !response_contract.is_dict()) {
        throw arg_type_error("response_contract", "dict", type_name(response_contract));
    }
    std::error_code ec;
    const bool exists = fs::exists(pathtext::to_fs(output_path), ec);

    bool auth_configured = false;
    if (skip_if_configured && merge && exists) auth_configured = is_auth_complete(existing_auth(output_path));

    const std::string auth_text = render_auth_block(chain);
    const std::string request_text = render_request_block();
    const std::string contract_text = render_response_contract_block(response_contract);
    const std::string strategy_text = render_test_strategy_block();
    const Value* common = chain.get("common_headers");
    const std::string headers_text = render_common_headers_block(common && truthy(*common) ? *common : Value(Dict()));
    const std::string base = base_line(chain);

    make_parent_dirs(output_path);

    if (merge && exists) {
        bool bom = false;
        std::string content = read_text(output_path, &bom);
        // Blocks merged into a list or a bare line make a file no reader
        // takes: such a file is refused, and left as it is (E37).
        yaml::require_mapping_if_yaml(content, output_path);
        const std::string original = content;
        // A mapping in flow style is merged into like one in block style.
        content = as_block_mapping(content, output_path);
        if (!auth_configured) content = replace_top_level_block(content, "auth", auth_text);
        content = replace_top_level_block(content, "request", request_text);
        content = replace_top_level_block(content, "common_headers", headers_text);
        if (!contract_text.empty()) content = replace_top_level_block(content, "response_contract", contract_text);
        // Python's \s also covers U+001C..U+001F, which PCRE2's does not.
        static const re::Regex& strategy_key = *new re::Regex(R"((?m)^test_strategy[\s\x1c-\x1f]*:)");
        static const re::Regex& base_key = *new re::Regex(R"((?m)^base_url[\s\x1c-\x1f]*:)");
        if (!strategy_key.search(content)) content = text::rstrip(content) + "\n\n" + strategy_text + "\n";
        if (!base_key.search(content)) content = prepend_top_level(content, base);
        check_merged(original, content, output_path);
        write_text(output_path, content, bom);
        return {output_path, auth_configured ? "auth_skipped" : "written"};
    }

    std::vector<std::string> parts{base, "", headers_text, "", request_text, "", auth_text, ""};
    if (!contract_text.empty()) {
        parts.push_back(contract_text);
        parts.emplace_back();
    }
    parts.push_back(strategy_text);
    parts.emplace_back();
    parts.emplace_back("test_data:");
    parts.emplace_back("  tenant_id: 1");
    parts.emplace_back();
    write_text(output_path, join(parts), false);
    return {output_path, "written"};
}

}  // namespace zorvat::tessurm
