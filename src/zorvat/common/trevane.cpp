/*
 * Turns recorded request paths into endpoint templates and names: which segments are parameters,
 * what to call them, and the module, resource, controller-method and file names derived from a
 * path. Each path entry point first drops session parameters attached with ';' through
 * endpoint_view, then splits on '/' and gets per-segment flags from path_param_flags. Templates,
 * parameter lists and resource names are all built from those flags. Parameter naming shares a
 * used-name set and, within one path, a NextCounter, so repeated bases get _2, _3 suffixes. The
 * compiled patterns and word lists are singletons built on first use and never freed.
 */
#include "zorvat/common/trevane.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zorvat::trevane {

const re::Regex& placeholder_segment_re() {
    static const re::Regex& r = *new re::Regex(kPlaceholderSegmentPattern);
    return r;
}
const re::Regex& uuid_segment_re() {
    static const re::Regex& r = *new re::Regex(kUuidSegmentPattern, re::IGNORECASE);
    return r;
}
const re::Regex& long_hex_segment_re() {
    static const re::Regex& r = *new re::Regex(kLongHexSegmentPattern, re::IGNORECASE);
    return r;
}
const re::Regex& long_digit_segment_re() {
    static const re::Regex& r = *new re::Regex(kLongDigitSegmentPattern);
    return r;
}
const re::Regex& numeric_segment_re() {
    static const re::Regex& r = *new re::Regex(kNumericSegmentPattern);
    return r;
}
const re::Regex& version_segment_re() {
    static const re::Regex& r = *new re::Regex(kVersionSegmentPattern, re::IGNORECASE);
    return r;
}
const re::Regex& unsafe_filename_chars() {
    static const re::Regex& r = *new re::Regex(kUnsafeFilenameCharsPattern);
    return r;
}

const std::vector<std::string>& action_word_list() {
    static const std::vector<std::string>& words = *new std::vector<std::string>{
        "create", "delete", "remove", "update", "edit", "modify", "get", "detail", "info", "list",
        "page", "export", "import", "enable", "disable", "start", "stop", "check", "validate", "upload",
        "download", "batch", "simple", "submit", "withdraw", "approve", "reject", "cancel", "revoke", "confirm",
        "publish", "unpublish", "archive", "restore", "search", "query", "filter", "login", "logout", "refresh",
        "renew", "send", "resend", "notify", "lock", "unlock", "freeze", "unfreeze", "reset", "clear"};
    return words;
}

bool is_action_word(std::string_view word) {
    // The set holds views into action_word_list's strings and relies on that list never being
    // freed. Lookup is exact, so callers pass lower-cased or normalized words.
    static const std::unordered_set<std::string_view>& set =
        *new std::unordered_set<std::string_view>(action_word_list().begin(), action_word_list().end());
    return set.count(word) != 0;
}

// ---- parameters and templates ------------------------------------------------

namespace {

// endpoint_path without a copy when there is nothing to drop; `storage` holds
// the kept path when one had to be made.
std::string_view endpoint_view(std::string_view path, std::string& storage) {
    // A session id the server wrote into the path (`;jsessionid=8F3A...`) is
    // state, not the endpoint: no part of a template, parameter or name.
    if (path.find(';') == std::string_view::npos) return path;
    // `storage` must outlive the returned view, so each caller keeps it as a local next to the
    // view.
    storage = secrets::drop_secret_path_params(path);
    return storage;
}

}  // namespace

std::string endpoint_path(std::string_view path) {
    std::string storage;
    return std::string(endpoint_view(path, storage));
}

std::vector<std::string> split_path(std::string_view raw_path) {
    std::string kept;
    const std::string_view path = endpoint_view(raw_path, kept);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty pieces are dropped, so "/a//b/" splits into "a" and "b". The <= lets the final piece
    // be taken when there is no trailing slash.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string normalize_token(std::string_view token) {
    std::string t(token);
    std::replace(t.begin(), t.end(), '-', '_');
    return text::lower(text::strip(t));
}

