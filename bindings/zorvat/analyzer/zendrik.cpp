// zorvat.analyzer.zendrik: response contract inference and assertion field suggestion.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/zendrik.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;

namespace {

// A response body in core form. Bodies are looked at only for their keys and
// for members that are integers, strings or numbers, so a member of a kind
// with no value form (a set, an object) stands in as bytes, which is none of
// those; the inference then goes on where the host's would.
Value recorded_value(nb::handle h, int depth = 0) {
    // from_py converts the whole body in one step when every member has a value form; only a
    // zorvat::TypeError sends the body into the member-by-member rebuild below.
    try {
        return from_py(h);
    } catch (const zorvat::TypeError&) {
        // Beyond a depth of 1000 the original TypeError is rethrown rather than caught, so a very
        // deeply nested body stops the recursion instead of descending further.
        if (depth > 1000) throw;
    }
    PyObject* o = h.ptr();
    if (PyDict_Check(o)) {
        Dict d;
        // Keys still go through plain from_py, so only values get the lenient fallback; a key with
        // no value form raises.
        for (auto [key, value] : nb::borrow<nb::dict>(h)) d.set(from_py(key), recorded_value(value, depth + 1));
        return Value(std::move(d));
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        List items;
        for (nb::handle item : nb::borrow<nb::sequence>(h)) items.push_back(recorded_value(item, depth + 1));
        // A tuple is rebuilt with Value::tuple, so in core form it stays distinct from a list.
        return PyTuple_Check(o) ? Value::tuple(std::move(items)) : Value(std::move(items));
    }
    // Any other member that from_py rejected becomes empty bytes, which the inference never treats
    // as an integer, string or number.
    return Value::bytes(std::string());
}

// The members of each call map that the inference reads, converted.
List call_list(const std::vector<nb::handle>& items, std::initializer_list<const char*> keys) {
    List out;
    out.reserve(items.size());
    for (nb::handle item : items) {
        Dict call;
        for (const char* key : keys) {
            // A key absent from the call map is left out of the core map rather than set to none,
            // so the core sees it as missing.
            PyObject* v = PyDict_GetItemString(item.ptr(), key);  // borrowed
            // Only response_body is converted leniently; status_code, method and path must convert
            // with from_py or the whole call raises.
            if (v) call.set(key, std::string_view(key) == "response_body" ? recorded_value(v) : from_py(v));
        }
        out.emplace_back(std::move(call));
    }
    return out;
}

// A list of body maps (the result of _successful_json_bodies).
std::vector<Value> body_list(nb::handle h, const char* name) {
    std::vector<Value> out;
    // Each body goes through recorded_value, so a member with no value form becomes bytes instead
    // of failing the conversion.
    for (nb::handle item : arg_dict_items(h, name)) out.push_back(recorded_value(item));
    return out;
}

// The pointers point into `values` itself, so that vector must stay alive and unresized while they
// are used; each caller keeps both as locals across the core call.
std::vector<const Value*> pointers(const std::vector<Value>& values) {
    std::vector<const Value*> out;
    out.reserve(values.size());
    for (const Value& v : values) out.push_back(&v);
    return out;
}


}  // namespace

NB_MODULE(zendrik, m) {
    const auto set_up = init_module(m);
    m.doc() = "A session's response contract (code, success value, data path) and assertion fields.";

    // The core's candidate key lists are exposed to Python as tuples of strings.
    m.attr("_CODE_KEY_CANDIDATES") = py_str_tuple(zendrik::CODE_KEY_CANDIDATES);
    m.attr("_DATA_KEY_CANDIDATES") = py_str_tuple(zendrik::DATA_KEY_CANDIDATES);
    m.attr("_TOKEN_KEY_CANDIDATES") = py_str_tuple(zendrik::TOKEN_KEY_CANDIDATES);

    m.def(
        "infer_response_contract",
        [](nb::handle calls) {
            // Only status_code and response_body are copied for the contract; other members of
            // each call are never converted.
            List list = call_list(arg_dict_items(calls, "calls", true), {"status_code", "response_body"});
            return to_py(Value(zendrik::infer_response_contract(list)));
        },
        nb::arg("calls").none(),
        nb::sig("def infer_response_contract(calls: list[dict]) -> dict"),
        "The response contract of a session's calls: where the code is, what success is, where the data is.");

    m.def(
        "suggest_assertion_fields",
        [](nb::handle calls, nb::handle data_path) {
            List list = call_list(arg_dict_items(calls, "calls", true), {"status_code", "response_body", "method", "path"});
            std::string dp = arg_str(data_path, "data_path");
            nb::list out;
            // Each suggested field becomes a new Python str, appended in the order the core
            // returns them.
            for (const std::string& f : zendrik::suggest_assertion_fields(list, dp)) out.append(nb::str(f.c_str()));
            return out;
        },
        nb::arg("calls").none(), nb::arg("data_path").none(),
        nb::sig("def suggest_assertion_fields(calls: list[dict], data_path: str) -> list[str]"),
        "Fields under `data_path` that every successful response carries, to assert on.");

    // An empty dict counts as no body, the same rule the other body checks here use.
    m.def(
        "_is_dict_body",
        [](nb::handle body) { return PyDict_Check(body.ptr()) && PyDict_Size(body.ptr()) > 0; },
        nb::arg("body").none());

    m.def(
        "_successful_json_bodies",
        [](nb::handle calls) {
            std::vector<nb::handle> items = arg_dict_items(calls, "calls", true);
            // The core list holds one map per item, in the same order, so each index it returns
            // also picks the matching original call dict in `items`.
            List list = call_list(items, {"status_code", "response_body"});
            nb::list out;
            // The recorded maps themselves, not copies.
            for (std::size_t i : zendrik::successful_call_indices(list))
                out.append(nb::handle(PyDict_GetItemString(items[i].ptr(), "response_body")));
            return out;
        },
        nb::arg("calls").none());

    m.def(
        "_pick_best_code_key",
        [](nb::handle bodies) -> nb::object {
            std::vector<Value> values = body_list(bodies, "bodies");
            // No code key picked gives None; otherwise the result is a (key name, success value)
            // tuple.
            auto picked = zendrik::pick_best_code_key(pointers(values));
            if (!picked) return nb::none();
            return nb::make_tuple(nb::str(picked->first.c_str()), to_py(picked->second));
        },
        nb::arg("bodies").none());

    m.def(
        "_pick_data_path",
        [](nb::handle bodies) {
            std::vector<Value> values = body_list(bodies, "bodies");
            return zendrik::pick_data_path(pointers(values));
        },
        nb::arg("bodies").none());

    m.def(
        "_pick_token_path",
        [](nb::handle bodies, nb::handle data_path) {
            std::vector<Value> values = body_list(bodies, "bodies");
            std::string dp = arg_str(data_path, "data_path");
            return zendrik::pick_token_path(pointers(values), dp);
        },
        nb::arg("bodies").none(), nb::arg("data_path").none());
}
