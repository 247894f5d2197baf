#include "zorvat/base/secret_known.hpp"

#include "zorvat/base/json.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace zorvat::secrets {

namespace detail {
thread_local LearningLink* t_learning = nullptr;
}

namespace {

// A value longer than this is kept up to it (a key file, a masked block), and
// the table takes no more pieces than kMaxWindows: a run's memory stays bounded
// whatever a session holds.
constexpr std::size_t kLongestValue = 64 * 1024;
constexpr std::size_t kMaxWindows = std::size_t{1} << 19;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += !continuation(c);
    return n;
}

// A date written with its month's name, as HTTP and cookies write it (Thu, 31 Dec 2026
// 10:30:00 GMT, Thursday, 31-Dec-26 10:30:00 GMT, Thu Dec 31 10:30:00 2026) or people do
// (Dec 31, 2026; 31 December 2026): words split by blanks, commas and "-", each a month,
// a day's name, a day or a year, a time of day or a zone; one month, a number.
bool reads_as_named_date(std::string_view v) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    static constexpr std::string_view kMonthRest[] = {"uary", "ruary", "ch", "il", "", "e",
                                                      "y", "ust", "tember", "ober", "ember", "ember"};
    static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::string_view kDayRest[] = {"day", "sday", "nesday", "rsday", "day", "urday", "day"};
    if (v.size() > 64) return false;
    // Its characters first, read once: most short values a run learns are tokens of one word.
    bool words = false;
    for (const char c : v) {
        const bool separator = c == ' ' || c == ',' || c == '-';
        words = words || separator;
        if (!separator && c != ':' && c != '+' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
            !(c >= 'A' && c <= 'Z'))
            return false;
    }
    if (!words) return false;
    // Each word lower-cased into room of its own: asked of most short values a run learns.
    char room[64];
    auto lower = [&room](std::string_view w) {
        for (std::size_t k = 0; k < w.size(); ++k)
            room[k] = w[k] >= 'A' && w[k] <= 'Z' ? static_cast<char>(w[k] - 'A' + 'a') : w[k];
        return std::string_view(room, w.size());
    };
    // A name, short (three letters, "sept" too) or whole.
    auto named = [](std::string_view w, const std::string_view* heads, const std::string_view* rests, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (w.starts_with(heads[k])) {
                const std::string_view rest = w.substr(3);
                if (rest.empty() || rest == rests[k] || (k == 8 && heads == kMonths && rest == "t")) return true;
            }
        return false;
    };
    auto all_digits = [](std::string_view w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::size_t months = 0, numbers = 0, days = 0, times = 0, zones = 0;
    std::size_t at = 0;
    while (at < v.size()) {
        std::size_t end = at;
        while (end < v.size() && v[end] != ' ' && v[end] != ',' && v[end] != '-') ++end;
        const std::string_view word = v.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        const std::string_view w = lower(word);
        if (all_digits(w) && (w.size() <= 2 || w.size() == 4)) {
            ++numbers;
        } else if (w.find(':') != std::string_view::npos) {
            // 10:30 or 10:30:00: digits around one or two colons.
            std::size_t colons = 0, run = 0;
            bool ok = true;
            for (const char c : w) {
                if (c == ':') {
                    ok = ok && run >= 1 && run <= 2;
                    ++colons;
                    run = 0;
                } else if (c >= '0' && c <= '9') {
                    ++run;
                } else {
                    ok = false;
                }
            }
            if (!ok || run != 2 || colons > 2) return false;
            ++times;
        } else if (w == "gmt" || w == "utc" || w == "z" || (w.size() == 5 && w[0] == '+' && all_digits(w.substr(1)))) {
            ++zones;
        } else if (named(w, kMonths, kMonthRest, 12)) {
            ++months;
        } else if (named(w, kDays, kDayRest, 7)) {
            ++days;
        } else {
            return false;
        }
    }
    // Up to three numbers: a day, a year and a zone written -0500 ("-" parts words).
    return months == 1 && numbers >= 1 && numbers <= 3 && days <= 1 && times <= 1 && zones <= 1;
}

