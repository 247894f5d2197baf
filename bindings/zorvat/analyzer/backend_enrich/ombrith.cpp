// zorvat.analyzer.backend_enrich.ombrith: the error-code dictionary of a Java
// back end and the error codes of one controller endpoint.
//
// ErrorCodeEntry and ErrorCodeIndex are dataclass-like views (support/records.hpp);
// one entry object stands in both maps. by_code is a dict view with int keys.
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/records.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/ombrith_internal.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace ob = zorvat::ombrith;
namespace gd = zorvat::gildrow;
using namespace zorvat::bind;

using NameMap = zorvat::OrderedMap<ob::EntryPtr>;

namespace {

PyObject* g_endpoint_error_codes = nullptr;

nb::object key_int(const std::string& key) {
    return nb::steal(PyLong_FromString(key.c_str(), nullptr, 10));
}

ob::EntryPtr arg_entry(nb::handle h, const char* name) {
    if (!nb::isinstance<ob::ErrorCodeEntry>(h)) raise_arg_type(name, "ErrorCodeEntry", h);
    return nb::cast<ob::EntryPtr>(h);
}

nb::object py_name_map(const NameMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[py_str(e.key)] = nb::cast(*e.value);
    return out;
}

nb::dict code_dict(const ob::CodeMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[key_int(e.key)] = nb::cast(*e.value);
    return out;
}

nb::object py_code_map(const ob::CodeMap& m) { return code_dict(m); }

ob::CodeMap arg_code_map(nb::handle h, const char* = "by_code") {
    if (!PyDict_Check(h.ptr())) raise_arg_type("by_code", "dict", h);
    ob::CodeMap m;
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
        if (!PyLong_Check(k.ptr())) raise_arg_type("by_code", "dict with int keys", k);
        m.insert_or_assign(ob::code_key(arg_int(k, "by_code")), arg_entry(v, "by_code"));
    }
    return m;
}

NameMap arg_name_map(nb::handle h, const char* = "by_name") {
    if (!PyDict_Check(h.ptr())) raise_arg_type("by_name", "dict", h);
    NameMap m;
    for (auto [k, v] : nb::borrow<nb::dict>(h)) m.insert_or_assign(arg_str(k, "by_name"), arg_entry(v, "by_name"));
    return m;
}

void sync_all() { sync_records<ob::ErrorCodeIndex, gd::ClassRecord, gd::Gildrow>(); }

// The dictionary as Python last left it (with the records it reads).
const ob::ErrorCodeIndex& arg_index(nb::handle h, const char* name) {
    const ob::ErrorCodeIndex& i = arg_record<ob::ErrorCodeIndex>(h, name);
    sync_all();
    return i;
}

template <class T>
nb::object eq_or_not(const T& a, nb::handle b, bool want_equal) {
    if (!nb::isinstance<T>(b)) return nb::borrow(Py_NotImplemented);
    sync_all();
    return nb::bool_((a == nb::cast<const T&>(b)) == want_equal);
}

nb::str s8(const std::string& s) { return py_str(s); }

}  // namespace

