// The class index of a Java back end and its cache file.
#include "zorvat/analyzer/backend_enrich/gildrow.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;
using ostrel::Text;
using ostrel::TextView;

// Identical pointers, including two nulls, count as equal without a look at the records. A null
// against a non-null is unequal. Otherwise the records themselves are compared, position by
// position.
bool records_equal(const RecordList& a, const RecordList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
    }
    return true;
}

// Compares content, not identity. Each simple name's records must match in the same order. Each
// fqn entry is compared as a one-element list so that null entries are handled as above. The order
// of keys in either map is not compared.
bool Gildrow::operator==(const Gildrow& other) const {
    if (by_simple.size() != other.by_simple.size() || by_fqn.size() != other.by_fqn.size()) return false;
    for (const auto& e : by_simple) {
        const RecordList* o = other.by_simple.find(e.key);
        if (!o || !records_equal(*e.value, *o)) return false;
    }
    for (const auto& e : by_fqn) {
        const ClassRecordPtr* o = other.by_fqn.find(e.key);
        if (!o || !records_equal(RecordList{*e.value}, RecordList{*o})) return false;
    }
    return true;
}

// ---- lookup ------------------------------------------------------------------------

FindResult Gildrow::find(std::string_view simple_name, const std::vector<std::string>* hint_imports,
                         std::string_view hint_package) const {
    const RecordList* list = by_simple.find(simple_name);
    if (!list || list->empty()) return {};
    const RecordList candidates = *list;  // a copy: the lookup never sees later changes
    // A single candidate is returned without consulting any hints, and without a warning.
    if (candidates.size() == 1) return {candidates[0], std::nullopt};

    static const std::vector<std::string> kNoHints;
    const std::vector<std::string>& hints = hint_imports ? *hint_imports : kNoHints;
    // An exact import decides, in the importing file's order.
    for (const std::string& h : hints)
        for (const ClassRecordPtr& c : candidates)
            if (c->fqn == h) return {c, std::nullopt};

    // For example, "com.x.*" adds the package "com.x". Only a wildcard that names exactly one
    // candidate's package decides; two or more matches fall through to the package hint.
    std::set<std::string_view> wildcards;
    for (const std::string& h : hints)
        if (h.size() >= 2 && h.compare(h.size() - 2, 2, ".*") == 0) wildcards.insert(std::string_view(h).substr(0, h.size() - 2));
    ClassRecordPtr only;
    std::size_t matches = 0;
    for (const ClassRecordPtr& c : candidates)
        if (wildcards.count(c->package)) {
            if (++matches == 1) only = c;
        }
    if (matches == 1) return {only, std::nullopt};

    // This is the package of the file being resolved. Again, only a single match decides.
    if (!hint_package.empty()) {
        matches = 0;
        for (const ClassRecordPtr& c : candidates)
            if (c->package == hint_package) {
                if (++matches == 1) only = c;
            }
        if (matches == 1) return {only, std::nullopt};
    }

    // For example, with five candidates the warning reads "ambiguous class 'Foo': 5 candidates
    // (a.Foo, b.Foo, c.Foo…)". The first candidate in index order is returned.
    std::string warning = "ambiguous class " + str_repr(simple_name) + ": " + std::to_string(candidates.size()) +
                          " candidates (";
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
        if (i) warning += ", ";
        warning += candidates[i]->fqn;
    }
    if (candidates.size() > 3) warning += "\u2026";
    warning += ")";
    return {candidates[0], std::move(warning)};
}

// Every record joins its simple name's list, in the order added. For a repeated fqn, by_fqn keeps
// the first record. The fqn is copied before the pointer is moved into the map.
void _add(Gildrow& index, ClassRecordPtr record) {
    index.by_simple[record->simple_name].push_back(record);
    const std::string fqn = record->fqn;
    index.by_fqn.insert_if_absent(fqn, std::move(record));
}

// ---- package and imports ------------------------------------------------------------

namespace {

// ASCII fast path: space, \t through \r, and 0x1C through 0x1F count as white space. Other
// characters go to text::is_space.
inline bool is_ws(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return text::is_space(c);
}

// ASCII letters, digits and '_' are decided here; other characters go to text::is_alnum.
inline bool is_word(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    return text::is_alnum(c);
}

inline std::size_t skip_ws(TextView t, std::size_t i) {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}

// The size test comes first so that i past the end gives false instead of an out-of-range compare.
// No word boundary is checked before i.
inline bool word_at(TextView t, std::size_t i, std::u32string_view w) {
    return t.size() >= i && t.size() - i >= w.size() && t.compare(i, w.size(), w) == 0;
}

// "KEYWORD\s+" at i: the position after the white space, or npos.
std::size_t keyword_ws(TextView t, std::size_t i, std::u32string_view kw) {
    // At least one white-space character must follow, so "imports" or "import;" do not count as
    // the keyword.
    if (!word_at(t, i, kw)) return TextView::npos;
    i += kw.size();
    if (i >= t.size() || !is_ws(t[i])) return TextView::npos;
    return skip_ws(t, i);
}

// "[\w.*]+\s*;" (or "[\w.]+" for a package) at i: the run's end and the
// position after ";", or nullopt.
std::optional<std::pair<std::size_t, std::size_t>> name_and_semicolon(TextView t, std::size_t i, bool star) {
    // For a package, the run of word characters and dots is taken. Imports also take '*'.
    std::size_t j = i;
    while (j < t.size() && (is_word(t[j]) || t[j] == U'.' || (star && t[j] == U'*'))) ++j;
    // An empty run, such as ";" right after the keyword, is no match.
    if (j == i) return std::nullopt;
    std::size_t k = skip_ws(t, j);
    if (k >= t.size() || t[k] != U';') return std::nullopt;
    return std::pair{j, k + 1};
}

// Returns npos on the last line, which ends the caller's loop.
std::size_t next_line_start(TextView t, std::size_t pos) {
    std::size_t nl = t.find(U'\n', pos);
    return nl == TextView::npos ? TextView::npos : nl + 1;
}

}  // namespace

