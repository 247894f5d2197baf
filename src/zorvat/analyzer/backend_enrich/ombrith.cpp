#include "zorvat/analyzer/backend_enrich/ombrith_internal.hpp"

#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>

namespace zorvat::ombrith {

namespace {

using ostrel::Text;
using ostrel::TextView;

// The host's \s also takes U+001C..U+001F, PCRE2's does not: spelled out.
std::string host_spaces(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') out += R"([\s\x1c-\x1f])";
            else out.append(pattern.substr(i, 2));
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

const re::Regex32& new_errorcode_re() {
    static const re::Regex32 r(host_spaces(NEW_ERRORCODE_PATTERN));
    return r;
}
const re::Regex32& enum_errorcode_re() {
    static const re::Regex32 r(host_spaces(ENUM_ERRORCODE_PATTERN));
    return r;
}
const re::Regex32& throw_exception_re() {
    static const re::Regex32 r(host_spaces(THROW_EXCEPTION_PATTERN));
    return r;
}
const re::Regex32& service_call_re() {
    static const re::Regex32 r(host_spaces(SERVICE_CALL_PATTERN));
    return r;
}
const re::Regex32& service_field_re() {
    static const re::Regex32 r(host_spaces(SERVICE_FIELD_PATTERN));
    return r;
}
const re::Regex32& final_service_field_re() {
    static const re::Regex32 r(host_spaces(FINAL_SERVICE_FIELD_PATTERN));
    return r;
}

std::string utf8(TextView t) { return text::from_u32(t); }

bool contains(TextView hay, std::u32string_view needle) { return hay.find(needle) != TextView::npos; }

// "errcode" in text.lower(): no non-ASCII letter lower-cases into these letters.
bool contains_errcode(TextView t) {
    static constexpr std::u32string_view kNeedle = U"errcode";
    if (t.size() < kNeedle.size()) return false;
    for (std::size_t i = 0; i + kNeedle.size() <= t.size(); ++i) {
        std::size_t k = 0;
        while (k < kNeedle.size()) {
            char32_t c = t[i + k];
            if (c >= U'A' && c <= U'Z') c += 32;
            if (c != kNeedle[k]) break;
            ++k;
        }
        if (k == kNeedle.size()) return true;
    }
    return false;
}

constexpr auto is_word = text::is_re_word;
bool is_blank4(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

// From the "(" of a method name's match: the body between its braces, or nothing.
std::optional<Text> body_after(TextView text, std::size_t paren) {
    const std::ptrdiff_t close = ostrel::find_balanced(text, paren);
    if (close < 0) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(close) + 1;
    while (i < text.size() && is_blank4(text[i])) ++i;
    static constexpr std::u32string_view kThrows = U"throws";
    if (text.substr(i).starts_with(kThrows)) {
        i += kThrows.size();
        while (i < text.size() && text[i] != U'{' && text[i] != U';') ++i;
    }
    if (i >= text.size() || text[i] != U'{') return std::nullopt;
    const std::ptrdiff_t end = ostrel::find_balanced(text, i);
    if (end < 0) return std::nullopt;
    return Text(text.substr(i + 1, static_cast<std::size_t>(end) - i - 1));
}

void add_entry(ErrorCodeIndex& index, EntryPtr entry) {
    const std::string key = code_key(entry->code);
    if (!index.by_name.contains(entry->name)) index.by_name.insert_or_assign(entry->name, entry);
    if (!index.by_code.contains(key)) index.by_code.insert_or_assign(key, std::move(entry));
}

// The declarations one pattern finds in a file, in text order.
void add_matches(ErrorCodeIndex& index, const re::Regex32& pattern, TextView text, const std::string& file,
                 const std::string& fqn) {
    for (const auto& m : pattern.finditer(text)) {
        // Java lets underscores group digits (1_002_003_000, also doubled): dropped.
        std::string digits = utf8(m.group(2));
        std::erase(digits, '_');
        // int() of the digits; a code beyond 64 bits is no Java code.
        Value code = py_int(digits);
        if (code.is_big_int()) continue;
        add_entry(index, std::make_shared<ErrorCodeEntry>(ErrorCodeEntry{
                             utf8(m.group(1)), code.as_int(), decode_string_escapes(utf8(m.group(3))), file, fqn}));
    }
}

}  // namespace

std::string code_key(std::int64_t code) { return std::to_string(code); }

bool ErrorCodeIndex::operator==(const ErrorCodeIndex& other) const {
    // As dicts compare: the same keys with equal values, order aside.
    auto same = [](const OrderedMap<EntryPtr>& a, const OrderedMap<EntryPtr>& b) {
        if (a.size() != b.size()) return false;
        for (const auto& e : a) {
            const EntryPtr* o = b.find(e.key);
            if (!o) return false;
            const EntryPtr& x = *e.value;
            if (x && *o ? !(*x == **o) : x != *o) return false;
        }
        return true;
    };
    return same(by_name, other.by_name) && same(by_code, other.by_code);
}

std::string decode_string_escapes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            const char decoded = next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r'
                               : next == '"' ? '"' : next == '\\' ? '\\' : 0;
            if (decoded) {
                out += decoded;
                ++i;
                continue;
            }
        }
        out += raw[i];
    }
    return out;
}

