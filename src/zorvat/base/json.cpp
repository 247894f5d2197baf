#include "zorvat/base/json.hpp"
#include "zorvat/base/json_escapes.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value_detail.hpp"

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

namespace zorvat::json {

namespace {

// The host stops at its recursion limit; so do we, which also bounds every
// recursive walk of the values we build.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::size_t kMaxIntDigits = 4300;

struct ParseFailure {
    std::string message;
    std::size_t offset;
    bool recursion = false;
    bool plain = false;  // message already complete (no position)
};

// Builds the Value from RapidJSON's SAX events. Numbers arrive as their text
// so that big integers stay exact and floats round as Python's float() does.
class Builder {
public:
    // base: the buffer being parsed in place, so a number's text gives its offset.
    Builder(const char* base, const std::unordered_map<std::size_t, std::string_view>* patches)
        : base_(base), patches_(patches) {
        stack_.reserve(256);
    }

    bool Null() { return add(); }
    bool Bool(bool b) { return add(b); }
    bool Int(int i) { return add(i); }
    bool Uint(unsigned u) { return add(u); }
    bool Int64(std::int64_t i) { return add(i); }
    bool Uint64(std::uint64_t u) { return add(static_cast<unsigned long long>(u)); }
    bool Double(double d) { return add(d); }

    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        // The common case first: an integer of up to 18 digits.
        const char* p = str;
        const char* end = str + len;
        bool neg = *p == '-';
        p += neg;
        std::uint64_t v = 0;
        const char* q = p;
        while (q < end && static_cast<unsigned>(*q - '0') < 10) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        if (q == end && q > p && q - p <= 18 && !(patches_ && len == 1 && *str == '0')) {
            auto i = static_cast<std::int64_t>(v);
            return add(neg ? -i : i);
        }
        if (q < end && q > p && (*q == '.' || *q == 'e' || *q == 'E')) {
            // from_chars rounds as float() does; out of range goes the long way.
            double d;
            auto r = std::from_chars(str, end, d);
            if (r.ec == std::errc() && r.ptr == end) return add(d);
        }
        return number(str, len);
    }

    bool String(const char* str, rapidjson::SizeType len, bool) { return add(std::string_view(str, len)); }
    bool Key(const char* str, rapidjson::SizeType len, bool) { return add(std::string_view(str, len)); }

