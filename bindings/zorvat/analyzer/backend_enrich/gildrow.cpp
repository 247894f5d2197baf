// zorvat.analyzer.backend_enrich.gildrow: the class index of a Java back end.
//
// ClassRecord and Gildrow are the core's structs, bound once here; every module
// takes them as `const Gildrow&` / `std::shared_ptr<ClassRecord>`. How such value
// classes are bound (keyword construction, dataclass equality and repr, list and
// dict fields that are the host's own and are synced before the core reads
// them) is described in support/records.hpp.
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace gd = zorvat::gildrow;
using namespace zorvat::bind;

using StrList = std::vector<std::string>;
using RecordMap = zorvat::OrderedMap<gd::ClassRecordPtr>;
using RecordListMap = zorvat::OrderedMap<gd::RecordList>;

namespace {

PyObject* g_type_decl_span = nullptr;
const FieldOps* g_imports = nullptr;
const FieldOps* g_by_simple = nullptr;
const FieldOps* g_by_fqn = nullptr;

constexpr std::initializer_list<const char*> kClassRecordFields = {
    "simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"};
constexpr std::initializer_list<const char*> kGildrowFields = {"by_simple", "by_fqn"};

// Record texts may hold lone surrogates (file names that are not UTF-8 come as
// the host's surrogate escapes): arg_text / py_text of the support keep them.
nb::object py_by_simple(const RecordListMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[py_text(e.key)] = py_record_list(*e.value);
    return out;
}

nb::object py_by_fqn(const RecordMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[py_text(e.key)] = nb::cast(*e.value);
    return out;
}

RecordListMap arg_by_simple(nb::handle h, const char* name) { return field_from_py<RecordListMap>(h, name); }
RecordMap arg_by_fqn(nb::handle h, const char* name) { return field_from_py<RecordMap>(h, name); }

// The index and its records as Python last left them.
void sync_index() { sync_records<gd::ClassRecord, gd::Gildrow>(); }

nb::list py_spans(const std::vector<gd::TypeDeclSpan>& spans) {
    nb::list out;
    for (const auto& s : spans)
        out.append(nb::handle(g_type_decl_span)(py_str32(s.kind), py_str32(s.name), s.body_open, s.body_close));
    return out;
}

StrList arg_imports(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    StrList out;
    for (nb::handle e : h) out.push_back(arg_text(e, name));
    return out;
}

}  // namespace

