// zorvat.analyzer.backend_enrich.mardeck: the endpoint index of a Spring back end.
//
// ControllerEndpoint, PathParam and RequestBodyInfo are the core's structs bound
// as dataclass-like value classes (support/records.hpp): list fields and nested
// records are the record's own Python objects, so what a later step reads sees
// a change.
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/refused_roots.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/base/text.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <exception>

namespace nb = nanobind;
namespace md = zorvat::mardeck;
namespace os = zorvat::ostrel;
using namespace zorvat::bind;

using StrList = std::vector<std::string>;

namespace {

// The ParsedParam namedtuple class, made in init_tables. Its reference is released into this raw
// pointer, which keeps the class alive for as long as the module is loaded, and _parse_param calls
// it to build its results.
PyObject* g_parsed_param = nullptr;
// Set by bind_RequestBodyInfo. The __init__ of RequestBodyInfo passes it to keep_given together
// with the validation_groups argument.
const FieldOps* g_validation_groups = nullptr;
// Set by bind_ControllerEndpoint and passed to keep_given with the path_params argument of
// ControllerEndpoint.__init__.
const FieldOps* g_path_params = nullptr;
// Set by bind_ControllerEndpoint and passed to keep_given with the warnings argument of
// ControllerEndpoint.__init__.
const FieldOps* g_warnings = nullptr;

// Texts decoded from Java literals may hold a lone surrogate (a "\uD800"
// escape): they come out as the host keeps it, never as a conversion error.
nb::str s8(const std::string& s) { return py_text(s); }

// Accepts a list or a tuple. Each element must be a PathParam or a type error is raised naming
// that element, and each one is stored as a snapshot_ptr of the Python object. For example,
// [PathParam("id", "Long", 0)] gives a one-entry list.
md::PathParamList arg_path_params(nb::handle h, const char* = "path_params") {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type("path_params", "list", h);
    md::PathParamList out;
    for (nb::handle e : h) {
        if (!nb::isinstance<md::PathParam>(e)) raise_arg_type("path_params", "list of PathParam", e);
        out.push_back(snapshot_ptr<md::PathParam>(e));
    }
    return out;
}

// None maps to a null pointer, which is how an endpoint records "no request body". Any other value
// must be a RequestBodyInfo.
md::RequestBodyPtr arg_request_body(nb::handle h, const char* = "request_body") {
    if (h.is_none()) return nullptr;
    if (!nb::isinstance<md::RequestBodyInfo>(h)) raise_arg_type("request_body", "RequestBodyInfo or None", h);
    return snapshot_ptr<md::RequestBodyInfo>(h);
}

// Python receives a fresh RequestBodyInfo copied from the stored one, not the stored pointer
// itself. A null pointer becomes None.
nb::object py_request_body_ptr(const md::RequestBodyPtr& b) {
    return b ? nb::cast(std::make_shared<md::RequestBodyInfo>(*b)) : nb::none();
}

// The endpoints as the core reads them: snapshots made with the GIL held.
std::vector<md::ControllerEndpoint> arg_endpoints(nb::handle h) {
    // Takes a list or tuple. Each element is type-checked and then snapshotted while the GIL is
    // held, so save_index can hand the core a vector that has no ties to Python.
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type("endpoints", "list", h);
    std::vector<md::ControllerEndpoint> out;
    for (nb::handle e : h) {
        arg_record<md::ControllerEndpoint>(e, "endpoints");
        out.push_back(snapshot<md::ControllerEndpoint>(e));
    }
    return out;
}

// The first two parts of each annotation hit (simple name, raw arguments).
std::vector<os::AnnotationHit> arg_hits(nb::handle h) {
    // Reads only e[0] and e[1] of each element, so a longer tuple has its extra parts ignored. The
    // last two fields of AnnotationHit are set to 0.
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type("method_anns", "list", h);
    std::vector<os::AnnotationHit> out;
    for (nb::handle e : h) {
        nb::object name = e[0], args = e[1];
        out.push_back(os::AnnotationHit{arg_text32(name, "method_anns"), arg_text32(args, "method_anns"), 0, 0});
    }
    return out;
}

// Only a Python int is accepted. The value is read with saturation and any negative result is
// clamped to 0, so -5 becomes index 0.
std::size_t arg_index(nb::handle h, const char* name) {
    if (!PyLong_Check(h.ptr())) raise_arg_type(name, "int", h);
    std::int64_t v = arg_int_saturating(h, name);
    return v < 0 ? 0 : static_cast<std::size_t>(v);
}

nb::object py_endpoint(md::ControllerEndpoint&& e) { return nb::cast(std::move(e)); }

// Each endpoint is moved into its Python object, which leaves the vector's elements moved-from.
// Callers pass a temporary vector they do not read again.
nb::list py_endpoints(std::vector<md::ControllerEndpoint>&& eps) {
    nb::list out;
    for (auto& e : eps) out.append(py_endpoint(std::move(e)));
    return out;
}

// _scan_file's lazy form: the endpoints made before an error, then the error.
struct EndpointIter {
    // The endpoints scan_file appended before it returned or threw, yielded in order.
    std::vector<md::ControllerEndpoint> items;
    // The index of the next item __next__ hands out.
    std::size_t next = 0;
    // What scan_file threw, if anything. It is raised once, after all the items have been yielded.
    std::exception_ptr error;
};

// The optional form of py_request_body_ptr: an empty optional gives None, and otherwise Python
// gets a new shared copy.
nb::object py_request_body(const std::optional<md::RequestBodyInfo>& b) {
    if (!b) return nb::none();
    return nb::cast(std::make_shared<md::RequestBodyInfo>(*b));
}

// Field names, in order, for the dataclass-style methods of PathParam.
constexpr std::initializer_list<const char*> kPathParamFields = {"name", "java_type", "position"};
// Field names, in order, for the dataclass-style methods of RequestBodyInfo.
constexpr std::initializer_list<const char*> kRequestBodyFields = {"type_name", "raw_type", "validation_groups"};
// Field names, in order, for the dataclass-style methods of ControllerEndpoint. They follow the
// order of the __init__ parameters.
constexpr std::initializer_list<const char*> kEndpointFields = {
    "http_method", "path_template", "position_key", "file", "class_name", "java_method", "permission",
    "operation_summary", "class_tag", "path_params", "request_body", "return_type_raw", "package", "warnings"};

}  // namespace

