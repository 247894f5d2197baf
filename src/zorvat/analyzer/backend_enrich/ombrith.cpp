#include "zorvat/analyzer/backend_enrich/ombrith_internal.hpp"

#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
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
    static const re::Regex32& r = *new re::Regex32(host_spaces(NEW_ERRORCODE_PATTERN));
    return r;
}
const re::Regex32& enum_errorcode_re() {
    static const re::Regex32& r = *new re::Regex32(host_spaces(ENUM_ERRORCODE_PATTERN));
    return r;
}
const re::Regex32& service_call_re() {
    static const re::Regex32& r = *new re::Regex32(host_spaces(SERVICE_CALL_PATTERN));
    return r;
}
const re::Regex32& service_field_re() {
    static const re::Regex32& r = *new re::Regex32(host_spaces(SERVICE_FIELD_PATTERN));
    return r;
}
const re::Regex32& final_service_field_re() {
    static const re::Regex32& r = *new re::Regex32(host_spaces(FINAL_SERVICE_FIELD_PATTERN));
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

// The text with every text block's content blanked: the patterns read the
// source as text, and a text block (a JSON sample, a code snippet) is one
// literal whose content declares and throws nothing.
Text without_text_blocks(Text text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = text[i];
        if (c == U'\'') {
            i = ostrel::_char_end(text, i);
        } else if (c == U'"') {
            const std::size_t end = ostrel::_string_end(text, i);
            if (i + 2 < n && text[i + 1] == U'"' && text[i + 2] == U'"')
                for (std::size_t k = i + 3; k + 2 < end; ++k)
                    if (text[k] != U'\n') text[k] = U' ';
            i = end;
        }
    }
    return text;
}

void add_entry(ErrorCodeIndex& index, EntryPtr entry) {
    index.declarations.push_back(entry);
    const std::string key = code_key(entry->code);
    if (!index.by_name.contains(entry->name)) index.by_name.insert_or_assign(entry->name, entry);
    if (!index.by_code.contains(key)) index.by_code.insert_or_assign(key, std::move(entry));
}

