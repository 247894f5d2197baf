// The raw HTTP texts of a recorded call as the report shows them (request and
// response with headers and pretty-printed bodies, cut to a preview length),
// the status classes and the short one-line form of a value.
#include "zorvat/analyzer/quorley/internal.hpp"

#include "zorvat/base/json.hpp"
#include "zorvat/base/secret_path.hpp"
#include "zorvat/base/secret_shapes.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/json_columns.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace zorvat::quorley {

namespace {

const char* const kTruncatedMarker = "\n... [truncated, ";

bool is_seq(const Value& v) { return v.is_list() || v.is_tuple(); }

// Text form inside a query or header: null is the empty text.
std::string item_text(const Value& v) { return v.is_none() ? std::string() : str(v); }

// A (name, value) pair of the list forms; nullptr when the element is no pair.
const List* as_pair(const Value& v) {
    if (!is_seq(v) || v.as_list().size() != 2) return nullptr;
    return &v.as_list();
}

// json.dumps(json.loads(text), indent=2, ensure_ascii=False) straight from
// the parsed node list, with secret fields masked when `mask`; nullopt
// when the text takes the general path (not JSON, a repeated key, ...). Most
// recorded bodies go this way, without a Value tree per body.
std::optional<std::string> pretty_json(std::string_view text, bool mask) {
    using Node = recorder::jsoncol::Node;
    thread_local std::vector<Node> nodes;
    thread_local std::string arena;
    nodes.clear();
    arena.clear();
    if (!recorder::jsoncol::flatten(text, nodes, arena)) return std::nullopt;

    std::string out;
    out.reserve(text.size() + text.size() / 2 + 16);
    struct Frame {
        bool dict;
        std::uint32_t left;
        std::size_t keys_begin;
        bool first = true;
        std::unique_ptr<std::unordered_set<std::string_view>> seen;  // for big maps
    };
    std::vector<Frame> stack;
    std::vector<std::string_view> keys;  // of the open maps
    constexpr std::size_t kScan = 32;
    std::size_t i = 0;
    auto newline = [&](std::size_t depth) {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    };
    // Writes the node at i (opening a container) and moves past it.
    auto emit = [&] {
        const Node& n = nodes[i++];
        switch (n.kind) {
            case Node::Kind::Null: out += "null"; break;
            case Node::Kind::False: out += "false"; break;
            case Node::Kind::True: out += "true"; break;
            case Node::Kind::Int: out += std::to_string(n.i); break;
            case Node::Kind::BigInt: out.append(arena, n.offset, n.size); break;
            case Node::Kind::Float:
                if (std::isnan(n.d)) out += "NaN";
                else if (std::isinf(n.d)) out += n.d > 0 ? "Infinity" : "-Infinity";
                else out += float_repr(n.d);
                break;
            case Node::Kind::Str: {
                const std::string_view s = std::string_view(arena).substr(n.offset, n.size);
                // A token stands in ordinary fields too (a link, a message, JSON, markup or a
                // GraphQL query sent as a text): JWTs and the pairs of a text are masked wherever they are.
                if (mask && (secrets::may_hold_pairs(s) || secrets::has_jwt(s)))
                    recorder::jsoncol::append_quoted(out, secrets::mask_text(s));
                else recorder::jsoncol::append_quoted(out, s);
                break;
            }
            case Node::Kind::List:
            case Node::Kind::Dict: {
                bool dict = n.kind == Node::Kind::Dict;
                if (n.size == 0) {
                    out += dict ? "{}" : "[]";
                } else {
                    out.push_back(dict ? '{' : '[');
                    stack.push_back(Frame{dict, n.size, keys.size()});
                }
                break;
            }
        }
    };
    // Moves past the node at i and everything inside it.
    auto skip = [&] {
        std::size_t pending = 1;
        while (pending) {
            const Node& n = nodes[i++];
            --pending;
            if (n.kind == Node::Kind::List) pending += n.size;
            else if (n.kind == Node::Kind::Dict) pending += 2 * static_cast<std::size_t>(n.size);
        }
    };
    emit();
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.left == 0) {
            bool dict = f.dict;
            keys.resize(f.keys_begin);
            stack.pop_back();
            newline(stack.size());
            out.push_back(dict ? '}' : ']');
            continue;
        }
        if (!f.first) out.push_back(',');
        f.first = false;
        --f.left;
        newline(stack.size());
        if (f.dict) {
            const Node& key = nodes[i++];
            std::string_view name = std::string_view(arena).substr(key.offset, key.size);
            // A repeated key keeps its first place and its last value: the general path.
            if (keys.size() - f.keys_begin < kScan) {
                for (std::size_t k = f.keys_begin; k < keys.size(); ++k)
                    if (keys[k] == name) return std::nullopt;
            } else {
                if (!f.seen)
                    f.seen = std::make_unique<std::unordered_set<std::string_view>>(
                        keys.begin() + static_cast<std::ptrdiff_t>(f.keys_begin), keys.end());
                if (!f.seen->insert(name).second) return std::nullopt;
            }
            keys.push_back(name);
            // A map naming its pair by a member ({"name": "DB_PASSWORD", "value": ...}) may
            // have shown its value already: the general path masks it (D35).
            if (mask && nodes[i].kind == Node::Kind::Str && secrets::names_pair_key(name)) {
                const std::string_view named = std::string_view(arena).substr(nodes[i].offset, nodes[i].size);
                if (named.size() <= 64 && secrets::is_secret_sent_name(named)) return std::nullopt;
            }
            recorder::jsoncol::append_quoted(out, name);
            out += ": ";
            const Node& value = nodes[i];
            // As secrets::worth_masking: null, an empty text and a truth value carry no secret.
            bool blank = value.kind == Node::Kind::Null || value.kind == Node::Kind::True ||
                         value.kind == Node::Kind::False || (value.kind == Node::Kind::Str && value.size == 0);
            if (mask && !blank && secrets::is_secret_field(name)) {
                // A run learning what the gate masks (D55) takes a value's leaves from the general path.
                if (secrets::learning()) {
                    if (value.kind == Node::Kind::List || value.kind == Node::Kind::Dict) return std::nullopt;
                    if (value.kind == Node::Kind::Str || value.kind == Node::Kind::BigInt)
                        secrets::note_masked(std::string_view(arena).substr(value.offset, value.size));
                    else if (value.kind == Node::Kind::Int) secrets::note_masked(std::to_string(value.i));
                }
                recorder::jsoncol::append_quoted(out, secrets::kMasked);
                skip();
                continue;
            }
        }
        emit();
    }
    return out;
}