// Keeps the regex's backtracking on "static". In "import static a.B.c;" the name is "a.B.c". In
// "import static ;" the run after "static" fails, so "static" itself is taken as the name, as the
// regex would take it.
std::pair<std::string, std::vector<std::string>> parse_package_and_imports(TextView text) {
    std::string package = text::from_u32(ostrel::find_package(text));
    std::vector<std::string> imports;
    // "(?m)^\s*import\s+(?:static\s+)?([\w.*]+)\s*;", every match in order.
    std::size_t ls = 0;
    // ls may equal the text's size, which is an empty last line that is still tried.
    while (ls != TextView::npos && ls <= text.size()) {
        // Leading white space may span several lines, like the regex's \s* after ^.
        std::size_t reached = skip_ws(text, ls);
        std::size_t i = keyword_ws(text, reached, U"import");
        if (i != TextView::npos) {
            std::optional<std::pair<std::size_t, std::size_t>> m;
            std::size_t name_at = i;
            std::size_t after_static = keyword_ws(text, i, U"static");
            if (after_static != TextView::npos && (m = name_and_semicolon(text, after_static, true))) name_at = after_static;
            else m = name_and_semicolon(text, i, true);
            if (m) {
                imports.push_back(text::from_u32(text.substr(name_at, m->first - name_at)));
                ls = next_line_start(text, m->second);
                continue;
            }
        }
        // Every line start up to `reached` skips to the same place and fails the same way.
        ls = next_line_start(text, reached);
    }
    return {std::move(package), std::move(imports)};
}

// ---- type declarations ----------------------------------------------------------------

namespace {

// The body search of find_class_decl (the first "{" outside angle brackets and
// literals) for many starts in one text. A scan that reaches, outside angle
// brackets, a position where an earlier scan was outside them too goes on
// exactly as that one did, so it takes that one's answer: stretches outside
// angle brackets are scanned once.
class BodyOpenFinder {
public:
    // One slot per position of the text, each holding kUnknown, -1 for "no body brace", or the
    // brace's index.
    explicit BodyOpenFinder(TextView text) : t_(text), seen_(text.size(), kUnknown) {}

    // Returns the index of the first '{' outside angle brackets and literals from start on, or -1.
    std::ptrdiff_t find(std::size_t start) {
        path_.clear();
        std::ptrdiff_t result = -1;
        std::size_t depth = 0;
        std::size_t i = start;
        while (i < t_.size()) {
            if (depth == 0) {
                // A remembered answer is reused only at depth 0. From inside angle brackets the
                // outcome depends on the depth, which the slot does not record.
                if (seen_[i] != kUnknown) {
                    result = seen_[i];
                    break;
                }
                // Every depth-0 position visited gets the final answer below.
                path_.push_back(i);
            }
            char32_t c = t_[i];
            if (c == U'"' || c == U'\'') {
                // Quoted literals are skipped at any depth, so a '<', '>' or '{' inside them is
                // ignored. Their positions are not recorded.
                i = (c == U'"' ? ostrel::_string_end(t_, i) : ostrel::_char_end(t_, i)) + 1;
                continue;
            }
            if (c == U'<') {
                ++depth;
            } else if (c == U'>') {
                // A stray '>' at depth 0 is ignored rather than letting the depth go below zero.
                if (depth > 0) --depth;
            } else if (c == U'{' && depth == 0) {
                result = static_cast<std::ptrdiff_t>(i);
                break;
            }
            ++i;
        }
        // A miss (-1) is recorded too, so a failed search is not repeated. For example, a scan
        // from 10 that finds '{' at 40, all at depth 0, stores 40 at positions 10 through 39. A
        // later find(25) then stops at once.
        for (std::size_t p : path_) seen_[p] = result;
        return result;
    }

private:
    // Kept apart from -1, which is a real answer meaning no brace.
    static constexpr std::ptrdiff_t kUnknown = -2;
    TextView t_;
    std::vector<std::ptrdiff_t> seen_;
    std::vector<std::size_t> path_;
};

}  // namespace

