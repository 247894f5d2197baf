/*
 * Builds JSON-style field schemas for Java classes by reading their source files, which are
 * located through a class index. resolve_dto looks up a class record and gets its parsed form
 * through cached_parse. That parse strips comments, finds the class body, scans the top-level
 * field declarations and reads each field's type and validation annotations. resolve_dto then
 * resolves each superclass, and build_field_schema turns each field into a schema, expanding enum
 * types into their constants and class types into nested schemas through resolve_dto again. A
 * SourceCache, guarded by its mutex, can be shared across calls: it keeps parse results keyed by
 * kind, path and names, each checked against a file stamp, plus the last few stripped texts. A
 * CallReads, which one top-level call passes down its whole recursion, keeps the first stamp of
 * each path so the call reads one version of every file.
 */
#include "zorvat/analyzer/backend_enrich/skelbin.hpp"

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin_internal.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace zorvat::skelbin {

using internal::AnnotationArgs;
namespace fsys = std::filesystem;

namespace {

constexpr auto is_word = text::is_re_word;
// Only ASCII letters and the underscore qualify, so a candidate name starting with a digit or a
// non-ASCII letter is rejected by extract_field_name.
bool is_ascii_ident_start(char32_t c) {
    return c == U'_' || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Trims text::is_space characters from both ends; an all-space input yields an empty view.
std::u32string_view strip32(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && text::is_space(s[b])) ++b;
    while (e > b && text::is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string utf8(std::u32string_view s) { return text::from_u32(s); }
std::u32string u32(std::string_view s) { return text::to_u32(s); }

// Words that cannot be a field's name: when one of these is the last identifier before the
// initialiser, extract_field_name reports no field.
constexpr std::u32string_view kDeclKeywords[] = {
    U"public", U"private", U"protected", U"static", U"final", U"transient", U"volatile",
    U"abstract", U"synchronized", U"native", U"strictfp", U"class", U"interface", U"enum",
};
// Modifiers that may precede a field's type. Unlike kDeclKeywords they leave out abstract, class,
// interface and enum, so those words count as part of the type.
constexpr std::u32string_view kLeadingModifiers[] = {
    U"public", U"private", U"protected", U"static", U"final", U"transient", U"volatile",
    U"synchronized", U"native", U"strictfp",
};

template <class Range>
bool contains(const Range& r, std::u32string_view s) {
    return std::find(std::begin(r), std::end(r), s) != std::end(r);
}
template <class Range>
bool contains_sv(const Range& r, std::string_view s) {
    return std::find(std::begin(r), std::end(r), s) != std::end(r);
}

// The view points into the optional's own string and is valid only while that optional lives.
std::optional<std::u32string_view> opt_view(const std::optional<std::u32string>& s) {
    return s ? std::optional<std::u32string_view>(*s) : std::nullopt;
}

}  // namespace

// ---- reuse within a pass -----------------------------------------------------

using fs::FileStamp;

// Two stores share one mutex: entries holds finished parse results, and recent holds stripped file
// texts, so a second type from the same file skips the read and the strip.
struct SourceCache::Impl {
    struct Entry {
        FileStamp stamp;
        // The value is type-erased. The first character of its key names the parse kind ('C' or
        // 'E'), so one key is only ever cast back to one type T.
        std::shared_ptr<const void> value;
    };
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    // The stripped texts of the last files read: a nested type, an enum or a
    // superclass is often read right after another type of the same file.
    struct Text {
        std::string path;
        FileStamp stamp;
        std::shared_ptr<const internal::StrippedSource> source;
    };
    static constexpr std::size_t kRecentTexts = 8;
    // Used as a first-in first-out list: when it holds kRecentTexts texts the front is erased
    // before a push.
    std::vector<Text> recent;  // most recent last
};

SourceCache::SourceCache() : impl_(std::make_unique<Impl>()) {}
SourceCache::~SourceCache() = default;

namespace internal {

// What `parse` makes of the record's type in its stripped file, through the
// cache when there is one. OSError of the read passes.
template <class T, class Parse>
std::shared_ptr<const T> cached_parse(SourceCache* sources, CallReads* reads, char kind, const fsys::path& repo_root,
                                      const gildrow::ClassRecord& record, Parse parse) {
    // The record's file is relative to the repository root given for this call.
    const fsys::path path = repo_root / pathtext::to_fs(record.file);
    std::string key, path_key;
    // A stamp is always taken before the read it vouches for, so a change during
    // the read shows next time.
    std::optional<FileStamp> stamp;
    std::shared_ptr<const StrippedSource> source;
    if (sources) {
        // One index may serve several repository roots: the whole path is the key.
        path_key = pathtext::from_fs(path);
        key.reserve(path_key.size() + record.simple_name.size() + 8);
        // The key is the kind character, the full path, a NUL, the simple name and a NUL, then '+'
        // and the parent name for a nested type; for example 'C', "/r/A.java", NUL, "Inner", NUL,
        // "+Outer". The NULs keep a path and a name from running together into another key.
        key.append(1, kind).append(path_key).append(1, '\0').append(record.simple_name).append(1, '\0');
        if (record.parent_simple) key.append(1, '+').append(*record.parent_simple);
        // Within one call, the first stamp taken for a path is reused, so every parse in that call
        // judges the cache against the same version of the file.
        if (reads)
            if (auto it = reads->stamps.find(path_key); it != reads->stamps.end()) stamp = it->second;
        auto& impl = sources->impl();
        bool known = false;  // whether the pass has read this file before
        {
            std::lock_guard lock(impl.mu);
            // The first test matches this exact key only, while the second matches any recent text
            // of the same path, whatever type it was read for.
            known = impl.entries.count(key) != 0 ||
                    std::any_of(impl.recent.begin(), impl.recent.end(), [&](const auto& t) { return t.path == path_key; });
        }
        // A file the pass has never read is stamped by the read itself.
        if (!stamp && known) {
            std::error_code ec;
            // When the stamp cannot be taken, stamp stays empty, and the file is read afresh
            // below.
            const FileStamp now = fs::file_stamp(path, ec);
            if (!ec) stamp = now;
        }
        if (stamp) {
            if (reads) reads->stamps.emplace(path_key, *stamp);
            std::lock_guard lock(impl.mu);
            auto it = impl.entries.find(key);
            // A stored result serves only when its stamp equals the current one; otherwise it is
            // parsed again and replaced below.
            if (it != impl.entries.end() && it->second.stamp == *stamp)
                return std::static_pointer_cast<const T>(it->second.value);
            // No break: when several recent texts match path and stamp, the last one wins.
            for (const auto& t : impl.recent)
                if (t.path == path_key && t.stamp == *stamp) source = t.source;
        }
    }
    if (!source) {
        auto read = std::make_shared<StrippedSource>();
        FileStamp read_stamp;
        // fs::read_bytes also fills read_stamp. An OSError from the read leaves this function, and
        // every caller in this file catches it.
        read->text = ostrel::strip_comments(ostrel::decode_source(fs::read_bytes(path, read_stamp)));
        // Every parse starts from the file's first declaration: found once per
        // read, or by the index build when the file is as the build read it.
        if (sources && reads && reads->built) {
            const auto& built = reads->built->files;
            // The build's declarations are reused only when the file's stamp at build time equals
            // the stamp of this read.
            if (auto it = built.find(path_key); it != built.end() && it->second->stamp == read_stamp) read->built = it->second;
        }
        if (read->built) read->decl = read->built->first;
        else read->decl = ostrel::find_class_decl(read->text);
        source = std::move(read);
        // With no earlier stamp, the entry below is stamped by this read itself. It is recorded in
        // reads only when a cache exists, since without a cache no entry is checked later.
        if (!stamp) {
            stamp = read_stamp;
            if (reads && sources) reads->stamps.emplace(path_key, read_stamp);
        }
        if (sources) {
            auto& impl = sources->impl();
            std::lock_guard lock(impl.mu);
            // Evicts the oldest text to keep at most kRecentTexts.
            if (impl.recent.size() == SourceCache::Impl::kRecentTexts) impl.recent.erase(impl.recent.begin());
            impl.recent.push_back({path_key, *stamp, source});
        }
    }
    std::u32string simple = u32(record.simple_name);
    std::optional<std::u32string> parent;
    if (record.parent_simple) parent = u32(*record.parent_simple);
    // parse runs without the lock, so two threads may parse the same key at once; insert_or_assign
    // then keeps whichever finishes last.
    auto value = std::make_shared<const T>(parse(*source, simple, opt_view(parent)));
    if (sources) {
        auto& impl = sources->impl();
        std::lock_guard lock(impl.mu);
        // The stored stamp was taken before or by the read, never after it.
        impl.entries.insert_or_assign(key, SourceCache::Impl::Entry{*stamp, value});
    }
    return value;
}

}  // namespace internal

// ---- class bodies and field declarations ----------------------------------

namespace {

// The body of simple_name given the text's first declaration (already found),
// and the types nested in its body when they are known (positions in text).
BodySpan body_in(std::u32string_view text, const std::optional<ostrel::ClassDecl>& decl,
                 std::u32string_view simple_name, std::optional<std::u32string_view> parent_simple,
                 const std::vector<gildrow::TypeDeclSpan>* nested = nullptr) {
    // With no declaration in the file, the result is a default BodySpan.
    if (!decl) return {};
    // A top-level match counts only when no parent is asked for, so a nested type that shares the
    // outer type's name is not confused with it.
    if (decl->name == simple_name && !parent_simple)
        return {static_cast<std::ptrdiff_t>(decl->body_open_idx), static_cast<std::ptrdiff_t>(decl->body_close_idx)};
    // Only one level of nesting is reached: the parent must be the file's first declaration.
    if (!parent_simple || decl->name != *parent_simple) return {};
    // The build's nested spans already hold positions in the whole text; a name missing there is
    // final and no rescan is done.
    if (nested) {
        for (const auto& span : *nested)
            if (span.name == simple_name)
                return {static_cast<std::ptrdiff_t>(span.body_open), static_cast<std::ptrdiff_t>(span.body_close)};
        return {};
    }
    // _scan_nested works on the body alone, so base is added back: with body_open_idx 10, base is
    // 11 and a nested open at 5 becomes 16.
    std::size_t base = decl->body_open_idx + 1;
    std::u32string_view body = text.substr(base, decl->body_close_idx - base);
    for (const auto& span : gildrow::_scan_nested(body))
        if (span.name == simple_name)
            return {static_cast<std::ptrdiff_t>(span.body_open + base), static_cast<std::ptrdiff_t>(span.body_close + base)};
    return {};
}

// The body of simple_name in a read source, through what the index build found
// in the file when the read matched it.
BodySpan body_in(const internal::StrippedSource& source, std::u32string_view simple_name,
                 std::optional<std::u32string_view> parent_simple) {
    return body_in(source.text, source.decl, simple_name, parent_simple, source.built ? &source.built->nested : nullptr);
}

// The simple name of the superclass the declaration extends, when it is simple_name's.
std::vector<std::string> extends_of(const std::optional<ostrel::ClassDecl>& decl, std::u32string_view simple_name) {
    // Only the declaration named simple_name has its extends clause read; any other gives an empty
    // list.
    if (!decl || decl->name != simple_name) return {};
    std::u32string_view ext = strip32(decl->extends);
    if (ext.empty()) return {};
    // Type arguments and the package are cut away, so " com.x.Base<T> " becomes "Base"; at most
    // one name is returned.
    auto lt = ext.find(U'<');
    std::u32string_view head = strip32(lt == std::u32string_view::npos ? ext : ext.substr(0, lt));
    auto dot = head.rfind(U'.');
    if (dot != std::u32string_view::npos) head = head.substr(dot + 1);
    if (head.empty()) return {};
    return {utf8(head)};
}

}  // namespace

BodySpan locate_class_body(std::u32string_view text, std::u32string_view simple_name,
                           std::optional<std::u32string_view> parent_simple) {
    // Finds the first declaration afresh on each call, without any cache.
    return body_in(text, ostrel::find_class_decl(text), simple_name, parent_simple);
}

// Resumable: i_, depth_, paren_depth_ and last_separator_ carry over between calls. Each call
// returns the next ';'-terminated declaration at top level that has a field name, skipping string
// and char literals. Braces at depth zero or inside parentheses, such as method bodies, nested
// types and lambdas, are jumped over whole.
std::optional<FieldDeclSpan> FieldDeclScanner::next() {
    const std::u32string_view body = body_;
    const std::size_t n = body.size();
    while (!done_ && i_ < n) {
        char32_t c = body[i_];
        switch (c) {
            case U'"':
                i_ = ostrel::_string_end(body, i_) + 1;
                break;
            case U'\'':
                i_ = ostrel::_char_end(body, i_) + 1;
                break;
            case U'{':
                if (paren_depth_ > 0 || depth_ == 0) {
                    std::ptrdiff_t close = ostrel::find_balanced(body, i_);
                    // An unbalanced brace ends the scan for good; done_ makes later calls return
                    // nothing.
                    if (close == -1) {
                        done_ = true;
                        return std::nullopt;
                    }
                    i_ = static_cast<std::size_t>(close) + 1;
                    // A block outside parentheses drops what stood before it.
                    if (paren_depth_ <= 0) last_separator_ = i_;
                } else {
                    ++depth_;
                    ++i_;
                }
                break;
            case U'}': --depth_; ++i_; break;
            case U'(': ++paren_depth_; ++i_; break;
            case U')': --paren_depth_; ++i_; break;
            case U';':
                // Only a ';' outside all braces and parentheses ends a declaration; the span runs
                // from the last separator up to, not including, the ';'.
                if (depth_ == 0 && paren_depth_ == 0) {
                    std::size_t start = last_separator_, end = i_;
                    last_separator_ = i_ + 1;
                    ++i_;
                    // A text without a field name, such as "abstract void f()", is skipped, and
                    // the loop scans on for the next one.
                    auto name = internal::extract_field_name(body.substr(start, end - start));
                    if (name) {
                        auto s = static_cast<std::ptrdiff_t>(start);
                        // Name offsets are relative to the declaration's start and are shifted to
                        // body positions: a start of 20 with name (5, 8) gives 25 to 28.
                        return FieldDeclSpan{s, static_cast<std::ptrdiff_t>(end), s + name->first, s + name->second};
                    }
                } else {
                    ++i_;
                }
                break;
            default:
                ++i_;
        }
    }
    // Reached when the body is used up, so every later call returns nothing.
    done_ = true;
    return std::nullopt;
}

std::vector<FieldDeclSpan> iter_field_decls(std::u32string_view body) {
    std::vector<FieldDeclSpan> out;
    FieldDeclScanner scan(body);
    while (auto s = scan.next()) out.push_back(*s);
    return out;
}

namespace {

// The words of a declaration's prefix once its annotations are gone,
// split at whitespace.
std::vector<std::u32string_view> prefix_words(std::u32string_view s) {
    // Splits on white space only, so a type written with spaces, as in "Map<String, Long>",
    // becomes several words.
    std::vector<std::u32string_view> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::is_space(s[i])) ++i;
        std::size_t b = i;
        while (i < s.size() && !text::is_space(s[i])) ++i;
        if (i > b) tokens.push_back(s.substr(b, i - b));
    }
    return tokens;
}

// The type of a field from its prefix's words: what follows the modifiers.
std::u32string type_of_words(const std::vector<std::u32string_view>& tokens) {
    // The words after the leading modifiers are joined without spaces: "private final Map<String,
    // Long>" gives "Map<String,Long>". A modifier after the first type word stays in the type.
    std::size_t first = 0;
    while (first < tokens.size() && contains(kLeadingModifiers, tokens[first])) ++first;
    std::u32string out;
    for (std::size_t k = first; k < tokens.size(); ++k) out += tokens[k];
    return out;
}

// Whether `static` stands among the leading modifiers.
bool static_in_words(const std::vector<std::u32string_view>& tokens) {
    // Scanning stops at the first word that is not a modifier: "final static" is static, while
    // "Foo static" is not.
    for (std::u32string_view token : tokens) {
        if (token == U"static") return true;
        if (!contains(kLeadingModifiers, token)) return false;
    }
    return false;
}

}  // namespace

std::u32string extract_field_type(std::u32string_view prefix) {
    // Annotations go first, so "@Size(min = 1) private String" gives "String" and the annotation's
    // own words never count as modifiers or type.
    const std::u32string stripped = ostrel::strip_annotations(prefix);
    return type_of_words(prefix_words(stripped));
}

std::vector<std::pair<std::u32string, std::u32string>> iter_prefix_annotations(std::u32string_view prefix) {
    std::vector<std::pair<std::u32string, std::u32string>> out;
    // An annotation inside a type argument (Set<@NotNull Long>) speaks of the
    // element, not of the field: only those outside angle brackets count.
    std::int64_t angle = 0;
    std::size_t at = 0;
    // Between two hits, each character is walked to track angle depth. String and char literals
    // are skipped so a '<' inside them does not count.
    for (auto& hit : ostrel::find_annotations(prefix)) {
        for (; at < hit.start; ++at) {
            const char32_t c = prefix[at];
            if (c == U'"') at = ostrel::_string_end(prefix, at);
            else if (c == U'\'') at = ostrel::_char_end(prefix, at);
            else if (c == U'<') ++angle;
            else if (c == U'>' && angle > 0) --angle;
        }
        // The hit's own text is stepped over, so '<' or '>' in its arguments leaves the depth
        // alone. "@NotNull Set<Long>" is kept at depth 0, while "Set<@NotNull Long>" is dropped at
        // depth 1.
        if (hit.end > at) at = hit.end;
        if (angle > 0) continue;
        out.emplace_back(std::move(hit.simple_name), std::move(hit.raw_args));
    }
    return out;
}

namespace internal {

// Gives the first position of a one-character target at depth zero, counting (, {, [ and < as
// openers, or -1. In "Map<K,V> m = x" the "=" is found at 11, and the comma inside the brackets is
// never matched.
std::ptrdiff_t index_top_level(std::u32string_view text, std::u32string_view ch) {
    // No character matches a target that is not one character.
    const bool searchable = ch.size() == 1;
    const char32_t target = searchable ? ch[0] : U'\0';
    std::int64_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i];
        if (c == U'"') {
            i = ostrel::_string_end(text, i) + 1;
            continue;
        }
        if (c == U'\'') {
            i = ostrel::_char_end(text, i) + 1;
            continue;
        }
        // The target is tested before the depth changes, so searching for "(" finds an opener
        // standing at depth zero.
        if (searchable && c == target && depth == 0) return static_cast<std::ptrdiff_t>(i);
        switch (c) {
            case U'(': case U'{': case U'[': case U'<': ++depth; break;
            // An unbalanced closer drives the depth below zero, and nothing then matches until the
            // depth is back at zero.
            case U')': case U'}': case U']': case U'>': --depth; break;
            default: break;
        }
        ++i;
    }
    return -1;
}