std::string singularize(std::string_view token) {
    std::string t = normalize_token(token);
    std::size_t n = text::length(t);
    std::string_view v(t);
    // The rules are checked in order: "categories" becomes "category", "buses" becomes "bus" and
    // "users" becomes "user". "class" (double s), "bus" and "ies" (too short) stay unchanged.
    if (v.ends_with("ies") && n > 3) return std::string(v.substr(0, v.size() - 3)) + "y";
    if (v.ends_with("ses") && n > 4) return std::string(v.substr(0, v.size() - 2));
    if (v.ends_with("s") && !v.ends_with("ss") && n > 3) return std::string(v.substr(0, v.size() - 1));
    return t;
}

std::string infer_path_param_type(std::string_view segment) {
    return numeric_segment_re().test_full(segment) ? "Long" : "String";
}

namespace {

bool is_version_token(std::string_view token) { return version_segment_re().test_full(token); }

// A segment that holds a secret: a JWT (a reset or invitation link's token) or
// a value a recorder already masked. It is a recorded value, never a name:
// templated as a parameter before anything masks it, so no part of it reaches
// a template, a module, a resource or a file name.
bool secret_segment(std::string_view seg) {
    return seg == secrets::kMasked || (seg.find('.') != std::string_view::npos && secrets::has_jwt(seg));
}

// Steps of the segment test that decide on their own; nullopt when the answer
// is the opposite of the previous segment's.
std::optional<bool> decide(std::string_view seg, const std::vector<std::string>* segments,
                           std::optional<std::int64_t> index) {
    // Placeholders, secrets and long ids are parameters wherever they stand, and non-numeric text
    // never is. Only a short number depends on its neighbour.
    if (placeholder_segment_re().test_full(seg)) return true;
    if (secret_segment(seg)) return true;
    if (uuid_segment_re().test_full(seg) || long_digit_segment_re().test_full(seg) ||
        long_hex_segment_re().test_full(seg))
        return true;
    if (!numeric_segment_re().test_full(seg)) return false;
    // A short number with no path context, or one in the first segment, is a literal.
    if (!segments || !index || *index <= 0) return false;
    auto prev = static_cast<std::size_t>(*index - 1);
    if (prev >= segments->size()) throw IndexError("list index out of range");
    std::string parent = normalize_token((*segments)[prev]);
    // A number after an action word or a version token is a literal, e.g. the 2 in
    // "/orders/page/2".
    if (parent.empty() || is_action_word(parent) || is_version_token(parent)) return false;
    // Otherwise the number alternates with its parent: "/users/42" templates 42, while in "/a/1/2"
    // the 2 follows a parameter and stays literal.
    return std::nullopt;
}

// Within one path the used names only grow, so the counter of a base can go on
// from where it stopped last time instead of counting from 2 again.
using NextCounter = std::unordered_map<std::string, int>;

std::string name_from_flags(const std::vector<std::string>& segments, const std::vector<bool>& flags,
                            std::int64_t index, std::set<std::string>& used_names, NextCounter* next = nullptr) {
    std::string base = "path_param";
    // The base is the nearest earlier segment that is neither a parameter nor an action or version
    // word, singularized, or "path_param" if there is none. "/users/7/orders/9" gives user_id and
    // order_id.
    for (std::int64_t j = index > 0 ? index - 1 : -1; j >= 0; --j) {
        auto k = static_cast<std::size_t>(j);
        if (k >= segments.size()) throw IndexError("list index out of range");
        if (flags[k]) continue;
        std::string token = normalize_token(segments[k]);
        if (is_action_word(token) || is_version_token(token)) continue;
        base = singularize(segments[k]);
        break;
    }
    std::string name = base + "_id";
    // Two UUID segments after "users" both take the base "user", so the second becomes user_id_2.
    if (used_names.count(name)) {
        int n = 2;
        // The map yields 0 for a base not seen yet, so the max starts the scan at 2. Afterwards
        // the scan resumes at n+1, skipping suffixes already handed out.
        if (next) n = std::max(n, (*next)[base]);
        for (;; ++n) {
            name = base + "_id_" + std::to_string(n);
            if (!used_names.count(name)) break;
        }
        if (next) (*next)[base] = n + 1;
    }
    used_names.insert(name);
    return name;
}

}  // namespace

