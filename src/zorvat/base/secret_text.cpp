#include "zorvat/base/secret_text.hpp"

#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secret_shapes.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvat::secrets {

namespace {

constexpr std::size_t kMaxName = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool name_start(char c) { return alnum(c) || c == '_'; }
// "%" for a name sent percent-encoded (user%5Bpassword%5D), judged decoded.
constexpr detail::CharSet kNameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.[]%");
bool name_char(char c) { return kNameChars(c); }

// is_secret_sent_name for the names the step reads back from a mark, with the answers for short
// names kept in front: a body's attribute and parameter names (`class=`, `href=`) come back in
// every tag. A name of up to 16 bytes is kept whole in its size and first and last eight bytes,
// so a place is found and compared without a loop over the name; one place per name, taken by
// the last name that needed it. Kept per thread, and fetched once per text.
class NameAnswers {
public:
    // `readable_to`: how far past the name its text may be read, so a short name is taken in one
    // load where eight bytes are there.
    bool secret(std::string_view name, const char* readable_to = nullptr) {
        const std::size_t n = name.size();
        if (n == 0 || n > 16) return is_secret_sent_name(name);
        std::uint64_t head = 0, tail = 0;
        if (n >= 8) {
            std::memcpy(&head, name.data(), 8);
            std::memcpy(&tail, name.data() + n - 8, 8);
        } else if (std::endian::native == std::endian::little && readable_to != nullptr &&
                   readable_to - name.data() >= 8) {
            std::memcpy(&head, name.data(), 8);
            head &= (std::uint64_t{1} << (8 * n)) - 1;
        } else {
            std::memcpy(&head, name.data(), n);
        }
        Slot& slot = slots_[((head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ n) >> 56];
        if (slot.size == n && slot.head == head && slot.tail == tail) return slot.secret;
        slot = Slot{head, tail, static_cast<unsigned char>(n), is_secret_sent_name(name)};
        return slot.secret;
    }

private:
    struct Slot {
        std::uint64_t head = 0, tail = 0;
        unsigned char size = 0;  // 0: none
        bool secret = false;
    };
    std::array<Slot, 256> slots_{};
};

NameAnswers& name_answers() {
    thread_local NameAnswers answers;
    return answers;
}

// Values that cannot carry a secret, as secrets::worth_masking sees them.
bool plain_word(std::string_view v) {
    return v.empty() || v == kMasked || v == "true" || v == "false" || v == "null" || v == "True" ||
           v == "False" || v == "None";
}

// The end of the map or list opening at `at`, past its closing bracket. A
// text that ends first, or a bracket that closes another kind, ends it there:
// every value is read once, so brackets never closed cost their length once.
std::size_t bracket_end(std::string_view t, std::size_t at) {
    std::vector<char> open{t[at]};
    for (std::size_t p = at + 1; p < t.size(); ++p) {
        const char c = t[p];
        if (is_quote(c)) {
            const std::size_t e = detail::quoted_end(t, p);
            // A quote left open ends with its line.
            if (e == std::string_view::npos) p = std::min(t.find('\n', p), t.size()) - 1;
            else p = e - 1;
        } else if (c == '{' || c == '[') {
            open.push_back(c);
        } else if (c == '}' || c == ']') {
            if ((c == '}') != (open.back() == '{')) return p;
            open.pop_back();
            if (open.empty()) return p + 1;
        }
    }
    return t.size();
}

// The leaves of a map or list masked whole: each is learned as the value it is.
void note_masked_leaves(std::string_view t) {
    if (!learning()) return;
    std::string ignored;
    detail::append_masked_json_value(ignored, t, 0);
}

std::size_t line_end(std::string_view t, std::size_t at) {
    const std::size_t nl = t.find_first_of("\r\n", at);
    return nl == std::string_view::npos ? t.size() : nl;
}

// Writes the value of a secret key that starts at `at` masked and returns
// where the text goes on. `stops` ends a bare value.
std::size_t put_masked_value(std::string& out, std::string_view t, std::size_t at, std::string_view stops) {
    if (at >= t.size()) return at;
    const bool escaped_quote = t[at] == '\\' && at + 1 < t.size() && is_quote(t[at + 1]);
    if (is_quote(t[at]) || escaped_quote) {
        const std::size_t open = escaped_quote ? 2 : 1;
        const std::size_t e = detail::quoted_end(t, at);
        if (e == std::string_view::npos) {  // cut off: nothing of it is shown
            note_masked(t.substr(at + open, line_end(t, at) - at - open));
            out.append(t.substr(at, open));
            out.append(kMasked);
            return line_end(t, at);
        }
        if (e - at == 2 * open) {  // an empty text
            out.append(t.substr(at, e - at));
            return e;
        }
        note_masked(t.substr(at + open, e - at - 2 * open));
        out.append(t.substr(at, open));
        out.append(kMasked);
        out.append(t.substr(e - open, open));
        return e;
    }
    if (t[at] == '{' || t[at] == '[') {
        const std::size_t end = bracket_end(t, at);
        note_masked_leaves(t.substr(at, end - at));
        out.append(kMasked);
        return end;
    }
    std::size_t e = at;
    while (e < t.size() && stops.find(t[e]) == std::string_view::npos) ++e;
    std::size_t shown_end = e;
    while (shown_end > at && is_blank(t[shown_end - 1])) --shown_end;
    const std::string_view v = t.substr(at, shown_end - at);
    if (plain_word(v)) {
        out.append(v);
    } else {
        note_masked(v);
        out.append(kMasked);
    }
    out.append(t.substr(shown_end, e - shown_end));
    return e;
}

// "name": or 'name': (or \"name\": in an encoded text) at `at`: the name and
// where its value starts.
struct QuotedKey {
    std::string_view name;
    std::size_t value_at;
};

std::optional<QuotedKey> quoted_key(std::string_view t, std::size_t at) {
    const bool escaped = at > 0 && t[at - 1] == '\\';
    const char q = t[at];
    const std::size_t begin = at + 1;
    std::size_t p = begin;
    while (p < t.size() && p - begin <= kMaxName && t[p] != q && t[p] != '\n' && t[p] != '\\' && !is_quote(t[p])) ++p;
    if (p >= t.size() || p == begin || p - begin > kMaxName) return std::nullopt;
    const std::size_t end = p;
    if (escaped) {
        if (t[p] != '\\' || p + 1 >= t.size() || t[p + 1] != q) return std::nullopt;
        p += 2;
    } else {
        if (t[p] != q) return std::nullopt;
        ++p;
    }
    while (p < t.size() && is_blank(t[p])) ++p;
    // `'name': value`, or a hash's `'name' => value` (Perl, PHP, Ruby).
    if (p < t.size() && t[p] == ':') ++p;
    else if (p + 1 < t.size() && t[p] == '=' && t[p + 1] == '>') p += 2;
    else return std::nullopt;
    while (p < t.size() && is_blank(t[p])) ++p;
    return QuotedKey{t.substr(begin, end - begin), p};
}

// What may stand before a line's first name: blanks, list marks, quotes.
bool line_mark(char c) { return is_blank(c) || c == '-' || c == '>' || c == '*' || is_quote(c); }

// Whether only blanks, list marks, quotes or pytest's "E" marker stand before
// `at` on its line: a `name: value` there is a header or YAML line.
bool first_on_line(std::string_view t, std::size_t at) {
    // Walked back over the marks only, so a long line of pairs costs no walk to its start.
    auto line_start = [&](std::size_t p) { return p == 0 || t[p - 1] == '\n' || t[p - 1] == '\r'; };
    std::size_t p = at;
    while (!line_start(p) && line_mark(t[p - 1])) --p;
    if (line_start(p)) return true;
    return t[p - 1] == 'E' && line_start(p - 1) && p < at && is_blank(t[p]);
}

// Every form the rule masks needs one of these: a text without them is shown as it is.
bool may_hold_secret(std::string_view t) {
    static constexpr detail::CharSet kMarks(":=.<");
    return kMarks.find_in(t) != std::string_view::npos;
}

}  // namespace

namespace {

// The pairs joined by "&" around a place of a text, and whether they are an OAuth
// authorization response (`code` with `state`, D52): the last run read, so that
// a run of many pairs is read once.
struct PairsSeen {
    std::size_t begin = 0, end = 0;
    bool authorization = false;
};

// Whether the name at [i, name_end) is `code` in an authorization response.
bool authorization_code_at(std::string_view t, std::size_t i, std::size_t name_end, PairsSeen& seen) {
    if (name_end - i != 4) return false;
    for (std::size_t k = 0; k < 4; ++k)
        if ((t[i + k] | 0x20) != "code"[k]) return false;
    if (i < seen.begin || i >= seen.end) {
        static constexpr detail::CharSet kRunEnds(" \t\r\n\"'<>?#,;()[]{}");
        std::size_t b = i, e = i;
        while (b > 0 && !kRunEnds(t[b - 1])) --b;
        while (e < t.size() && !kRunEnds(t[e])) ++e;
        seen = {b, e, authorization_response(t.substr(b, e - b))};
    }
    return seen.authorization;
}

// Whether the value of `name = value` (blanks around "=", no quotes) opening a
// line reads as code, not as a setting's value: a call, an index, an object's
// repr (`password = env["password"]`, `token = <generator ...>`), a member
// (`secret = settings.SECRET_KEY`), a comparison.
bool reads_as_code(std::string_view t, std::size_t v) {
    const std::string_view value = t.substr(v, line_end(t, v) - v);
    if (value.empty() || value.front() == '<' || value.front() == '=') return true;
    if (value.find_first_of("([") != std::string_view::npos) return true;
    // identifier.identifier...: a member, never a secret's text (a JWT is the JWT pass's).
    std::size_t p = 0, dots = 0;
    while (p < value.size() && name_start(value[p])) {
        while (p < value.size() && name_start(value[p])) ++p;
        if (p + 1 < value.size() && value[p] == '.' && name_start(value[p + 1])) {
            ++dots;
            ++p;
        } else {
            break;
        }
    }
    while (p < value.size() && is_blank(value[p])) ++p;
    return dots > 0 && p == value.size() && !(value[0] >= '0' && value[0] <= '9');
}

// The label of a line whose first separator is ":" and that starts at `at`
// (only marks before it): several words (`Client Secret: x`, `Admin password:
// 123456`, a header's `X-Api-Key:` after a word). Where the label is a secret
// name, where its value starts; npos otherwise.
std::size_t labelled_value(std::string_view t, std::size_t at) {
    // Looked for within a name's length only, so a text of many lines without a colon is read once.
    const std::size_t colon = t.substr(0, std::min(t.size(), at + kMaxName + 1)).find(':', at);
    if (colon == std::string_view::npos || t.substr(at, colon - at).find_first_of("\r\n") != std::string_view::npos)
        return std::string_view::npos;
    const std::string_view label = t.substr(at, colon - at);
    if (label.find_first_of("=(){}<>\"'") != std::string_view::npos) return std::string_view::npos;
    if (label.find_first_of(" \t") == std::string_view::npos) return std::string_view::npos;  // one word: the name rule's
    if (colon + 1 < t.size() && t[colon + 1] == '/') return std::string_view::npos;          // a URL's scheme
    std::string_view name = label;
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    if (name.empty() || !is_secret_sent_name(name)) return std::string_view::npos;
    std::size_t v = colon + 1;
    while (v < t.size() && is_blank(t[v])) ++v;
    // A label's value is one word; words going on after it are prose (`wrong password: 401 for user admin`).
    std::size_t e = line_end(t, v);
    while (e > v && is_blank(t[e - 1])) --e;
    if (std::find_if(t.begin() + v, t.begin() + e, is_blank) != t.begin() + e) return std::string_view::npos;
    return v;
}

// The first byte from `from` that can end a name the rule reads or open a quoted key (one of
// `' \ = : \r \n`), or npos: sixteen bytes at a time where the machine compares them in one step.
// A ":" acts only before "//" (a name before any other acts where it opens its line, and is read
// from there): those of markup's prefixed names (`soap:Body`) are passed over with the bytes
// around them, though the last bytes of a text may still return one.
std::size_t next_mark(std::string_view t, std::size_t from) {
    static constexpr detail::CharSet kMarks("'\\=:\r\n");
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('\''), slash = _mm_set1_epi8('\\'), equals = _mm_set1_epi8('='),
                  colon = _mm_set1_epi8(':'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                  solidus = _mm_set1_epi8('/');
    for (; i + 17 <= t.size(); i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + 1));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)),
                         _mm_or_si128(_mm_cmpeq_epi8(b, equals),
                                      _mm_and_si128(_mm_cmpeq_epi8(b, colon), _mm_cmpeq_epi8(next, solidus)))),
            _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(hit)))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    return kMarks.find_in(t, i);
}

