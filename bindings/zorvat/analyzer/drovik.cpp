// zorvat.analyzer.drovik: auth import from a pasted curl command or raw HTTP
// request into the env.local.yaml overlay (`zorvat auth-import`).
#include "support/argparse.hpp"
#include "support/paths.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/drovik/internal.hpp"
#include "zorvat/base/text.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvat::bind;
using zorvat::Value;
namespace dv = zorvat::drovik;

namespace {

// Accepts a list or a tuple only. Each item goes through arg_text under the caller's argument
// name, so a non-str item is reported against that argument.
std::vector<std::string> text_list(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    std::vector<std::string> out;
    for (nb::handle item : h) out.push_back(arg_text(item, name));
    return out;
}

// Header pairs: a list of (name, value) pairs of str.
std::vector<dv::HeaderPair> pairs_arg(nb::handle h, const char* name) {
    // The outer value must be a list or tuple, and so must each item, with exactly two members.
    // For example, [("Authorization", "Bearer x")] gives one pair, while a three-member item or a
    // bare str raises TypeError naming the item's type. Order and duplicate names are kept as
    // given.
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    std::vector<dv::HeaderPair> out;
    for (nb::handle item : h) {
        if ((!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) || nb::len(item) != 2) {
            throw zorvat::TypeError(std::string("Argument '") + name + "' must hold (name, value) pairs, got " +
                                    zorvat::bind::type_name(item));
        }
        out.emplace_back(arg_text(item[0], name), arg_text(item[1], name));
    }
    return out;
}

// A quote argument: None, or the quote character; any other text never
// equals a quote character.
char quote_arg(nb::handle h) {
    // None gives 0, meaning no quote is open. This is different from '\x01', which an unrecognised
    // quote text gives, so the core can tell "no quote" from "some other text".
    if (h.is_none()) return 0;
    const std::string q = arg_text(h, "quote");
    return q == "'" || q == "\"" ? q[0] : '\x01';
}

nb::object obj(const Value& v) { return to_py(v); }

// A namespace that lacks the attribute reads as None, so an option the parser never defined is
// treated the same as an option left unset.
nb::object attr_or_none(nb::handle ns, const char* name) {
    return nb::hasattr(ns, name) ? ns.attr(name) : nb::none();
}

// None gives nullopt. Any other value must convert through arg_path, whose error names the
// attribute.
std::optional<std::string> path_attr(nb::handle ns, const char* name) {
    nb::object v = attr_or_none(ns, name);
    if (v.is_none()) return std::nullopt;
    return arg_path(v, name);
}

// All bytes of standard input; nullopt when it is absent, or a terminal and
// not `terminal_too`.
std::optional<std::string> read_stdin_bytes(bool terminal_too) {
    // read lets go of the lock: a section, so a thread ended there at exit parks.
    held_refs refs;
    // Owned by `refs`, so it stays alive only until refs.drop() below. Anything used after that
    // point needs its own reference.
    PyObject* data = nullptr;  // kept in refs
    const bool ok = python_section([&] {
        // sys.stdin read from the interpreter's own table: no import.
        PyObject* in = PySys_GetObject("stdin");  // borrowed
        // PySys_GetObject hands back a borrowed reference. The increment lets `refs` own one like
        // every other object it holds, so the drop stays balanced. XINCREF tolerates null.
        Py_XINCREF(in);
        refs(in);
        // A null sys.stdin sets a RuntimeError and returns false. The throw after refs.drop() then
        // raises it as a Python exception.
        if (!in) {
            PyErr_SetString(PyExc_RuntimeError, "lost sys.stdin");
            return false;
        }
        // A stdin replaced by None counts as absent: ok is true and data stays null, so the
        // function returns nullopt.
        if (in == Py_None) return true;
        if (!terminal_too) {
            // Asked only when a terminal must be refused. A failing isatty call or truth test
            // gives -1 and propagates its error; a terminal returns nullopt without reading.
            PyObject* tty = refs(PyObject_CallMethod(in, "isatty", nullptr));
            const int is_tty = tty ? PyObject_IsTrue(tty) : -1;
            if (is_tty < 0) return false;
            if (is_tty) return true;
        }
        // Reads the binary buffer when the stream has one, so bytes arrive undecoded. A stream
        // without a buffer is read directly and may yield str, which is handled after the section.
        const int buffered = PyObject_HasAttrString(in, "buffer");
        PyObject* from = buffered ? refs(PyObject_GetAttrString(in, "buffer")) : in;
        // If fetching `buffer` failed, `from` is null and the section returns false with the
        // Python error still pending.
        data = from ? refs(PyObject_CallMethod(from, "read", nullptr)) : nullptr;
        return data != nullptr;
    });
    std::optional<std::string> out;
    if (ok && data) {
        // bytes and bytearray results are copied into the std::string here, before their owners
        // are dropped.
        if (PyBytes_Check(data)) out.emplace(PyBytes_AS_STRING(data), (size_t)PyBytes_GET_SIZE(data));
        else if (PyByteArray_Check(data)) out.emplace(PyByteArray_AS_STRING(data), (size_t)PyByteArray_GET_SIZE(data));
    }
    // Any other read result, such as str from a text stream, gets a reference of its own. That
    // lets it outlive refs.drop() and be converted afterwards.
    nb::object text = ok && data && !out ? nb::borrow(data) : nb::object();
    // References are released before any throw, so an error path leaks nothing.
    refs.drop();
    if (!ok) throw nb::python_error();
    // A str result is converted through arg_text under the name "stdin". Any other type raises
    // that argument's type error.
    if (text.is_valid()) return arg_text(text, "stdin");
    return out;
}

// A command-line text option as the bytes it came as (os.fsencode undoes the
// surrogate escapes of undecodable bytes); nullopt for None.
std::optional<std::string> arg_bytes(nb::handle h, const char* name) {
    // None gives nullopt and a non-str raises. Encoding with the filesystem default restores the
    // raw bytes of command-line text that could not be decoded.
    if (h.is_none()) return std::nullopt;
    if (!PyUnicode_Check(h.ptr())) raise_arg_type(name, "str", h);
    nb::object b = nb::steal(PyUnicode_EncodeFSDefault(h.ptr()));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Missing or None options become nullopt. dv::read_request_text receives read_stdin_bytes as its
// reader, so standard input is touched only if the core calls it.
std::string read_request_text(nb::handle args) {
    dv::RequestSources sources;
    sources.curl = arg_bytes(attr_or_none(args, "curl"), "curl");
    sources.request_file = path_attr(args, "request_file");
    sources.curl_file = path_attr(args, "curl_file");
    return dv::read_request_text(sources, read_stdin_bytes);
}

// A repeatable text option, each value refused when not UTF-8.
std::vector<std::string> list_attr(nb::handle ns, const char* name, std::string_view option) {
    // An unset option gives an empty list. Otherwise the value must be a list or tuple of str.
    nb::object v = attr_or_none(ns, name);
    if (v.is_none()) return {};
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) raise_arg_type(name, "list", v);
    std::vector<std::string> out;
    for (nb::handle item : v) {
        // arg_bytes would return nullopt for None, and the next line dereferences that result. So
        // None is refused here first.
        if (item.is_none()) raise_arg_type(name, "list of str", item);
        // The option's flag text, such as "--cookie", is what argument_text uses when it refuses a
        // value.
        out.push_back(dv::argument_text(*arg_bytes(item, name), option));
    }
    return out;
}

// Module constants.
void init_constants(nb::module_& m) {
    // The header name sets are exposed as frozensets of str, and the request-line pattern as a
    // compiled pattern object.
    m.attr("DEFAULT_OUTPUT_PATH") = py_str(dv::DEFAULT_OUTPUT_PATH);
    m.attr("DEFAULT_TTL_SECONDS") = nb::int_(dv::DEFAULT_TTL_SECONDS);
    m.attr("_KEEP_HEADER_NAMES") = py_str_frozenset(dv::KEEP_HEADER_NAMES);
    m.attr("_PROTOCOL_MANAGED_HEADER_NAMES") = py_str_frozenset(dv::PROTOCOL_MANAGED_HEADER_NAMES);
    m.attr("_HTTP_REQUEST_LINE_RE") = py_pattern(dv::HTTP_REQUEST_LINE_PATTERN);
}

// The curl tokenizer and option reader, and the header and cookie texts.
void bind_curl_commands(nb::module_& m) {
    m.def("_tokenize_curl_command", [](nb::handle text) {
        nb::list out;
        // Words are returned in tokenizer order, each one converted back to a Python str.
        for (const auto& w : dv::tokenize_curl_command(arg_text(text, "text"))) out.append(py_text(w));
        return out;
    }, "text"_a, nb::sig("def _tokenize_curl_command(text: str) -> list[str]"),
       "Words of a pasted curl command (shell or command-prompt quoting, escapes, line continuations).");

    m.def("_looks_like_escaped_quote_boundary", [](nb::handle text_h, nb::handle index_h, nb::handle quote_h) {
        const std::string text = arg_text(text_h, "text");
        // Saturating conversion clamps an oversized Python int, so the arithmetic below stays
        // within int64.
        const std::int64_t index = arg_int_saturating(index_h, "index");
        const char quote = quote_arg(quote_h);
        // Character positions as the host indexes a str (negative from the end).
        const auto length = static_cast<std::int64_t>(zorvat::text::length(text));
        // This is the index of the character after the escape. At INT64_MAX it is left unchanged
        // rather than overflowing; it is then out of range and gives false.
        std::int64_t next = index < INT64_MAX ? index + 1 : index;
        // Negative positions count from the end, as in Python. For "ab" (length 2), index -1 gives
        // next 0, and index -3 gives next -2 + 2 = 0.
        if (next < 0) next += length;
        if (next < 0 || next >= length) return false;
        std::size_t at = 0;
        // Finds the byte offset of character `next` by counting UTF-8 lead bytes, which are bytes
        // whose top two bits are not 10. For "^\"x" with index 0, next is 1: byte 0 makes seen 0,
        // byte 1 makes seen 1, so `at` is 1.
        for (std::int64_t seen = -1; at < text.size(); ++at) {
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++seen == next) break;
        }
        // The byte before `at` ends the escape's character (a caret when it is one).
        return at == 0 ? dv::quote_boundary_before(text, at, quote)
                       : dv::looks_like_escaped_quote_boundary(text, at - 1, quote);
    }, "text"_a, "index"_a, "quote"_a.none(),
       nb::sig("def _looks_like_escaped_quote_boundary(text: str, index: int, quote: str | None) -> bool"),
       "Whether the escape character at `index` opens or closes a quote rather than escaping it.");