// Gives the end position of the last whole-word occurrence of name, or -1. A boundary is a
// position with a word character on exactly one side.
std::ptrdiff_t rfind_identifier_end(std::u32string_view text, std::u32string_view name) {
    // Non-overlapping whole-word matches from the left, as \bNAME\b finds them.
    auto boundary = [&](std::size_t p) {
        bool before = p > 0 && is_word(text[p - 1]);
        bool after = p < text.size() && is_word(text[p]);
        return before != after;
    };
    const std::size_t n = name.size();
    if (n > 0 && std::all_of(name.begin(), name.end(), is_word)) {
        // Whole-word matches of a word never overlap, so the last one found
        // from the right is the last one found from the left.
        for (std::size_t p = text.rfind(name); p != std::u32string_view::npos; p = p ? text.rfind(name, p - 1) : std::u32string_view::npos)
            if (boundary(p) && boundary(p + n)) return static_cast<std::ptrdiff_t>(p + n);
        return -1;
    }
    std::ptrdiff_t last = -1;
    std::size_t p = 0;
    while (p + n <= text.size()) {
        if (text.compare(p, n, name) == 0 && boundary(p) && boundary(p + n)) {
            last = static_cast<std::ptrdiff_t>(p + n);
            // An empty name advances by one so the loop still ends.
            p += n == 0 ? 1 : n;
        } else {
            ++p;
        }
    }
    return last;
}

