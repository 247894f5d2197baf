#include "support/argparse.hpp"

#include <nanobind/stl/vector.h>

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

ParsedArgs parse_args(const Parser& spec, std::optional<std::vector<std::string>> argv) {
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