// The body text; with `mask`, secret fields of a JSON body are masked, and
// any other text (a form body, YAML, properties) line by line, after every
// `"name": value` pair of it (JSON with a byte-order mark, JSON Lines, JSONP
// are no JSON to the reader but hold secrets as JSON does).
std::string body_text(const Value& text_field, const Value& json_field, bool mask) {
    if (text_field.is_str() && !text_field.as_str().empty()) {
        if (auto fast = pretty_json(text_field.as_str(), mask)) return std::move(*fast);
        Value parsed;
        // Markup, forms and prose cannot open a JSON text: not handed to the reader (whose
        // refusal costs an exception and a position), straight to the text masking.
        const std::string& t = text_field.as_str();
        const std::size_t first = t.find_first_not_of(" \t\r\n");
        bool ok = first != std::string::npos &&
                  std::string_view("{[\"-0123456789tfnNI").find(t[first]) != std::string_view::npos;
        if (ok) {
            try {
                parsed = json::loads(t);
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (ok) {
            if (mask) secrets::mask_fields(parsed);
            return json::dumps(parsed, json::kReadable);
        }
        return mask ? secrets::mask_text(text_field.as_str()) : text_field.as_str();
    }
    if (json_field.is_none()) return std::string();
    if (json_field.is_dict() || is_seq(json_field)) {
        if (!mask) return json::dumps(json_field, json::kReadable);
        Value copy = json_field;
        secrets::mask_fields(copy);
        return json::dumps(copy, json::kReadable);
    }
    if (mask && json_field.is_str()) return secrets::mask_text(json_field.as_str());
    return str(json_field);
}

std::string join_raw(const std::vector<std::string>& lines, const std::string& body) {
    std::size_t size = body.size() + 2;
    for (const auto& l : lines) size += l.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    out += "\n\n";
    out += body;
    return truncate(std::move(out));
}


// The status as an integer: null and anything that does not convert give 0.
Value status_number(const Value& status) {
    if (status.is_none()) return Value(0);
    try {
        return py_int_of(status);
    } catch (const std::exception&) {
        return Value(0);
    }
}

}  // namespace

const std::vector<Reason>& reasons() {
    static const std::vector<Reason>& table = *new std::vector<Reason>{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    return table;
}

std::string format_query_string(const Value& q) {
    if (!truthy(q)) return std::string();
    std::vector<std::pair<std::string, std::string>> pairs;
    if (q.is_dict()) {
        for (const auto& [k, v] : q.as_dict()) {
            std::string name = str(k);
            if (is_seq(v)) {
                for (const Value& item : v.as_list()) pairs.emplace_back(name, item_text(item));
            } else {
                pairs.emplace_back(name, item_text(v));
            }
        }
    } else if (is_seq(q)) {
        for (const Value& item : q.as_list()) {
            const List* p = as_pair(item);
            if (!p) continue;  // recorders never store such an element
            pairs.emplace_back(str((*p)[0]), item_text((*p)[1]));
        }
    } else {
        return secrets::mask_pairs(str(q));
    }
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out.push_back('&');
        out += pairs[i].first;
        out.push_back('=');
        // The page is shared: a token or key in the query shows masked, and a JWT or a URL's
        // secrets under any name (a redirect_uri, a value encoded twice), as the link view does.
        if (!pairs[i].second.empty() && secrets::is_secret_sent_name(pairs[i].first)) {
            secrets::note_masked(pairs[i].second);
            out += secrets::kMasked;
        } else {
            out += secrets::mask_plain(pairs[i].second);
        }
    }
    return out;
}

namespace {

// The lines of one header: a list value gives a line per item.
void add_pair(std::vector<std::string>& lines, const Value& key, const Value& value) {
    std::string name = text::strip(str(key));
    if (name.empty()) return;
    bool secret = secrets::is_secret_header(name);
    auto line = [&](const Value& v) {
        std::string text = item_text(v);
        // A URL in a header value (Referer, Location, Link, Refresh) is masked as the
        // request line is: its secret query values and ;jsessionid (D33).
        if (secret && !text.empty()) {
            secrets::note_masked(text);
            text = secrets::kMasked;
        } else {
            text = secrets::mask_plain(text);
        }
        lines.push_back(name + ": " + text);
    };
    if (is_seq(value)) {
        for (const Value& item : value.as_list()) line(item);
    } else {
        line(value);
    }
}

}  // namespace

std::vector<std::string> header_lines(const Value& headers) {
    std::vector<std::string> lines;
    if (!truthy(headers)) return lines;
    // A client sends the same request headers with every call, and the store gives
    // them back as one shared map: the lines of the last few shared maps are kept
    // with the map itself (a map is copied before any change, so a kept one stays as
    // it was, and no other map can take its address while it is kept).
    struct Kept {
        Value headers;
        std::vector<std::string> lines;
        bool masked = false;  // a line shows something else than its pair
    };
    thread_local std::array<Kept, 4> kept;
    thread_local std::size_t next_kept = 0;
    const void* const identity = headers.is_dict() ? headers.shared_identity() : nullptr;
    // While a run learns what the gate masks (D55), lines that masked something are made again.
    const bool learning = secrets::learning();
    if (identity)
        for (const Kept& k : kept)
            if (k.headers.shared_identity() == identity && !(learning && k.masked)) return k.lines;
    // The same headers come back on every call of a session (User-Agent, Accept,
    // a content type): a short pair's line is kept per thread (a bounded table,
    // emptied when full), as the rule keeps its names.
    constexpr std::size_t kLongest = 256, kEntries = 4096;
    struct Line {
        std::string line;
        bool masked;
    };
    thread_local std::unordered_map<std::string, Line> known;
    thread_local std::string pair;
    bool masked = false;
    auto add = [&](const Value& key, const Value& value) {
        const bool short_pair = key.is_str() && value.is_str() && key.as_str().size() + value.as_str().size() < kLongest;
        if (short_pair) {
            pair.assign(key.as_str());
            pair.push_back('\0');
            pair.append(value.as_str());
            if (const auto it = known.find(pair); it != known.end() && !(learning && it->second.masked)) {
                if (!it->second.line.empty()) lines.push_back(it->second.line);
                masked = masked || it->second.masked;
                return;
            }
        }
        const std::size_t before = lines.size();
        add_pair(lines, key, value);
        const bool changed = !short_pair || lines.size() != before + 1 ||
                             lines.back().size() != key.as_str().size() + 2 + value.as_str().size() ||
                             !lines.back().ends_with(value.as_str());
        masked = masked || changed;
        if (short_pair && lines.size() <= before + 1) {
            if (known.size() >= kEntries) known.clear();
            known.insert_or_assign(pair, Line{lines.size() > before ? lines.back() : std::string(), changed});
        }
    };
    if (headers.is_dict()) {
        for (const auto& [k, v] : headers.as_dict()) add(k, v);
    } else if (is_seq(headers)) {
        for (const Value& item : headers.as_list())
            if (const List* p = as_pair(item)) add((*p)[0], (*p)[1]);
    }
    if (identity) {
        kept[next_kept] = Kept{headers, lines, masked};
        next_kept = (next_kept + 1) % kept.size();
    }
    return lines;
}

bool has_header(const Value& headers, std::string_view target_name) {
    std::string target = text::lower(target_name);
    // An ASCII name is lowered byte by byte; another takes the full rule.
    auto same = [&](const Value& name) {
        if (!name.is_str()) return text::lower(str(name)) == target;
        const std::string& n = name.as_str();
        if (!text::isascii(n)) return text::lower(n) == target;
        if (n.size() != target.size()) return false;
        for (std::size_t i = 0; i < n.size(); ++i)
            if ((n[i] >= 'A' && n[i] <= 'Z' ? static_cast<char>(n[i] - 'A' + 'a') : n[i]) != target[i]) return false;
        return true;
    };
    if (headers.is_dict()) {
        for (const auto& [k, v] : headers.as_dict())
            if (same(k)) return true;
    } else if (is_seq(headers)) {
        for (const Value& item : headers.as_list()) {
            if (!is_seq(item) || item.as_list().empty()) continue;
            if (same(item.as_list()[0])) return true;
        }
    }
    return false;
}

std::string coerce_body_text(const Value& text_field, const Value& json_field) {
    return body_text(text_field, json_field, false);
}

std::string truncate(std::string s) {
    if (s.size() <= BODY_PREVIEW_LIMIT) return s;  // no more characters than bytes
    std::size_t n = text::length(s);
    if (n <= BODY_PREVIEW_LIMIT) return s;
    std::string out(text::prefix_code_points(s, BODY_PREVIEW_LIMIT));
    out += kTruncatedMarker;
    out += std::to_string(n - BODY_PREVIEW_LIMIT);
    out += " more chars]";
    return out;
}

std::string status_reason(const Value& code) {
    if (!code.is_number()) return std::string();
    for (const Reason& r : reasons())
        if (py_equal(code, Value(r.code))) return r.text;
    return std::string();
}

std::string status_class(const Value& status) {
    Value n;
    try {
        n = py_int_of(status);
    } catch (const std::exception&) {
        return "unk";
    }
    if (n.is_big_int()) return "unk";
    std::int64_t c = n.as_int();
    if (c >= 200 && c <= 299) return "s2xx";
    if (c >= 300 && c <= 399) return "s3xx";
    if (c >= 400 && c <= 499) return "s4xx";
    if (c >= 500 && c <= 599) return "s5xx";
    return "unk";
}

std::string short_text(const Value& value, std::size_t limit) {
    std::string s;
    if (value.is_none()) {
        return s;
    } else if (value.is_dict() || is_seq(value)) {
        json::DumpOptions o;
        o.ensure_ascii = false;
        o.default_str = true;
        s = json::dumps(value, o);
    } else {
        s = str(value);
    }
    if (text::length(s) <= limit) return s;
    std::string out(text::prefix_code_points(s, limit));
    out += "\u2026";
    return out;
}

namespace {

// The raw texts read a call by these names, from a call's value (the report
// data's) or straight from its fields as the store read them (the card's).
template <class Call>
std::string request_raw_of(const Call& call) {
    const Value& method_v = call.get_or_none("method");
    std::string method = text::upper(truthy(method_v) ? str(method_v) : std::string("GET"));
    const Value& path_v = call.get_or_none("path");
    // A session id written into the path (;jsessionid=...) is shown masked.
    std::string target = truthy(path_v) ? secrets::mask_secret_path_params(str(path_v)) : std::string("/");
    const Value& host_v = call.get_or_none("host");
    std::string host = truthy(host_v) ? str(host_v) : std::string();
    std::string query = format_query_string(call.get_or_none("query_params"));
    if (!query.empty()) target += "?" + query;

    std::vector<std::string> lines;
    // A token can stand in the path itself (/reset/eyJ...).
    lines.push_back(method + " " + secrets::mask_jwts(target) + " HTTP/1.1");
    // One Host line, right after the request line: the stored Host header
    // when the request had one (it is what was sent, and may differ from the
    // call's host, behind a proxy), else the call's host.
    const Value& headers = call.get_or_none("request_headers");
    std::vector<std::string> own = header_lines(headers);
    auto is_host = [](const std::string& l) { return text::ascii_lower(l.substr(0, 5)) == "host:"; };
    auto stored = std::find_if(own.begin(), own.end(), is_host);
    if (stored != own.end()) lines.push_back("Host: " + text::strip(stored->substr(5)));
    else if (!host.empty()) lines.push_back("Host: " + host);
    for (std::string& l : own)
        if (!is_host(l)) lines.push_back(std::move(l));
    // Only the request's own content type: the stored `content_type` is the
    // response's, and a request that sent a body without a type must not show
    // the response's type as if it had sent it.
    const Value& ct = call.get_or_none("request_content_type");
    if (truthy(ct) && !has_header(headers, "content-type")) lines.push_back("Content-Type: " + str(ct));

    return join_raw(lines, body_text(call.get_or_none("request_body_text"), call.get_or_none("request_body"), true));
}

template <class Call>
std::string response_raw_of(const Call& call) {
    Value status = status_number(call.get_or_none("status_code"));
    std::string first = "HTTP/1.1 " + status.int_text() + " " + status_reason(status);
    while (!first.empty() && first.back() == ' ') first.pop_back();
    std::vector<std::string> lines{std::move(first)};
    const Value& headers = call.get_or_none("response_headers");
    for (std::string& l : header_lines(headers)) lines.push_back(std::move(l));
    const Value& ct = call.get_or_none("content_type");
    if (truthy(ct) && !has_header(headers, "content-type")) lines.push_back("Content-Type: " + str(ct));
    // Response bodies carry tokens (accessToken, refreshToken): masked as the request's are.
    return join_raw(lines, body_text(call.get_or_none("response_body_text"), call.get_or_none("response_body"), true));
}

// A call's fields as the raw texts ask for them, without a map built for them.
struct FieldsView {
    const recorder::CallFields& f;
    const Value& get_or_none(std::string_view key) const {
        using F = recorder::CallFields;
        static constexpr std::pair<std::string_view, Value F::*> kFields[] = {
            {"method", &F::method}, {"path", &F::path}, {"host", &F::host}, {"query_params", &F::query_params},
            {"request_headers", &F::request_headers}, {"request_content_type", &F::request_content_type},
            {"request_body_text", &F::request_body_text}, {"request_body", &F::request_body},
            {"status_code", &F::status_code}, {"response_headers", &F::response_headers},
            {"content_type", &F::content_type}, {"response_body_text", &F::response_body_text},
            {"response_body", &F::response_body}};
        for (const auto& [name, field] : kFields)
            if (name == key) return f.*field;
        static const Value& none = *new Value();  // never destroyed: no exit-time destructor
        return none;
    }
};

}  // namespace

std::string build_request_raw(const Value& call) { return request_raw_of(call); }
std::string build_response_raw(const Value& call) { return response_raw_of(call); }

std::pair<std::string, std::string> raw_texts_of(const recorder::CallFields& fields) {
    const FieldsView view{fields};
    return {request_raw_of(view), response_raw_of(view)};
}

}  // namespace zorvat::quorley
