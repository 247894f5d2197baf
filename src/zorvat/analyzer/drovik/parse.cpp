// Pasted request text into a ParsedRequest: the curl word splitter and option
// reader, header and cookie texts, raw HTTP requests and the choice between
// the two. Everything here takes any bytes: pasted text is outside input, and
// a malformed sequence simply travels through as the bytes it is.
#include "zorvat/analyzer/drovik/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <span>

namespace zorvat::drovik {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_escape(char c) { return c == '^' || c == '\\'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// text::lstrip, text::rstrip and text::strip as views of the text itself (a
// paste may be large: no copy of it).
std::string_view lstrip_view(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!text::is_space(text::next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}
std::string_view rstrip_view(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const bool space = text::is_space(text::next_code_point(s, pos));
        if (!space) end = pos;
    }
    return s.substr(0, end);
}
std::string_view strip_view(std::string_view s) { return rstrip_view(lstrip_view(s)); }

// A header or cookie value less the ASCII white space at its ends (HTTP's
// own blanks, which no server keeps), where white space past ASCII (a
// no-break space) stays: curl sends it, and so does the replayed session.
std::string value_strip(std::string_view s) {
    constexpr std::string_view ascii_space = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    const std::size_t begin = s.find_first_not_of(ascii_space);
    if (begin == std::string_view::npos) return {};
    return std::string(s.substr(begin, s.find_last_not_of(ascii_space) + 1 - begin));
}

bool is_http_url(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

// Byte length of the character at `pos` and whether it is white space.
bool space_at(std::string_view s, std::size_t pos, std::size_t& next) {
    next = pos;
    const char32_t c = text::next_code_point(s, next);
    return text::is_space(c);
}

std::size_t skip_blanks(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    return pos;
}

// ---- bash's $'...' strings ------------------------------------------------------
// Browsers quote this way when a value holds an apostrophe, "!" or a control
// character ("\n", "\u0021", and in Firefox "\xHH" for any code point < 256).
// As in bash, the escapes give bytes: "caf\xc3\xa9" is café once the word
// they are part of is read as UTF-8 (see utf8_word).

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `max` hex digits at `pos`; the count read goes to `used`.
std::uint32_t read_hex(std::string_view s, std::size_t pos, std::size_t max, std::size_t& used) {
    std::uint32_t v = 0;
    used = 0;
    while (used < max && pos + used < s.size()) {
        const int d = hex_value(s[pos + used]);
        if (d < 0) break;
        v = v * 16 + static_cast<std::uint32_t>(d);
        ++used;
    }
    return v;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    // Lone surrogates and values past Unicode have no character: U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
}

// Where the $'...' string whose text starts at `pos` ends: its closing
// apostrophe, or the end of the text. Bash finds the end before it decodes,
// and a backslash hides the character after it.
std::size_t ansi_c_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && s[pos] != '\'') pos += s[pos] == '\\' ? 2 : 1;
    return std::min(pos, s.size());
}

// Appends the decoded text of a $'...' string to `word`; true when an escape
// gave a byte past ASCII, so that the word is to be read as UTF-8 when whole.
bool append_ansi_c(std::string_view body, std::string& word) {
    bool raw_bytes = false;
    // A NUL ends the string in bash (the rest of it is dropped), as it ends
    // the argument curl receives.
    auto put_byte = [&](std::uint32_t v) {
        v &= 0xFF;
        if (v == 0) return false;
        raw_bytes = raw_bytes || v >= 0x80;
        word += static_cast<char>(v);
        return true;
    };
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            word += body[i++];
            continue;
        }
        const char e = body[i + 1];
        std::size_t p = i + 2;
        int simple = -1;
        switch (e) {
            case 'a': simple = '\a'; break;
            case 'b': simple = '\b'; break;
            case 'e':
            case 'E': simple = '\x1b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'v': simple = '\v'; break;
            case '\\':
            case '\'':
            case '"':
            case '?': simple = e; break;
            default: break;
        }
        if (simple >= 0) {
            word += static_cast<char>(simple);
            i = p;
            continue;
        }
        if (e >= '0' && e <= '7') {
            std::uint32_t v = 0;
            std::size_t k = i + 1;
            for (int n = 0; n < 3 && k < body.size() && body[k] >= '0' && body[k] <= '7'; ++n, ++k) {
                v = v * 8 + static_cast<std::uint32_t>(body[k] - '0');
            }
            if (!put_byte(v)) return raw_bytes;
            i = k;
            continue;
        }
        if (e == 'x' || e == 'u' || e == 'U') {
            std::size_t used = 0;
            std::uint32_t v = read_hex(body, p, e == 'x' ? 2 : e == 'u' ? 4 : 8, used);
            if (used == 0) {  // no digits: bash keeps the text as written
                word.append(body.substr(i, 2));
                i = p;
                continue;
            }
            p += used;
            i = p;
            if (e == 'x') {
                if (!put_byte(v)) return raw_bytes;
                continue;
            }
            if (v == 0) return raw_bytes;
            // UTF-16 pairs, as Firefox writes characters beyond the BMP.
            if (v >= 0xD800 && v <= 0xDBFF && p + 1 < body.size() && body[p] == '\\' && body[p + 1] == 'u') {
                std::size_t used2 = 0;
                const std::uint32_t low = read_hex(body, p + 2, 4, used2);
                if (used2 > 0 && low >= 0xDC00 && low <= 0xDFFF) {
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    i = p + 2 + used2;
                }
            }
            append_code_point(word, v);
            continue;
        }
        if (e == 'c' && p < body.size()) {
            // bash's control character, of the byte after it: "\c?" is DEL,
            // and "\c\\" one FS.
            const auto x = static_cast<unsigned char>(body[p++]);
            const std::uint32_t v = x == '?' ? 0x7F : static_cast<std::uint32_t>(x >= 'a' && x <= 'z' ? x - 32 : x) & 0x1F;
            if (x == '\\' && p < body.size() && body[p] == '\\') ++p;
            if (!put_byte(v)) return raw_bytes;
            i = p;
            continue;
        }
        // Any other escape stays as written, backslash included.
        word += '\\';
        ++i;
    }
    return raw_bytes;
}

// A word that $'...' escapes put bytes into, read as UTF-8. A byte that is
// no part of a UTF-8 character stands for the Latin-1 character of its value:
// Firefox writes é as "\xe9", and HTTP has always read header bytes so.
std::string utf8_word(std::string_view w) {
    if (text::is_valid_utf8(w)) return std::string(w);
    std::string out;
    std::size_t pos = 0;
    while (pos < w.size()) {
        const std::size_t start = pos;
        if (text::decode_utf8(w, pos, /*surrogates=*/true) >= 0) {
            out.append(w.substr(start, pos - start));
            continue;
        }
        pos = start + 1;
        text::append_utf8(out, static_cast<unsigned char>(w[start]));
    }
    return out;
}

}  // namespace

// ---- words --------------------------------------------------------------------------

bool quote_boundary_before(std::string_view text, std::size_t next, char quote) {
    if (next >= text.size()) return false;
    const char n = text[next];
    if (!is_quote(n)) return false;
    if (quote == 0) return true;  // outside quotes an escaped quote always opens one
    if (n != quote) return false;
    const std::size_t rest = skip_blanks(text, next + 1);
    return rest == text.size() || text[rest] == '\r' || text[rest] == '\n' || is_escape(text[rest]);
}

bool looks_like_escaped_quote_boundary(std::string_view text, std::size_t index, char quote) {
    if (index >= text.size()) return false;
    if (quote == '"' && text[index] == '^' && index + 1 < text.size() && text[index + 1] == '"') {
        // Command-prompt copies write a literal quotation mark as ^\^" (the backslash
        // for the program's own argument parser). After an odd number of such
        // backslashes the quotation mark is the value's own, even at the end of a
        // line: a value ending in one (a sec-ch-ua header) must not close early.
        std::size_t backslashes = 0;
        for (std::size_t k = index; k >= 2 && text[k - 2] == '^' && text[k - 1] == '\\'; k -= 2) ++backslashes;
        if (backslashes % 2 == 1) return false;
        // Any other ^" wraps an argument; one-line copies (Firefox) follow the
        // closing one with a blank and the next option on the same line.
        if (index + 2 < text.size() && is_blank(text[index + 2])) return true;
    }
    return quote_boundary_before(text, index + 1, quote);
}

// Builds the words of a paste in place: the text of each is appended to the
// buffer, then marked as a word.
class WordsBuilder {
public:
    std::string& text() { return words_.text_; }
    // The end of the buffer is a word, the first of its line when `line_start`.
    void add(bool line_start) {
        const std::size_t end = words_.text_.size();
        while (words_.wraps_.size() < end >> 31) words_.wraps_.push_back(words_.ends_.size());
        words_.ends_.push_back(static_cast<std::uint32_t>(end & Words::kLow) | (std::uint32_t{line_start} << 31));
    }
    Words take() { return std::move(words_); }

private:
    Words words_;
};