// Walks a class body at brace depth 0, skipping literals. At each start of an identifier or
// annotation it tries a declaration. Each declaration that has a body is listed, and the walk
// jumps past its closing brace. Only types directly in this body are listed: deeper ones fall
// inside a skipped span.
std::vector<TypeDeclSpan> _scan_nested(TextView body) {
    std::vector<TypeDeclSpan> spans;
    const std::size_t n = body.size();

    // The search from position i looks at body[i:], where i counts as a word
    // boundary. Its first match is either the declaration anchored at i, or the
    // first match with real word boundaries after i; the latter is found once
    // and reused by every later i before it.
    bool have_next = false;
    // have_next is true once `next` holds a search result. A nullopt there then means that no
    // later match exists.
    std::optional<ostrel::DeclMatch> next;      // first real-boundary match after the last search's start
    // A match's body braces depend only on where its name ends: both are
    // remembered, so declarations without a body are not searched again.
    BodyOpenFinder body_open(body);
    // Keyed by the opening brace. Declarations that share a body start find their closer once.
    std::unordered_map<std::size_t, std::ptrdiff_t> close_of;  // opening brace -> its closer
    // Returns (-1, -1) when no body brace follows the name.
    auto braces = [&](const ostrel::DeclMatch& m) -> std::pair<std::ptrdiff_t, std::ptrdiff_t> {
        std::ptrdiff_t open = body_open.find(m.name_end);
        if (open < 0) return {-1, -1};
        auto it = close_of.find(static_cast<std::size_t>(open));
        if (it == close_of.end())
            it = close_of.emplace(static_cast<std::size_t>(open), ostrel::find_balanced(body, static_cast<std::size_t>(open))).first;
        return {open, it->second};
    };

    // Signed, so that a stray '}' takes it below zero instead of wrapping. The tests against 0
    // then stay false until the braces balance.
    std::ptrdiff_t depth = 0;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = body[i];
        if (c == U'"') { i = ostrel::_string_end(body, i) + 1; continue; }
        if (c == U'\'') { i = ostrel::_char_end(body, i) + 1; continue; }
        if (c == U'{') { ++depth; ++i; continue; }
        if (c == U'}') { --depth; ++i; continue; }
        // Declarations can start with a letter, '_' or an annotation's '@'.
        if (depth == 0 && (c == U'_' || c == U'@' || text::is_alpha(c))) {
            std::optional<ostrel::DeclMatch> m = ostrel::match_class_decl_at(body, i);
            if (!m) {
                // Searches again only when nothing is cached yet, or when the cached match starts
                // at or before i and so is no longer ahead. A cached "no match" stays valid for
                // every later i.
                if (!have_next || (next && next->start <= i)) {
                    next = ostrel::search_class_decl_in(body, i + 1);
                    have_next = true;
                }
                // The match ahead is taken at once. Its span is listed and the walk continues past
                // its body.
                m = next;
            }
            if (m) {
                auto [open, close] = braces(*m);
                // A match without a balanced body is not listed, and the walk moves on by one
                // character.
                if (close >= 0) {
                    spans.push_back({m->kind, m->name, static_cast<std::size_t>(open), static_cast<std::size_t>(close)});
                    i = static_cast<std::size_t>(close) + 1;
                    continue;
                }
            }
            ++i;
            continue;
        }
        ++i;
    }
    return spans;
}

// Takes the file's first type declaration as the top level and adds the types directly inside its
// body. Nested spans are found in the body's own coordinates and shifted back by the offset.
std::vector<TypeDeclSpan> _iter_type_decls(TextView text) {
    std::vector<TypeDeclSpan> spans;
    std::optional<ostrel::ClassDecl> d = ostrel::find_class_decl(text);
    if (!d) return spans;
    spans.push_back({d->kind, d->name, d->body_open_idx, d->body_close_idx});
    const std::size_t offset = d->body_open_idx + 1;
    for (TypeDeclSpan& s : _scan_nested(text.substr(offset, d->body_close_idx - offset))) {
        s.body_open += offset;
        s.body_close += offset;
        spans.push_back(std::move(s));
    }
    return spans;
}

// ---- building -------------------------------------------------------------------------

