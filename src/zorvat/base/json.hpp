// JSON text to and from Value, as Python's json.loads / json.dumps read and
// write it (big integers exact, NaN/Infinity, ensure_ascii, indent, sort_keys).
#pragma once

#include "zorvat/base/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvat::json {

// json.loads: ValueError with Python's message ("Expecting value: line 1
// column 1 (char 0)"); RuntimeError past 1000 levels of nesting, as the host.
Value loads(std::string_view text);

struct DumpOptions {
    int indent = -1;  // none
    bool ensure_ascii = true;
    bool sort_keys = false;
    bool default_str = false;  // default=str: values with no JSON form are written as their str()
    // (item separator, key separator); by default ", " / ": ", or "," / ": " with an indent.
    std::optional<std::pair<std::string, std::string>> separators;
};
// json.dumps(v, indent=2, ensure_ascii=False, default=str): the readable form
// that --json output and saved documents use.
inline const DumpOptions& kReadable = *new DumpOptions{.indent = 2, .ensure_ascii = false, .default_str = true};

// json.dumps, byte for byte. TypeError for a value with no JSON form (without
// default_str), for a key that is not str/int/float/bool/None, and for keys
// that cannot be ordered together under sort_keys.
std::string dumps(const Value& v, const DumpOptions& options = {});

// Where dumps_to writes: room the caller owns (a host string object, say), so
// that a large text is written once, where it is wanted, and not copied after.
class Sink {
public:
    // Room for at least `size` bytes, the first `used` of the current room kept
    // (the first call has none); returns its start, which may have moved, and
    // may raise `size` to the room actually made.
    virtual char* grow(std::size_t used, std::size_t& size) = 0;

protected:
    ~Sink() = default;
};

// dumps into a sink; returns the length of the text, which fills the first
// bytes of the room the sink last made. The same errors as dumps.
std::size_t dumps_to(Sink& sink, const Value& v, const DumpOptions& options = {});

// A JSON string literal of s, quotes included (json.dumps of a str).
std::string quote(std::string_view s, bool ensure_ascii = true);

}  // namespace zorvat::json