namespace {

// What the first, bash reading of a paste saw of the other shells' forms.
struct ShellMarks {
    bool caret_line_end = false;     // "^" before a line break outside quotes: the command prompt
    bool backtick_line_end = false;  // "`" before a line break outside quotes: PowerShell
    bool backtick_escape = false;    // `" `$ `' or `` outside apostrophes: PowerShell
    bool apostrophe_quote = false;   // an argument quoted with apostrophes
};

// The run of backslashes at `i` and what curl.exe receives for it by the C
// runtime's rule: before a quotation mark 2n give n (the mark then quotes)
// and 2n+1 give n and a literal mark; elsewhere they stay as written.
// Returns the position after what was read.
std::size_t c_runtime_backslashes(std::string_view s, std::size_t i, std::string& word) {
    std::size_t j = i;
    while (j < s.size() && s[j] == '\\') ++j;
    const std::size_t run = j - i;
    if (j < s.size() && s[j] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
            word += '"';
            return j + 1;
        }
        return j;
    }
    word.append(run, '\\');
    return j;
}

// The shell variable (or command substitution) that a shell would expand at
// `i`, as written: bash's "$NAME", "${...}", "$(...)" (`windows` false) or the
// command prompt's "%NAME%"; empty when there is none. Its value is not in
// the pasted text, so the text is read as written and a warning names it.
std::string shell_variable_at(std::string_view s, std::size_t i, bool windows) {
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (windows) {
        if (s[i] != '%' || i + 1 >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '_'))
            return {};
        std::size_t end = i + 1;
        while (end < s.size() && (name_char(s[end]) || s[end] == '-' || s[end] == '.')) ++end;
        if (end >= s.size() || s[end] != '%') return {};
        return std::string(s.substr(i, std::min<std::size_t>(end + 1 - i, 40)));
    }
    if (s[i] != '$' || i + 1 >= s.size()) return {};
    const char n = s[i + 1];
    std::size_t end;
    if (n == '{' || n == '(') {
        const std::size_t close = s.find(n == '{' ? '}' : ')', i + 2);
        if (close == std::string_view::npos) return {};
        end = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
        end = i + 1;
        while (end < s.size() && name_char(s[end])) ++end;
    } else {
        return {};
    }
    return std::string(s.substr(i, std::min<std::size_t>(end - i, 40)));
}

// The words of a paste; `windows`: read as the command prompt passes them to
// curl.exe, whose C runtime splits the line: "" inside a "-quoted argument is
// one quotation mark, backslashes stay but for a run before a quotation mark
// (c_runtime_backslashes), and an apostrophe is a character like any other,
// where bash reads two quotes, escapes and apostrophe quotes (X47). `marks`
// tells what the reading saw of the other shells' forms.
Words split_words(std::string_view s, bool windows, ShellMarks& marks) {
    marks = ShellMarks();
    WordsBuilder words;
    // The word being read is the end of the buffer, from `word_begin` on.
    std::string& word = words.text();
    // The words' texts are no longer than the paste (escapes only shorten).
    word.reserve(s.size());
    std::size_t word_begin = 0;
    bool word_started = false;     // a quote may open a word that stays empty
    bool word_line_start = false;  // the current word is the first of its line
    bool word_bytes = false;       // $'...' escapes put bytes into the word
    bool line_start = true;        // nothing but blanks since the last line break
    char quote = 0;
    // A quote opened by a plain quote character follows bash's rules (and the
    // Windows runtime's "" in a Windows paste); one opened by an escaped quote
    // (^" of a command-prompt copy) the escape rules of both escape characters.
    bool plain_quote = false;
    std::size_t i = 0;
    std::vector<std::string> variables;
    auto note_variable = [&](std::size_t at) {
        std::string v = shell_variable_at(s, at, windows);
        if (!v.empty() && std::find(variables.begin(), variables.end(), v) == variables.end())
            variables.push_back(std::move(v));
    };
    auto begin_word = [&] {
        if (word_started) return;
        word_started = true;
        word_line_start = line_start;
        line_start = false;
    };
    // An empty quoted word ('' or "") is a word, as the shell passes it: an
    // empty -b or -A value must not take the next word as its own.
    auto finish = [&] {
        if (word_started && word_bytes) {
            std::string read = utf8_word(std::string_view(word).substr(word_begin));
            word.resize(word_begin);
            word += read;
        }
        if (word_started) words.add(word_line_start);
        else word.resize(word_begin);
        word_begin = word.size();
        word_started = false;
        word_bytes = false;
    };
    // The character at `at` joins the word whole; the position after it.
    auto take = [&](std::size_t at) {
        std::size_t end = at;
        text::next_code_point(s, end);
        word.append(s.substr(at, end - at));
        return end;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (quote == '\'' && plain_quote) {
            // Everything inside apostrophes is literal: Windows paths, regex
            // carets and backslashes of cookie values stay.
            if (c == '\'') quote = 0;
            else word += c;
            ++i;
            continue;
        }
        if (quote == '"' && plain_quote && windows && c == '\\') {
            i = c_runtime_backslashes(s, i, word);
            continue;
        }
        if (quote == '"' && plain_quote) {
            if (c == '`' && i + 1 < s.size() && std::string_view("\"$'`").find(s[i + 1]) != std::string_view::npos)
                marks.backtick_escape = true;
            if (c == '$' || c == '%') note_variable(i);
            if (c == '"') {
                if (windows && i + 1 < s.size() && s[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quote = 0;
                    ++i;
                }
                continue;
            }
            if (c == '\\' && i + 1 < s.size() && !windows) {
                // A backslash escapes only these here, and removes a line break;
                // before anything else it stays ("C:\Users\me"). A caret is
                // literal inside "...", in bash and the command prompt alike.
                const char n = s[i + 1];
                if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    word += n;
                    i += 2;
                    continue;
                }
                if (n == '\n' || (n == '\r' && i + 2 < s.size() && s[i + 2] == '\n')) {
                    i += n == '\n' ? 2 : 3;
                    continue;
                }
            }
            word += c;
            ++i;
            continue;
        }
        if (c == '^' || (c == '\\' && quote)) {
            // The command prompt's caret, and both escapes inside a quote that an
            // escaped quote opened.
            // ^\^" is how command-prompt copies write a quotation mark inside a
            // value: the backslash is for curl's own argument parser, which
            // drops it, so the value holds the quotation mark alone.
            if (quote == '"' && c == '^' && i + 1 < s.size() && s[i + 1] == '\\') {
                // Chrome doubles each backslash of a value and writes it ^\ (so
                // C:\ is ^"C:^\^\^"): curl.exe receives them by the C runtime's
                // rule, which halves a run before a quotation mark only (2n give
                // n, 2n+1 give n and a literal quotation mark) and keeps the rest.
                std::size_t j = i, run = 0;
                while (j + 1 < s.size() && s[j] == '^' && s[j + 1] == '\\') {
                    j += 2;
                    ++run;
                }
                if (run >= 2 && j + 1 < s.size() && s[j] == '^' && s[j + 1] == '"') {
                    begin_word();
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) word += '"';
                    i = run % 2 == 1 ? j + 2 : j;  // an even run leaves the quote to the rules below
                    continue;
                }
            }
            if (quote == '"' && c == '^' && i + 3 < s.size() && s[i + 1] == '\\' && s[i + 2] == '^' &&
                s[i + 3] == '"' && !looks_like_escaped_quote_boundary(s, i + 2, quote)) {
                word += '"';
                i += 4;
                continue;
            }
            if (looks_like_escaped_quote_boundary(s, i, quote) && !(windows && s[i + 1] == '\'')) {
                if (!quote) begin_word();
                quote = quote ? 0 : s[i + 1];
                plain_quote = false;
                i += 2;
                continue;
            }
            if (i + 1 < s.size()) {
                const char n = s[i + 1];
                if (n == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
                    marks.caret_line_end = marks.caret_line_end || c == '^';
                    i = skip_blanks(s, i + 3);
                } else if (n == '\n') {
                    marks.caret_line_end = marks.caret_line_end || c == '^';
                    i = skip_blanks(s, i + 2);
                } else {
                    begin_word();
                    i = take(i + 1);
                }
                continue;
            }
            // A final escape character is an ordinary one.
        } else if (c == '\\' && windows && !quote) {
            // The command prompt leaves a backslash to curl.exe's C runtime.
            begin_word();
            i = c_runtime_backslashes(s, i, word);
            continue;
        } else if (c == '\\' && i + 1 < s.size()) {
            // Outside quotes a backslash makes the next character literal, a
            // quotation mark too (Bearer\ tok\"x is one word); before a line
            // break it continues the line, and the blanks after it part words.
            const char n = s[i + 1];
            if (n == '\n' || (n == '\r' && i + 2 < s.size() && s[i + 2] == '\n')) {
                i += n == '\n' ? 2 : 3;
            } else {
                begin_word();
                i = take(i + 1);
            }
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            ++i;
            continue;
        }
        if (c == '`' && i + 1 < s.size()) {
            const char n = s[i + 1];
            if (n == '\n' || (n == '\r' && i + 2 < s.size() && s[i + 2] == '\n')) marks.backtick_line_end = true;
            if (std::string_view("\"$'`").find(n) != std::string_view::npos) marks.backtick_escape = true;
        }
        if (is_quote(c) && !(windows && c == '\'')) {
            begin_word();
            quote = c;
            plain_quote = true;
            marks.apostrophe_quote = marks.apostrophe_quote || c == '\'';
            ++i;
            continue;
        }
        if ((c == '$' && !quote) || (c == '%' && windows)) note_variable(i);
        if (c == '$' && !windows && i + 1 < s.size() && s[i + 1] == '"') {
            // bash's $"..." (a text to translate) is the "..." it quotes: the
            // "$" is no part of the word.
            begin_word();
            ++i;
            continue;
        }
        if (c == '$' && !windows && i + 1 < s.size() && s[i + 1] == '\'') {
            begin_word();
            const std::size_t end = ansi_c_end(s, i + 2);
            if (append_ansi_c(s.substr(i + 2, end - i - 2), word)) word_bytes = true;
            i = end < s.size() ? end + 1 : end;
            continue;
        }
        if (c == '#' && !word_started) {
            // A shell comment ("# ..." and "#!" lines, or after a command's last
            // word): up to the line break. A "#" inside a word is the word's.
            while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
            continue;
        }
        std::size_t end;
        if (space_at(s, i, end)) {
            finish();
            if (c == '\n' || c == '\r') line_start = true;
        } else {
            begin_word();
            word.append(s.substr(i, end - i));
        }
        i = end;
    }
    finish();
    Words out = words.take();
    out.variables = std::move(variables);
    return out;
}

}  // namespace