namespace {

// What one file contributes, worked out apart from the others.
struct FileScan {
    // False only when reading raised OSError. A readable file with no type still gives true.
    bool readable = false;
    std::string package;
    std::vector<std::string> imports;
    std::vector<std::pair<std::string, std::string>> decls;  // (kind, name)
    // Any other failure is kept and raised later by add_file, in walk order, on the building
    // thread.
    std::exception_ptr error;
};

// Package and imports are parsed only when the file declares a type, so files without a type cost
// one declaration search.
FileScan scan_file(const stdfs::path& path) {
    FileScan out;
    try {
        Text text;
        try {
            text = ostrel::read_text(path);
        } catch (const OSError&) {
            return out;  // an unreadable file is passed over
        }
        out.readable = true;
        Text stripped = ostrel::strip_comments(text);
        // The unstripped text is released before the declaration scans, so only one copy of the
        // file is held from here on.
        text.clear();
        text.shrink_to_fit();
        std::vector<TypeDeclSpan> spans = _iter_type_decls(stripped);
        if (spans.empty()) return out;
        auto [pkg, imports] = parse_package_and_imports(stripped);
        out.package = std::move(pkg);
        out.imports = std::move(imports);
        for (const TypeDeclSpan& s : spans) out.decls.emplace_back(text::from_u32(s.kind), text::from_u32(s.name));
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

// Path text as the host's str(path) holds it: bytes that are not UTF-8 as
// surrogate escapes (kept in their three-byte form).
std::string path_text(const stdfs::path& p) {
#ifdef _WIN32
    // On Windows, the path's UTF-8 form is taken as is.
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
#else
    // Text that is valid UTF-8 is returned unchanged. Otherwise, each byte that does not begin a
    // valid sequence becomes U+DC00 plus the byte, written in three-byte form. For example, 0xFF
    // becomes U+DCFF, written ED B3 BF.
    const std::string& raw = p.native();
    if (text::is_valid_utf8(raw)) return raw;
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        // Take the longest valid prefix one sequence at a time.
        std::size_t len = 1;
        unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) len = 3;
        else if (b >= 0xF0 && b <= 0xF4) len = 4;
        // ASCII passes through. A lead byte that is invalid on its own, such as 0x80 or 0xC0, and
        // a sequence that is cut short or invalid both escape only their first byte and resume at
        // the next byte.
        if (b >= 0x80 && (len == 1 || i + len > raw.size() || !text::is_valid_utf8(std::string_view(raw).substr(i, len)))) {
            text::append_utf8(out, 0xDC00 + b);
            ++i;
            continue;
        }
        out.append(raw, i, len);
        i += len;
    }
    return out;
#endif
}

// pathlib's relative_to: the root's parts must begin the path's parts.
std::string relative_text(const stdfs::path& path, const stdfs::path& root) {
    // Root and path parts are compared pair by pair, and the first mismatch is a ValueError. For
    // example, root "/repo" and path "/repo/src/A.java" give "src/A.java". The root itself gives
    // ".".
    auto pi = path.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;
        if (pi == path.end() || *pi != *ri)
            throw ValueError(str_repr(path_text(path)) + " is not in the subpath of " + str_repr(path_text(root)));
    }
    stdfs::path rel;
    for (; pi != path.end(); ++pi)
        if (!pi->empty()) rel /= *pi;
    return path_text(rel.empty() ? stdfs::path(".") : rel);
}

// The first declaration is the top-level record, qualified by the package. Every later one gets
// the top's fqn plus its own name, with the top as parent. For example, in package "com.x", [Resp,
// Inner] gives "com.x.Resp" and "com.x.Resp.Inner", the latter with parent "Resp". With an empty
// package the top is just "Resp".
void add_file(Gildrow& index, const stdfs::path& path, const stdfs::path& root, FileScan& scan) {
    // A stored failure surfaces here, so a parallel build raises the same error for the same file
    // that a serial build would.
    if (scan.error) std::rethrow_exception(scan.error);
    if (!scan.readable || scan.decls.empty()) return;
    std::string rel = relative_text(path, root);
    auto top = std::make_shared<ClassRecord>();
    top->simple_name = scan.decls[0].second;
    top->fqn = scan.package.empty() ? top->simple_name : scan.package + "." + top->simple_name;
    top->file = rel;
    top->kind = scan.decls[0].first;
    top->package = scan.package;
    top->imports = scan.imports;
    // Copied before the record is moved into the index.
    const std::string top_fqn = top->fqn, top_name = top->simple_name;
    _add(index, std::move(top));
    for (std::size_t k = 1; k < scan.decls.size(); ++k) {
        auto rec = std::make_shared<ClassRecord>();
        rec->simple_name = scan.decls[k].second;
        rec->fqn = top_fqn + "." + rec->simple_name;
        rec->file = rel;
        rec->kind = scan.decls[k].first;
        rec->package = scan.package;
        rec->imports = scan.imports;
        rec->parent_simple = top_name;
        _add(index, std::move(rec));
    }
}

}  // namespace

