// Lexical helpers over Java source text. The few patterns of the scanner are
// matched by hand: Python's "\s" and "\w" (str.isspace, str.isalnum or "_")
// are what the scans mean, and a hand matcher can start at any position as if
// the text began there, which the nested-type scan needs.
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/base/library_locks.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

namespace zorvat::ostrel {

namespace stdfs = std::filesystem;

// ---- character classes -----------------------------------------------------------

namespace {

constexpr auto is_ws = text::is_re_space;
constexpr auto is_word = text::is_re_word;

inline bool is_ident_start(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_'; }

inline std::size_t skip_ws(TextView t, std::size_t i) {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}

// End of "[A-Za-z_]\w*" starting at i (i itself when no identifier starts there).
inline std::size_t scan_ident(TextView t, std::size_t i) {
    if (i >= t.size() || !is_ident_start(t[i])) return i;
    ++i;
    while (i < t.size() && is_word(t[i])) ++i;
    return i;
}

inline bool starts_with_at(TextView t, std::size_t i, std::u32string_view w) {
    return t.size() >= i && t.size() - i >= w.size() && t.compare(i, w.size(), w) == 0;
}

// str.strip() on code points.
TextView strip_view(TextView t) {
    std::size_t a = 0, b = t.size();
    while (a < b && is_ws(t[a])) ++a;
    while (b > a && is_ws(t[b - 1])) --b;
    return t.substr(a, b - a);
}

// The dotted name "NAME(\s*\.\s*NAME)*" at i; its end (i when there is none).
std::size_t scan_dotted_name(TextView t, std::size_t i) {
    std::size_t end = scan_ident(t, i);
    if (end == i) return i;
    while (true) {
        std::size_t j = skip_ws(t, end);
        if (j >= t.size() || t[j] != U'.') break;
        j = skip_ws(t, j + 1);
        std::size_t k = scan_ident(t, j);
        if (k == j) break;
        end = k;
    }
    return end;
}

// The simple name of a dotted name: whitespace removed, last segment.
Text last_segment(TextView dotted) {
    Text compact;
    compact.reserve(dotted.size());
    for (char32_t c : dotted)
        if (!is_ws(c)) compact.push_back(c);
    std::size_t dot = compact.rfind(U'.');
    return dot == Text::npos ? compact : compact.substr(dot + 1);
}

std::size_t literal_end(TextView text, std::size_t start, char32_t quote) {
    const std::size_t n = text.size();
    std::size_t i = start + 1;
    // A text block ("""...""") is one literal: its content may hold quotes and
    // comment markers that must not end it or open a comment.
    if (quote == U'"' && start + 2 < n && text[start + 1] == U'"' && text[start + 2] == U'"') {
        i = start + 3;
        while (i < n) {
            if (text[i] == U'\\' && i + 1 < n) {
                i += 2;
            } else if (text[i] == U'"' && i + 2 < n && text[i + 1] == U'"' && text[i + 2] == U'"') {
                return i + 2;
            } else {
                ++i;
            }
        }
        return n - 1;
    }
    while (i < n) {
        char32_t c = text[i];
        if (c == U'\\' && i + 1 < n) {
            i += 2;
        } else if (c == quote) {
            return i;
        } else {
            ++i;
        }
    }
    return n - 1;
}

}  // namespace

// ---- files -------------------------------------------------------------------------

bool is_skipped_dir(std::string_view name) {
    if (!name.empty() && name[0] == '.') return true;
    for (std::string_view s : SKIP_DIRS)
        if (s == name) return true;
    return false;
}

stdfs::path resolve_root(const stdfs::path& root) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(root.empty() ? stdfs::path(".") : root, ec);
    if (ec) abs = root;
    stdfs::path out = stdfs::weakly_canonical(abs, ec);
    if (ec) out = abs.lexically_normal();
    // No trailing separator, as pathlib never keeps one.
    while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

stdfs::path pathlib_join(const stdfs::path& a, std::string_view b) {
    const stdfs::path rel = pathtext::to_fs(b);
    stdfs::path out = rel.is_absolute() ? rel.root_path() : a;
    if (!rel.is_absolute() && rel.has_root_name()) out = rel.root_name();
    for (const stdfs::path& part : rel.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

struct JavaFileWalker::State {
    stdfs::path root;
    // The walk roots in order; `refused` holds why a module root is not walked.
    struct Base {
        stdfs::path path;
        std::string module_root;
        std::optional<std::string> refused;
    };
    std::vector<Base> bases;
    std::size_t next_base = 0;
    // Directories still to list, the next one last, each with whether it lies
    // below a Java source root; files found but not yet handed out.
    std::vector<std::pair<stdfs::path, bool>> dirs;
    std::vector<stdfs::path> files;
    std::size_t next_file = 0;
    std::function<void()> check_interrupt;
    RefusedRoot on_refused;
    unsigned listed = 0;
};

JavaFileWalker::JavaFileWalker(const stdfs::path& root, const std::optional<std::vector<std::string>>& module_roots,
                               std::function<void()> check_interrupt, RefusedRoot on_refused)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.root = resolve_root(root);
    s.check_interrupt = std::move(check_interrupt);
    s.on_refused = std::move(on_refused);
    if (module_roots && !module_roots->empty()) {
        for (const std::string& m : *module_roots) {
            if (m.empty()) continue;
            // A module root that is absolute or leads outside the repository is
            // refused alone: nothing outside the repository is ever read.
            s.bases.push_back({pathlib_join(s.root, m), m, backend_enrich::module_root_problem(s.root, m)});
        }
    } else {
        s.bases.push_back({s.root, {}, std::nullopt});
    }
}
JavaFileWalker::~JavaFileWalker() = default;
JavaFileWalker::JavaFileWalker(JavaFileWalker&&) noexcept = default;
JavaFileWalker& JavaFileWalker::operator=(JavaFileWalker&&) noexcept = default;
const stdfs::path& JavaFileWalker::root() const { return state_->root; }

namespace {

bool is_java_name(const std::string& name) {
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".java") == 0;
}

// A file name as UTF-8 bytes (the native bytes on POSIX); never throws for
// names the narrow code page cannot hold, as string() would on Windows.
std::string name_bytes(const stdfs::path& p) { return pathtext::from_fs(p.filename()); }

}  // namespace

bool is_source_root(const stdfs::path& dir) {
    // src/<source set>/java, as Maven and Gradle lay sources out.
    const stdfs::path set = dir.parent_path();
    return dir.filename() == "java" && set.has_filename() && set.parent_path().filename() == "src";
}

std::optional<stdfs::path> JavaFileWalker::next() {
    State& s = *state_;
    while (true) {
        if (s.next_file < s.files.size()) return std::move(s.files[s.next_file++]);
        s.files.clear();
        s.next_file = 0;
        if (s.dirs.empty()) {
            if (s.next_base >= s.bases.size()) return std::nullopt;
            const State::Base& base = s.bases[s.next_base++];
            if (base.refused) {
                if (s.on_refused) s.on_refused(base.module_root, *base.refused);
                continue;
            }
            s.dirs.emplace_back(base.path, is_source_root(base.path));
        }
        auto [dir, in_sources] = std::move(s.dirs.back());
        s.dirs.pop_back();
        if (s.check_interrupt && (++s.listed % 64) == 0) s.check_interrupt();

        // One listing of the directory; a directory that cannot be listed is passed over.
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<std::pair<stdfs::path, bool>> subdirs;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            const stdfs::directory_entry& e = *it;
            std::error_code dec;
            const bool is_dir = e.is_directory(dec) && !dec;
            std::string name = name_bytes(e.path());
            if (is_dir) {
                // Links to directories are never entered. Skipped names are
                // build output, tools and test trees above a source root; below
                // one they are packages (`...vo.out`, `...job.test`) and are read.
                std::error_code lec;
                if (e.is_symlink(lec)) continue;
                if (in_sources ? (!name.empty() && name[0] == '.') : is_skipped_dir(name)) continue;
                subdirs.emplace_back(e.path(), in_sources || is_source_root(e.path()));
            } else if (is_java_name(name)) {
                // No FIFO, socket or device: reading one would block or never end.
                // A dangling link stays, so that its scan reports the failed read.
                // The listing's own file type serves; only a link costs a stat.
                std::error_code rec;
                stdfs::file_type type = e.symlink_status(rec).type();
                if (!rec && type == stdfs::file_type::symlink) type = e.status(rec).type();
                if (rec || type == stdfs::file_type::regular || type == stdfs::file_type::not_found)
                    s.files.push_back(e.path());
            }
        }
        if (ec) {
            // The listing broke off: what was listed before stands, as a partial os.scandir does.
        }
        for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) s.dirs.push_back(std::move(*r));
    }
}