namespace {

// Whether a "$" at `i` makes PowerShell put a variable's value (or a
// command's output) there: "$name", "${name}", "$(...)", "$_", "$?" and the like.
bool powershell_expands(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size()) return false;
    const char n = s[i + 1];
    return (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') ||
           std::string_view("_{(?^$").find(n) != std::string_view::npos;
}

// The text PowerShell would expand at `i` ("$token", "${x}", "$(...)"), for a message.
std::string powershell_variable(std::string_view s, std::size_t i) {
    std::size_t end = i + 1;
    if (end < s.size() && (s[end] == '{' || s[end] == '(')) {
        const std::size_t close = s.find(s[end] == '{' ? '}' : ')', end);
        end = close == std::string_view::npos ? s.size() : close + 1;
    } else {
        while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_' || s[end] == ':'))
            ++end;
        if (end == i + 1) ++end;
    }
    return std::string(s.substr(i, std::min<std::size_t>(end - i, 40)));
}

// The words of a PowerShell paste, as PowerShell (7.3 and later) passes them
// to curl.exe: '...' literal with '' for one apostrophe; "..." with the
// backtick's escapes (`" `$ `` `n `t `u{..}) and "" for one quotation mark;
// outside quotes a backtick makes the next character literal, and before a
// line break continues the line; backslashes and carets are characters. A
// variable PowerShell would expand refuses the paste (Words::refusal): its
// value is not in the text. (X46)
Words split_powershell(std::string_view s) {
    WordsBuilder words;
    std::string& word = words.text();
    word.reserve(s.size());
    std::size_t word_begin = 0;
    bool word_started = false, word_line_start = false, line_start = true;
    std::string refusal;
    auto begin_word = [&] {
        if (word_started) return;
        word_started = true;
        word_line_start = line_start;
        line_start = false;
    };
    auto finish = [&] {
        if (word_started) words.add(word_line_start);
        else word.resize(word_begin);
        word_begin = word.size();
        word_started = false;
    };
    auto refuse = [&](std::size_t at) {
        if (refusal.empty())
            refusal = "The command is PowerShell's, which puts the value of " + powershell_variable(s, at) +
                      " in its place; that value is not in the pasted text. Paste the command with the value "
                      "written out.";
    };
    auto take = [&](std::size_t at) {
        std::size_t end = at;
        text::next_code_point(s, end);
        word.append(s.substr(at, end - at));
        return end;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '`') {
            if (i + 1 == s.size()) {
                begin_word();
                word += c;
                ++i;
            } else if (s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n')) {
                finish();  // a continued line: the next line's words follow
                i += s[i + 1] == '\n' ? 2 : 3;
            } else {
                begin_word();
                i = take(i + 1);
            }
            continue;
        }
        if (c == '\'') {
            begin_word();
            ++i;
            while (i < s.size()) {
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        word += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                word += s[i++];
            }
            continue;
        }
        if (c == '"') {
            begin_word();
            ++i;
            while (i < s.size()) {
                const char d = s[i];
                if (d == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        word += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (d == '`' && i + 1 < s.size()) {
                    const char e = s[i + 1];
                    static constexpr std::string_view from = "0abefnrtv";
                    static constexpr std::string_view to = std::string_view("\0\a\b\x1b\f\n\r\t\v", 9);
                    if (const std::size_t k = from.find(e); k != std::string_view::npos) {
                        word += to[k];
                        i += 2;
                    } else if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
                        std::size_t used = 0;
                        const std::uint32_t v = read_hex(s, i + 3, 6, used);
                        if (used > 0 && i + 3 + used < s.size() && s[i + 3 + used] == '}') {
                            append_code_point(word, v);
                            i += 4 + used;
                        } else {
                            i = take(i + 1);
                        }
                    } else {
                        i = take(i + 1);
                    }
                    continue;
                }
                if (d == '$' && powershell_expands(s, i)) refuse(i);
                i = take(i);
            }
            continue;
        }
        if (c == '$' && powershell_expands(s, i)) refuse(i);
        if (c == '#' && !word_started) {
            while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
            continue;
        }
        std::size_t end;
        if (space_at(s, i, end)) {
            finish();
            if (c == '\n' || c == '\r') line_start = true;
        } else {
            begin_word();
            word.append(s.substr(i, end - i));
        }
        i = end;
    }
    finish();
    Words out = words.take();
    out.refusal = std::move(refusal);
    return out;
}

}  // namespace

Words tokenize_words(std::string_view s) {
    // Which shell the paste was written for is told by its forms, looked for
    // in bash's reading (so that one inside a quoted value is none): a line
    // continued with "`", or a backtick escape, is PowerShell's; one continued
    // with "^" the command prompt's. A call of curl.exe is Windows': PowerShell's
    // when it quotes with apostrophes (the command prompt has no such quotes),
    // else the command prompt's (X46, X47).
    ShellMarks marks;
    Words words = split_words(s, false, marks);
    const bool exe = !words.empty() && text::ascii_lower(words[0]) == "curl.exe";
    const bool powershell = marks.backtick_line_end ||
                            (!marks.caret_line_end && (marks.backtick_escape || (exe && marks.apostrophe_quote)));
    if (powershell) {
        words = Words();  // let go before the second reading
        words = split_powershell(s);
    } else if (marks.caret_line_end || exe) {
        words = Words();
        words = split_words(s, true, marks);
    }
    return words;
}

std::vector<std::string> tokenize_curl_command(std::string_view s) {
    const Words words = tokenize_words(s);
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) out.emplace_back(words[k]);
    return out;
}

// ---- curl options ---------------------------------------------------------------

namespace {

// curl writes a header with an empty value as "Name;" (a colon would drop it),
// and browsers copy such headers that way. A text without a colon that holds
// another ";" (";", "X-E;;") is no header curl sends: nullopt.
std::optional<HeaderPair> curl_header(std::string_view raw, std::string_view where) {
    if (raw.find(':') == std::string_view::npos && raw.find(';') != std::string_view::npos) {
        const std::string s = text::strip(raw);
        if (s.size() > 1 && s.back() == ';') {
            std::string name = text::strip(std::string_view(s).substr(0, s.size() - 1));
            if (!name.empty() && name.find(';') == std::string::npos) return HeaderPair{std::move(name), std::string()};
        }
        if (s == ";" || (s.size() > 1 && s.back() == ';')) return std::nullopt;
    }
    return parse_header_at(raw, where);
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// %XX escapes decoded, as curl decodes the user information of a URL.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "user:password" of a URL's authority as curl reads it, decoded (a user
// without a password gives "user:", as curl sends it); nullopt when it has none.
std::optional<std::string> url_credentials(std::string_view url) {
    const CurlUrl parts = split_curl_url(url);
    const std::string_view authority = parts.authority;
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) return percent_decoded(info) + ":";
    return percent_decoded(info.substr(0, colon)) + ":" + percent_decoded(info.substr(colon + 1));
}

bool is_command_start(std::string_view word) {
    const std::string w = text::lower(word);
    return w == "curl" || w == "curl.exe";
}

// Words that end one shell or command-prompt command before the next.
bool is_command_separator(std::string_view word) {
    return word == ";" || word == "&" || word == "&&" || word == "||";
}

// curl's ways of authenticating, as bits it combines: --basic, --digest,
// --ntlm, --ntlm-wb and --negotiate add their own (and "--no-" takes it off),
// --anyauth sets all of them and --oauth2-bearer adds Bearer. Only a single
// way is used on the first request; with several curl waits for the
// server's challenge, so that request carries no credentials (X44).
constexpr unsigned kAuthBasic = 1, kAuthDigest = 2, kAuthNegotiate = 4, kAuthNtlm = 8, kAuthNtlmWb = 32,
                   kAuthBearer = 64, kAuthAny = ~0u;
unsigned auth_bit(std::string_view name) {
    if (name == "basic") return kAuthBasic;
    if (name == "digest") return kAuthDigest;
    if (name == "negotiate") return kAuthNegotiate;
    if (name == "ntlm") return kAuthNtlm;
    if (name == "ntlm-wb") return kAuthNtlmWb;
    return 0;
}

// The lines curl sends for the text of one header (a -H value, or the header
// that -A, -e or --oauth2-bearer give): curl writes the text as it stands, so
// a CR LF or a LF inside it ends one header line and begins the next (servers
// take a lone LF for a line end too), and a line that begins with a blank
// continues the one before (an obsolete fold, which servers read as one
// space). Line breaks at the ends are no part of the value. (X39)
std::vector<std::string> header_lines(std::string_view raw) {
    std::vector<std::string> lines;
    if (raw.find('\n') == std::string_view::npos) {
        lines.emplace_back(raw);
        return lines;
    }
    const std::size_t begin = raw.find_first_not_of("\r\n");
    if (begin == std::string_view::npos) return {std::string(raw)};
    raw = raw.substr(begin, raw.find_last_not_of("\r\n") + 1 - begin);
    while (true) {
        const std::size_t lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!lines.empty() && !line.empty() && is_blank(line[0])) {
            std::string& before = lines.back();
            while (!before.empty() && is_blank(before.back())) before.pop_back();
            before += ' ';
            before.append(line.substr(skip_blanks(line, 0)));
        } else {
            lines.emplace_back(line);
        }
        if (lf == std::string_view::npos) break;
        raw.remove_prefix(lf + 1);
    }
    return lines;
}

