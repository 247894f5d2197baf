// A command's options declared once, as plain data beside its options struct:
// each option's flags, help, type, default and choices (what the host's argparse
// needs) and the field of the struct its value fills. The binding hands the
// table to argparse and fills the struct from what it parsed with `fill`, so
// every default is written in the table only.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvat::cli {

using Scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
// A parsed value: None, bool, int, float, str, or the list of a repeatable option.
using Parsed = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>>;
using ParsedValues = std::map<std::string, Parsed>;

enum class Type { Str, Int, Float };
enum class Action { Store, StoreTrue, Append };

// The values a number option takes beyond its type; any other is a usage error
// naming the option (status 2), as a value that is no number (C57). An int
// always fits in 64 bits; NaN meets no bound.
struct Range {
    std::optional<double> min;  // the least value taken
    bool above = false;         // min itself refused (a value above it)
    bool finite = false;        // inf refused
};

// One option as argparse sees it.
struct Arg {
    std::vector<std::string> flags;   // "--session-id", "-s"; a name without "-" is positional
    std::string help;
    Type type = Type::Str;
    Action action = Action::Store;
    Scalar default_value{};           // monostate: argparse's own default
    std::vector<std::string> choices;
    bool optional_value = false;      // nargs='?'
    Scalar const_value{};             // the value of a flag given without one (nargs='?')
    bool required = false;
    std::string metavar;
    std::string dest;
    int group = -1;                   // index into Command::groups (mutually exclusive)
    Range range{};                    // Int, Float: the values taken
};

struct Group {
    bool required = false;
};

// argparse's destination of an option: its dest, else its first long flag,
// else its first flag, without the leading dashes and with '-' as '_'.
inline std::string dest_of(const Arg& arg) {
    if (!arg.dest.empty()) return arg.dest;
    if (arg.flags.empty()) return {};
    std::string name = arg.flags.front();
    for (const auto& f : arg.flags) {
        if (f.rfind("--", 0) == 0) {
            name = f;
            break;
        }
    }
    name.erase(0, name.find_first_not_of('-'));
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

namespace detail {

// Each `take` sets the field from a value of its kind and returns true; given
// any other value it sets the field's empty value and returns false.
inline bool take(std::string& field, const Parsed& v) {
    const auto* s = std::get_if<std::string>(&v);
    field = s ? *s : std::string();
    return s != nullptr;
}

inline bool take(std::optional<std::string>& field, const Parsed& v) {
    const auto* s = std::get_if<std::string>(&v);
    field = s ? std::optional<std::string>(*s) : std::nullopt;
    return s != nullptr;
}

inline std::optional<std::int64_t> integer(const Parsed& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return std::nullopt;
}

inline bool take(std::int64_t& field, const Parsed& v) {
    auto n = integer(v);
    field = n.value_or(0);
    return n.has_value();
}

inline bool take(std::optional<std::int64_t>& field, const Parsed& v) {
    field = integer(v);
    return field.has_value();
}

inline bool take(double& field, const Parsed& v) {
    if (const auto* d = std::get_if<double>(&v)) field = *d;
    else if (const auto* n = std::get_if<std::int64_t>(&v)) field = (double)*n;
    else {
        field = 0.0;
        return false;
    }
    return true;
}

// A flag: any value but None counts as given.
inline bool take(bool& field, const Parsed& v) {
    if (const auto* b = std::get_if<bool>(&v)) field = *b;
    else field = !std::holds_alternative<std::monostate>(v);
    return !std::holds_alternative<std::monostate>(v);
}

inline bool take(std::vector<std::string>& field, const Parsed& v) {
    const auto* l = std::get_if<std::vector<std::string>>(&v);
    field = l ? *l : std::vector<std::string>();
    return l != nullptr;
}

// A field that keeps the Python value: a text, or None.
inline bool take(Value& field, const Parsed& v) {
    const auto* s = std::get_if<std::string>(&v);
    field = s ? Value(*s) : Value();
    return s != nullptr;
}

inline Parsed parsed(const Scalar& s) {
    return std::visit([](const auto& x) -> Parsed { return x; }, s);
}

}  // namespace detail

// The field of the options struct `O` an option's value goes to: a member, or
// a member of a member (`Into(&O::detect, &Detect::explain)`).
template <class O>
class Into {
public:
    Into() = default;
    template <class T>
    Into(T O::*field) : set_([field](O& o, const Parsed& v) { return detail::take(o.*field, v); }) {}
    template <class M, class T>
    Into(M O::*outer, T M::*inner)
        : set_([outer, inner](O& o, const Parsed& v) { return detail::take((o.*outer).*inner, v); }) {}
    // A text field whose value is then passed through `adjust` (a path resolved, say).
    Into(std::string O::*field, std::string (*adjust)(const std::string&))
        : set_([field, adjust](O& o, const Parsed& v) {
              bool given = detail::take(o.*field, v);
              if (given) o.*field = adjust(o.*field);
              return given;
          }) {}

    explicit operator bool() const { return static_cast<bool>(set_); }
    bool operator()(O& o, const Parsed& v) const { return set_(o, v); }

private:
    std::function<bool(O&, const Parsed&)> set_;
};

template <class O>
struct Option {
    Arg arg;
    Into<O> into;  // none: the binding reads the value itself (no `{}` here: g++ 12 crashes on it)
};

template <class O>
struct Command {
    std::string description;
    std::string epilog;
    bool raw_description = false;     // keep line breaks of description/epilog
    std::vector<Group> groups;
    std::vector<Option<O>> options;
};

// The one step from parsed values to the options struct: each option's value,
// or its declared default when argparse gave none of its kind.
template <class O>
void fill(const Command<O>& command, const ParsedValues& values, O& options) {
    for (const auto& option : command.options) {
        if (!option.into) continue;
        auto it = values.find(dest_of(option.arg));
        const Parsed given = it == values.end() ? Parsed{} : it->second;
        if (!option.into(options, given)) option.into(options, detail::parsed(option.arg.default_value));
    }
}

template <class O>
O fill(const Command<O>& command, const ParsedValues& values) {
    O options{};
    fill(command, values, options);
    return options;
}

}  // namespace zorvat::cli