// The declarations one pattern finds in a file, in text order.
void add_matches(BuildResult& result, const re::Regex32& pattern, TextView text, const std::string& file,
                 const std::string& fqn) {
    ErrorCodeIndex& index = result.index;
    std::vector<re::Match32> matches;
    try {
        matches = pattern.finditer(text);
    } catch (const RuntimeError& e) {
        // A declaration the matcher cannot afford (a message of megabytes) costs
        // this file's codes, never the whole repository's.
        result.warnings.push_back(file + ": error codes not read: " + e.what() + "; skipped");
        return;
    }
    for (const auto& m : matches) {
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
    const std::string stem = pathtext::from_fs(java_file.stem());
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
    if (const auto records = gildrow.records(service_simple))
        for (const auto& rec : *records)
            if (rec && rec->kind == "class") return rec;
    return nullptr;
}

BuildResult build_error_code_index(const std::filesystem::path& backend_repo,
                                   const std::optional<std::vector<std::string>>& module_roots,
                                   const std::function<void()>& check_interrupt) {
    const std::filesystem::path root = ostrel::resolve_root(backend_repo);
    BuildResult result;

    std::optional<std::vector<std::string>> roots;
    if (module_roots && !module_roots->empty()) roots = module_roots;
    ostrel::JavaFileWalker files(root, roots, check_interrupt,
                                 [&](const std::string&, const std::string& problem) {
                                     result.warnings.push_back(problem + "; skipped");
                                 });
    while (std::optional<std::filesystem::path> file = files.next()) {
        if (check_interrupt) check_interrupt();
        Text text;
        try {
            text = ostrel::read_text(*file);
        } catch (const OSError&) {
            continue;
        }
        text = without_text_blocks(ostrel::strip_comments(text));
        const bool marked = contains(text, U"ErrorCode") || contains_errcode(text) ||
                            pathtext::from_fs(file->filename()).find("ErrorCode") != std::string::npos;
        if (!marked) continue;
        const std::string rel = pathtext::from_fs(pathtext::relative_to(*file, root));
        const std::string fqn = file_fqn_prefix(text, *file);
        add_matches(result, new_errorcode_re(), text, rel, fqn);
        if (contains(text, U"implements") && contains(text, U"ErrorCode"))
            add_matches(result, enum_errorcode_re(), text, rel, fqn);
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
    auto add = [&](const EntryPtr& e) {
        entries.emplace_back(Dict{{"name", e->name}, {"code", e->code}, {"message", e->message}, {"file", e->file},
                                  {"fqn", e->fqn}});
    };
    const std::vector<EntryPtr> kept = entries_for_saving(index);
    for (const EntryPtr& e : kept) add(e);
    // The declarations the maps hide follow, so a reader taking the first entry
    // per name and per code gets the same maps, and thrown names still resolve
    // to their own module's constant after a load.
    std::set<const ErrorCodeEntry*> written;
    for (const EntryPtr& e : kept) written.insert(e.get());
    for (const EntryPtr& e : index.declarations)
        if (e && !written.count(e.get()) && index.by_name.contains(e->name) && index.by_code.contains(code_key(e->code)))
            add(e);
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

namespace {

// A thrown constant with the class the expression names before it ("" when bare).
struct Thrown {
    std::string qualifier;
    std::string name;
    bool operator<(const Thrown& o) const { return std::tie(name, qualifier) < std::tie(o.name, o.qualifier); }
};

// THROW_EXCEPTION_PATTERN that also takes a constant named through its class
// (ErrorCodeConstants.USER_NOT_EXISTS, a.b.ErrorCodes.X): group 1 the class, 2 the name.
const re::Regex32& qualified_throw_re() {
    static const re::Regex32& r = *new re::Regex32(host_spaces(
        R"re(\bthrow\s+(?:new\s+\w*Exception\s*\(|exception\d?\s*\()\s*(?:((?:[A-Za-z_]\w*\s*\.\s*)*[A-Z]\w*)\s*\.\s*)?([A-Z_][A-Z0-9_]+)(?:\s*[,)]))re"));
    return r;
}

void collect_thrown(TextView body, std::set<Thrown>& thrown) {
    for (const auto& m : qualified_throw_re().finditer(body)) {
        std::string q = utf8(m.group(1));
        std::erase_if(q, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
        thrown.insert({std::move(q), utf8(m.group(2))});
    }
}

std::string package_of(const std::string& fqn) {
    const std::size_t dot = fqn.rfind('.');
    return dot == std::string::npos ? std::string() : fqn.substr(0, dot);
}
std::string simple_of(const std::string& fqn) {
    const std::size_t dot = fqn.rfind('.');
    return dot == std::string::npos ? fqn : fqn.substr(dot + 1);
}

// The one candidate `pick` accepts, or null when none or several do.
template <class Pick>
EntryPtr only(const std::vector<EntryPtr>& candidates, Pick pick) {
    EntryPtr found;
    for (const EntryPtr& c : candidates) {
        if (!pick(*c)) continue;
        if (found && found->fqn != c->fqn) return nullptr;
        if (!found) found = c;
    }
    return found;
}

// The declaration a thrown name means in the throwing file: one name may be
// declared by several modules, and the dictionary's winner is only whichever
// the walk met first. The class named in the expression decides, then the
// file's imports (of the constant, of its class, of the class's members), then
// the file's own package; else the dictionary's winner.
EntryPtr resolve_thrown(const Thrown& t, const ErrorCodeIndex& index, const gildrow::ClassRecord& file) {
    const EntryPtr* winner = index.by_name.find(t.name);
    std::vector<EntryPtr> candidates;
    for (const EntryPtr& e : index.declarations)
        if (e && e->name == t.name) candidates.push_back(e);
    if (candidates.empty()) return winner ? *winner : nullptr;
    const std::vector<std::string>& imports = file.imports;
    auto imported_class = [&](const std::string& fqn) {
        return std::any_of(imports.begin(), imports.end(), [&](const std::string& i) {
            return i == fqn || i == fqn + ".*" || i == fqn + "." + t.name;
        });
    };
    if (!t.qualifier.empty()) {
        if (t.qualifier.find('.') != std::string::npos) {
            if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) { return c.fqn == t.qualifier; })) return e;
        }
        const std::string simple = simple_of(t.qualifier);
        auto named = [&](const ErrorCodeEntry& c) { return simple_of(c.fqn) == simple; };
        // Java's single-type import names the class before any import on demand
        // (`import static b.ErrorCodeConstants.*;` imports b's members, not the name).
        if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) {
                return named(c) && std::find(imports.begin(), imports.end(), c.fqn) != imports.end();
            }))
            return e;
        if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) { return named(c) && imported_class(c.fqn); }))
            return e;
        if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) {
                return named(c) && package_of(c.fqn) == file.package;
            }))
            return e;
        if (EntryPtr e = only(candidates, named)) return e;
    }
    if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) {
            return std::find(imports.begin(), imports.end(), c.fqn + "." + t.name) != imports.end();
        }))
        return e;
    if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) {
            return std::find(imports.begin(), imports.end(), c.fqn + ".*") != imports.end();
        }))
        return e;
    if (EntryPtr e = only(candidates, [&](const ErrorCodeEntry& c) { return package_of(c.fqn) == file.package; }))
        return e;
    return winner ? *winner : candidates.front();
}

