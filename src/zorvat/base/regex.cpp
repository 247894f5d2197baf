/*
 * Gives Python-style regular expressions on top of PCRE2, over UTF-8 bytes (Utf8) or UTF-32 code
 * units (Utf32). A BasicRegex translates the Python syntax PCRE2 spells differently, compiles it
 * into a shared Code, and builds the anchored forms for match and fullmatch only on first use.
 * Each search goes through exec, which uses a per-thread match context that carries the limits and
 * a JIT stack, and the offsets are copied into a BasicMatch. each_match applies Python's
 * empty-match rule, and finditer, findall, sub and split are built on it. JIT compiles and frees
 * of compiled code run inside a LibraryCall, so that a fork never splits PCRE2's JIT allocator
 * lock.
 */
#include "zorvat/base/regex.hpp"
#include "zorvat/base/library_locks.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <pcre2.h>
#include <fmt/format.h>

#include <mutex>

namespace zorvat::re {
namespace detail {

// Both code-unit widths of PCRE2 behind one set of names.
template <class T> struct Pcre;

// Specialises Pcre<T> for one width suffix W (8 or 32). Code written once against Pcre<T>::match
// and the other names then calls the pcre2_*_8 or pcre2_*_32 function.
#define ZORVAT_PCRE2_TRAITS(W, T)                                                  \
    template <> struct Pcre<T> {                                                   \
        using code_t = pcre2_code_##W;                                             \
        using md_t = pcre2_match_data_##W;                                         \
        using mctx_t = pcre2_match_context_##W;                                    \
        using cctx_t = pcre2_compile_context_##W;                                  \
        using jit_t = pcre2_jit_stack_##W;                                         \
        using sptr = PCRE2_SPTR##W;                                                \
        using uchar = PCRE2_UCHAR##W;                                              \
        static constexpr auto compile = &pcre2_compile_##W;                        \
        static constexpr auto code_free = &pcre2_code_free_##W;                    \
        static constexpr auto jit_compile = &pcre2_jit_compile_##W;                \
        static constexpr auto match = &pcre2_match_##W;                            \
        static constexpr auto md_create = &pcre2_match_data_create_from_pattern_##W; \
        static constexpr auto md_free = &pcre2_match_data_free_##W;                \
        static constexpr auto ovector = &pcre2_get_ovector_pointer_##W;            \
        static constexpr auto cctx_create = &pcre2_compile_context_create_##W;     \
        static constexpr auto cctx_free = &pcre2_compile_context_free_##W;         \
        static constexpr auto set_newline = &pcre2_set_newline_##W;                \
        static constexpr auto mctx_create = &pcre2_match_context_create_##W;       \
        static constexpr auto mctx_free = &pcre2_match_context_free_##W;           \
        static constexpr auto set_match_limit = &pcre2_set_match_limit_##W;        \
        static constexpr auto set_depth_limit = &pcre2_set_depth_limit_##W;        \
        static constexpr auto set_heap_limit = &pcre2_set_heap_limit_##W;          \
        static constexpr auto jit_create = &pcre2_jit_stack_create_##W;            \
        static constexpr auto jit_free = &pcre2_jit_stack_free_##W;                \
        static constexpr auto jit_assign = &pcre2_jit_stack_assign_##W;            \
        static constexpr auto pattern_info = &pcre2_pattern_info_##W;              \
        static constexpr auto name_to_number = &pcre2_substring_number_from_name_##W; \
        static constexpr auto error_message = &pcre2_get_error_message_##W;        \
    };

ZORVAT_PCRE2_TRAITS(8, Utf8)
ZORVAT_PCRE2_TRAITS(32, Utf32)
#undef ZORVAT_PCRE2_TRAITS

// Enough for any sane pattern and input; a catastrophic backtrack reaches it
// in well under a second and fails instead of hanging.
constexpr uint32_t kMatchLimit = 10'000'000;
// Counts as PCRE2 defines them: match attempts, and the depth of backtracking. Either one failing
// ends in the RuntimeError that exec raises.
constexpr uint32_t kDepthLimit = 10'000'000;
// pcre2_set_heap_limit takes kibibytes, so 1 << 20 KiB is 1 GiB.
constexpr uint32_t kHeapLimitKiB = 1u << 20;     // 1 GiB for the interpreter's backtracking
// Upper bound of the per-thread JIT stack; match_context starts each stack at 32 KiB.
constexpr std::size_t kJitStackMax = 64u << 20;  // reserved, grown on demand

// Turns UTF-8 text into T's code units: a plain copy for Utf8 and a decode for Utf32. Patterns,
// names and template literals all pass through it.
template <class T> typename T::string from_utf8(std::string_view s);
template <> std::string from_utf8<Utf8>(std::string_view s) { return std::string(s); }
template <> std::u32string from_utf8<Utf32>(std::string_view s) { return text::to_u32(s); }

template <class T> std::string to_utf8(typename T::view s);
template <> std::string to_utf8<Utf8>(std::string_view s) { return std::string(s); }
template <> std::string to_utf8<Utf32>(std::u32string_view s) { return text::from_u32(s); }

// PCRE2 writes the message into buf in T's code units and returns its length. A negative return,
// for an unknown code or a message too long for buf, falls back to the bare number. Otherwise each
// unit is narrowed to one char.
template <class T> std::string error_text(int code) {
    typename Pcre<T>::uchar buf[256];
    int n = Pcre<T>::error_message(code, buf, 256);
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(buf[i]));
    return out;
}

// Per thread: the limits, and a JIT stack bigger than the default 32 KiB.
template <class T> typename Pcre<T>::mctx_t* match_context() {
    using P = Pcre<T>;
    // Built on the first match in each thread and freed when that thread exits. Each thread
    // therefore has its own context and JIT stack, and concurrent matches never share one.
    struct Env {
        typename P::mctx_t* ctx;
        typename P::jit_t* stack;
        Env() {
            ctx = P::mctx_create(nullptr);
            stack = P::jit_create(32 * 1024, kJitStackMax, nullptr);
            if (!ctx || !stack) throw RuntimeError("out of memory for regular expression matching");
            P::set_match_limit(ctx, kMatchLimit);
            P::set_depth_limit(ctx, kDepthLimit);
            P::set_heap_limit(ctx, kHeapLimitKiB);
            // A null callback with a stack tells JIT matches run with this context to use this
            // stack in place of the default one.
            P::jit_assign(ctx, nullptr, stack);
        }
        ~Env() {
            P::mctx_free(ctx);
            P::jit_free(stack);
        }
    };
    thread_local Env env;
    return env.ctx;
}

// Python pattern syntax that PCRE2 spells differently: \Z (end of text only),
// \uXXXX and \UXXXXXXXX. Everything else passes through unchanged.
std::string translate_pattern(std::string_view p, bool verbose) {
    std::string out;
    out.reserve(p.size() + 8);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 'Z' && !in_class) {
                out += "\\z";
                ++i;
                continue;
            }
            std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
            if (digits && i + 2 + digits <= p.size()) {
                std::string_view hex = p.substr(i + 2, digits);
                if (hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
                    out += "\\x{";
                    out += hex;
                    out += "}";
                    i += 1 + digits;
                    continue;
                }
            }
            out += c;
            out += e;
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        // In "[]a]" or "[^]a]" the first "]" is copied without ending the class, so in_class stays
        // true until the second one.
        if (c == '[') {
            in_class = true;
            out += c;
            // A "]" first in the class (after an optional "^") is literal.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        // In verbose mode a comment is copied up to its newline. A "[" or backslash inside it
        // therefore never changes in_class. Setting i to eol - 1 lets the loop's ++i land on the
        // newline itself.
        if (verbose && c == '#') {
            std::size_t eol = p.find('\n', i);
            if (eol == std::string_view::npos) eol = p.size();
            out += p.substr(i, eol - i);
            i = eol - 1;
            continue;
        }
        out += c;
    }
    return out;
}