namespace {

// Publishes the core's annotation tables and patterns as module attributes. In the mapping table,
// an annotation whose method is empty is published with the value None.
void init_tables(nb::module_& m) {
    nb::dict mapping;
    for (const auto& a : md::HTTP_MAPPING_ANNOTATIONS)
        mapping[py_str(a.name)] = a.method.empty() ? nb::none() : nb::object(py_str(a.method));
    m.attr("_HTTP_MAPPING_ANNOTATIONS") = mapping;
    m.attr("_PERMISSION_ANNOTATIONS") = py_str_frozenset(md::PERMISSION_ANNOTATIONS);
    m.attr("_OPERATION_ANNOTATIONS") = py_str_frozenset(md::OPERATION_ANNOTATIONS);
    m.attr("_TAG_ANNOTATIONS") = py_str_frozenset(md::TAG_ANNOTATIONS);
    m.attr("_PATHVAR_ANNOTATIONS") = py_str_frozenset(md::PATHVAR_ANNOTATIONS);
    m.attr("_REQUESTBODY_ANNOTATIONS") = py_str_frozenset(md::REQUESTBODY_ANNOTATIONS);
    m.attr("_VALIDATED_ANNOTATIONS") = py_str_frozenset(md::VALIDATED_ANNOTATIONS);
    m.attr("_PLACEHOLDER_RE") = py_pattern(md::PLACEHOLDER_PATTERN);
    m.attr("_METHOD_NAME_RE") = py_pattern(md::METHOD_NAME_PATTERN);
    m.attr("_ANNOTATION_PARAM_RE") = py_pattern(md::ANNOTATION_PARAM_PATTERN);
    m.attr("_CACHE_SCHEMA") = py_str(md::CACHE_SCHEMA);

    // Must run before _parse_param is ever called, because that function calls g_parsed_param.
    g_parsed_param = make_namedtuple(m, "ParsedParam", {"annotations", "type", "name"}).release().ptr();
}

void bind_PathParam(nb::module_& m) {
    nb::class_<md::PathParam> pp(m, "PathParam", nb::dynamic_attr(), "One path variable of a controller method.");
    // All three arguments are required. Each is converted before placement new, so an argument of
    // the wrong type leaves the object unbuilt.
    pp.def("__init__", [](md::PathParam* self, nb::handle name, nb::handle java_type, nb::handle position) {
          md::PathParam p{arg_str(name, "name"), arg_str(java_type, "java_type"), arg_int(position, "position")};
          new (self) md::PathParam(std::move(p));
      }, nb::arg("name").none(), nb::arg("java_type").none(), nb::arg("position").none(),
      nb::sig("def __init__(self, name: str, java_type: str, position: int) -> None"))
        .def_prop_rw("name", [](const md::PathParam& p) { return p.name; },
                     [](md::PathParam& p, nb::handle v) { p.name = arg_str(v, "name"); })
        .def_prop_rw("java_type", [](const md::PathParam& p) { return p.java_type; },
                     [](md::PathParam& p, nb::handle v) { p.java_type = arg_str(v, "java_type"); })
        .def_prop_rw("position", [](const md::PathParam& p) { return p.position; },
                     [](md::PathParam& p, nb::handle v) { p.position = arg_int(v, "position"); });
    // PathParam has no container fields, so this class has neither keep_given calls nor FieldOps.
    add_dataclass_methods(pp, "PathParam", kPathParamFields);
}

void bind_RequestBodyInfo(nb::module_& m) {
    nb::class_<md::RequestBodyInfo> rb(m, "RequestBodyInfo", nb::dynamic_attr(), "The request-body parameter of a controller method.");
    // validation_groups defaults to an empty list when it is None or omitted. keep_given runs
    // after construction, with the groups argument exactly as it was passed.
    rb.def("__init__", [](nb::pointer_and_handle<md::RequestBodyInfo> self, nb::handle type_name, nb::handle raw_type, nb::handle groups) {
          md::RequestBodyInfo b{arg_str(type_name, "type_name"), arg_str(raw_type, "raw_type"), {}};
          if (!groups.is_none()) b.validation_groups = arg_texts(groups, "validation_groups");
          new (self.p) md::RequestBodyInfo(std::move(b));
          keep_given(self.h, g_validation_groups, groups);
      }, nb::arg("type_name").none(), nb::arg("raw_type").none(), nb::arg("validation_groups").none() = nb::none(),
      nb::sig("def __init__(self, type_name: str, raw_type: str, validation_groups: list[str] = <factory>) -> None"))
        .def_prop_rw("type_name", [](const md::RequestBodyInfo& b) { return b.type_name; },
                     [](md::RequestBodyInfo& b, nb::handle v) { b.type_name = arg_str(v, "type_name"); })
        .def_prop_rw("raw_type", [](const md::RequestBodyInfo& b) { return b.raw_type; },
                     [](md::RequestBodyInfo& b, nb::handle v) { b.raw_type = arg_str(v, "raw_type"); });
    // Sets the pointer that __init__ later reads through keep_given. This holds because __init__
    // can only be called after module setup has finished.
    g_validation_groups = &def_container_field<md::RequestBodyInfo, StrList>(rb, "validation_groups", "list[str]", &md::RequestBodyInfo::validation_groups,
                                                      py_text_list, arg_texts);
    add_dataclass_methods(rb, "RequestBodyInfo", kRequestBodyFields);
}

void bind_ControllerEndpoint(nb::module_& m) {
    nb::class_<md::ControllerEndpoint> ep(m, "ControllerEndpoint", nb::dynamic_attr(),
                                          "One endpoint: one HTTP method and full path of one controller method.");
    // The six leading fields are required. permission, operation_summary and class_tag may be
    // None, and path_params, request_body and warnings default to empty or None. Every conversion
    // happens before the object is constructed.
    ep.def("__init__", [](nb::pointer_and_handle<md::ControllerEndpoint> self, nb::handle http_method, nb::handle path_template,
                          nb::handle position_key, nb::handle file, nb::handle class_name, nb::handle java_method,
                          nb::handle permission, nb::handle operation_summary, nb::handle class_tag,
                          nb::handle path_params, nb::handle request_body, nb::handle return_type_raw,
                          nb::handle package, nb::handle warnings) {
          md::ControllerEndpoint e;
          e.http_method = arg_str(http_method, "http_method");
          e.path_template = arg_text(path_template, "path_template");
          e.position_key = arg_text(position_key, "position_key");
          e.file = arg_text(file, "file");
          e.class_name = arg_str(class_name, "class_name");
          e.java_method = arg_str(java_method, "java_method");
          e.permission = arg_opt_str(permission, "permission");
          e.operation_summary = arg_opt_str(operation_summary, "operation_summary");
          e.class_tag = arg_opt_str(class_tag, "class_tag");
          // Omitting path_params, or passing None, leaves the list empty.
          if (!path_params.is_none()) e.path_params = arg_path_params(path_params);
          // Called unconditionally, because arg_request_body itself maps None to a null pointer.
          e.request_body = arg_request_body(request_body);
          e.return_type_raw = arg_str(return_type_raw, "return_type_raw");
          e.package = arg_str(package, "package");
          if (!warnings.is_none()) e.warnings = arg_texts(warnings, "warnings");
          new (self.p) md::ControllerEndpoint(std::move(e));
          // Both calls follow placement new, so they work on the finished object. request_body
          // gets no keep_given call.
          keep_given(self.h, g_path_params, path_params);
          keep_given(self.h, g_warnings, warnings);
      },
      nb::arg("http_method").none(), nb::arg("path_template").none(), nb::arg("position_key").none(), nb::arg("file").none(),
      nb::arg("class_name").none(), nb::arg("java_method").none(), nb::arg("permission").none() = nb::none(),
      nb::arg("operation_summary").none() = nb::none(), nb::arg("class_tag").none() = nb::none(),
      nb::arg("path_params").none() = nb::none(), nb::arg("request_body").none() = nb::none(),
      nb::arg("return_type_raw").none() = "", nb::arg("package").none() = "", nb::arg("warnings").none() = nb::none(),
      nb::sig("def __init__(self, http_method: str, path_template: str, position_key: str, file: str, "
              "class_name: str, java_method: str, permission: str | None = None, "
              "operation_summary: str | None = None, class_tag: str | None = None, "
              "path_params: list[PathParam] = <factory>, request_body: RequestBodyInfo | None = None, "
              "return_type_raw: str = '', package: str = '', warnings: list[str] = <factory>) -> None"));
// The getter returns through s8, so a lone surrogate in a field comes back as the host keeps it.
// The setter converts with arg_text.
#define MD_TEXT_FIELD(F)                                                                                   \
    ep.def_prop_rw(#F, [](const md::ControllerEndpoint& e) { return s8(e.F); },                            \
                   [](md::ControllerEndpoint& e, nb::handle v) { e.F = arg_text(v, #F); });
// Same as MD_TEXT_FIELD, except that the getter and setter go through the optional converters, so
// None can be read and written.
#define MD_OPT_TEXT_FIELD(F)                                                                               \
    ep.def_prop_rw(#F, [](const md::ControllerEndpoint& e) { return py_opt_text(e.F); },                      \
                   [](md::ControllerEndpoint& e, nb::handle v) {                                     \
                       e.F = arg_opt_text(v, #F);                                                          \
                   });
    MD_TEXT_FIELD(http_method)
    MD_TEXT_FIELD(path_template)
    MD_TEXT_FIELD(position_key)
    MD_TEXT_FIELD(file)
    MD_TEXT_FIELD(class_name)
    MD_TEXT_FIELD(java_method)
    MD_OPT_TEXT_FIELD(permission)
    MD_OPT_TEXT_FIELD(operation_summary)
    MD_OPT_TEXT_FIELD(class_tag)
    g_path_params = &def_container_field<md::ControllerEndpoint, md::PathParamList>(ep, "path_params", "list[PathParam]", &md::ControllerEndpoint::path_params,
                                                                   py_record_list<md::PathParamPtr>, arg_path_params);
    // The getter returns a new copy through py_request_body_ptr. The setter accepts either a
    // RequestBodyInfo or None.
    def_container_field<md::ControllerEndpoint, md::RequestBodyPtr>(ep, "request_body", "RequestBodyInfo | None",
                                                                   &md::ControllerEndpoint::request_body,
                                                                   py_request_body_ptr, arg_request_body);
    MD_TEXT_FIELD(return_type_raw)
    MD_TEXT_FIELD(package)
    g_warnings = &def_container_field<md::ControllerEndpoint, StrList>(ep, "warnings", "list[str]", &md::ControllerEndpoint::warnings, py_text_list,
                                                         arg_texts);
#undef MD_TEXT_FIELD
#undef MD_OPT_TEXT_FIELD
    add_dataclass_methods(ep, "ControllerEndpoint", kEndpointFields);
}

// __iter__ returns the object itself. __next__ moves out each stored endpoint once. After the last
// one, it rethrows any saved error and clears it, so the next call raises StopIteration. For
// example, 2 items and an error give two endpoints, then the error, then StopIteration.
void bind_EndpointIter(nb::module_& m) {
    nb::class_<EndpointIter>(m, "_EndpointIter")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](EndpointIter& it) -> nb::object {
            // The item is moved out and the index advanced in one step, so no endpoint is ever
            // yielded twice.
            if (it.next < it.items.size()) return py_endpoint(std::move(it.items[it.next++]));
            if (it.error) {
                std::exception_ptr e = it.error;
                // Clearing the error before rethrowing it means a caller that catches the error
                // and calls next() again gets StopIteration, not the same error a second time.
                it.error = nullptr;
                std::rethrow_exception(e);
            }
            throw nb::stop_iteration();
        });
}

void init_index_file(nb::module_& m) {
    m.def("to_position_key", [](nb::handle path) { return md::to_position_key(arg_str(path, "path")); },
          nb::arg("path").none(), nb::sig("def to_position_key(path: str) -> str"),
          "The path with every {placeholder} as {*}, one leading \"/\" and no trailing \"/\".");

    // The endpoints and path are snapshotted and converted while the GIL is held. Only the write
    // runs with it released.
    m.def("save_index", [](nb::handle endpoints, nb::handle cache_path) {
        std::vector<md::ControllerEndpoint> eps = arg_endpoints(endpoints);
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        run_released([&] { md::save_index(eps, p); });
    }, nb::arg("endpoints").none(), nb::arg("cache_path").none(),
       nb::sig("def save_index(endpoints: list[ControllerEndpoint], cache_path: str | os.PathLike) -> None"),
       "Writes the endpoints to the index file \"mardeck/2\".");

    m.def("load_index", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        // The GIL is released only for the core read. An empty result becomes None, and the
        // endpoints become Python objects after the GIL is reacquired.
        auto eps = run_released([&] { return md::load_index(p); });
        if (!eps) return nb::none();
        return py_endpoints(std::move(*eps));
    }, nb::arg("cache_path").none(), nb::sig("def load_index(cache_path: str | os.PathLike) -> list[ControllerEndpoint] | None"),
       "The endpoints of an index file; None when there is no usable index.");

    m.def("lookup", [](nb::handle endpoints, nb::handle http_method, nb::handle path) -> nb::object {
        // The matcher is built once, from the method and the path. Elements are then checked in
        // order, with the GIL held.
        if (!PyList_Check(endpoints.ptr()) && !PyTuple_Check(endpoints.ptr())) raise_arg_type("endpoints", "list", endpoints);
        const md::EndpointMatcher match(arg_str(http_method, "http_method"), arg_text(path, "path"));
        // Method and position key are texts of the struct, read with the GIL held.
        for (nb::handle e : endpoints)
            if (match.matches(arg_record<md::ControllerEndpoint>(e, "endpoints"))) return nb::borrow(e);
        return nb::none();
    }, nb::arg("endpoints").none(), nb::arg("http_method").none(), nb::arg("path").none(),
       nb::sig("def lookup(endpoints: list[ControllerEndpoint], http_method: str, path: str) -> ControllerEndpoint | None"),
       "The first endpoint with this HTTP method and the path's position key.");
}

void init_scan(nb::module_& m) {
    // Refused module roots are only collected while the scan runs without the GIL. They are
    // reported through warn_refused_roots once run_released returns. The callback ignores its
    // first argument and keeps only the problem text.
    m.def("scan_repo", [](nb::handle backend_repo, nb::handle module_roots) {
        std::filesystem::path root = arg_fs_path(backend_repo, "backend_repo");
        auto roots = arg_module_roots(module_roots);
        auto checker = interrupt_checker();
        std::vector<std::string> refused;
        auto on_refused = [&](const std::string&, const std::string& problem) { refused.push_back(problem); };
        auto eps = run_released([&] { return md::scan_repo(root, roots, checker, on_refused); });
        warn_refused_roots(refused);
        return py_endpoints(std::move(eps));
    }, nb::arg("backend_repo").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def scan_repo(backend_repo: str | os.PathLike, "
               "module_roots: collections.abc.Sequence[str | os.PathLike] | None = None) -> list[ControllerEndpoint]"),
       "Every endpoint of the repository's controllers; a file that fails to scan gives one "
       "record with a \"scan_failed: \" warning. A module root leading outside the repository is "
       "skipped with a warning.");

    // The file is scanned eagerly, with the GIL released. Any exception is captured rather than
    // raised, so the endpoints that scan_file appended before it failed are still yielded first
    // and the error is raised only when the iterator is exhausted.
    m.def("_scan_file", [](nb::handle java_file, nb::handle repo_root) {
        std::filesystem::path file = arg_fs_path(java_file, "java_file");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        EndpointIter it;
        {
            zorvat::bind::gil_release release;
            try {
                md::scan_file(file, root, it.items);
            } catch (...) {
                it.error = std::current_exception();
            }
        }
        return it;
    }, nb::arg("java_file").none(), nb::arg("repo_root").none(),
       nb::sig("def _scan_file(java_file: str | os.PathLike, repo_root: str | os.PathLike) -> "
               "collections.abc.Iterator[ControllerEndpoint]"),
       "The endpoints of one source file, one at a time.");

    // Converts the four-field ClassContext into a dict. tag may be None.
    m.def("_extract_class_context", [](nb::handle prefix, nb::handle class_name) {
        md::ClassContext c = md::extract_class_context(arg_text32(prefix, "prefix"), arg_text32(class_name, "class_name"));
        nb::dict d;
        d["is_controller"] = nb::bool_(c.is_controller);
        d["base_path"] = py_str32(c.base_path);
        d["tag"] = py_opt_str32(c.tag);
        d["class_name"] = py_str32(c.class_name);
        return d;
    }, nb::arg("prefix").none(), nb::arg("class_name").none(),
       nb::sig("def _extract_class_context(prefix: str, class_name: str) -> dict"),
       "is_controller, base_path, tag and class_name from the text before a type's body.");

    m.def("_join_paths", [](nb::handle base, nb::handle sub) {
        return py_str32(md::join_paths(arg_text32(base, "base"), arg_text32(sub, "sub")));
    }, nb::arg("base").none(), nb::arg("sub").none(), nb::sig("def _join_paths(base: str, sub: str) -> str"),
       "The class base path joined with a method path by one \"/\".");
}

void init_method_walk(nb::module_& m) {
    // The spans are computed without the GIL. Each one becomes a (sig_start, sig_end, paren_open,
    // paren_close) tuple in a list, and the function returns an iterator over that list.
    m.def("_iter_method_signatures", [](nb::handle body) {
        std::u32string b = arg_text32(body, "body");
        std::vector<md::MethodSpan> spans;
        {
            zorvat::bind::gil_release release;
            spans = md::iter_method_signatures(b);
        }
        nb::list out;
        for (const auto& s : spans) out.append(nb::make_tuple(s.sig_start, s.sig_end, s.paren_open, s.paren_close));
        return nb::iter(out);
    }, nb::arg("body").none(),
       nb::sig("def _iter_method_signatures(body: str) -> collections.abc.Iterator[tuple[int, int, int, int]]"),
       "(sig_start, sig_end, paren_open, paren_close) of each top-level method with a body.");

    // Returns None when find_mapping finds no mapping annotation. Otherwise it returns the HTTP
    // methods and paths as two lists.
    m.def("_find_mapping", [](nb::handle method_anns) -> nb::object {
        auto mapping = md::find_mapping(arg_hits(method_anns));
        if (!mapping) return nb::none();
        return nb::make_tuple(py_str_list(mapping->http_methods), py_str32_list(mapping->paths));
    }, nb::arg("method_anns").none(),
       nb::sig("def _find_mapping(method_anns: list[AnnotationHit]) -> tuple[list[str], list[str]] | None"),
       "The HTTP methods and paths of a method's first mapping annotation.");

    m.def("_extract_mapping_paths", [](nb::handle args) {
        return py_str32_list(md::extract_mapping_paths(arg_text32(args, "args")));
    }, nb::arg("args").none(), nb::sig("def _extract_mapping_paths(args: str) -> list[str]"),
       "The paths of a mapping annotation's arguments; [\"\"] when none is usable.");

    m.def("_decode_methods", [](nb::handle raw) { return py_str_list(md::decode_methods(arg_text32(raw, "raw"))); },
          nb::arg("raw").none(), nb::sig("def _decode_methods(raw: str) -> list[str]"),
          "The HTTP methods named by a RequestMapping's method argument.");

    m.def("_extract_permission", [](nb::handle method_anns) {
        return py_opt_str32(md::extract_permission(arg_hits(method_anns)));
    }, nb::arg("method_anns").none(), nb::sig("def _extract_permission(method_anns: list[AnnotationHit]) -> str | None"),
       "The permission of the first permission annotation that yields one.");

    m.def("_extract_operation_summary", [](nb::handle method_anns) {
        return py_opt_str32(md::extract_operation_summary(arg_hits(method_anns)));
    }, nb::arg("method_anns").none(), nb::sig("def _extract_operation_summary(method_anns: list[AnnotationHit]) -> str | None"),
       "The summary of the first operation annotation that yields one.");
}

void init_signature(nb::module_& m) {
    // paren_open_local goes through arg_index, so a negative position is treated as 0.
    m.def("_extract_method_name", [](nb::handle signature_text, nb::handle paren_open_local) {
        return py_str32(md::extract_method_name(arg_text32(signature_text, "signature_text"),
                                                arg_index(paren_open_local, "paren_open_local")));
    }, nb::arg("signature_text").none(), nb::arg("paren_open_local").none(),
       nb::sig("def _extract_method_name(signature_text: str, paren_open_local: int) -> str"),
       "The identifier just before the parameter list's \"(\".");

    m.def("_extract_return_type", [](nb::handle signature_text, nb::handle paren_open_local, nb::handle method_name) {
        return py_str32(md::extract_return_type(arg_text32(signature_text, "signature_text"),
                                                arg_index(paren_open_local, "paren_open_local"),
                                                arg_text32(method_name, "method_name")));
    }, nb::arg("signature_text").none(), nb::arg("paren_open_local").none(), nb::arg("method_name").none(),
       nb::sig("def _extract_return_type(signature_text: str, paren_open_local: int, method_name: str) -> str"),
       "The return type as written, without annotations and leading modifiers.");

    m.def("_split_top_level_params", [](nb::handle params_text) {
        return py_str32_list(md::split_top_level_params(arg_text32(params_text, "params_text")));
    }, nb::arg("params_text").none(), nb::sig("def _split_top_level_params(params_text: str) -> list[str]"),
       "The parameter texts of a parameter list, split at top-level commas and trimmed.");

    // Returns None when parse_param cannot parse the text. Otherwise each annotation becomes a
    // (name, args) tuple, and the result is an instance of the ParsedParam namedtuple created in
    // init_tables.
    m.def("_parse_param", [](nb::handle part) -> nb::object {
        auto p = md::parse_param(arg_text32(part, "part"));
        if (!p) return nb::none();
        nb::list anns;
        for (const auto& [name, args] : p->annotations) anns.append(nb::make_tuple(py_str32(name), py_str32(args)));
        return nb::handle(g_parsed_param)(anns, py_str32(p->type), py_str32(p->name));
    }, nb::arg("part").none(), nb::sig("def _parse_param(part: str) -> ParsedParam | None"),
       "The annotations, type and name of one parameter declaration.");

    m.def("_extract_path_params", [](nb::handle params_text) {
        nb::list out;
        for (auto& p : md::extract_path_params(arg_text32(params_text, "params_text")))
            out.append(nb::cast(std::make_shared<md::PathParam>(std::move(p))));
        return out;
    }, nb::arg("params_text").none(), nb::sig("def _extract_path_params(params_text: str) -> list[PathParam]"),
       "The path variables of a parameter list, in declaration order.");

    m.def("_extract_request_body", [](nb::handle params_text) {
        return py_request_body(md::extract_request_body(arg_text32(params_text, "params_text")));
    }, nb::arg("params_text").none(), nb::sig("def _extract_request_body(params_text: str) -> RequestBodyInfo | None"),
       "The first @RequestBody parameter of a parameter list.");
}

}  // namespace

// The tables are published first, then the value classes. PathParam and RequestBodyInfo are bound
// before ControllerEndpoint, whose fields hold them. The functions that build these objects are
// bound last.
NB_MODULE(mardeck, m) {
    const auto set_up = init_module(m);
    // The controller reading is ostrel's lexing; it is loaded with this module.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    m.doc() = "The endpoint index of a Spring back end: controller endpoints by HTTP method and "
              "position key, their index file and the lookup of a recorded call.";

    init_tables(m);
    bind_PathParam(m);
    bind_RequestBodyInfo(m);
    bind_ControllerEndpoint(m);
    bind_EndpointIter(m);
    init_index_file(m);
    init_scan(m);
    init_method_walk(m);
    init_signature(m);
}
