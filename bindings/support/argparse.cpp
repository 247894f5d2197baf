#include "support/argparse.hpp"

#include <nanobind/stl/vector.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <set>

namespace zorvat::bind {

// argparse runs inside python_section (gil.hpp): a daemon thread that the
// interpreter ends in it at exit parks there, and the references it held are
// leaked, not dropped without the lock. Hence plain C-API calls on references
// kept in held_refs; a false result means a Python error is set.
namespace {

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* scalar(const ArgScalar& v) {
    return std::visit(
        [](const auto& x) -> PyObject* {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return Py_NewRef(Py_None);
            else if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return PyLong_FromLongLong(x);
            else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(x);
            else return text(x);
        },
        v);
}

bool put(PyObject* kw, const char* key, PyObject* value) { return value && PyDict_SetItemString(kw, key, value) == 0; }

PyObject* str_list(held_refs& refs, const std::vector<std::string>& items) {
    PyObject* list = refs(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& item : items) {
        PyObject* s = refs(text(item));
        if (!s || PyList_Append(list, s) != 0) return nullptr;
    }
    return list;
}

PyObject* call(held_refs& refs, PyObject* target, const char* method, PyObject* args, PyObject* kw) {
    PyObject* f = refs(PyObject_GetAttrString(target, method));
    return f ? refs(PyObject_Call(f, args, kw)) : nullptr;
}

// argparse and our formatters, loaded by the first command line the bridge
// leaves to argparse (C8: a plain one never loads them) and kept from then
// on: no later call imports them again (C32).
PyObject* g_argparse = nullptr;
PyObject* g_help = nullptr;

PyObject* kept_module(PyObject*& slot, const char* name) {
    if (!slot) slot = PyImport_ImportModule(name);  // inside the caller's python_section
    return slot;
}

// The type argparse reads a number option's value with: int() or float(), then
// the option's range, so a value out of it is argparse's own usage error naming
// the option, status 2, before anything runs (C57).
PyObject* number_type(held_refs& refs, const Option& o) {
    PyObject* help = kept_module(g_help, "zorvat._help");
    PyObject* number = help ? refs(PyObject_GetAttrString(help, "Number")) : nullptr;
    if (!number) return nullptr;
    PyObject* kind = o.type == ArgType::Int ? reinterpret_cast<PyObject*>(&PyLong_Type)
                                            : reinterpret_cast<PyObject*>(&PyFloat_Type);
    PyObject* low = refs(o.range.min ? PyFloat_FromDouble(*o.range.min) : Py_NewRef(Py_None));
    if (!low) return nullptr;
    return refs(PyObject_CallFunction(number, "OOOO", kind, low, o.range.above ? Py_True : Py_False,
                                      o.range.finite ? Py_True : Py_False));
}

// Whether a plain number meets the option's range (the plain reading leaves
// one that does not to argparse, which reports it).
bool in_range(const Option& o, double v) {
    if (o.range.finite && !std::isfinite(v)) return false;
    if (o.range.min && (o.range.above ? !(v > *o.range.min) : !(v >= *o.range.min))) return false;
    return true;
}

bool add_one(held_refs& refs, PyObject* target, const Option& o) {
    PyObject* flag_list = str_list(refs, o.flags);
    PyObject* flags = flag_list ? refs(PyList_AsTuple(flag_list)) : nullptr;
    PyObject* kw = refs(PyDict_New());
    if (!flags || !kw) return false;
    if (!o.help.empty() && !put(kw, "help", refs(text(o.help)))) return false;
    if (o.action == ArgAction::StoreTrue && !put(kw, "action", refs(PyUnicode_FromString("store_true")))) return false;
    if (o.action == ArgAction::Append && !put(kw, "action", refs(PyUnicode_FromString("append")))) return false;
    if (o.action != ArgAction::StoreTrue && o.type != ArgType::Str && !put(kw, "type", number_type(refs, o)))
        return false;
    if (!std::holds_alternative<std::monostate>(o.default_value) && !put(kw, "default", refs(scalar(o.default_value))))
        return false;
    if (!o.choices.empty() && !put(kw, "choices", str_list(refs, o.choices))) return false;
    if (o.optional_value && (!put(kw, "nargs", refs(PyUnicode_FromString("?"))) ||
                             !put(kw, "const", refs(scalar(o.const_value)))))
        return false;
    if (o.required && !put(kw, "required", Py_True)) return false;
    if (!o.metavar.empty() && !put(kw, "metavar", refs(text(o.metavar)))) return false;
    if (!o.dest.empty() && !put(kw, "dest", refs(text(o.dest)))) return false;
    return call(refs, target, "add_argument", flags, kw) != nullptr;
}

bool add_all(held_refs& refs, PyObject* parser, const Parser& spec) {
    PyObject* no_args = refs(PyTuple_New(0));
    if (!no_args) return false;
    std::vector<PyObject*> groups;
    for (const auto& g : spec.groups) {
        PyObject* kw = refs(PyDict_New());
        if (!kw || !put(kw, "required", g.required ? Py_True : Py_False)) return false;
        PyObject* group = call(refs, parser, "add_mutually_exclusive_group", no_args, kw);
        if (!group) return false;
        groups.push_back(group);
    }
    for (const auto& o : spec.options) {
        PyObject* target = o.group >= 0 && o.group < static_cast<int>(groups.size()) ? groups[static_cast<std::size_t>(o.group)] : parser;
        if (!add_one(refs, target, o)) return false;
    }
    return true;
}

PyObject* new_parser(held_refs& refs, const Parser& spec) {
    PyObject* argparse = kept_module(g_argparse, "argparse");
    // Our formatters read the terminal width without importing shutil.
    PyObject* help = argparse ? kept_module(g_help, "zorvat._help") : nullptr;
    PyObject* kw = refs(PyDict_New());
    PyObject* no_args = refs(PyTuple_New(0));
    if (!help || !kw || !no_args) return nullptr;
    if (!spec.description.empty() && !put(kw, "description", refs(text(spec.description)))) return nullptr;
    if (!spec.epilog.empty() && !put(kw, "epilog", refs(text(spec.epilog)))) return nullptr;
    if (!spec.prog.empty() && !put(kw, "prog", refs(text(spec.prog)))) return nullptr;
    const char* formatter = spec.raw_description ? "RawDescriptionHelpFormatter" : "HelpFormatter";
    if (!put(kw, "formatter_class", refs(PyObject_GetAttrString(help, formatter)))) return nullptr;
    PyObject* parser = call(refs, argparse, "ArgumentParser", no_args, kw);
    return parser && add_all(refs, parser, spec) ? parser : nullptr;
}

// A text that UTF-8 can carry, else a cast error (what nanobind's cast gave).
enum class Read { ok, python_error, cast_error };

Read utf8(PyObject* s, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &size) : nullptr;
    if (!data) {
        PyErr_Clear();
        return Read::cast_error;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return Read::ok;
}

Read str_of(held_refs& refs, PyObject* o, std::string& out) {
    PyObject* s = refs(PyObject_Str(o));
    return s ? utf8(s, out) : Read::python_error;
}

Read read_namespace(held_refs& refs, PyObject* ns, ParsedArgs& out) {
    PyObject* vars = PyDict_GetItemString(PyEval_GetBuiltins(), "vars");  // borrowed
    PyObject* d = vars ? refs(PyObject_CallOneArg(vars, ns)) : nullptr;
    if (!d) return Read::python_error;
    if (!PyDict_Check(d)) return Read::cast_error;
    Py_ssize_t pos = 0;
    PyObject *k, *v;  // borrowed
    while (PyDict_Next(d, &pos, &k, &v)) {
        std::string key;
        if (Read r = str_of(refs, k, key); r != Read::ok) return r;
        if (v == Py_None) out.values[key] = std::monostate{};
        else if (PyBool_Check(v)) out.values[key] = (v == Py_True);
        else if (PyLong_Check(v)) {
            long long n = PyLong_AsLongLong(v);
            if (n == -1 && PyErr_Occurred()) return Read::python_error;  // beyond 64 bits: OverflowError
            out.values[key] = static_cast<std::int64_t>(n);
        } else if (PyFloat_Check(v)) out.values[key] = PyFloat_AS_DOUBLE(v);
        else if (PyList_Check(v)) {
            std::vector<std::string> items;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                PyObject* item = PyList_GET_ITEM(v, i);
                if (Read r = str_of(refs, item, items.emplace_back()); r != Read::ok) return r;
            }
            out.values[key] = std::move(items);
        } else {
            std::string value;
            Read r = PyUnicode_Check(v) ? utf8(v, value) : str_of(refs, v, value);
            if (r != Read::ok) return r;
            out.values[key] = std::move(value);
        }
    }
    return Read::ok;
}

// Raises what a failed section left: its Python error, or a cast error.
[[noreturn]] void raise(Read r) {
    if (r == Read::cast_error) throw nb::cast_error();
    throw nb::python_error();
}

}  // namespace

