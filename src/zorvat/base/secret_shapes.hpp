// The textual shapes a name and its value take besides JSON pairs, `name:
// value` lines and forms (secrets.hpp): markup (XML, SOAP, HTML), arguments
// and object literals written without quotes around the name (GraphQL
// queries, JavaScript), and URLs standing inside a text. Each shape is judged
// pair by pair where it stands, by the one name rule, and keeps its layout.
#pragma once

#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secrets.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvat::secrets {

// XML, SOAP and HTML. An element whose name is secret (`<password>`,
// `<soap:apiKey>`: the namespace prefix left out) has every text leaf under
// it masked (CDATA too), its child elements and attributes kept; an attribute
// whose name is secret (`token="..."`) has its value masked; an element that
// names its pair by an attribute (`<param name="client_secret" value="..."/>`,
// `<entry key="password">...</entry>`, `<meta name="csrf-token"
// content="..."/>`) has its value attributes and its text masked; a value
// element after a name element that holds a secret name (XML-RPC's
// `<member><name>password</name><value>...</value></member>`) is masked.
std::string mask_markup(std::string_view text);

// `name: value` pairs whose name has no quotes and stands after "(", "{" or
// ",": GraphQL arguments and input objects (`login(password: "...")`,
// `input: {clientSecret: "..."}`), JavaScript and YAML flow maps. A quoted
// value keeps its quotes, a number or word becomes "***" in quotes, a map or
// list keeps its keys with every leaf masked; `$variables`, null, true and
// false stay, and so does a field after an alias (`token: login(...)`).
std::string mask_bare_pairs(std::string_view text);

// `name=value` pairs standing in prose or joined by blanks or ";" (logfmt
// lines, cookie strings, `... token=... user=...` in a message): the value of
// a secret name masked, a quoted one keeping its quotes. Blanks around "="
// make no pair (`password = env["password"]` is code).
std::string mask_prose_pairs(std::string_view text);

// Every absolute URL (`scheme://...`) inside a text masked as a request line
// is (secrets::mask_url: a secret query or fragment parameter, a `;jsessionid`
// path parameter, the password of its user information, JWTs); one written
// percent-encoded (`https%3A%2F%2F...`) is judged decoded and encoded again as
// it came. may_hold_url: whether a text holds either.
bool may_hold_url(std::string_view text);
std::string mask_urls(std::string_view text);

// A credential by its value's shape, whatever name it stands under: `Bearer`
// and `Basic` with their token inside any text, a `Name: value` header line of
// a secret name inside a longer text (after a line break, one written as an
// escape, or a quote), and base64 of JSON or form text holding a secret
// (Docker's X-Registry-Auth), masked whole.
std::string mask_credential_values(std::string_view text);

// The passes of the one reader of texts (mask_text: a text body, a text under
// an ordinary name, free text, case data; the generated project's runtime calls
// it through zorvat.recorder._normalize: it has no copy), in this order. A
// multipart text is judged part by part, each part by the whole list, and goes
// no further; `Own` is the text rule's step (text_step).
enum class TextPass {
    Parts, KeyBlocks, BlockScalars, CsvTables, TomlPairs, QuotedPairs, NamedPairs, Markup, BarePairs, Own, Urls,
    ProsePairs, Jwts, Values
};
inline constexpr TextPass kTextPasses[] = {
    TextPass::Parts,       TextPass::KeyBlocks,  TextPass::BlockScalars, TextPass::CsvTables, TextPass::TomlPairs,
    TextPass::QuotedPairs, TextPass::NamedPairs, TextPass::Markup,       TextPass::BarePairs, TextPass::Own,
    TextPass::Urls,        TextPass::ProsePairs, TextPass::Jwts,         TextPass::Values};
std::string_view text_pass_name(TextPass pass);
std::string run_text_passes(std::string_view text);
// The list's own step, the same for every reader (secret_text.cpp, D61).
std::string text_step(std::string_view text);