    bool StartObject() { return push(true); }
    bool EndObject(rapidjson::SizeType n) {
        std::size_t start = starts_.back();
        starts_.pop_back();
        Dict d;
        d.assign_pairs(stack_.data() + start, n);
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
        return add(std::move(d));
    }
    bool StartArray() { return push(false); }
    bool EndArray(rapidjson::SizeType) {
        std::size_t start = starts_.back();
        starts_.pop_back();
        auto first = stack_.begin() + static_cast<std::ptrdiff_t>(start);
        List list(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
        stack_.erase(first, stack_.end());
        return add(std::move(list));
    }

    Value take() { return stack_.empty() ? Value() : std::move(stack_.front()); }
    const std::optional<ParseFailure>& failure() const { return fail_; }

private:
    // Every open container's items sit on one stack (a dict's as key, value,
    // key, value ...); a closing container moves its items into a list or
    // dict of the exact size.
    template <class... A>
    bool add(A&&... a) {
        stack_.emplace_back(std::forward<A>(a)...);
        return true;
    }

    bool number(const char* str, rapidjson::SizeType len) {
        std::string_view t(str, len);
        if (patches_ && t == "0") {
            // A number too large for RapidJSON's own checks, stood in for by "0".
            auto it = patches_->find(static_cast<std::size_t>(str - base_));
            if (it != patches_->end()) t = it->second;
        }
        std::string_view word = t.starts_with('-') ? t.substr(1) : t;
        if (!word.empty() && (word[0] == 'N' || word[0] == 'I')) {
            // The host knows NaN, Infinity and -Infinity, nothing else.
            double inf = std::numeric_limits<double>::infinity();
            if (word == "Infinity") return add(t[0] == '-' ? -inf : inf);
            if (t == "NaN") return add(std::numeric_limits<double>::quiet_NaN());
            fail_ = ParseFailure{"Expecting value", static_cast<std::size_t>(str - base_)};
            return false;
        }
        if (std::any_of(t.begin(), t.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
            auto d = detail::parse_decimal_float(t);
            return add(d ? *d : 0.0);
        }
        std::size_t digits = t.size() - (t[0] == '-' ? 1 : 0);
        if (digits > kMaxIntDigits) {
            fail_ = ParseFailure{fmt::format("Exceeds the limit ({} digits) for integer string conversion: value has "
                                             "{} digits; use sys.set_int_max_str_digits() to increase the limit",
                                             kMaxIntDigits, digits),
                                 0, false, true};
            return false;
        }
        return add(Value::integer_from_text(t));
    }

    bool push(bool is_dict) {
        if (starts_.size() >= kMaxDepth) {
            fail_ = ParseFailure{fmt::format("maximum recursion depth exceeded while decoding a JSON {} from a unicode "
                                             "string", is_dict ? "object" : "array"),
                                 0, true};
            return false;
        }
        starts_.push_back(stack_.size());
        return true;
    }

    const char* base_;
    const std::unordered_map<std::size_t, std::string_view>* patches_;
    std::vector<Value> stack_;
    std::vector<std::size_t> starts_;
    std::optional<ParseFailure> fail_;
};

[[noreturn]] void raise_at(std::string_view src, const std::string& msg, std::size_t offset);

// The host reads a \uXXXX escape before it sees that the text ends: a text
// ending inside (or right after) one fails on the escape.
[[noreturn]] void raise_unterminated(std::string_view text, std::size_t string_start) {
    std::size_t n = text.size();
    for (std::size_t k = 0; k <= 4 && k + 2 <= n; ++k) {
        std::size_t u = n - k - 1;  // candidate 'u'
        if (text[u] != 'u' || text[u - 1] != '\\' || u - 1 < string_start) continue;
        std::size_t slashes = 0;
        for (std::size_t b = u - 1; b > string_start && text[b] == '\\'; --b) ++slashes;
        bool hex = true;
        for (std::size_t h = u + 1; h < n; ++h) hex = hex && std::isxdigit(static_cast<unsigned char>(text[h]));
        if (slashes % 2 == 1 && hex) raise_at(text, "Invalid \\uXXXX escape", u);
    }
    raise_at(text, "Unterminated string starting at", string_start);
}

[[noreturn]] void raise_at(std::string_view src, const std::string& msg, std::size_t offset) {
    offset = std::min(offset, src.size());
    std::string_view before = src.substr(0, offset);
    std::size_t pos = detail::count_code_points(before);
    std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    auto nl = before.rfind('\n');
    std::size_t col = nl == std::string_view::npos ? pos + 1 : detail::count_code_points(before.substr(nl + 1)) + 1;
    throw ValueError(fmt::format("{}: line {} column {} (char {})", msg, line, col, pos));
}

// Start of the string that runs to the end of the text.
std::size_t unterminated_string_start(std::string_view s) {
    bool in = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!in) {
            if (c == '"') {
                in = true;
                start = i;
            }
        } else if (c == '\\') {
            ++i;
        } else if (c == '"') {
            in = false;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return i;
        }
    }
    return start;
}

// Length of a JSON number at s[i] (0 when there is none).
std::size_t number_length(std::string_view s, std::size_t i) {
    std::size_t j = i, n = s.size();
    auto digits = [&] {
        std::size_t k = j;
        while (j < n && s[j] >= '0' && s[j] <= '9') ++j;
        return j - k;
    };
    if (j < n && s[j] == '-') ++j;
    if (j < n && s[j] == '0') ++j;
    else if (digits() == 0) return 0;
    if (j < n && s[j] == '.') {
        std::size_t save = j++;
        if (digits() == 0) { j = save; return j - i; }
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t save = j++;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        if (digits() == 0) j = save;
    }
    return j - i;
}

int hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1));
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// A copy of the text that RapidJSON accepts where the host does: numbers it
// refuses (past 1e308) become "0" padded with spaces, their text kept by
// position; a lone high-surrogate escape becomes the surrogate's three
// bytes, as the host keeps it in the str. shifts maps positions back.
struct Rewritten {
    std::string text;
    std::unordered_map<std::size_t, std::string_view> numbers;
    std::vector<std::pair<std::size_t, std::size_t>> shifts;  // (position in text, bytes removed so far)

    std::size_t original(std::size_t pos) const {
        std::size_t removed = 0;
        for (const auto& [at, total] : shifts)
            if (at <= pos) removed = total;
        return pos + removed;
    }
};