    m.def("parse_curl_text", [](nb::handle text) {
        // This passes false where parse_request_text passes true; by its docstring, only the
        // latter's dict carries input_format.
        return obj(dv::parse_curl_text(arg_text(text, "text")).to_value(false));
    }, "text"_a, nb::sig("def parse_curl_text(text: str) -> dict"),
       "The ParsedRequest (url, method, headers, cookies) of a curl command; ValueError on bad input.");

    m.def("_parse_header", [](nb::handle raw) {
        auto [name, value] = dv::parse_header(arg_text(raw, "raw"));
        return nb::make_tuple(py_text(name), py_text(value));
    }, "raw"_a, nb::sig("def _parse_header(raw: str) -> tuple[str, str]"),
       "A header text \"Name: value\" as a (name, value) pair; ValueError without a colon.");

    m.def("_normalize_header_name", [](nb::handle name) {
        const auto n = arg_opt_text(name, "name");
        // None returns '' without calling the normaliser.
        return py_text(n ? dv::normalize_header_name(*n) : std::string());
    }, "name"_a.none(), nb::sig("def _normalize_header_name(name: str | None) -> str"),
       "A header name stripped and lower-cased; None gives ''.");

    m.def("_parse_cookie_string", [](nb::handle raw) {
        const auto r = arg_opt_text(raw, "raw");
        // None returns an empty dict without parsing.
        return obj(r ? dv::parse_cookie_string(*r).to_value() : Value::dict());
    }, "raw"_a.none(), nb::sig("def _parse_cookie_string(raw: str | None) -> dict[str, str]"),
       "A cookie string \"a=1; b=2\" as an ordered dict; never fails.");
}

