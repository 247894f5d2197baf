#include "zorvat/analyzer/pernaxe.hpp"
#include "zorvat/analyzer/pernaxe_internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zorvat::pernaxe {

namespace stdfs = std::filesystem;

// ---- word tables ---------------------------------------------------------

const std::array<std::string_view, 14> kExpectationAssertionKeys = {
    "status_code", "status_code_not", "status_code_in", "status_code_not_in", "code",
    "code_not", "data", "data_truthy", "data_fields", "data_field_types",
    "data_contains_keys", "data_matches", "body_contains", "skip_schema",
};

const std::array<std::string_view, 15> kGenericExpectationTokens = {
    "success", "successful", "failure", "failed", "error", "ok", "normal", "success response",
    "error response", "成功", "失败", "错误", "正常", "成功响应", "错误响应",
};

const std::array<std::string_view, 12> kGenericDataTokens = {
    "valid data", "invalid data", "test data", "boundary value", "legal value", "illegal value",
    "有效数据", "无效数据", "测试数据", "边界值", "合法值", "非法值",
};

const std::array<std::string_view, 4> kPlaceholderTokens = {"__TODO", "<TODO", "{TODO", "todo"};

namespace {

constexpr std::string_view kCatalogDir = "testdata";
constexpr std::string_view kCatalogExt = ".yaml";


Value get_or_none(const Dict& c, std::string_view key) {
    const Value* v = c.find(key);
    return v ? *v : Value();
}

const Value& require_key(const Dict& c, const char* key) {
    const Value* v = c.find(key);
    if (!v) throw KeyError(key);
    return *v;
}

const Dict& require_dict(const Value& v) {
    if (!v.is_dict()) throw TypeError(fmt::format("case must be a dict, not {}", type_name(v)));
    return v.as_dict();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Lower-cased text of one leaf, trimmed: how expectation and data words are compared.
std::string folded(std::string_view leaf) { return text::lower(text::strip(leaf)); }

constexpr std::array<std::string_view, 5> kSecurityWords = {"unauth", "unauthorized", "未登录", "未授权", "security"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

const std::vector<std::string>& lowered_placeholders() {
    static const std::vector<std::string>& lowered = *new std::vector<std::string>([] {
        std::vector<std::string> out;
        for (auto t : kPlaceholderTokens) out.push_back(text::lower(t));
        return out;
    }());
    return lowered;
}

// Counts per key, then the map rebuilt with its keys in ascending order.
class Counter {
public:
    void add(const Value& key) {
        if (Value* slot = counts_.find_mut(key)) {
            *slot = Value(slot->as_int() + 1);
        } else {
            counts_.set(key, Value(1));
        }
    }
    Value sorted() const {
        std::vector<const Dict::Item*> items;
        items.reserve(counts_.size());
        for (const auto& item : counts_) items.push_back(&item);
        std::stable_sort(items.begin(), items.end(),
                         [](const Dict::Item* a, const Dict::Item* b) { return py_less(a->first, b->first); });
        Dict out;
        out.reserve(items.size());
        for (const auto* item : items) out.set(item->first, item->second);
        return Value(std::move(out));
    }
private:
    Dict counts_;
};

}  // namespace

// ---- catalogs ----------------------------------------------------------------

std::vector<CatalogFile> iter_testdata_files(const std::string& project_dir) {
    using pathtext::name_key;
    const stdfs::path root = pathtext::to_fs(project_dir);
    const std::string catalog_dir = name_key(kCatalogDir);
    std::vector<std::vector<std::string>> found;  // components below the project directory
    auto is_catalog = [&](const std::string& file, const stdfs::directory_entry& entry) {
        std::error_code ec;
        if (!name_key(file).ends_with(kCatalogExt) || entry.is_directory(ec)) return false;
        // A FIFO, socket or device is never read: opening a FIFO blocks the
        // check and the export forever. A dangling link stays, so reading it
        // still says what is wrong.
        return !fs::is_special(entry.status(ec));
    };
    pathtext::walk(root, [&](const std::vector<std::string>& rel, const stdfs::directory_entry& entry) {
        if (rel.size() >= 2 && name_key(rel[rel.size() - 2]) == catalog_dir && is_catalog(rel.back(), entry)) {
            found.push_back(rel);
        }
        // The walk does not enter links to directories; a linked testdata
        // folder still holds catalogs.
        std::error_code ec;
        if (name_key(rel.back()) == catalog_dir && entry.is_symlink(ec) && entry.is_directory(ec)) {
            stdfs::directory_iterator it(entry.path(), stdfs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::string file = pathtext::from_fs(it->path().filename());
                if (!is_catalog(file, *it)) continue;
                auto f = rel;
                f.push_back(std::move(file));
                found.push_back(std::move(f));
            }
        }
    });
    std::sort(found.begin(), found.end(), pathtext::component_less);

    const std::string project_name = pathtext::name(project_dir);
    std::vector<CatalogFile> out;
    out.reserve(found.size());
    for (auto& rel : found) {
        CatalogFile c;
        stdfs::path p = root;
        for (const auto& part : rel) p /= pathtext::to_fs(part);
        c.path = std::move(p);
        c.text = pathtext::joined(project_dir, rel);
        c.module = rel.size() >= 3 ? rel[rel.size() - 3] : project_name;
        const std::string& file = rel.back();
        // A name that is only the extension keeps it, as a dot file has no suffix.
        c.suite = file.size() > kCatalogExt.size() ? file.substr(0, file.size() - kCatalogExt.size()) : file;
        out.push_back(std::move(c));
    }
    return out;
}

std::string slug(std::string_view text) {
    std::string out;
    bool pending = false;  // a run of other characters waiting to become "_"
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            pending = true;
            continue;
        }
        // Leading and trailing runs vanish with the strip of "_".
        if (pending && !out.empty()) out += '_';
        pending = false;
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out.empty() ? std::string("CASE") : out;
}

std::string build_export_case_id(std::string_view module, std::string_view suite, std::int64_t index) {
    return fmt::format("TC-{}-{}-{:03d}", slug(module), slug(suite), index);
}

namespace {

// The catalogs of the last load, by path: their bytes and parsed documents.
// Each export format reads the project itself, so a process that writes
// several formats (or checks a project, then exports it) would parse every
// catalog again; a catalog whose bytes are those of last time is not parsed
// again. The bytes are compared, not times or sizes, so a rewrite within the
// same clock tick is still seen: the result is always that of a fresh read.
struct ReadCatalog {
    std::string bytes;
    Value doc;  // never changed in place: the cases share it, copy-on-write
};
// Keyed by the path's native text: comparing paths part by part cost more than
// a whole cached read.
using CatalogMemo = std::unordered_map<stdfs::path::string_type, ReadCatalog>;

// Loads on several threads share it; the lock is held only to swap the
// memo, never while reading or parsing.
class CatalogCache {
public:
    // The memo, leaving none behind: a load that runs meanwhile parses afresh.
    std::shared_ptr<const CatalogMemo> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(memo_, nullptr);
    }
    void replace(std::shared_ptr<const CatalogMemo> memo) {
        std::lock_guard<std::mutex> guard(mutex_);
        memo_ = std::move(memo);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const CatalogMemo> memo_;
};

// Never destroyed: a load still running on another thread when the process
// exits must not find it gone. Replaced in a forked child (below).
CatalogCache* g_catalog_cache = new CatalogCache();

CatalogCache& catalog_cache() { return *g_catalog_cache; }

// The catalogs are independent, so they are read and parsed on a few threads;
// the caller then takes them in catalog order, so the cases and the first error
// reported are those of a catalog-by-catalog load.
struct ParsedCatalog {
    std::string bytes;
    Value doc;
    bool parsed = false;  // doc holds the document (read now or kept from the memo)
    std::exception_ptr error;
};

// Runs step(k) for every catalog k on a few threads; an error is kept with its catalog.
template <class Step>
void for_each_catalog(const std::vector<CatalogFile>& files, std::vector<ParsedCatalog>& out, Step step) {
    auto guarded = [&](std::size_t k) {
        if (out[k].error) return;
        try {
            step(k);
        } catch (Error& e) {
            if (!e.source_file && !dynamic_cast<OSError*>(&e)) e.source_file = pathtext::from_fs(files[k].path);
            out[k].error = std::current_exception();
        } catch (...) {
            out[k].error = std::current_exception();
        }
    };
    constexpr unsigned kMaxThreads = 4;
    constexpr std::size_t kCatalogsPerThread = 8;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
        std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads), files.size() / kCatalogsPerThread));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k = next.fetch_add(1); k < files.size(); k = next.fetch_add(1)) guarded(k);
    };
    std::vector<std::thread> pool;
    struct Join {
        std::vector<std::thread>& pool;
        ~Join() {
            for (auto& t : pool) t.join();
        }
    } join{pool};
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
}

