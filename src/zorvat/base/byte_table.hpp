// Text written byte by byte through a table of what each byte becomes (the
// HTML page's entities, a JSON string's escapes): every byte is one 8-byte copy
// of its entry, into room made for the longest entries first, so a text that
// holds a mark every few bytes costs no branch a byte.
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

    // The size of `s` written through the table.
    std::size_t written_size(std::string_view s) const {
        std::size_t n = 0;
        for (const char c : s) n += size_[static_cast<unsigned char>(c)];
        return n;
    }

    // Appends `s` written through the table. `longest` is the longest entry: a
    // short text gets room for it at every byte, a long one is counted first,
    // so that the room stays its own size.
    void append(std::string& out, std::string_view s, std::size_t longest) const {
        constexpr std::size_t kCounted = 16 * 1024;
        const std::size_t room = s.size() > kCounted ? written_size(s) : s.size() * longest;
        const std::size_t at = out.size();
        out.resize(at + room + 8);  // the last copy's slack
        char* const start = out.data() + at;
        char* o = start;
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            std::memcpy(o, text_[c], 8);
            o += size_[c];
        }
        out.resize(at + static_cast<std::size_t>(o - start));
    }

private:
    char text_[256][8] = {};
    unsigned char size_[256] = {};
};

}  // namespace zorvat::text