Gildrow build_gildrow(const stdfs::path& backend_repo, const std::optional<std::vector<std::string>>& module_roots,
                      const BuildOptions& options) {
    const stdfs::path root = ostrel::resolve_root(backend_repo);
    std::optional<std::vector<std::string>> roots;
    // An empty module list counts as no list, and the whole root is walked.
    if (module_roots && !module_roots->empty()) roots = module_roots;

    ostrel::JavaFileWalker walker(root, roots, options.check_interrupt);
    std::vector<stdfs::path> paths;
    while (auto p = walker.next()) paths.push_back(std::move(*p));

    unsigned threads = options.threads;
    // 0 means automatic: the hardware's count, bounded to 1 through 8. A reported count of 0 also
    // gives 1.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // At most one thread per 16 files. For example, 40 files allow 2 threads, and 20 files allow
    // 1, which takes the serial path.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, paths.size() / 16)));

    Gildrow index;
    if (threads <= 1) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            // The interrupt is checked after every 64 files: at k = 63, 127, and so on.
            if (options.check_interrupt && k % 64 == 63) options.check_interrupt();
            FileScan scan = scan_file(paths[k]);
            add_file(index, paths[k], root, scan);
        }
        return index;
    }

    // Workers scan files in any order; the calling thread adds them in walk
    // order as they complete, so records and errors come out as a single-threaded build's.
    std::vector<FileScan> scans(paths.size());
    // A flag per path, set under mu when its scan is ready.
    std::vector<char> done(paths.size(), 0);
    // Each worker takes the next unclaimed index, so each path is scanned by exactly one thread.
    std::atomic<std::size_t> next{0};
    // Set by Join when this function leaves, normally or by an exception. Workers then stop taking
    // paths.
    std::atomic<bool> cancel{false};
    std::mutex mu;
    std::condition_variable cv;
    auto work = [&] {
        while (!cancel.load(std::memory_order_relaxed)) {
            std::size_t k = next.fetch_add(1);
            if (k >= paths.size()) break;
            FileScan s = scan_file(paths[k]);
            // scans and done are written only under mu, which is also the mutex the waiting loop
            // below holds.
            std::lock_guard<std::mutex> lock(mu);
            scans[k] = std::move(s);
            done[k] = 1;
            cv.notify_one();
        }
    };
    std::vector<std::thread> pool;
    // Declared after the pool and the shared locals, so it is destroyed first. Its destructor
    // joins every started worker, even if thread creation or an add fails, before anything the
    // workers touch is destroyed.
    struct Join {
        std::vector<std::thread>& pool;
        std::atomic<bool>& cancel;
        ~Join() {
            cancel = true;
            for (auto& t : pool) t.join();
        }
    } join{pool, cancel};
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

    // Results are consumed strictly in walk order, so a slow file holds up adding the later ones
    // but never reorders them.
    for (std::size_t k = 0; k < paths.size(); ++k) {
        FileScan scan;
        {
            std::unique_lock<std::mutex> lock(mu);
            // The wait is bounded to 50 ms so that check_interrupt keeps running while a slow file
            // is scanned. The loop also guards against spurious wake-ups.
            while (!done[k]) {
                if (options.check_interrupt) {
                    // The lock is released around the interrupt check so that workers can deliver
                    // results meanwhile. An exception from it leaves with the lock released.
                    lock.unlock();
                    options.check_interrupt();
                    lock.lock();
                    if (done[k]) break;
                }
                cv.wait_for(lock, std::chrono::milliseconds(50));
            }
            // The scan is moved out under the lock, then added outside it, so workers are not held
            // up by add_file.
            scan = std::move(scans[k]);
        }
        add_file(index, paths[k], root, scan);
    }
    return index;
}

// ---- cache file ---------------------------------------------------------------------------