// curl's one-letter options, as curl reads a word that holds several of them
// or has the value glued on (-sSL, -H'Name: v', -bsid=x, -XPOST): these take
// a value, the rest of the word or else the next word ...
constexpr std::string_view kShortWithValue = "AbcCdDeEFhHKmoPQrtTuUwxXyYz";
// ... and these take none.
constexpr std::string_view kShortFlags = "0123456aBfGgiIjJkLlMNnOpqRsSvVZ#:";

// The long options of a current curl (those of curl 7.88 and the ones added
// since), sorted: an option that takes a value consumes the next word, so
// that a proxy (-x), its credentials (-U) or any other value never reads as
// the request URL or a credential of the request.
constexpr std::string_view kLongWithValue[] = {
    "abstract-unix-socket", "alt-svc", "aws-sigv4", "cacert", "capath", "cert", "cert-type", "ciphers", "config",
    "connect-timeout", "connect-to", "continue-at", "cookie", "cookie-jar", "create-file-mode", "crlfile", "curves",
    "data", "data-ascii", "data-binary", "data-raw", "data-urlencode", "delegation", "dns-interface",
    "dns-ipv4-addr", "dns-ipv6-addr", "dns-servers", "doh-url", "dump-header", "ech", "egd-file", "engine",
    "etag-compare", "etag-save", "expect100-timeout", "form", "form-string", "ftp-account",
    "ftp-alternative-to-user", "ftp-method", "ftp-port", "ftp-ssl-ccc-mode", "happy-eyeballs-timeout-ms",
    "haproxy-clientip", "header", "help", "hostpubmd5", "hostpubsha256", "hsts", "interface", "ip-tos",
    "ipfs-gateway", "json", "keepalive-cnt", "keepalive-time", "key", "key-type", "knownhosts", "krb", "libcurl",
    "limit-rate", "local-port", "login-options", "mail-auth", "mail-from", "mail-rcpt", "max-filesize", "max-redirs",
    "max-time", "netrc-file", "noproxy", "oauth2-bearer", "output", "output-dir", "parallel-max",
    "parallel-max-host", "pass", "pinnedpubkey", "preproxy", "proto", "proto-default", "proto-redir", "proxy",
    "proxy-cacert", "proxy-capath", "proxy-cert", "proxy-cert-type", "proxy-ciphers", "proxy-crlfile",
    "proxy-header", "proxy-key", "proxy-key-type", "proxy-pass", "proxy-pinnedpubkey", "proxy-service-name",
    "proxy-tls13-ciphers", "proxy-tlsauthtype", "proxy-tlspassword", "proxy-tlsuser", "proxy-user", "proxy1.0",
    "pubkey", "quote", "random-file", "range", "rate", "referer", "request", "request-target", "resolve", "retry",
    "retry-delay", "retry-max-time", "sasl-authzid", "service-name", "sigalgs", "socks4", "socks4a", "socks5",
    "socks5-gssapi-service", "socks5-hostname", "speed-limit", "speed-time", "ssl-sessions", "stderr",
    "telnet-option", "tftp-blksize", "time-cond", "tls-max", "tls13-ciphers", "tlsauthtype", "tlspassword",
    "tlsuser", "trace", "trace-ascii", "trace-config", "unix-socket", "upload-file", "upload-flags", "url",
    "url-query", "user", "user-agent", "variable", "vlan-priority", "write-out",
};
constexpr std::string_view kLongFlags[] = {
    "anyauth", "append", "basic", "ca-native", "cert-status", "compressed", "compressed-ssh", "create-dirs", "crlf",
    "digest", "disable", "disable-eprt", "disable-epsv", "disallow-username-in-url", "doh-cert-status",
    "doh-insecure", "dump-ca-embed", "fail", "fail-early", "fail-with-body", "false-start", "follow", "form-escape",
    "ftp-create-dirs", "ftp-pasv", "ftp-pret", "ftp-skip-pasv-ip", "ftp-ssl-ccc", "ftp-ssl-control", "get",
    "globoff", "haproxy-protocol", "head", "http0.9", "http1.0", "http1.1", "http2", "http2-prior-knowledge",
    "http3", "http3-only", "ignore-content-length", "include", "insecure", "ipv4", "ipv6", "junk-session-cookies",
    "list-only", "location", "location-trusted", "mail-rcpt-allowfails", "manual", "metalink", "mptcp", "negotiate",
    "netrc", "netrc-optional", "next", "no-alpn", "no-buffer", "no-clobber", "no-keepalive", "no-npn",
    "no-progress-meter", "no-sessionid", "ntlm", "ntlm-wb", "out-null", "parallel", "parallel-immediate",
    "path-as-is", "post301", "post302", "post303", "progress-bar", "proxy-anyauth", "proxy-basic", "proxy-ca-native",
    "proxy-digest", "proxy-http2", "proxy-insecure", "proxy-negotiate", "proxy-ntlm", "proxy-ssl-allow-beast",
    "proxy-ssl-auto-client-cert", "proxy-tlsv1", "proxytunnel", "raw", "remote-header-name", "remote-name",
    "remote-name-all", "remote-time", "remove-on-error", "retry-all-errors", "retry-connrefused", "sasl-ir",
    "show-error", "show-headers", "silent", "skip-existing", "socks5-basic", "socks5-gssapi", "socks5-gssapi-nec",
    "ssl", "ssl-allow-beast", "ssl-auto-client-cert", "ssl-no-revoke", "ssl-reqd", "ssl-revoke-best-effort", "sslv2",
    "sslv3", "styled-output", "suppress-connect-headers", "tcp-fastopen", "tcp-nodelay", "tftp-no-options",
    "tls-earlydata", "tlsv1", "tlsv1.0", "tlsv1.1", "tlsv1.2", "tlsv1.3", "tr-encoding", "trace-ids", "trace-time",
    "use-ascii", "verbose", "version", "xattr",
};

static_assert(std::is_sorted(std::begin(kLongWithValue), std::end(kLongWithValue)));
static_assert(std::is_sorted(std::begin(kLongFlags), std::end(kLongFlags)));

template <std::size_t N>
bool in_table(const std::string_view (&names)[N], std::string_view name) {
    return std::binary_search(std::begin(names), std::end(names), name);
}

// A long option word ("--" and a name) as curl reads it: the name exact, a
// boolean one behind "no-", or an abbreviation that only one option begins
// with (--heade is --header). curl refuses the whole command for a word that
// several options begin with (--hea: head, header) or none (X43): an
// option dropped silently could take its value for the request URL.
enum class LongStatus { Known, Unknown, Ambiguous };
struct LongOption {
    std::string_view name;
    bool takes_value = false;
    LongStatus status = LongStatus::Known;
};
LongOption curl_long_option(std::string_view word) {
    std::string_view name = word.substr(2);
    // "--expand-NAME" is NAME with {{variables}} expanded in its value (curl 8.3).
    if (name.starts_with("expand-") && in_table(kLongWithValue, name.substr(7))) name.remove_prefix(7);
    if (in_table(kLongWithValue, name)) return LongOption{name, true};
    if (in_table(kLongFlags, name)) return LongOption{name, false};
    if (name.starts_with("no-") && in_table(kLongFlags, name.substr(3))) return LongOption{name, false};
    std::optional<LongOption> hit;
    for (const bool value : {true, false}) {
        const std::span<const std::string_view> table =
            value ? std::span<const std::string_view>(kLongWithValue) : std::span<const std::string_view>(kLongFlags);
        for (std::string_view full : table) {
            if (!full.starts_with(name)) continue;
            if (hit) return LongOption{name, false, LongStatus::Ambiguous};
            hit = LongOption{full, value};
        }
    }
    return hit ? *hit : LongOption{name, false, LongStatus::Unknown};
}

// Whether a word is a curl option that takes a value (long ones by their full name).
bool takes_value(std::string_view w) {
    if (w.size() == 2 && w[0] == '-' && w[1] != '-') return kShortWithValue.find(w[1]) != std::string_view::npos;
    return w.starts_with("--") && in_table(kLongWithValue, w.substr(2));
}

// The words curl reads in a word of joined one-letter options: "-sH" gives
// "-s", "-H"; "-HName: v" gives "-H", "Name: v". Empty when the word is none
// (a lone option, a long one, or a letter curl does not know).
std::vector<std::string> split_short_options(std::string_view w) {
    std::vector<std::string> out;
    if (w.size() <= 2 || w[0] != '-' || w[1] == '-') return out;
    for (std::size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (kShortFlags.find(c) != std::string_view::npos) {
            out.push_back({'-', c});
        } else if (kShortWithValue.find(c) != std::string_view::npos) {
            out.push_back({'-', c});
            if (k + 1 < w.size()) out.emplace_back(w.substr(k + 1));
            return out;
        } else {
            return {};
        }
    }
    return out;
}

}  // namespace

