// Internal module: the value model's Python-visible operations, so that its
// repr/str, parsing and JSON/YAML forms can be checked against the host's own.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/base/json.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/yaml.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

namespace nb = nanobind;
using namespace zorvat::bind;

namespace {

// With ensure_ascii the text is ASCII throughout (unless a separator is not),
// so it is written straight into the str that is returned: a compact ASCII
// str grown in place, as realloc grows it, with no buffer to copy from after.
// The interpreter lock stays held while it is written (as json.dumps holds it):
// the str is a Python object from its first byte.
class AsciiStrSink final : public zorvat::json::Sink {
public:
    AsciiStrSink() = default;
    AsciiStrSink(const AsciiStrSink&) = delete;
    AsciiStrSink& operator=(const AsciiStrSink&) = delete;
    ~AsciiStrSink() { Py_XDECREF(str_); }

    char* grow(std::size_t, std::size_t& size) override {
        auto n = static_cast<Py_ssize_t>(size);
        if (!str_) {
            str_ = PyUnicode_New(n, 127);
            if (!str_) throw nb::python_error();
        } else if (PyUnicode_Resize(&str_, n) < 0) {
            throw nb::python_error();
        }
        return static_cast<char*>(PyUnicode_DATA(str_));
    }

    // The str of the first `length` bytes written.
    nb::object take(std::size_t length) {
        if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(length)) < 0) throw nb::python_error();
        return nb::steal(std::exchange(str_, nullptr));
    }

private:
    PyObject* str_ = nullptr;
};

bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text json.dumps gives for v, as a str.
nb::object dumps_py(const zorvat::Value& v, const zorvat::json::DumpOptions& o) {
    if (o.ensure_ascii && (!o.separators || (ascii_only(o.separators->first) && ascii_only(o.separators->second)))) {
        AsciiStrSink sink;
        std::size_t length = zorvat::json::dumps_to(sink, v, o);
        return sink.take(length);
    }
    std::string out;
    {
        zorvat::bind::gil_release release;
        out = zorvat::json::dumps(v, o);
    }
    return to_py(zorvat::Value(std::move(out)));
}

}  // namespace

