#include "zorvat/base/secrets.hpp"

#include <array>
#include <string>

namespace zorvat::secrets {

namespace {

template <std::size_t N>
bool contains_any(std::string_view name, const std::array<std::string_view, N>& parts) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view p : parts)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

constexpr std::array<std::string_view, 7> kHeaderParts = {"token", "secret", "api-key", "apikey",
                                                          "session", "cookie", "auth"};
constexpr std::array<std::string_view, 5> kFieldParts = {"password", "passwd", "pwd", "secret", "token"};

}  // namespace

bool is_secret_header(std::string_view name) { return contains_any(name, kHeaderParts); }

bool is_password_like(std::string_view name) { return contains_any(name, kFieldParts); }

}  // namespace zorvat::secrets
