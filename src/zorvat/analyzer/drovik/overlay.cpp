// The auth import after parsing: where the request text comes from, which
// headers and cookies are kept, the masked summary, the env.local.yaml overlay
// and the command itself.
#include "zorvat/analyzer/drovik/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/header_gate.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

namespace zorvat::drovik {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kNothingKept = "No auth-relevant headers or cookies were found in the provided curl input.";
constexpr std::string_view kNoInput =
    "no input: the request text is empty and no --header or --cookie was given; pass a curl command or raw HTTP "
    "request with --curl TEXT, --curl-file PATH or --request-file PATH, or pipe it on standard input";

template <std::size_t N>
bool in_names(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Reads a file's content with `read`; an error in that content names the file.
template <typename Read>
auto naming_file(const stdfs::path& path, Read&& read) {
    return zorvat::naming_file(pathtext::from_fs(path), std::forward<Read>(read));
}

}  // namespace

std::string_view host_part(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string decode_utf8_sig(std::string_view bytes) {
    // The codec takes the mark off first, so fault positions count from after it.
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    text::check_utf8(bytes);
    return std::string(bytes);
}

// ---- records as values ------------------------------------------------------------

Value AuthMaterial::to_value() const {
    List dropped(dropped_headers.begin(), dropped_headers.end());
    return Value(Dict{{Value("headers"), headers.to_value()},
                      {Value("cookies"), cookies.to_value()},
                      {Value("dropped_headers"), Value(std::move(dropped))}});
}

// ---- input ---------------------------------------------------------------------

namespace {

// A file's text with its CR LF line ends made LF, in place. A CR alone is
// kept: it is no line end to a shell (a character of the word) nor to HTTP
// (invalid in a raw request), and read as one it would split a header.
std::string lf_line_ends(std::string text) {
    std::size_t out = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
        text[out++] = text[k];
    }
    text.resize(out);
    return text;
}

}  // namespace

std::string read_request_text(const RequestSources& sources, const StdinReader& read_stdin) {
    if (sources.curl && !sources.curl->empty()) return argument_text(*sources.curl, "--curl");
    for (const auto* file : {&sources.request_file, &sources.curl_file}) {
        if (*file && !(*file)->empty()) {
            // "-" is standard input, read as a file is (a terminal too, to its end).
            if (**file == "-") return lf_line_ends(decode_utf8_sig(read_stdin(true).value_or("")));
            const stdfs::path path = pathtext::to_fs(**file);
            return naming_file(path, [&] {
                // utf-8-sig, decoded in place (a large paste is not held twice).
                std::string bytes = fs::read_bytes(path);
                const std::size_t mark = bytes.starts_with(kBom) ? kBom.size() : 0;
                text::check_utf8(std::string_view(bytes).substr(mark));
                bytes.erase(0, mark);
                return lf_line_ends(std::move(bytes));
            });
        }
    }
    const std::optional<std::string> raw = read_stdin(false);
    if (!raw) return "";  // a terminal: nothing is read
    std::string decoded = decode_utf8_sig(*raw);
    return text::isspace(decoded) ? std::string() : decoded;
}

// ---- which headers stay ----------------------------------------------------------

bool is_protocol_managed_header(std::string_view name) {
    const std::string n = normalize_header_name(name);
    return (!n.empty() && n[0] == ':') || in_names(n, PROTOCOL_MANAGED_HEADER_NAMES);
}

bool is_auth_header(std::string_view name, bool keep_accept) {
    const std::string n = normalize_header_name(name);
    if (n == "accept") return keep_accept;
    if (in_names(n, KEEP_HEADER_NAMES)) return true;
    if (is_protocol_managed_header(n)) return false;
    if (n.find("csrf") != std::string::npos || n.find("xsrf") != std::string::npos) return true;
    // An API-key back end (X-Api-Key, Ocp-Apim-Subscription-Key) must keep its
    // auth: every header the shared secret rule names is auth material, judged
    // as a header name and as written (X-Forwarded-Authorization, X-ApiSign: D23).
    return secrets::is_secret_header(text::strip(name));
}

void AuthFilter::expect(std::size_t headers) {
    if (preserve_ && m_.headers.empty()) m_.headers.reserve(headers);
}

void AuthFilter::expect_cookies(std::string_view raw) {
    if (m_.cookies.empty()) reserve_cookies(m_.cookies, raw);
}

void AuthFilter::add(std::string name, std::string value) {
    if (normalize_header_name(name) == "cookie") {
        cookie_headers_.push_back(std::move(value));  // read after the cookie strings
    } else if (is_protocol_managed_header(name)) {
        m_.dropped_headers.push_back(std::move(name));
    } else if (preserve_ || is_auth_header(name, keep_accept_)) {
        keep(std::move(name), std::move(value));
    } else {
        m_.dropped_headers.push_back(std::move(name));
    }
}

void TextMap::compact() {
    if (!dropped_) return;
    Dict kept;
    kept.reserve(dict_.size());
    for (const auto& [k, v] : dict_)
        if (!v.is_none()) kept.set(k, v);
    dict_ = std::move(kept);
    dropped_ = false;
}

// Headers whose names differ only in case are one header to the session's
// runtime, which sends only the last: the last is kept, and the command says so.
void AuthFilter::keep(std::string&& name, std::string&& value) {
    std::string norm = normalize_header_name(name);
    const std::string* earlier = nullptr;
    if (norm != name && m_.headers.get(norm)) earlier = &norm;
    const auto cased = cased_.find(norm);
    if (cased != cased_.end() && cased->second != name && m_.headers.get(cased->second)) earlier = &cased->second;
    if (earlier) {
        std::pair<std::string, std::string> pair{*earlier, name};
        if (std::find(case_replaced.begin(), case_replaced.end(), pair) == case_replaced.end())
            case_replaced.push_back(std::move(pair));
        m_.headers.drop(*earlier);
    }
    if (norm != name) cased_[std::move(norm)] = name;
    else if (cased != cased_.end()) cased_.erase(cased);
    m_.headers.set(std::move(name), std::move(value));
}

// Set one by one into the map, as each string is read after the one before.
void AuthFilter::add_cookies(std::string& raw) {
    if (m_.cookies.empty()) reserve_cookies(m_.cookies, raw);
    // A long string is read a part at a time, and the rest of it kept in a
    // new string of its own: held whole beside the map it becomes, it would
    // cost its size once more. Each part is half of what is left (cut at a
    // ";", where the string's own pieces part), so the copies add up to the
    // string's size at most.
    constexpr std::size_t kPart = std::size_t{1} << 20;
    while (raw.size() > kPart) {
        const std::size_t cut = raw.find(';', raw.size() / 2);
        if (cut == std::string::npos) break;
        add_cookie_string(m_.cookies, std::string_view(raw).substr(0, cut));
        raw = raw.substr(cut + 1);
    }
    add_cookie_string(m_.cookies, raw);
    std::string().swap(raw);
}

AuthMaterial AuthFilter::finish(std::vector<std::string>&& cookie_values) {
    for (auto& raw : cookie_values) add_cookies(raw);
    for (auto& raw : cookie_headers_) add_cookies(raw);
    std::vector<std::string>().swap(cookie_headers_);
    m_.headers.compact();
    decltype(cased_)().swap(cased_);
    return std::move(m_);
}

AuthMaterial filter_auth_material(const std::vector<HeaderPair>& headers, const std::vector<std::string>& cookie_values,
                                  bool preserve_request_headers, bool keep_accept) {
    AuthFilter filter(preserve_request_headers, keep_accept);
    filter.expect(headers.size());
    for (const auto& [name, value] : headers) filter.add(name, value);
    return filter.finish(std::vector<std::string>(cookie_values));
}

std::string mask_value(std::string_view name, std::string_view value) {
    // The summary is pasted into tickets: a secret shows at most its last 4
    // characters (and only from 16 on), by the shared rule; other headers are
    // shown as they are, but for a token in a URL or a JWT.
    if (secrets::is_secret_header(name)) return secrets::shown_part(value);
    return secrets::mask_plain(value);
}

// ---- env.yaml and the overlay --------------------------------------------------------

Value load_yaml_file(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return Value::dict();
    Value data = naming_file(path, [&] { return yaml::safe_load(fs::read_text(path)); });
    if (!truthy(data)) return Value::dict();
    if (!data.is_dict()) throw ValueError("Expected a YAML mapping at the top level of " + pathtext::from_fs(path));
    return data;
}

std::string extract_base_url(const stdfs::path& path) {
    const Value data = load_yaml_file(path);
    const Value* base = data.get("base_url");
    if (!base || !truthy(*base)) return "";
    return text::rstrip(str(*base), "/");
}

namespace {

// A host with white space in it (a folded Host line: "a.example .evil")
// is no host any client would reach: refused, never written as base_url.
void check_host(std::string_view host) {
    for (std::size_t pos = 0; pos < host.size();) {
        const char32_t c = text::next_code_point(host, pos);
        if (text::is_space(c) || c < 0x20 || c == 0x7F)
            throw ValueError("The request's host " + str_repr(host) + " holds white space or a control character; "
                             "it cannot be the base URL.");
    }
}

// A text for the console with HTTP's control characters written as \xHH
// (a pasted URL may hold a line break).
std::string printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (!is_http_control(c)) {
            out += c;
            continue;
        }
        static constexpr char hex[] = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out;
}

// Scheme and host of a URL as a base URL; empty when it has either missing.
// User information never goes into a file or a message.
std::string base_url_of(std::string_view url) {
    const UriHead head = split_uri_head(url);
    if (!head.scheme || head.scheme->empty() || !head.authority) return "";
    const std::string_view host = host_part(*head.authority);
    if (host.empty()) return "";
    check_host(host);
    return text::lower(*head.scheme) + "://" + std::string(host);
}

// The reference without the user information of its authority.
std::string without_user_info(std::string_view url) {
    const UriHead head = split_uri_head(url);
    if (!head.authority) return std::string(url);
    const std::string_view authority = *head.authority;
    const std::string_view host = host_part(authority);
    if (host.size() == authority.size()) return std::string(url);
    std::string out(url.substr(0, head.authority_at));
    out += host;
    out += url.substr(head.authority_at + authority.size());
    return out;
}

}  // namespace