NB_MODULE(gildrow, m) {
    init_module(m);
    // gildrow reads sources through ostrel.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    m.doc() = "The class index of a Java back end: type declarations by simple name with "
              "import-aware lookup, and its cache file.";

    nb::list span_fields;
    for (const char* f : {"kind", "name", "body_open", "body_close"}) span_fields.append(nb::str(f));
    nb::object span_cls = nb::module_::import_("collections").attr("namedtuple")(
        "TypeDeclSpan", span_fields, nb::arg("module") = m.attr("__name__"));
    m.attr("TypeDeclSpan") = span_cls;
    g_type_decl_span = span_cls.release().ptr();

    m.attr("_CACHE_SCHEMA") = nb::str(gd::CACHE_SCHEMA.data(), gd::CACHE_SCHEMA.size());

    // ---- value classes ---------------------------------------------------------
    nb::class_<gd::ClassRecord> rec(m, "ClassRecord", "One Java type declaration of the back end.");
    rec.def("__init__", [](nb::pointer_and_handle<gd::ClassRecord> self, nb::handle simple_name, nb::handle fqn, nb::handle file,
                           nb::handle kind, nb::handle package, nb::handle imports, nb::handle parent_simple) {
            gd::ClassRecord r;
            r.simple_name = arg_text(simple_name, "simple_name");
            r.fqn = arg_text(fqn, "fqn");
            r.file = arg_text(file, "file");
            r.kind = arg_text(kind, "kind");
            r.package = arg_text(package, "package");
            if (!imports.is_none()) r.imports = arg_imports(imports, "imports");
            r.parent_simple = arg_opt_text(parent_simple, "parent_simple");
            new (self.p) gd::ClassRecord(std::move(r));
            keep_given(self.h, g_imports, imports);
        }, nb::arg("simple_name").none(), nb::arg("fqn").none(), nb::arg("file").none(), nb::arg("kind").none(),
        nb::arg("package").none(),
        nb::arg("imports").none() = nb::none(), nb::arg("parent_simple").none() = nb::none(),
        nb::sig("def __init__(self, simple_name: str, fqn: str, file: str, kind: str, package: str, "
                "imports: list[str] = <factory>, parent_simple: str | None = None) -> None"))
        .def_prop_rw("simple_name", [](const gd::ClassRecord& r) { return py_text(r.simple_name); },
                     [](gd::ClassRecord& r, nb::handle v) { r.simple_name = arg_text(v, "simple_name"); },
                     any_value_setter())
        .def_prop_rw("fqn", [](const gd::ClassRecord& r) { return py_text(r.fqn); },
                     [](gd::ClassRecord& r, nb::handle v) { r.fqn = arg_text(v, "fqn"); }, any_value_setter())
        .def_prop_rw("file", [](const gd::ClassRecord& r) { return py_text(r.file); },
                     [](gd::ClassRecord& r, nb::handle v) { r.file = arg_text(v, "file"); }, any_value_setter())
        .def_prop_rw("kind", [](const gd::ClassRecord& r) { return py_text(r.kind); },
                     [](gd::ClassRecord& r, nb::handle v) { r.kind = arg_text(v, "kind"); }, any_value_setter())
        .def_prop_rw("package", [](const gd::ClassRecord& r) { return py_text(r.package); },
                     [](gd::ClassRecord& r, nb::handle v) { r.package = arg_text(v, "package"); }, any_value_setter())
        .def_prop_rw("parent_simple", [](const gd::ClassRecord& r) { return py_opt_text(r.parent_simple); },
                     [](gd::ClassRecord& r, nb::handle v) { r.parent_simple = arg_opt_text(v, "parent_simple"); },
                     any_value_setter())
        .def("__eq__", [](const gd::ClassRecord& a, nb::handle b) -> nb::object {
            if (!nb::isinstance<gd::ClassRecord>(b)) return nb::borrow(Py_NotImplemented);
            sync_index();
            return nb::bool_(a == nb::cast<const gd::ClassRecord&>(b));
        }, nb::arg("other").none())
        .def("__ne__", [](const gd::ClassRecord& a, nb::handle b) -> nb::object {
            if (!nb::isinstance<gd::ClassRecord>(b)) return nb::borrow(Py_NotImplemented);
            sync_index();
            return nb::bool_(!(a == nb::cast<const gd::ClassRecord&>(b)));
        }, nb::arg("other").none())
        .def("__repr__", [](nb::handle self) {
            const auto& r = nb::cast<const gd::ClassRecord&>(self);
            return dataclass_repr("ClassRecord", {{"simple_name", py_text(r.simple_name)},
                                                  {"fqn", py_text(r.fqn)},
                                                  {"file", py_text(r.file)},
                                                  {"kind", py_text(r.kind)},
                                                  {"package", py_text(r.package)},
                                                  {"imports", self.attr("imports")},
                                                  {"parent_simple", py_opt_text(r.parent_simple)}});
        });
    g_imports = &def_container_field<gd::ClassRecord, StrList>(rec, "imports", "list[str]", &gd::ClassRecord::imports, py_text_list, arg_imports);
    rec.attr("__hash__") = nb::none();
    add_dataclass_reduce(rec, kClassRecordFields);

    nb::class_<gd::Gildrow> idx(m, "Gildrow", "The class index: records by simple name and by FQN.");
    idx.def("__init__", [](nb::pointer_and_handle<gd::Gildrow> self, nb::handle by_simple, nb::handle by_fqn) {
            gd::Gildrow g;
            if (!by_simple.is_none()) g.by_simple = field_from_py<RecordListMap>(by_simple, "by_simple");
            if (!by_fqn.is_none()) g.by_fqn = field_from_py<RecordMap>(by_fqn, "by_fqn");
            new (self.p) gd::Gildrow(std::move(g));
            keep_given(self.h, g_by_simple, by_simple);
            keep_given(self.h, g_by_fqn, by_fqn);
        }, nb::arg("by_simple").none() = nb::none(), nb::arg("by_fqn").none() = nb::none(),
        nb::sig("def __init__(self, by_simple: dict[str, list[ClassRecord]] = <factory>, "
                "by_fqn: dict[str, ClassRecord] = <factory>) -> None"))
        .def("find", [](nb::handle self, nb::handle simple_name, nb::handle hint_imports, nb::handle hint_package) {
            const gd::Gildrow& g = arg_record<gd::Gildrow>(self, "self");
            sync_index();
            std::string name = arg_str(simple_name, "simple_name");
            std::optional<std::vector<std::string>> hints =
                arg_opt_str_iterable(hint_imports, "hint_imports", "iterable of str or None");
            std::optional<std::string> pkg = arg_opt_str(hint_package, "hint_package");
            gd::FindResult r = g.find(name, hints ? &*hints : nullptr, pkg ? std::string_view(*pkg) : std::string_view());
            return nb::make_tuple(r.record ? nb::cast(r.record) : nb::none(), py_opt_str(r.warning));
        }, nb::arg("simple_name").none(), nb::arg("hint_imports").none() = nb::none(),
        nb::arg("hint_package").none() = nb::none(),
           nb::sig("def find(self, simple_name: str, hint_imports: collections.abc.Iterable[str] | None = None, "
                   "hint_package: str | None = None) -> tuple[ClassRecord | None, str | None]"),
           "The record of a simple name, chosen by the mentioning file's imports and package, "
           "and a warning when several stayed undecided.")
        .def("__eq__", [](const gd::Gildrow& a, nb::handle b) -> nb::object {
            if (!nb::isinstance<gd::Gildrow>(b)) return nb::borrow(Py_NotImplemented);
            sync_index();
            return nb::bool_(a == nb::cast<const gd::Gildrow&>(b));
        }, nb::arg("other").none())
        .def("__ne__", [](const gd::Gildrow& a, nb::handle b) -> nb::object {
            if (!nb::isinstance<gd::Gildrow>(b)) return nb::borrow(Py_NotImplemented);
            sync_index();
            return nb::bool_(!(a == nb::cast<const gd::Gildrow&>(b)));
        }, nb::arg("other").none())
        .def("__repr__", [](nb::handle self) {
            return dataclass_repr("Gildrow", {{"by_simple", self.attr("by_simple")}, {"by_fqn", self.attr("by_fqn")}});
        });
    g_by_simple = &def_container_field<gd::Gildrow, RecordListMap>(idx, "by_simple", "dict[str, list[ClassRecord]]", &gd::Gildrow::by_simple,
                                                                   py_by_simple, arg_by_simple);
    g_by_fqn = &def_container_field<gd::Gildrow, RecordMap>(idx, "by_fqn", "dict[str, ClassRecord]", &gd::Gildrow::by_fqn, py_by_fqn, arg_by_fqn);
    idx.attr("__hash__") = nb::none();
    add_dataclass_reduce(idx, kGildrowFields);

    // ---- functions -------------------------------------------------------------
    m.def("_add", [](nb::handle index, nb::handle record) {
        gd::Gildrow& g = arg_record<gd::Gildrow>(index, "index");
        arg_record<gd::ClassRecord>(record, "record");
        auto rec = nb::cast<gd::ClassRecordPtr>(record);
        sync_index();
        gd::_add(g, rec);
        // The maps Python already holds change as the struct's did.
        nb::object obj = nb::cast(rec);
        if (nb::object by_simple = field_object(index, *g_by_simple); by_simple.is_valid())
            by_simple.attr("setdefault")(py_text(rec->simple_name), nb::list()).attr("append")(obj);
        if (nb::object by_fqn = field_object(index, *g_by_fqn); by_fqn.is_valid())
            by_fqn.attr("setdefault")(py_text(rec->fqn), obj);
    }, nb::arg("index").none(), nb::arg("record").none(), nb::sig("def _add(index: Gildrow, record: ClassRecord) -> None"),
       "Adds a record to the index: to its simple name's list, and by FQN when that FQN is new.");

    m.def("parse_package_and_imports", [](nb::handle text) {
        auto [pkg, imports] = gd::parse_package_and_imports(arg_text32(text, "text"));
        return nb::make_tuple(nb::str(pkg.c_str(), pkg.size()), py_str_list(imports));
    }, nb::arg("text").none(), nb::sig("def parse_package_and_imports(text: str) -> tuple[str, list[str]]"),
       "The package and the import targets of a comment-stripped source text.");

    m.def("_iter_type_decls", [](nb::handle text) {
        return py_spans(gd::_iter_type_decls(arg_text32(text, "text")));
    }, nb::arg("text").none(), nb::sig("def _iter_type_decls(text: str) -> list[TypeDeclSpan]"),
       "The first type declaration of a text and the types nested one level inside it.");

    m.def("_scan_nested", [](nb::handle body) {
        std::u32string b = arg_text32(body, "body");
        return py_spans(run_released([&] { return gd::_scan_nested(b); }));
    }, nb::arg("body").none(), nb::sig("def _scan_nested(body: str) -> list[TypeDeclSpan]"),
       "The types declared at brace depth 0 of a type body.");

    m.def("build_gildrow", [](nb::handle backend_repo, nb::handle module_roots) {
        std::filesystem::path root = arg_fs_path(backend_repo, "backend_repo");
        auto roots = arg_module_roots(module_roots);
        gd::BuildOptions opts;
        opts.check_interrupt = interrupt_checker();
        std::vector<std::string> refused;
        opts.on_refused_root = [&](const std::string&, const std::string& problem) { refused.push_back(problem); };
        gd::Gildrow index = run_released([&] { return gd::build_gildrow(root, roots, opts); });
        // As the error-code dictionary reports them: the default level names the caller.
        nb::object warn = nb::module_::import_("warnings").attr("warn");
        for (const auto& w : refused) warn(py_str(w + "; skipped"));
        return index;
    }, nb::arg("backend_repo").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def build_gildrow(backend_repo: str | os.PathLike, "
               "module_roots: collections.abc.Sequence[str | os.PathLike] | None = None) -> Gildrow"),
       "Scans the repository's Java files into a new class index. A module root leading outside the "
       "repository is skipped with a warning.");

    m.def("save_index", [](nb::handle index_arg, nb::handle cache_path) {
        const gd::Gildrow& index = arg_record<gd::Gildrow>(index_arg, "index");
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        // Only reads the records (no reference counts change), so other threads may run.
        sync_index();
        run_released([&] { gd::save_index(index, p); });
    }, nb::arg("index").none(), nb::arg("cache_path").none(),
       nb::sig("def save_index(index: Gildrow, cache_path: str | os.PathLike) -> None"),
       "Writes the index to its cache file \"gildrow/1\".");

    m.def("load_index", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        std::optional<gd::Gildrow> g = run_released([&] { return gd::load_index(p); });
        if (!g) return nb::none();
        return nb::cast(std::move(*g));
    }, nb::arg("cache_path").none(), nb::sig("def load_index(cache_path: str | os.PathLike) -> Gildrow | None"),
       "The index stored in a cache file; None when there is no usable cache.");
}