std::string file_fqn_prefix(TextView text, const std::filesystem::path& java_file) {
    const std::string package = utf8(ostrel::find_package(text));
    const std::string stem = backend_enrich::path_text(java_file.stem());
    return package.empty() ? stem : package + "." + stem;
}

std::optional<Text> find_method_body(TextView text, TextView method_name) {
    const bool plain = !method_name.empty() && std::all_of(method_name.begin(), method_name.end(), is_word);
    if (plain) {
        // "\b" + name + "\s*\(" without compiling a pattern for each call.
        for (std::size_t at = text.find(method_name); at != TextView::npos; at = text.find(method_name, at + 1)) {
            if (at > 0 && is_word(text[at - 1])) continue;
            std::size_t j = at + method_name.size();
            while (j < text.size() && text::is_space(text[j])) ++j;
            if (j >= text.size() || text[j] != U'(') continue;
            if (auto body = body_after(text, j)) return body;
        }
        return std::nullopt;
    }
    const re::Regex32 pattern(host_spaces(R"(\b)" + re::escape(utf8(method_name)) + R"(\s*\()"));
    for (const auto& m : pattern.finditer(text))
        if (auto body = body_after(text, m.end() - 1)) return body;
    return std::nullopt;
}

OrderedMap<std::string> collect_service_fields(TextView controller_text) {
    OrderedMap<std::string> fields;
    for (const auto& m : service_field_re().finditer(controller_text))
        fields.insert_or_assign(utf8(m.group(2)), utf8(m.group(1)));
    for (const auto& m : final_service_field_re().finditer(controller_text)) {
        std::string name = utf8(m.group(2));
        if (!fields.contains(name)) fields.insert_or_assign(name, utf8(m.group(1)));
    }
    return fields;
}

gildrow::ClassRecordPtr find_service_impl(std::string_view service_simple, const gildrow::Gildrow& gildrow) {
    if (gildrow::FindResult r = gildrow.find(std::string(service_simple) + "Impl"); r.record) return r.record;
    if (const gildrow::RecordList* records = gildrow.records(service_simple))
        for (const auto& rec : *records)
            if (rec && rec->kind == "class") return rec;
    return nullptr;
}