// Raw HTTP requests, the choice between the kinds, and where the text comes from.
void bind_request_input(nb::module_& m) {
    m.def("parse_http_request_text", [](nb::handle text, nb::handle scheme) {
        // default_scheme is converted like the text, so a non-str scheme raises that argument's
        // type error.
        return obj(dv::parse_http_request_text(arg_text(text, "text"), arg_text(scheme, "default_scheme")).to_value(false));
    }, "text"_a, nb::kw_only(), "default_scheme"_a = "https",
       nb::sig("def parse_http_request_text(text: str, *, default_scheme: str = 'https') -> dict"),
       "The ParsedRequest of a raw HTTP request (request line, headers; the body is ignored).");

    m.def("parse_request_text", [](nb::handle text, nb::handle scheme) {
        return obj(dv::parse_request_text(arg_text(text, "text"), arg_text(scheme, "default_scheme")).to_value(true));
    }, "text"_a, nb::kw_only(), "default_scheme"_a = "https",
       nb::sig("def parse_request_text(text: str, *, default_scheme: str = 'https') -> dict"),
       "A curl command or raw HTTP request, told apart by its first line, with `input_format`.");

    // The namespace is read by attribute, so any object with curl, request_file and curl_file
    // attributes works. Missing attributes count as not given.
    m.def("_read_request_text", [](nb::handle args) { return py_text(read_request_text(args)); },
       "args"_a, nb::sig("def _read_request_text(args: argparse.Namespace) -> str"),
       "The request text of --curl, --request-file, --curl-file or standard input ('' when none).");
}

