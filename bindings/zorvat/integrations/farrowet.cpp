// zorvat.integrations.farrowet: the push of the Vantrel rows to a Vantrel
// server (search, then update or create; dry run unless --apply).
#include "../analyzer/plinvo_scripts.hpp"
#include "support/interrupt.hpp"
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/project_dir.hpp"
#include "zorvat/base/http.hpp"
#include "zorvat/integrations/farrowet.hpp"

#include <nanobind/stl/optional.h>

namespace nb = nanobind;
namespace fw = zorvat::farrowet;
using zorvat::Value;
using namespace zorvat::bind;

namespace {

// A time-out in seconds: any real number.
double timeout_arg(nb::handle h) { return arg_float(h, "timeout"); }

// The update path: the host's text-template rules (doubled braces, format
// specifications, field access), with the found case's `id` defaulting to the
// empty text; each filled placeholder is URL-encoded, so a value holding "/",
// "?" or "#" stays one path segment.
// string.Formatter, loaded with the module: the path is filled from core work.
PyObject* g_formatter = nullptr;

// The template is split by Formatter.parse into (literal, field, spec, conversion) pieces;
// literals are copied as they are, while each field is looked up in the mapping, converted,
// formatted with its own spec and then percent-encoded. For example, "/cases/{id}" with a found
// case whose id is "a/b" keeps "/cases/" and appends the encoded "a/b", so the result still has
// one segment after "cases".
std::string fill_update_path(const std::string& tmpl, const Value& found) {
    // Takes the GIL because this is called from the core push, which the bindings below run
    // through run_released, gil_release or run_command_released.
    zorvat::bind::gil_acquire gil;
    nb::dict mapping = nb::borrow<nb::dict>(to_py(found));
    // found is const and stays unchanged; only this mapping gains the empty id, so "{id}" fills as
    // empty instead of failing on a missing key.
    if (!mapping.contains("id")) mapping["id"] = nb::str("");
    // string.Formatter is Python code: each step through call_host (C32).
    nb::object formatter = call_host_args(loaded_host_object(g_formatter, "string.Formatter"));
    nb::tuple no_args;
    std::string out;
    // list() drains the parse generator first, so a malformed template raises before any field is
    // looked up or converted.
    nb::object pieces = call_host(nb::handle((PyObject*)&PyList_Type),
                                  nb::make_tuple(call_host_args(formatter.attr("parse"), py_str(tmpl))));
    for (nb::handle piece : pieces) {
        nb::tuple t = nb::borrow<nb::tuple>(piece);
        // The literal part is not encoded, so slashes written in the template itself stay path
        // separators.
        out += nb::cast<std::string>(t[0]);
        // A piece with no field is the literal tail after the last placeholder.
        if (t[1].is_none()) continue;
        const std::string field = nb::cast<std::string>(t[1]);
        if (field.empty()) {
            // As str.format_map: a mapping has no positional fields.
            PyErr_SetString(PyExc_ValueError, "Format string contains positional fields");
            throw nb::python_error();
        }
        // get_field receives no positional arguments and the mapping as keyword arguments; element
        // 0 is the value, and the second element is not used.
        nb::object value = call_host_args(formatter.attr("get_field"), t[1], no_args, mapping)[0];
        value = call_host_args(formatter.attr("convert_field"), value, t[3]);
        // The spec is itself formatted from the same mapping, so a nested placeholder such as the
        // width in "{id:>{w}}" is filled before the value is formatted.
        nb::object spec = call_host_args(formatter.attr("vformat"), t[2], no_args, mapping);
        std::string text = nb::cast<std::string>(call_host_args(formatter.attr("format_field"), value, spec));
        out += zorvat::http::percent_encode(text);
    }
    return out;
}

// Bundles the host-side callbacks the core push needs; it is built anew for each entry point
// below, after the module has loaded the scripts and the Formatter.
fw::Services services() {
    fw::Services s;
    s.fill_update_path = fill_update_path;
    s.script_functions = plinvo_scripts::script_functions();
    s.check_interrupt = interrupt_checker();  // the host's handlers run once the push stopped
    return s;
}

// Order matters: stdio is set to UTF-8 before anything is printed, and the command line is parsed
// and the project path resolved while the GIL is held, before the push runs inside
// run_command_released.
void push_main() {
    call_module_function(own_module(), "configure_utf8_stdio");
    const auto o = parse_command(fw::push_command_line());
    const std::string project = zorvat::plinvo::resolve_path(o.project_dir);
    fw::Services s = services();
    const int status = with_command_errors([&] {
        // Stops on Ctrl+C between requests (C37).
        return run_command_released([&] {
            // No project there is its own error, not "not configured" (C21).
            zorvat::project_dir::require(project, "--project-dir");
            // The output streams are created inside the run, so the push's own messages go to the
            // host's stdout and stderr.
            PyOStream out("stdout"), err("stderr");
            return fw::push(project, o.apply, o.external_id_key, o.timeout, s, out, err);
        });
    });
    // The status from the push or from the command error handling becomes the process exit; per
    // its signature, main never returns normally.
    raise_system_exit(status);
}

}  // namespace