Rewritten rewrite(std::string_view text) {
    Rewritten r;
    std::string& out = r.text;
    out.reserve(text.size());
    std::size_t removed = 0;
    bool in = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in) {
            if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
                int hi = hex4(text, i + 2);
                if (hi >= 0xD800 && hi <= 0xDBFF && i + 6 < text.size()) {  // at the very end the host refuses it
                    int lo = text.substr(i + 6, 2) == "\\u" ? hex4(text, i + 8) : -1;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        text::append_utf8(out, static_cast<char32_t>(hi));
                        removed += 3;
                        r.shifts.emplace_back(out.size(), removed);
                        i += 5;
                        continue;
                    }
                }
            }
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
            else if (c == '"') in = false;
            continue;
        }
        if (c == '"') in = true;
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t len = number_length(text, i);
            std::string_view tok = text.substr(i, len);
            if (len >= 300 || tok.find_first_of("eE") != std::string_view::npos) {
                r.numbers.emplace(out.size(), tok);
                out.push_back('0');
                out.append(len - 1, ' ');
                i += len - 1;
                continue;
            }
            if (len) {
                out.append(tok);
                i += len - 1;
                continue;
            }
        }
        out.push_back(c);
    }
    return r;
}

}  // namespace

Value loads(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) raise_at(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    text::check_utf8(text);
    // In-situ parsing decodes strings inside a private copy of the text,
    // which RapidJSON reads fastest; a NUL ends it like the end of the text.
    constexpr unsigned kFlags =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseInsituFlag;
    std::string buffer(text);
    rapidjson::InsituStringStream is(buffer.data());
    Builder builder(buffer.data(), nullptr);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kFlags>(is, builder);
    Rewritten rw;
    std::optional<rapidjson::InsituStringStream> pis;
    std::optional<Builder> pbuilder;
    Builder* result = &builder;
    std::size_t end = 0;
    if (!r && (r.Code() == rapidjson::kParseErrorNumberTooBig ||
               r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)) {
        // RapidJSON refuses numbers past 1e308 even as text, and lone high
        // surrogates; the host reads both. Parse a rewritten copy instead.
        rw = rewrite(text);
        pis.emplace(rw.text.data());
        pbuilder.emplace(rw.text.data(), &rw.numbers);
        r = reader.Parse<kFlags>(*pis, *pbuilder);
        result = &*pbuilder;
        end = rw.original(pis->Tell());
        if (!r) r = rapidjson::ParseResult(r.Code(), rw.original(r.Offset()));
    } else {
        end = is.Tell();
    }
    Builder& builder_used = *result;
    if (!r) {
        using namespace rapidjson;
        std::size_t off = r.Offset();
        switch (r.Code()) {
            case kParseErrorTermination: {
                const ParseFailure& f = *builder_used.failure();
                if (f.recursion) throw RuntimeError(f.message);
                if (f.plain) throw ValueError(f.message);
                raise_at(text, f.message, result == &builder ? f.offset : rw.original(f.offset));
            }
            case kParseErrorDocumentEmpty: raise_at(text, "Expecting value", off);
            case kParseErrorValueInvalid: {
                // The host points at the start of the word it could not read.
                std::size_t p = std::min(off, text.size());
                while (p > 0 && (std::isalnum(static_cast<unsigned char>(text[p - 1])) || text[p - 1] == '-' ||
                                 text[p - 1] == '+' || text[p - 1] == '.'))
                    --p;
                raise_at(text, "Expecting value", p);
            }
            case kParseErrorDocumentRootNotSingular: raise_at(text, "Extra data", off);
            case kParseErrorObjectMissName:
                raise_at(text, "Expecting property name enclosed in double quotes", off);
            case kParseErrorObjectMissColon: raise_at(text, "Expecting ':' delimiter", off);
            case kParseErrorObjectMissCommaOrCurlyBracket:
            case kParseErrorArrayMissCommaOrSquareBracket:
                raise_at(text, "Expecting ',' delimiter", off);
            case kParseErrorStringUnicodeEscapeInvalidHex:
            case kParseErrorStringUnicodeSurrogateInvalid: {
                // RapidJSON points at the first escape of a pair; the host at the bad one.
                std::size_t p = off;
                if (hex4(text, p + 2) >= 0 && p + 6 < text.size()) p += 6;
                raise_at(text, "Invalid \\uXXXX escape", p + 1);
            }
            case kParseErrorStringEscapeInvalid:
                if (off + 1 >= text.size())
                    raise_unterminated(text, unterminated_string_start(text));
                if (text[off] == '\\') raise_at(text, "Invalid \\escape", off);
                raise_at(text, "Invalid control character at", off);
            case kParseErrorStringMissQuotationMark:
            case kParseErrorStringInvalidEncoding: {
                if (off < text.size() && static_cast<unsigned char>(text[off]) < 0x20)
                    raise_at(text, "Invalid control character at", off);
                raise_unterminated(text, unterminated_string_start(text));
            }
            case kParseErrorNumberMissFraction:
            case kParseErrorNumberMissExponent: {
                // The host reads the number up to what is valid, then fails on what follows.
                std::size_t p = std::min(off, text.size());
                while (p > 0 && std::strchr(".eE+-", text[p - 1])) --p;
                if (p > 0 && text[p - 1] >= '0' && text[p - 1] <= '9') {
                    // Nested: the container wants a delimiter; at the top: extra data.
                    bool nested = false;
                    for (std::size_t k = 0; k < p; ++k)
                        if (text[k] == '[' || text[k] == '{') { nested = true; break; }
                    raise_at(text, nested ? "Expecting ',' delimiter" : "Extra data", p);
                }
                raise_at(text, "Expecting value", p);
            }
            default: raise_at(text, "Expecting value", off);
        }
    }
    if (end < text.size()) raise_at(text, "Extra data", end);  // a NUL byte ended the parse
    return builder_used.take();
}