// Which headers and cookies are kept, and how the summary masks them.
void bind_auth_material(nb::module_& m) {
    m.def("_is_protocol_managed_header", [](nb::handle name) {
        // The name is passed through as given. Any stripping or case folding happens in the core.
        return dv::is_protocol_managed_header(arg_text(name, "name"));
    }, "name"_a, nb::sig("def _is_protocol_managed_header(name: str) -> bool"),
       "Whether the HTTP client sets this header itself (pseudo-headers, Host, Cookie, ...).");

    m.def("_is_auth_header", [](nb::handle name, nb::handle keep_accept) {
        // keep_accept is keyword-only with no default, so every caller must say whether Accept
        // survives.
        return dv::is_auth_header(arg_text(name, "name"), arg_bool(keep_accept, "keep_accept"));
    }, "name"_a, nb::kw_only(), "keep_accept"_a,
       nb::sig("def _is_auth_header(name: str, *, keep_accept: bool) -> bool"),
       "Whether --auth-only keeps this header.");

    m.def("filter_auth_material", [](nb::handle headers, nb::handle cookie_values, nb::handle preserve, nb::handle keep_accept) {
        // Headers arrive as ordered pairs and cookie_values as a list of str, so repeated header
        // names reach the filter unmerged.
        return obj(dv::filter_auth_material(pairs_arg(headers, "headers"), text_list(cookie_values, "cookie_values"),
                                            arg_bool(preserve, "preserve_request_headers"),
                                            arg_bool(keep_accept, "keep_accept"))
                       .to_value());
    }, nb::kw_only(), "headers"_a, "cookie_values"_a, "preserve_request_headers"_a = true, "keep_accept"_a = false,
       nb::sig("def filter_auth_material(*, headers: list[tuple[str, str]], cookie_values: list[str], "
               "preserve_request_headers: bool = True, keep_accept: bool = False) -> dict"),
       "The AuthMaterial (headers, cookies, dropped_headers) to replay.");

    m.def("_mask_value", [](nb::handle name, nb::handle value) {
        // The header or cookie name is passed along with the value, so the mask can depend on it.
        return py_text(dv::mask_value(arg_text(name, "name"), arg_text(value, "value")));
    }, "name"_a, "value"_a, nb::sig("def _mask_value(name: str, value: str) -> str"),
       "A header or cookie value as the summary shows it.");
}

