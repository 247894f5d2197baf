// Shapes that announce themselves by their layout, whatever the names around
// them say: armoured key blocks, YAML block scalars and CSV tables (D48-D50).
// Each is a pass of kTextPasses, reads its text once, and keeps the layout.
#include "zorvat/base/secret_shapes.hpp"

#include "zorvat/base/secrets.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zorvat::secrets {

namespace {

constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxLabel = 80;

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// A line break as written: a real one, or one escaped in a quoted text ("\n", "\r\n").
std::size_t break_at(std::string_view t, std::size_t i) {
    if (t[i] == '\n') return 1;
    if (t[i] == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
    if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == 'n' || t[i + 1] == 'r')) return 2;
    return 0;
}

// The blanks and line breaks from `i` on (forward) or before `i` (backward).
std::size_t spaces_after(std::string_view t, std::size_t i, std::size_t end) {
    while (i < end) {
        if (t[i] == ' ' || t[i] == '\t') ++i;
        else if (std::size_t n = break_at(t, i)) i += n;
        else break;
    }
    return i;
}
std::size_t spaces_before(std::string_view t, std::size_t i, std::size_t begin) {
    while (i > begin) {
        const char c = t[i - 1];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') --i;
        else if ((c == 'n' || c == 'r') && i - 1 > begin && t[i - 2] == '\\') i -= 2;
        else break;
    }
    return i;
}

// ---- key blocks -----------------------------------------------------------------

// The label of an armour line opening at `begin` ("BEGIN" stands there), and where
// the line's closing dashes end: `-----BEGIN RSA PRIVATE KEY-----`, SSH2's
// `---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----`.
struct Armour {
    std::string_view label;
    std::size_t end = 0;
};

std::optional<Armour> armour_at(std::string_view t, std::size_t at) {
    // Four dashes or more before it, a blank between them allowed.
    std::size_t d = at;
    if (d > 0 && t[d - 1] == ' ') --d;
    std::size_t dashes = 0;
    while (d > 0 && dashes < 4 && t[d - 1] == '-') --d, ++dashes;
    if (dashes < 4) return std::nullopt;
    std::size_t i = at + 5;  // past "BEGIN"
    if (i >= t.size() || t[i] != ' ') return std::nullopt;
    const std::size_t label = ++i;
    while (i < t.size() && i - label <= kMaxLabel && (upper(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == ' '))
        ++i;
    std::size_t label_end = i;
    while (label_end > label && t[label_end - 1] == ' ') --label_end;
    std::size_t e = i;
    while (e < t.size() && t[e] == '-') ++e;
    if (e - i < 4 || label_end == label) return std::nullopt;
    return Armour{t.substr(label, label_end - label), e};
}

// A label naming a key that must not be seen: PEM's and OpenSSH's `PRIVATE KEY`
// of any algorithm, encrypted or not, PGP's `PRIVATE KEY BLOCK` and `SECRET KEY`.
bool private_label(std::string_view label) {
    return label.find("PRIVATE") != std::string_view::npos || label.find("SECRET") != std::string_view::npos;
}

}  // namespace

bool key_blocks_may_mask(std::string_view t) { return t.find("BEGIN ") != std::string_view::npos; }

std::optional<std::string> key_blocks_masked(std::string_view t) {
    std::string out;
    std::size_t done = 0;
    std::size_t at = t.find("BEGIN ");
    while (at != std::string_view::npos) {
        const std::optional<Armour> armour = armour_at(t, at);
        if (!armour || !private_label(armour->label)) {
            at = t.find("BEGIN ", at + 6);
            continue;
        }
        // The body runs to the END line of the same label; a block cut off runs to the text's end.
        std::string end_marker = "END ";
        end_marker += armour->label;
        std::size_t close = t.find(end_marker, armour->end);
        std::size_t body_end = t.size();
        if (close != std::string_view::npos) {
            body_end = close;
            if (body_end > armour->end && t[body_end - 1] == ' ') --body_end;
            while (body_end > armour->end && t[body_end - 1] == '-') --body_end;
        }
        const std::size_t lead = spaces_after(t, armour->end, body_end);
        const std::size_t trail = spaces_before(t, body_end, lead);
        if (trail > lead) {
            if (out.empty()) out.reserve(t.size());
            out.append(t.substr(done, lead - done));
            out.append(kMasked);
            done = trail;
        }
        if (close == std::string_view::npos) break;
        at = t.find("BEGIN ", close + end_marker.size());
    }
    if (done == 0) return std::nullopt;
    out.append(t.substr(done));
    return out;
}