// Compiled state shared by a regex and every match made from it. plain is built by the
// constructor. The two anchored forms are built later through call_once, so threads that race on
// the first match() compile them once. They are mutable because variant() is const.
template <class T> struct Code {
    using P = Pcre<T>;
    struct CodeFree {
        void operator()(typename P::code_t* c) const {
            // Freeing compiled code can release JIT memory, so it runs under the same guard as
            // jit_compile in build.
            LibraryCall call;  // frees the JIT code under the JIT allocator's lock (C58)
            P::code_free(c);
        }
    };
    using CodePtr = std::unique_ptr<typename P::code_t, CodeFree>;

    std::string pattern;
    int flags = 0;
    uint32_t options = 0;
    typename T::string source;  // translated, in code units
    int groups = 0;
    CodePtr plain;
    mutable std::once_flag once[2];
    mutable CodePtr anchored[2];  // match, fullmatch

    // Compiles source with the regex's options plus extra. Newlines are LF only, whatever PCRE2
    // was built with. A failed compile raises ValueError. The compile context is freed on every
    // path by its unique_ptr.
    CodePtr build(uint32_t extra) const {
        struct CtxFree {
            void operator()(typename P::cctx_t* c) const { P::cctx_free(c); }
        };
        std::unique_ptr<typename P::cctx_t, CtxFree> ctx(P::cctx_create(nullptr));
        if (!ctx) throw RuntimeError("out of memory compiling a regular expression");
        P::set_newline(ctx.get(), PCRE2_NEWLINE_LF);
        int err = 0;
        PCRE2_SIZE offset = 0;
        CodePtr code(P::compile(reinterpret_cast<typename P::sptr>(source.data()), source.size(),
                                options | extra, &err, &offset, ctx.get()));
        if (!code) throw ValueError(fmt::format("{} at position {}", error_text<T>(err), offset));
        // Without JIT (unsupported platform, no executable memory) the
        // interpreter gives the same results, only slower.
        LibraryCall call;  // the JIT allocator's lock, process-wide (C58)
        (void)P::jit_compile(code.get(), PCRE2_JIT_COMPLETE);
        // jit_compile's result is ignored, so code without JIT still goes back to the caller and
        // matches through the interpreter.
        return code;
    }

    // which is 0 for match (start-anchored) and 1 for fullmatch (anchored at both ends). If build
    // throws, the once_flag stays unset and the next call tries again.
    const typename P::code_t* variant(int which) const {
        std::call_once(once[which], [&] {
            anchored[which] = build(which == 0 ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED);
        });
        return anchored[which].get();
    }
};