// The own step of every reader: quoted keys, `name=value`, `name: value` lines.
//
// A name acts only where a mark follows it (`=`, `:`, after blanks) or where it opens its
// line (a label, a setting), and a key only at its quote: the step goes from mark to mark
// and from line to line, and reads a name back from the mark that ends it. A name is a run
// of name characters that starts with a letter, a digit or "_" after no name character; a
// run that starts otherwise (`-x=1`) opens no name, and no name reaches back before what
// the step has masked or passed over.
std::string text_rule_step(std::string_view t) {
    // The text is copied where the rule changes it and at the end, never name by name.
    std::string out;
    std::size_t copied = 0;
    auto copy_to = [&](std::size_t to) {
        if (out.empty()) out.reserve(t.size());
        out.append(t.substr(copied, to - copied));
        copied = to;
    };
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t encoded_checked_to = kNone;
    std::size_t value_from = 0, value_to = 0;  // the last form value read, its text up to its end
    PairsSeen pairs_seen;
    NameAnswers& names = name_answers();
    const auto secret_name = [&](std::string_view name) { return names.secret(name, t.data() + t.size()); };
    // Where a bare value ends; a path parameter also ends where its path does (`;jsessionid=...?tab=2`).
    static constexpr std::string_view kStops = "&,;)}]'\"<> \t\r\n", kPathStops = "&,;)}]'\"<> \t\r\n?#";
    static constexpr detail::CharSet kValueStops(kStops);
    const auto beyond_ascii = [](char b) { return static_cast<unsigned char>(b) >= 0x80; };
    const auto name_unit_at = [&](std::size_t at) -> std::size_t {
        if (name_char(t[at])) return 1;
        return beyond_ascii(t[at]) ? detail::letter_at(t, at) : 0;
    };
    const auto name_unit_before = [&](std::size_t at) -> std::size_t {
        if (name_char(t[at - 1])) return 1;
        return beyond_ascii(t[at - 1]) ? detail::letter_before(t, at) : 0;
    };
    std::size_t floor = 0;  // what was masked or passed over ends here
    // Whether a name starts at `s`: a letter, a digit or "_", after no name character.
    const auto starts_name = [&](std::size_t s) {
        if (s < floor || s >= t.size()) return false;
        if (!(name_start(t[s]) || (beyond_ascii(t[s]) && detail::letter_at(t, s)))) return false;
        return s == 0 || !name_unit_before(s);
    };

    // What the name [s, end) does with what follows it: where the step goes on when it
    // masked or passed over something, npos when it did nothing.
    const auto act = [&](std::size_t s, std::size_t end) -> std::size_t {
        const std::string_view name = t.substr(s, end - s);
        // A URL is the URL pass's: it keeps what the URL's parts are (path parameters, query, fragment).
        if (end + 2 < t.size() && t[end] == ':' && t[end + 1] == '/' && t[end + 2] == '/') return detail::url_end(t, end);
        std::size_t p = end;
        while (p < t.size() && is_blank(t[p])) ++p;
        const bool spaced = p > end;
        // A line opened by a label of several words before its first ":" (D61).
        if (p < t.size() && p > end && first_on_line(t, s)) {
            if (const std::size_t v = labelled_value(t, s); v != kNone) {
                copy_to(v);
                return copied = put_masked_value(out, t, v, "\r\n");
            }
        }
        if (p >= t.size() || (t[p] != '=' && t[p] != ':')) return kNone;
        // A hash's `name => value` (D61).
        if (p + 1 < t.size() && t[p] == '=' && t[p + 1] == '>' && name.size() <= kMaxName && secret_name(name)) {
            std::size_t v = p + 2;
            while (v < t.size() && is_blank(t[v])) ++v;
            copy_to(v);
            return copied = put_masked_value(out, t, v, kStops);
        }
        if (t[p] == '=' && (p + 1 >= t.size() || t[p + 1] != '=') && name.size() <= kMaxName &&
            (secret_name(name) || (!spaced && authorization_code_at(t, s, end, pairs_seen)))) {
            std::size_t v = p + 1;
            while (v < t.size() && is_blank(t[v])) ++v;
            const bool quoted = v < t.size() && (is_quote(t[v]) || (t[v] == '\\' && v + 1 < t.size() && is_quote(t[v + 1])));
            // `password = env["password"]` is code; only `k=v` or a quoted literal is a value.
            if (quoted || (!spaced && v == p + 1)) {
                copy_to(v);
                // A path parameter (`/list;jsessionid=...?tab=2`) ends where the path does.
                const bool path_parameter = s > 0 && t[s - 1] == ';' && s > 1 && t[s - 2] != ' ';
                return copied = put_masked_value(out, t, v, path_parameter ? kPathStops : kStops);
            }
            // A setting's line (`password = hunter2`, INI, properties): its value to the line's end,
            // unless it reads as code (D61).
            if (first_on_line(t, s) && !reads_as_code(t, v)) {
                copy_to(v);
                return copied = put_masked_value(out, t, v, "\r\n");
            }
        } else if (p == end && t[p] == '=' && name.size() <= kMaxName) {
            // A form value can carry encoded text with pairs of its own (data=%7B%22password%22...).
            // A value read whole is not read again for each pair inside it (a=b=c=...%41).
            std::size_t v = p + 1;
            if (v > value_from && v < value_to) v = value_to;
            while (v < t.size() && !kValueStops(t[v])) ++v;
            value_from = p + 1;
            value_to = v;
            const std::string_view value = t.substr(p + 1, v - p - 1);
            if (v != encoded_checked_to && value.find('%') != std::string_view::npos) {
                std::string shown = mask_encoded(value);
                if (shown != value) {
                    copy_to(p + 1);
                    out.append(shown);
                    return copied = v;
                }
                encoded_checked_to = v;
            }
        } else if (p == end && t[p] == ':' && (p + 1 >= t.size() || t[p + 1] != '/') && name.size() <= kMaxName &&
                   first_on_line(t, s) && secret_name(name)) {
            std::size_t v = p + 1;
            while (v < t.size() && is_blank(t[v])) ++v;
            copy_to(v);
            return copied = put_masked_value(out, t, v, "\r\n");
        }
        return kNone;
    };

    // The names that may open a line: its first after the line's marks, and after pytest's
    // "E" marker the first after it (as first_on_line reads a line).
    std::size_t line_names[2];
    std::size_t line_name_count = 0, line_name_next = 0;
    const auto line_starts_at = [&](std::size_t ls) {
        auto after_marks = [&](std::size_t p) {
            while (p < t.size() && line_mark(t[p])) ++p;
            return p;
        };
        line_name_count = line_name_next = 0;
        line_names[line_name_count++] = after_marks(ls);
        if (ls + 1 < t.size() && t[ls] == 'E' && is_blank(t[ls + 1])) line_names[line_name_count++] = after_marks(ls + 1);
    };
    // The quote at `q` opens a key in single quotes or an escaped one (a key in double quotes was
    // judged with its value by the quoted pairs pass, which keeps a map's keys).
    const auto quote_at = [&](std::size_t q) -> std::size_t {
        if (auto key = quoted_key(t, q); key && secret_name(key->name)) {
            copy_to(key->value_at);
            return copied = put_masked_value(out, t, key->value_at, ",}]) \t\r\n");
        }
        return kNone;
    };
    std::size_t i = 0;
    // The step goes on from `to`, past what it masked or passed over.
    const auto go_on_from = [&](std::size_t to) {
        i = floor = to;
        while (line_name_next < line_name_count && line_names[line_name_next] < to) ++line_name_next;
        if (to > 0 && to < t.size() && (t[to - 1] == '\n' || t[to - 1] == '\r')) line_starts_at(to);
    };
    line_starts_at(0);
    while (i < t.size()) {
        // An escaped quote just past what was masked: its backslash is behind the marks read.
        if (i == floor && i > 0 && t[i] == '"' && t[i - 1] == '\\') {
            if (const std::size_t to = quote_at(i); to != kNone) {
                go_on_from(to);
                continue;
            }
        }
        const std::size_t m = next_mark(t, i);
        // A name that opens a line, before the next mark.
        if (line_name_next < line_name_count && (m == kNone || line_names[line_name_next] < m)) {
            const std::size_t s = line_names[line_name_next++];
            if (!starts_name(s)) continue;
            std::size_t end = s;
            while (end < t.size())
                if (const std::size_t unit = name_unit_at(end)) end += unit;
                else break;
            if (const std::size_t to = act(s, end); to != kNone) go_on_from(to);
            else i = floor = end;  // the name was read whole: the mark after it ends no other
            continue;
        }
        if (m == kNone) break;
        const char c = t[m];
        if (c == '\n' || c == '\r') {
            i = m + 1;
            line_starts_at(i);
            continue;
        }
        if (c == '\'' || (c == '\\' && m + 1 < t.size() && t[m + 1] == '"')) {
            const std::size_t q = c == '\'' ? m : m + 1;
            if (const std::size_t to = quote_at(q); to != kNone) go_on_from(to);
            else i = q + 1;
            continue;
        }
        if (c == '\\') {
            i = m + 1;
            continue;
        }
        // A name before a ":" that opens no URL acts only where it opens its line, and such a
        // name was read from the line's start: the mark is passed over.
        if (c == ':' && !(m + 2 < t.size() && t[m + 1] == '/' && t[m + 2] == '/')) {
            i = m + 1;
            continue;
        }
        // "=" or "://": the name before it, across blanks.
        std::size_t end = m;
        while (end > floor && is_blank(t[end - 1])) --end;
        std::size_t s = end;
        while (s > floor)
            if (const std::size_t unit = name_unit_before(s)) s -= unit;
            else break;
        if (s < end && starts_name(s)) {
            // `name="...` (markup's attributes, most of the marks in a page): only a secret name, or
            // an authorization response's code, makes anything of it; any other is a form value that
            // ends where it starts, at its quote. Asked here, so such a name costs no call.
            const std::size_t n = end - s;
            if (c == '=' && end == m && m + 1 < t.size() && is_quote(t[m + 1]) &&
                !(n <= kMaxName && (names.secret(t.substr(s, n), t.data() + t.size()) ||
                                    (n == 4 && (t[s] | 0x20) == 'c' && authorization_code_at(t, s, end, pairs_seen))))) {
                value_from = value_to = m + 1;
                i = m + 1;
                continue;
            }
            if (const std::size_t to = act(s, end); to != kNone) {
                go_on_from(to);
                continue;
            }
        }
        i = m + 1;
    }
    if (copied == 0) return std::string(t);
    copy_to(t.size());
    return out;
}

}  // namespace

// The own step of every reader (D61): a text without blanks that holds pairs or
// percent escapes is a form value, judged as a form is (a URL is left to the URL
// pass, which keeps its path parameters and fragment); any other text by the
// text rule above.
std::string text_step(std::string_view t) {
    // Asked in the order that rejects most texts soonest: most have a blank or a line break early.
    if (!t.starts_with('/') && detail::find_any<' ', '\t', '\r', '\n'>(t, 0) == std::string_view::npos &&
        detail::find_any<'%', '='>(t, 0) != std::string_view::npos && t.find("://") == std::string_view::npos)
        return t.find('=') != std::string_view::npos ? mask_pairs(t) : mask_encoded(t);
    return text_rule_step(t);
}

// The one reader of what is secret in a text, for every output (D41, D61): the
// one list of text passes, asked first whether anything in the text could be
// masked at all. A multipart text is judged part by part.
std::string mask_text(std::string_view input) {
    if (!may_hold_secret(input) && !may_hold_pairs(input)) return std::string(input);
    return run_text_passes(input);
}

Value masked_data(const Value& v) {
    // Texts under names that are not secret are read by mask_text there: once, as every output reads them.
    Value out = v;
    mask_fields(out);
    return out;
}

}  // namespace zorvat::secrets
