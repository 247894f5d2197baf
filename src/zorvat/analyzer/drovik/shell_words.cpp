// The words of a pasted command as its shell passes them to curl: bash
// (quotes, $'...' strings, backslashes, comments), the command prompt (carets,
// the C runtime's backslashes and "" of curl.exe) and PowerShell (curl.exe
// with its quotes and backticks), which of them told by the paste's forms.
// Everything here takes any bytes: pasted text is outside input, and a
// malformed sequence simply travels through as the bytes it is.
#include "zorvat/analyzer/drovik/internal.hpp"
#include "zorvat/analyzer/drovik/scan.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <span>

namespace zorvat::drovik {

using namespace scan;

namespace {

// ---- bash's $'...' strings ------------------------------------------------------
// Browsers quote this way when a value holds an apostrophe, "!" or a control
// character ("\n", "\u0021", and in Firefox "\xHH" for any code point < 256).
// As in bash, the escapes give bytes: "caf\xc3\xa9" is café once the word
// they are part of is read as UTF-8 (see utf8_word).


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
    // The first few are named (a paste of very many stays linear).
    auto note_variable = [&](std::size_t at) {
        if (variables.size() >= 8) return;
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
}  // namespace zorvat::drovik