// Owns one match data block, sized from the pattern's capture count, so the offset vector always
// has room for every group. run and each_match each make their own.
template <class T> struct MatchData {
    using P = Pcre<T>;
    typename P::md_t* md;
    explicit MatchData(const typename P::code_t* code) : md(P::md_create(code, nullptr)) {
        if (!md) throw RuntimeError("out of memory for regular expression matching");
    }
    ~MatchData() { P::md_free(md); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

// One pcre2_match call: true on a match, false on none; errors raise.
template <class T>
bool exec(const typename Pcre<T>::code_t* code, typename T::view s, std::size_t pos, uint32_t opts,
          typename Pcre<T>::md_t* md) {
    using P = Pcre<T>;
    // Returns true for any rc >= 0, since the match data always has room for every group.
    auto subject = reinterpret_cast<typename P::sptr>(s.data());
    // With the JIT stack exhausted the same match is redone in the interpreter. The retry cannot
    // hit JIT_STACKLIMIT again, so that case below is only reached through a path this code does
    // not take.
    int rc = P::match(code, subject, s.size(), pos, opts, md, match_context<T>());
    // A very long subject can outgrow the JIT stack; the interpreter keeps its
    // backtracking on the heap and goes further.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = P::match(code, subject, s.size(), pos, opts | PCRE2_NO_JIT, md, match_context<T>());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
            throw RuntimeError("regular expression too costly for this input: " + error_text<T>(rc));
        case PCRE2_ERROR_BADOFFSET:
        case PCRE2_ERROR_BADUTFOFFSET:
            throw ValueError("bad start position for regular expression match: " + error_text<T>(rc));
        default:
            break;
    }
    // PCRE2 numbers its UTF-8 errors downward from ERR1 to ERR21, which is why the bounds look
    // reversed.
    if ((rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_UTF32_ERR1 ||
        rc == PCRE2_ERROR_UTF32_ERR2)
        throw ValueError("invalid text for regular expression match: " + error_text<T>(rc));
    throw RuntimeError("regular expression match failed: " + error_text<T>(rc));
}

// A replacement template: literal pieces and group references.
template <class T> struct TemplatePart {
    // group is -1 for a literal piece; otherwise it is the group number whose text is inserted.
    typename T::string literal;
    int group = -1;
};

// Decides whether a \g<...> reference is a name, which must start with "_" or a letter and go on
// with "_", letters or digits, or must be a number.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0;
    char32_t first = text::next_code_point(name, i);
    if (!(first == '_' || text::is_alpha(first))) return false;
    while (i < name.size()) {
        char32_t c = text::next_code_point(name, i);
        if (!(c == '_' || text::is_alnum(c))) return false;
    }
    return true;
}

template <class T>
std::vector<TemplatePart<T>> parse_template(const Code<T>& code, std::string_view repl) {
    std::vector<TemplatePart<T>> parts;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) parts.push_back({from_utf8<T>(literal), -1});
        literal.clear();
    };
    auto add_group = [&](long index) {
        // Group 0, the whole match, is allowed. Any number above the pattern's capture count
        // raises, even when the template is never used on a match.
        if (index > code.groups) throw ValueError(fmt::format("invalid group reference {}", index));
        flush();
        parts.push_back({{}, static_cast<int>(index)});
    };
    auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
    auto is_dig = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < repl.size()) {
        char c = repl[i];
        if (c != '\\') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 >= repl.size()) throw ValueError("bad escape (end of pattern)");
        char e = repl[i + 1];
        i += 2;
        if (e == 'g') {
            if (i >= repl.size() || repl[i] != '<') throw ValueError("missing <");
            std::size_t close = repl.find('>', i + 1);
            if (close == i + 1) throw ValueError("missing group name");
            if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
            std::string_view name = repl.substr(i + 1, close - i - 1);
            i = close + 1;
            if (is_identifier(name)) {
                int n = -1;
                using P = Pcre<T>;
                auto key = from_utf8<T>(name);
                // Names are looked up in the plain code; the anchored variants come from the same
                // source, so their numbering is the same.
                n = P::name_to_number(code.plain.get(), reinterpret_cast<typename P::sptr>(key.c_str()));
                if (n < 0) throw IndexError(fmt::format("unknown group name '{}'", name));
                add_group(n);
            } else {
                // At most nine digits keeps stol and the later cast to int from overflowing; "1a"
                // and "-1" raise here.
                if (name.find_first_not_of("0123456789") != std::string_view::npos || name.size() > 9)
                    throw ValueError(fmt::format("bad character in group name '{}'", name));
                add_group(std::stol(std::string(name)));
            }
        } else if (e == '0') {
            int v = 0;
            // "\0" takes up to two more octal digits: "\012" gives code point 10, and "\0" alone
            // gives 0. The value is appended as UTF-8.
            for (int k = 0; k < 2 && i < repl.size() && is_oct(repl[i]); ++k) v = v * 8 + (repl[i++] - '0');
            text::append_utf8(literal, static_cast<char32_t>(v & 0xFF));
        } else if (is_dig(e)) {
            // Two digits are a group number ("\12" is group 12, "\19" is group 19). They are an
            // octal escape only when both are octal and a third octal digit follows: "\101" is
            // code point 65, and "\777" (511) raises.
            if (i < repl.size() && is_dig(repl[i])) {
                char d2 = repl[i++];
                if (is_oct(e) && is_oct(d2) && i < repl.size() && is_oct(repl[i])) {
                    char d3 = repl[i++];
                    int v = (e - '0') * 64 + (d2 - '0') * 8 + (d3 - '0');
                    if (v > 0377)
                        throw ValueError(fmt::format("octal escape value \\{}{}{} outside of range 0-0o377", e, d2, d3));
                    text::append_utf8(literal, static_cast<char32_t>(v));
                } else {
                    add_group((e - '0') * 10 + (d2 - '0'));
                }
            } else {
                add_group(e - '0');
            }
        } else {
            switch (e) {
                case 'a': literal += '\a'; break;
                case 'b': literal += '\b'; break;
                case 'f': literal += '\f'; break;
                case 'n': literal += '\n'; break;
                case 'r': literal += '\r'; break;
                case 't': literal += '\t'; break;
                case 'v': literal += '\v'; break;
                case '\\': literal += '\\'; break;
                default:
                    // ASCII letters without a meaning raise. Other characters, such as "\&", are
                    // kept with their backslash.
                    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))
                        throw ValueError(fmt::format("bad escape \\{}", e));
                    // Any other escaped character keeps its backslash.
                    literal += '\\';
                    literal += e;
            }
        }
    }
    flush();
    return parts;
}

}  // namespace detail