// ---- dumps -----------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The output text, written through a cursor; room is made before each write.
// Unless a sink gives the room, a malloc'd buffer grown by realloc: a large
// block is remapped rather than copied, and new room is not zero-filled first
// (std::string::resize does both).
class Out {
public:
    explicit Out(Sink* sink = nullptr) : sink_(sink) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() {
        if (!sink_) std::free(buf_);
    }
    char* need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void put(char c) {
        need(1);
        *p_++ = c;
    }
    void put(const char* s, std::size_t n) {
        need(n);
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void advance(std::size_t n) { p_ += n; }
    std::size_t size() const { return static_cast<std::size_t>(p_ - buf_); }
    std::string finish() const { return std::string(buf_, size()); }

private:
    void grow(std::size_t n) {
        auto used = static_cast<std::size_t>(p_ - buf_);
        std::size_t room = std::max(static_cast<std::size_t>(end_ - buf_) * 2, used + n + 256);
        char* grown;
        if (sink_) {
            grown = sink_->grow(used, room);
        } else {
            grown = static_cast<char*>(std::realloc(buf_, room));
            if (!grown) throw std::bad_alloc();
        }
        buf_ = grown;
        p_ = grown + used;
        end_ = grown + room;
    }

    Sink* sink_;
    char* buf_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// Where in the eight bytes of w (in memory order) the first byte sits that a
// JSON string cannot hold as it is: a control character, '"', '\\', and for
// ASCII output 0x7F and every byte past it. 8 when there is none.
inline std::size_t first_special(std::uint64_t w, bool ascii) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    // Borrows and carries only reach bytes after a truly marked one, so the
    // first mark is exact.
    std::uint64_t m = ((w - ones * 0x20) & ~w & high)  // below 0x20
                      | ((q - ones) & ~q & high)       // '"'
                      | ((b - ones) & ~b & high);      // '\\'
    if (ascii) m |= ((w + ones) | w) & high;           // 0x7F and up
    if (!m) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(m)) / 8;
    else return 0;  // byte by byte from the start of the word
}

// The two lower-case hex digits of each byte, so an escape is two table reads.
constexpr auto kHexPairs = [] {
    std::array<char, 512> t{};
    for (std::size_t b = 0; b < 256; ++b) {
        t[2 * b] = "0123456789abcdef"[b >> 4];
        t[2 * b + 1] = "0123456789abcdef"[b & 0xF];
    }
    return t;
}();

inline char* put_u4(char* o, std::uint32_t u) {
    o[0] = '\\';
    o[1] = 'u';
    std::memcpy(o + 2, &kHexPairs[2 * ((u >> 8) & 0xFF)], 2);
    std::memcpy(o + 4, &kHexPairs[2 * (u & 0xFF)], 2);
    return o + 6;
}