ParsedRequest parse_curl_text(std::string_view text) { return parse_curl_words(tokenize_words(strip_view(text)), nullptr); }

namespace {

// Words that end what curl receives before a pipe or a redirection of the
// shell ("| jq .", "> out.json"): none of them is a URL of the command.
bool is_shell_operator(std::string_view w) {
    return w == "|" || w == "|&" || w.starts_with('>') || w.starts_with('<') || w == "2>&1" || w.starts_with("&>") ||
           ((w.starts_with("1>") || w.starts_with("2>")));
}

}  // namespace

ParsedRequest parse_curl_words(const Words& words, HeaderSink* sink) {
    if (!words.refusal.empty()) throw ValueError(words.refusal);
    if (words.empty()) throw ValueError("curl input is empty.");
    // The first word is the program (curl, curl.exe, a path to it), never a
    // URL; a text that begins with an option has none.
    const std::size_t i = words[0].starts_with('-') ? 0 : 1;
    ParsedRequest req;
    req.url_default_scheme = std::string();
    auto put = [&](HeaderPair&& h) {
        if (sink) sink->add(std::move(h));
        else req.headers.push_back(std::move(h));
    };
    // With a sink, the cookie strings of -b are handed to it at the end (a
    // Cookie header may yet drop them), from where they stand: the words, or
    // `cookie_parts` for the value of a word of joined options.
    std::vector<std::string_view> cookie_texts;
    std::deque<std::string> cookie_parts;
    std::string method;
    std::optional<std::string> user;        // -u user:password
    std::optional<std::string> bearer;      // --oauth2-bearer
    std::optional<std::string> user_agent;  // -A
    std::optional<std::string> referer;     // -e
    std::string user_option;                // -u as written, for the notes
    // The names of -H headers (removals too) that decide what curl adds itself,
    // normalized; any other name is not kept (a paste may hold very many).
    std::vector<std::string> header_names;
    unsigned auth = 0;                     // curl's ways of authenticating (see auth_bit)
    std::vector<std::string> auth_words;   // the switches that set them, as written
    std::string netrc;                     // a .netrc option as written
    bool sigv4 = false;  // --aws-sigv4
    std::size_t header_count = 0;
    // A paste of several commands: only the first is read (a later one's
    // headers belong to another request, often to another host).
    std::size_t n = words.size();
    for (std::size_t k = i; k < words.size(); ++k) {
        const bool starts = is_command_start(words[k]) &&
                            (words.line_start(k) || (k > 0 && is_command_separator(words[k - 1])));
        if (!starts) continue;
        if (req.command_count == 1) n = k;
        ++req.command_count;
    }
    // A line break that no continuation ("\", "^" or "`" right before it)
    // hides ends the command where the shell ends it: a blank after the
    // backslash ("\ ") escapes the blank, not the line break. The words of the
    // lines after it never reach curl (X11 names a next curl command).
    for (std::size_t k = 1; k < n; ++k) {
        if (!words.line_start(k)) continue;
        const std::string_view w = words[k];
        const bool shown = w.size() <= 40 && w.starts_with('-') &&
                           std::all_of(w.begin(), w.end(), [](char c) { return c > ' ' && c != 0x7F; });
        req.notes.push_back("the command ends at the end of its line " +
                            std::string(shown ? "before " + str_repr(w) : "before the next line") +
                            " (no continuation character ends the line, or a blank follows it); what follows "
                            "was not read.");
        n = k;
        break;
    }
    for (const std::string& v : words.variables) {
        req.shell_variables.push_back(v);
        req.notes.push_back("the shell puts the value of the variable " + v +
                            " in its place, which the pasted text does not hold; it was read as written.");
    }
    if (sink) {
        // About one header for each -H word (joined ones such as -H'...' are not counted).
        std::size_t expected = 0;
        for (std::size_t k = i; k < n; ++k) expected += words[k] == "-H" || words[k] == "--header";
        sink->expect(expected + 3);
    }
    auto note = [&](std::string text) {
        if (std::find(req.notes.begin(), req.notes.end(), text) == req.notes.end()) req.notes.push_back(std::move(text));
    };
    // The header lines after the first of one header text, as curl sends
    // them (header_lines); each is a header of its own.
    auto put_more = [&](const std::vector<std::string>& lines, const std::string& where) {
        for (std::size_t k = 1; k < lines.size(); ++k) {
            if (lines[k].empty() || text::isspace(lines[k]))
                throw ValueError("Invalid header (" + where + "): an empty line inside it would end the request's "
                                 "headers; the text is not shown.");
            put(parse_header_at(lines[k], where));
        }
    };
    // A header curl adds itself (Authorization, User-Agent, Referer), as the
    // lines curl sends for it.
    auto put_own = [&](std::string_view name, std::string_view value, const std::string& where) {
        const std::vector<std::string> lines = header_lines(std::string(name) + ": " + std::string(value));
        put(parse_header_at(lines.front(), where));
        put_more(lines, where);
    };
    // The words still to read are words[k..n), after the parts of a word of
    // joined options (`parts`, the next one last), which are read first: a
    // word so split costs its parts alone (a paste of many -sSL words stays
    // linear).
    std::size_t k = i;
    std::vector<std::string> parts;
    auto value = [&]() -> std::string_view { return parts.empty() ? words[k] : std::string_view(parts.back()); };
    // `count` words taken: the current one (already out) and its value.
    auto take = [&](std::size_t count) {
        if (count < 2) return;
        if (parts.empty()) ++k;
        else parts.pop_back();
    };
    // Long option words of the whole command (later requests too): curl
    // refuses the command for one it cannot tell. An option's value is no
    // option, whatever it looks like.
    for (std::size_t j = i; j < n; ++j) {
        const std::string_view w = words[j];
        if (is_shell_operator(w) || is_command_separator(w)) break;  // another program's words follow
        if (w.starts_with("--") && w.size() > 2) {
            const LongOption opt = curl_long_option(w);
            if (opt.status != LongStatus::Known) {
                throw ValueError("option " + std::string(w) +
                                 (opt.status == LongStatus::Ambiguous ? ": is ambiguous" : ": is unknown") +
                                 "; curl refuses the command.");
            }
            j += opt.takes_value;
        } else if (takes_value(w)) {
            ++j;
        } else if (!split_short_options(w).empty()) {
            // A group of letters: the first that takes a value takes the rest
            // of the word, or the next word when it is the last letter.
            for (std::size_t c = 1; c < w.size(); ++c) {
                if (kShortWithValue.find(w[c]) == std::string_view::npos) continue;
                j += c + 1 == w.size();
                break;
            }
        }
    }
    while (!parts.empty() || k < n) {
        std::string w;
        if (parts.empty()) {
            w = words[k++];
        } else {
            w = std::move(parts.back());
            parts.pop_back();
        }
        const bool has_value = !parts.empty() || k < n;
        // Long options by their full name (curl takes abbreviations); messages
        // name the option as written.
        std::string written;  // the word as written, when read as another spelling
        if (w.starts_with("--") && w.size() > 2) {
            if (const LongOption opt = curl_long_option(w); opt.status == LongStatus::Known && w.substr(2) != opt.name)
                written = std::exchange(w, "--" + std::string(opt.name));
        }
        const std::string& shown = written.empty() ? w : written;
        if (w == "--next" || w == "-:") {
            // Before any URL curl passes it over: the options on both sides
            // are the one request's (X42).
            if (req.url.empty()) continue;
            // The options after it are another request's (often to another
            // host): only the first request is read, and the command says so.
            ++req.request_count;
            for (const std::string& r : parts) req.request_count += r == "--next" || r == "-:";
            for (; k < n; ++k) req.request_count += words[k] == "--next" || words[k] == "-:";
            break;
        }
        if ((w == "-H" || w == "--header") && has_value && value().starts_with('@')) {
            // As in curl, "@name" reads header lines from a file (or "-",
            // standard input), which is not read here.
            note(shown + " with \"@\" names a file of headers; its headers were not read.");
            ++header_count;
            take(2);
        } else if (w == "-H" || w == "--header") {
            if (!has_value) throw ValueError("Missing header value after " + shown);
            const std::string_view raw = value();
            const std::string where = "curl header " + std::to_string(++header_count);
            if (!raw.empty() && is_blank(raw[0]) && raw.find_first_not_of(" \t") != std::string_view::npos) {
                // curl sends the text as it stands: a line that begins with a
                // blank continues the header line before it (an obsolete fold),
                // and no server reads a header of its own there.
                note(where + " begins with a blank, so curl sends it as the continuation of the line before "
                     "it, no header of its own; it was not written.");
                take(2);
                continue;
            }
            // A line break inside the text: curl sends several header lines.
            const std::vector<std::string> lines = header_lines(raw);
            std::optional<HeaderPair> parsed = curl_header(lines.front(), where);
            if (!parsed) {
                put_more(lines, where);  // the first line sends nothing, as in curl
                take(2);
                continue;
            }
            HeaderPair h = std::move(*parsed);
            std::string name = normalize_header_name(h.first);
            if ((name == "authorization" || name == "user-agent" || name == "referer" || name == "cookie") &&
                std::find(header_names.begin(), header_names.end(), name) == header_names.end())
                header_names.push_back(std::move(name));
            // "Name:" with no value tells curl not to send that header (one it
            // would add itself); it sends nothing for it, and neither do we.
            const bool removal = h.second.empty() && lines.front().find(':') != std::string::npos;
            if (!removal) put(std::move(h));
            put_more(lines, where);
            take(2);
        } else if (w == "-b" || w == "--cookie") {
            if (!has_value) throw ValueError("Missing cookie value after " + shown);
            const std::string_view v = value();
            // As in curl, a value without "=" names a file to read cookies from.
            if (v.find('=') == std::string_view::npos) {
                if (!v.empty()) note(shown + " without \"=\" names a cookie file; its cookies were not read.");
            } else if (!sink) {
                req.cookies.emplace_back(v);
            } else {
                cookie_texts.push_back(parts.empty() ? v : std::string_view(cookie_parts.emplace_back(v)));
            }
            take(2);
        } else if (w == "-X" || w == "--request") {
            if (!has_value) throw ValueError("Missing HTTP method after " + shown);
            method = text::upper(value());
            take(2);
        } else if (w == "--url") {
            if (!has_value) throw ValueError("Missing URL after --url.");
            // curl requests its URLs in the order given, --url or not: the
            // first one is the first request's (X40).
            if (req.url.empty()) req.url = value();
            take(2);
        } else if (w == "-e" || w == "--referer") {
            // The page the request came from is no request URL, even before it;
            // it is the Referer header, less curl's ";auto" switch.
            if (has_value) {
                const std::string_view v = value();
                referer = std::string(v.substr(0, v.find(";auto")));
            }
            take(has_value ? 2 : 1);
        } else if ((w == "-A" || w == "--user-agent") && has_value) {
            user_agent = std::string(value());
            take(2);
        } else if ((w == "-u" || w == "--user") && has_value) {
            user = std::string(value());
            user_option = shown;
            take(2);
        } else if (w == "--oauth2-bearer" && has_value) {
            bearer = std::string(value());
            auth |= kAuthBearer;
            auth_words.push_back(shown);
            take(2);
        } else if (w == "-K" || w == "--config") {
            // curl reads more options from that file (headers, cookies, a user),
            // which is not read here; the rest of the command still is.
            if (has_value) note(shown + " names a file of curl options; its options were not read.");
            take(has_value ? 2 : 1);
        } else if (w == "--netrc-file") {
            if (has_value && netrc.empty()) netrc = shown;
            take(has_value ? 2 : 1);
        } else if (w == "--proto-default") {
            if (has_value) req.url_default_scheme = text::lower(value());
            take(has_value ? 2 : 1);
        } else if (w == "--aws-sigv4") {
            // curl signs every request with the key of -u (never sends it):
            // a signature is no header to replay.
            sigv4 = true;
            take(has_value ? 2 : 1);
        } else if (std::vector<std::string> split = split_short_options(w); !split.empty()) {
            // Read again as the separate words curl sees in it.
            for (auto it = split.rbegin(); it != split.rend(); ++it) parts.push_back(std::move(*it));
        } else if (takes_value(w)) {
            // Any other option with a value (a proxy and its credentials, data,
            // files): the value is the option's, never the URL or a credential.
            take(has_value ? 2 : 1);
        } else if (w.starts_with('-') && w.size() > 1) {
            const std::string_view name = std::string_view(w).substr(w.starts_with("--") ? 2 : 1);
            if (w.starts_with("--") && auth_bit(name)) {
                auth |= auth_bit(name);
                auth_words.push_back(shown);
            } else if (w.starts_with("--no-") && auth_bit(name.substr(3))) {
                auth &= ~auth_bit(name.substr(3));
                auth_words.push_back(shown);
            } else if (w == "--anyauth") {
                auth = kAuthAny;
                auth_words.push_back(shown);
            } else if ((w == "-n" || w == "--netrc" || w == "--netrc-optional") && netrc.empty()) {
                netrc = shown;
            } else if (w == "-g" || w == "--globoff") {
                req.url_globs = false;
            } else if (w == "--no-globoff") {
                req.url_globs = true;
            }
            take(1);
        } else if (is_shell_operator(w) || is_command_separator(w)) {
            break;  // a pipe, a redirection or another command: curl's arguments end before it
        } else {
            // Every other word is a URL to curl, with or without a scheme
            // ("a.example/x" is http://a.example/x); the first is the first
            // request's (X40).
            if (req.url.empty()) req.url = w;
            take(1);
        }
    }
    req.method = method.empty() ? "GET" : method;
    // curl sends a Cookie header given with -H (or none, for "Cookie:") in
    // place of the cookies of -b, never both.
    if (std::find(header_names.begin(), header_names.end(), "cookie") != header_names.end()) req.cookies.clear();
    else if (sink)
        for (std::string_view raw : cookie_texts) sink->cookies(raw);

    // The headers curl itself would send: Authorization for -u, credentials
    // in the URL or --oauth2-bearer; User-Agent for -A and Referer for -e. A
    // header given with -H wins, as in curl, also one that removes it.
    auto named = [&](std::string_view name) {
        return std::find(header_names.begin(), header_names.end(), name) != header_names.end();
    };
    if (!named("authorization")) {
        std::optional<std::string> value;
        // The credentials curl has: -u wins over the URL's; without a colon
        // curl asks for the password, which the text does not hold.
        const std::optional<std::string> from_url = user ? std::nullopt : url_credentials(req.url);
        const bool asks_password = user && user->find(':') == std::string::npos;
        const std::optional<std::string> credentials =
            user && !asks_password ? user : from_url;
        // No way chosen is Basic; one alone is used on the first request.
        const unsigned way = auth == 0 ? kAuthBasic : auth;
        const std::string way_words = [&] {
            std::string out;
            for (const std::string& a : auth_words)
                if (out.find(a) == std::string::npos) out += (out.empty() ? "" : " ") + a;
            return out;
        }();
        if (sigv4) {
            note("--aws-sigv4 signs each request anew with the key of -u; no Authorization header was written.");
        } else if (way == kAuthBearer && bearer) {
            // --oauth2-bearer makes Bearer curl's way of authenticating.
            value = "Bearer " + *bearer;
        } else if (way == kAuthBasic && credentials) {
            value = "Basic " + base64(*credentials);
        } else if (way != kAuthBasic && way != kAuthBearer && (user || from_url || bearer)) {
            // curl sends the credentials only once the server asks for them.
            note(way_words + " make curl send the credentials only when the server asks for them; "
                 "no Authorization header was written.");
        } else if (way == kAuthBasic && asks_password) {
            note(user_option + " gives a user without a password, which curl asks for; "
                 "no Authorization header was written.");
        }
        // curl takes the login of a .netrc file where the text gives none: said, not read (X45).
        const std::string url_info = [&] {
            const std::string authority = split_curl_url(req.url).authority;
            const std::size_t at = authority.rfind('@');
            return at == std::string::npos ? std::string() : authority.substr(0, at);
        }();
        const bool whole_login = (user && !asks_password) || url_info.find(':') != std::string::npos;
        if (!netrc.empty() && !sigv4 && way != kAuthBearer && !whole_login)
            note(netrc + " reads the login from a .netrc file; its credentials were not read.");
        if (value) put_own("Authorization", *value, "Authorization");
    }
    // An empty -A or -e value sends no header at all.
    if (user_agent && !user_agent->empty() && !named("user-agent")) put_own("User-Agent", *user_agent, "-A");
    if (referer && !referer->empty() && !named("referer")) put_own("Referer", *referer, "-e");
    return req;
}