// ---- YAML block scalars ---------------------------------------------------------

namespace {

// The line that opens at `b` and ends at `e` (its line break excluded): when it is
// `key: |` or `key: >` (with chomping and indentation marks, a comment) under a
// secret key, the column its key stands at.
std::optional<std::size_t> secret_block_key(std::string_view t, std::size_t b, std::size_t e) {
    std::size_t i = b;
    while (i < e && t[i] == ' ') ++i;
    while (i + 1 < e && t[i] == '-' && t[i + 1] == ' ') {  // list items: the key's column counts
        i += 2;
        while (i < e && t[i] == ' ') ++i;
    }
    const std::size_t column = i - b;
    std::size_t name_begin = i, name_end = i;
    if (i < e && (t[i] == '"' || t[i] == '\'')) {
        const char q = t[i];
        name_begin = i + 1;
        name_end = t.substr(0, e).find(q, name_begin);
        if (name_end == std::string_view::npos) return std::nullopt;
        i = name_end + 1;
    } else {
        while (i < e && t[i] != ':' && t[i] != ' ' && t[i] != '\t') ++i;
        name_end = i;
    }
    if (i >= e || t[i] != ':' || name_end == name_begin || name_end - name_begin > kMaxName) return std::nullopt;
    ++i;
    while (i < e && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i >= e || (t[i] != '|' && t[i] != '>')) return std::nullopt;
    ++i;
    while (i < e && (t[i] == '-' || t[i] == '+' || (t[i] >= '1' && t[i] <= '9'))) ++i;
    while (i < e && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i < e && t[i] != '#') return std::nullopt;
    if (!is_secret_sent_name(t.substr(name_begin, name_end - name_begin))) return std::nullopt;
    return column;
}

std::size_t line_end(std::string_view t, std::size_t b) {
    const std::size_t e = t.find('\n', b);
    return e == std::string_view::npos ? t.size() : e;
}
std::size_t content_end(std::string_view t, std::size_t b, std::size_t e) { return e > b && t[e - 1] == '\r' ? e - 1 : e; }

}  // namespace

bool block_scalars_may_mask(std::string_view t) {
    // `key: |` or `key: >`: a colon, blanks, the mark.
    for (std::size_t i = detail::find_near(t, ':', 0); i != std::string_view::npos; i = detail::find_near(t, ':', i + 1)) {
        std::size_t k = i + 1;
        if (k >= t.size() || (t[k] != ' ' && t[k] != '\t')) continue;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && (t[k] == '|' || t[k] == '>')) return true;
        i = k - 1;
    }
    return false;
}

std::optional<std::string> block_scalars_masked(std::string_view t) {
    std::string out;
    std::size_t done = 0;
    std::size_t b = 0;
    while (b < t.size()) {
        const std::size_t e = line_end(t, b);
        const std::optional<std::size_t> column = secret_block_key(t, b, content_end(t, b, e));
        std::size_t next = e + 1;
        if (column && e < t.size()) {
            // The block: every following line blank or indented past the key; it ends at its last
            // line that holds text.
            std::size_t first = std::string_view::npos, last = 0, lb = e + 1;
            while (lb < t.size()) {
                const std::size_t le = line_end(t, lb);
                const std::size_t ce = content_end(t, lb, le);
                std::size_t indent = lb;
                while (indent < ce && t[indent] == ' ') ++indent;
                if (indent < ce) {
                    if (indent - lb <= *column) break;
                    if (first == std::string_view::npos) first = indent;
                    last = ce;
                }
                lb = le + 1;
            }
            if (first != std::string_view::npos) {
                if (out.empty()) out.reserve(t.size());
                out.append(t.substr(done, first - done));
                out.append(kMasked);
                done = last;
                next = last;
            }
        }
        b = next;
    }
    if (done == 0) return std::nullopt;
    out.append(t.substr(done));
    return out;
}