void put_quoted(Out& out, std::string_view s, bool ensure_ascii) {
    out.put('"');
    if (!ensure_ascii) {
        // Through the escapes' table, which copies the bytes between marks sixteen at a
        // time: a JSON text written into a text has one every few bytes.
        for (std::size_t at = 0; at < s.size(); at += 4096) {
            const std::string_view slice = s.substr(at, 4096);
            char* const o0 = out.need(slice.size() * 7 + 16);
            out.advance(static_cast<std::size_t>(kStringEscapes.write(o0, slice) - o0));
        }
        out.put('"');
        return;
    }
    const char* d = s.data();
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // Room for a slice of the input at its worst (six bytes out for one
        // in), plus slack for the eight-byte stores below.
        std::size_t stop = std::min(n, i + 4096);
        char* const o0 = out.need((stop - i) * 6 + 64);
        char* o = o0;
        while (i < stop) {
            // Eight bytes at a time: stored whole, kept up to the first byte
            // that needs care. The last few bytes are padded with a plain letter.
            std::uint64_t w;
            std::size_t left = n - i;
            if (left >= 8) {
                std::memcpy(&w, d + i, 8);
            } else {
                // Fixed-size pieces, which compile to plain loads.
                char b[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
                std::size_t j = 0;
                if (left & 4) {
                    std::memcpy(b, d + i, 4);
                    j = 4;
                }
                if (left & 2) {
                    std::memcpy(b + j, d + i + j, 2);
                    j += 2;
                }
                if (left & 1) b[j] = d[i + j];
                std::memcpy(&w, b, 8);
            }
            std::memcpy(o, &w, 8);
            std::size_t k = first_special(w, ensure_ascii);
            if (k >= 8) {
                k = std::min<std::size_t>(8, left);
                o += k;
                i += k;
                continue;
            }
            o += k;
            i += k;
            auto c = static_cast<unsigned char>(d[i]);
            if (c < 0x80) {
                char e = 0;
                switch (c) {
                    case '"': e = '"'; break;
                    case '\\': e = '\\'; break;
                    case '\n': e = 'n'; break;
                    case '\r': e = 'r'; break;
                    case '\t': e = 't'; break;
                    case '\b': e = 'b'; break;
                    case '\f': e = 'f'; break;
                    default:
                        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
                            o = put_u4(o, c);
                        } else {
                            *o++ = static_cast<char>(c);  // plain (where the scan stops word by word)
                        }
                        ++i;
                        continue;
                }
                o[0] = '\\';
                o[1] = e;
                o += 2;
                ++i;
                continue;
            }
            if (!ensure_ascii) {
                *o++ = static_cast<char>(c);
                ++i;
                continue;
            }
            // Past ASCII, for ASCII output: \uXXXX, or a surrogate pair. Text
            // past ASCII comes in runs (a name, a sentence), escaped here in
            // one go: the word scan restarts only at the next ASCII byte.
            // Room: the slice's budget is six bytes out per byte in.
            while (i < stop) {
                c = static_cast<unsigned char>(d[i]);
                if (c < 0x80) break;
                if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (d[i + 1] & 0xC0) == 0x80) {
                    o = put_u4(o, ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(d[i + 1]) & 0x3Fu));
                    i += 2;
                    continue;
                }
                if (c >= 0xE1 && c != 0xED && c <= 0xEF && i + 2 < n && (d[i + 1] & 0xC0) == 0x80 &&
                    (d[i + 2] & 0xC0) == 0x80) {
                    o = put_u4(o, ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(d[i + 1]) & 0x3Fu) << 6) |
                                      (static_cast<unsigned char>(d[i + 2]) & 0x3Fu));
                    i += 3;
                    continue;
                }
                // Each byte that is not UTF-8 is its own escape.
                auto u = static_cast<std::uint32_t>(text::next_code_point_or_escape(s, i));
                if (u >= 0x10000) {
                    u -= 0x10000;
                    o = put_u4(o, 0xD800 | (u >> 10));
                    o = put_u4(o, 0xDC00 | (u & 0x3FF));
                } else {
                    o = put_u4(o, u);
                }
            }
        }
        out.advance(static_cast<std::size_t>(o - o0));
    }
    out.put('"');
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return float_repr(d);
}

// Python's list.sort on (key, value) pairs: for short lists the host runs a
// binary insertion sort after finding the first run, so the same pair is
// compared first and a failing comparison names the same kinds.
using Item = Dict::Item;