// Gives the field name's start and end within decl, counted in decl itself with its annotations,
// or nothing. Nothing is returned for a blank text, a '(' at top level before any '=' (a method),
// no identifier, or a keyword.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> extract_field_name(std::u32string_view decl) {
    if (strip32(decl).empty()) return std::nullopt;
    std::u32string stripped = ostrel::strip_annotations(decl);
    std::ptrdiff_t paren = index_top_level(stripped, U"(");
    std::ptrdiff_t eq = index_top_level(stripped, U"=");
    if (paren != -1 && (eq == -1 || paren < eq)) return std::nullopt;
    std::u32string_view head = stripped;
    // The head is cut at the first '=' of any depth, so the name is the last word before the
    // initialiser.
    if (eq != -1) head = head.substr(0, head.find(U'='));
    // The last identifier of head, followed by nothing but white space.
    std::size_t e = head.size();
    while (e > 0 && text::is_space(head[e - 1])) --e;
    std::size_t b = e;
    while (b > 0 && is_word(head[b - 1])) --b;
    // A digit-led word like "1" is rejected; b == e means the head ends in a non-word character.
    if (b == e || !is_ascii_ident_start(head[b])) return std::nullopt;
    std::u32string_view name = head.substr(b, e - b);
    if (contains(kDeclKeywords, name)) return std::nullopt;
    // The name stands before the initialiser: a string there may hold the
    // same word (JOB_KEY = "JOB_KEY").
    std::ptrdiff_t decl_eq = index_top_level(decl, U"=");
    std::ptrdiff_t end = rfind_identifier_end(decl_eq == -1 ? decl : decl.substr(0, decl_eq), name);
    if (end == -1) return std::nullopt;
    return std::make_pair(end - static_cast<std::ptrdiff_t>(name.size()), end);
}