// Shapes read by their layout (secret_blocks.cpp), each asked first whether it
// could change the text: an armoured private key block (PEM, OpenSSH, PGP,
// SSH2) keeps its armour lines and has its body masked (D48); a YAML block
// scalar under a secret key (`client_secret: |` and its indented lines) has
// its lines masked (D49); a CSV table (two lines or more of as many cells,
// split by ",", a tab, ";" or "|") has the cells of a column under a secret
// header, and the cells after a secret name in a row's first cell, masked (D50).
// Each gives nullopt for a text it leaves as it is, so the pass list neither
// copies nor compares that text.
bool key_blocks_may_mask(std::string_view text);
std::optional<std::string> key_blocks_masked(std::string_view text);
bool block_scalars_may_mask(std::string_view text);
std::optional<std::string> block_scalars_masked(std::string_view text);
bool csv_tables_may_mask(std::string_view text);
std::optional<std::string> csv_tables_masked(std::string_view text);
// TOML's (and INI's) pairs: a secret key's value of any TOML kind, a string of
// several lines to its closing quotes, and every pair of a table named by a
// secret name (`[secrets]`) (D51).
bool toml_pairs_may_mask(std::string_view text);
std::optional<std::string> toml_pairs_masked(std::string_view text);

// A map that names its pair by a member, as markup does by an attribute
// (Kubernetes' `{"name": "DB_PASSWORD", "value": ...}`, a HAR or Postman
// `{"key": "Authorization", "value": ...}`, CloudFormation's ParameterKey and
// ParameterValue): a key that names the pair, and a key that holds its value.
bool names_pair_key(std::string_view key);
bool holds_pair_value_key(std::string_view key);

// The same maps written in a text (JSON the reader refuses, JSON in a text
// field or in case data): the value members of a map whose name member holds
// a secret name are masked where they stand, keys and layout kept.
std::string mask_named_pairs(std::string_view text);

// Whether a text may hold a pair of any shape (quotes, markup, a colon, an
// equals sign, a percent escape): a text with none of them is shown as it is.
bool may_hold_pairs(std::string_view text);

// A name as it was sent: judged after its percent-escapes are decoded
// (`user%5Bpin%5D` is `user[pin]`).
bool is_secret_sent_name(std::string_view name, NameRole role = NameRole::Field);