using detail::Code;
using detail::Pcre;

// ---- BasicMatch ------------------------------------------------------------

template <class T> void BasicMatch<T>::check(int g) const {
    // ov_ holds a start and an end for group 0 and for each capture. With two groups it has 6
    // entries: g = 2 checks 5 < 6 and passes, g = 3 checks 7 and raises.
    if (g < 0 || static_cast<std::size_t>(g) * 2 + 1 >= ov_.size()) throw IndexError("no such group");
}

template <class T> bool BasicMatch<T>::matched(int g) const {
    check(g);
    // PCRE2 marks an unset group with PCRE2_UNSET, all bits set in a size_t, which equals
    // std::string::npos.
    return ov_[2 * g] != std::string::npos;
}

template <class T> auto BasicMatch<T>::group(int g) const -> string {
    check(g);
    if (ov_[2 * g] == std::string::npos) return {};
    // Offsets are in T's code units, bytes for Utf8 and code points for Utf32, so they index
    // subject_ directly.
    return string(subject_.substr(ov_[2 * g], ov_[2 * g + 1] - ov_[2 * g]));
}

template <class T> auto BasicMatch<T>::opt_group(int g) const -> std::optional<string> {
    if (!matched(g)) return std::nullopt;
    return group(g);
}

template <class T> int BasicMatch<T>::group_index(std::string_view name) const {
    using P = Pcre<T>;
    auto key = detail::from_utf8<T>(name);
    int n = P::name_to_number(code_->plain.get(), reinterpret_cast<typename P::sptr>(key.c_str()));
    if (n < 0) throw IndexError("no such group");
    return n;
}

