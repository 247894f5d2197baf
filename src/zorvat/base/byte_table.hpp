// Text written byte by byte through a table of what each byte becomes (the
// HTML page's entities, a JSON string's escapes): every byte is one 8-byte copy
// of its entry, so a text that holds a mark every few bytes costs no branch a
// byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zorvat::text {

class ByteTable {
public:
    // Every byte written as itself.
    constexpr ByteTable() {
        for (int c = 0; c < 256; ++c) {
            text_[c][0] = static_cast<char>(c);
            size_[c] = 1;
        }
    }
    // Byte `c` written as `entry` (at most 7 bytes; the rest of the copy is slack).
    constexpr void set(unsigned char c, std::string_view entry) {
        for (std::size_t i = 0; i < entry.size(); ++i) text_[c][i] = entry[i];
        size_[c] = static_cast<unsigned char>(entry.size());
    }
    constexpr std::size_t size_of(unsigned char c) const { return size_[c]; }

    // Appends `s` written through the table, a piece at a time through a
    // buffer on the stack: room made in `out` itself would be zeroed first,
    // for the longest entry at every byte.
    void append(std::string& out, std::string_view s) const {
        constexpr std::size_t kPiece = 1024;
        char buffer[kPiece * 7 + 8];  // the last copy's slack
        for (std::size_t at = 0; at < s.size(); at += kPiece) {
            const std::string_view piece = s.substr(at, kPiece);
            char* o = buffer;
            for (const char ch : piece) {
                const auto c = static_cast<unsigned char>(ch);
                std::memcpy(o, text_[c], 8);
                o += size_[c];
            }
            out.append(buffer, static_cast<std::size_t>(o - buffer));
        }
    }

private:
    char text_[256][8] = {};
    unsigned char size_[256] = {};
};

}  // namespace zorvat::text