namespace detail {

// The end of the URL whose "://" stands at `at` (the URL pass reads it to there).
std::size_t url_end(std::string_view t, std::size_t at);
// A set of bytes asked about byte by byte. `std::string_view(set).find(c)`
// and `find_first_of(set)` call memchr over the set once per byte of the
// text; the masking asks this for every byte of every body.
class CharSet {
public:
    constexpr explicit CharSet(std::string_view chars) {
        for (const char c : chars) in_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }
    // The first byte of `t` from `from` in the set, or npos.
    std::size_t find_in(std::string_view t, std::size_t from = 0) const {
        for (std::size_t i = from; i < t.size(); ++i)
            if (in_[static_cast<unsigned char>(t[i])]) return i;
        return std::string_view::npos;
    }

private:
    bool in_[256] = {};
};
// Whether `t` holds the two bytes `a` `b` side by side: `t.find("ab")` calls
// memchr once per `a`, and an encoded text holds a backslash every few bytes.
inline bool holds_pair_of(std::string_view t, char a, char b) {
    for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i] == b && t[i - 1] == a) return true;
    return false;
}
// `t.find(c, from)` for marks that stand a few bytes apart (the quotes and
// colons of JSON written in a text, where memchr's call costs more than the
// search): sixteen (or eight) bytes at a time through the next 64, then memchr.
inline std::size_t find_near(std::string_view t, char c, std::size_t from) {
    const std::size_t n = t.size();
    std::size_t i = from;
    const std::size_t near = from + 64 < n ? from + 64 : n;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine compares them in one step.
    const __m128i wanted = _mm_set1_epi8(c);
    for (; i + 16 <= near; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
        for (; i + 8 <= near; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            w ^= pattern;
            // The lowest marked byte is the first one equal to `c` (a borrow marks only bytes above it).
            if (const std::uint64_t found = (w - kOnes) & ~w & kHigh)
                return i + static_cast<std::size_t>(std::countr_zero(found) >> 3);
        }
    }
#endif
    // One wide step or the other, not both: kept small, it is inlined into the loops that ask it.
    for (; i < near; ++i)
        if (t[i] == c) return i;
    return near < n ? t.find(c, near) : std::string_view::npos;
}
// The first of the bytes `Cs` in `t` from `from`, or npos: sixteen bytes at a time where the
// machine compares them in one step (find_first_of calls memchr over its set once per byte).
template <char... Cs>
std::size_t find_any(std::string_view t, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= t.size(); i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
        __m128i hit = _mm_setzero_si128();
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8(Cs)))), ...);
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(hit)))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    for (; i < t.size(); ++i)
        if (((t[i] == Cs) || ...)) return i;
    return std::string_view::npos;
}
// The first of the bytes `a`, `b`, `c` in `t` from `from` (npos when none):
// sixteen or eight bytes at a time, as find_near.
inline std::size_t find_first_of3(std::string_view t, std::size_t from, char a, char b, char c) {
    const std::size_t n = t.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi8(a), wb = _mm_set1_epi8(b), wc = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, wa), _mm_cmpeq_epi8(bytes, wb)),
                                          _mm_cmpeq_epi8(bytes, wc));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(hits)))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        auto equal = [&](std::uint64_t w, char x) {
            const std::uint64_t v = w ^ (kOnes * static_cast<unsigned char>(x));
            return (v - kOnes) & ~v & kHigh;
        };
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            if (const std::uint64_t found = equal(w, a) | equal(w, b) | equal(w, c))
                return i + static_cast<std::size_t>(std::countr_zero(found) >> 3);
        }
    }
    for (; i < n; ++i)
        if (t[i] == a || t[i] == b || t[i] == c) return i;
    return std::string_view::npos;
}
// Two names compared without a call to memcmp: most are a few letters long.
inline bool same_short(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 16) return a == b;
    // Reads of a fixed size, which compile to plain loads.
    auto same8 = [&](std::size_t at) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + at, 8);
        std::memcpy(&y, b.data() + at, 8);
        return x == y;
    };
    auto same4 = [&](std::size_t at) {
        std::uint32_t x, y;
        std::memcpy(&x, a.data() + at, 4);
        std::memcpy(&y, b.data() + at, 4);
        return x == y;
    };
    // Two reads that overlap cover every length from 4 to 16.
    if (n >= 8) return same8(0) && same8(n - 8);
    if (n >= 4) return same4(0) && same4(n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// The last answers for short names, found without hashing: the names of a
// body, and of every body of a session, come back again and again. A name
// has two places, picked by its size, first and last bytes and the asker's
// key (a role), and takes the one used least lately, so two names that come
// back in turn keep each other; a kept name answers for itself and its key
// only. Kept per thread by its users: plain bytes, nothing of the interpreter's,
// built as a constant so that a thread-local one needs no guard on each use.
template <class Answer>
class RecentNames {
public:
    static constexpr std::size_t kLongest = 23;
    const Answer* find(std::string_view name, unsigned char key = 0) {
        Set* set = set_of(name, key);
        if (!set) return nullptr;
        for (std::size_t w = 0; w < 2; ++w) {
            const Slot& s = set->ways[w];
            if (s.size == name.size() && s.key == key && same_kept(s.name, name)) {
                set->older = static_cast<unsigned char>(1 - w);
                return &s.answer;
            }
        }
        return nullptr;
    }
    void keep(std::string_view name, Answer answer, unsigned char key = 0) {
        Set* set = set_of(name, key);
        if (!set) return;
        Slot& s = set->ways[set->older];
        set->older ^= 1;
        std::memcpy(s.name, name.data(), name.size());
        s.size = static_cast<unsigned char>(name.size());
        s.key = key;
        s.answer = answer;
    }

private:
    struct Slot {
        char name[kLongest] = {};
        unsigned char size = 0xFF;  // none
        unsigned char key = 0;
        Answer answer{};
    };
    struct Set {
        Slot ways[2];
        unsigned char older = 0;
    };
    // A kept name (its whole buffer readable) against a name of the same size: reads of a fixed
    // size that overlap, small enough to be inlined so a lookup makes no call.
    static bool same_kept(const char* kept, std::string_view name) {
        const std::size_t n = name.size();
        auto same8 = [&](std::size_t at) {
            std::uint64_t x, y;
            std::memcpy(&x, kept + at, 8);
            std::memcpy(&y, name.data() + at, 8);
            return x == y;
        };
        auto same4 = [&](std::size_t at) {
            std::uint32_t x, y;
            std::memcpy(&x, kept + at, 4);
            std::memcpy(&y, name.data() + at, 4);
            return x == y;
        };
        if (n >= 8) return same8(0) && (n <= 16 || same8(8)) && same8(n - 8);
        if (n >= 4) return same4(0) && same4(n - 4);
        for (std::size_t i = 0; i < n; ++i)
            if (kept[i] != name[i]) return false;
        return true;
    }
    // nullptr for a name that is not kept (empty, or longer than kLongest).
    Set* set_of(std::string_view name, unsigned char key) {
        if (name.empty() || name.size() > kLongest) return nullptr;
        const auto first = static_cast<unsigned char>(name.front()), last = static_cast<unsigned char>(name.back());
        return &sets_[(name.size() * 31 + first * 7 + last * 3 + key) % sets_.size()];
    }
    std::array<Set, 64> sets_;
};

// The answers for short texts that come back from body to body (a namespace's
// URL, a quoted attribute value), keyed by the whole text: a bounded table,
// emptied when full, kept per thread by its users (D45, D60). An answer is a
// function of the text alone (the rule is built in), so it never goes stale;
// while a run learns what the gate masks (D55), a kept answer that masked
// something is worked out again, so the run learns it.
inline bool kept_unchanged(const std::string& answer, std::string_view text) { return answer == text; }
inline bool kept_unchanged(const std::optional<std::string>& answer, std::string_view) { return !answer; }
template <class Answer>
class KeptTexts {
public:
    static constexpr std::size_t kLongest = 256, kEntries = 4096;
    template <class Compute>
    Answer get(std::string_view text, Compute&& compute) {
        if (text.size() > kLongest) return compute(text);
        key_.assign(text);
        if (const auto it = known_.find(key_);
            it != known_.end() && (!learning() || kept_unchanged(it->second, text)))
            return it->second;
        Answer answer = compute(text);
        if (known_.size() >= kEntries) known_.clear();
        key_.assign(text);  // the work may have asked this table about a text inside this one
        known_.insert_or_assign(key_, answer);
        return answer;
    }

private:
    std::unordered_map<std::string, Answer> known_;
    std::string key_;
};

// A name in text goes on over the letters and digits of any script (密码=,
// ABC密码=, as the host's \w reads them): the size in bytes of the one that
// starts at `i`, or of the one that ends just before `i`; 0 for any other
// character (ASCII ones are each reader's own).
std::size_t letter_at(std::string_view t, std::size_t i);
std::size_t letter_before(std::string_view t, std::size_t i);
// From secrets.cpp, shared with the shapes: the value of a secret name at
// `at` of a text written where it stands (quotes kept, a map or list with its
// keys and every leaf masked); returns its end.
std::size_t append_masked_json_value(std::string& out, std::string_view text, std::size_t at);
// JSON's `"name": value` pairs judged where they stand (secrets.cpp).
std::optional<std::string> quoted_pairs_masked(std::string_view text);
// A name's other encodings read: `&#119;`, `&#x77;`, `&amp;` (markup), `\u0077`
// and `\x77` (JSON, code), a MIME encoded word (nullopt when it is none).
std::string char_refs_decoded(std::string_view text);
std::string escapes_decoded(std::string_view text);
std::optional<std::string> encoded_word_decoded(std::string_view text);
// `%XX` escapes and "+" decoded, as a form's.
std::string percent_decoded_text(std::string_view text);
// The end of a quoted text starting at `at` (its opening quote, or a
// backslash and the quote inside an encoded text), past the closing quote;
// npos when it does not close on its line.
std::size_t quoted_end(std::string_view t, std::size_t at);
}  // namespace detail

}  // namespace zorvat::secrets