// The scripts and the Formatter class are loaded at import, before any function can run, because
// fill_update_path reads g_formatter on every update.
NB_MODULE(farrowet, m) {
    const auto set_up = init_module(m);
    plinvo_scripts::load();
    host_object(g_formatter, "string", "Formatter");
    m.doc() = "Push of a generated project's Vantrel rows to a Vantrel test-management server over REST.";

    // These names are bound at import to the plinvo and stdio modules' own objects, so
    // zorvat.analyzer.plinvo is imported together with this module.
    nb::module_ plinvo = nb::module_::import_("zorvat.analyzer.plinvo");
    m.attr("_load_vantrel_config") = plinvo.attr("_load_vantrel_config");
    m.attr("build_vantrel_payload") = plinvo.attr("build_vantrel_payload");
    m.attr("configure_utf8_stdio") = nb::module_::import_("zorvat.common.stdio").attr("configure_utf8_stdio");
    // Exposed as a frozenset, so the sensitive header keys can only be tested for membership.
    m.attr("_SENSITIVE_HEADER_KEYS") = py_str_frozenset(fw::kSensitiveHeaderKeys);

    m.def("main", &push_main, nb::sig("def main() -> typing.NoReturn"),
          "The push command; ends the process with the push's exit status.");
    // Unlike main, a CommandError is not turned into a process exit: its message goes to stderr
    // and its status is returned, while any other exception still propagates.
    m.def(
        "push",
        [](nb::handle project_dir, nb::handle apply, nb::handle external_id_key, nb::handle timeout) {
            // All arguments are checked and converted before the push starts, so a bad argument
            // raises without any request being sent.
            std::string dir = arg_path(project_dir, "project_dir");
            const bool do_apply = arg_bool(apply, "apply");
            std::string key = arg_str(external_id_key, "external_id_key");
            const double t = timeout_arg(timeout);
            fw::Services s = services();
            return run_released([&] {  // stops on Ctrl+C between requests (C37)
                PyOStream out("stdout"), err("stderr");
                try {
                    return fw::push(dir, do_apply, key, t, s, out, err);
                } catch (const zorvat::CommandError& e) {
                    // Called as a function: the bare message and the status, as before.
                    err << e.what() << "\n";
                    return e.status;
                }
            });
        },
        nb::arg("project_dir").none(), nb::arg("apply").none() = false, nb::arg("external_id_key").none() = fw::kDefaultExternalIdKey,
        nb::arg("timeout").none() = fw::kDefaultTimeout,
        nb::sig("def push(project_dir: str | os.PathLike, apply: bool = False, external_id_key: str = 'number', "
                "timeout: float = 10.0) -> int"),
        "Push every Vantrel row (dry run unless `apply`); returns the exit status.");
    // The GIL is released only around the file load and taken back before the result is converted
    // to a dict.
    m.def(
        "_load_api_contract",
        [](nb::handle project_dir) {
            std::string dir = arg_path(project_dir, "project_dir");
            Value v;
            {
                zorvat::bind::gil_release release;
                v = fw::load_api_contract(dir);
            }
            return to_py(v);
        },
        nb::arg("project_dir").none(), nb::sig("def _load_api_contract(project_dir: str | os.PathLike) -> dict"));
    m.def("_resolve_headers", [](nb::handle c) { return to_py(fw::resolve_headers(arg_dict_value(c, "contract"))); },
          nb::arg("contract").none(), nb::sig("def _resolve_headers(contract: dict) -> dict"));
    m.def("_mask_headers", [](nb::handle h) { return to_py(fw::mask_headers(arg_dict_value(h, "headers"))); },
          nb::arg("headers").none(), nb::sig("def _mask_headers(headers: dict) -> dict"));
    m.def(
        "_map_row_to_payload",
        [](nb::handle row, nb::handle contract) {
            return to_py(fw::map_row_to_payload(arg_dict_value(row, "row"), arg_dict_value(contract, "contract")));
        },
        nb::arg("row").none(), nb::arg("contract").none(), nb::sig("def _map_row_to_payload(row: dict, contract: dict) -> dict"));
    // Arguments are converted while the GIL is held, with body read as optional; the status and
    // payload are turned into Python objects only once the GIL is back.
    m.def(
        "_send",
        [](nb::handle method, nb::handle url, nb::handle headers, nb::handle body, nb::handle timeout) {
            std::string mth = arg_str(method, "method");
            std::string u = arg_str(url, "url");
            Value h = arg_dict_value(headers, "headers");
            Value b = arg_opt_dict_value(body, "body");
            const double t = timeout_arg(timeout);
            fw::SendResult r;
            {
                zorvat::bind::gil_release release;
                r = fw::send(mth, u, h, b, t);
            }
            return nb::make_tuple(r.status, to_py(r.payload));
        },
        nb::arg("method").none(), nb::arg("url").none(), nb::arg("headers").none(), nb::arg("body").none(), nb::arg("timeout").none(),
        nb::sig("def _send(method: str, url: str, headers: dict, body: dict | None, timeout: float) -> tuple[int, object]"),
        "Send one request; returns the final status and the body's JSON value (else its text).");
    // Returns None when the core search finds nothing; as in push, the stdout stream is created
    // while the GIL is released.
    m.def(
        "_search_existing",
        [](nb::handle base_url, nb::handle contract, nb::handle headers, nb::handle external_id_key,
           nb::handle external_id_value, nb::handle timeout, nb::handle dry_run) {
            std::string base = arg_str(base_url, "base_url");
            Value c = arg_dict_value(contract, "contract");
            Value h = arg_dict_value(headers, "headers");
            std::string key = arg_str(external_id_key, "external_id_key");
            std::string value = arg_str(external_id_value, "external_id_value");
            const double t = timeout_arg(timeout);
            const bool dry = arg_bool(dry_run, "dry_run");
            std::optional<Value> found;
            {
                zorvat::bind::gil_release release;
                PyOStream out("stdout");
                found = fw::search_existing(base, c, h, key, value, t, dry, out);
            }
            return found ? to_py(*found) : nb::none();
        },
        nb::arg("base_url").none(), nb::arg("contract").none(), nb::arg("headers").none(), nb::arg("external_id_key").none(),
        nb::arg("external_id_value").none(), nb::arg("timeout").none(), nb::arg("dry_run").none(),
        nb::sig("def _search_existing(base_url: str, contract: dict, headers: dict, external_id_key: str, "
                "external_id_value: str, timeout: float, dry_run: bool) -> dict | None"));
    // The release lasts to the end of the lambda, so the returned status line is converted to a
    // str only after the GIL has been taken back.
    m.def(
        "_push_one",
        [](nb::handle row, nb::handle contract, nb::handle base_url, nb::handle headers, nb::handle external_id_key,
           nb::handle timeout, nb::handle dry_run) {
            Value r = arg_dict_value(row, "row");
            Value c = arg_dict_value(contract, "contract");
            std::string base = arg_str(base_url, "base_url");
            Value h = arg_dict_value(headers, "headers");
            std::string key = arg_str(external_id_key, "external_id_key");
            const double t = timeout_arg(timeout);
            const bool dry = arg_bool(dry_run, "dry_run");
            fw::Services s = services();
            zorvat::bind::gil_release release;
            PyOStream out("stdout");
            return fw::push_one(r, c, base, h, key, t, dry, s, out);
        },
        nb::arg("row").none(), nb::arg("contract").none(), nb::arg("base_url").none(), nb::arg("headers").none(), nb::arg("external_id_key").none(),
        nb::arg("timeout").none(), nb::arg("dry_run").none(),
        nb::sig("def _push_one(row: dict, contract: dict, base_url: str, headers: dict, external_id_key: str, "
                "timeout: float, dry_run: bool) -> str"),
        "Handle one row (search, then update or create) and return its status line.");
}