// env.yaml, the env.local.yaml overlay and the summary.
void bind_overlay(nb::module_& m) {
    m.def("_load_yaml_file", [](nb::handle path) {
        // The path is converted while the GIL is held. Only the file read below runs without it.
        const auto p = arg_fs_path(path, "path");
        Value v;
        {
            zorvat::bind::gil_release release;
            // The core read runs with the GIL released, so other Python threads can proceed during
            // disk access.
            v = dv::load_yaml_file(p);
        }
        // The Python dict is built after `release` has gone out of scope, when the GIL is held
        // again.
        return obj(v);
    }, "path"_a, nb::sig("def _load_yaml_file(path: str | os.PathLike) -> dict"),
       "The mapping of a YAML file; {} when it is missing or empty.");

    m.def("_extract_base_url", [](nb::handle path) {
        const auto p = arg_fs_path(path, "path");
        std::string base;
        {
            zorvat::bind::gil_release release;
            // Runs without the GIL, like the YAML load above. The result is only turned into a str
            // after the GIL is reacquired.
            base = dv::extract_base_url(p);
        }
        return py_text(base);
    }, "path"_a, nb::sig("def _extract_base_url(path: str | os.PathLike) -> str"),
       "base_url of a YAML file without trailing '/'; '' when it has none.");

    m.def("build_overlay_payload", [](nb::handle headers, nb::handle cookies, nb::handle ttl, nb::handle current, nb::handle url) {
        // A None base URL or curl URL is passed to the core as ''.
        const auto cur = arg_opt_text(current, "current_base_url");
        const auto u = arg_opt_text(url, "curl_url");
        // ttl_seconds reaches the core as a generic Value, with no int check here.
        dv::Overlay o = dv::build_overlay_payload(arg_dict_value(headers, "headers"), arg_dict_value(cookies, "cookies"), from_py(ttl),
                                                  cur.value_or(""), u.value_or(""));
        // Returns a two-tuple: the payload dict, and the warning text or None.
        return nb::make_tuple(obj(o.payload), o.warning ? nb::object(py_text(*o.warning)) : nb::none());
    }, nb::kw_only(), "headers"_a, "cookies"_a, "ttl_seconds"_a, "current_base_url"_a.none(), "curl_url"_a.none(),
       nb::sig("def build_overlay_payload(*, headers: dict[str, str], cookies: dict[str, str], ttl_seconds: int, "
               "current_base_url: str, curl_url: str) -> tuple[dict, str | None]"),
       "The OverlayPayload and the base-URL mismatch warning (None when there is none).");

    m.def("write_overlay", [](nb::handle path, nb::handle payload) {
        const auto p = arg_fs_path(path, "path");
        // The payload is converted to a core Value before the GIL is released. The release then
        // lasts until return and covers the whole write.
        const Value data = arg_dict_value(payload, "payload");
        zorvat::bind::gil_release release;
        dv::write_overlay(p, data);
    }, "path"_a, "payload"_a, nb::sig("def write_overlay(path: str | os.PathLike, payload: dict) -> None"),
       "Writes the overlay as YAML, replacing the file whole.");

    m.def("_print_summary", [](nb::handle output_path, nb::handle input_format, nb::handle curl_url, nb::handle headers,
                               nb::handle cookies, nb::handle dropped, nb::handle warning) {
        dv::Summary s;
        // str() is applied first, so an os.PathLike output path is accepted.
        s.output_path = arg_text(nb::str(output_path), "output_path");
        s.input_format = arg_opt_text(input_format, "input_format");
        // A None curl_url is passed to the summary as ''.
        s.curl_url = arg_opt_text(curl_url, "curl_url").value_or("");
        s.headers = arg_dict_value(headers, "headers");
        s.cookies = arg_dict_value(cookies, "cookies");
        s.dropped_headers = text_list(dropped, "dropped_headers");
        s.warning = arg_opt_text(warning, "warning");
        // The two streams are built for the print and go out of scope when this call returns.
        PyOStream out("stdout"), err("stderr");
        dv::print_summary(s, out, err);
    }, nb::kw_only(), "output_path"_a, "input_format"_a.none(), "curl_url"_a.none(), "headers"_a, "cookies"_a,
       "dropped_headers"_a, "warning"_a.none(),
       nb::sig("def _print_summary(*, output_path: str | os.PathLike, input_format: str | None, curl_url: str, "
               "headers: dict[str, str], cookies: dict[str, str], dropped_headers: list[str], "
               "warning: str | None) -> None"),
       "Prints the masked summary (the warning on standard error).");
}