// ---- headers and cookies ------------------------------------------------------------

namespace {

// Whether the word before the value of a header line without a colon may be
// shown as the header's name: names are short words of letters and hyphens
// with few digits, where pasted tokens and keys are long or full of digits
// (or dots, "+", "/" and "=").
bool shows_as_header_name(std::string_view s) {
    if (s.empty() || s.size() > 40 || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    std::size_t digits = 0;
    for (const char c : s) {
        const bool digit = c >= '0' && c <= '9';
        digits += digit;
        if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
    }
    return digits <= 3;
}

}  // namespace

HeaderPair parse_header_at(std::string_view raw, std::string_view where) {
    const std::string_view line = lstrip_view(raw);
    std::size_t sep = line.find(':');
    if (sep == std::string_view::npos) {
        // The text may be a secret (a token pasted without its header name): the
        // message names the header by the word before its value, never the value.
        std::string message = "Invalid header";
        if (!where.empty()) message += " (" + std::string(where) + ")";
        const std::vector<std::string> parts = text::split(line);
        if (parts.size() > 1 && shows_as_header_name(parts[0])) {
            message += ": no colon after " + str_repr(parts[0]) + "; the value is not shown.";
        } else {
            message += ": no colon; the text is not shown.";
        }
        throw ValueError(message);
    }
    // An HTTP/2 pseudo-header keeps its leading colon in the name.
    if (sep == 0) {
        const std::size_t second = line.find(':', 1);
        if (second != std::string_view::npos) sep = second;
    }
    return {text::strip(line.substr(0, sep)), value_strip(line.substr(sep + 1))};
}

HeaderPair parse_header(std::string_view raw) { return parse_header_at(raw, {}); }

std::string normalize_header_name(std::string_view name) { return text::lower(text::strip(name)); }

bool is_preflight_header(std::string_view name) {
    return normalize_header_name(name).starts_with("access-control-request-");
}

Value ParsedRequest::to_value(bool with_format) const {
    List pairs;
    pairs.reserve(headers.size());
    for (const auto& [k, v] : headers) pairs.push_back(Value::tuple({Value(k), Value(v)}));
    List cookie_list(cookies.begin(), cookies.end());
    Dict d{{Value("url"), Value(url)},
           {Value("method"), Value(method)},
           {Value("headers"), Value(std::move(pairs))},
           {Value("cookies"), Value(std::move(cookie_list))}};
    if (with_format) d.set(Value("input_format"), input_format ? Value(*input_format) : Value());
    return Value(std::move(d));
}

void reserve_cookies(TextMap& cookies, std::string_view raw) {
    // Sized once for a long cookie string (growing by doubling briefly holds
    // it three times over): one entry for each piece, for pieces of 16 bytes
    // and more, so that a string of tiny pieces is never given more room than
    // about four times its size.
    if (raw.size() > 65536)
        cookies.reserve(std::min<std::size_t>(std::count(raw.begin(), raw.end(), ';') + 1, raw.size() / 16 + 1));
}

TextMap parse_cookie_string(std::string_view raw) {
    TextMap cookies;
    reserve_cookies(cookies, raw);
    add_cookie_string(cookies, raw);
    return cookies;
}

void add_cookie_string(TextMap& cookies, std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find(';', start);
        if (end == std::string_view::npos) end = raw.size();
        // The value keeps a no-break space at its ends (see value_strip).
        const std::string piece = value_strip(raw.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        cookies.set(text::strip(std::string_view(piece).substr(0, eq)), value_strip(std::string_view(piece).substr(eq + 1)));
    }
}

// ---- raw HTTP requests -------------------------------------------------------------

bool matches_request_line(std::string_view s) {
    // Written out rather than compiled: every part is a plain run, so one pass
    // decides, and white space and digits are the host's (\s, \d of a str pattern).
    auto skip = [&](std::size_t pos, bool space) {
        while (pos < s.size()) {
            std::size_t next;
            if (space_at(s, pos, next) != space) break;
            pos = next;
        }
        return pos;
    };
    // The method: a token of any case ("get" too; X49).
    auto tchar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    std::size_t i = 0;
    while (i < s.size() && tchar(s[i])) ++i;
    if (i == 0) return false;
    // ... but "curl" there is a curl command written otherwise ("curl" and a tab).
    if (const std::string m = text::ascii_lower(s.substr(0, i)); m == "curl" || m == "curl.exe") return false;
    std::size_t t = skip(i, true);
    if (t == i || t == s.size()) return false;
    std::size_t end;
    const std::string_view target = s.substr(t);
    if (is_http_url(target)) {
        const std::size_t body = t + (target[4] == 's' ? 8 : 7);
        end = skip(body, false);
        if (end == body) return false;
    } else if (s[t] == '/') {
        end = skip(t + 1, false);
    } else if (s[t] == '*') {
        end = t + 1;
    } else {
        return false;
    }
    // `$` of the host's pattern also matches before one final line feed.
    auto at_end = [&](std::size_t pos) { return pos == s.size() || (pos + 1 == s.size() && s[pos] == '\n'); };
    if (at_end(end)) return true;
    std::size_t v = skip(end, true);
    if (v == end || !starts_with(s.substr(v), "HTTP/")) return false;
    v += 5;
    auto digit = [&](std::size_t& pos) {
        if (pos >= s.size()) return false;
        std::size_t next = pos;
        if (!text::is_decimal(text::next_code_point(s, next))) return false;
        pos = next;
        return true;
    };
    if (!digit(v)) return false;
    if (at_end(v)) return true;
    if (s[v] != '.') return false;
    ++v;
    return digit(v) && at_end(v);
}

namespace {

bool is_blank_line(std::string_view line) { return text::isspace(line) || line.empty(); }

}  // namespace

UriHead split_uri_head(std::string_view s) {
    UriHead out;
    const std::size_t size = s.size();
    const std::size_t colon = s.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
        auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        bool ok = alpha(s[0]);
        for (std::size_t k = 1; ok && k < colon; ++k) {
            const char c = s[k];
            ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }
        if (ok) {
            out.scheme = std::string(s.substr(0, colon));
            s.remove_prefix(colon + 1);
        }
    }
    if (starts_with(s, "//")) {
        s.remove_prefix(2);
        out.authority = std::string(s.substr(0, s.find_first_of("/?#")));
        out.authority_at = size - s.size();
    }
    return out;
}

