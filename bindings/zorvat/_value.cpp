// Internal module: the value model's Python-visible operations, so that its
// repr/str, parsing and JSON/YAML forms can be checked against the host's own.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/base/value.hpp"

namespace nb = nanobind;
using namespace zorvat::bind;

NB_MODULE(_value, m) {
    init_module(m);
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
    m.def("caster_identity", [](const zorvat::Value& v) { return v; }, nb::arg("value").none());
}
