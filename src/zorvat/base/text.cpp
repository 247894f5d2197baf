/*
 * Converts UTF-8 text to and from code points, validates it and reports the first fault in the
 * wording of the host's decoder, classifies code points through ICU properties, maps case through
 * one shared ICU case map, and strips, splits, pads and measures strings by code point. Every walk
 * over characters goes through decode_utf8 or next_code_point, so malformed bytes read as U+FFFD
 * everywhere except in to_u32_strict and check_utf8, which reject them. The case map is opened on
 * first use and lives for the rest of the process; its open and close run under LibraryCall.
 */
#include "zorvat/base/text.hpp"
#include "zorvat/base/library_locks.hpp"

#include "zorvat/base/errors.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <climits>
#include <memory>

namespace zorvat::text {

// ---- code points -----------------------------------------------------------

std::u32string to_u32(std::string_view s) {
    // Each malformed sequence becomes one U+FFFD; the byte count is an upper bound on the
    // code-point count, since every code point takes at least one byte.
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
    return out;
}

std::optional<std::u32string> to_u32_strict(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            // A run of ASCII, eight bytes at a time: source files are mostly ASCII.
            std::size_t j = i + 1;
            // The j + 8 <= n test keeps the eight-byte read inside the input; the byte loop after
            // it finishes the tail or finds the byte that stopped the word.
            while (j + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, p + j, 8);
                // Any set high bit means some byte of the word is not ASCII; which one is left to
                // the byte loop.
                if (w & 0x8080808080808080ULL) break;
                j += 8;
            }
            while (j < n && p[j] < 0x80) ++j;
            // Appending unsigned bytes widens each into a char32_t of the same value, which is its
            // code point for ASCII.
            out.append(p + i, p + j);
            i = j;
            continue;
        }
        const std::int32_t cp = decode_utf8(s, i);
        // decode_utf8 has already moved i, but the whole decode is abandoned at the first fault.
        if (cp < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Strict UTF-8 (no surrogates, no overlong forms), as the host decodes it;
// runs of ASCII are passed eight bytes at a time, other characters checked by
// their bytes' ranges without decoding them (a report page is checked whole).
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p < end) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the machine reads them in one step.
        if (end - p >= 16) {
            // movemask gathers the top bit of each of the sixteen bytes, bit k for byte k; zero
            // means all sixteen are ASCII.
            const unsigned high =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
            if (high == 0) {
                p += 16;
                continue;
            }
            // Skips the ASCII bytes before the first byte with its top bit set, then falls into
            // the loop over non-ASCII characters.
            p += std::countr_zero(high);
        } else
#endif
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            const std::uint64_t high = w & 0x8080808080808080ULL;
            if (high == 0) {
                p += 8;
                continue;
            }
            // Straight to the first byte that is not ASCII (one is in these eight).
            if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(high) >> 3;
            else while (*p < 0x80) ++p;
        } else if (*p < 0x80) {
            ++p;
            continue;
        }
        // One character, then the next while it is not ASCII either (a run of CJK text).
        while (p < end && *p >= 0x80) {
            const unsigned b = *p;
            // Most of CJK text: a lead byte with no bound on its second byte
            // (E1-EC, EE, EF), then two continuation bytes read in one step.
            if (b - 0xE1 < 0x0F && b != 0xED && end - p >= 3) {
                std::uint16_t rest;
                std::memcpy(&rest, p + 1, 2);
                if ((rest & 0xC0C0) != 0x8080) return false;
                p += 3;
                continue;
            }
            // C0 and C1 only start over-long two-byte forms, and 80-BF are stray continuation
            // bytes.
            if (b < 0xC2) return false;
            if (b < 0xE0) {
                if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
                p += 2;
            } else if (b < 0xF0) {
                // Only E0 and ED reach here with three bytes left, since other three-byte leads
                // took the fast path; with fewer than three bytes left any three-byte lead fails.
                if (end - p < 3 || (p[2] & 0xC0) != 0x80) return false;
                const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;  // over-long
                const unsigned hi = b == 0xED ? 0x9F : 0xBF;  // surrogates
                if (p[1] < lo || p[1] > hi) return false;
                p += 3;
            } else if (b <= 0xF4) {
                if (end - p < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
                const unsigned lo = b == 0xF0 ? 0x90 : 0x80;  // over-long
                const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF
                if (p[1] < lo || p[1] > hi) return false;
                p += 4;
            } else {
                // F5-FF never start a character.
                return false;
            }
        }
    }
    return true;
}