// ---- Java type mapping -----------------------------------------------------

const std::vector<std::pair<std::string_view, std::string_view>>& PRIMITIVE_TYPE_MAP =
    *new std::vector<std::pair<std::string_view, std::string_view>>{
    {"String", "String"},
    {"Long", "Long"}, {"long", "Long"}, {"Integer", "Long"}, {"int", "Long"},
    {"Short", "Long"}, {"short", "Long"}, {"Byte", "Long"}, {"byte", "Long"},
    {"Double", "Double"}, {"double", "Double"}, {"Float", "Double"}, {"float", "Double"},
    {"BigDecimal", "Double"},
    {"Boolean", "Boolean"}, {"boolean", "Boolean"},
    {"Date", "String"}, {"LocalDate", "String"}, {"LocalDateTime", "String"}, {"LocalTime", "String"},
    {"Instant", "String"},
    {"Object", "Object"},
};
// The outer names innermost_type unwraps; Map is not among them, so a map field keeps "Map" as its
// inner type.
const std::vector<std::string_view>& COLLECTION_TYPES =
    *new std::vector<std::string_view>{"List", "Set", "Collection", "Iterable"};

namespace {

// Linear search over PRIMITIVE_TYPE_MAP. The pointer refers into the table, which is never
// destroyed.
const std::string_view* primitive_schema_type(std::string_view name) {
    for (const auto& [k, v] : PRIMITIVE_TYPE_MAP)
        if (k == name) return &v;
    return nullptr;
}

std::string strip_py(std::string_view s) { return text::strip(s); }

std::string outer_name(std::string_view t) {
    auto lt = t.find('<');
    return strip_py(lt == std::string_view::npos ? t : t.substr(0, lt));
}

// Everything after the first "<" and before the last ">"; ValueError without ">".
std::string_view inner_text(std::string_view t) {
    auto lt = t.find('<');
    auto gt = t.rfind('>');
    if (gt == std::string_view::npos) throw ValueError("substring not found");
    if (gt < lt + 1) return {};
    return t.substr(lt + 1, gt - lt - 1);
}

std::string last_segment(std::string_view s) {
    auto dot = s.rfind('.');
    return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

bool in_collection_types(std::string_view name) { return contains_sv(COLLECTION_TYPES, name); }

}  // namespace

// Collection wrappers with type arguments are peeled until another outer name remains, and its
// last dotted segment is returned. "List<Set<java.lang.Long>>" gives "Long", "Map<String,Long>"
// gives "Map", and a bare "List" gives "List".
std::string innermost_type(std::string_view java_type) {
    std::string_view t = java_type;
    while (true) {
        if (t.empty()) return {};
        std::string outer = outer_name(t);
        if (in_collection_types(outer) && t.find('<') != std::string_view::npos) {
            t = inner_text(t);
            continue;
        }
        return last_segment(outer);
    }
}

std::string simple_schema_type(std::string_view java_type) {
    const std::string_view* v = primitive_schema_type(innermost_type(java_type));
    // Any inner name missing from PRIMITIVE_TYPE_MAP, user classes included, maps to "Object".
    return std::string(v ? *v : "Object");
}

// "List<Foo>" gives "Foo", while "String" or "Map<K,V>" give nothing. A collection type with '<'
// but no '>' throws ValueError through inner_text.
std::optional<std::string> extract_item_type(std::string_view java_type) {
    if (java_type.find('<') == std::string_view::npos || !in_collection_types(outer_name(java_type)))
        return std::nullopt;
    return innermost_type(inner_text(java_type));
}

namespace {

std::vector<std::string> enum_constants(const StrippedSource& source, std::u32string_view simple,
                                        std::optional<std::u32string_view> parent) {
    const std::u32string_view text = source.text;
    BodySpan span = body_in(source, simple, parent);
    if (!span.found()) return {};
    std::u32string_view body = text.substr(span.open + 1, span.close - span.open - 1);
    // The constants stand before the first top-level ';'; anything after it is the enum's fields
    // and methods.
    std::ptrdiff_t semi = index_top_level(body, U";");
    std::u32string_view consts = semi == -1 ? body : body.substr(0, semi);
    std::vector<std::string> out;
    auto constant_char = [](char32_t c) { return c == U'_' || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); };
    // From each part, the leading run of upper-case letters, digits and underscores is taken, so
    // "RED, GREEN(2);" gives RED and GREEN. A part starting with any other character is skipped.
    for (const auto& part : ostrel::split_annotation_args(consts)) {
        std::size_t i = 0;
        while (i < part.size() && text::is_space(part[i])) ++i;
        if (i == part.size()) continue;
        char32_t c = part[i];
        if (!(c == U'_' || (c >= U'A' && c <= U'Z'))) continue;
        std::size_t b = i;
        while (i < part.size() && constant_char(part[i])) ++i;
        out.push_back(utf8(std::u32string_view(part).substr(b, i - b)));
    }
    return out;
}

}  // namespace