CurlUrl split_curl_url(std::string_view url) {
    CurlUrl out;
    // A scheme is a letter, then letters, digits, "+", "-" or "."; curl takes
    // it as one only before ":/" (so "localhost:8080/x" has none), and then
    // one to three slashes before the authority.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!url.empty() && alpha(url[0])) {
        std::size_t k = 1;
        while (k < url.size() && (alpha(url[k]) || (url[k] >= '0' && url[k] <= '9') || url[k] == '+' ||
                                  url[k] == '-' || url[k] == '.'))
            ++k;
        if (k + 1 < url.size() && url[k] == ':' && url[k + 1] == '/') {
            out.scheme = std::string(url.substr(0, k));
            std::size_t p = k + 1;
            while (p < url.size() && url[p] == '/') ++p;
            out.well_formed = p - (k + 1) <= 3;
            out.authority_at = p;
        }
    }
    out.authority = std::string(url.substr(out.authority_at, url.find_first_of("/?#", out.authority_at) - out.authority_at));
    return out;
}

std::string curl_url_without_password(std::string_view url, bool drop_user) {
    const CurlUrl parts = split_curl_url(url);
    const std::size_t at = parts.authority.rfind('@');
    if (at == std::string::npos) return std::string(url);
    const std::string_view info = std::string_view(parts.authority).substr(0, at);
    std::string out(url.substr(0, parts.authority_at));
    if (!drop_user) {
        const std::size_t colon = info.find(':');
        out += info.substr(0, colon);
        if (colon != std::string_view::npos) out += ":***";
        out += '@';
    }
    out += url.substr(parts.authority_at + at + 1);
    return out;
}

namespace {

// CR, LF and CR LF line breaks of a text: the lines parse_http_request_text counts.
std::size_t count_line_breaks(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\n' || (s[k] == '\r' && (k + 1 == s.size() || s[k + 1] != '\n'))) ++n;
    }
    return n;
}

// `lines_before`: lines of the pasted text before `text`, so that an error
// names the line as the user sees it.
// `pseudo`: the text has no request line, its HTTP/2 pseudo-headers
// (:method, :scheme, :authority, :path) tell what it would say, as in a
// browser's copy of an HTTP/2 request's headers.
ParsedRequest parse_http_request_lines(std::string_view text, std::string_view default_scheme,
                                       std::size_t lines_before, HeaderSink* sink, bool pseudo = false) {
    // The lines between CR, LF and CR LF breaks, read one at a time as views
    // of the text (a paste may hold very many), `line` the one numbered `index`.
    // HTTP ends a line with CR LF (or a LF alone); a CR without a LF after it
    // is invalid (RFC 9112, 2.2): it never starts another header, as it did
    // when taken for a line break ("X-A: a\rX-Injected: yes").
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1)) {
        if (cr + 1 < text.size() && text[cr + 1] == '\n') continue;
        if (text.find_first_not_of(" \t\r\n\f\v", cr) == std::string_view::npos) break;  // trailing white space
        const std::size_t line_no = lines_before + 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cr), '\n'));
        throw ValueError("Invalid HTTP request (line " + std::to_string(line_no) +
                         "): a carriage return without a line feed after it, which HTTP does not allow; "
                         "nothing was written.");
    }
    std::string_view rest = text;
    std::string_view line;
    std::size_t index = 0;
    bool more = true;    // `line` is a line of the text
    bool ended = false;  // the last line was read
    auto next = [&] {
        if (ended) return false;
        const std::size_t br = rest.find('\n');
        line = rest.substr(0, br);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (br == std::string_view::npos) ended = true;
        else rest.remove_prefix(br + 1);
        return true;
    };
    for (more = next(); more && is_blank_line(line); ++index) more = next();
    if (!more) throw ValueError("HTTP request input is empty.");
    const std::size_t first = index;
    ParsedRequest req;
    std::string target;
    if (!pseudo) {
        const std::string request_line = text::strip(line);
        if (!matches_request_line(request_line))
            throw ValueError("Unsupported HTTP request line: " + str_repr(request_line));
        const std::vector<std::string> parts = text::split(request_line);
        if (sink) sink->expect(count_line_breaks(text) - first);  // the lines after the request line
        req.method = text::upper(parts[0]);
        target = parts[1];
    } else if (sink) {
        sink->expect(count_line_breaks(text) - first + 1);
    }
    std::optional<std::string> pseudo_scheme;  // :scheme

    std::string host;
    std::string scheme(default_scheme);
    // A folded header line (RFC 7230's obs-fold: one that begins with a blank)
    // continues the header before it, joined by one space. Folds are lines
    // indented deeper than the first header line, so that a paste whose header
    // lines are all indented alike (from a document or a chat) has none.
    auto indent = [](std::string_view l) { return skip_blanks(l, 0); };
    auto advance = [&] {
        more = next();
        ++index;
    };
    if (!pseudo) advance();  // the headers begin on the first line when there is no request line
    const std::size_t base_indent = more ? indent(line) : 0;
    if (base_indent > 0 && !pseudo) {
        // A header line led by white space right after the request line is
        // no header to HTTP (RFC 9112, 2.2: rejected or ignored). Header
        // lines all indented alike are a document's margin instead (X17);
        // a later one that stands further out shows that this is none.
        std::string_view scan = rest;
        for (;;) {
            const std::size_t br = scan.find('\n');
            std::string_view l = scan.substr(0, br);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (is_blank_line(l)) break;
            if (indent(l) < base_indent)
                throw ValueError("Invalid HTTP request (line " + std::to_string(lines_before + index + 1) +
                                 "): the first header line begins with white space, which HTTP does not allow "
                                 "right after the request line; nothing was written.");
            if (br == std::string_view::npos) break;
            scan.remove_prefix(br + 1);
        }
    }
    while (more && !is_blank_line(line)) {
        const std::size_t at = index;
        std::string header(line);
        advance();
        while (more && !is_blank_line(line) && indent(line) > base_indent) {
            header += ' ';
            header += line.substr(indent(line));
            advance();
        }
        HeaderPair pair = parse_header_at(header, "line " + std::to_string(lines_before + at + 1));
        const std::string name = normalize_header_name(pair.first);
        if ((name == "host" || name == ":authority") && host.empty()) {
            host = text::strip(pair.second);
        } else if (name == "origin") {
            // An origin tells the scheme only, never the host.
            const UriHead head = split_uri_head(text::strip(pair.second));
            if (head.scheme && !head.scheme->empty()) scheme = text::lower(*head.scheme);
        } else if (name == "referer" && host.empty()) {
            const UriHead head = split_uri_head(text::strip(pair.second));
            if (head.scheme && !head.scheme->empty()) scheme = *head.scheme;
            if (head.authority && !head.authority->empty()) host = *head.authority;
        } else if (name == "cookie") {
            if (sink) sink->cookies(pair.second);
            else req.cookies.push_back(pair.second);
        } else if (pseudo && name == ":method" && !text::strip(pair.second).empty()) {
            req.method = text::upper(text::strip(pair.second));
        } else if (pseudo && name == ":path") {
            target = text::strip(pair.second);
        } else if (pseudo && name == ":scheme" && !text::strip(pair.second).empty()) {
            pseudo_scheme = text::lower(text::strip(pair.second));
        }
        if (sink) sink->add(std::move(pair));
        else req.headers.push_back(std::move(pair));
    }
    if (pseudo_scheme) scheme = *pseudo_scheme;  // the request's own scheme wins over Origin and Referer
    if (pseudo && target.empty()) target = "/";
    if (is_http_url(target)) req.url = target;
    else if (!host.empty()) req.url = scheme + "://" + host + (starts_with(target, "/") ? "" : "/") + target;
    else req.url = target;
    return req;
}

}  // namespace