// Copies each valid stretch, writes one U+FFFD per fault and drops the fault's bytes. Taking at
// least start + 1 bytes always makes progress; each call to find_utf8_fault scans only what is
// left.
std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    while (auto fault = find_utf8_fault(s)) {
        out.append(s.substr(0, fault->start));
        out.append("\xEF\xBF\xBD");  // U+FFFD
        s.remove_prefix(std::max(fault->end, fault->start + 1));
    }
    out.append(s);
    return out;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        // A malformed sequence leaves i past its longest valid start, which becomes the fault's
        // end.
        if (decode_utf8(s, i) >= 0) continue;
        // Like the host, the fault covers the lead byte and the valid
        // continuation bytes before the bad one (or before the end).
        const auto c = static_cast<unsigned char>(s[start]);
        // A bad lead byte is a fault of that one byte, whatever follows it.
        if (c < 0xC2 || c > 0xF4) return Utf8Fault{start, start + 1, "invalid start byte"};
        // The decoder ran into the end of input: "\xE4\xB8" at the end gives bytes 0-1, unexpected
        // end of data. Otherwise "\xE4\x41" stops at the 0x41 and gives byte 0, invalid
        // continuation byte.
        if (i == s.size()) return Utf8Fault{start, i, "unexpected end of data"};
        return Utf8Fault{start, i, "invalid continuation byte"};
    }
    return std::nullopt;
}

std::string utf8_fault_message(std::string_view s, const Utf8Fault& f) {
    static const char* kHex = "0123456789abcdef";
    std::string out = "'utf-8' codec can't decode ";
    // One byte is named in lowercase hex ("byte 0xff in position 3"); a longer span is given with
    // an inclusive end, so {3, 5} reads "bytes in position 3-4".
    if (f.end - f.start <= 1) {
        const auto c = static_cast<unsigned char>(s[f.start]);
        out += "byte 0x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        out += " in position " + std::to_string(f.start);
    } else {
        out += "bytes in position " + std::to_string(f.start) + "-" + std::to_string(f.end - 1);
    }
    out += ": ";
    out += f.reason;
    return out;
}

void check_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return;  // the fast scan first: most text is valid
    if (auto f = find_utf8_fault(s))
        throw UnicodeDecodeError(utf8_fault_message(s, *f), "utf-8", std::string(s), f->start, f->end, f->reason);
}

namespace {

int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

int numeric_type(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
}

bool has(char32_t c, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(c), p); }

}  // namespace