template <class T> auto BasicMatch<T>::group(std::string_view name) const -> string {
    return group(group_index(name));
}

template <class T> auto BasicMatch<T>::opt_group(std::string_view name) const -> std::optional<string> {
    return opt_group(group_index(name));
}

template <class T> std::size_t BasicMatch<T>::start(int g) const {
    check(g);
    return ov_[2 * g];
}

template <class T> std::size_t BasicMatch<T>::end(int g) const {
    check(g);
    return ov_[2 * g + 1];
}

// Read back from the copied offsets: 6 entries give 2 groups.
template <class T> int BasicMatch<T>::group_count() const { return static_cast<int>(ov_.size() / 2) - 1; }

template <class T> auto BasicMatch<T>::groups() const -> std::vector<std::optional<string>> {
    std::vector<std::optional<string>> out;
    for (int g = 1; g <= group_count(); ++g) out.push_back(opt_group(g));
    return out;
}

// Parses the template on every call; sub parses it once for all its matches.
template <class T> auto BasicMatch<T>::expand(std::string_view repl) const -> string {
    string out;
    for (const auto& part : detail::parse_template<T>(*code_, repl)) {
        if (part.group < 0) out += part.literal;
        else out += group(part.group);
    }
    return out;
}

// ---- BasicRegex ------------------------------------------------------------

