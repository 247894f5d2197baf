// zorvat.recorder._normalize: the field normalisation shared by the recorders
// (host and port, recording filter, query and body parsing, header filtering).
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "support/interrupt.hpp"
#include "zorvat/base/secret_shapes.hpp"
#include "zorvat/base/secret_text.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/recorder/normalize.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvat;
using namespace zorvat::bind;

namespace {

// None becomes the empty string. Any other value goes through arg_str, which raises a type error
// naming `name` when the value is not text.
std::string str_or_empty(nb::handle h, const char* name) { return h.is_none() ? std::string() : arg_str(h, name); }

std::vector<std::string> str_sequence(nb::handle h, const char* name) {
    // None stands for an empty sequence, so callers may pass it in place of ().
    if (h.is_none()) return {};
    // Only a list or a tuple is accepted. A set or a bare string is refused even though both are
    // iterable, so "abc" never becomes three one-letter entries.
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    std::vector<std::string> out;
    // Each item is checked on its own, so one non-text item raises with the argument's name.
    for (nb::handle item : h) out.push_back(arg_str(item, name));
    return out;
}

// Header maps: a dict, any mapping with items(), or none.
Value headers_arg(nb::handle h, const char* name) {
    // None yields an empty dict Value, so the header filters below always get a map.
    if (h.is_none()) return Value(Dict{});
    if (PyDict_Check(h.ptr())) return from_py(h);
    // A mapping that is not a dict is first copied by calling the dict type on it. That copy reads
    // the mapping's items(), and from_py then only ever sees a real dict.
    if (nb::hasattr(h, "items")) return from_py(call_host_args(nb::handle((PyObject*)&PyDict_Type), h));  // dict(h)
    // raise_arg_type raises, so no path falls off the end of this function without a value.
    raise_arg_type(name, "dict", h);
}

// Both halves of a parsed body are converted and returned as a 2-tuple, which is the tuple[object,
// str | None] shape the body parsers below declare.
nb::tuple pair_to_py(const std::pair<Value, Value>& p) { return nb::make_tuple(to_py(p.first), to_py(p.second)); }

}  // namespace