bool item_less(const Item* a, const Item* b) {
    if (py_equal(a->first, b->first)) return py_less(a->second, b->second);
    return py_less(a->first, b->first);
}

void host_sort(std::vector<const Item*>& v) {
    std::size_t n = v.size();
    if (n < 2) return;
    if (n >= 64) {
        std::stable_sort(v.begin(), v.end(), item_less);
        return;
    }
    // count_run
    std::size_t run = 2;
    if (item_less(v[1], v[0])) {
        while (run < n && item_less(v[run], v[run - 1])) ++run;
        std::reverse(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(run));
    } else {
        while (run < n && !item_less(v[run], v[run - 1])) ++run;
    }
    // binarysort
    for (std::size_t start = run; start < n; ++start) {
        const Item* pivot = v[start];
        std::size_t l = 0, r = start;
        do {
            std::size_t p = l + ((r - l) >> 1);
            if (item_less(pivot, v[p])) r = p;
            else l = p + 1;
        } while (l < r);
        std::move_backward(v.begin() + static_cast<std::ptrdiff_t>(l), v.begin() + static_cast<std::ptrdiff_t>(start),
                           v.begin() + static_cast<std::ptrdiff_t>(start) + 1);
        v[l] = pivot;
    }
}

// The tree is walked in order but its parts lie wherever the parse allocated
// them, so the walk waits on memory more than it writes: each container asks
// for its items' own parts (a string's bytes, a nested container) before it
// writes the first, and for the next item's item array while it writes the
// current one.
inline void prefetch_payload(const Value& v) {
    if (const void* p = v.payload_address()) __builtin_prefetch(p);
}
inline void prefetch_lines(const void* begin, std::size_t bytes) {
    const char* p = static_cast<const char*>(begin);
    const char* end = p + std::min<std::size_t>(bytes, 1024);
    for (; p < end; p += 64) __builtin_prefetch(p);
}
inline void prefetch_items(const Value& v) {
    if (v.is_dict()) {
        const auto& items = v.as_dict().items();
        prefetch_lines(items.data(), items.size() * sizeof(Dict::Item));
    } else if (v.is_list() || v.is_tuple()) {
        const List& l = v.as_list();
        prefetch_lines(l.data(), l.size() * sizeof(Value));
    }
}

class Dumper {
public:
    explicit Dumper(const DumpOptions& o, Sink* sink = nullptr) : out(sink), o_(o) {
        if (o.separators) {
            item_sep_.assign(o.separators->first);
            key_sep_.assign(o.separators->second);
        } else {
            item_sep_.assign(o.indent >= 0 ? "," : ", ");
            key_sep_.assign(": ");
        }
    }

    void write(const Value& v, std::size_t level) {
        using K = Value::Kind;
        switch (v.kind()) {
            case K::None: out.put("null", 4); return;
            case K::Bool:
                if (v.as_bool()) out.put("true", 4);
                else out.put("false", 5);
                return;
            case K::Int:
                if (v.is_big_int()) {
                    out.put(v.as_big_int().text());
                } else {
                    // Straight into the output: no copy of a short, variable length.
                    char* p = out.need(24);
                    out.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, v.as_int()).ptr - p));
                }
                return;
            case K::Float: {
                double d = v.as_float();
                if (std::isfinite(d)) out.advance(detail::format_float_repr(d, out.need(40)));
                else out.put(float_text(d));
                return;
            }
            case K::Str: put_quoted(out, v.as_str(), o_.ensure_ascii); return;
            case K::List:
            case K::Tuple: write_list(v.as_list(), level); return;
            case K::Dict: write_dict(v.as_dict(), level); return;
            case K::Bytes:
            case K::Date:
            case K::DateTime:
                if (!o_.default_str)
                    throw TypeError(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
                put_quoted(out, str(v), o_.ensure_ascii);
                return;
        }
    }

    Out out;