bool is_space(char32_t c) {
    // ASCII whitespace is space, 09-0D and the four separators 1C-1F; other code points count when
    // they are in category Zs or have bidi class WS, B or S.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (category(c) == U_SPACE_SEPARATOR) return true;
    auto d = u_charDirection(static_cast<UChar32>(c));
    return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

bool is_linebreak(char32_t c) {
    switch (c) {
        // The line boundaries of splitlines; a CR followed by LF is joined into one break by
        // splitlines itself.
        case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

bool is_decimal(char32_t c) { return numeric_type(c) == U_NT_DECIMAL; }

bool is_digit(char32_t c) {
    int t = numeric_type(c);
    // Digits are decimal digits plus other digits such as superscripts; numeric widens this to any
    // numeric type.
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t c) { return numeric_type(c) != U_NT_NONE; }

bool is_alpha(char32_t c) {
    switch (category(c)) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER: case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }

bool is_printable(char32_t c) {
    // Space is the only separator counted as printable.
    if (c == ' ') return true;
    switch (category(c)) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

bool is_cased(char32_t c) { return has(c, UCHAR_CASED); }
bool is_lower(char32_t c) { return has(c, UCHAR_LOWERCASE); }
bool is_upper(char32_t c) { return has(c, UCHAR_UPPERCASE); }
bool is_title(char32_t c) { return category(c) == U_TITLECASE_LETTER; }

// ---- case ------------------------------------------------------------------

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const {
        // ucasemap_close must run under the same lock as ucasemap_open.
        LibraryCall call;  // ICU's global lock (C58)
        ucasemap_close(m);
    }
};

// The root locale: no Turkish or Lithuanian tailoring, as Python.
const UCaseMap* root_case_map() {
    // The unique_ptr is allocated once and never deleted, so the map is never closed. If opening
    // fails the exception leaves the static uninitialised and the next call tries again; m
    // releases whatever was opened.
    static const std::unique_ptr<UCaseMap, CaseMapCloser>& map = *new std::unique_ptr<UCaseMap, CaseMapCloser>([] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> m([&] {
            LibraryCall call;  // ICU's global lock (C58)
            return ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
        }());
        if (U_FAILURE(err)) throw RuntimeError(std::string("ICU case map: ") + u_errorName(err));
        return m;
    }());
    return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, Utf8CaseFn fn) {
    // The bound keeps the input and the first buffer of 1.5 times its size within the int32_t
    // lengths that ICU takes.
    if (s.size() > INT32_MAX / 4) throw ValueError("string too long for case mapping");
    const UCaseMap* map = root_case_map();
    // Half again as many bytes as the input, plus slack, is a first guess that a second pass
    // replaces when it is too small.
    std::string out(s.size() + s.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                       static_cast<int32_t>(s.size()), &err);
        // ICU reports the length it needs in n; the buffer is sized to exactly that and the call
        // repeated once.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) throw ValueError(std::string("case mapping failed: ") + u_errorName(err));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // Only reached when the second pass also overflows.
    throw RuntimeError("case mapping did not converge");
}

// Wraps the fold call so it fits Utf8CaseFn; the case map's options (U_FOLD_CASE_DEFAULT) choose
// the fold.
int32_t fold_fn(const UCaseMap* m, char* d, int32_t cap, const char* s, int32_t n, UErrorCode* e) {
    return ucasemap_utf8FoldCase(m, d, cap, s, n, e);
}

}  // namespace

std::string lower(std::string_view s) {
    // All-ASCII text is mapped by hand without ICU, since the root locale maps A-Z and a-z only to
    // each other.
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(s);
    return map_case(s, ucasemap_utf8ToLower);
}

std::string upper(std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_upper(s);
    return map_case(s, ucasemap_utf8ToUpper);
}

// Folding has no ASCII shortcut and always goes through ICU.
std::string casefold(std::string_view s) { return map_case(s, fold_fn); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- whole-string predicates -------------------------------------------------

namespace {

template <class Pred>
bool all_nonempty(std::string_view s, Pred pred) {
    // An empty string is false for every whole-string test built on this.
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();)
        if (!pred(next_code_point(s, i))) return false;
    return true;
}

}  // namespace

bool isdigit(std::string_view s) { return all_nonempty(s, is_digit); }
bool isdecimal(std::string_view s) { return all_nonempty(s, is_decimal); }
bool isnumeric(std::string_view s) { return all_nonempty(s, is_numeric); }
bool isalnum(std::string_view s) { return all_nonempty(s, is_alnum); }
bool isalpha(std::string_view s) { return all_nonempty(s, is_alpha); }
bool isspace(std::string_view s) { return all_nonempty(s, is_space); }

bool isprintable(std::string_view s) {
    // Unlike the other tests, an empty string is printable; so is any string of printable code
    // points.
    for (std::size_t i = 0; i < s.size();)
        if (!is_printable(next_code_point(s, i))) return false;
    return true;
}

bool isascii(std::string_view s) {
    // Empty input is ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// At least one cased character, and none of the opposite case or title case.
bool islower(std::string_view s) {
    bool cased = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        // Upper-case or title-case code points fail at once; "abc1" is lower, while "1" and "aB"
        // are not.
        if (is_upper(c) || is_title(c)) return false;
        if (!cased && is_lower(c)) cased = true;
    }
    return cased;
}

bool isupper(std::string_view s) {
    bool cased = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (is_lower(c) || is_title(c)) return false;
        if (!cased && is_upper(c)) cased = true;
    }
    return cased;
}

// ---- strip / split -----------------------------------------------------------