BuildResult build_error_code_index(const std::filesystem::path& backend_repo,
                                   const std::optional<std::vector<std::string>>& module_roots,
                                   const std::function<void()>& check_interrupt) {
    const std::filesystem::path root = ostrel::resolve_root(backend_repo);
    BuildResult result;

    auto walk = [&](const std::optional<std::vector<std::string>>& roots) {
        ostrel::JavaFileWalker files(root, roots, check_interrupt);
        while (std::optional<std::filesystem::path> file = files.next()) {
            if (check_interrupt) check_interrupt();
            Text text;
            try {
                text = ostrel::read_text(*file);
            } catch (const OSError&) {
                continue;
            }
            text = ostrel::strip_comments(text);
            const bool marked = contains(text, U"ErrorCode") || contains_errcode(text) ||
                                backend_enrich::path_text(file->filename()).find("ErrorCode") != std::string::npos;
            if (!marked) continue;
            const std::string rel = backend_enrich::relative_file(*file, root);
            const std::string fqn = file_fqn_prefix(text, *file);
            add_matches(result.index, new_errorcode_re(), text, rel, fqn);
            if (contains(text, U"implements") && contains(text, U"ErrorCode"))
                add_matches(result.index, enum_errorcode_re(), text, rel, fqn);
        }
    };

    if (!module_roots || module_roots->empty()) {
        walk(std::nullopt);
        return result;
    }
    // Root by root, so that one leading outside the repository is refused alone.
    for (const std::string& module_root : *module_roots) {
        if (module_root.empty()) continue;
        if (std::optional<std::string> problem = backend_enrich::module_root_problem(root, module_root)) {
            result.warnings.push_back(*problem + "; skipped");
            continue;
        }
        walk(std::vector<std::string>{module_root});
    }
    return result;
}

std::vector<EntryPtr> entries_for_saving(const ErrorCodeIndex& index) {
    // Every entry of either map once, ordered so that taking the first entry
    // per name and per code gives both maps back, keys in their order: each
    // map's entries in its order, and a map's entry before every other entry
    // of its name (resp. code). A topological order of those constraints,
    // by_name's order first where free.
    std::vector<EntryPtr> nodes;
    std::unordered_map<const ErrorCodeEntry*, std::size_t> id;
    auto node_of = [&](const EntryPtr& e) {
        auto [it, fresh] = id.emplace(e.get(), nodes.size());
        if (fresh) nodes.push_back(e);
        return it->second;
    };
    std::vector<std::size_t> name_order, code_order;
    for (const auto& e : index.by_name)
        if (*e.value) name_order.push_back(node_of(*e.value));
    for (const auto& e : index.by_code)
        if (*e.value) code_order.push_back(node_of(*e.value));

    const std::size_t n = nodes.size();
    std::vector<std::vector<std::size_t>> after(n);
    std::vector<std::size_t> indegree(n, 0);
    auto edge = [&](std::size_t a, std::size_t b) {
        if (a == b) return;
        after[a].push_back(b);
        ++indegree[b];
    };
    for (std::size_t i = 1; i < name_order.size(); ++i) edge(name_order[i - 1], name_order[i]);
    for (std::size_t i = 1; i < code_order.size(); ++i) edge(code_order[i - 1], code_order[i]);
    for (std::size_t v = 0; v < n; ++v) {
        if (const EntryPtr* w = index.by_name.find(nodes[v]->name); w && *w) edge(id.at(w->get()), v);
        if (const EntryPtr* w = index.by_code.find(code_key(nodes[v]->code)); w && *w) edge(id.at(w->get()), v);
    }
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t v = 0; v < n; ++v)
        if (!indegree[v]) ready.push(v);
    std::vector<EntryPtr> out;
    out.reserve(n);
    while (!ready.empty()) {
        std::size_t v = ready.top();
        ready.pop();
        out.push_back(nodes[v]);
        for (std::size_t w : after[v])
            if (--indegree[w] == 0) ready.push(w);
    }
    // Maps changed by hand may ask for the impossible: then by_name's entries,
    // then the others, in map order.
    if (out.size() != n) out = nodes;
    return out;
}

void save_error_dict(const ErrorCodeIndex& index, const std::filesystem::path& cache_path) {
    List entries;
    for (const EntryPtr& e : entries_for_saving(index))
        entries.emplace_back(Dict{{"name", e->name}, {"code", e->code}, {"message", e->message}, {"file", e->file},
                                  {"fqn", e->fqn}});
    backend_enrich::save_cache_file(cache_path, Dict{{"schema", CACHE_SCHEMA}, {"entries", Value(std::move(entries))}});
}