namespace {

// A JSON string with non-ASCII text as itself. A lone surrogate (the host's
// escape for a file-name byte that is not UTF-8) has no UTF-8 form and is
// written as its \u escape, so the file stays UTF-8 and loads back the same.
std::string quote_text(const std::string& s) {
    // A lone surrogate in three-byte form is 0xED followed by 0xA0 through 0xBF. Text without any
    // 0xED byte is returned as quoted.
    std::string q = json::quote(s, false);
    if (q.find('\xED') == std::string::npos) return q;
    std::string out;
    out.reserve(q.size() + 8);
    for (std::size_t i = 0; i < q.size(); ++i) {
        auto b = static_cast<unsigned char>(q[i]);
        if (b == 0xED && i + 2 < q.size() && static_cast<unsigned char>(q[i + 1]) >= 0xA0) {
            unsigned cp = 0xD000 | ((static_cast<unsigned char>(q[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(q[i + 2]) & 0x3F);
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", cp);
            out += esc;
            i += 2;
            continue;
        }
        out.push_back(q[i]);
    }
    return out;
}

}  // namespace

// Writes records grouped by simple name, in the index's order, with a fixed field order and
// indentation. Every record starts with "\n    {", which FastCacheReader cuts on. An empty index
// gives "records": [].
std::string dump_index(const Gildrow& index) {
    std::string out = "{\n  \"schema\": ";
    out += quote_text(std::string(CACHE_SCHEMA));
    out += ",\n  \"records\": ";
    bool any = false;
    for (const auto& e : index.by_simple) {
        for (const ClassRecordPtr& r : *e.value) {
            // The first record opens the array, and every later one is preceded by a comma.
            out += any ? ",\n    {\n" : "[\n    {\n";
            any = true;
            auto field = [&](const char* key, const std::string& value) {
                out += "      \"";
                out += key;
                out += "\": ";
                out += quote_text(value);
                out += ",\n";
            };
            field("simple_name", r->simple_name);
            field("fqn", r->fqn);
            field("file", r->file);
            field("kind", r->kind);
            field("package", r->package);
            out += "      \"imports\": ";
            if (r->imports.empty()) {
                out += "[]";
            } else {
                out += "[\n";
                for (std::size_t k = 0; k < r->imports.size(); ++k) {
                    out += "        ";
                    out += quote_text(r->imports[k]);
                    out += k + 1 < r->imports.size() ? ",\n" : "\n";
                }
                out += "      ]";
            }
            out += ",\n      \"parent_simple\": ";
            // A top-level record's parent is written as null.
            out += r->parent_simple ? quote_text(*r->parent_simple) : std::string("null");
            out += "\n    }";
        }
    }
    out += any ? "\n  ]\n}\n" : "[]\n}\n";
    return out;
}

// The whole text is built before any directory is created or the file is touched.
void save_index(const Gildrow& index, const stdfs::path& cache_path) {
    std::string text = dump_index(index);
    stdfs::path parent = cache_path.parent_path();
    if (!parent.empty()) fs::make_dirs(parent);
    fs::write_text_atomic(cache_path, text);
}

namespace {

// Every shape error is a TypeError that names the cache.
[[noreturn]] void bad_shape(const std::string& what) { throw TypeError("gildrow cache: " + what); }

// The JSON names used in the shape messages. Integers and floats are both "a number".
std::string kind_name(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None: return "null";
        case Value::Kind::Bool: return "a boolean";
        case Value::Kind::Int:
        case Value::Kind::Float: return "a number";
        case Value::Kind::Str: return "a string";
        case Value::Kind::List: return "an array";
        case Value::Kind::Dict: return "an object";
        default: return "a value";
    }
}


// The cache file as save_index writes it, read without a value tree: one pass
// over the text straight into records, the records array cut at its record
// starts and read on several threads. Anything it does not know (numbers,
// "\u" escapes, other members, duplicates, another layout, broken JSON) sends
// the load to the general path below, which gives every case its answer.
class FastCacheReader {
public:
    // Reads directly from the caller's buffer, which must outlive the reader and any sub-readers.
    FastCacheReader(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Holds records in a plain list, with index empty, when the schema came after the records or
    // differed. load_index checks the schema afterwards.
    struct Result {
        std::string schema;
        bool has_records = false;
        RecordList records;
        // Filled while reading when the right schema came first (the writer's order).
        std::optional<Gildrow> index;
    };
    // nullopt: use the general path.
    std::optional<Result> read() {
        // Accepts only an object whose keys are "schema" and "records", each at most once, and
        // requires "schema". Any other key, a repeat, a non-string schema or trailing text gives
        // nullopt.
        Result r;
        bool has_schema = false;
        if (!punct('{')) return std::nullopt;
        if (!punct('}')) {
            while (true) {
                std::string key;
                if (!string(key) || !punct(':')) return std::nullopt;
                if (key == "schema" && !has_schema) {
                    has_schema = true;
                    if (!string(r.schema)) return std::nullopt;
                } else if (key == "records" && !r.has_records) {
                    r.has_records = true;
                    bool ok;
                    // Building the index while reading is done only when the right schema is
                    // already known. Otherwise the records may be thrown away.
                    if (has_schema && r.schema == CACHE_SCHEMA) {
                        // Records go into the index piece by piece while later pieces are still read.
                        r.index.emplace();
                        Gildrow& index = *r.index;
                        // A record takes some 800 bytes of the file: room for all without rehashing.
                        index.by_fqn.reserve(static_cast<std::size_t>(end_ - p_) / 512);
                        index.by_simple.reserve(static_cast<std::size_t>(end_ - p_) / 1024);
                        // As _add does; records of one simple name stand together in the file.
                        RecordList* last = nullptr;
                        ok = records([&index, &last](RecordList& part) {
                            for (ClassRecordPtr& rec : part) {
                                // A name that shows up again after other names is looked up again
                                // and appended to its own list, so each name's order still follows
                                // the file.
                                if (!last || last->back()->simple_name != rec->simple_name)
                                    last = &index.by_simple[rec->simple_name];
                                last->push_back(rec);
                                // The reference stays valid after the move: the record itself
                                // stays where it is, and by_simple holds it too.
                                const std::string& fqn = rec->fqn;
                                index.by_fqn.insert_if_absent(fqn, std::move(rec));
                            }
                        });
                    } else {
                        ok = records([&r](RecordList& part) {
                            for (ClassRecordPtr& rec : part) r.records.push_back(std::move(rec));
                        });
                    }
                    if (!ok) return std::nullopt;
                } else {
                    return std::nullopt;
                }
                if (punct(',')) continue;
                if (punct('}')) break;
                return std::nullopt;
            }
        }
        // Only JSON white space may follow the closing brace.
        ws();
        if (p_ != end_ || !has_schema) return std::nullopt;
        return r;
    }

private:
    // JSON's four white-space characters only.
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool punct(char c) {
        ws();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool string(std::string& out) {
        ws();
        if (p_ >= end_ || *p_ != '"') return false;
        const char* s = ++p_;
        if (const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_))) {
            const char* close = static_cast<const char*>(q);
            bool plain = true;
            for (const char* t = p_; t < close; ++t) {
                unsigned char c = static_cast<unsigned char>(*t);
                plain &= c != '\\' && c >= 0x20;
            }
            if (plain) {
                out.assign(s, close);
                p_ = close + 1;
                return true;
            }
        }
        // p_ still points just after the opening quote here, so the decode starts from the first
        // character.
        out.clear();
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++p_;
                continue;
            }
            if (++p_ >= end_) return false;
            switch (*p_) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;
            }
            ++p_;
        }
        return false;
    }
    // Matches the literal only. What follows it is left for the next token's check.
    bool null() {
        ws();
        if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
            p_ += 4;
            return true;
        }
        return false;
    }

    // Records one after the other, each followed by "," or, for the last, "]".
    bool record_run(RecordList& out, bool last_closes) {
        // A non-last piece must end exactly after a comma. Its cut falls on the "\n" that begins
        // the next record, and the comma's trailing white space belongs to that next piece.
        while (true) {
            auto rec = std::make_shared<ClassRecord>();
            if (!record(*rec)) return false;
            out.push_back(std::move(rec));
            if (punct(',')) {
                if (!last_closes && p_ == end_) return true;  // a cut ends right after its comma
                continue;
            }
            // Only the last piece may end at ']'. Anything else ends a non-last piece in failure.
            return last_closes && punct(']');
        }
    }

    // The records array; each piece of records read goes to `take` in file order.
    template <class Take>
    bool records(Take&& take) {
        if (!punct('[')) return false;
        // An empty array reads as zero records, and take is never called.
        if (punct(']')) return true;
        // Cut the array where the writer starts a record ("\n    {"); a string
        // cannot hold a raw line feed, so no cut falls inside one. Each piece
        // must then read as whole records, the last one closing the array.
        constexpr std::string_view kStart = "\n    {";
        // 128 KiB. The array is read in parallel only when at least two pieces' worth remains.
        constexpr std::size_t kPiece = 128 * 1024;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        // A single hardware thread, or a short file, takes the serial read below.
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        if (threads > 1 && rest.size() >= 2 * kPiece) {
            std::vector<std::size_t> cuts{0};
            // The first piece is small, so that its records go in while the others are read.
            std::size_t want = std::max(rest.size() / (threads + 1), kPiece);
            std::size_t first = std::max(want / 4, kPiece / 2);
            // Makes at most threads + 1 pieces: the first is read on this thread, and every other
            // on a thread of its own. Each cut is the first record start at least one step past
            // the previous cut.
            while (cuts.size() <= threads) {
                std::size_t at = rest.find(kStart, cuts.back() + (cuts.size() == 1 ? first : want));
                if (at == std::string_view::npos) break;
                cuts.push_back(at);
            }
            cuts.push_back(std::string_view::npos);
            const std::size_t pieces = cuts.size() - 1;
            std::vector<RecordList> parts(pieces);
            std::vector<char> ok(pieces, 0);
            std::vector<const char*> stops(pieces, nullptr);
            auto run = [&](std::size_t k) {
                const char* b = p_ + cuts[k];
                const char* e = cuts[k + 1] == std::string_view::npos ? end_ : p_ + cuts[k + 1];
                // Each piece has its own reader, so pointers and scratch space are not shared
                // between threads.
                FastCacheReader sub(b, e);
                ok[k] = sub.record_run(parts[k], k + 1 == pieces);
                // Only the last piece's stop matters: it is where the array's ']' was read.
                stops[k] = sub.p_;
            };
            std::vector<std::thread> pool;
            for (std::size_t k = 1; k < pieces; ++k) pool.emplace_back(run, k);
            run(0);
            bool all = true;
            // Pieces are handed over in file order, each one's thread joined just before. After a
            // failure, later pieces are not taken, but every thread is still joined. Each piece's
            // list is freed as soon as it has been handed over.
            for (std::size_t k = 0; k < pieces; ++k) {
                if (k > 0) pool[k - 1].join();
                all = all && ok[k];
                if (all) take(parts[k]);
                RecordList().swap(parts[k]);
            }
            if (!all) return false;
            // The reader resumes after the array, where the last piece stopped.
            p_ = stops.back();
            return true;
        }
        // The serial read: one run that must close the array.
        RecordList all;
        if (!record_run(all, true)) return false;
        take(all);
        return true;
    }

    // Keys may come in any order. An unknown or repeated key fails. "imports" and "parent_simple"
    // are optional, as record_from also allows.
    bool record(ClassRecord& r) {
        static constexpr std::string_view kFields[] = {"simple_name", "fqn", "file", "kind", "package", "imports",
                                                       "parent_simple"};
        // One bit per kFields entry, in the same order.
        unsigned seen = 0;
        if (!punct('{')) return false;
        std::string key;
        while (true) {
            if (!string(key) || !punct(':')) return false;
            int f = -1;
            for (int j = 0; j < 7; ++j)
                if (key == kFields[j]) f = j;
            if (f < 0 || (seen & (1u << f))) return false;
            seen |= 1u << f;
            bool ok = true;
            switch (f) {
                case 0: ok = string(r.simple_name); break;
                case 1: ok = string(r.fqn); break;
                case 2: ok = string(r.file); break;
                case 3: ok = string(r.kind); break;
                case 4: ok = string(r.package); break;
                case 5:
                    // Gathered in a scratch list first, so each record's list is allocated once.
                    ok = punct('[');
                    if (ok && !punct(']')) {
                        while (ok) {
                            // The scratch list only grows, and reading into an old entry reuses
                            // its buffer.
                            if (scratch_.size() == used_) scratch_.emplace_back();
                            ok = string(scratch_[used_]);
                            ++used_;
                            if (!ok || punct(']')) break;
                            ok = punct(',');
                        }
                    }
                    // Runs even after a failed read. The record is then discarded, and used_ is
                    // reset either way.
                    r.imports.reserve(used_);
                    for (std::size_t k = 0; k < used_; ++k) r.imports.push_back(scratch_[k]);
                    used_ = 0;
                    break;
                case 6:
                    // null leaves a top-level record's parent empty. Anything else must be a
                    // string.
                    if (!null()) {
                        r.parent_simple.emplace();
                        ok = string(*r.parent_simple);
                    }
                    break;
            }
            if (!ok) return false;
            if (punct(',')) continue;
            if (!punct('}')) return false;
            break;
        }
        // Missing required fields: the general path words the error.
        return (seen & 0x1F) == 0x1F;
    }

    // The read position, which the sub-readers' stops are taken from.
    const char* p_;
    const char* end_;
    std::vector<std::string> scratch_;  // import texts of the record being read (their buffers reused)
    // How many scratch entries the current record has filled.
    std::size_t used_ = 0;
};

