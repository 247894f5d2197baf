// JSON columns of the recordings store without a Value in between: the stored
// text of a body made straight from its text, and stored text read into a flat
// node list that a host turns into its own objects in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::recorder::jsoncol {

// The nesting depth past which the column writer leaves a text to the general reader.
inline constexpr std::size_t kMaxDepth = 500;

// json.dumps(json.loads(text), ensure_ascii=False, default=str) in one pass,
// byte for byte what the store writes for the parsed value. nullopt when the
// text takes the general path: not JSON, a repeated key, a lone surrogate
// escape, a number beyond what the fast reader takes, deep nesting.
std::optional<std::string> canonical(std::string_view text);

// s as a JSON string, quotes included, appended as json.dumps writes it with
// ensure_ascii=False (json::quote(s, false) without a string of its own).
void append_quoted(std::string& out, std::string_view s);

struct Node {
    enum class Kind : std::uint8_t { Null, False, True, Int, BigInt, Float, Str, List, Dict };
    Kind kind = Kind::Null;
    std::uint32_t size = 0;   // Str, BigInt: bytes; List: items; Dict: key/value pairs
    union {
        std::int64_t i;       // Int
        double d;             // Float
        std::size_t offset;   // Str, BigInt: position of the text in the arena
    };
    Node() : i(0) {}
};

// json.loads(text) as nodes, appended to `nodes` (a container before its
// items, a dict's items as key node then value node), their strings decoded
// into `arena`. Strings are UTF-8 as json.loads makes them (a lone low
// surrogate escape as its three-byte form); BigInt is the decimal text of an
// integer outside int64. false, with nothing appended, when the text takes
// the general path (json::loads), as for canonical.
bool flatten(std::string_view text, std::vector<Node>& nodes, std::string& arena);

}  // namespace zorvat::recorder::jsoncol
