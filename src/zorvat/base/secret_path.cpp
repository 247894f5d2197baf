#include "zorvat/base/secret_path.hpp"

#include "zorvat/base/secrets.hpp"

#include <algorithm>

namespace zorvat::secrets {

namespace {

// Walks the path part of `text` (up to "?" or "#"), giving each `;name=value`
// parameter of a secret name to `secret` with the output so far; everything
// else is copied.
template <class Fn>
std::string rewrite(std::string_view text, Fn&& secret) {
    const std::size_t first = text.find(';');
    if (first == std::string_view::npos) return std::string(text);
    const std::size_t end = std::min(text.find_first_of("?#"), text.size());
    if (first > end) return std::string(text);
    std::string out(text.substr(0, first));
    std::size_t pos = first;
    while (pos < end) {
        // A parameter runs from its ";" to the next ";" or "/" (or the end).
        if (text[pos] != ';') {
            const std::size_t next = std::min(text.find(';', pos), end);
            out.append(text.substr(pos, next - pos));
            pos = next;
            continue;
        }
        std::size_t stop = text.find_first_of(";/", pos + 1);
        if (stop == std::string_view::npos || stop > end) stop = end;
        const std::string_view param = text.substr(pos + 1, stop - pos - 1);
        const std::string_view name = param.substr(0, param.find('='));
        if (!name.empty() && is_secret_name(name)) secret(out, name, param.size() > name.size());
        else out.append(text.substr(pos, stop - pos));
        pos = stop;
    }
    out.append(text.substr(end));
    return out;
}

}  // namespace

std::string drop_secret_path_params(std::string_view path) {
    return rewrite(path, [](std::string&, std::string_view, bool) {});
}

std::string mask_secret_path_params(std::string_view path) {
    return rewrite(path, [](std::string& out, std::string_view name, bool has_value) {
        out.push_back(';');
        out.append(name);
        if (has_value) {
            out.push_back('=');
            out.append(kMasked);
        }
    });
}

}  // namespace zorvat::secrets