// Messages use the same field names as the file.
std::string str_field(const Value& v, const char* name) {
    if (!v.is_str()) bad_shape(std::string("record field '") + name + "' is " + kind_name(v) + ", not a string");
    return v.as_str();
}

// General-path record: each field is type-checked with a TypeError that names it, and an unknown
// field is an error. Missing imports leave the list empty, and a missing parent_simple leaves the
// record top-level.
ClassRecordPtr record_from(const Value& v) {
    if (!v.is_dict()) bad_shape("a record is " + kind_name(v) + ", not an object");
    auto rec = std::make_shared<ClassRecord>();
    // Only the first five entries are required, as checked below.
    bool seen[7] = {};
    static const char* const kFields[7] = {"simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"};
    for (const auto& [key, value] : v.as_dict()) {
        const std::string& k = key.as_str();
        int f = -1;
        for (int j = 0; j < 7; ++j)
            if (k == kFields[j]) f = j;
        if (f < 0) bad_shape("unexpected record field " + str_repr(k));
        seen[f] = true;
        switch (f) {
            case 0: rec->simple_name = str_field(value, "simple_name"); break;
            case 1: rec->fqn = str_field(value, "fqn"); break;
            case 2: rec->file = str_field(value, "file"); break;
            case 3: rec->kind = str_field(value, "kind"); break;
            case 4: rec->package = str_field(value, "package"); break;
            case 5:
                if (!value.is_list()) bad_shape("record field 'imports' is " + kind_name(value) + ", not an array");
                for (const Value& imp : value.as_list()) rec->imports.push_back(str_field(imp, "imports"));
                break;
            case 6:
                if (!value.is_none()) rec->parent_simple = str_field(value, "parent_simple");
                break;
        }
    }
    // Requires simple_name, fqn, file, kind and package.
    for (int j = 0; j < 5; ++j)
        if (!seen[j]) bad_shape(std::string("record without '") + kFields[j] + "'");
    return rec;
}

}  // namespace