std::vector<ParsedCatalog> parse_catalogs(const std::vector<CatalogFile>& files) {
    std::vector<ParsedCatalog> out(files.size());
    {
        // Unchanged catalogs keep their documents; the rest of the last memo is
        // let go before parsing, so the new documents reuse its memory instead
        // of doubling the peak.
        const std::shared_ptr<const CatalogMemo> last = catalog_cache().take();
        for_each_catalog(files, out, [&](std::size_t k) {
            out[k].bytes = fs::read_bytes(files[k].path);
            if (!last) return;
            auto it = last->find(files[k].path.native());
            if (it != last->end() && it->second.bytes == out[k].bytes) {
                out[k].doc = it->second.doc;
                out[k].parsed = true;
            }
        });
    }
    for_each_catalog(files, out, [&](std::size_t k) {
        if (out[k].parsed) return;
        text::check_utf8(out[k].bytes);
        out[k].doc = yaml::safe_load(out[k].bytes);
        out[k].parsed = true;
    });
    return out;
}

}  // namespace

void forget_catalogs_after_fork() noexcept {
    // A thread of the parent may have held the cache's lock at the fork (a
    // load taking or replacing the memo): the old cache is abandoned, lock,
    // memo and all, and the child's loads read afresh.
    g_catalog_cache = new CatalogCache();
}

