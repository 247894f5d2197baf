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
    bool caret_quote = false;        // a word opened with ^": Chrome's and Firefox's command-prompt copies
};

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
    if (s[i] == '`') {
        // bash's older command substitution, `...` (X60).
        std::size_t close = i + 1;
        while (close < s.size() && s[close] != '`') close += s[close] == '\\' ? 2 : 1;
        if (close >= s.size()) return {};
        return std::string(s.substr(i, std::min<std::size_t>(close + 1 - i, 40)));
    }
    if (s[i] != '$' || i + 1 >= s.size()) return {};
    const char n = s[i + 1];
    std::size_t end;
    if (n == '{' || n == '(' || n == '[') {
        const std::size_t close = s.find(n == '{' ? '}' : n == '(' ? ')' : ']', i + 2);
        if (close == std::string_view::npos) return {};
        end = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
        end = i + 1;
        while (end < s.size() && name_char(s[end])) ++end;
    } else if (std::isdigit(static_cast<unsigned char>(n)) || std::string_view("@*#?$!-").find(n) != std::string_view::npos) {
        // The positional and special parameters ($1, $@, $?, $$ ...): one
        // character each, $10 being $1 and a 0 (X60).
        end = i + 2;
    } else {
        return {};
    }
    return std::string(s.substr(i, std::min<std::size_t>(end - i, 40)));
}

// The tilde prefix of a word that begins with an unquoted "~" at `i` ("~",
// "~/x" gives "~", "~+", "~admin"), which bash replaces with a home or
// working directory; empty when there is none.
std::string tilde_prefix_at(std::string_view s, std::size_t i) {
    std::size_t end = i + 1;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || std::string_view("._+-").find(s[end]) != std::string_view::npos))
        ++end;
    if (end < s.size() && s[end] != '/' && !is_blank(s[end]) && s[end] != '\n' && s[end] != '\r') return {};
    return std::string(s.substr(i, std::min<std::size_t>(end - i, 40)));
}