std::optional<ErrorCodeIndex> load_error_dict(const std::filesystem::path& cache_path) {
    std::optional<Value> data = backend_enrich::load_cache_file(cache_path, CACHE_SCHEMA);
    if (!data) return std::nullopt;
    ErrorCodeIndex index;
    const Value* items = data->get("entries");
    if (!items) return index;
    if (!items->is_list()) throw TypeError("'entries' must be an array, not " + type_name(*items));
    static constexpr std::string_view kFields[] = {"name", "code", "message", "file", "fqn"};
    for (const Value& item : items->as_list()) {
        if (!item.is_dict())
            throw TypeError("ErrorCodeEntry() argument after ** must be a mapping, not " + type_name(item));
        const Dict& d = item.as_dict();
        for (const auto& [key, value] : d)
            if (!key.is_str() || std::find(std::begin(kFields), std::end(kFields), key.as_str()) == std::end(kFields))
                throw TypeError("ErrorCodeEntry.__init__() got an unexpected keyword argument " + repr(key));
        for (std::string_view f : kFields)
            if (!d.contains(f))
                throw TypeError("ErrorCodeEntry.__init__() missing 1 required positional argument: " + str_repr(f));
        auto text_of = [&](std::string_view f) {
            const Value& v = *d.find(f);
            if (!v.is_str()) throw TypeError("member " + str_repr(f) + " must be a string, not " + type_name(v));
            return v.as_str();
        };
        const Value& code = *d.find("code");
        if (!code.is_int() && !code.is_bool())
            throw TypeError("member 'code' must be an integer, not " + type_name(code));
        add_entry(index, std::make_shared<ErrorCodeEntry>(ErrorCodeEntry{text_of("name"), code.as_int(),
                                                                         text_of("message"), text_of("file"),
                                                                         text_of("fqn")}));
    }
    return index;
}

EndpointErrorCodes collect_endpoint_ombrith(const gildrow::ClassRecord& controller_record, std::string_view method_name,
                                            const std::filesystem::path& repo_root, const gildrow::Gildrow& gildrow,
                                            const ErrorCodeIndex& error_index) {
    EndpointErrorCodes out;
    const Text method = text::to_u32(method_name);
    const Text controller_text =
        ostrel::strip_comments(ostrel::read_text(repo_root / backend_enrich::text_path(controller_record.file)));
    const std::optional<Text> body = find_method_body(controller_text, method);
    if (!body) {
        out.warnings.push_back("could not locate method body for " + controller_record.simple_name + "." +
                               std::string(method_name));
        return out;
    }
    std::set<std::string> thrown;
    for (const auto& m : throw_exception_re().finditer(*body)) thrown.insert(utf8(m.group(1)));

    const OrderedMap<std::string> fields = collect_service_fields(controller_text);
    std::set<std::pair<std::string, std::string>> followed;
    for (const auto& m : service_call_re().finditer(*body)) {
        const std::string* service = fields.find(utf8(m.group(1)));
        if (!service) continue;
        const Text called = m.group(2);
        if (!followed.emplace(*service, utf8(called)).second) continue;
        gildrow::ClassRecordPtr impl = find_service_impl(*service, gildrow);
        if (!impl) continue;
        const Text impl_text = ostrel::strip_comments(ostrel::read_text(repo_root / backend_enrich::text_path(impl->file)));
        const std::optional<Text> impl_body = find_method_body(impl_text, called);
        if (!impl_body) continue;
        for (const auto& t : throw_exception_re().finditer(*impl_body)) thrown.insert(utf8(t.group(1)));
    }

    for (const std::string& name : thrown) {
        const EntryPtr* entry = error_index.by_name.find(name);
        if (!entry) {
            out.unresolved_names.push_back(name);
            continue;
        }
        const bool listed = std::any_of(out.resolved_entries.begin(), out.resolved_entries.end(),
                                        [&](const EntryPtr& e) { return e && (*entry) && e->name == (*entry)->name; });
        if (!listed) out.resolved_entries.push_back(*entry);
    }
    if (out.resolved_entries.size() >= MANY_ERROR_CODES)
        out.warnings.push_back("endpoint " + controller_record.simple_name + "." + std::string(method_name) +
                               " resolved to " + std::to_string(out.resolved_entries.size()) +
                               " possible error codes — review manually before locking in");
    return out;
}

}  // namespace zorvat::ombrith
