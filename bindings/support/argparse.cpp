#include "support/argparse.hpp"

#include <nanobind/stl/vector.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <set>

namespace zorvat::bind {

namespace {

nb::object scalar_to_py(const ArgScalar& v) {
    return std::visit(
        [](const auto& x) -> nb::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return nb::none();
            else if constexpr (std::is_same_v<T, bool>) return nb::bool_(x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return nb::int_(x);
            else if constexpr (std::is_same_v<T, double>) return nb::float_(x);
            else return nb::str(x.c_str(), x.size());
        },
        v);
}

void add_one(nb::handle target, const Option& o) {
    nb::list flags;
    for (const auto& f : o.flags) flags.append(nb::str(f.c_str()));
    nb::dict kw;
    nb::object builtins = nb::module_::import_("builtins");
    if (!o.help.empty()) kw["help"] = nb::str(o.help.c_str());
    switch (o.action) {
        case ArgAction::StoreTrue: kw["action"] = "store_true"; break;
        case ArgAction::Append: kw["action"] = "append"; break;
        case ArgAction::Store: break;
    }
    if (o.action != ArgAction::StoreTrue) {
        if (o.type == ArgType::Int) kw["type"] = builtins.attr("int");
        else if (o.type == ArgType::Float) kw["type"] = builtins.attr("float");
    }
    if (!std::holds_alternative<std::monostate>(o.default_value)) kw["default"] = scalar_to_py(o.default_value);
    if (!o.choices.empty()) {
        nb::list ch;
        for (const auto& c : o.choices) ch.append(nb::str(c.c_str()));
        kw["choices"] = ch;
    }
    if (o.optional_value) {
        kw["nargs"] = "?";
        kw["const"] = scalar_to_py(o.const_value);
    }
    if (o.required) kw["required"] = true;
    if (!o.metavar.empty()) kw["metavar"] = nb::str(o.metavar.c_str());
    if (!o.dest.empty()) kw["dest"] = nb::str(o.dest.c_str());
    nb::tuple args = nb::tuple(flags);
    target.attr("add_argument")(*args, **kw);
}

}  // namespace

void add_options(nb::handle parser, const Parser& spec) {
    std::vector<nb::object> groups;
    for (const auto& g : spec.groups) {
        nb::dict kw;
        kw["required"] = g.required;
        groups.push_back(parser.attr("add_mutually_exclusive_group")(**kw));
    }
    for (const auto& o : spec.options) {
        if (o.group >= 0 && o.group < (int)groups.size()) add_one(groups[(size_t)o.group], o);
        else add_one(parser, o);
    }
}

nb::object make_parser(const Parser& spec) {
    nb::object argparse = nb::module_::import_("argparse");
    nb::dict kw;
    if (!spec.description.empty()) kw["description"] = nb::str(spec.description.c_str());
    if (!spec.epilog.empty()) kw["epilog"] = nb::str(spec.epilog.c_str());
    if (!spec.prog.empty()) kw["prog"] = nb::str(spec.prog.c_str());
    // Our formatters read the terminal width without importing shutil.
    kw["formatter_class"] = nb::module_::import_("zorvat._help")
                                .attr(spec.raw_description ? "RawDescriptionHelpFormatter" : "HelpFormatter");
    nb::object parser = argparse.attr("ArgumentParser")(**kw);
    add_options(parser, spec);
    return parser;
}

ParsedArgs from_namespace(nb::handle ns) {
    ParsedArgs out;
    nb::dict d = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("vars")(ns));
    for (auto [k, v] : d) {
        std::string key = nb::cast<std::string>(nb::str(k));
        PyObject* o = v.ptr();
        if (o == Py_None) out.values[key] = std::monostate{};
        else if (PyBool_Check(o)) out.values[key] = (o == Py_True);
        else if (PyLong_Check(o)) {
            long long n = PyLong_AsLongLong(o);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();  // beyond 64 bits: OverflowError
            out.values[key] = (std::int64_t)n;
        }
        else if (PyFloat_Check(o)) out.values[key] = PyFloat_AS_DOUBLE(o);
        else if (PyUnicode_Check(o)) out.values[key] = nb::cast<std::string>(v);
        else if (PyList_Check(o)) {
            std::vector<std::string> items;
            for (nb::handle item : nb::borrow<nb::list>(v)) items.push_back(nb::cast<std::string>(nb::str(item)));
            out.values[key] = std::move(items);
        } else {
            out.values[key] = nb::cast<std::string>(nb::str(v));
        }
    }
    return out;
}

namespace {

// The command line as argparse would read it: the given list, or sys.argv[1:];
// none when an argument is not text that UTF-8 can carry.
std::optional<std::vector<std::string>> command_line(const std::optional<std::vector<std::string>>& argv) {
    if (argv) return argv;
    PyObject* list = PySys_GetObject("argv");  // borrowed
    if (!list || !PyList_Check(list)) return std::nullopt;
    std::vector<std::string> out;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(item)) return std::nullopt;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (!data) {
            PyErr_Clear();  // a surrogate-escaped byte: argparse's own path reads it
            return std::nullopt;
        }
        out.emplace_back(data, static_cast<std::size_t>(size));
    }
    return out;
}