Value load_project_cases(const std::string& project_dir) {
    List result;
    const std::vector<CatalogFile> files = iter_testdata_files(project_dir);
    std::vector<ParsedCatalog> parsed = parse_catalogs(files);
    // The memo keeps the catalogs of this load only, so it never holds more
    // than one project's documents.
    auto memo = std::make_shared<CatalogMemo>(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (parsed[k].error) continue;
        memo->insert_or_assign(files[k].path.native(), ReadCatalog{std::move(parsed[k].bytes), parsed[k].doc});
    }
    catalog_cache().replace(std::move(memo));
    for (std::size_t k = 0; k < files.size(); ++k) {
        const CatalogFile& file = files[k];
        if (parsed[k].error) std::rethrow_exception(parsed[k].error);
        const Value& doc = parsed[k].doc;
        if (!truthy(doc)) continue;
        if (!doc.is_list()) throw ValueError(file.text + " must contain a YAML list of cases.");
        std::int64_t index = 0;
        for (const Value& item : doc.as_list()) {
            ++index;
            if (!item.is_dict()) throw ValueError(fmt::format("{} case #{} must be a mapping.", file.text, index));
            const Dict& c = item.as_dict();
            const Value* case_id = c.find("case_id");
            const Value* requires_auth = c.find("requires_auth");
            const Value* expected = c.find("expected");
            Dict rec;
            rec.reserve(13);
            rec.set("export_id", Value(build_export_case_id(file.module, file.suite, index)));
            rec.set("module", Value(file.module));
            rec.set("suite", Value(file.suite));
            rec.set("source_file", Value(file.text));
            rec.set("index", Value(index));
            rec.set("case_id", case_id ? *case_id : Value(index));
            rec.set("desc", Value(str_or(c.find("desc"))));
            rec.set("test_type", Value(text::lower(text::strip(str_or(c.find("test_type"))))));
            rec.set("requires_auth", Value(requires_auth ? truthy(*requires_auth) : true));
            rec.set("params", get_or_none(c, "params"));
            rec.set("body", get_or_none(c, "body"));
            rec.set("expected", (expected && truthy(*expected)) ? *expected : Value(Dict{}));
            rec.set("raw_case", item);
            result.push_back(Value(std::move(rec)));
        }
    }
    return Value(std::move(result));
}

