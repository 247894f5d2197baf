// Conversion between zorvat::Value and Python objects, and a nanobind caster so
// bound functions may take and return Value directly.
#pragma once

#include <nanobind/nanobind.h>

#include "zorvat/base/value.hpp"

namespace zorvat::bind {

namespace nb = nanobind;

// None, bool, int, float, str, bytes, list, tuple, dict (and subclasses),
// datetime.date and datetime.datetime. TypeError for any other kind,
// ValueError("Circular reference detected") for a container inside itself.
Value from_py(nb::handle h);
// The same, but an object without a value form becomes its str() text: for
// readers that look only at a document's structure and member names.
Value from_py_lenient(nb::handle h);
nb::object to_py(const Value& v);

// Argument checks that hand the core its value (TypeError naming the argument
// otherwise); the _opt forms take None as None.
Value arg_dict_value(nb::handle h, const char* name);
Value arg_list_value(nb::handle h, const char* name);
Value arg_opt_dict_value(nb::handle h, const char* name);
Value arg_opt_list_value(nb::handle h, const char* name);
Value arg_opt_str_value(nb::handle h, const char* name);
// A list of dicts (recorded calls, ...), each converted whole.
List arg_dict_list(nb::handle h, const char* name);

}  // namespace zorvat::bind

namespace nanobind::detail {

template <>
struct type_caster<zorvat::Value> {
    NB_TYPE_CASTER(zorvat::Value, const_name("object"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept;
    static handle from_cpp(const zorvat::Value& v, rv_policy, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail
