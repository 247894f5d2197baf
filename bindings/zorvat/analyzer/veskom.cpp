// zorvat.analyzer.veskom: body schema inference, schema merging, response data
// type and wrapper names.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/veskom.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;

namespace {

bool is_nonempty_dict(nb::handle h) { return PyDict_Check(h.ptr()) && PyDict_Size(h.ptr()) > 0; }

// The kinds a recorded JSON value can have; anything else is described by its text.
bool json_kind(nb::handle h) {
    PyObject* o = h.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) ||
           PyList_Check(o) || PyDict_Check(o);
}

}  // namespace

NB_MODULE(veskom, m) {
    init_module(m);

    m.def(
        "infer_body_schema",
        [](nb::handle body) -> nb::object {
            if (!is_nonempty_dict(body)) return nb::none();
            auto schema = veskom::infer_body_schema(from_py(body));
            if (!schema) return nb::none();
            return to_py(Value(std::move(*schema)));
        },
        nb::arg("body").none());

    m.def(
        "_infer_field",
        [](nb::handle value) -> nb::object {
            if (!json_kind(value)) {
                nb::dict field;
                field["type"] = "string";
                field["example"] = nb::str(value);
                return field;
            }
            return to_py(Value(veskom::infer_field(from_py(value))));
        },
        nb::arg("value").none());

    m.def(
        "_round_up_max", [](nb::handle n) { return veskom::round_up_max(arg_int(n, "n")); }, nb::arg("n").none());

    m.def(
        "merge_schemas",
        [](nb::handle schemas) -> nb::object {
            nb::list list = arg_list(schemas, "schemas");
            // One sample is that very sample.
            if (nb::len(list) == 1) return nb::borrow(list[0]);
            Value merged;
            try {
                merged = veskom::merge_schemas(from_py(list).as_list());
            } catch (const zorvat::TypeError& e) {
                // A sample or field schema that is not a map has no items()/get().
                throw nb::attribute_error(e.what());
            }
            return to_py(merged);
        },
        nb::arg("schemas").none());

    m.def(
        "infer_response_data_type",
        [](nb::handle response_body) {
            if (!is_nonempty_dict(response_body)) return std::string("Object");
            return veskom::infer_response_data_type(from_py(response_body));
        },
        nb::arg("response_body").none());

    m.def(
        "infer_response_wrapper",
        [](nb::handle response_body) {
            if (!is_nonempty_dict(response_body)) return std::string("Unknown");
            return veskom::infer_response_wrapper(from_py(response_body));
        },
        nb::arg("response_body").none());
}