// A date, a time of day or both, as records and protocols write them (2026-12-14,
// 14/12/2026, 2026-12-14T12:05:35.120Z, 2026-12-14 12:05:35+08:00, 20261214T120535Z,
// 2026年12月14日 10:30, 12:05:35): data a secret's element or map carries beside the
// secret (WS-Security's Created, a token's expiry), masked with it but no secret.
// Learned, a piece of it (2026-12-) masked every date of that month on the page.
bool reads_as_date_or_time(std::string_view v) {
    std::size_t i = 0;
    auto digits = [&](std::size_t lo, std::size_t hi) {  // lo to hi digits at i, taken
        std::size_t n = 0;
        while (i + n < v.size() && n < hi && v[i + n] >= '0' && v[i + n] <= '9') ++n;
        if (n < lo) return false;
        i += n;
        return true;
    };
    auto take = [&](std::string_view s) {
        if (v.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    };
    auto one_of = [&](std::string_view set) {
        if (i >= v.size() || set.find(v[i]) == std::string_view::npos) return '\0';
        return v[i++];
    };
    // A zone after a time: Z, +08:00, -0500, UTC, GMT.
    auto zone = [&] {
        if (one_of("Zz")) return true;
        if (one_of("+-")) {
            if (!digits(2, 2)) return false;
            take(":");
            return i == v.size() || digits(2, 2);
        }
        take(" ");
        return i == v.size() || take("UTC") || take("GMT");
    };
    // 12:05, 12:05:35, 12:05:35.120; or, in ISO's basic form, 120535.
    auto time = [&](bool basic) {
        if (basic) {
            if (!digits(6, 6)) return false;
        } else {
            if (!digits(1, 2) || !take(":") || !digits(2, 2)) return false;
            if (take(":") && !digits(2, 2)) return false;
        }
        if (one_of(".,") && !digits(1, 9)) return false;
        return i == v.size() || zone();
    };
    auto date = [&] {
        const std::size_t start = i;
        char sep = 0;
        if (digits(4, 4) && (sep = one_of("-/."))) {
            if (digits(1, 2) && take(std::string_view(&sep, 1)) && digits(1, 2)) return true;
        }
        i = start;
        if (digits(1, 2) && (sep = one_of("-/."))) {
            if (digits(1, 2) && take(std::string_view(&sep, 1)) && digits(4, 4)) return true;
        }
        i = start;
        // 2026年12月14日 (or 号), 2026年12月
        if (digits(4, 4) && take("年") && digits(1, 2) && take("月")) {
            if (digits(1, 2) && !take("日")) take("号");
            return true;
        }
        i = start;
        return false;
    };
    if (date()) {
        if (i == v.size()) return true;
        // A time after it: past a "T" or a blank, or straight after a date written in Chinese.
        const bool chinese = static_cast<unsigned char>(v[i - 1]) >= 0x80;
        if (!one_of("Tt ") && !chinese) return false;
        return time(false) && i == v.size();
    }
    if (digits(8, 8) && one_of("Tt")) return time(true) && i == v.size();
    i = 0;
    if (time(false) && i == v.size()) return true;
    return reads_as_named_date(v);
}

// Long enough to be no ordinary word (D55).
// Read only as far as the answer is sure: a masked value can be a whole key file.
bool worth_knowing(std::string_view v) {
    if (v.find(kMasked) != std::string_view::npos) return false;
    if (v.size() <= 64 && reads_as_date_or_time(v)) return false;
    std::size_t n = 0;
    bool letters = false, digits = false, other = false;
    for (const char c : v) {
        n += !continuation(c);
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) letters = true;
        else if (u >= '0' && u <= '9') digits = true;
        else other = true;
        // Characters of two kinds make any value of kLength worth it, and kWordLength any value.
        if (n >= KnownValues::kWordLength || (n >= KnownValues::kLength && (other || (letters && digits))))
            return true;
    }
    if (n < KnownValues::kLength) return false;
    if (!other && letters != digits) return n >= KnownValues::kWordLength;
    return true;
}

// The text escaped as the page escapes it (quorley's append_escaped).
std::string html_escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The inside of the JSON string of `s` (as json.dumps writes it).
std::string json_escaped(std::string_view s, bool ensure_ascii) {
    json::DumpOptions o;
    o.ensure_ascii = ensure_ascii;
    const std::string quoted = json::dumps(Value(std::string(s)), o);
    return quoted.substr(1, quoted.size() - 2);
}