// The stripped text of a source file and the body of each method name in it,
// found in one walk over the text; kept in the pass's class index so that a
// controller with many endpoints is read and walked once.
struct FileMethods {
    Text text;
    std::unordered_map<Text, std::optional<std::pair<std::size_t, std::size_t>>> bodies;  // name -> [open+1, close)
    bool indexed = false;
    // The injected service fields of the file, read by the first endpoint that
    // asks (every endpoint of a controller asks the same): once per pass, not
    // once per endpoint. The cache entry may be shared by threads.
    std::once_flag fields_once;
    OrderedMap<std::string> service_fields;
};

const OrderedMap<std::string>& service_fields_of(FileMethods& fm) {
    std::call_once(fm.fields_once, [&] { fm.service_fields = collect_service_fields(fm.text); });
    return fm.service_fields;
}

class MethodBodyCache : public gildrow::ReaderCache {
public:
    // Endpoints come controller by controller and call a few services each:
    // the files of the last few dozen lookups serve them, and memory stays bounded.
    static constexpr std::size_t kFiles = 32;
    std::mutex mu;
    struct Entry {
        fs::FileStamp stamp;
        std::shared_ptr<FileMethods> methods;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::string, Entry> files;
    std::uint64_t clock = 0;
};

// Every "\bNAME\s*(" of the text whose first declaration with a body (as
// find_method_body finds it) gives that name's body.
void index_methods(FileMethods& fm) {
    const TextView t = fm.text;
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        if (!is_word(t[i])) {
            ++i;
            continue;
        }
        std::size_t e = i;
        while (e < n && is_word(t[e])) ++e;
        std::size_t j = e;
        while (j < n && text::is_space(t[j])) ++j;
        if (j < n && t[j] == U'(') {
            Text name(t.substr(i, e - i));
            auto it = fm.bodies.find(name);
            if (it == fm.bodies.end() || !it->second) {
                const std::ptrdiff_t close = ostrel::find_balanced(t, j);
                std::optional<std::pair<std::size_t, std::size_t>> span;
                if (close >= 0) {
                    std::size_t k = static_cast<std::size_t>(close) + 1;
                    while (k < n && is_blank4(t[k])) ++k;
                    static constexpr std::u32string_view kThrows = U"throws";
                    if (t.substr(k).starts_with(kThrows)) {
                        k += kThrows.size();
                        while (k < n && t[k] != U'{' && t[k] != U';') ++k;
                    }
                    if (k < n && t[k] == U'{') {
                        const std::ptrdiff_t end = ostrel::find_balanced(t, k);
                        if (end >= 0) span = std::pair{k + 1, static_cast<std::size_t>(end)};
                    }
                }
                fm.bodies.insert_or_assign(std::move(name), span);
            }
        }
        i = e;
    }
    fm.indexed = true;
}