NB_MODULE(_normalize, m) {
    // The object init_module returns is held in set_up until the module body ends.
    const auto set_up = init_module(m);
    m.doc() = "Field normalisation of recorded calls, shared by the recorders.";

    m.def(
        "normalize_allowed_hosts",
        [](nb::handle allowed_hosts) {
            nb::object keep = nb::borrow(allowed_hosts);
            // A set or frozenset is copied into a list first, because the normaliser takes a text
            // or a sequence. The list's order is then the set's iteration order.
            if (PyAnySet_Check(allowed_hosts.ptr())) keep = nb::list(keep);
            return recorder::normalize_allowed_hosts(from_py(keep));
        },
        "allowed_hosts"_a.none(),
        nb::sig("def normalize_allowed_hosts(allowed_hosts: str | list[str] | tuple[str, ...] | None) -> list[str]"),
        "The allowed hosts as lower-case names, from a text or a sequence of texts.");

    m.def(
        "host_with_port",
        [](nb::handle host, nb::handle port) {
            // arg_opt_int lets a None port through, and host_with_port then returns the host
            // alone.
            return recorder::host_with_port(str_or_empty(host, "host"), arg_opt_int(port, "port"));
        },
        "host"_a.none(), "port"_a = nb::none(),
        nb::sig("def host_with_port(host: str | None, port: int | None = None) -> str"),
        "host:port, or the host alone when the port is none.");

    m.def(
        "should_record",
        [](nb::handle host, nb::handle path, nb::handle filter_prefixes, nb::handle include_browser_noise,
           nb::handle allowed_hosts) {
            // This repeats the set-to-list step of normalize_allowed_hosts. The hosts are then
            // normalised here before the check, so callers may pass mixed-case names.
            nb::object keep = nb::borrow(allowed_hosts);
            if (PyAnySet_Check(allowed_hosts.ptr())) keep = nb::list(keep);
            return recorder::should_record(str_or_empty(host, "host"), str_or_empty(path, "path"),
                                           str_sequence(filter_prefixes, "filter_prefixes"),
                                           arg_bool(include_browser_noise, "include_browser_noise"),
                                           recorder::normalize_allowed_hosts(from_py(keep)));
        },
        "host"_a.none(), "path"_a.none(), "filter_prefixes"_a = nb::tuple(), "include_browser_noise"_a = false,
        "allowed_hosts"_a = nb::tuple(),
        nb::sig("def should_record(host: str, path: str, filter_prefixes: list[str] | tuple[str, ...] = (), include_browser_noise: bool = False, allowed_hosts: list[str] | tuple[str, ...] = ()) -> bool"),
        "Whether the recorder keeps a call to this host and path under its filters.");

    m.def(
        "flatten_query_params",
        [](nb::handle query) { return to_py(recorder::flatten_query_params(str_or_empty(query, "query"))); },
        "query"_a.none(),
        nb::sig("def flatten_query_params(query: str | None) -> dict | None"),
        "The query string as a map; a repeated name keeps its list.");

    m.def(
        "filter_request_headers",
        [](nb::handle headers) { return to_py(recorder::filter_request_headers(headers_arg(headers, "headers"))); },
        "headers"_a.none(),
        nb::sig("def filter_request_headers(headers: dict | None) -> dict | None"),
        "The request headers worth storing, secrets masked.");

    m.def(
        "extract_response_headers",
        [](nb::handle headers) { return to_py(recorder::extract_response_headers(headers_arg(headers, "headers"))); },
        "headers"_a.none(),
        nb::sig("def extract_response_headers(headers: dict | None) -> dict | None"),
        "The response headers worth storing.");

    m.def(
        "parse_request_body",
        [](nb::handle body_text, nb::handle content_type) {
            // arg_opt_str keeps None apart from an empty body text. content_type goes through
            // str_or_empty instead, so None and "" mean the same for it.
            return pair_to_py(
                recorder::parse_request_body(arg_opt_str(body_text, "body_text"), str_or_empty(content_type, "content_type")));
        },
        "body_text"_a.none(), "content_type"_a = "",
        nb::sig("def parse_request_body(body_text: str | None, content_type: str = '') -> tuple[object, str | None]"),
        "The parsed request body and its text, as the store keeps them.");

    m.def(
        "parse_response_body",
        [](nb::handle text, nb::handle content_type) {
            return pair_to_py(
                recorder::parse_response_body(arg_opt_str(text, "text"), str_or_empty(content_type, "content_type")));
        },
        "text"_a.none(), "content_type"_a = "",
        nb::sig("def parse_response_body(text: str | None, content_type: str = '') -> tuple[object, str | None]"),
        "The parsed response body and its text, as the store keeps them.");

    m.def(
        "normalize_host_name", [](nb::handle host) { return recorder::normalize_host_name(str_or_empty(host, "host")); },
        "host"_a.none(),
        nb::sig("def normalize_host_name(host: str | None) -> str"),
        "A host name in lower case, without a trailing dot.");

    // The masking gate for the generated project's runtime: its failure messages
    // quote texts and values through these, so they show what every other output
    // shows (decision D47). The work runs on copies, without the lock.
    m.def(
        "mask_free_text",
        [](nb::handle text) {
            // The text is copied into a std::string while the interpreter lock is held. The
            // masking then runs on that copy inside run_released, so no Python object is touched
            // without the lock.
            std::string t = arg_str(text, "text");
            return run_released([&] { return secrets::mask_text(t); });
        },
        "text"_a,
        nb::sig("def mask_free_text(text: str) -> str"),
        "A text as a failure message may quote it: secret values, JWTs and credentials masked.");

    m.def(
        "masked_data",
        [](nb::handle value) {
            // The Python value is converted to a Value under the lock and masked without it. Only
            // the masked copy is turned back into Python.
            Value v = from_py(value);
            Value shown = run_released([&] { return secrets::masked_data(v); });
            return to_py(shown);
        },
        "value"_a.none(),
        nb::sig("def masked_data(value: object) -> object"),
        "A copy of a value with the values under secret names masked at any depth, and its texts as mask_free_text does.");

    // The shared secret rule on one name in its role, as the recorder, the
    // report and every other reader ask it (a test binding, not API).
    m.def(
        "_is_secret_name",
        [](nb::handle name, nb::handle role) {
            // The role text maps onto NameRole with exact comparisons. "Header" with a capital is
            // therefore refused, and so is any other text, with ValueError quoting it.
            const std::string r = arg_str(role, "role");
            secrets::NameRole as = secrets::NameRole::Field;
            if (r == "header") as = secrets::NameRole::Header;
            else if (r == "cookie") as = secrets::NameRole::Cookie;
            else if (r != "field") throw ValueError("role must be 'field', 'header' or 'cookie', not " + r);
            return secrets::is_secret_name(arg_str(name, "name"), as);
        },
        "name"_a, "role"_a = "field",
        nb::sig("def _is_secret_name(name: str, role: str = 'field') -> bool"));

    // The masking's text passes in the order every reader runs them, for the test
    // that holds the generated runtime's copy of the list to it (not API).
    m.def(
        "_text_passes",
        [] {
            std::vector<std::string> names;
            // kTextPasses is walked in its stored order, and each pass's name is collected, so the
            // list keeps that order.
            for (secrets::TextPass pass : secrets::kTextPasses) names.emplace_back(secrets::text_pass_name(pass));
            return names;
        },
        nb::sig("def _text_passes() -> list[str]"));
}