Value summarize_project_cases(const List& cases) {
    // One pass per map, as each count is its own question of the list.
    Counter modules, test_types, auth_split;
    for (const Value& c : cases) modules.add(require_key(require_dict(c), "module"));
    for (const Value& c : cases) {
        const Value* t = require_dict(c).find("test_type");
        test_types.add((t && truthy(*t)) ? *t : Value("unknown"));
    }
    for (const Value& c : cases) auth_split.add(Value(truthy(require_key(require_dict(c), "requires_auth")) ? "auth" : "unauth"));
    Dict out;
    out.set("total_cases", Value(static_cast<std::int64_t>(cases.size())));
    out.set("modules", modules.sorted());
    out.set("test_types", test_types.sorted());
    out.set("auth_split", auth_split.sorted());
    return Value(std::move(out));
}

// ---- methodology scan ------------------------------------------------------------

std::vector<std::string> flatten_scalars(const Value& value) {
    std::vector<std::string> out;
    // Depth-first with an explicit stack of (container, next position).
    std::vector<std::pair<const Value*, std::size_t>> stack;
    auto visit = [&](const Value& v) {
        if (v.is_none()) return;
        if (v.is_dict() || v.is_list() || v.is_tuple()) {
            stack.emplace_back(&v, 0);
            return;
        }
        out.push_back(str(v));
    };
    visit(value);
    while (!stack.empty()) {
        auto& [container, pos] = stack.back();
        const std::size_t size = container->is_dict() ? container->as_dict().size() : container->as_list().size();
        if (pos >= size) {
            stack.pop_back();
            continue;
        }
        const Value& child = container->is_dict() ? container->as_dict().items()[pos].second : container->as_list()[pos];
        ++pos;
        visit(child);
    }
    return out;
}

bool is_vague_expected(const Value& expected) {
    if (!expected.is_dict()) return true;
    const Dict& d = expected.as_dict();
    bool concrete = false;
    for (auto key : kExpectationAssertionKeys) {
        if (d.contains(key)) {
            concrete = true;
            break;
        }
    }
    if (!concrete) return true;
    for (const std::string& leaf : flatten_scalars(expected)) {
        if (member(kGenericExpectationTokens, folded(leaf))) return true;
    }
    return false;
}

bool has_generic_test_data(const Value& case_map) {
    const Dict& c = require_dict(case_map);
    for (const char* key : {"params", "body"}) {
        for (const std::string& leaf : flatten_scalars(get_or_none(c, key))) {
            const std::string v = folded(leaf);
            if (v.empty()) continue;
            if (member(kGenericDataTokens, v)) return true;
            for (const std::string& token : lowered_placeholders()) {
                if (contains(v, token)) return true;
            }
        }
    }
    return false;
}

bool is_security_case(const Value& case_map) {
    const Dict& c = require_dict(case_map);
    if (!truthy(require_key(c, "requires_auth"))) return true;
    const std::string desc = text::lower(str(require_key(c, "desc")));
    for (auto word : kSecurityWords) {
        if (contains(desc, word)) return true;
    }
    return false;
}

bool is_negative_case(const Value& case_map) {
    return text::lower(str_or(require_dict(case_map).find("test_type"))) == "negative";
}