// What a byte asks of a value's forms in a page: one the page or JSON writes otherwise
// (a mark, a backslash, a control, a byte beyond ASCII), or a capital (a lower-cased form).
constexpr unsigned kWrittenOtherwise = 1, kCapital = 2;
constexpr auto kPageBytes = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c < 0x20 || c >= 0x80) t[c] = kWrittenOtherwise;
        else if (c >= 'A' && c <= 'Z') t[c] = kCapital;
    }
    for (const char c : std::string_view("&<>\"'\\")) t[static_cast<unsigned char>(c)] = kWrittenOtherwise;
    return t;
}();

// The text with A-Z lower-cased; its bytes are ASCII, so eight are taken at a time
// (a byte's high bit then tells whether it is at least 'A', or beyond 'Z').
std::string ascii_lower(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    std::string out(text);
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        std::uint64_t x = load8(out.data() + i);
        const std::uint64_t capital = (x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x80 - 'Z' - 1)) & kOnes * 0x80;
        x |= capital >> 2;  // 'a' - 'A' is 0x20
        std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

// Puts `w` in a table of slots from slot `i` on (the table has room); true when it was not there.
inline bool put(std::uint64_t* slots, std::size_t mask, std::size_t i, std::uint64_t w) {
    for (;; i = (i + 1) & mask) {
        if (slots[i] == w) return false;
        if (slots[i] == 0) {
            slots[i] = w;
            return true;
        }
    }
}

inline void note_gram(std::uint64_t* bits, unsigned shift, const char* p) {
    std::uint32_t g;
    std::memcpy(&g, p, 4);
    const std::uint32_t h = (g * 0x9E3779B1u) >> shift;
    bits[h >> 6] |= std::uint64_t{1} << (h & 63);
}

}  // namespace

// ---- the table of eight-byte pieces ------------------------------------------------------------

KnownValues::Windows::~Windows() {
    std::free(slots_);
    std::free(grams_);
}

void KnownValues::Windows::insert(std::uint64_t w) {
    count_ += put(slots_, mask_, home(w), w);
}

void KnownValues::Windows::note_grams(const char* p, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) note_gram(grams_, gram_shift_, p + k);
}

void KnownValues::Windows::resize(std::size_t slots) {
    auto* fresh = static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t)));
    auto* grams = static_cast<std::uint64_t*>(std::calloc(slots / 2, sizeof(std::uint64_t)));
    if (!fresh || !grams) {
        std::free(fresh);
        std::free(grams);
        throw std::bad_alloc();
    }
    std::uint64_t* old = slots_;
    const std::size_t old_slots = old ? mask_ + 1 : 0;
    std::free(grams_);
    slots_ = fresh;
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    grams_ = grams;  // 32 bits a slot: most of them clear
    gram_shift_ = 32 - static_cast<unsigned>(std::countr_zero(slots / 2 * 64));
    count_ = 0;
    for (std::size_t i = 0; i < old_slots; ++i) {
        if (!old[i]) continue;
        insert(old[i]);
        char bytes[8];
        std::memcpy(bytes, &old[i], 8);
        note_grams(bytes, 5);
    }
    std::free(old);
    if (zero_) {
        const char bytes[8] = {};
        note_grams(bytes, 5);
    }
}

bool KnownValues::Windows::full() const { return count_ >= kMaxWindows; }

void KnownValues::Windows::reserve(std::size_t more) {
    const std::size_t wanted = std::min(count_ + more, kMaxWindows);
    if (slots_ && wanted * 2 <= mask_ + 1) return;
    resize(std::max<std::size_t>(1024, std::bit_ceil(wanted * 2)));
}

void KnownValues::Windows::add(std::string_view text, bool skip_quotes) {
    if (text.size() < 8 || full()) return;
    reserve(text.size() - 7);
    const char* const p = text.data();
    // A JSON text's quotes are its own: a run never takes one. So the pieces are taken in
    // stretches between quotes, each stretch with the four-byte pieces at its pieces' offsets 0 to 4.
    std::size_t from = 0;
    while (from + 8 <= text.size() && count_ < kMaxWindows) {
        std::size_t to = text.size() - 7;  // the stretch's end: one past its last piece
        if (skip_quotes) {
            const std::size_t quote = text.find('"', from);
            if (quote != std::string_view::npos && quote < from + 8) {
                from = quote + 1;
                continue;
            }
            to = std::min(to, quote - 7);
        }
        // The table's fields in locals: its stores could be to them, as far as the compiler knows.
        std::uint64_t* const slots = slots_;
        std::uint64_t* const grams = grams_;
        const std::size_t mask = mask_;
        std::size_t count = count_;
        std::size_t i = from;
        while (i < to && count < kMaxWindows) {
            // Each piece adds one at most: this many are taken before the bound is asked again.
            const std::size_t stop = std::min(to, i + (kMaxWindows - count));
            for (; i < stop; ++i) {
                note_gram(grams, gram_shift_, p + i);
                const std::uint64_t w = load8(p + i);
                if (w == 0) zero_ = true;
                else count += put(slots, mask, home(w), w);
            }
        }
        count_ = count;
        note_grams(p + i, 4);  // the last piece's other four
        from = i + 7;          // past the quote, or past the end when the table is full
    }
}