// No file, or a read that raises OSError, gives nullopt, the same as having no cache. Bytes that
// are not UTF-8 go to text::check_utf8 before either reader's result is used. A wrong schema gives
// nullopt. A shape the general path rejects is a TypeError.
std::optional<Gildrow> load_index(const stdfs::path& cache_path) {
    std::error_code ec;
    if (!stdfs::exists(cache_path, ec)) return std::nullopt;
    std::string bytes;
    try {
        bytes = fs::read_bytes(cache_path);
    } catch (const OSError&) {
        return std::nullopt;
    }
    // The UTF-8 check runs beside the fast read; its verdict comes first.
    bool valid_utf8 = false;
    std::thread utf8_check;
    // From 1 MiB on, the UTF-8 check runs on its own thread while the fast read goes on. Both only
    // read `bytes`, and the thread is joined before the verdict is looked at.
    if (bytes.size() >= (1u << 20)) utf8_check = std::thread([&] { valid_utf8 = text::is_valid_utf8(bytes); });
    else valid_utf8 = text::is_valid_utf8(bytes);
    auto fast = FastCacheReader(bytes.data(), bytes.data() + bytes.size()).read();
    if (utf8_check.joinable()) utf8_check.join();
    if (!valid_utf8) text::check_utf8(bytes);
    if (fast) {
        // Same answer as the general path gives for another tag.
        if (fast->schema != CACHE_SCHEMA) return std::nullopt;
        if (fast->index) return std::move(fast->index);
        Gildrow index;
        index.by_fqn.reserve(fast->records.size());
        // The records were read before the schema, so they are added now, in file order.
        for (ClassRecordPtr& r : fast->records) _add(index, std::move(r));
        return index;
    }
    Value doc;
    try {
        doc = json::loads(bytes);
    } catch (const ValueError&) {
        // Text that the JSON parser rejects is treated as no cache.
        return std::nullopt;  // not JSON (a byte-order mark included)
    }
    // The tag is read only from an object, so any other top level is a shape error rather than a
    // missing cache.
    if (!doc.is_dict()) bad_shape("the top level is " + kind_name(doc) + ", not an object");
    const Value* schema = doc.get("schema");
    // A missing, non-string or different tag gives nullopt.
    if (!schema || !schema->is_str() || schema->as_str() != CACHE_SCHEMA) return std::nullopt;
    Gildrow index;
    const Value* records = doc.get("records");
    // A document with the right tag but no records gives an empty index.
    if (!records) return index;
    if (records->is_dict()) {
        // Iterating an object goes over its keys, which are no records.
        if (!records->as_dict().empty()) bad_shape("a record is a string, not an object");
        return index;
    }
    // Handled like iterating the string's characters: "" gives no records, and "ab" is a TypeError
    // because its first item is a string.
    if (records->is_str()) {
        if (!records->as_str().empty()) bad_shape("a record is a string, not an object");
        return index;
    }
    // Numbers, booleans and null are shape errors that name their JSON kind.
    if (!records->is_list()) bad_shape("'records' is " + kind_name(*records) + ", not an array");
    // Records are added in file order, so by_simple lists and duplicate fqns resolve as they did
    // when the index was built.
    for (const Value& r : records->as_list()) _add(index, record_from(r));
    return index;
}

}  // namespace zorvat::gildrow