private:
    void enter(std::size_t level, const char* what) {
        if (level >= kMaxDepth)
            throw RuntimeError(fmt::format("maximum recursion depth exceeded while encoding a JSON {}", what));
    }

    void newline(std::size_t level) {
        std::size_t n = static_cast<std::size_t>(o_.indent) * level;
        char* p = out.need(n + 1);
        *p = '\n';
        std::memset(p + 1, ' ', n);
        out.advance(n + 1);
    }

    // Between items: the item separator, then with an indent a new line.
    void separate(std::size_t level) {
        put_sep(item_sep_);
        if (o_.indent >= 0) newline(level);
    }

    // A separator of up to 16 bytes is stored as a fixed 16-byte copy (two
    // plain moves) and the cursor advanced by its length: separators come
    // between every two values, and a copy of a variable length is a call.
    struct Sep {
        char bytes[16] = {};
        std::size_t size = 0;
        std::string text;  // longer separators
        void assign(const std::string& s) {
            size = s.size();
            if (size <= sizeof bytes) std::memcpy(bytes, s.data(), size);
            else text = s;
        }
    };
    void put_sep(const Sep& sep) {
        if (sep.size <= sizeof sep.bytes) {
            std::memcpy(out.need(sizeof sep.bytes), sep.bytes, sizeof sep.bytes);
            out.advance(sep.size);
        } else {
            out.put(sep.text);
        }
    }

    void write_list(const List& l, std::size_t level) {
        if (l.empty()) {
            out.put("[]", 2);
            return;
        }
        enter(level, "array");
        out.put('[');
        if (o_.indent >= 0) newline(level + 1);
        std::size_t n = l.size();
        for (std::size_t i = 0; i < n && i < 4; ++i) prefetch_payload(l[i]);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 4 < n) prefetch_payload(l[i + 4]);
            if (i + 1 < n) prefetch_items(l[i + 1]);
            if (i) separate(level + 1);
            write(l[i], level + 1);
        }
        if (o_.indent >= 0) newline(level);
        out.put(']');
    }

    void write_key(const Value& k) {
        using K = Value::Kind;
        switch (k.kind()) {
            case K::Str: put_quoted(out, k.as_str(), o_.ensure_ascii); return;
            case K::Bool:
                if (k.as_bool()) out.put("\"true\"", 6);
                else out.put("\"false\"", 7);
                return;
            case K::None: out.put("\"null\"", 6); return;
            case K::Int:
                out.put('"');
                out.put(k.int_text());
                out.put('"');
                return;
            case K::Float:
                out.put('"');
                out.put(float_text(k.as_float()));
                out.put('"');
                return;
            default: {
                // The host's C encoder (no indent) names the key's full type (datetime.date); its
                // Python encoder (with an indent) the short one (date).
                std::string name = type_name(k);
                if (o_.indent < 0 && (k.kind() == K::Date || k.kind() == K::DateTime)) name = "datetime." + name;
                throw TypeError(fmt::format("keys must be str, int, float, bool or None, not {}", name));
            }
        }
    }

    void write_item(const Item& it, bool first, std::size_t level) {
        if (!first) separate(level + 1);
        if (it.first.is_str()) put_quoted(out, it.first.as_str(), o_.ensure_ascii);
        else write_key(it.first);
        put_sep(key_sep_);
        write(it.second, level + 1);
    }

    void write_dict(const Dict& d, std::size_t level) {
        if (d.empty()) {
            out.put("{}", 2);
            return;
        }
        enter(level, "object");
        out.put('{');
        if (o_.indent >= 0) newline(level + 1);
        if (o_.sort_keys) {
            std::vector<const Item*> items;
            items.reserve(d.size());
            for (const auto& it : d) items.push_back(&it);
            host_sort(items);
            for (std::size_t i = 0; i < items.size(); ++i) write_item(*items[i], i == 0, level);
        } else {
            const auto& items = d.items();
            std::size_t n = items.size();
            for (std::size_t j = 0; j < n; ++j) prefetch_payload(items[j].second);
            for (std::size_t j = 0; j < n; ++j) {
                if (j + 1 < n) prefetch_items(items[j + 1].second);
                write_item(items[j], j == 0, level);
            }
        }
        if (o_.indent >= 0) newline(level);
        out.put('}');
    }

    const DumpOptions& o_;
    Sep item_sep_, key_sep_;
};

}  // namespace

std::string quote(std::string_view s, bool ensure_ascii) {
    Out out;
    put_quoted(out, s, ensure_ascii);
    return out.finish();
}

std::string dumps(const Value& v, const DumpOptions& options) {
    Dumper d(options);
    d.write(v, 0);
    return d.out.finish();
}

std::size_t dumps_to(Sink& sink, const Value& v, const DumpOptions& options) {
    Dumper d(options, &sink);
    d.write(v, 0);
    return d.out.size();
}

}  // namespace zorvat::json