// ---- known values ------------------------------------------------------------------------------

namespace {

// A character of an HTTP token (a cookie's name, a credential's scheme or parameter).
constexpr auto kTokenChars = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool cookie_name_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Whether `name` is one of `names` (lower case), compared without ASCII case: HTTP's names.
template <std::size_t N>
bool one_of_without_case(std::string_view name, const std::string_view (&names)[N]) {
    for (const std::string_view n : names)
        if (name.size() == n.size() && std::equal(name.begin(), name.end(), n.begin(), [](char x, char y) {
                return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
            }))
            return true;
    return false;
}

// A cookie's attribute (RFC 6265 and its successors), not a cookie.
bool cookie_attribute(std::string_view name) {
    static constexpr std::string_view kAttributes[] = {"expires", "max-age", "domain", "path", "secure",
                                                       "httponly", "samesite", "partitioned", "priority"};
    return one_of_without_case(name, kAttributes);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The cookies' values of a cookie header's value (`SID=x; lang=zh-CN`, `SID=x; Path=/;
// Expires=...; HttpOnly`): parts split by ";", each a cookie, an attribute or a flag, the first
// a cookie. Nothing when the value reads otherwise.
std::optional<std::vector<std::string_view>> cookie_values(std::string_view value) {
    if (value.find(';') == std::string_view::npos || value.size() > 64 * 1024) return std::nullopt;
    std::vector<std::string_view> out;
    std::size_t parts = 0;
    for (std::size_t at = 0; at <= value.size();) {
        std::size_t end = value.find(';', at);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view part = trimmed(value.substr(at, end - at));
        at = end + 1;
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        const std::string_view name = trimmed(part.substr(0, eq));
        if (name.empty() || !std::all_of(name.begin(), name.end(), cookie_name_char)) return std::nullopt;
        if (eq == std::string_view::npos) {
            // A flag (Secure, HttpOnly) only after a cookie.
            if (parts == 0 || !cookie_attribute(name)) return std::nullopt;
        } else if (parts == 0 || !cookie_attribute(name)) {
            out.push_back(trimmed(part.substr(eq + 1)));
        }
        ++parts;
    }
    if (parts < 2 || out.empty()) return std::nullopt;
    return out;
}

// A parameter of a credential that says what the request is, not a proof (RFC 7616's and
// OAuth 1.0's; the list of headers AWS signs): shown where it stands again on the page (the
// request line, the Host header).
bool describes_request(std::string_view name) {
    static constexpr std::string_view kNames[] = {"realm", "uri", "domain", "qop", "algorithm", "nc", "stale",
                                                  "charset", "userhash", "oauth_signature_method",
                                                  "oauth_timestamp", "oauth_version", "oauth_callback",
                                                  "signedheaders"};
    return one_of_without_case(name, kNames);
}

// The values of a credential's parameters (`Digest username="qa", uri="/x", response="..."`,
// `OAuth oauth_signature="..."`, with or without its scheme; quotes written as they are or
// escaped in a JSON text): `name=token` or `name="text"` joined by commas, the parameters that
// say what the request is left out. Nothing when the value reads otherwise.
std::optional<std::vector<std::string_view>> credential_param_values(std::string_view value) {
    // Two parameters at least: a comma. Most values learned (tokens, keys) hold none.
    if (value.find(',') == std::string_view::npos || value.size() > 64 * 1024) return std::nullopt;
    auto skip_blanks = [&](std::size_t i) {
        while (i < value.size() && space(value[i])) ++i;
        return i;
    };
    auto name_end = [&](std::size_t i) {
        while (i < value.size() && cookie_name_char(value[i])) ++i;
        return i;
    };
    std::size_t i = name_end(0);
    // A scheme: a word, then a blank (`Digest `); else the text starts with the first parameter.
    i = i > 0 && i < value.size() && space(value[i]) ? skip_blanks(i) : 0;
    std::vector<std::string_view> out;
    std::size_t params = 0;
    while (i < value.size()) {
        const std::size_t n = name_end(i);
        if (n == i) return std::nullopt;
        const std::string_view name = value.substr(i, n - i);
        i = skip_blanks(n);
        if (i >= value.size() || value[i] != '=') return std::nullopt;
        i = skip_blanks(i + 1);
        std::string_view v;
        const std::size_t open = value.substr(i, 2) == "\\\"" ? 2 : value.substr(i, 1) == "\"" ? 1 : 0;
        if (open) {
            std::size_t e = i + open;
            for (;; ++e) {
                if (e >= value.size()) return std::nullopt;
                if (open == 1 && value[e] == '\\') {
                    ++e;  // an escaped character
                    continue;
                }
                if (value.substr(e, open) == (open == 1 ? std::string_view("\"") : std::string_view("\\\""))) break;
            }
            v = value.substr(i + open, e - i - open);
            i = e + open;
        } else {
            const std::size_t b = i;
            while (i < value.size() && value[i] != ',' && !space(value[i])) ++i;
            v = value.substr(b, i - b);
        }
        ++params;
        if (!describes_request(name)) out.push_back(v);
        i = skip_blanks(i);
        if (i >= value.size()) break;
        if (value[i] != ',') return std::nullopt;
        i = skip_blanks(i + 1);
    }
    if (params < 2) return std::nullopt;
    return out;
}

}  // namespace

void KnownValues::add(std::string_view value) {
    // A cookie header is masked whole, but what it keeps secret is each cookie's value: its
    // attributes are no secret (learned, an Expires date masked every Date header of its day).
    if (const auto cookies = cookie_values(value)) {
        for (const std::string_view v : *cookies) add_one(v);
        return;
    }
    // So is a credential with parameters: its proofs are secret, not the address it signs.
    if (const auto params = credential_param_values(value)) {
        for (const std::string_view v : *params) add_one(v);
        return;
    }
    add_one(value);
}

void KnownValues::add_one(std::string_view value) {
    while (!value.empty() && (space(value.front()) || value.front() == '"' || value.front() == '\''))
        value.remove_prefix(1);
    while (!value.empty() && (space(value.back()) || value.back() == '"' || value.back() == '\''))
        value.remove_suffix(1);
    if (value.size() > kLongestValue) {
        value = value.substr(0, kLongestValue);
        while (!value.empty() && continuation(value.back())) value.remove_suffix(1);
        if (!value.empty()) value.remove_suffix(1);  // the lead byte of the character cut
    }
    if (!worth_knowing(value)) return;
    if (!seen_.emplace(value).second) return;
    ++values_;
    values_list_.emplace_back(value);
}

void KnownValues::make(Form form) const {
    Table& table = tables_[static_cast<int>(form)];
    // Room for the pieces at once (a page writes most values in two forms), not doubled piece by piece.
    std::size_t bytes = 0;
    for (std::size_t v = table.made; v < values_list_.size(); ++v) bytes += values_list_[v].size();
    table.windows.reserve(form == Form::Html ? bytes * 2 : bytes);
    for (; table.made < values_list_.size(); ++table.made) {
        const std::string& value = values_list_[table.made];
        Windows& w = table.windows;
        if (w.full()) {  // no later value's pieces would be taken
            table.made = values_list_.size();
            break;
        }
        switch (form) {
            case Form::Plain: w.add(value, false); break;
            case Form::Json: {
                const std::string json = json_escaped(value, false);
                w.add(json, true);
                const std::string ascii = json_escaped(value, true);
                if (ascii != json) w.add(ascii, true);
                break;
            }
            case Form::Html: {
                // The page writes texts escaped, some of them as JSON first, and its search keeps them lower-cased.
                // Most values (tokens, keys) have nothing to escape and are ASCII: those forms are the value's own.
                unsigned kinds = 0;
                for (const char c : value) kinds |= kPageBytes[static_cast<unsigned char>(c)];
                if (!(kinds & kWrittenOtherwise)) {
                    w.add(value, false);
                    if (kinds & kCapital) {
                        w.add(ascii_lower(value), false);
                    }
                    break;
                }
                const std::string html = html_escaped(value);
                w.add(html, false);
                const std::string json = json_escaped(value, false);
                if (json != value) w.add(html_escaped(json), false);
                const std::string lower = text::lower(html);
                if (lower != html) w.add(lower, false);
                break;
            }
        }
    }
}

const KnownValues::Windows& KnownValues::windows(Form form) const {
    make(form);
    return tables_[static_cast<int>(form)].windows;
}

namespace {

// Where a JSON string's escape that `at` falls inside begins (a backslash with
// an even run of backslashes before it, `\uXXXX` or a two-byte escape), or npos.
bool starts_escape(std::string_view t, std::size_t q) {
    if (t[q] != '\\') return false;
    std::size_t n = 0;
    while (q > n && t[q - n - 1] == '\\') ++n;
    return n % 2 == 0;
}

std::size_t escape_end(std::string_view t, std::size_t q) {
    return std::min(t.size(), q + (q + 1 < t.size() && t[q + 1] == 'u' ? 6 : 2));
}

std::size_t escape_around(std::string_view t, std::size_t at) {
    for (std::size_t back = 1; back <= 5 && back <= at; ++back) {
        const std::size_t q = at - back;
        if (starts_escape(t, q)) return escape_end(t, q) > at ? q : std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> KnownValues::runs(std::string_view text, Form form) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const Windows& w = windows(form);
    if (w.empty() || text.size() < 8) return out;
    std::size_t begin = 0, end = 0;
    bool open = false;
    auto close = [&]() {
        // Whole characters, and in a page whole entities (`&amp;`), never half of one.
        while (begin > 0 && continuation(text[begin])) --begin;
        while (end < text.size() && continuation(text[end])) ++end;
        if (form == Form::Html) {
            const std::size_t amp = text.substr(begin >= 8 ? begin - 8 : 0, begin - (begin >= 8 ? begin - 8 : 0)).rfind('&');
            if (amp != std::string_view::npos) {
                const std::size_t at = (begin >= 8 ? begin - 8 : 0) + amp;
                if (text.substr(at, begin - at).find(';') == std::string_view::npos) begin = at;
            }
            const std::size_t from = end >= 8 ? end - 8 : 0;
            const std::size_t last_amp = text.substr(from, end - from).rfind('&');
            if (last_amp != std::string_view::npos &&
                text.substr(from + last_amp, end - from - last_amp).find(';') == std::string_view::npos) {
                const std::size_t semi = text.find(';', end);
                if (semi != std::string_view::npos && semi - end < 8) end = semi + 1;
            }
        }
        if (form == Form::Json) {
            // Whole escapes, never half of one: a run cut after the backslash of `\"` left a bare
            // quote that ended the string early, and the output was no JSON.
            if (const std::size_t at = escape_around(text, begin); at < begin) begin = at;
            if (const std::size_t at = escape_around(text, end); at < end) {
                end = text[at + 1] == '"' ? at : escape_end(text, at);
            }
            if (end <= begin) return;
        }
        if (code_points(text.substr(begin, end - begin)) < kLength) return;
        if (!out.empty() && begin <= out.back().second) out.back().second = std::max(out.back().second, end);
        else out.emplace_back(begin, end);
    };
    const Windows::Grams grams = w.grams();
    const char* const p = text.data();
    auto visit = [&](std::size_t i) {
        if (!w.contains(load8(p + i))) return;
        if (open && i <= end) {
            end = i + 8;
        } else {
            if (open) close();
            begin = i;
            end = i + 8;
            open = true;
        }
    };
    const std::size_t n = text.size();
    // A piece at i holds the four bytes at each of i to i + 4, so around a position j that may
    // stand in a piece, the pieces that may are those inside the stretch of such positions around j.
    auto around = [&](std::size_t j) {
        std::size_t first = j, last = j;
        while (first > 0 && j - first < 4 && grams.may_hold(p + first - 1)) --first;
        while (last - j < 4 && last + 5 <= n && grams.may_hold(p + last + 1)) ++last;
        for (std::size_t i = first; i + 4 <= last; ++i) visit(i);
    };
    // Every piece of the text holds the four bytes at a multiple of five within its first five
    // bytes: those are asked first, two at a time, and the pieces around them only when they
    // may stand in one. The next such position from j on (a multiple of five), or n:
    auto next = [&](std::size_t j) {
        for (; j + 9 <= n; j += 10) {
            const bool at = grams.may_hold(p + j), after = grams.may_hold(p + j + 5);
            if (at | after) return at ? j : j + 5;
        }
        return j + 4 <= n && grams.may_hold(p + j) ? j : n;
    };
    for (std::size_t j = 0; (j = next(j)) < n; j += 5) around(j);
    if (open) close();
    return out;
}

std::string KnownValues::mask(std::string_view text, Form form) const {
    if (values_ == 0) return std::string(text);
    const auto found = runs(text, form);
    if (found.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (const auto& [b, e] : found) {
        out.append(text.substr(done, b - done));
        out.append(kMasked);
        done = e;
    }
    out.append(text.substr(done));
    return out;
}

bool KnownValues::mask_strings(Value& v) const {
    if (values_ == 0) return false;
    bool changed = false;
    auto one = [&](Value& leaf) {
        if (!leaf.is_str()) return;
        std::string shown = mask(leaf.as_str());
        if (shown != leaf.as_str()) {
            leaf = Value(std::move(shown));
            changed = true;
        }
    };
    std::vector<Value*> stack{&v};
    while (!stack.empty()) {
        Value* at = stack.back();
        stack.pop_back();
        if (at->is_dict()) {
            Dict& d = at->as_dict_mut();
            // A key that holds a known value is written again under its masked text.
            bool keys = false;
            for (const auto& [k, _] : d)
                if (k.is_str() && mask(k.as_str()) != k.as_str()) keys = true;
            if (keys) {
                Dict renamed;
                renamed.reserve(d.size());
                for (std::size_t i = 0; i < d.size(); ++i) {
                    const Value& k = d.items()[i].first;
                    renamed.set(k.is_str() ? Value(mask(k.as_str())) : k, std::move(d.value_at(i)));
                }
                d = std::move(renamed);
                changed = true;
            }
            for (std::size_t i = 0; i < d.size(); ++i) stack.push_back(&d.value_at(i));
        } else if (at->is_list() || at->is_tuple()) {
            for (Value& item : at->as_list_mut()) stack.push_back(&item);
        } else {
            one(*at);
        }
    }
    return changed;
}

// ---- a text in pieces ----------------------------------------------------------------------------

std::string KnownValues::Stream::feed(std::string_view piece) {
    held_.append(piece);
    if (known_.empty()) {
        std::string out = std::move(held_);
        held_.clear();
        return out;
    }
    // What a later piece can still change stays held: the last bytes, and a run that reaches them.
    constexpr std::size_t kMargin = 16;
    if (held_.size() <= kMargin) return std::string();
    std::size_t cut = held_.size() - kMargin;
    const auto found = known_.runs(held_, form_);
    for (const auto& [b, e] : found)
        if (e + kMargin > held_.size()) cut = std::min(cut, b);
    while (cut > 0 && continuation(held_[cut])) --cut;
    std::string out;
    out.reserve(cut);
    std::size_t done = 0;
    for (const auto& [b, e] : found) {
        if (e > cut) break;
        out.append(held_, done, b - done);
        out.append(kMasked);
        done = e;
    }
    out.append(held_, done, cut - done);
    held_.erase(0, cut);
    return out;
}

std::string KnownValues::Stream::finish() {
    std::string out = known_.mask(held_, form_);
    held_.clear();
    return out;
}

void note_masked_value(const Value& value) {
    if (!detail::t_learning) return;
    if (value.is_str()) note_masked(value.as_str());
    else if (value.is_int() || value.is_float()) note_masked(str(value));
}

void learn_call(const Value& query_params, const Value& request_headers, const Value& response_headers,
                std::initializer_list<std::pair<const Value*, const Value*>> bodies_and_texts) {
    if (!learning()) return;
    masked_query(query_params);
    masked_headers(request_headers);
    masked_headers(response_headers);
    for (const auto& [body, text] : bodies_and_texts) {
        if (body && (body->is_dict() || body->is_list() || body->is_tuple())) {
            Value copy = *body;
            mask_fields(copy);
        } else if (text && text->is_str() && !text->as_str().empty()) {
            mask_body_text(text->as_str());
        } else if (body && body->is_str()) {
            mask_body_text(body->as_str());
        }
    }
}

}  // namespace zorvat::secrets