// ---- decoding -------------------------------------------------------------------------

namespace {

// The two-byte table of the host's "gbk" codec: lead 0x81..0xFE, trail
// 0x40..0xFE; 0 marks a pair the codec refuses. ICU's GBK converter gives the
// same characters for every pair the host accepts, and maps more: user-defined
// areas (into the Private Use Area) and 0x80 (the euro sign), which the host
// refuses; so its private-use results are refused here, and 0x80 and 0xFF
// never lead.
constexpr int kGbkLeadFirst = 0x81, kGbkLeadLast = 0xFE, kGbkTrailFirst = 0x40, kGbkTrailLast = 0xFE;
constexpr int kGbkTrails = kGbkTrailLast - kGbkTrailFirst + 1;

struct GbkTable {
    std::array<char16_t, (kGbkLeadLast - kGbkLeadFirst + 1) * kGbkTrails> map{};
    GbkTable() {
        UErrorCode st = U_ZERO_ERROR;
        // ICU's converter cache is guarded by a lock of its own (C58).
        auto close = [](UConverter* c) {
            LibraryCall call;
            ucnv_close(c);
        };
        std::unique_ptr<UConverter, decltype(close)> conv(
            [&] {
                LibraryCall call;
                return ucnv_open("GBK", &st);
            }(),
            close);
        if (U_FAILURE(st)) return;
        ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
        for (int a = kGbkLeadFirst; a <= kGbkLeadLast; ++a) {
            for (int b = kGbkTrailFirst; b <= kGbkTrailLast; ++b) {
                char in[2] = {static_cast<char>(a), static_cast<char>(b)};
                UChar out[4];
                UErrorCode e = U_ZERO_ERROR;
                ucnv_reset(conv.get());
                int32_t len = ucnv_toUChars(conv.get(), out, 4, in, 2, &e);
                if (U_FAILURE(e) || len != 1) continue;
                char16_t c = out[0];
                if (c >= 0xE000 && c <= 0xF8FF) continue;
                map[(a - kGbkLeadFirst) * kGbkTrails + (b - kGbkTrailFirst)] = c;
            }
        }
    }
};

const GbkTable& gbk_table() {
    static const GbkTable table;
    return table;
}

}  // namespace