std::shared_ptr<FileMethods> file_methods(const std::filesystem::path& path, const gildrow::Gildrow& gildrow) {
    MethodBodyCache& cache = gildrow.caches().get<MethodBodyCache>();
    const std::string key = pathtext::from_fs(path);
    std::error_code ec;
    const fs::FileStamp stamp = fs::file_stamp(path, ec);
    if (!ec) {
        std::lock_guard lock(cache.mu);
        auto it = cache.files.find(key);
        if (it != cache.files.end() && it->second.stamp == stamp) {
            it->second.used = ++cache.clock;
            return it->second.methods;
        }
    }
    auto fm = std::make_shared<FileMethods>();
    fm->text = without_text_blocks(ostrel::strip_comments(ostrel::read_text(path)));
    index_methods(*fm);
    if (!ec) {
        std::lock_guard lock(cache.mu);
        if (cache.files.size() >= MethodBodyCache::kFiles && !cache.files.count(key)) {
            auto oldest = std::min_element(cache.files.begin(), cache.files.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            cache.files.erase(oldest);
        }
        cache.files.insert_or_assign(key, MethodBodyCache::Entry{stamp, fm, ++cache.clock});
    }
    return fm;
}

std::optional<TextView> method_body(const FileMethods& fm, TextView name) {
    auto it = fm.bodies.find(Text(name));
    if (it == fm.bodies.end() || !it->second) return std::nullopt;
    return TextView(fm.text).substr(it->second->first, it->second->second - it->second->first);
}

}  // namespace

EndpointErrorCodes collect_endpoint_ombrith(const gildrow::ClassRecord& controller_record, std::string_view method_name,
                                            const std::filesystem::path& repo_root, const gildrow::Gildrow& gildrow,
                                            const ErrorCodeIndex& error_index) {
    EndpointErrorCodes out;
    const Text method = text::to_u32(method_name);
    const std::shared_ptr<FileMethods> controller =
        file_methods(repo_root / pathtext::to_fs(controller_record.file), gildrow);
    const bool plain = !method.empty() && std::all_of(method.begin(), method.end(), is_word);
    std::optional<Text> odd_body;
    std::optional<TextView> body;
    if (plain) {
        body = method_body(*controller, method);
    } else if ((odd_body = find_method_body(controller->text, method))) {
        body = *odd_body;
    }
    if (!body) {
        out.warnings.push_back("could not locate method body for " + controller_record.simple_name + "." +
                               std::string(method_name));
        return out;
    }
    // (thrown constant, the record of the file that throws it)
    std::vector<std::pair<Thrown, const gildrow::ClassRecord*>> thrown;
    std::set<Thrown> here;
    collect_thrown(*body, here);
    for (const Thrown& t : here) thrown.emplace_back(t, &controller_record);

    const OrderedMap<std::string>& fields = service_fields_of(*controller);
    std::set<std::pair<std::string, std::string>> followed;
    std::vector<gildrow::ClassRecordPtr> impls;  // keeps the records thrown[] points into
    for (const auto& m : service_call_re().finditer(*body)) {
        const std::string* service = fields.find(utf8(m.group(1)));
        if (!service) continue;
        const Text called = m.group(2);
        if (!followed.emplace(*service, utf8(called)).second) continue;
        gildrow::ClassRecordPtr impl = find_service_impl(*service, gildrow);
        if (!impl) continue;
        const std::shared_ptr<FileMethods> impl_file = file_methods(repo_root / pathtext::to_fs(impl->file), gildrow);
        const std::optional<TextView> impl_body = method_body(*impl_file, called);
        if (!impl_body) continue;
        std::set<Thrown> there;
        collect_thrown(*impl_body, there);
        impls.push_back(impl);
        for (const Thrown& t : there) thrown.emplace_back(t, impl.get());
    }

    std::set<std::string> unresolved;
    std::map<std::string, EntryPtr> resolved;  // one per name, ascending
    for (const auto& [t, file] : thrown) {
        EntryPtr entry = resolve_thrown(t, error_index, *file);
        if (!entry) {
            unresolved.insert(t.name);
            continue;
        }
        resolved.emplace(entry->name, entry);
    }
    for (const std::string& name : unresolved)
        if (!resolved.count(name)) out.unresolved_names.push_back(name);
    for (auto& [name, entry] : resolved) out.resolved_entries.push_back(entry);
    if (out.resolved_entries.size() >= MANY_ERROR_CODES)
        out.warnings.push_back("endpoint " + controller_record.simple_name + "." + std::string(method_name) +
                               " resolved to " + std::to_string(out.resolved_entries.size()) +
                               " possible error codes — review manually before locking in");
    return out;
}

}  // namespace zorvat::ombrith
