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

// The schema of one field value. The example is the recorded value itself (a
// nested map or list is kept whole, not copied); a value of a kind JSON does
// not produce is described by its text.
nb::dict field_schema(nb::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        nb::dict field = nb::borrow<nb::dict>(to_py(Value(veskom::infer_field(from_py(value)))));
        field["example"] = value;
        return field;
    }
    nb::dict field;
    const char* type = "string";
    if (o == Py_None) {
        field["type"] = "object";
        return field;
    }
    if (PyBool_Check(o)) type = "boolean";
    else if (PyLong_Check(o)) type = "int";
    else if (PyFloat_Check(o)) type = "double";
    else if (PyList_Check(o)) type = "array";
    else if (PyDict_Check(o)) type = "object";
    else {
        field["type"] = type;
        field["example"] = nb::str(value);
        return field;
    }
    field["type"] = type;
    field["example"] = value;
    return field;
}

// A merge walks each sample's items() and each field schema's get(): what has
// neither fails as such a call would, sample by sample, field by field.
void check_mergeable(nb::list schemas) {
    auto no_attribute = [](nb::handle h, const char* attr) {
        std::string msg = "'" + bind::type_name(h) + "' object has no attribute '" + attr + "'";
        throw nb::attribute_error(msg.c_str());
    };
    for (nb::handle sample : schemas) {
        if (!PyDict_Check(sample.ptr())) no_attribute(sample, "items");
        for (auto [name, field] : nb::borrow<nb::dict>(sample))
            if (!PyDict_Check(field.ptr())) no_attribute(field, "get");
    }
}

}  // namespace

NB_MODULE(veskom, m) {
    const auto set_up = init_module(m);
    m.doc() = "Body schemas and response shapes of recorded JSON.";

    m.def(
        "infer_body_schema",
        [](nb::handle body) -> nb::object {
            if (!is_nonempty_dict(body)) return nb::none();
            nb::dict schema;
            for (auto [key, value] : nb::borrow<nb::dict>(body)) {
                nb::dict field = field_schema(value);
                field["required"] = true;
                schema[key] = field;
            }
            return schema;
        },
        nb::arg("body").none(),
        nb::sig("def infer_body_schema(body: object) -> dict | None"),
        "The field schema of a recorded JSON body (type and example per field).");

    m.def(
        "_infer_field",
        [](nb::handle value) -> nb::object { return field_schema(value); },
        nb::arg("value").none());

    m.def(
        "_round_up_max",
        [](nb::handle n) -> nb::object {
            // Any integer: one beyond 64 bits lies past every step (or below the first).
            nb::object as_int = nb::borrow(n);
            if (!PyLong_Check(n.ptr())) {
                if (!PyFloat_Check(n.ptr())) return nb::int_(veskom::round_up_max(arg_int(n, "n")));
                as_int = nb::steal(PyNumber_Long(n.ptr()));
                if (!as_int.is_valid()) throw nb::python_error();
            }
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (overflow > 0) return as_int;
            if (overflow < 0) return nb::int_(veskom::round_up_max(0));
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            return nb::int_(veskom::round_up_max(v));
        },
        nb::arg("n").none());

    m.def(
        "merge_schemas",
        [](nb::handle schemas) -> nb::object {
            nb::list list = arg_list(schemas, "schemas");
            // One sample is that very sample.
            if (nb::len(list) == 1) return nb::borrow(list[0]);
            check_mergeable(list);
            return to_py(veskom::merge_schemas(from_py(list).as_list()));
        },
        nb::arg("schemas").none(),
        nb::sig("def merge_schemas(schemas: list[dict]) -> dict"),
        "One schema from several samples of a body, with required flags and enum values.");

    m.def(
        "infer_response_data_type",
        [](nb::handle response_body) -> const char* {
            if (!is_nonempty_dict(response_body)) return "Object";
            // Only the kind of the "data" member counts.
            PyObject* data = PyDict_GetItemString(response_body.ptr(), "data");  // borrowed
            if (!data || data == Py_None) return "Void";
            if (PyBool_Check(data)) return "Boolean";
            if (PyLong_Check(data)) return "Long";
            if (PyFloat_Check(data)) return "Double";
            if (PyUnicode_Check(data)) return "String";
            if (PyList_Check(data)) return "List";
            return "Object";
        },
        nb::arg("response_body").none(),
        nb::sig("def infer_response_data_type(response_body: object) -> str"),
        "The Java type name of a response's data: Void, Boolean, Long, Double, String, List or Object.");

    m.def(
        "infer_response_wrapper",
        [](nb::handle response_body) -> const char* {
            if (!is_nonempty_dict(response_body)) return "Unknown";
            // Only the presence of the keys counts.
            auto has = [&](const char* key) { return PyDict_GetItemString(response_body.ptr(), key) != nullptr; };
            return has("code") && (has("data") || has("result")) ? "CommonResult" : "Unknown";
        },
        nb::arg("response_body").none(),
        nb::sig("def infer_response_wrapper(response_body: object) -> str"),
        "The envelope a response comes in (CommonResult, ...), or Unknown.");
}