// Whether the text between a brace pair makes bash's brace expansion: an
// unquoted comma at its top level (seen while reading), or a sequence
// ("1..3", "a..e", "1..9..2").
bool brace_sequence(std::string_view inner) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t dots = inner.find("..", at);
        parts.push_back(inner.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
        if (dots == std::string_view::npos) break;
        at = dots + 2;
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    auto integer = [](std::string_view p) {
        if (!p.empty() && (p[0] == '-' || p[0] == '+')) p.remove_prefix(1);
        return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto letter = [](std::string_view p) { return p.size() == 1 && std::isalpha(static_cast<unsigned char>(p[0])); };
    const bool numbers = integer(parts[0]) && integer(parts[1]);
    const bool letters = letter(parts[0]) && letter(parts[1]);
    return (numbers || letters) && (parts.size() == 2 || integer(parts[2]));
}

// The words of a paste as bash passes them to curl (X9, X62): apostrophes
// quote everything, "..." with bash's few backslash escapes, $'...' and
// $"...", a backslash outside quotes making the next character literal (and
// continuing a line before a line break), comments. A caret is a character to
// bash. `marks` tells what the reading saw of the other shells' forms.
Words split_words(std::string_view s, ShellMarks& marks) {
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
    std::size_t i = 0;
    std::vector<std::string> variables;
    // The first few are named (a paste of very many stays linear).
    auto note_expansion = [&](std::string v) {
        if (variables.size() >= 8) return;
        if (!v.empty() && std::find(variables.begin(), variables.end(), v) == variables.end())
            variables.push_back(std::move(v));
    };
    auto note_variable = [&](std::size_t at) {
        if (variables.size() < 8) note_expansion(shell_variable_at(s, at, false));
    };
    // bash's brace expansion of the word being read: where its outermost
    // unquoted "{" stands, how deep the braces go, and whether an unquoted
    // comma stands at its top level (X60).
    std::size_t brace_at = 0, brace_depth = 0;
    bool brace_comma = false;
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
        brace_depth = 0;
        brace_comma = false;
    };
    // The character at `at` joins the word whole; the position after it.
    auto take = [&](std::size_t at) {
        std::size_t end = at;
        text::next_code_point(s, end);
        word.append(s.substr(at, end - at));
        return end;
    };
    auto line_break_at = [&](std::size_t at) {
        return at < s.size() && (s[at] == '\n' || (s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n'));
    };
    // bash's `...` at `at` (no PowerShell escape), named and read as written
    // whole, so that its closing backtick is taken for no PowerShell escape
    // (`id -un`" is none); the position after it, or npos when it holds a
    // quote or a line break (then the reading goes on as before).
    auto substitution_end = [&](std::size_t at) {
        const std::string v = shell_variable_at(s, at, false);
        if (v.empty()) return std::string_view::npos;
        std::size_t close = at + 1;
        while (close < s.size() && s[close] != '`') close += s[close] == '\\' ? 2 : 1;
        const std::string_view span = s.substr(at, close + 1 - at);
        if (span.find_first_of("\"'\r\n") != std::string_view::npos) {
            note_expansion(v);
            return std::string_view::npos;
        }
        note_expansion(v);
        return close + 1;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (quote == '\'') {
            // Everything inside apostrophes is literal: Windows paths, regex
            // carets and backslashes of cookie values stay.
            if (c == '\'') quote = 0;
            else word += c;
            ++i;
            continue;
        }
        if (quote == '"') {
            if (c == '`' && i + 1 < s.size() && std::string_view("\"$'`").find(s[i + 1]) != std::string_view::npos) {
                marks.backtick_escape = true;
            } else if (c == '`') {
                if (const std::size_t end = substitution_end(i); end != std::string_view::npos) {
                    word.append(s.substr(i, end - i));
                    i = end;
                    continue;
                }
            }
            if (c == '$') note_variable(i);
            if (c == '"') {
                quote = 0;
                ++i;
                continue;
            }
            if (c == '\\' && i + 1 < s.size()) {
                // A backslash escapes only these here, and removes a line break;
                // before anything else it stays ("C:\Users\me").
                const char n = s[i + 1];
                if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    word += n;
                    i += 2;
                    continue;
                }
                if (line_break_at(i + 1)) {
                    i += n == '\n' ? 2 : 3;
                    continue;
                }
            }
            word += c;
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < s.size()) {
            // Outside quotes a backslash makes the next character literal, a
            // quotation mark too (Bearer\ tok\"x is one word); before a line
            // break it continues the line, and the blanks after it part words.
            if (line_break_at(i + 1)) {
                i += s[i + 1] == '\n' ? 2 : 3;
            } else {
                begin_word();
                i = take(i + 1);
            }
            continue;
        }
        // The other shells' forms, for the choice of reading (tokenize_words).
        if (c == '^' && line_break_at(i + 1)) marks.caret_line_end = true;
        if (c == '^' && !word_started && i + 1 < s.size() && s[i + 1] == '"') marks.caret_quote = true;
        if (c == '`' && i + 1 < s.size()) {
            if (line_break_at(i + 1)) marks.backtick_line_end = true;
            if (std::string_view("\"$'`").find(s[i + 1]) != std::string_view::npos) {
                marks.backtick_escape = true;
            } else if (const std::size_t end = substitution_end(i); end != std::string_view::npos) {
                begin_word();
                word.append(s.substr(i, end - i));
                i = end;
                continue;
            }
        }
        // bash's tilde and brace expansions, of unquoted text only (X60).
        if (c == '~' && !word_started) note_expansion(tilde_prefix_at(s, i));
        if (c == '{' && !(i > 0 && s[i - 1] == '$') && brace_depth++ == 0) {
            brace_at = i;
            brace_comma = false;
        } else if (c == ',' && brace_depth == 1) {
            brace_comma = true;
        } else if (c == '}' && brace_depth > 0 && --brace_depth == 0 &&
                   (brace_comma || brace_sequence(s.substr(brace_at + 1, i - brace_at - 1)))) {
            note_expansion(std::string(s.substr(brace_at, std::min<std::size_t>(i + 1 - brace_at, 40))));
        }
        if (is_quote(c)) {
            begin_word();
            quote = c;
            marks.apostrophe_quote = marks.apostrophe_quote || c == '\'';
            ++i;
            continue;
        }
        if (c == '$') note_variable(i);
        if (c == '$' && i + 1 < s.size() && s[i + 1] == '"') {
            // bash's $"..." (a text to translate) is the "..." it quotes: the
            // "$" is no part of the word.
            begin_word();
            ++i;
            continue;
        }
        if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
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

// The words of a command-prompt paste as curl.exe receives them (X62). cmd
// reads the line first: it puts a variable's value in place of %NAME% (named:
// the value is not in the text, X55), and outside its quotes (plain quotation
// marks; an escaped ^" is a character to it) it takes a caret away and keeps
// the character after it (a caret before a line break continues the line,
// keeping the next line's first character as it is: Chrome writes a line
// break inside a value as ^, LF, LF), and ends the command at &, |, < or >;
// a line break ends it anywhere. Then curl.exe's C runtime splits what cmd
// passes on: blanks part arguments outside its quotes, a quotation mark opens
// or closes one ("" inside one is a quotation mark), a run of backslashes
// before a quotation mark gives half of them (2n+1: and the mark itself), and
// other backslashes, apostrophes, "$" and "#" are characters like any other.
Words split_cmd(std::string_view s) {
    std::vector<std::string> variables;
    for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
        std::string v = shell_variable_at(s, i, true);
        if (v.empty()) continue;
        if (variables.size() < 8 && std::find(variables.begin(), variables.end(), v) == variables.end())
            variables.push_back(std::move(v));
        i = s.find('%', i + 1);  // the variable's closing "%"
    }
    // What cmd passes on; `ends` holds where it ends the command (a line
    // break, an operator), whose bytes stand in `line` too.
    std::string line;
    line.reserve(s.size());
    std::vector<std::size_t> ends;
    bool quoted = false;
    auto line_break_at = [&](std::size_t at) {
        return at < s.size() && (s[at] == '\n' || (s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n'));
    };
    auto after_break = [&](std::size_t at) { return at + (s[at] == '\r' ? 2 : 1); };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '^' && !quoted && i + 1 < s.size()) {
            std::size_t j = i + 1;
            if (line_break_at(j)) {
                j = after_break(j);
                if (j < s.size()) {
                    if (line_break_at(j)) {
                        line += '\n';
                        j = after_break(j);
                    } else {
                        line += s[j++];
                    }
                }
                i = j;
                continue;
            }
            line += s[j];
            i = j + 1;
            continue;
        }
        if (line_break_at(i)) {
            ends.push_back(line.size());
            line += '\n';
            quoted = false;
            i = after_break(i);
            continue;
        }
        if (c == '"') quoted = !quoted;
        else if (!quoted && (c == '&' || c == '|' || c == '<' || c == '>')) ends.push_back(line.size());
        line += c;
        ++i;
    }
    WordsBuilder words;
    std::string& word = words.text();
    word.reserve(line.size());
    std::size_t word_begin = 0;
    bool word_started = false, word_line_start = false, line_start = true, in_quote = false;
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
    std::size_t e = 0;  // the next of `ends`
    for (std::size_t i = 0; i < line.size();) {
        if (e < ends.size() && ends[e] == i) {
            // What cmd ends the command at ends the word, quoted or not.
            finish();
            in_quote = false;
            if (line[i] == '\n') {
                ++e;
                ++i;
                line_start = true;
                continue;
            }
            // An operator (&&, |, >, ...) is a word of its own, where curl's words end.
            begin_word();
            while (e < ends.size() && ends[e] == i && line[i] != '\n') {
                word += line[i++];
                ++e;
            }
            finish();
            continue;
        }
        const char c = line[i];
        if (c == '\\') {
            std::size_t j = i;
            while (j < line.size() && line[j] == '\\') ++j;
            const std::size_t run = j - i;
            begin_word();
            if (j < line.size() && line[j] == '"') {
                word.append(run / 2, '\\');
                if (run % 2 == 1) {
                    word += '"';
                    ++j;
                }
            } else {
                word.append(run, '\\');
            }
            i = j;
            continue;
        }
        if (c == '"') {
            begin_word();
            if (in_quote && i + 1 < line.size() && line[i + 1] == '"') {
                word += '"';
                i += 2;
            } else {
                in_quote = !in_quote;
                ++i;
            }
            continue;
        }
        if (!in_quote && (c == ' ' || c == '\t')) {
            finish();
            ++i;
            continue;
        }
        begin_word();
        word += c;
        ++i;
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
    // with "^", or a word opened with ^", the command prompt's. A call of
    // curl.exe is Windows': PowerShell's when it quotes with apostrophes (the
    // command prompt has no such quotes), else the command prompt's (X46, X47,
    // X62). Each is read by its own shell's rules alone.
    ShellMarks marks;
    Words words = split_words(s, marks);
    const bool exe = !words.empty() && text::ascii_lower(words[0]) == "curl.exe";
    const bool cmd = marks.caret_line_end || marks.caret_quote;
    const bool powershell =
        marks.backtick_line_end || (!cmd && (marks.backtick_escape || (exe && marks.apostrophe_quote)));
    if (powershell) {
        words = Words();  // let go before the second reading
        words = split_powershell(s);
    } else if (cmd || exe) {
        words = Words();
        words = split_cmd(s);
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