std::optional<Text> decode_gbk(std::string_view bytes) {
    const GbkTable& t = gbk_table();
    Text out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char a = p[i];
        if (a < 0x80) {
            out.push_back(a);
            ++i;
            continue;
        }
        if (a < kGbkLeadFirst || a > kGbkLeadLast || i + 1 >= n) return std::nullopt;
        unsigned char b = p[i + 1];
        if (b < kGbkTrailFirst || b > kGbkTrailLast) return std::nullopt;
        char16_t c = t.map[(a - kGbkLeadFirst) * kGbkTrails + (b - kGbkTrailFirst)];
        if (c == 0) return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

Text decode_source(std::string_view bytes) {
    if (auto t = text::to_u32_strict(bytes)) return std::move(*t);
    if (auto t = decode_gbk(bytes)) return std::move(*t);
    Text out(bytes.size(), U'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

Text read_text(const stdfs::path& path) { return decode_source(fs::read_bytes(path)); }

// ---- comments and package ---------------------------------------------------------

Text strip_comments(TextView text) {
    Text out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t c = text[i];
        if (c == U'/' && i + 1 < n) {
            char32_t d = text[i + 1];
            if (d == U'/') {
                std::size_t nl = text.find(U'\n', i + 2);
                if (nl == TextView::npos) break;
                i = nl;
                continue;
            }
            if (d == U'*') {
                std::size_t close = text.find(U"*/", i + 2);
                if (close == TextView::npos) break;
                i = close + 2;
                continue;
            }
        }
        if (c == U'"' || c == U'\'') {
            std::size_t j = literal_end(text, i, c);
            out.append(text.substr(i, j - i + 1));
            i = j + 1;
            continue;
        }
        // Copy the run up to the next character that may start something.
        std::size_t j = i + 1;
        while (j < n && text[j] != U'/' && text[j] != U'"' && text[j] != U'\'') ++j;
        out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

// "^\s*KEYWORD\s+" at line start `ls`: the position after the keyword's white
// space, or npos; `reached` is where the leading white space ended.
std::size_t keyword_after_ws(TextView t, std::size_t ls, std::u32string_view kw, std::size_t& reached) {
    std::size_t i = skip_ws(t, ls);
    reached = i;
    if (!starts_with_at(t, i, kw)) return TextView::npos;
    i += kw.size();
    if (i >= t.size() || !is_ws(t[i])) return TextView::npos;
    return skip_ws(t, i);
}

// The first line start after position `pos` ("^" of the multi-line flag).
std::size_t next_line_start(TextView t, std::size_t pos) {
    std::size_t nl = t.find(U'\n', pos);
    return nl == TextView::npos ? TextView::npos : nl + 1;
}

}  // namespace

Text find_package(TextView text) {
    std::size_t ls = 0;
    while (ls != TextView::npos && ls <= text.size()) {
        std::size_t reached = ls;
        std::size_t i = keyword_after_ws(text, ls, U"package", reached);
        if (i != TextView::npos) {
            std::size_t j = i;
            while (j < text.size() && (is_word(text[j]) || text[j] == U'.')) ++j;
            if (j > i) {
                std::size_t k = skip_ws(text, j);
                if (k < text.size() && text[k] == U';') return Text(text.substr(i, j - i));
            }
        }
        // Every line start up to `reached` skips to the same place and fails the same way.
        ls = next_line_start(text, reached);
    }
    return {};
}

// ---- literals and brackets -----------------------------------------------------------

std::size_t _string_end(TextView text, std::size_t start) { return literal_end(text, start, U'"'); }
std::size_t _char_end(TextView text, std::size_t start) { return literal_end(text, start, U'\''); }

namespace {

char32_t escape_of(char32_t e, bool& ok) {
    ok = true;
    switch (e) {
        case U'n': return U'\n';
        case U't': return U'\t';
        case U'r': return U'\r';
        case U'b': return U'\b';
        case U'f': return U'\f';
        case U'"': return U'"';
        case U'\'': return U'\'';
        case U'\\': return U'\\';
        case U'0': return U'\0';
        default: ok = false; return 0;
    }
}

// int(s, 16) of the host for a short text: white space around, a sign, a
// "0x" prefix, single underscores between digits, decimal digits of any script.
std::optional<long> py_int_base16(TextView s) {
    std::string a;
    for (char32_t c : s) {
        if (is_ws(c)) { a.push_back(' '); continue; }
        if (c < 0x80) { a.push_back(static_cast<char>(c)); continue; }
        // Decimal digits of other scripts read as their value.
        if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
            a.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
            continue;
        }
        a.push_back('?');
    }
    std::size_t i = 0, n = a.size();
    while (i < n && a[i] == ' ') ++i;
    while (n > i && a[n - 1] == ' ') --n;
    bool neg = false;
    if (i < n && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
    if (i + 1 < n && a[i] == '0' && (a[i + 1] == 'x' || a[i + 1] == 'X')) {
        i += 2;
        if (i < n && a[i] == '_') ++i;
    }
    if (i >= n || a[i] == '_') return std::nullopt;
    long v = 0;
    bool prev_us = false;
    for (; i < n; ++i) {
        char c = a[i];
        if (c == '_') {
            if (prev_us) return std::nullopt;
            prev_us = true;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        prev_us = false;
        v = v * 16 + d;
    }
    if (prev_us) return std::nullopt;
    return neg ? -v : v;
}

}  // namespace

std::pair<Text, std::size_t> parse_string_literal(TextView text, std::size_t start) {
    const std::size_t n = text.size();
    if (start >= n || text[start] != U'"') {
        std::string got = start < n ? text::from_u32(text.substr(start, 1)) : std::string();
        throw ValueError("expected '\"' at offset " + std::to_string(start) + ", got " + str_repr(got));
    }
    Text value;
    std::size_t i = start + 1;
    while (i < n) {
        char32_t c = text[i];
        if (c == U'\\' && i + 1 < n) {
            char32_t e = text[i + 1];
            bool ok;
            char32_t mapped = escape_of(e, ok);
            if (ok) {
                value.push_back(mapped);
                i += 2;
                continue;
            }
            if (e == U'u' && i + 5 < n) {
                std::optional<long> code = py_int_base16(text.substr(i + 2, 4));
                if (code && *code >= 0) {
                    // A high surrogate escape followed by a low one is the one
                    // character the pair encodes (an emoji); a lone surrogate stays.
                    if (*code >= 0xD800 && *code <= 0xDBFF && i + 11 < n && text[i + 6] == U'\\' &&
                        text[i + 7] == U'u') {
                        std::optional<long> low = py_int_base16(text.substr(i + 8, 4));
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            value.push_back(static_cast<char32_t>(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00)));
                            i += 12;
                            continue;
                        }
                    }
                    value.push_back(static_cast<char32_t>(*code));
                    i += 6;
                    continue;
                }
            }
            value.push_back(e);
            i += 2;
            continue;
        }
        if (c == U'"') return {std::move(value), i + 1};
        value.push_back(c);
        ++i;
    }
    return {std::move(value), n};
}

std::ptrdiff_t find_balanced(TextView text, std::size_t open_at) {
    const std::size_t n = text.size();
    if (open_at >= n) return -1;
    char32_t opener = text[open_at], closer;
    if (opener == U'(') closer = U')';
    else if (opener == U'{') closer = U'}';
    else if (opener == U'[') closer = U']';
    else return -1;
    std::size_t depth = 1;
    std::size_t i = open_at + 1;
    while (i < n) {
        char32_t c = text[i];
        if (c == U'"' || c == U'\'') {
            i = literal_end(text, i, c) + 1;
        } else if (c == opener) {
            ++depth;
            ++i;
        } else if (c == closer) {
            if (--depth == 0) return static_cast<std::ptrdiff_t>(i);
            ++i;
        } else {
            ++i;
        }
    }
    return -1;
}

// ---- annotations -----------------------------------------------------------------------

std::vector<AnnotationHit> find_annotations(TextView text, const NameSet* names) {
    std::vector<AnnotationHit> hits;
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(U'@', pos);
        if (at == TextView::npos) break;
        std::size_t name_start = skip_ws(text, at + 1);
        std::size_t name_end = scan_dotted_name(text, name_start);
        if (name_end == name_start) {
            pos = at + 1;
            continue;
        }
        pos = name_end;
        Text simple = last_segment(text.substr(name_start, name_end - name_start));
        if (names && !names->count(simple)) continue;
        std::size_t j = name_end;
        while (j < n && (text[j] == U' ' || text[j] == U'\t')) ++j;
        if (j < n && text[j] == U'(') {
            std::ptrdiff_t close = find_balanced(text, j);
            if (close < 0) continue;
            std::size_t c = static_cast<std::size_t>(close);
            hits.push_back({std::move(simple), Text(text.substr(j + 1, c - j - 1)), at, c + 1});
        } else {
            hits.push_back({std::move(simple), Text(), at, name_end});
        }
    }
    return hits;
}

const Text* AnnotationArgs::get(TextView key) const {
    for (const auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

void AnnotationArgs::set(Text key, Text value) {
    for (auto& [k, v] : items)
        if (k == key) {
            v = std::move(value);
            return;
        }
    items.emplace_back(std::move(key), std::move(value));
}

namespace {

// The top-level comma-separated parts of an annotation's arguments, stripped,
// as views of `args`.
std::vector<TextView> split_args_views(TextView args) {
    std::vector<TextView> parts;
    if (strip_view(args).empty()) return parts;
    const std::size_t n = args.size();
    std::ptrdiff_t depth = 0;
    std::size_t start = 0, i = 0;
    while (i < n) {
        char32_t c = args[i];
        if (c == U'"' || c == U'\'') {
            i = literal_end(args, i, c) + 1;
            continue;
        }
        if (c == U'(' || c == U'{' || c == U'[') ++depth;
        else if (c == U')' || c == U'}' || c == U']') --depth;
        else if (c == U',' && depth == 0) {
            parts.push_back(strip_view(args.substr(start, i - start)));
            start = i + 1;
        }
        ++i;
    }
    TextView last = start < n ? strip_view(args.substr(start)) : TextView();
    if (!last.empty()) parts.push_back(last);
    return parts;
}

std::optional<std::pair<TextView, TextView>> split_assignment_view(TextView part) {
    const std::size_t n = part.size();
    std::ptrdiff_t depth = 0;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = part[i];
        if (c == U'"' || c == U'\'') {
            i = literal_end(part, i, c) + 1;
            continue;
        }
        if (c == U'(' || c == U'{' || c == U'[') ++depth;
        else if (c == U')' || c == U'}' || c == U']') --depth;
        else if (c == U'=' && depth == 0) {
            if (i + 1 < n && part[i + 1] == U'=') {
                i += 2;
                continue;
            }
            TextView key = strip_view(part.substr(0, i));
            TextView value = strip_view(part.substr(i + 1));
            if (key.empty() || scan_ident(key, 0) != key.size()) return std::nullopt;
            return std::pair{key, value};
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace

std::vector<Text> split_annotation_args(TextView args) {
    std::vector<Text> parts;
    for (TextView part : split_args_views(args)) parts.emplace_back(part);
    return parts;
}

std::optional<std::pair<Text, Text>> _split_assignment(TextView part) {
    auto kv = split_assignment_view(part);
    if (!kv) return std::nullopt;
    return std::pair{Text(kv->first), Text(kv->second)};
}

AnnotationArgs parse_annotation_args(TextView args) {
    AnnotationArgs out;
    // Views until the end: field scans parse the arguments of every annotation.
    for (TextView part : split_args_views(args)) {
        if (auto kv = split_assignment_view(part)) out.set(Text(kv->first), Text(kv->second));
        else out.set(U"value", Text(part));
    }
    return out;
}

std::optional<Text> decode_string_value(TextView raw) {
    TextView s = strip_view(raw);
    if (s.empty() || s[0] != U'"') return std::nullopt;
    auto [value, end] = parse_string_literal(s, 0);
    if (end != s.size()) return std::nullopt;
    return std::move(value);
}

std::optional<std::vector<Text>> decode_array_value(TextView raw) {
    TextView s = strip_view(raw);
    if (s.empty() || s.front() != U'{' || s.back() != U'}' || s.size() < 2) return std::nullopt;
    return split_annotation_args(s.substr(1, s.size() - 2));
}

Text strip_annotations(TextView text) {
    Text out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t at = text.find(U'@', i);
        if (at == TextView::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        std::size_t name_start = skip_ws(text, at + 1);
        std::size_t name_end = scan_dotted_name(text, name_start);
        if (name_end == name_start) {
            out.push_back(U'@');
            i = at + 1;
            continue;
        }
        std::size_t j = name_end;
        while (j < n && (text[j] == U' ' || text[j] == U'\t' || text[j] == U'\r' || text[j] == U'\n')) ++j;
        if (j < n && text[j] == U'(') {
            std::ptrdiff_t close = find_balanced(text, j);
            if (close < 0) {
                out.append(text.substr(at));
                return out;
            }
            i = static_cast<std::size_t>(close) + 1;
        } else {
            i = name_end;
        }
        out.push_back(U' ');
    }
    return out;
}

std::optional<Text> parse_class_ref(TextView raw) {
    // "^\s*(NAME(\s*\.\s*NAME)*)\s*\.\s*class\s*$": segments joined by dots, the
    // last of them "class", nothing but white space around.
    std::size_t i = skip_ws(raw, 0);
    std::vector<std::pair<std::size_t, std::size_t>> segs;
    std::size_t e = scan_ident(raw, i);
    if (e == i) return std::nullopt;
    segs.emplace_back(i, e);
    i = e;
    while (true) {
        std::size_t j = skip_ws(raw, i);
        if (j >= raw.size() || raw[j] != U'.') break;
        j = skip_ws(raw, j + 1);
        std::size_t k = scan_ident(raw, j);
        if (k == j) return std::nullopt;
        segs.emplace_back(j, k);
        i = k;
    }
    if (skip_ws(raw, i) != raw.size()) return std::nullopt;
    if (segs.size() < 2) return std::nullopt;
    auto [ls, le] = segs.back();
    if (raw.substr(ls, le - ls) != U"class") return std::nullopt;
    auto [ns, ne] = segs[segs.size() - 2];
    return Text(raw.substr(ns, ne - ns));
}

// ---- type declarations ---------------------------------------------------------------

namespace {

constexpr std::u32string_view kModifiers[] = {U"public", U"protected", U"private", U"abstract",
                                              U"final", U"static", U"sealed", U"non-sealed"};
constexpr std::u32string_view kKinds[] = {U"class", U"interface", U"enum", U"@interface"};

// Characters a match can begin with (a modifier's or a kind's first letter).
inline bool may_begin_decl(char32_t c) {
    switch (c) {
        case U'p': case U'a': case U'f': case U's': case U'n': case U'c': case U'i': case U'e': case U'@':
            return true;
        default:
            return false;
    }
}

// The declaration pattern matched at `at` without its leading "\b".
std::optional<DeclMatch> match_body(TextView t, std::size_t at) {
    std::size_t i = at;
    while (true) {
        bool took = false;
        for (std::u32string_view m : kModifiers) {
            if (starts_with_at(t, i, m) && i + m.size() < t.size() && is_ws(t[i + m.size()])) {
                i = skip_ws(t, i + m.size());
                took = true;
                break;
            }
        }
        if (!took) break;
    }
    for (std::u32string_view k : kKinds) {
        if (!starts_with_at(t, i, k)) continue;
        std::size_t j = i + k.size();
        if (j >= t.size() || !is_ws(t[j])) return std::nullopt;
        j = skip_ws(t, j);
        std::size_t e = scan_ident(t, j);
        if (e == j) return std::nullopt;
        return DeclMatch{at, e, Text(k), Text(t.substr(j, e - j))};
    }
    return std::nullopt;
}

}  // namespace

std::optional<DeclMatch> match_class_decl_at(TextView text, std::size_t at) {
    // With `at` as the start of the text, "\b" holds there when a word character begins.
    if (at >= text.size() || !is_word(text[at])) return std::nullopt;
    return match_body(text, at);
}

namespace {

std::optional<DeclMatch> search_decl(TextView text, std::size_t from, std::size_t start_of_text) {
    const std::size_t n = text.size();
    for (std::size_t p = from; p < n; ++p) {
        char32_t c = text[p];
        // Words inside a string, character or text-block literal declare nothing.
        if (c == U'"' || c == U'\'') {
            p = literal_end(text, p, c);
            continue;
        }
        if (!may_begin_decl(c)) continue;
        bool here_word = is_word(c);
        bool before_word = p > start_of_text && is_word(text[p - 1]);
        if (here_word == before_word) continue;
        if (auto m = match_body(text, p)) return m;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DeclMatch> search_class_decl(TextView text, std::size_t from) { return search_decl(text, from, from); }
std::optional<DeclMatch> search_class_decl_in(TextView text, std::size_t from) { return search_decl(text, from, 0); }

std::optional<ClassDecl> complete_class_decl(TextView text, const DeclMatch& m) {
    std::ptrdiff_t open = _find_class_body_open(text, m.name_end);
    if (open < 0) return std::nullopt;
    std::ptrdiff_t close = find_balanced(text, static_cast<std::size_t>(open));
    if (close < 0) return std::nullopt;
    auto [ext, impl] = _split_extends_implements(text.substr(m.name_end, static_cast<std::size_t>(open) - m.name_end));
    return ClassDecl{m.kind, m.name, std::move(ext), std::move(impl), static_cast<std::size_t>(open),
                     static_cast<std::size_t>(close)};
}

std::optional<ClassDecl> find_class_decl(TextView text) {
    std::optional<DeclMatch> m = search_class_decl(text, 0);
    if (!m) return std::nullopt;
    return complete_class_decl(text, *m);
}

std::ptrdiff_t _find_class_body_open(TextView text, std::size_t start) {
    const std::size_t n = text.size();
    std::size_t depth = 0;
    std::size_t i = start;
    while (i < n) {
        char32_t c = text[i];
        if (c == U'"' || c == U'\'') {
            i = literal_end(text, i, c) + 1;
            continue;
        }
        if (c == U'<') ++depth;
        else if (c == U'>') { if (depth > 0) --depth; }
        else if (c == U'{' && depth == 0) return static_cast<std::ptrdiff_t>(i);
        ++i;
    }
    return -1;
}

std::pair<Text, Text> _split_extends_implements(TextView rest) {
    const std::size_t n = rest.size();
    std::size_t depth = 0;
    std::optional<std::size_t> ext_after, impl_at, impl_after;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = rest[i];
        if (c == U'<') {
            ++depth;
            ++i;
            continue;
        }
        if (c == U'>') {
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        if (depth == 0 && (i == 0 || !is_word(rest[i - 1]))) {
            if (starts_with_at(rest, i, U"extends")) {
                ext_after = i + 7;
                i += 7;
                continue;
            }
            if (starts_with_at(rest, i, U"implements")) {
                impl_at = i;
                impl_after = i + 10;
                i += 10;
                continue;
            }
        }
        ++i;
    }
    Text ext, impl;
    if (ext_after) {
        std::size_t stop = impl_at ? *impl_at : n;
        if (stop > *ext_after) ext = Text(strip_view(rest.substr(*ext_after, stop - *ext_after)));
    }
    if (impl_after) impl = Text(strip_view(rest.substr(*impl_after)));
    return {std::move(ext), std::move(impl)};
}

}  // namespace zorvat::ostrel