std::vector<std::string> resolve_enum_values(const gildrow::ClassRecord& record, const fsys::path& repo_root,
                                             SourceCache* sources, CallReads* reads) {
    try {
        // Cached under kind 'E', apart from the class parse of the same type. An unreadable file
        // gives an empty list rather than an error.
        return *cached_parse<std::vector<std::string>>(sources, reads, 'E', repo_root, record, enum_constants);
    } catch (const OSError&) {
        return {};
    }
}

// ---- field schemas ---------------------------------------------------------

const std::vector<std::string_view>& REQUIRED_ANNOTATIONS =
    *new std::vector<std::string_view>{"NotNull", "NotBlank", "NotEmpty"};
const std::vector<std::string_view>& SIZE_ANNOTATIONS = *new std::vector<std::string_view>{"Size", "Length"};
const std::vector<std::string_view>& MIN_ANNOTATIONS = *new std::vector<std::string_view>{"Min", "DecimalMin"};
const std::vector<std::string_view>& MAX_ANNOTATIONS = *new std::vector<std::string_view>{"Max", "DecimalMax"};
const std::vector<std::string_view>& RANGE_ANNOTATIONS = *new std::vector<std::string_view>{"Range"};
const std::vector<std::string_view>& PATTERN_ANNOTATIONS = *new std::vector<std::string_view>{"Pattern"};
// A set format is used as it stands; nullopt means the format comes from the annotation's
// `pattern` argument.
const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& FORMAT_ANNOTATIONS =
    *new std::vector<std::pair<std::string_view, std::optional<std::string_view>>>{
    {"Email", "email"}, {"URL", "url"}, {"Url", "url"}, {"DateTimeFormat", std::nullopt}, {"JsonFormat", std::nullopt},
};
const std::vector<std::string_view>& DESCRIPTION_ANNOTATIONS =
    *new std::vector<std::string_view>{"Schema", "ApiModelProperty"};