NB_MODULE(ombrith, m) {
    init_module(m);
    // The class index's types and the lexing come from these two; loaded with this module.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    nb::module_::import_("zorvat.analyzer.backend_enrich.gildrow");
    m.doc() = "The business error codes of a Java back end: the error-code dictionary with its "
              "cache file, and the codes one controller endpoint can return.";

    m.attr("_NEW_ERRORCODE_RE") = py_pattern(ob::NEW_ERRORCODE_PATTERN);
    m.attr("_ENUM_ERRORCODE_RE") = py_pattern(ob::ENUM_ERRORCODE_PATTERN);
    m.attr("_THROW_EXCEPTION_RE") = py_pattern(ob::THROW_EXCEPTION_PATTERN);
    m.attr("_SERVICE_CALL_RE") = py_pattern(ob::SERVICE_CALL_PATTERN);
    m.attr("_SERVICE_FIELD_RE") = py_pattern(ob::SERVICE_FIELD_PATTERN);
    m.attr("_FINAL_SERVICE_FIELD_RE") = py_pattern(ob::FINAL_SERVICE_FIELD_PATTERN);
    m.attr("_CACHE_SCHEMA") = py_str(ob::CACHE_SCHEMA);

    nb::list fields;
    for (const char* f : {"resolved_entries", "unresolved_names", "warnings"}) fields.append(nb::str(f));
    nb::object codes_cls = nb::module_::import_("collections").attr("namedtuple")(
        "EndpointErrorCodes", fields, nb::arg("module") = m.attr("__name__"));
    m.attr("EndpointErrorCodes") = codes_cls;
    g_endpoint_error_codes = codes_cls.release().ptr();

    // ---- value classes -------------------------------------------------------------
    nb::class_<ob::ErrorCodeEntry> entry(m, "ErrorCodeEntry", "One declared error code.");
    entry.def("__init__", [](ob::ErrorCodeEntry* self, nb::handle name, nb::handle code, nb::handle message,
                             nb::handle file, nb::handle fqn) {
             ob::ErrorCodeEntry e{arg_str(name, "name"), arg_int(code, "code"), arg_str(message, "message"),
                                  arg_text(file, "file"), arg_str(fqn, "fqn")};
             new (self) ob::ErrorCodeEntry(std::move(e));
         }, nb::arg("name").none(), nb::arg("code").none(), nb::arg("message").none(), nb::arg("file").none(), nb::arg("fqn").none(),
         nb::sig("def __init__(self, name: str, code: int, message: str, file: str, fqn: str) -> None"))
        .def_prop_rw("name", [](const ob::ErrorCodeEntry& e) { return e.name; },
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.name = arg_str(v, "name"); })
        .def_prop_rw("code", [](const ob::ErrorCodeEntry& e) { return e.code; },
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.code = arg_int(v, "code"); })
        .def_prop_rw("message", [](const ob::ErrorCodeEntry& e) { return e.message; },
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.message = arg_str(v, "message"); })
        .def_prop_rw("file", [](const ob::ErrorCodeEntry& e) { return py_text(e.file); },
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.file = arg_text(v, "file"); })
        .def_prop_rw("fqn", [](const ob::ErrorCodeEntry& e) { return e.fqn; },
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.fqn = arg_str(v, "fqn"); })
        .def("__eq__", [](const ob::ErrorCodeEntry& a, nb::handle b) { return eq_or_not(a, b, true); }, nb::arg("other").none())
        .def("__ne__", [](const ob::ErrorCodeEntry& a, nb::handle b) { return eq_or_not(a, b, false); }, nb::arg("other").none())
        .def("__repr__", [](const ob::ErrorCodeEntry& e) {
            return dataclass_repr("ErrorCodeEntry", {{"name", s8(e.name)}, {"code", nb::int_(e.code)},
                                                     {"message", s8(e.message)}, {"file", s8(e.file)},
                                                     {"fqn", s8(e.fqn)}});
        });
    entry.attr("__hash__") = nb::none();

    nb::class_<ob::ErrorCodeIndex> idx(m, "ErrorCodeIndex", "The error-code dictionary: entries by name and by code.");
    static const FieldOps* by_name_ops = nullptr;
    static const FieldOps* by_code_ops = nullptr;
    idx.def("__init__", [](nb::pointer_and_handle<ob::ErrorCodeIndex> self, nb::handle by_name, nb::handle by_code) {
           ob::ErrorCodeIndex i;
           if (!by_name.is_none()) i.by_name = arg_name_map(by_name);
           if (!by_code.is_none()) i.by_code = arg_code_map(by_code);
           new (self.p) ob::ErrorCodeIndex(std::move(i));
           keep_given(self.h, by_name_ops, by_name);
           keep_given(self.h, by_code_ops, by_code);
       }, nb::arg("by_name").none() = nb::none(), nb::arg("by_code").none() = nb::none(),
       nb::sig("def __init__(self, by_name: dict[str, ErrorCodeEntry] = <factory>, "
               "by_code: dict[int, ErrorCodeEntry] = <factory>) -> None"))
        .def("__eq__", [](const ob::ErrorCodeIndex& a, nb::handle b) { return eq_or_not(a, b, true); }, nb::arg("other").none())
        .def("__ne__", [](const ob::ErrorCodeIndex& a, nb::handle b) { return eq_or_not(a, b, false); }, nb::arg("other").none())
        .def("__repr__", [](nb::handle self) {
            return dataclass_repr("ErrorCodeIndex", {{"by_name", self.attr("by_name")}, {"by_code", self.attr("by_code")}});
        });
    // A map assigned whole is the index now: the declarations behind the old one no longer apply.
    auto drop_declarations = +[](ob::ErrorCodeIndex& i) { i.declarations.clear(); };
    by_name_ops = &def_container_field<ob::ErrorCodeIndex, NameMap>(idx, "by_name", "dict[str, ErrorCodeEntry]", &ob::ErrorCodeIndex::by_name, py_name_map,
                                                     arg_name_map, drop_declarations);
    by_code_ops = &def_container_field<ob::ErrorCodeIndex, ob::CodeMap>(idx, "by_code", "dict[int, ErrorCodeEntry]", &ob::ErrorCodeIndex::by_code, py_code_map,
                                                         arg_code_map, drop_declarations);
    idx.attr("__hash__") = nb::none();

    // ---- the dictionary --------------------------------------------------------------
    m.def("build_error_code_index", [](nb::handle backend_repo, nb::handle module_roots) {
        std::filesystem::path root = arg_fs_path(backend_repo, "backend_repo");
        auto roots = arg_module_roots(module_roots);
        auto checker = interrupt_checker();
        ob::BuildResult r = run_released([&] { return ob::build_error_code_index(root, roots, checker); });
        nb::object warn = nb::module_::import_("warnings").attr("warn");
        // From a C function the innermost Python frame is the caller's: the default level names it.
        for (const auto& w : r.warnings) warn(py_str(w));
        return r.index;
    }, nb::arg("backend_repo").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def build_error_code_index(backend_repo: str | os.PathLike, "
               "module_roots: collections.abc.Sequence[str | os.PathLike] | None = None) -> ErrorCodeIndex"),
       "Every error-code constant of the repository, by name and by code (the first declaration of each wins). "
       "A module root leading outside the repository is skipped with a warning.");

    m.def("save_error_dict", [](nb::handle index, nb::handle cache_path) {
        const ob::ErrorCodeIndex& i = arg_index(index, "index");
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        run_released([&] { ob::save_error_dict(i, p); });
    }, nb::arg("index").none(), nb::arg("cache_path").none(),
       nb::sig("def save_error_dict(index: ErrorCodeIndex, cache_path: str | os.PathLike) -> None"),
       "Writes the dictionary to its cache file \"error_code_dict/1\".");

    m.def("load_error_dict", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        auto index = run_released([&] { return ob::load_error_dict(p); });
        if (!index) return nb::none();
        return nb::cast(std::move(*index));
    }, nb::arg("cache_path").none(), nb::sig("def load_error_dict(cache_path: str | os.PathLike) -> ErrorCodeIndex | None"),
       "The dictionary stored in a cache file; None when there is no usable one.");

    m.def("_file_fqn_prefix", [](nb::handle text, nb::handle java_file) {
        return ob::file_fqn_prefix(arg_text32(text, "text"), arg_path(java_file, "java_file"));
    }, nb::arg("text").none(), nb::arg("java_file").none(),
       nb::sig("def _file_fqn_prefix(text: str, java_file: str | os.PathLike) -> str"),
       "The package and the file name without extension, joined by \".\".");

    m.def("_decode_string_escapes", [](nb::handle raw) { return ob::decode_string_escapes(arg_str(raw, "raw")); },
          nb::arg("raw").none(), nb::sig("def _decode_string_escapes(raw: str) -> str"),
          "A message from its literal's content: \\n \\t \\r \\\" and \\\\ decoded left to right.");

    // ---- the codes of one endpoint ---------------------------------------------------
    m.def("collect_endpoint_ombrith", [](nb::handle controller_record, nb::handle method_name, nb::handle repo_root,
                                         nb::handle gildrow, nb::handle error_index) {
        const gd::ClassRecord& rec = arg_record<gd::ClassRecord>(controller_record, "controller_record");
        std::string method = arg_str(method_name, "method_name");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        const gd::Gildrow& g = arg_record<gd::Gildrow>(gildrow, "gildrow");
        const ob::ErrorCodeIndex& index = arg_index(error_index, "error_index");
        ob::EndpointErrorCodes r = run_released([&] { return ob::collect_endpoint_ombrith(rec, method, root, g, index); });
        nb::list resolved;
        for (const auto& e : r.resolved_entries) resolved.append(nb::cast(e));
        return nb::handle(g_endpoint_error_codes)(resolved, py_str_list(r.unresolved_names), py_str_list(r.warnings));
    }, nb::arg("controller_record").none(), nb::arg("method_name").none(), nb::arg("repo_root").none(), nb::arg("gildrow").none(),
       nb::arg("error_index").none(),
       nb::sig("def collect_endpoint_ombrith(controller_record: ClassRecord, method_name: str, "
               "repo_root: str | os.PathLike, gildrow: Gildrow, error_index: ErrorCodeIndex) -> EndpointErrorCodes"),
       "The error codes thrown in a controller method and in the service methods it calls, one hop deep: "
       "(resolved_entries, unresolved_names, warnings).");

    m.def("_find_method_body", [](nb::handle text, nb::handle method_name) {
        return py_opt_str32(ob::find_method_body(arg_text32(text, "text"), arg_text32(method_name, "method_name")));
    }, nb::arg("text").none(), nb::arg("method_name").none(),
       nb::sig("def _find_method_body(text: str, method_name: str) -> str | None"),
       "The text between the braces of the first body declared for the method.");

    m.def("_collect_service_fields", [](nb::handle controller_text) {
        nb::dict out;
        for (const auto& e : ob::collect_service_fields(arg_text32(controller_text, "controller_text")))
            out[s8(e.key)] = s8(*e.value);
        return out;
    }, nb::arg("controller_text").none(), nb::sig("def _collect_service_fields(controller_text: str) -> dict[str, str]"),
       "Field name to service type of the controller's injected service fields.");

    m.def("_find_service_impl", [](nb::handle service_simple, nb::handle gildrow) -> nb::object {
        std::string name = arg_str(service_simple, "service_simple");
        const gd::Gildrow& g = arg_record<gd::Gildrow>(gildrow, "gildrow");
        sync_all();
        gd::ClassRecordPtr rec = ob::find_service_impl(name, g);
        return rec ? nb::cast(rec) : nb::none();
    }, nb::arg("service_simple").none(), nb::arg("gildrow").none(),
       nb::sig("def _find_service_impl(service_simple: str, gildrow: Gildrow) -> ClassRecord | None"),
       "The class that serves a service type: its Impl class, else the type itself when it is a class.");
}