template <class T> BasicRegex<T>::BasicRegex(std::string_view pattern, int flags) {
    // Python flags are mapped to PCRE2 options. Without ASCII, UCP makes \w, \d and the case rules
    // use Unicode properties.
    auto code = std::make_shared<Code<T>>();
    code->pattern = std::string(pattern);
    code->flags = flags;
    // Text that is not valid UTF-8 (a lone surrogate kept from JSON, say) is
    // searched rather than refused: no match covers an ill-formed sequence.
    uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (!(flags & ASCII)) opts |= PCRE2_UCP;
    if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
    if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
    if (flags & DOTALL) opts |= PCRE2_DOTALL;
    if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
    code->options = opts;
    // Translation runs on the UTF-8 pattern before conversion to T's units, so it never sees
    // UTF-32.
    code->source = detail::from_utf8<T>(detail::translate_pattern(pattern, flags & VERBOSE));
    code->plain = code->build(0);
    uint32_t count = 0;
    // The capture count fixes how many offsets every match copies, and the upper bound for group
    // references in templates.
    Pcre<T>::pattern_info(code->plain.get(), PCRE2_INFO_CAPTURECOUNT, &count);
    code->groups = static_cast<int>(count);
    code_ = std::move(code);
}

template <class T> const std::string& BasicRegex<T>::pattern() const { return code_->pattern; }
template <class T> int BasicRegex<T>::flags() const { return code_->flags; }
template <class T> int BasicRegex<T>::group_count() const { return code_->groups; }

namespace {

template <class T>
std::vector<std::size_t> copy_ovector(typename Pcre<T>::md_t* md, int groups) {
    PCRE2_SIZE* ov = Pcre<T>::ovector(md);
    return std::vector<std::size_t>(ov, ov + 2 * (groups + 1));
}

}  // namespace

template <class T>
auto BasicRegex<T>::run(view s, std::size_t pos, Anchor anchor) const -> std::optional<Match> {
    // Search uses plain code; match and fullmatch use the anchored variants, built on first use.
    const auto* code = anchor == Anchor::None    ? code_->plain.get()
                       : anchor == Anchor::Start ? code_->variant(0)
                                                 : code_->variant(1);
    detail::MatchData<T> md(code);
    // A start beyond the end is clamped to the end, so an empty pattern still matches there rather
    // than raising.
    if (pos > s.size()) pos = s.size();
    if (!detail::exec<T>(code, s, pos, 0, md.md)) return std::nullopt;
    // The offsets are copied out because md is freed when run returns.
    return Match(code_, s, copy_ovector<T>(md.md, code_->groups));
}

template <class T> auto BasicRegex<T>::search(view s, std::size_t pos) const -> std::optional<Match> {
    return run(s, pos, Anchor::None);
}

template <class T> auto BasicRegex<T>::match(view s, std::size_t pos) const -> std::optional<Match> {
    return run(s, pos, Anchor::Start);
}

template <class T> auto BasicRegex<T>::fullmatch(view s, std::size_t pos) const -> std::optional<Match> {
    return run(s, pos, Anchor::Full);
}