Value scan_case_methodology(const std::string& project_dir) {
    const Value loaded = load_project_cases(project_dir);
    const List& cases = loaded.as_list();

    struct Group {
        std::string key;
        std::vector<std::size_t> members;  // positions in `cases`
    };
    std::vector<Group> suites, pairs;
    std::unordered_map<std::string, std::size_t> suite_at, pair_at;
    auto add_to = [](std::vector<Group>& groups, std::unordered_map<std::string, std::size_t>& at,
                     const std::string& key, std::size_t member) -> Group& {
        auto [it, fresh] = at.emplace(key, groups.size());
        if (fresh) groups.push_back(Group{key, {}});
        Group& g = groups[it->second];
        g.members.push_back(member);
        return g;
    };

    List vague, generic, duplicates, missing_negative, missing_security;
    std::vector<std::string> pair_ids;  // case id text of each pair group
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Dict& c = cases[i].as_dict();
        const std::string suite_key = c.find("module")->as_str() + "/" + c.find("suite")->as_str();
        add_to(suites, suite_at, suite_key, i);
        const std::string id_text = str(*c.find("case_id"));
        // The suite key cannot hold a NUL, so the pair key is unambiguous.
        std::string pair_key = suite_key;
        pair_key += '\0';
        pair_key += id_text;
        const std::size_t before = pairs.size();
        add_to(pairs, pair_at, pair_key, i);
        if (pairs.size() != before) pair_ids.push_back(id_text);

        auto entry = [&](bool with_expected) {
            Dict e;
            e.set("file", *c.find("source_file"));
            e.set("suite", Value(suite_key));
            e.set("case_id", *c.find("case_id"));
            e.set("export_id", *c.find("export_id"));
            e.set("desc", *c.find("desc"));
            if (with_expected) e.set("expected", *c.find("expected"));
            return Value(std::move(e));
        };
        if (is_vague_expected(*c.find("expected"))) vague.push_back(entry(true));
        if (has_generic_test_data(cases[i])) generic.push_back(entry(false));
    }

    for (std::size_t g = 0; g < pairs.size(); ++g) {
        const Group& group = pairs[g];
        if (group.members.size() < 2) continue;
        const Dict& first = cases[group.members.front()].as_dict();
        List export_ids;
        for (std::size_t m : group.members) export_ids.push_back(*cases[m].as_dict().find("export_id"));
        Dict e;
        e.set("suite", Value(group.key.substr(0, group.key.find('\0'))));
        e.set("case_id", Value(pair_ids[g]));
        e.set("file", *first.find("source_file"));
        e.set("export_ids", Value(std::move(export_ids)));
        duplicates.push_back(Value(std::move(e)));
    }

    std::vector<const Group*> ordered;
    for (const Group& g : suites) ordered.push_back(&g);
    std::sort(ordered.begin(), ordered.end(), [](const Group* a, const Group* b) { return a->key < b->key; });
    for (const Group* g : ordered) {
        const Value& file = *cases[g->members.front()].as_dict().find("source_file");
        auto missing = [&](const char* message) {
            Dict e;
            e.set("suite", Value(g->key));
            e.set("file", file);
            e.set("message", Value(message));
            return Value(std::move(e));
        };
        const bool negative = std::any_of(g->members.begin(), g->members.end(),
                                          [&](std::size_t m) { return is_negative_case(cases[m]); });
        if (!negative) missing_negative.push_back(missing("Add at least one negative case."));
        const bool security = std::any_of(g->members.begin(), g->members.end(),
                                          [&](std::size_t m) { return is_security_case(cases[m]); });
        if (!security) missing_security.push_back(missing("Add at least one unauthenticated/security case."));
    }

    const bool ok = vague.empty() && generic.empty() && duplicates.empty() && missing_negative.empty() &&
                    missing_security.empty();
    Dict out;
    out.set("ok", Value(ok));
    out.set("summary", summarize_project_cases(cases));
    out.set("vague_expectations", Value(std::move(vague)));
    out.set("generic_test_data", Value(std::move(generic)));
    out.set("duplicate_case_ids", Value(std::move(duplicates)));
    out.set("missing_negative_cases", Value(std::move(missing_negative)));
    out.set("missing_security_cases", Value(std::move(missing_security)));
    return Value(std::move(out));
}

}  // namespace zorvat::pernaxe