namespace {

const std::u32string* arg_of(const AnnotationArgs& args, std::u32string_view key) { return args.get(key); }

std::u32string_view arg_or_empty(const AnnotationArgs& args, std::u32string_view key) {
    const std::u32string* v = arg_of(args, key);
    return v ? std::u32string_view(*v) : std::u32string_view();
}

}  // namespace

std::vector<std::string> decode_groups(std::u32string_view raw) {
    std::u32string_view t = strip32(raw);
    if (t.empty()) return {};
    std::vector<std::u32string> elements;
    // An empty array falls back to treating the whole text as one element; elements whose class
    // reference parses to nothing are dropped.
    if (auto arr = ostrel::decode_array_value(t); arr && !arr->empty()) elements = std::move(*arr);
    else elements.emplace_back(t);
    std::vector<std::string> out;
    for (const auto& el : elements) {
        auto ref = ostrel::parse_class_ref(el);
        if (ref && !ref->empty()) out.push_back(utf8(*ref));
    }
    return out;
}

// Suffixes L/l and then F/f are trimmed, so "10L" gives 10 and "1.5f" gives 1.5. A quoted literal
// is decoded first, so "\"3\"" gives 3. A '.' selects a float, and text that does not parse gives
// an empty Value.
Value decode_number(std::u32string_view raw) {
    std::u32string_view t = strip32(raw);
    while (!t.empty() && (t.back() == U'L' || t.back() == U'l')) t.remove_suffix(1);
    while (!t.empty() && (t.back() == U'F' || t.back() == U'f')) t.remove_suffix(1);
    if (t.empty()) return Value();
    std::string s;
    if (auto lit = ostrel::decode_string_value(t)) s = utf8(*lit);
    else s = utf8(t);
    try {
        if (s.find('.') != std::string::npos) return Value(py_float(s));
        return py_int(s);
    } catch (const ValueError&) {
        return Value();
    }
}

namespace {

// The bounds a size or range annotation states, decoded once.
void read_bounds(ParsedAnnotation& a, const AnnotationArgs& args) {
    // The has_ flags mark that a key is present, even when its value decodes to none; tighten
    // relies on that to tell a lone value from a value beside min or max.
    if (const std::u32string* v = args.get(U"min")) a.has_min = true, a.min = decode_number(*v);
    if (const std::u32string* v = args.get(U"max")) a.has_max = true, a.max = decode_number(*v);
    if (const std::u32string* v = args.get(U"value")) a.has_value = true, a.value = decode_number(*v);
}

// Size, Length and Range only tighten; a lone value sets both bounds.
void tighten(FieldSchema& schema, const ParsedAnnotation& a) {
    // Bounds only narrow: with a min of 2, min = 1 leaves 2 while min = 5 raises it to 5. Values
    // that decoded to none are ignored.
    if (a.has_min && !a.min.is_none() && (schema.min.is_none() || py_less(schema.min, a.min))) schema.min = a.min;
    if (a.has_max && !a.max.is_none() && (schema.max.is_none() || py_less(a.max, schema.max))) schema.max = a.max;
    // A lone value replaces both bounds outright, without comparing them to the bounds already
    // set.
    if (!a.has_min && !a.has_max && a.has_value && !a.value.is_none()) {
        schema.max = a.value;
        schema.min = a.value;
    }
}

std::optional<std::string> decoded(const AnnotationArgs& args, std::u32string_view key) {
    auto v = ostrel::decode_string_value(arg_or_empty(args, key));
    if (!v) return std::nullopt;
    return utf8(*v);
}

}  // namespace

// Applies a size annotation's arguments with the same narrowing rule that build_field_schema uses
// for Bounds.
void apply_min_max(FieldSchema& schema, const AnnotationArgs& args) {
    ParsedAnnotation a;
    read_bounds(a, args);
    tighten(schema, a);
}