namespace {

// Byte offset just before the code point that ends at `end`.
std::size_t prev_boundary(std::string_view s, std::size_t end) {
    // Steps back over at most three continuation bytes and never below offset 0. For "é" (C3 A9)
    // with end 2 it returns 0. Precondition: end > 0.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

template <class Pred>
std::string_view strip_view(std::string_view s, bool left, bool right, Pred pred) {
    std::size_t b = 0, e = s.size();
    if (left) {
        while (b < e) {
            std::size_t next = b;
            if (!pred(next_code_point(s, next))) break;
            b = next;
        }
    }
    if (right) {
        while (e > b) {
            std::size_t start = prev_boundary(s, e);
            std::size_t tmp = start;
            if (!pred(next_code_point(s, tmp))) break;
            e = start;
        }
    }
    return s.substr(b, e - b);
}

struct InSet {
    std::u32string set;
    // A linear search of the decoded chars; a malformed byte in chars is U+FFFD and so matches
    // malformed bytes in s.
    bool operator()(char32_t c) const { return set.find(c) != std::u32string::npos; }
};

}  // namespace

std::string strip(std::string_view s) { return std::string(strip_view(s, true, true, is_space)); }
std::string lstrip(std::string_view s) { return std::string(strip_view(s, true, false, is_space)); }
std::string rstrip(std::string_view s) { return std::string(strip_view(s, false, true, is_space)); }

std::string strip(std::string_view s, std::string_view chars) {
    return std::string(strip_view(s, true, true, InSet{to_u32(chars)}));
}
std::string lstrip(std::string_view s, std::string_view chars) {
    return std::string(strip_view(s, true, false, InSet{to_u32(chars)}));
}
std::string rstrip(std::string_view s, std::string_view chars) {
    return std::string(strip_view(s, false, true, InSet{to_u32(chars)}));
}

std::vector<std::string> split(std::string_view s) { return split_whitespace(s, -1); }

// A negative maxsplit means no limit. "  a b  c  " with maxsplit 1 gives "a" and "b  c  ": leading
// whitespace is skipped, the rest keeps its trailing spaces.
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size()) {
            std::size_t next = i;
            if (!is_space(next_code_point(s, next))) break;
            i = next;
        }
    };
    while (true) {
        skip_space();
        if (i >= s.size()) break;
        // With maxsplit 0, the whole input after its leading whitespace is the one piece.
        if (maxsplit >= 0 && static_cast<int>(out.size()) == maxsplit) {
            // The rest, with trailing whitespace kept, is the last piece.
            out.emplace_back(s.substr(i));
            break;
        }
        std::size_t start = i;
        while (i < s.size()) {
            std::size_t next = i;
            if (is_space(next_code_point(s, next))) break;
            i = next;
        }
        out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> rsplit_whitespace(std::string_view s, int maxsplit) {
    std::vector<std::string> out;
    std::size_t e = s.size();
    // Sets start to the boundary before end and tests the code point that begins there.
    auto space_before = [&](std::size_t end, std::size_t& start) {
        start = prev_boundary(s, end);
        std::size_t tmp = start;
        return is_space(next_code_point(s, tmp));
    };
    while (true) {
        std::size_t start;
        while (e > 0 && space_before(e, start)) e = start;
        if (e == 0) break;
        // " a b c" with maxsplit 1 gives " a b" and "c": the leftover head keeps its leading
        // whitespace.
        if (maxsplit >= 0 && static_cast<int>(out.size()) == maxsplit) {
            out.emplace_back(s.substr(0, e));
            break;
        }
        std::size_t b = e;
        while (b > 0 && !space_before(b, start)) b = start;
        out.emplace_back(s.substr(b, e - b));
        e = b;
    }
    // Pieces are gathered from the end backwards and put in order at the end.
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> out;
    std::size_t start = 0;
    // maxsplit counts separators consumed; the final piece is always added, so "" gives [""] and
    // "a,,b" on "," gives "a", "", "b".
    while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) break;
        out.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> out;
    std::size_t end = s.size();
    while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
        // No room for a separator in what is left.
        if (end < sep.size()) break;
        // Finds the last separator that lies wholly before end: rsplit("a,b,c", ",", 1) gives
        // "a,b" and "c".
        std::size_t at = s.substr(0, end).rfind(sep);
        if (at == std::string_view::npos) break;
        out.emplace_back(s.substr(at + sep.size(), end - at - sep.size()));
        end = at;
    }
    out.emplace_back(s.substr(0, end));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    std::size_t i = 0, start = 0;
    while (i < s.size()) {
        std::size_t next = i;
        char32_t c = next_code_point(s, next);
        if (!is_linebreak(c)) {
            i = next;
            continue;
        }
        std::size_t eol = next;
        // CR LF is one break, kept whole with keepends.
        if (c == '\r' && eol < s.size() && s[eol] == '\n') ++eol;
        out.emplace_back(s.substr(start, (keepends ? eol : i) - start));
        start = i = eol;
    }
    // A trailing break adds no empty last piece: "a\r\nb\n" gives "a", "b", and an empty input
    // gives none.
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