// A value of an int or float option written as plain decimal digits, which
// int() and float() read alike everywhere; anything else is argparse's to read.
std::optional<ArgValue> plain_number(const std::string& text, ArgType type) {
    std::size_t digits = 0, dot = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') ++digits;
        else if (text[i] == '.' && type == ArgType::Float && dot == std::string::npos && i > 0) dot = i;
        else return std::nullopt;
    }
    if (digits == 0 || digits > 15 || (dot != std::string::npos && dot + 1 == text.size())) return std::nullopt;
    if (type == ArgType::Int) return ArgValue(static_cast<std::int64_t>(std::stoll(text)));
    // from_chars, as float() reads it in every locale: strtod follows the
    // program's LC_NUMERIC and reads "0.9" as 0 under a decimal comma.
    double number = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) return std::nullopt;
    return ArgValue(number);
}

// What argparse would parse from a command line that can only mean one thing:
// every argument an option's exact long flag (--name, --name=value) followed by
// its value, values that do not start with "-", numbers in plain digits,
// choices met, required options and groups satisfied. Anything else (help,
// prefixes, short flags, positionals, errors) is none: argparse parses it, so
// its messages and exit status stay the host's. Start-up of every command
// skips argparse, gettext and locale this way.
std::optional<ParsedArgs> parse_plain(const Parser& spec, const std::vector<std::string>& argv) {
    std::map<std::string, std::size_t> by_flag;  // long flag -> option
    std::vector<std::string> dest(spec.options.size());
    std::set<std::string> dests;
    for (std::size_t k = 0; k < spec.options.size(); ++k) {
        const Option& o = spec.options[k];
        if (o.flags.empty() || o.flags.front().empty() || o.flags.front()[0] != '-') return std::nullopt;  // positional
        // A text default of a number option is converted by argparse; choices of one never match.
        if (o.type != ArgType::Str && o.action != ArgAction::StoreTrue &&
            (std::holds_alternative<std::string>(o.default_value) || !o.choices.empty()))
            return std::nullopt;
        if (o.action == ArgAction::Append && !std::holds_alternative<std::monostate>(o.default_value)) return std::nullopt;
        // argparse counts a required group's option as given only when its value
        // is not the default object itself, which a small number can be.
        if (o.group >= 0 && o.group < static_cast<int>(spec.groups.size()) && spec.groups[static_cast<std::size_t>(o.group)].required &&
            o.type != ArgType::Str && o.action != ArgAction::StoreTrue)
            return std::nullopt;
        dest[k] = cli::dest_of(o);
        if (!dests.insert(dest[k]).second) return std::nullopt;
        for (const auto& f : o.flags)
            if (f.rfind("--", 0) == 0) by_flag.emplace(f, k);
    }
    std::vector<std::size_t> given(spec.options.size(), 0);
    std::map<std::string, ArgValue> values;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& token = argv[i];
        if (token.size() < 3 || token.rfind("--", 0) != 0) return std::nullopt;
        const std::size_t eq = token.find('=');
        auto found = by_flag.find(token.substr(0, eq));
        if (found == by_flag.end()) return std::nullopt;
        const Option& o = spec.options[found->second];
        ArgValue value;
        if (o.action == ArgAction::StoreTrue) {
            if (eq != std::string::npos) return std::nullopt;
            value = true;
        } else {
            std::string text;
            if (eq != std::string::npos) {
                text = token.substr(eq + 1);
                // argparse drops a "--" among an option's values, even the one after "="
                // (--db=-- gives [] in some versions): its own reading decides.
                if (text == "--") return std::nullopt;
            } else {
                if (o.optional_value || i + 1 == argv.size()) return std::nullopt;
                text = argv[++i];
                if (!text.empty() && text[0] == '-') return std::nullopt;
            }
            if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), text) == o.choices.end())
                return std::nullopt;
            if (o.type == ArgType::Str) {
                value = std::move(text);
            } else {
                auto number = plain_number(text, o.type);
                if (!number) return std::nullopt;
                value = std::move(*number);
            }
        }
        const std::string& name = dest[found->second];
        if (o.action == ArgAction::Append) {
            auto& list = values.try_emplace(name, std::vector<std::string>{}).first->second;
            std::get<std::vector<std::string>>(list).push_back(std::get<std::string>(value));
        } else {
            values.insert_or_assign(name, std::move(value));
        }
        ++given[found->second];
    }
    std::vector<std::size_t> in_group(spec.groups.size(), 0);
    ParsedArgs out;
    for (std::size_t k = 0; k < spec.options.size(); ++k) {
        const Option& o = spec.options[k];
        if (o.required && !given[k]) return std::nullopt;
        if (o.group >= 0 && o.group < static_cast<int>(in_group.size()) && given[k]) ++in_group[static_cast<std::size_t>(o.group)];
        const std::string& name = dest[k];
        if (auto v = values.find(name); v != values.end()) out.values[name] = std::move(v->second);
        else if (o.action == ArgAction::StoreTrue && std::holds_alternative<std::monostate>(o.default_value)) out.values[name] = false;
        else out.values[name] = cli::detail::parsed(o.default_value);
    }
    for (std::size_t g = 0; g < spec.groups.size(); ++g)
        if (in_group[g] > 1 || (spec.groups[g].required && in_group[g] == 0)) return std::nullopt;
    return out;
}

}  // namespace

ParsedArgs parse_args(const Parser& spec, std::optional<std::vector<std::string>> argv) {
    if (auto line = command_line(argv))
        if (auto plain = parse_plain(spec, *line)) return std::move(*plain);
    nb::object parser = make_parser(spec);
    nb::object ns;
    if (argv) {
        nb::list l;
        for (const auto& a : *argv) l.append(nb::str(a.c_str(), a.size()));
        ns = parser.attr("parse_args")(l);
    } else {
        ns = parser.attr("parse_args")();
    }
    return from_namespace(ns);
}

}  // namespace zorvat::bind