bool is_path_param(std::string_view segment, const std::vector<std::string>* segments,
                   std::optional<std::int64_t> index) {
    // A short number is a parameter exactly when the one before it is not:
    // walk back until a segment decides, flipping the answer at each step.
    bool flip = false;
    std::string_view cur = segment;
    std::int64_t i = index.value_or(0);
    while (true) {
        // Without an index, decide never returns nullopt, so stepping back only happens when
        // segments and index are given. The walk stops at index 0 at the latest, where decide
        // always answers; each step back flips the expected answer.
        auto d = decide(cur, segments, index ? std::optional<std::int64_t>(i) : std::nullopt);
        if (d) return *d != flip;
        flip = !flip;
        --i;
        cur = (*segments)[static_cast<std::size_t>(i)];
    }
}

std::vector<bool> path_param_flags(const std::vector<std::string>& segments) {
    std::vector<bool> flags(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto d = decide(segments[i], &segments, static_cast<std::int64_t>(i));
        // flags[i - 1] is read only when decide returned nullopt, which cannot happen for i == 0.
        flags[i] = d ? *d : !flags[i - 1];
    }
    return flags;
}

std::string infer_path_param_name(const std::vector<std::string>& segments, std::int64_t index,
                                  std::set<std::string>& used_names) {
    // With no NextCounter the suffix search starts at 2 every time. The name is still added to
    // used_names, so a caller naming several segments of one path must pass the same set to avoid
    // duplicates.
    return name_from_flags(segments, path_param_flags(segments), index, used_names);
}

std::vector<RecordedPathParam> extract_path_params(std::string_view path) {
    std::vector<std::string> segments = split_path(path);
    std::vector<bool> flags = path_param_flags(segments);
    std::set<std::string> used;
    NextCounter next;
    std::vector<RecordedPathParam> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!flags[i]) continue;
        out.push_back({name_from_flags(segments, flags, static_cast<std::int64_t>(i), used, &next),
                       infer_path_param_type(segments[i]), true});
    }
    return out;
}

std::string normalize_path_template(std::string_view raw_path) {
    std::string kept;
    const std::string_view path = endpoint_view(raw_path, kept);
    std::vector<std::string> segments = split_path(path);
    std::vector<bool> flags = path_param_flags(segments);
    std::set<std::string> used;
    NextCounter next;
    // The leading slash is kept, but empty pieces are gone, so "/users/42/" becomes
    // "/users/{user_id}" without its trailing slash.
    std::string out = path.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        if (flags[i]) {
            out += '{';
            out += name_from_flags(segments, flags, static_cast<std::int64_t>(i), used, &next);
            out += '}';
        } else {
            out += segments[i];
        }
    }
    return out;
}

// ---- names ---------------------------------------------------------------------------

namespace {

std::string collapse_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
    return out;
}

// Unsafe runs -> "_", surrounding "_" removed, "_" runs shrunk, lower-cased.
std::string clean_name(std::string_view s) {
    std::string t = unsafe_filename_chars().sub("_", s);
    return text::ascii_lower(collapse_underscores(text::strip(t, "_")));
}