// Python's scan: after an empty match the next one may start at the same
// place only if it is not empty there.
template <class T>
template <class F>
void BasicRegex<T>::each_match(view s, std::size_t pos, int limit, F&& f) const {
    const auto* code = code_->plain.get();
    detail::MatchData<T> md(code);
    if (pos > s.size()) pos = s.size();
    // The first call validates the text; later calls pass PCRE2_NO_UTF_CHECK, since the subject
    // has not changed.
    uint32_t checked = 0;  // the text is validated once, by the first call
    bool must_advance = false;
    // A limit of 0 or less means no limit; sub's count and split's maxsplit use that.
    for (int n = 0; limit <= 0 || n < limit; ++n) {
        // Example with "a*" on "baa": an empty match at 0 sets must_advance. The next call may not
        // match empty at 0, so it finds "aa" at 1..3. Then comes an empty match at 3, and the call
        // after it fails. The matches are "", "aa", "".
        uint32_t opts = checked | (must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!detail::exec<T>(code, s, pos, opts, md.md)) break;
        checked = PCRE2_NO_UTF_CHECK;
        PCRE2_SIZE* ov = Pcre<T>::ovector(md.md);
        std::size_t start = ov[0], end = ov[1];
        f(Match(code_, s, copy_ovector<T>(md.md, code_->groups)));
        must_advance = end == start;
        pos = end;
    }
}

template <class T> auto BasicRegex<T>::finditer(view s, std::size_t pos) const -> std::vector<Match> {
    std::vector<Match> out;
    each_match(s, pos, 0, [&](Match m) { out.push_back(std::move(m)); });
    return out;
}

template <class T> auto BasicRegex<T>::findall(view s) const -> std::vector<string> {
    // With one group its text is returned; with none, the whole match. With more it raises rather
    // than choose a group.
    if (code_->groups > 1) throw ValueError("findall: the pattern has several groups, use findall_groups");
    std::vector<string> out;
    int g = code_->groups == 1 ? 1 : 0;
    each_match(s, 0, 0, [&](const Match& m) { out.push_back(m.group(g)); });
    return out;
}

template <class T> auto BasicRegex<T>::findall_groups(view s) const -> std::vector<std::vector<string>> {
    std::vector<std::vector<string>> out;
    each_match(s, 0, 0, [&](const Match& m) {
        std::vector<string> row;
        // A pattern without groups gives one-column rows of the whole match.
        if (code_->groups == 0) row.push_back(m.group(0));
        for (int g = 1; g <= code_->groups; ++g) row.push_back(m.group(g));
        out.push_back(std::move(row));
    });
    return out;
}

template <class T> auto BasicRegex<T>::sub(std::string_view repl, view s, int count) const -> string {
    // The template is parsed before matching, so a bad template raises even when nothing matches.
    auto parts = detail::parse_template<T>(*code_, repl);
    return sub(
        [&](const Match& m) {
            string out;
            for (const auto& part : parts) {
                if (part.group < 0) out += part.literal;
                else out += m.group(part.group);
            }
            return out;
        },
        s, count);
}

template <class T> auto BasicRegex<T>::sub(const Replacer& repl, view s, int count) const -> string {
    string out;
    std::size_t last = 0;
    each_match(s, 0, count, [&](const Match& m) {
        // Copies the text between the previous match's end and this match's start, then the
        // replacement; the tail after the last match is appended at the end.
        out.append(s.substr(last, m.start() - last));
        out += repl(m);
        last = m.end();
    });
    out.append(s.substr(last));
    return out;
}

template <class T> auto BasicRegex<T>::split(view s, int maxsplit) const -> std::vector<string> {
    std::vector<string> out;
    std::size_t last = 0;
    each_match(s, 0, maxsplit, [&](const Match& m) {
        out.emplace_back(s.substr(last, m.start() - last));
        // Each group's text goes between the pieces; an unmatched group adds an empty text.
        for (int g = 1; g <= code_->groups; ++g) out.push_back(m.group(g));
        last = m.end();
    });
    out.emplace_back(s.substr(last));
    return out;
}

// The templates' bodies live in this file, so both widths are instantiated here for other files to
// link against.
template class BasicMatch<detail::Utf8>;
template class BasicRegex<detail::Utf8>;
template class BasicMatch<detail::Utf32>;
template class BasicRegex<detail::Utf32>;

// Puts a backslash before each byte in special, for example "a.b" gives "a\.b". Bytes outside the
// set, non-ASCII ones included, pass unchanged.
std::string escape(std::string_view s) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace zorvat::re