// ---- widths ------------------------------------------------------------------

// Every byte but a continuation byte (0x80-0xBF) starts a character. A page
// preview counts whole bodies: sixteen bytes at a time where the machine
// compares them in one step, summed in byte counters 255 steps at a time.
std::size_t length(std::string_view s) {
    std::size_t n = 0, i = 0;
#if defined(__SSE2__)
    // Compared as signed bytes, continuation bytes are -128 to -65; ASCII and lead bytes are above
    // -65.
    const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));  // -65: bytes above it start one
    while (s.size() - i >= 16) {
        __m128i counts = _mm_setzero_si128();
        // At most 255 blocks per pass, so no byte counter can pass 255 and wrap.
        const std::size_t steps = std::min<std::size_t>((s.size() - i) / 16, 255);
        for (std::size_t k = 0; k < steps; ++k, i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            // cmpgt yields -1 in each lane that starts a character, so subtracting adds one to
            // that lane's counter.
            counts = _mm_sub_epi8(counts, _mm_cmpgt_epi8(bytes, last_continuation));
        }
        // Summing absolute differences against zero adds each half's eight counters into its
        // 64-bit lane; lane 1 is read at 16-bit element 4.
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    // The bytes left over, and the whole input without SSE2.
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

std::string pad(std::string_view s, std::size_t left, std::size_t right, char32_t fill) {
    std::string f;
    // The fill is encoded once and repeated, so a non-ASCII fill costs its full byte length per
    // position.
    append_utf8(f, fill);
    std::string out;
    out.reserve(s.size() + (left + right) * f.size());
    for (std::size_t i = 0; i < left; ++i) out += f;
    out += s;
    for (std::size_t i = 0; i < right; ++i) out += f;
    return out;
}

}  // namespace

std::string ljust(std::string_view s, std::size_t width, char32_t fill) {
    std::size_t n = length(s);
    // Width is counted in code points, not bytes; a string already as wide is returned unchanged.
    return n >= width ? std::string(s) : pad(s, 0, width - n, fill);
}

std::string rjust(std::string_view s, std::size_t width, char32_t fill) {
    std::size_t n = length(s);
    return n >= width ? std::string(s) : pad(s, width - n, 0, fill);
}

std::string center(std::string_view s, std::size_t width, char32_t fill) {
    std::size_t n = length(s);
    if (n >= width) return std::string(s);
    std::size_t marg = width - n;
    // The extra fill goes left only when both the margin and the width are odd: "ab" centred in 5
    // has a margin of 3 and gets two fills on the left and one on the right, while "a" in 4 gets
    // one left and two right.
    std::size_t left = marg / 2 + (marg & width & 1);
    return pad(s, left, marg - left, fill);
}

std::string_view prefix_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0, k = 0;
    while (k < n && i < s.size()) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes are sixteen characters: taken in one step (a preview cuts every body).
        if (n - k >= 16 && s.size() - i >= 16 &&
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
            i += 16;
            k += 16;
            continue;
        }
#endif
        // Advances over one code point; a malformed sequence counts as one.
        next_code_point(s, i);
        ++k;
    }
    return s.substr(0, i);
}

std::size_t code_point_index(std::string_view s, std::size_t byte_offset) {
    // An offset past the end is clamped to the end; the result counts the lead bytes before the
    // offset.
    return length(s.substr(0, std::min(byte_offset, s.size())));
}

}  // namespace zorvat::text