// The command entry of `zorvat auth-import`.
void bind_main(nb::module_& m) {
    m.def("main", []() {
        // Stdio is configured before argument parsing, so parser messages use the reconfigured
        // streams too.
        call_module_function(stdio_module(), "configure_utf8_stdio");
        // The namespace comes from the parser built from the core's own command-line description.
        nb::object ns = parse_namespace(parser_of(dv::auth_import_command_line()));
        dv::CommandOptions o;
        // The request text is read here, with the GIL held, before the command runs released.
        o.request_text = read_request_text(ns);
        // --url is optional. When given, its raw bytes go through argument_text with the flag name
        // for messages.
        if (auto url = arg_bytes(ns.attr("url"), "url")) o.url = dv::argument_text(std::move(*url), "--url");
        o.cookies = list_attr(ns, "cookie", "--cookie");
        o.headers = list_attr(ns, "header", "--header");
        o.output = arg_path(ns.attr("output"), "output");
        o.request_scheme = arg_text(ns.attr("request_scheme"), "request_scheme");
        // The TTL reaches the options as a generic Value.
        o.token_ttl_seconds = from_py(ns.attr("token_ttl_seconds"));
        o.auth_only = nb::cast<bool>(ns.attr("auth_only"));
        o.keep_accept = nb::cast<bool>(ns.attr("keep_accept"));
        bool written = false;
        // `written` lives in this frame and is not part of `o`, so moving `o` below leaves the
        // pointer valid. The catch reads this flag.
        o.written = &written;
        int status = 0;
        try {
            // The command's status is taken from with_command_errors; it stays 0 if an exception
            // skips this assignment.
            status = with_command_errors([&] {
                // A Ctrl+C after its write does not turn it into "interrupted" (C36).
                return run_command_released([&] {
                    PyOStream out("stdout"), err("stderr");
                    return dv::run_auth_import(std::move(o), out, err);
                });
            });
        } catch (nb::python_error& e) {
            // Once env.local.yaml is in place the import's outcome stands: a
            // Ctrl+C that cut its summary short (output lost to a full pipe,
            // which makes other work "interrupted") ends it with status 0,
            // as a completed write ends every other writer.
            if (!written || !e.matches(PyExc_KeyboardInterrupt)) throw;
            // restore() makes the exception the pending Python error again, and the clear then
            // discards it. Control then falls through to exit with status 0, which was never
            // reassigned.
            e.restore();
            PyErr_Clear();
        }
        // The command always ends the process, with status 0 too.
        raise_system_exit(status);
    }, nb::sig("def main() -> typing.NoReturn"), "Runs `zorvat auth-import` on sys.argv[1:] and ends the process with its status.");
}

}  // namespace

NB_MODULE(drovik, m) {
    // `set_up` stays alive for the rest of this initialiser.
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
    // Imported at load, so a missing zorvat.common.stdio fails this module's import rather than a
    // later main call.
    nb::module_::import_("zorvat.common.stdio");
    m.doc() = "Auth import: headers and cookies of a pasted curl command or raw HTTP request, "
              "filtered to session material and written as the env.local.yaml overlay.";

    // Constants are set first, then each group of functions. No bound function runs during module
    // load.
    init_constants(m);
    bind_curl_commands(m);
    bind_request_input(m);
    bind_auth_material(m);
    bind_overlay(m);
    bind_main(m);
}