// ---- CSV tables -----------------------------------------------------------------

namespace {

struct Cell {
    std::size_t begin, end;  // the cell's text, quotes included
};

// The cells of one line split by `sep`; a quoted cell may hold the separator and
// doubled quotes. Empty when the line holds no separator.
void cells_of(std::string_view t, std::size_t b, std::size_t e, char sep, std::vector<Cell>& cells) {
    cells.clear();
    std::size_t i = b, start = b;
    bool any = false;
    while (i < e) {
        if (t[i] == '"' && i == start) {
            ++i;
            while (i < e && !(t[i] == '"' && (i + 1 >= e || t[i + 1] != '"'))) i += t[i] == '"' ? 2 : 1;
            if (i < e) ++i;
            continue;
        }
        if (t[i] == sep) {
            cells.push_back({start, i});
            start = i + 1;
            any = true;
        }
        ++i;
    }
    if (!any) {
        cells.clear();
        return;
    }
    cells.push_back({start, e});
}

std::string_view cell_name(std::string_view t, const Cell& c) {
    std::string_view v = t.substr(c.begin, c.end - c.begin);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// A header cell or a row's first cell that names something: a name of a field,
// not a value or prose (no quotes, colons or brackets inside).
bool name_cell(std::string_view v) {
    if (v.empty() || v.size() > kMaxName) return false;
    return std::none_of(v.begin(), v.end(), [](char c) {
        return c == '"' || c == '\'' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '=' ||
               c == '<' || c == '>';
    });
}

bool secret_cell(std::string_view v) { return name_cell(v) && is_secret_sent_name(v); }

char separator_of(std::string_view line) {
    for (const char sep : {',', '\t', ';', '|'})
        if (line.find(sep) != std::string_view::npos) return sep;
    return 0;
}

}  // namespace

bool csv_tables_may_mask(std::string_view t) {
    static constexpr detail::CharSet kSeparators(",\t;|");
    const std::size_t nl = t.find('\n');
    return nl != std::string_view::npos && nl + 1 < t.size() && kSeparators.find_in(t) != std::string_view::npos;
}

// A table is two lines or more with the same number of cells (two or more). A column
// under a secret header has its cells masked; a row whose first cell is a secret name
// (a name,value table) has its other cells masked. A quoted cell keeps its quotes.
std::optional<std::string> csv_tables_masked(std::string_view t) {
    std::string out;
    std::size_t done = 0;
    auto hide = [&](std::string_view whole, const Cell& c) {
        std::size_t b = c.begin, e = c.end;
        while (b < e && (whole[b] == ' ' || whole[b] == '\t')) ++b;
        while (e > b && (whole[e - 1] == ' ' || whole[e - 1] == '\t')) --e;
        if (e - b >= 2 && whole[b] == '"' && whole[e - 1] == '"') ++b, --e;
        if (e == b) return;  // an empty cell stays
        std::string_view v = whole.substr(b, e - b);
        if (v == kMasked || v == "null" || v == "true" || v == "false") return;
        // A markdown table's alignment row.
        if (std::all_of(v.begin(), v.end(), [](char c) { return c == '-' || c == ':'; })) return;
        if (out.empty()) out.reserve(whole.size());
        out.append(whole.substr(done, b - done));
        out.append(kMasked);
        done = e;
    };
    std::vector<Cell> header, row;
    std::vector<bool> secret_column;
    std::size_t b = 0;
    char sep = 0;
    bool in_table = false;
    bool any_secret_column = false;
    while (b < t.size()) {
        const std::size_t e = line_end(t, b);
        const std::size_t ce = content_end(t, b, e);
        if (!in_table) {
            // A header candidate: the next line must have as many cells.
            sep = separator_of(t.substr(b, ce - b));
            if (sep) cells_of(t, b, ce, sep, header);
            else header.clear();
            if (header.size() >= 2 && e < t.size()) {
                const std::size_t ne = line_end(t, e + 1);
                cells_of(t, e + 1, content_end(t, e + 1, ne), sep, row);
                if (row.size() == header.size()) {
                    in_table = true;
                    any_secret_column = false;
                    secret_column.assign(header.size(), false);
                    for (std::size_t k = 0; k < header.size(); ++k) {
                        secret_column[k] = secret_cell(cell_name(t, header[k]));
                        any_secret_column = any_secret_column || secret_column[k];
                    }
                    // The header line may itself be a name,value row.
                    if (secret_cell(cell_name(t, header[0])))
                        for (std::size_t k = 1; k < header.size(); ++k) hide(t, header[k]);
                }
            }
            b = e + 1;
            continue;
        }
        cells_of(t, b, ce, sep, row);
        if (row.size() != header.size()) {
            in_table = false;  // this line may open the next table
            continue;
        }
        const bool secret_row = secret_cell(cell_name(t, row[0]));
        for (std::size_t k = 0; k < row.size(); ++k)
            if ((any_secret_column && secret_column[k]) || (secret_row && k > 0)) hide(t, row[k]);
        b = e + 1;
    }
    if (done == 0) return std::nullopt;
    out.append(t.substr(done));
    return out;
}

}  // namespace zorvat::secrets

