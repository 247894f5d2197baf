// zorvat.common.noctaff: foreign-service and identity traffic, the business
// score of a recorded call and the primary base URL of a recording.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/common/noctaff.hpp"

#include <nanobind/stl/string.h>

#include <exception>

namespace nb = nanobind;
namespace nc = zorvat::noctaff;
using zorvat::Dict;
using zorvat::List;
using zorvat::Value;
using namespace zorvat::bind;

namespace {

bool py_truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::string py_text(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return nb::cast<std::string>(h);
    return nb::cast<std::string>(nb::str(h));
}

// A false value keeps its own form (the fallback writes its text).
Value falsy_value(nb::handle h) {
    try {
        return from_py(h);
    } catch (nb::python_error&) {
        return Value();
    } catch (zorvat::Error&) {
        return Value();
    }
}

// A true value as its text; a false one in its own form, so it stays false
// and the fallback of a recording without hosts can still write its text.
Value text_or_false(nb::handle h) { return py_truthy(h) ? Value(py_text(h)) : falsy_value(h); }

constexpr const char* kTextKeys[] = {"host", "path", "scheme", "method", "content_type", "request_content_type"};

// The keys the rules read, taken from a call map in a form the core knows:
// texts as their text, header names only, status codes as numbers or text.
Value call_value(nb::handle call) {
    Dict d;
    for (const char* key : kTextKeys) {
        PyObject* v = PyDict_GetItemString(call.ptr(), key);  // borrowed
        if (!v) continue;
        d.set(Value(key), text_or_false(nb::handle(v)));
    }
    if (PyObject* v = PyDict_GetItemString(call.ptr(), "status_code")) {
        nb::handle h(v);
        Value status;
        if (!py_truthy(h)) status = Value();
        else if (PyLong_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) status = from_py(h);
        else status = from_py(nb::int_(nb::borrow(h)));  // int() of any other kind, with its errors
        d.set(Value("status_code"), std::move(status));
    }
    if (PyObject* v = PyDict_GetItemString(call.ptr(), "request_headers")) {
        nb::handle h(v);
        if (PyDict_Check(v)) {
            Dict names;
            for (auto [k, _] : nb::borrow<nb::dict>(h)) names.set(Value(py_text(k)), Value());
            d.set(Value("request_headers"), Value(std::move(names)));
        } else {
            // Not a map: the header rules give nothing either way.
            d.set(Value("request_headers"), py_truthy(h) ? Value(List{}) : Value());
        }
    }
    return Value(std::move(d));
}

std::string opt_text(nb::handle h, const char* name) { return arg_opt_str(h, name).value_or(""); }

}  // namespace

NB_MODULE(noctaff, m) {
    const auto set_up = init_module(m);
    m.doc() = "Which recorded calls are business traffic, and the base URL of a session.";

    m.attr("_THIRD_PARTY_HOST_MARKERS") = py_str_tuple(nc::third_party_host_markers());
    m.attr("_BUSINESS_PATH_KEYWORDS") = py_str_tuple(nc::business_path_keywords());
    m.attr("_AUTH_PATH_MARKERS") = py_str_tuple(nc::auth_path_markers());
    m.attr("_AUTH_HOST_NAME_MARKERS") = py_str_tuple(nc::auth_host_name_markers());

    m.def("is_probable_third_party_host", [](nb::handle host) {
        return nc::is_probable_third_party_host(opt_text(host, "host"));
    }, nb::arg("host").none(),
        nb::sig("def is_probable_third_party_host(host: str | None) -> bool"),
        "Whether a host belongs to an outside service (analytics, ads, captcha, fonts, browser vendors) rather than the application.");
    m.def("is_auth_only_path", [](nb::handle path) { return nc::is_auth_only_path(opt_text(path, "path")); },
          nb::arg("path").none(),
        nb::sig("def is_auth_only_path(path: str | None) -> bool"),
        "Whether a path only serves authentication (login, captcha, token refresh).");
    m.def("looks_like_auth_host", [](nb::handle host) { return nc::looks_like_auth_host(opt_text(host, "host")); },
          nb::arg("host").none(),
        nb::sig("def looks_like_auth_host(host: str | None) -> bool"),
        "Whether a host name looks like an identity provider.");
    m.def("score_business_call", [](nb::handle call) {
        arg_dict(call, "call");
        return nc::score_business_call(call_value(call));
    }, nb::arg("call").none(),
        nb::sig("def score_business_call(call: dict) -> int"),
        "How much a recorded call looks like business traffic of the application.");

    m.def("infer_primary_base_url", [](nb::handle calls) {
        nb::list items = arg_list(calls, "calls");
        // Elements are converted in order; an element that fails stops the
        // conversion, and its error is raised only after the calls before it
        // were processed, so the first failing call in list order decides.
        List converted;
        std::exception_ptr pending;
        for (nb::handle item : items) {
            try {
                bool plain = PyDict_Check(item.ptr());
                nb::object get = nb::getattr(item, "get");  // AttributeError without it
                if (py_truthy(get("host", nb::none()))) {
                    if (!plain) raise_arg_type("call", "dict", item);
                    converted.push_back(call_value(item));
                    continue;
                }
                // A call without a host is never scored; it only matters as
                // the first call of a recording that has no host at all.
                nb::object missing = nb::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
                Dict d;
                for (const char* key : {"scheme", "host"}) {
                    nb::object v = get(key, missing);
                    if (!v.is(missing)) d.set(Value(key), text_or_false(v));
                }
                converted.push_back(Value(std::move(d)));
            } catch (...) {
                pending = std::current_exception();
                break;
            }
        }
        std::string result = nc::infer_primary_base_url(converted);
        if (pending) std::rethrow_exception(pending);
        return result;
    }, nb::arg("calls").none(),
        nb::sig("def infer_primary_base_url(calls: list[dict]) -> str"),
        "The base URL (scheme://host[:port]) most of the business calls went to, or ''.");
}