// Returns one entry per recognised annotation standing outside angle brackets, in prefix order.
// Unknown annotations are dropped.
std::vector<ParsedAnnotation> parse_annotations(std::u32string_view prefix) {
    using Rule = ParsedAnnotation::Rule;
    std::vector<ParsedAnnotation> out;
    for (auto& [name32, raw] : iter_prefix_annotations(prefix)) {
        const std::string name = utf8(name32);
        ParsedAnnotation a;
        // The first table that names the annotation decides its rule; others do nothing.
        if (contains_sv(REQUIRED_ANNOTATIONS, name)) a.rule = Rule::Required;
        else if (contains_sv(SIZE_ANNOTATIONS, name) || contains_sv(RANGE_ANNOTATIONS, name)) a.rule = Rule::Bounds;
        else if (contains_sv(MIN_ANNOTATIONS, name)) a.rule = Rule::Min;
        else if (contains_sv(MAX_ANNOTATIONS, name)) a.rule = Rule::Max;
        else if (contains_sv(PATTERN_ANNOTATIONS, name)) a.rule = Rule::Pattern;
        else if (std::any_of(FORMAT_ANNOTATIONS.begin(), FORMAT_ANNOTATIONS.end(), [&](const auto& e) { return e.first == name; }))
            a.rule = Rule::Format;
        else if (contains_sv(DESCRIPTION_ANNOTATIONS, name)) a.rule = Rule::Description;
        else continue;
        AnnotationArgs args;
        // A required annotation reads nothing but its groups: without that word
        // in its arguments there is nothing to parse.
        if (!raw.empty() && (a.rule != Rule::Required || raw.find(U"groups") != std::u32string::npos))
            args = ostrel::parse_annotation_args(raw);
        // Groups are read for every rule; when the arguments were not parsed, args is empty and so
        // are the groups.
        a.groups = decode_groups(arg_or_empty(args, U"groups"));
        switch (a.rule) {
            case Rule::Required: break;
            case Rule::Bounds: read_bounds(a, args); break;
            case Rule::Min:
            // Min and Max keep only their value; build_field_schema later assigns it without
            // comparing to earlier bounds.
            case Rule::Max: a.value = decode_number(arg_or_empty(args, U"value")); break;
            case Rule::Pattern: a.text = decoded(args, U"regexp"); break;
            case Rule::Format: {
                // Cannot reach end(): Rule::Format was chosen because this same name is in the
                // table.
                auto fixed = std::find_if(FORMAT_ANNOTATIONS.begin(), FORMAT_ANNOTATIONS.end(),
                                          [&](const auto& e) { return e.first == name; })->second;
                if (fixed) a.text = std::string(*fixed);
                else if (auto v = decoded(args, U"pattern"); v && !v->empty()) a.text = std::move(v);
                break;
            }
            case Rule::Description:
                // The first of these present that decodes to a non-empty text.
                for (std::u32string_view key : {U"description", U"value", U"notes"}) {
                    if (!args.get(key)) continue;
                    if (auto v = decoded(args, key); v && !v->empty()) {
                        a.text = std::move(v);
                        break;
                    }
                }
                break;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// Holds only what the declaration itself decides, so it can stay in a cached ParsedClass. The
// call's group filter and index lookup are applied later by build_field_schema.
ParsedField parse_field(std::string name, std::string java_type, std::u32string_view prefix) {
    ParsedField f;
    f.name = std::move(name);
    f.inner = innermost_type(java_type);
    const std::string_view* mapped = primitive_schema_type(f.inner);
    f.schema_type = std::string(mapped ? *mapped : "Object");
    f.item_type = extract_item_type(java_type);
    // A primitive, a collection without an element or no type at all is never looked up.
    f.look_up = !(f.inner.empty() || mapped || in_collection_types(f.inner));
    f.java_type = std::move(java_type);
    f.annotations = parse_annotations(prefix);
    return f;
}

FieldSchema build_field_schema(std::string_view java_type, std::u32string_view prefix, const FieldContext& ctx) {
    return build_field_schema(parse_field({}, std::string(java_type), prefix), ctx);
}

FieldSchema build_field_schema(const ParsedField& field, const FieldContext& ctx) {
    using Rule = ParsedAnnotation::Rule;
    FieldSchema schema;
    schema.type = field.schema_type;
    schema.raw_java_type = field.java_type;
    schema.item_type = field.item_type;

    // The context must carry a filter pointer; the filter it points to may be empty, which lets
    // every annotation through.
    const auto& filter = *ctx.groups_filter;
    for (const ParsedAnnotation& ann : field.annotations) {
        const auto& groups = ann.groups;
        // An annotation with groups applies only when a filter is set and one of its groups is in
        // that filter; an annotation without groups always applies.
        if (!groups.empty() && filter &&
            std::none_of(groups.begin(), groups.end(), [&](const std::string& g) { return filter->count(g) > 0; }))
            continue;
        switch (ann.rule) {
            case Rule::Required:
                schema.required = true;
                // Several required annotations add their groups one after another, duplicates
                // included.
                schema.required_groups.insert(schema.required_groups.end(), groups.begin(), groups.end());
                break;
            case Rule::Bounds: tighten(schema, ann); break;
            case Rule::Min: schema.min = ann.value; break;
            case Rule::Max: schema.max = ann.value; break;
            case Rule::Pattern:
                if (ann.text) schema.pattern = ann.text;
                break;
            case Rule::Format:
                if (ann.text) schema.format = ann.text;
                break;
            case Rule::Description:
                if (ann.text) schema.description = ann.text;
                break;
        }
    }

    if (!field.look_up) return schema;
    const std::string& inner = field.inner;
    // The lookup's warning is dropped: the chosen record serves.
    gildrow::ClassRecordPtr record = ctx.index->find(inner, ctx.file_imports, *ctx.field_package).record;
    if (!record) return schema;
    // An enum field becomes a string whose allowed values are the constants; an unreadable enum
    // file gives an empty list.
    if (record->kind == "enum") {
        schema.type = "String";
        schema.enum_values = resolve_enum_values(*record, *ctx.repo_root, ctx.sources, ctx.reads);
        return schema;
    }
    // Only records of kind "class" are expanded, and only while depth + 1 stays below
    // MAX_NEST_DEPTH; deeper fields keep their mapped type with no nesting.
    if (record->kind == "class" && ctx.depth < MAX_NEST_DEPTH - 1) {
        DtoOptions opts;
        opts.importing_file_imports = ctx.file_imports;
        opts.importing_file_package = *ctx.field_package;
        opts.groups_filter = filter;
        opts.depth = ctx.depth + 1;
        // The seen set of this path goes down, so a class that reappears on its own path stops at
        // the cycle check in resolve_dto.
        opts.seen = *ctx.seen;
        opts.sources = ctx.sources;
        opts.reads = ctx.reads;
        opts.path_length = ctx.path_length;
        // Only the nested fields are kept; warnings of the nested resolution are not carried up. A
        // cycle gives an object with no nested fields.
        if (auto dto = resolve_dto(inner, *ctx.repo_root, *ctx.index, opts)) {
            schema.type = "Object";
            schema.nested = std::move(dto->fields);
        }
    }
    return schema;
}

// ---- DTO resolution ----------------------------------------------------------

std::vector<std::string> extract_extends_chain(std::u32string_view text, std::u32string_view simple_name) {
    return extends_of(ostrel::find_class_decl(text), simple_name);
}

// Finds the annotations, words and modifiers afresh; parse_class does the same steps once per
// field and reuses them.
bool is_static_decl(std::u32string_view prefix) {
    const std::u32string stripped = ostrel::strip_annotations(prefix);
    return static_in_words(prefix_words(stripped));
}

// located tells a missing body apart from a class that has no fields; resolve_dto warns only for
// the first.
ParsedClass parse_class(const StrippedSource& source, std::u32string_view simple,
                           std::optional<std::u32string_view> parent) {
    ParsedClass out;
    const std::u32string_view text = source.text;
    // One look at the first declaration serves the body and the extends clause.
    const std::optional<ostrel::ClassDecl>& decl = source.decl;
    BodySpan span = body_in(source, simple, parent);
    if (!span.found()) return out;
    out.located = true;
    out.extends = extends_of(decl, simple);
    std::u32string_view body = text.substr(span.open + 1, span.close - span.open - 1);
    FieldDeclScanner scan(body);
    while (auto d = scan.next()) {
        // The prefix runs from the declaration's start to its name, covering annotations,
        // modifiers and type.
        std::u32string_view prefix = body.substr(d->decl_start, d->name_start - d->decl_start);
        // The prefix is stripped of its annotations and split once for both looks.
        const std::u32string stripped = ostrel::strip_annotations(prefix);
        const std::vector<std::u32string_view> words = prefix_words(stripped);
        // A static field (serialVersionUID, constants) is never part of a JSON body.
        if (static_in_words(words)) continue;
        std::string java_type = utf8(type_of_words(words));
        // A prefix of modifiers only gives no type, and the declaration is skipped.
        if (java_type.empty()) continue;
        try {
            out.fields.push_back(parse_field(utf8(body.substr(d->name_start, d->name_end - d->name_start)),
                                             std::move(java_type), prefix));
        } catch (const ValueError&) {
            // A declaration that does not read as Java (List<String x) is passed
            // over; the other fields still resolve.
        }
    }
    return out;
}

}  // namespace internal

namespace {
constexpr std::size_t kMaxResolutionPath = 256;
}  // namespace

// Returns nothing when the index finds no record. Otherwise a schema is returned, which may carry
// warnings in place of fields when the class is on a cycle, unreadable or has no body.
std::optional<DtoSchema> resolve_dto(std::string_view class_name, const fsys::path& repo_root,
                                     const gildrow::Gildrow& index, const DtoOptions& options) {
    const std::vector<std::string>* imports = options.importing_file_imports;
    auto [record, find_warning] = index.find(class_name, imports, options.importing_file_package.value_or(""));
    if (!record) return std::nullopt;
    // The cycle check comes before the path limit, so a cycle always ends in a warning rather than
    // an exception.
    if (options.seen.count(record->fqn)) {
        return DtoSchema{record->simple_name, record->fqn, record->file, {}, {},
                         {"recursive DTO cycle on " + record->fqn}};
    }
    // The path grows by one class per superclass and nested level; a path this
    // long only comes from a generated chain, and ends as the host's recursion
    // limit would end it instead of exhausting the stack.
    if (options.path_length >= kMaxResolutionPath)
        throw RuntimeError("maximum recursion depth exceeded while resolving " + str_repr(record->fqn));
    // A copy per call: siblings, such as two fields of one type, do not see each other's entries,
    // and each resolves on its own.
    std::set<std::string> seen = options.seen;
    seen.insert(record->fqn);

    DtoSchema schema{record->simple_name, record->fqn, record->file, {}, {}, {}};
    if (find_warning && !find_warning->empty()) schema.warnings.push_back(*find_warning);

    // Without reads from the caller, this call owns one for itself and its whole recursion, taking
    // the declarations the index build recorded.
    CallReads own_reads;
    CallReads* reads = options.reads;
    if (!reads) {
        reads = &own_reads;
        reads->built = &index.caches().get<gildrow::BuildDeclarations>();
    }
    std::shared_ptr<const internal::ParsedClass> parsed;
    try {
        parsed = internal::cached_parse<internal::ParsedClass>(options.sources, reads, 'C', repo_root, *record,
                                                               internal::parse_class);
    } catch (const OSError&) {
        schema.warnings.push_back("unreadable: " + error_repr(std::current_exception()));
        return schema;
    }
    if (!parsed->located) {
        schema.warnings.push_back("could not locate class body for " + str_repr(record->simple_name));
        return schema;
    }
    // The record is an immutable copy, kept for the call.
    const std::vector<std::string>& class_imports = record->imports;
    const std::string package = record->package;

    // A superclass keeps the same depth, since it is the same nesting level, but it lengthens the
    // path.
    for (const std::string& parent_name : parsed->extends) {
        DtoOptions popts;
        popts.importing_file_imports = &class_imports;
        popts.importing_file_package = package;
        popts.groups_filter = options.groups_filter;
        popts.depth = options.depth;
        popts.seen = seen;
        popts.sources = options.sources;
        popts.reads = reads;
        popts.path_length = options.path_length + 1;
        auto parent_schema = resolve_dto(parent_name, repo_root, index, popts);
        // The superclass name is listed even when it does not resolve.
        schema.inherited_from.push_back(parent_name);
        if (!parent_schema) continue;
        for (const auto& f : parent_schema->fields)
            if (!schema.fields.contains(f.key)) schema.fields.insert_or_assign_shared(f.key, f.value);
        // Each superclass warning is prefixed with its name, as in "[Base] unreadable: ...".
        for (auto& w : parent_schema->warnings) schema.warnings.push_back("[" + parent_name + "] " + w);
    }

    // Fields are resolved with this class's own imports and package; the path grows by one for
    // each nested class.
    internal::FieldContext ctx{&class_imports, &package, &index, &repo_root, &options.groups_filter,
                               options.depth, &seen, options.sources, options.path_length + 1, reads};
    for (const internal::ParsedField& f : parsed->fields) {
        // A name declared again keeps its place and takes the later schema.
        schema.fields.insert_or_assign(f.name, internal::build_field_schema(f, ctx));
    }
    return schema;
}

}  // namespace zorvat::skelbin