// ---- TOML pairs -----------------------------------------------------------------

namespace zorvat::secrets {

namespace {

bool toml_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The parts of a dotted TOML key from `i` (bare or quoted parts joined by "."),
// up to `stop`: where the key ends, and whether any part is a secret name (a
// pair under `secrets.db` is a secret's, as `db.password` is).
std::optional<std::pair<std::size_t, bool>> toml_key(std::string_view t, std::size_t i, std::size_t stop) {
    bool secret_part = false;
    bool any = false;
    while (i < stop) {
        while (i < stop && (t[i] == ' ' || t[i] == '\t')) ++i;
        std::size_t b = i, e = i;
        if (i < stop && (t[i] == '"' || t[i] == '\'')) {
            const char q = t[i];
            b = i + 1;
            e = t.substr(0, stop).find(q, b);
            if (e == std::string_view::npos) return std::nullopt;
            i = e + 1;
        } else {
            while (i < stop && toml_bare_key_char(t[i])) ++i;
            e = i;
        }
        if (e == b || e - b > kMaxName) return std::nullopt;
        any = true;
        secret_part = secret_part || is_secret_sent_name(t.substr(b, e - b));
        while (i < stop && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i < stop && t[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (!any) return std::nullopt;
    return std::make_pair(i, secret_part);
}

// A TOML value that is no code (`password = env["password"]`): a string of any
// kind, a number, a date, an inline table or array.
bool toml_value_start(std::string_view t, std::size_t v) {
    if (v >= t.size()) return false;
    const char c = t[v];
    return c == '"' || c == '\'' || c == '{' || c == '[' || c == '+' || c == '-' || (c >= '0' && c <= '9') ||
           t.substr(v, 3) == "inf" || t.substr(v, 3) == "nan";
}

}  // namespace

bool toml_pairs_may_mask(std::string_view t) {
    // A line opening with "[" (a table that may be a secret's), " = ", or a string of several
    // lines: asked at each "=" and "[" (a text's blanks are many more).
    if (t.starts_with('[')) return true;
    for (std::size_t i = detail::find_near(t, '=', 0); i != std::string_view::npos; i = detail::find_near(t, '=', i + 1))
        if ((i > 0 && t[i - 1] == ' ' && i + 1 < t.size() && t[i + 1] == ' ') || t.substr(i + 1, 3) == "\"\"\"") return true;
    for (std::size_t i = detail::find_near(t, '[', 1); i != std::string_view::npos; i = detail::find_near(t, '[', i + 1))
        if (t[i - 1] == '\n') return true;
    return false;
}

// TOML's and INI's pairs, each line read once: under a secret key (bare,
// quoted or dotted: any part secret) or in a table whose name holds a secret
// name (`[secrets]`, `[credentials.db]`), a string's text is masked inside its
// quotes (a multi-line one to its closing quotes), an array or inline table
// to its closing bracket, over lines, and a number or date whole (D51).
std::optional<std::string> toml_pairs_masked(std::string_view t) {
    std::string out;
    std::size_t done = 0;
    auto hide = [&](std::size_t b, std::size_t e) {
        if (out.empty()) out.reserve(t.size());
        out.append(t.substr(done, b - done));
        out.append(kMasked);
        done = e;
    };
    bool secret_table = false;
    std::size_t b = 0;
    while (b < t.size()) {
        std::size_t e = line_end(t, b);
        const std::size_t ce = content_end(t, b, e);
        std::size_t i = b;
        while (i < ce && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i < ce && t[i] == '[') {
            // A table header alone on its line: `[name]`, `[[name]]`, `[a."b".c]`.
            std::size_t k = i + 1;
            if (k < ce && t[k] == '[') ++k;
            const auto key = toml_key(t, k, ce);
            std::size_t close = key ? key->first : ce;
            if (key && close < ce && t[close] == ']') {
                std::size_t after = close + 1;
                if (after < ce && t[after] == ']') ++after;
                while (after < ce && (t[after] == ' ' || t[after] == '\t')) ++after;
                if (after == ce || t[after] == '#') {
                    secret_table = key->second;
                    b = e + 1;
                    continue;
                }
            }
        }
        const auto key = i < ce ? toml_key(t, i, ce) : std::nullopt;
        if (key && key->first < ce && t[key->first] == '=' && key->first + 1 < ce && t[key->first + 1] != '=') {
            std::size_t v = key->first + 1;
            while (v < ce && (t[v] == ' ' || t[v] == '\t')) ++v;
            if ((key->second || secret_table) && toml_value_start(t, v)) {
                const char c = t[v];
                std::size_t end = ce;  // the value runs to its line's end, a comment left out
                std::size_t from = v;
                if ((c == '"' || c == '\'') && t.substr(v, 3) == std::string(3, c)) {
                    // A string of several lines, to its closing quotes (cut off: to the text's end),
                    // is shown as a string of one: '***'.
                    const std::size_t close = t.find(std::string(3, c), v + 3);
                    const std::size_t stop = close == std::string_view::npos ? t.size() : close + 3;
                    if (out.empty()) out.reserve(t.size());
                    out.append(t.substr(done, v - done));
                    out.push_back(c);
                    out.append(kMasked);
                    out.push_back(c);
                    done = stop;
                    b = close == std::string_view::npos ? t.size() : line_end(t, stop) + 1;
                    continue;
                } else if (c == '"' || c == '\'') {
                    std::size_t q = v + 1;
                    while (q < ce && t[q] != c) q += (c == '"' && t[q] == '\\') ? 2 : 1;
                    from = v + 1;
                    end = std::min(q, ce);
                } else if (c == '[' || c == '{') {
                    // An array or inline table: to the bracket that closes it, over lines; cut off, to
                    // the text's end.
                    std::size_t depth = 0, k = v;
                    for (; k < t.size(); ++k) {
                        if (t[k] == '[' || t[k] == '{') ++depth;
                        else if ((t[k] == ']' || t[k] == '}') && --depth == 0) break;
                    }
                    end = k < t.size() ? k + 1 : t.size();
                    if (end > ce) e = line_end(t, end - 1);
                } else {
                    const std::size_t hash = t.substr(0, ce).find(" #", v);
                    if (hash != std::string_view::npos) end = hash;
                    while (end > v && (t[end - 1] == ' ' || t[end - 1] == '\t')) --end;
                    const std::string_view value = t.substr(v, end - v);
                    if (value == "true" || value == "false") end = v;
                }
                if (end > from && t.substr(from, end - from) != kMasked) hide(from, end);
            }
        }
        b = e + 1;
    }
    if (done == 0) return std::nullopt;
    out.append(t.substr(done));
    return out;
}

}  // namespace zorvat::secrets
