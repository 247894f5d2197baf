#include "zorvat/base/pathtext.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/value.hpp"

#include <algorithm>
#include <utility>

namespace zorvat::pathtext {

namespace stdfs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
constexpr char kSep = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kSep = '/';
#endif

bool is_sep(char c) { return kSeparators.find(c) != std::string_view::npos; }

}  // namespace

Parts split(std::string_view s) {
    Parts out;
    std::size_t i = 0;
#ifdef _WIN32
    if (s.size() >= 2 && s[1] == ':') {
        out.root = std::string(s.substr(0, 2));
        i = 2;
    }
    if (i < s.size() && is_sep(s[i])) {
        out.root += kSep;
        while (i < s.size() && is_sep(s[i])) ++i;
    }
#else
    if (!s.empty() && s[0] == '/') {
        // POSIX keeps exactly two leading slashes; one, or three and more, become one.
        out.root = (s.size() >= 2 && s[1] == '/' && (s.size() == 2 || s[2] != '/')) ? "//" : "/";
        while (i < s.size() && s[i] == '/') ++i;
    }
#endif
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && !is_sep(s[j])) ++j;
        std::string_view part = s.substr(i, j - i);
        if (!part.empty() && part != ".") out.parts.emplace_back(part);
        i = j + 1;
    }
    return out;
}

std::string join(const Parts& p) {
    std::string out = p.root;
    for (std::size_t k = 0; k < p.parts.size(); ++k) {
        if (k > 0) out += kSep;
        out += p.parts[k];
    }
    return out.empty() ? std::string(".") : out;
}

std::string joined(std::string_view base_text, const std::vector<std::string>& rel) {
    Parts p = split(base_text);
    p.parts.insert(p.parts.end(), rel.begin(), rel.end());
    return join(p);
}

std::string name(std::string_view path_text) {
    Parts p = split(path_text);
    return p.parts.empty() ? std::string() : p.parts.back();
}

stdfs::path to_fs(std::string_view text) {
#ifndef _WIN32
    // A name byte that is not UTF-8 comes back from the host as its surrogate
    // escape (U+DC80..U+DCFF, os.fsdecode); it names that byte again, as
    // os.fsencode gives it, so a path read from a listing opens its file.
    if (text.find('\xED') != std::string_view::npos) {
        std::string native;
        native.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            const std::int32_t cp = text::decode_utf8(text, i, /*surrogates=*/true);
            if (cp >= 0xDC80 && cp <= 0xDCFF) native += static_cast<char>(cp - 0xDC00);
            else native.append(text, start, i - start);
        }
        return stdfs::path(std::move(native));
    }
#endif
    return stdfs::path(std::u8string(text.begin(), text.end()));
}

std::string from_fs(const stdfs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string host_text(const stdfs::path& p) {
#ifdef _WIN32
    return from_fs(p);
#else
    const std::string& raw = p.native();
    if (text::is_valid_utf8(raw)) return raw;
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t start = i;
        if (text::decode_utf8(raw, i) >= 0) {
            out.append(raw, start, i - start);
        } else {
            // Each byte of a fault is its own escape, as os.fsdecode gives it.
            text::append_utf8(out, 0xDC00 + static_cast<unsigned char>(raw[start]));
            i = start + 1;
        }
    }
    return out;
#endif
}

stdfs::path relative_to(const stdfs::path& path, const stdfs::path& root) {
    auto pi = path.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        // A trailing separator of the root adds an empty last element.
        if (ri->empty() && std::next(ri) == root.end()) break;
        if (pi == path.end() || *pi != *ri)
            throw ValueError(str_repr(host_text(path)) + " is not in the subpath of " + str_repr(host_text(root)));
    }
    stdfs::path rel;
    for (; pi != path.end(); ++pi)
        if (!pi->empty()) rel /= *pi;
    return rel;
}

std::string name_key(std::string_view name) {
#ifdef _WIN32
    return text::lower(name);
#else
    return std::string(name);
#endif
}

void walk(const stdfs::path& root,
          const std::function<void(const std::vector<std::string>&, const stdfs::directory_entry&)>& visit) {
    // An explicit stack: the depth of the tree is the user's, not ours.
    std::vector<std::pair<stdfs::path, std::vector<std::string>>> stack;
    // The empty path names the working directory, as the host's paths read it.
    stack.emplace_back(root.empty() ? stdfs::path(".") : root, std::vector<std::string>{});
    const auto opts = stdfs::directory_options::skip_permission_denied;
    std::vector<std::string> rel;
    while (!stack.empty()) {
        auto [dir, base] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        stdfs::directory_iterator it(dir, opts, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const stdfs::directory_entry& entry = *it;
            rel = base;
            rel.push_back(from_fs(entry.path().filename()));
            visit(rel, entry);
            std::error_code sec;
            if (entry.is_directory(sec) && !entry.is_symlink(sec)) stack.emplace_back(entry.path(), rel);
        }
    }
}

bool component_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
#ifdef _WIN32
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const std::string& x, const std::string& y) { return name_key(x) < name_key(y); });
#else
    return a < b;  // std::string orders by unsigned bytes: code-point order for UTF-8
#endif
}

}  // namespace zorvat::pathtext