NB_MODULE(_value, m) {
    const auto set_up = init_module(m);
    m.doc() = "Test module of the core's Python value model: repr, str, hashing, int(), JSON and YAML.";
    m.def("roundtrip", [](nb::handle value) { return to_py(from_py(value)); }, nb::arg("value").none());
    m.def("repr", [](nb::handle value) { return to_py(zorvat::Value(zorvat::repr(from_py(value)))); }, nb::arg("value").none());
    m.def("str", [](nb::handle value) { return to_py(zorvat::Value(zorvat::str(from_py(value)))); }, nb::arg("value").none());
    m.def("py_int", [](nb::handle text) { return to_py(zorvat::py_int(arg_str(text, "text"))); }, nb::arg("text"));
    m.def("py_float", [](nb::handle text) { return zorvat::py_float(arg_str(text, "text")); }, nb::arg("text"));
    m.def("truthy", [](nb::handle value) { return zorvat::truthy(from_py(value)); }, nb::arg("value").none());
    m.def("py_hash", [](nb::handle value) { return static_cast<std::int64_t>(zorvat::py_hash(from_py(value))); },
          nb::arg("value").none());
    m.def("py_equal", [](nb::handle a, nb::handle b) { return zorvat::py_equal(from_py(a), from_py(b)); },
          nb::arg("a").none(), nb::arg("b").none());
    m.def("py_less", [](nb::handle a, nb::handle b) { return zorvat::py_less(from_py(a), from_py(b)); },
          nb::arg("a").none(), nb::arg("b").none());
    m.def("type_name", [](nb::handle value) { return zorvat::type_name(from_py(value)); }, nb::arg("value").none());
    // A dict built key by key through Dict::set (Python's own update order).
    m.def("dict_from_pairs", [](nb::handle pairs) {
        zorvat::Dict d;
        for (nb::handle p : nb::borrow<nb::list>(pairs)) {
            zorvat::Value pv = from_py(p);
            d.set(pv.as_list()[0], pv.as_list()[1]);
        }
        return to_py(zorvat::Value(std::move(d)));
    }, nb::arg("pairs"));
    m.def("json_loads", [](nb::handle text) {
        std::string t = arg_str(text, "s");
        zorvat::Value v;
        {
            zorvat::bind::gil_release release;
            v = zorvat::json::loads(t);
        }
        return to_py(v);
    }, nb::arg("s"));
    // json.dumps(obj, indent=None, ensure_ascii=True, sort_keys=False, default=None|str, separators=None)
    m.def("json_dumps", [](nb::handle obj, nb::handle indent, bool ensure_ascii, bool sort_keys, nb::handle dflt,
                           nb::handle separators) {
        zorvat::json::DumpOptions o;
        if (!indent.is_none()) o.indent = static_cast<int>(arg_int(indent, "indent"));
        o.ensure_ascii = ensure_ascii;
        o.sort_keys = sort_keys;
        if (!dflt.is_none()) {
            if (!dflt.is(nb::handle((PyObject*)&PyUnicode_Type))) throw nb::type_error("only default=str is supported");
            o.default_str = true;
        }
        if (!separators.is_none()) {
            nb::tuple t = nb::borrow<nb::tuple>(separators);
            o.separators = std::make_pair(arg_str(t[0], "separators"), arg_str(t[1], "separators"));
        }
        return dumps_py(from_py(obj), o);
    }, nb::arg("obj").none(), nb::arg("indent").none() = nb::none(), nb::arg("ensure_ascii") = true,
       nb::arg("sort_keys") = false, nb::arg("default").none() = nb::none(), nb::arg("separators").none() = nb::none());
    m.def("yaml_safe_load", [](nb::handle stream) {
        std::string t = arg_str(stream, "stream");
        zorvat::Value v;
        {
            zorvat::bind::gil_release release;
            // The host's loader has no bound: compared with it unbounded.
            v = zorvat::yaml::safe_load(t, zorvat::yaml::kUnbounded);
        }
        return to_py(v);
    }, nb::arg("stream"));
    m.def("yaml_safe_dump", [](nb::handle data, bool allow_unicode, bool sort_keys) {
        zorvat::Value v = from_py(data);
        std::string out;
        {
            zorvat::bind::gil_release release;
            out = zorvat::yaml::safe_dump(v, allow_unicode, sort_keys);
        }
        return to_py(zorvat::Value(std::move(out)));
    }, nb::arg("data").none(), nb::arg("allow_unicode") = true, nb::arg("sort_keys") = false);
    // Seconds for json::loads and json::dumps of the text inside the core (no
    // Python objects involved), best of `repeat`; for the benchmark. With
    // ensure_ascii the dump is timed as json_dumps makes it: written into the
    // str it returns (the str's making counted).
    m.def("bench_json", [](nb::handle text, int repeat, nb::handle indent, bool ensure_ascii) {
        std::string t = arg_str(text, "text");
        zorvat::json::DumpOptions o;
        if (!indent.is_none()) o.indent = static_cast<int>(arg_int(indent, "indent"));
        o.ensure_ascii = ensure_ascii;
        using clock = std::chrono::steady_clock;
        double best_load = 1e30, best_dump = 1e30;
        std::size_t out_size = 0;
        for (int i = 0; i < repeat; ++i) {
            zorvat::Value v;
            double load = 0, dump = 0;
            {
                zorvat::bind::gil_release release;
                auto t0 = clock::now();
                v = zorvat::json::loads(t);
                auto t1 = clock::now();
                load = std::chrono::duration<double>(t1 - t0).count();
                if (!ensure_ascii) {
                    std::string out = zorvat::json::dumps(v, o);
                    dump = std::chrono::duration<double>(clock::now() - t1).count();
                    out_size = out.size();
                }
            }
            if (ensure_ascii) {
                auto t1 = clock::now();
                nb::object out = dumps_py(v, o);
                dump = std::chrono::duration<double>(clock::now() - t1).count();
                out_size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(out.ptr()));
            }
            best_load = std::min(best_load, load);
            best_dump = std::min(best_dump, dump);
        }
        return nb::make_tuple(best_load, best_dump, out_size);
    }, nb::arg("text"), nb::arg("repeat") = 3, nb::arg("indent").none() = nb::none(), nb::arg("ensure_ascii") = true);
    m.def("caster_identity", [](const zorvat::Value& v) { return v; }, nb::arg("value").none());
}