namespace {

// The first of HTTP's control characters in a text, as "U+000D"; empty when
// it holds none.
std::string control_in(std::string_view s) { return header_gate::control_in(s); }

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.find(']') == std::string_view::npos) return false;
    const std::string_view inside = host.substr(1, host.find(']') - 1);
    const std::size_t zone = inside.find('%');
    const std::string_view address = inside.substr(0, zone);
    if (address.find(':') == std::string_view::npos) return false;
    return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// The scheme curl gives a URL written without one (its guess from the host).
std::string guessed_scheme(std::string_view host) {
    const std::string lowered = text::ascii_lower(host);
    for (std::string_view scheme : {"ftp", "dict", "ldap", "imap", "smtp", "pop3"})
        if (lowered.starts_with(std::string(scheme) + ".")) return std::string(scheme);
    return "http";
}

}  // namespace

RequestBase request_base_url(std::string_view url, const UrlRules& rules) {
    RequestBase out;
    if (url.empty()) return out;
    if (!rules.curl) {
        out.base = base_url_of(url);
        return out;
    }
    // The base URL of the request curl makes first: its scheme (guessed as curl
    // guesses it when the URL has none) and host; a URL that gives no HTTP
    // request is said so, never written (X41).
    const CurlUrl parts = split_curl_url(url);
    const std::string_view host = host_part(parts.authority);
    check_host(host);
    const std::string shown = secrets::mask_url(curl_url_without_password(url, /*drop_user=*/true));
    auto why = [&](const std::string& what) {
        out.why = "the request URL `" + printable(shown) + "` " + what + "; no base_url was written.";
        return out;
    };
    if (!control_in(url).empty() || url.find(' ') != std::string_view::npos)
        return why("holds white space or a control character, which curl refuses");
    if (!parts.well_formed || host.empty()) return why("names no host");
    const bool braces = parts.authority.find_first_of("{}") != std::string::npos;
    const bool brackets = (host.find('[') != std::string_view::npos && !is_ipv6_literal(host)) ||
                          (is_ipv6_literal(host) && host.substr(host.find(']')).find('[') != std::string_view::npos) ||
                          (parts.scheme && parts.scheme->find('[') != std::string::npos);
    if (rules.globs && (braces || brackets))
        return why("holds a curl glob ({a,b} or [1-3]) in its host, so curl makes several requests");
    // The port, when given, is a number; a host is no text curl refuses.
    std::string_view name = host;
    std::string_view port;
    if (is_ipv6_literal(host)) {
        name = host.substr(0, host.find(']') + 1);
        port = host.substr(name.size());
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return why("has a port curl refuses");
    if (name.empty() || (!is_ipv6_literal(name) && name.find_first_of("[]{}<>\\^`|\"") != std::string_view::npos))
        return why("names a host curl refuses");
    std::string scheme = parts.scheme ? text::lower(*parts.scheme)
                                      : !rules.default_scheme.empty() ? rules.default_scheme : guessed_scheme(name);
    if (scheme != "http" && scheme != "https")
        return why("makes curl's first request by " + scheme + ", not HTTP");
    out.base = scheme + "://" + std::string(host);
    return out;
}

Overlay build_overlay_payload(const Value& headers, const Value& cookies, const Value& ttl_seconds,
                              std::string_view current_base_url, std::string_view curl_url) {
    return build_overlay_with_base(headers, cookies, ttl_seconds, current_base_url,
                                   curl_url.empty() ? std::string() : base_url_of(curl_url));
}

Overlay build_overlay_with_base(const Value& headers, const Value& cookies, const Value& ttl_seconds,
                                std::string_view current_base_url, const std::string& base) {
    Dict auth{{Value("type"), Value("manual_session")}, {Value("token_ttl_seconds"), ttl_seconds}};
    if (truthy(headers)) {
        auth.set(Value("headers"), headers);
        auth.set(Value("header_mode"), Value("replace"));
    }
    if (truthy(cookies)) auth.set(Value("cookies"), cookies);
    Dict payload{{Value("auth"), Value(std::move(auth))}};

    Overlay result;
    const std::string current = without_user_info(current_base_url);
    if (!base.empty() && current.empty()) {
        payload.set(Value("base_url"), Value(base));
    } else if (!base.empty() && base != current) {
        result.warning = "curl host `" + base + "` does not match current base_url `" + current +
                         "`; env.local.yaml will not override base_url.";
    }
    result.payload = Value(std::move(payload));
    return result;
}

namespace {

using Put = std::function<void(std::string_view)>;

// `write` hands the text on to the function it is given, in pieces: a large
// overlay goes to the file as it is laid out, never held whole.
void write_overlay_with(const stdfs::path& path, const std::function<void(const Put&)>& write) {
    const stdfs::path parent = path.parent_path();
    if (!parent.empty()) fs::make_dirs(parent);
    // Session cookies and tokens are for their owner's eyes only, also in a
    // file that was readable by others before: it is narrowed before the new
    // text goes in (the replacement takes the old file's mode), and once more
    // afterwards for a file owned by someone else, whose mode we cannot change
    // before we replace it.
    constexpr auto others = stdfs::perms::group_all | stdfs::perms::others_all;
    std::error_code ec;
    if (stdfs::exists(path, ec)) stdfs::permissions(path, others, stdfs::perm_options::remove, ec);
    {
        fs::AtomicTextWriter file(path, fs::NewFileMode::OwnerOnly);
        write([&](std::string_view piece) { file.write(piece); });
        file.commit();
    }
    stdfs::permissions(path, others, stdfs::perm_options::remove, ec);
    if (ec) {
        const auto cond = ec.default_error_condition();
        throw OSError(cond.value(), cond.message(), pathtext::from_fs(path));
    }
}

// The overlay's text: the payload as the YAML writer lays it out.
void dump_overlay(const Value& payload, const Put& put) {
    yaml::safe_dump_to(payload, /*allow_unicode=*/true, /*sort_keys=*/false, put);
}

}  // namespace

void write_overlay(const stdfs::path& path, const Value& payload) {
    write_overlay_with(path, [&](const Put& put) { dump_overlay(payload, put); });
}

namespace {

// The keys of `auth` that one import writes. They describe one browser session
// and are replaced together: a new paste's cookies beside an earlier paste's
// Authorization would replay two sessions at once.
constexpr std::string_view kSessionKeys[] = {"type", "token_ttl_seconds", "headers", "header_mode", "cookies"};

struct MergedOverlay {
    Value payload;
    std::vector<std::string> kept;  // "verify_ssl", "auth.accounts": in file order
};

// The payload laid into what an existing env.local.yaml holds. Users keep
// settings there (verify_ssl, time-outs, auth.accounts, as docs/FORMATS.md and
// `zorvat check` tell them to): every key the import does not write keeps its
// value and its place, and only the keys it writes are replaced.
MergedOverlay merge_overlay(const Value& existing, const Value& payload) {
    MergedOverlay m;
    if (!existing.is_dict() || existing.as_dict().empty()) {
        m.payload = payload;
        return m;
    }
    const Dict& fresh = payload.as_dict();
    Dict out = existing.as_dict();
    for (const auto& [key, value] : existing.as_dict()) {
        if (fresh.contains(key)) continue;
        m.kept.push_back(str(key));
    }
    for (const auto& [key, value] : fresh) {
        const Value* old_auth = key.is_str() && key.as_str() == "auth" ? out.find(key) : nullptr;
        if (old_auth == nullptr || !old_auth->is_dict() || !value.is_dict()) {
            out.set(key, value);
            continue;
        }
        Dict auth = old_auth->as_dict();
        std::vector<Value> stale;
        for (const auto& [k, v] : auth) {
            const bool ours = k.is_str() && std::find(std::begin(kSessionKeys), std::end(kSessionKeys),
                                                      std::string_view(k.as_str())) != std::end(kSessionKeys);
            if (ours) {
                if (!value.as_dict().contains(k)) stale.push_back(k);
            } else if (!value.as_dict().contains(k)) {
                m.kept.push_back("auth." + str(k));
            }
        }
        for (const Value& k : stale) auth.erase(k);
        for (const auto& [k, v] : value.as_dict()) auth.set(k, v);
        out.set(key, Value(std::move(auth)));
    }
    m.payload = Value(std::move(out));
    return m;
}

// ---- keeping the user's text --------------------------------------------------------------

// Tags whose values the value model cannot write back as the host reads them:
// a set (a dict of None here), ordered maps and pairs (lists of tuples here).
bool holds_lossy_tags(std::string_view text) {
    for (std::string_view tag : {"!!set", "!!omap", "!!pairs", "tag:yaml.org,2002:set", "tag:yaml.org,2002:omap",
                                 "tag:yaml.org,2002:pairs"})
        if (text.find(tag) != std::string_view::npos) return true;
    return false;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::size_t indent_of(std::string_view line) {
    std::size_t k = 0;
    while (k < line.size() && line[k] == ' ') ++k;
    return k;
}

bool is_blank_or_comment(std::string_view line) {
    const std::size_t k = line.find_first_not_of(" \t\r\n");
    return k == std::string_view::npos || line[k] == '#';
}

// The entries of a block mapping whose keys stand at `indent`: the text of each
// (its key line up to the next key line, comments and blank lines after it
// included) under its key, when that text alone reads as a mapping of that one
// key and its value in `mapping`; `head` is what comes before the first entry.
struct EntryTexts {
    std::string head;
    std::vector<std::pair<Value, std::string>> entries;  // found entries, in text order
    const std::string* find(const Value& key) const {
        for (const auto& [k, text] : entries)
            if (py_equal(k, key)) return &text;
        return nullptr;
    }
};

EntryTexts entry_texts(const std::vector<std::string_view>& lines, std::size_t indent, const Dict& mapping) {
    EntryTexts out;
    std::vector<std::string> blocks;
    bool started = false;
    for (std::string_view line : lines) {
        const bool starts = !is_blank_or_comment(line) && indent_of(line) == indent && line[indent] != '\t' &&
                            !(indent == 0 && (line.starts_with("---") || line.starts_with("...") ||
                                              line.starts_with("%")));
        if (starts) {
            blocks.emplace_back();
            started = true;
        }
        (started ? blocks.back() : out.head).append(line);
    }
    for (std::string& block : blocks) {
        if (!block.ends_with('\n')) block += '\n';
        // Read without its indentation, as a document of its own.
        std::string alone;
        for (std::string_view line : lines_of(block)) alone.append(line.substr(std::min(indent, indent_of(line))));
        Value one;
        try {
            one = yaml::safe_load(alone);
        } catch (const Error&) {
            continue;
        }
        if (!one.is_dict() || one.as_dict().size() != 1) continue;
        const auto& [key, value] = *one.as_dict().begin();
        const Value* had = mapping.find(key);
        if (had == nullptr || !py_equal(*had, value) || out.find(key)) continue;
        out.entries.emplace_back(key, std::move(block));
    }
    return out;
}

// Hands text on to `put` with every line indented by `indent` spaces, as it
// comes (a large entry is never held whole).
class IndentingPut {
public:
    IndentingPut(const Put& put, std::size_t indent) : put_(put), pad_(indent, ' ') {}
    void operator()(std::string_view text) {
        while (!text.empty()) {
            if (line_start_ && !pad_.empty()) put_(pad_);
            const std::size_t br = text.find('\n');
            const std::size_t n = br == std::string_view::npos ? text.size() : br + 1;
            put_(text.substr(0, n));
            line_start_ = br != std::string_view::npos;
            text.remove_prefix(n);
        }
    }

private:
    const Put& put_;
    std::string pad_;
    bool line_start_ = true;
};

// One entry as the writer writes it, each line indented by `indent`.
void dump_entry_to(const Value& key, const Value& value, std::size_t indent, const Put& put) {
    Dict one;
    one.set(key, value);
    if (indent == 0) {
        yaml::safe_dump_to(Value(std::move(one)), /*allow_unicode=*/true, /*sort_keys=*/false, put);
        return;
    }
    IndentingPut indented(put, indent);
    yaml::safe_dump_to(Value(std::move(one)), /*allow_unicode=*/true, /*sort_keys=*/false,
                       [&](std::string_view piece) { indented(piece); });
}

// The overlay's text as pieces: text kept from the file as it stood, and
// entries to write anew (`key`, top level or inside `auth`, at `indent`).
struct TextPiece {
    std::string text;  // kept text, when `key` is None
    Value key;
    bool in_auth = false;
    std::size_t indent = 0;
};
using TextPieces = std::vector<TextPiece>;

// Writes the pieces with the entries' values taken from `merged`.
void put_pieces(const TextPieces& pieces, const Value& merged, const Put& put) {
    for (const TextPiece& piece : pieces) {
        if (piece.key.is_none()) {
            put(piece.text);
            continue;
        }
        const Dict& from = piece.in_auth ? merged.as_dict().find("auth")->as_dict() : merged.as_dict();
        dump_entry_to(piece.key, *from.find(piece.key), piece.indent, put);
    }
}

// The merged overlay as pieces in which every entry the import does not write
// keeps the text the user gave it (comments, quoting, and tags such as !!set
// or !!omap, which the value model reads but cannot write back), top level and
// inside `auth`; the entries the import writes are written anew. Nullopt when
// the result would not read back as `merged`. The check reads the text back
// with the import's own headers and cookies standing in as one entry each:
// they are written alike whatever their size, and a large paste is then
// never read back (nor held as text) beside what it became.
std::optional<TextPieces> kept_text(std::string_view old_text, const Value& existing, const Value& merged,
                                    const Value& fresh) {
    if (!existing.is_dict() || !merged.is_dict()) return std::nullopt;
    // The session's own maps, each as one stand-in entry.
    auto light = [](const Value& payload) {
        const Value* auth = payload.as_dict().find("auth");
        if (!auth || !auth->is_dict()) return payload;
        Dict a = auth->as_dict();
        for (const char* name : {"headers", "cookies"}) {
            Value* v = a.find_mut(name);
            if (v && v->is_dict() && !v->as_dict().empty()) *v = Value(Dict{{Value("h"), Value("v")}});
        }
        Dict top = payload.as_dict();
        top.set(Value("auth"), Value(std::move(a)));
        return Value(std::move(top));
    };
    const Value light_merged = fresh.as_dict().contains("auth") ? light(merged) : merged;
    const std::vector<std::string_view> lines = lines_of(old_text);
    const EntryTexts top = entry_texts(lines, 0, existing.as_dict());
    TextPieces pieces;
    auto keep = [&](std::string text) {
        if (!pieces.empty() && pieces.back().key.is_none()) pieces.back().text += text;
        else pieces.push_back(TextPiece{std::move(text), Value(), false, 0});
    };
    keep(top.head);
    // Whether every entry kept from the file kept its text: a dumped one loses
    // the tags the value model cannot write.
    bool all_kept = true;
    for (const auto& [key, value] : merged.as_dict()) {
        const std::string* old = top.find(key);
        const bool written = fresh.as_dict().contains(key);
        if (old && !written) {
            keep(*old);
            continue;
        }
        all_kept = all_kept && written;
        const Value* old_auth = existing.as_dict().find(key);
        if (old && key.is_str() && key.as_str() == "auth" && value.is_dict() && old_auth && old_auth->is_dict()) {
            // The auth block: its key line, then its entries (the session keys
            // written anew, the others as they stood), at their indentation.
            const std::vector<std::string_view> auth_lines = lines_of(*old);
            std::vector<std::string_view> body(auth_lines.begin() + 1, auth_lines.end());
            std::size_t indent = 0;
            for (std::string_view line : body)
                if (!is_blank_or_comment(line)) {
                    indent = indent_of(line);
                    break;
                }
            const std::string_view key_line = auth_lines.front();
            if (indent > 0 && text::rstrip(key_line) == "auth:") {
                const EntryTexts inner = entry_texts(body, indent, old_auth->as_dict());
                keep("auth:\n" + inner.head);
                const Dict& fresh_auth = fresh.as_dict().find(key)->as_dict();
                for (const auto& [k, v] : value.as_dict()) {
                    const std::string* kept = fresh_auth.contains(k) ? nullptr : inner.find(k);
                    all_kept = all_kept && (kept || fresh_auth.contains(k));
                    if (kept) keep(*kept);
                    else pieces.push_back(TextPiece{{}, k, true, indent});
                }
                continue;
            }
        }
        if (written && old_auth && old_auth->is_dict() && value.is_dict()) {
            // An auth block dumped whole: its kept entries lose their text.
            for (const auto& [k, v] : value.as_dict())
                all_kept = all_kept && fresh.as_dict().find(key)->as_dict().contains(k);
        }
        pieces.push_back(TextPiece{{}, key, false, 0});
    }
    if (!all_kept && holds_lossy_tags(old_text)) return std::nullopt;
    try {
        std::string out;
        put_pieces(pieces, light_merged, [&](std::string_view piece) { out += piece; });
        const Value back = yaml::safe_load(out);
        if (!back.is_dict() || !py_equal(back, light_merged) || back.as_dict().size() != light_merged.as_dict().size())
            return std::nullopt;
        // The same keys in the same order.
        auto a = back.as_dict().begin();
        for (const auto& [k, v] : light_merged.as_dict()) {
            if (!py_equal(a->first, k)) return std::nullopt;
            ++a;
        }
    } catch (const Error&) {
        return std::nullopt;
    }
    return pieces;
}

}  // namespace

// ---- summary and command --------------------------------------------------------------

namespace {

// A large text goes out in pieces, each handed on before the next: the
// stream's buffer (and the host's copy of it) never holds it whole. Pieces end
// after a whole character.
void write_in_pieces(std::ostream& out, std::string_view text) {
    constexpr std::size_t kPiece = 65536;
    if (text.size() <= kPiece) {
        out << text;
        return;
    }
    out.flush();
    while (!text.empty()) {
        std::size_t n = std::min(kPiece, text.size());
        for (std::size_t back = 0; n < text.size() && back < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
             ++back)
            --n;
        out << text.substr(0, n);
        out.flush();
        text.remove_prefix(n);
    }
}

}  // namespace

void print_summary(const Summary& s, std::ostream& out, std::ostream& err) {
    if (s.warning && !s.warning->empty()) {
        err << "Warning: " << *s.warning << "\n";
        err.flush();
    }
    out << "Written to: " << s.output_path << "\n";
    if (s.input_format && !s.input_format->empty()) out << "Input format: " << *s.input_format << "\n";
    // The URL as given, except for a password, a secret query value or a JWT in it.
    if (!s.curl_url.empty()) out << "Curl URL: " << printable(secrets::mask_url(s.curl_url)) << "\n";
    auto entries = [&](const char* title, const Value& map, const char* joiner, bool cookies) {
        if (!truthy(map) || !map.is_dict()) {
            out << title << ": none\n";
            return;
        }
        out << title << ":\n";
        std::size_t lines = 0;
        for (const auto& [k, v] : map.as_dict()) {
            // Handed on as it goes: a paste of many headers would otherwise
            // hold its whole summary in the stream's buffer.
            if (++lines % 4096 == 0) out.flush();
            std::string name_text, value_text;
            const std::string_view name = k.is_str() ? std::string_view(k.as_str()) : (name_text = str(k));
            const std::string_view value = v.is_str() ? std::string_view(v.as_str()) : (value_text = str(v));
            // Every cookie is session material (it travels in the Cookie header).
            const std::string shown = cookies ? secrets::shown_part(value) : mask_value(name, value);
            out << "  - " << name << joiner;
            write_in_pieces(out, shown);
            out << "\n";
        }
    };
    entries("Headers", s.headers, ": ", false);
    entries("Cookies", s.cookies, "=", true);
    if (!s.dropped_headers.empty()) {
        std::vector<std::string> names = s.dropped_headers;
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        out << "Dropped headers: ";
        for (std::size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << names[i];
        out << "\n";
    }
    out.flush();
}

namespace {

// Path.resolve(): absolute, symbolic links followed (also a dangling last one).
stdfs::path resolved(const stdfs::path& given) {
    std::error_code ec;
    stdfs::path p = stdfs::absolute(given, ec);
    if (ec) p = given;
    stdfs::path canon = stdfs::weakly_canonical(p, ec);
    if (!ec) p = canon;
    const stdfs::path target = fs::resolve_links(p);
    if (target != p) {
        canon = stdfs::weakly_canonical(target, ec);
        p = ec ? target : canon;
    }
    return p;
}

}  // namespace

namespace {

// The command's headers, filtered as they are read (a paste may hold very
// many: they are never listed first). A copied preflight's
// Access-Control-Request-* headers ask about the real request and are never
// replayed (env.yaml's common headers skip them too).
class CommandHeaders final : public HeaderSink {
public:
    explicit CommandHeaders(AuthFilter& filter) : filter_(filter) {}
    void expect(std::size_t headers) override { filter_.expect(headers); }
    void add(HeaderPair&& header) override {
        // A control character (a line break curl would send as another line
        // is split off before) makes a header no client sends: the import
        // stops before it reaches env.local.yaml (X39).
        for (const bool in_name : {true, false}) {
            const std::string cp = control_in(in_name ? header.first : header.second);
            if (!cp.empty())
                throw ValueError("Header " + str_repr(header.first) + " holds the control character " + cp +
                                 " in its " + (in_name ? "name" : "value") +
                                 ", which HTTP does not allow; nothing was written.");
        }
        // HTTP/2's pseudo-headers are dropped by the filter, as before.
        const bool pseudo = header.first.size() > 1 && header.first[0] == ':' &&
                            header_gate::is_token(std::string_view(header.first).substr(1));
        // Any other name that is no HTTP token (an empty one, a blank or a
        // colon in it) is no header curl or the session's runtime sends: it
        // is left out, and named (the one gate, base/header_gate).
        if (!pseudo) {
            if (const std::string why = header_gate::header_fault(header.first, header.second); !why.empty()) {
                // The first few are named, each once (a paste of very many stays linear).
                ++refused_count;
                if (refused.size() < 16) {
                    const std::string line = "the header " + header_gate::shown_name(header.first) +
                                             " was not written: " + why + ".";
                    if (std::find(refused.begin(), refused.end(), line) == refused.end()) refused.push_back(line);
                }
                return;
            }
        }
        if (is_preflight_header(header.first)) preflight.push_back(std::move(header.first));
        else filter_.add(std::move(header.first), std::move(header.second));
    }
    // Copied in parts of about a megabyte, cut where the string's own pieces
    // part (at a ";"): read one after another they give the cookies of the
    // whole, and each is let go once read, so that a long string is never
    // held whole beside the map it becomes.
    void cookies(std::string_view raw) override {
        if (strings.empty()) filter_.expect_cookies(raw);
        constexpr std::size_t kPart = std::size_t{1} << 20;
        while (raw.size() > kPart) {
            const std::size_t cut = raw.find(';', kPart);
            if (cut == std::string_view::npos) break;
            strings.emplace_back(raw.substr(0, cut));
            raw.remove_prefix(cut + 1);
        }
        strings.emplace_back(raw);
    }
    std::vector<std::string> preflight;
    std::vector<std::string> strings;  // the cookie strings, in order
    std::vector<std::string> refused;  // warnings for headers the gate left out, each once
    std::size_t refused_count = 0;     // headers it left out, named or not

private:
    AuthFilter& filter_;
};

}  // namespace

int run_auth_import(CommandOptions o, std::ostream& out, std::ostream& err) {
    // Nothing to read at all is its own mistake, said as such rather than as
    // "nothing found in the provided curl input" (C23).
    if (o.request_text.find_first_not_of(" \t\r\n\f\v") == std::string::npos && o.headers.empty() &&
        o.cookies.empty())
        throw CommandError(std::string(kNoInput));
    AuthFilter filter(!o.auth_only, o.keep_accept);
    CommandHeaders headers(filter);
    ParsedRequest parsed;
    if (!o.request_text.empty()) parsed = parse_request_text_taking(std::move(o.request_text), o.request_scheme, headers);
    std::string().swap(o.request_text);
    if (parsed.command_count > 1) {
        err << "Warning: the input holds " << parsed.command_count
            << " curl commands; only the first one was read.\n";
        err.flush();
    }
    if (parsed.request_count > 1) {
        err << "Warning: the input holds " << parsed.request_count
            << " curl requests (--next); only the first one was read.\n";
    }
    for (const std::string& note : parsed.notes) err << "Warning: " << note << "\n";
    err.flush();
    for (std::size_t k = 0; k < o.headers.size(); ++k) {
        const std::string where = "--header " + std::to_string(k + 1);
        HeaderPair h = parse_header_at(o.headers[k], where);
        // The same line is left out in every form (X59).
        if (const std::string blank = blank_before_colon(o.headers[k], where); !blank.empty())
            err << "Warning: " << blank << "\n";
        else
            headers.add(std::move(h));
    }
    for (const std::string& line : headers.refused) err << "Warning: " << line << "\n";
    if (headers.refused_count > headers.refused.size() && headers.refused.size() >= 16)
        err << "Warning: " << headers.refused_count << " headers in all were not written for such reasons.\n";
    for (const auto& [earlier, later] : filter.case_replaced) {
        err << "Warning: the headers " << earlier << " and " << later
            << " differ only in case and are sent as one; only the last (" << later << ") was written.\n";
    }
    std::vector<std::string> cookies = std::move(headers.strings);
    cookies.insert(cookies.end(), o.cookies.begin(), o.cookies.end());
    AuthMaterial material = filter.finish(std::move(cookies));
    // The header gate's cookie check is the import's only one (X39, X50).
    for (const auto& [name, value] : material.cookies.items()) {
        const std::string n = name.is_str() ? name.as_str() : std::string();
        if (const std::string why = header_gate::cookie_fault(n, value.is_str() ? value.as_str() : std::string());
            !why.empty())
            throw ValueError("Cookie " + str_repr(n) + " " + why + ", which HTTP does not allow; nothing was written.");
    }
    material.dropped_headers.insert(material.dropped_headers.end(), headers.preflight.begin(), headers.preflight.end());
    if (material.headers.empty() && material.cookies.empty()) throw CommandError(std::string(kNothingKept));
    const stdfs::path output = resolved(pathtext::to_fs(o.output));
    const std::string current = extract_base_url(output.parent_path() / "env.yaml");
    const std::string url = o.url && !o.url->empty() ? *o.url : parsed.url;
    const Value header_map = material.headers.take_value();
    const Value cookie_map = material.cookies.take_value();
    // The base URL of curl's first request (scheme guessed as curl guesses it,
    // globs, HTTP only) and of --url by curl's rules; a raw request's as given.
    UrlRules rules;
    if (!(o.url && !o.url->empty())) {
        rules.curl = parsed.url_default_scheme.has_value();
        rules.default_scheme = parsed.url_default_scheme.value_or("");
        rules.globs = parsed.url_globs;
    } else {
        rules.curl = true;
    }
    // A URL that holds a shell expansion is not the one the shell gives curl
    // (X55, X60): it is no base URL, whatever it holds.
    std::optional<RequestBase> expanded;
    if (!(o.url && !o.url->empty())) {
        for (const std::string& v : parsed.shell_variables) {
            // Up to its first blank, as a word of the paste holds it.
            if (url.find(std::string_view(v).substr(0, v.find_first_of(" \t"))) == std::string::npos) continue;
            expanded = RequestBase{{}, shell_expansion_in_url(v)};
            break;
        }
    }
    RequestBase base = expanded ? *expanded : request_base_url(url, rules);
    if (url.empty() && parsed.input_format == "curl")
        base.why = "the curl command names no URL; no base_url was written.";
    if (!base.why.empty()) {
        err << "Warning: " << base.why << "\n";
        err.flush();
    }
    const Overlay overlay = build_overlay_with_base(header_map, cookie_map, o.token_ttl_seconds, current, base.base);
    // An existing overlay that does not read as a mapping stops the import
    // before anything is written: it is the user's, and is not replaced blind.
    // A FIFO or device named as the output is written into, never read (E20).
    std::error_code ec;
    const bool regular = stdfs::is_regular_file(output, ec);
    if (regular) {
        const std::string old_text = naming_file(output, [&] { return fs::read_text(output); });
        // The generated project's runtime reads the overlay with PyYAML, which
        // takes a tab in fewer places than libyaml.
        if (const auto tab = yaml::refused_tab(old_text)) {
            throw ValueError(pathtext::from_fs(output) + " holds a tab where YAML allows none (line " +
                             std::to_string(tab->first) + ", column " + std::to_string(tab->second) +
                             "); the file is left as it is.");
        }
    }
    if (regular) {
        // An overlay holding a list, a bare line, a number or an explicit null
        // is refused with its place, never replaced as if empty; one with no
        // node is merged into: as every other writer does (E37).
        const std::string old_text = naming_file(output, [&] { return fs::read_text(output); });
        naming_file(output, [&] { return yaml::safe_load(old_text); });
        yaml::require_mapping(old_text, pathtext::from_fs(output));
    }
    const Value existing = regular ? load_yaml_file(output) : Value();
    const MergedOverlay merged = merge_overlay(existing, overlay.payload);
    std::optional<TextPieces> pieces;
    bool bom = false;
    if (regular) {
        // What the user wrote keeps its text, and the file its byte-order mark (E6).
        std::string old_text = naming_file(output, [&] { return fs::read_text(output); });
        bom = old_text.starts_with(kBom);
        if (bom) old_text.erase(0, kBom.size());
        if (!merged.kept.empty()) {
            pieces = kept_text(old_text, existing, merged.payload, overlay.payload);
            if (!pieces && holds_lossy_tags(old_text)) {
                throw ValueError("Cannot keep the !!set, !!omap or !!pairs values of " + pathtext::from_fs(output) +
                                 " as written; the file is left as it is.");
            }
        }
    }
    write_overlay_with(output, [&](const Put& put) {
        if (bom) put(kBom);
        if (pieces) put_pieces(*pieces, merged.payload, put);
        else dump_overlay(merged.payload, put);
    });
    pieces.reset();
    if (o.written) *o.written = true;
    // A password in a URL curl reads without a scheme is masked too (X2).
    print_summary(Summary{pathtext::from_fs(output), parsed.input_format,
                          rules.curl ? curl_url_without_password(url, /*drop_user=*/false) : url, header_map, cookie_map,
                          material.dropped_headers, overlay.warning},
                  out, err);
    if (!merged.kept.empty()) {
        out << "Kept from the existing file: ";
        for (std::size_t i = 0; i < merged.kept.size(); ++i) out << (i ? ", " : "") << merged.kept[i];
        out << "\n";
        out.flush();
    }
    return 0;
}

}  // namespace zorvat::drovik