ParsedRequest parse_http_request_text(std::string_view text, std::string_view default_scheme) {
    return parse_http_request_lines(text, default_scheme, 0, nullptr);
}

namespace {

// ":authority: h", ":method: GET" and the like: the first line of a copy of
// an HTTP/2 request's headers.
bool is_pseudo_header_line(std::string_view line) {
    const std::string lowered = text::ascii_lower(line.substr(0, 12));
    for (std::string_view name : {":authority:", ":method:", ":path:", ":scheme:", ":protocol:"})
        if (lowered.starts_with(name)) return true;
    return false;
}

// The refusal of a PowerShell web command, which auth-import does not read
// (a browser's "Copy as PowerShell": `$session = New-Object ...`,
// `Invoke-WebRequest -Uri ... -Headers @{...}`; or Windows PowerShell's
// `curl`, an alias of Invoke-WebRequest there, given its parameters); empty
// when the text is none. Told by PowerShell's own forms: a variable statement
// opening the text, the web cmdlets and their aliases, and their parameters
// (-Uri, -Headers, ... ; the table stands for the parameters of the two web
// cmdlets, any case), which curl would refuse or misread as its own letters.
std::string powershell_web_command(std::string_view text) {
    static constexpr std::string_view kParameters[] = {"body", "contenttype", "headers", "method", "sessionvariable",
                                                       "uri", "usebasicparsing", "useragent", "websession"};
    std::vector<std::string_view> words;
    for (std::size_t k = 0; k < text.size();) {
        k = text.find_first_not_of(" \t\r\n`", k);
        if (k == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", k), text.size());
        words.push_back(text.substr(k, end - k));
        k = end;
    }
    if (words.empty()) return {};
    const std::string first = text::ascii_lower(words[0]);
    std::string parameter;
    for (std::string_view w : words) {
        if (w.size() < 2 || w[0] != '-') continue;
        const std::string name = text::ascii_lower(w.substr(1));
        if (std::find(std::begin(kParameters), std::end(kParameters), name) != std::end(kParameters)) {
            parameter = std::string(w);
            break;
        }
    }
    const bool variable_statement = first.size() > 1 && first[0] == '$' &&
                                    (std::isalpha(static_cast<unsigned char>(first[1])) || first[1] == '_') &&
                                    text.substr(0, text.find('\n')).find_first_of("=.") != std::string_view::npos;
    const bool cmdlet = first == "invoke-webrequest" || first == "invoke-restmethod" || first == "iwr" || first == "irm";
    const bool alias = (first == "curl" || first == "wget") && !parameter.empty();
    if (!variable_statement && !cmdlet && !alias) return {};
    std::string what = alias ? "a PowerShell command: `" + std::string(words[0]) + "` there is PowerShell's name for "
                                   "Invoke-WebRequest, and " + parameter + " is its parameter, no curl option"
                             : "a PowerShell command (Invoke-WebRequest, as a browser's \"Copy as PowerShell\" "
                               "writes it)";
    return "The input is " + what + "; auth-import does not read PowerShell's web commands. Copy the request with "
           "the browser's \"Copy as cURL (bash)\" (or \"Copy as cURL (cmd)\") and paste that instead.";
}

// `owned`: the string that holds `text`, let go once a curl command's words
// are read from it (they are all that is read then), or nullptr.
ParsedRequest parse_request_text_in(std::string_view text, std::string_view default_scheme, std::string* owned,
                                    HeaderSink* sink) {
    while (starts_with(text, kBom)) text.remove_prefix(kBom.size());
    // Leading white space and comment lines ("# ...", "#!/bin/sh") of a pasted script.
    std::string_view rest = text;
    for (;;) {
        rest = lstrip_view(rest);
        if (!starts_with(rest, "#")) break;
        std::size_t pos = 0;
        while (pos < rest.size()) {
            std::size_t next = pos;
            if (text::is_linebreak(text::next_code_point(rest, next))) break;
            pos = next;
        }
        rest.remove_prefix(pos);
    }
    const std::size_t lines_before = count_line_breaks(text.substr(0, text.size() - rest.size()));
    const std::string_view cleaned = rstrip_view(rest);
    if (cleaned.empty()) throw ValueError("request input is empty.");
    // The first line alone (splitlines of a pasted file would cut all of it).
    std::size_t first_end = 0;
    while (first_end < cleaned.size()) {
        std::size_t next = first_end;
        if (text::is_linebreak(text::next_code_point(cleaned, next))) break;
        first_end = next;
    }
    const std::string_view first_line = strip_view(cleaned.substr(0, first_end));
    // Only its start is compared (a one-line paste is all first line); no other
    // character lower-cases to one of "curl.exe ".
    const std::string lowered = text::ascii_lower(first_line.substr(0, 9));
    ParsedRequest req;
    if (const std::string powershell = powershell_web_command(cleaned.substr(0, std::min<std::size_t>(cleaned.size(), 1 << 16)));
        !powershell.empty())
        throw ValueError(powershell);
    if (starts_with(lowered, "curl ") || starts_with(lowered, "curl.exe ")) {
        Words words = tokenize_words(strip_view(cleaned));
        if (owned) std::string().swap(*owned);
        req = parse_curl_words(words, sink);
        req.input_format = "curl";
    } else if (matches_request_line(first_line)) {
        req = parse_http_request_lines(cleaned, default_scheme, lines_before, sink);
        req.input_format = "http_request";
    } else if (is_pseudo_header_line(first_line)) {
        // A browser's copy of an HTTP/2 request's headers: no request line,
        // the pseudo-headers first (X48).
        req = parse_http_request_lines(cleaned, default_scheme, lines_before, sink, /*pseudo=*/true);
        req.input_format = "http_request";
    } else {
        throw ValueError("Unsupported input. Provide a curl command or a raw HTTP request.");
    }
    return req;
}

}  // namespace

ParsedRequest parse_request_text(std::string_view text, std::string_view default_scheme) {
    return parse_request_text_in(text, default_scheme, nullptr, nullptr);
}

ParsedRequest parse_request_text_taking(std::string&& text, std::string_view default_scheme, HeaderSink& sink) {
    return parse_request_text_in(text, default_scheme, &text, &sink);
}

// ---- command-line text -------------------------------------------------------------

std::string argument_text(std::string bytes, std::string_view option) {
    if (const auto fault = text::find_utf8_fault(bytes)) {
        throw ValueError(std::string(option) + " is not UTF-8 text: " + text::utf8_fault_message(bytes, *fault));
    }
    return bytes;
}

}  // namespace zorvat::drovik
