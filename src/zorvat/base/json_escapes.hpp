// What each byte is written as inside a JSON string as json.dumps writes it
// with ensure_ascii=False: itself, a two-character escape, or \u00XX. One
// table for the writer of values and the writer of stored columns.
#pragma once

#include "zorvat/base/byte_table.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace zorvat::json {

inline constexpr text::ByteTable kStringEscapes = [] {
    constexpr char kHex[] = "0123456789abcdef";
    text::ByteTable t;
    for (int c = 0; c < 0x20; ++c) {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        t.set(static_cast<unsigned char>(c), std::string_view(u, 6));
    }
    for (const auto& [c, e] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}}) {
        const char two[2] = {'\\', e};
        t.set(static_cast<unsigned char>(c), std::string_view(two, 2));
    }
    return t;
}();

}  // namespace zorvat::json