void add_options(nb::handle parser, const Parser& spec) {
    held_refs refs;
    // A sub-command's parser is made by the dispatcher: its help gets the
    // command's description and epilog here, as a command's own parser does (C43).
    auto describe = [&](const char* name, const std::string& value) {
        if (value.empty()) return true;
        PyObject* v = refs(text(value));
        return v && PyObject_SetAttrString(parser.ptr(), name, v) == 0;
    };
    const bool ok = python_section([&] {
        return describe("description", spec.description) && describe("epilog", spec.epilog) &&
               add_all(refs, parser.ptr(), spec);
    });
    refs.drop();
    if (!ok) throw nb::python_error();
}

nb::object make_parser(const Parser& spec) {
    held_refs refs;
    PyObject* parser = python_section([&] { return new_parser(refs, spec); });
    nb::object out = parser ? nb::borrow(parser) : nb::object();
    refs.drop();
    if (!parser) throw nb::python_error();
    return out;
}

nb::object parse_namespace(const Parser& spec) {
    held_refs refs;
    PyObject* ns = python_section([&]() -> PyObject* {
        PyObject* parser = new_parser(refs, spec);
        return parser ? refs(PyObject_CallMethod(parser, "parse_args", nullptr)) : nullptr;
    });
    nb::object out = ns ? nb::borrow(ns) : nb::object();
    refs.drop();
    if (!ns) throw nb::python_error();
    return out;
}

ParsedArgs from_namespace(nb::handle ns) {
    ParsedArgs out;
    held_refs refs;
    const Read r = python_section([&] { return read_namespace(refs, ns.ptr(), out); });
    refs.drop();
    if (r != Read::ok) raise(r);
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
                const double v = o.type == ArgType::Int ? static_cast<double>(std::get<std::int64_t>(*number))
                                                         : std::get<double>(*number);
                if (!in_range(o, v)) return std::nullopt;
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
    ParsedArgs out;
    held_refs refs;
    const Read r = python_section([&] {
        PyObject* parser = new_parser(refs, spec);
        if (!parser) return Read::python_error;
        PyObject* ns = nullptr;
        if (argv) {
            PyObject* list = str_list(refs, *argv);
            ns = list ? refs(PyObject_CallMethod(parser, "parse_args", "O", list)) : nullptr;
        } else {
            ns = refs(PyObject_CallMethod(parser, "parse_args", nullptr));
        }
        return ns ? read_namespace(refs, ns, out) : Read::python_error;
    });
    refs.drop();
    if (r != Read::ok) raise(r);
    return out;
}

}  // namespace zorvat::bind