std::string default_action(std::string_view method) {
    std::string m = text::upper(method);
    if (m == "GET") return "get";
    if (m == "POST") return "create";
    if (m == "PUT" || m == "PATCH") return "update";
    if (m == "DELETE") return "delete";
    return text::lower(method);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string dashes_to_underscores(std::string s) {
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

}  // namespace

std::string strip_api_prefix(std::string_view raw_path) {
    std::string kept;
    std::string_view s = endpoint_view(raw_path, kept);
    // Each pattern is matched as plain text after its "^" anchor and removed in table order, so
    // stacked prefixes can all come off. Outer slashes are stripped afterwards.
    for (std::string_view p : kPrefixPatterns) {
        p.remove_prefix(1);  // the "^" anchor
        if (s.starts_with(p)) s.remove_prefix(p.size());
    }
    return text::strip(s, "/");
}

std::string detect_api_prefix(std::string_view raw_path) {
    std::string kept;
    const std::string_view path = endpoint_view(raw_path, kept);
    for (std::string_view p : kPrefixPatterns) {
        p.remove_prefix(1);
        // The first matching prefix is returned without its anchor and without its last character.
        if (path.starts_with(p)) return std::string(p.substr(0, p.size() - 1));
    }
    return "";
}

std::string extract_module(std::string_view path) {
    std::string bare = strip_api_prefix(path);
    const std::string_view first = std::string_view(bare).substr(0, bare.find('/'));
    // A secret in the module's place names nothing (as an empty piece).
    std::string cleaned = secret_segment(first) ? std::string() : clean_name(first);
    // An empty first piece, as in "/" or a path that is only a prefix, also gives "default".
    return cleaned.empty() ? "default" : cleaned;
}

std::string extract_resource_name(std::string_view path) {
    std::vector<std::string> pieces = split_path(strip_api_prefix(path));
    // After a detected prefix, the first remaining piece is the module and is dropped, unless it
    // is the only piece.
    if (!detect_api_prefix(path).empty() && pieces.size() >= 2) pieces.erase(pieces.begin());
    // Flags are recomputed on the shortened list: pieces order-items, 5, detail keep only
    // "order-items" (5 is a parameter and detail is an action word), which gives "order_items".
    std::vector<bool> flags = path_param_flags(pieces);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (!flags[i] && !is_action_word(text::lower(pieces[i]))) kept.push_back(pieces[i]);
    std::string name = kept.empty() ? "" : clean_name(dashes_to_underscores(join(kept, "_")));
    return name.empty() ? dashes_to_underscores(extract_module(path)) : name;
}

std::string synthesize_controller_method(std::string_view method, std::string_view resource_name,
                                         std::string_view action) {
    std::string act = action.empty() ? default_action(method) : std::string(action);
    // Later parts are title-cased and empty ones skipped, and the first code point of the whole
    // body is upper-cased below. ("POST", "order_item", "") gives "create" + "OrderItem" =
    // "createOrderItem".
    std::vector<std::string> parts = text::split(resource_name, "_");
    std::string body = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        std::string_view first = text::prefix_code_points(parts[i], 1);
        body += text::upper(first) + text::lower(std::string_view(parts[i]).substr(first.size()));
    }
    // As body[0] would; callers that can meet an empty name catch it and fall
    // back to "resource" (docs/DECISIONS.md, A6).
    if (body.empty()) throw IndexError("string index out of range");
    std::string_view first = text::prefix_code_points(body, 1);
    return act + text::upper(first) + body.substr(first.size());
}

std::string guess_action_from_path(std::string_view path) {
    std::vector<std::string> pieces = text::split(strip_api_prefix(path), "/");
    // The last action word wins, so "orders/export/list" gives "list". Pieces are lower-cased
    // first, so "Export" also counts.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        std::string low = text::lower(*it);
        if (is_action_word(low)) return low;
    }
    return "";
}

std::string safe_filename_segment(std::string_view segment, std::string_view fallback) {
    std::string t = unsafe_filename_chars().sub("_", segment);
    // Unlike clean_name, this keeps case and also trims dots, so a segment such as "__" or ".."
    // falls back.
    std::string out = collapse_underscores(text::strip(t, "_."));
    return out.empty() ? std::string(fallback) : out;
}

}  // namespace zorvat::trevane
