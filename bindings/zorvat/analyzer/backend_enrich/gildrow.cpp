// zorvat.analyzer.backend_enrich.gildrow: the class index of a Java back end.
//
// ClassRecord and Gildrow are the core's structs, bound once here; every module
// takes them (support/class_index.hpp for the index). How such value classes are
// bound and who owns what (list and dict fields that are the host's own, the
// snapshots the core reads) is described in support/records.hpp.
#include "support/class_index.hpp"
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/refused_roots.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <unordered_map>

namespace nb = nanobind;
namespace gd = zorvat::gildrow;
using namespace zorvat::bind;

using StrList = std::vector<std::string>;
using RecordMap = zorvat::OrderedMap<gd::ClassRecordPtr>;
using RecordListMap = zorvat::OrderedMap<gd::RecordList>;

namespace {

PyObject* g_type_decl_span = nullptr;
const FieldOps* g_imports = nullptr;

constexpr std::initializer_list<const char*> kClassRecordFields = {
    "simple_name", "fqn", "file", "kind", "package", "imports", "parent_simple"};
constexpr std::initializer_list<const char*> kGildrowFields = {"by_simple", "by_fqn"};

PyObject* by_simple_key() { return class_index_detail::by_simple_key(); }
PyObject* by_fqn_key() { return class_index_detail::by_fqn_key(); }

nb::list py_spans(const std::vector<gd::TypeDeclSpan>& spans) {
    nb::list out;
    for (const auto& s : spans)
        out.append(nb::handle(g_type_decl_span)(py_str32(s.kind), py_str32(s.name), s.body_open, s.body_close));
    return out;
}

// Record texts may hold lone surrogates (file names that are not UTF-8 come as
// the host's surrogate escapes): arg_text / py_text of the support keep them.
StrList arg_imports(nb::handle h, const char* name) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) raise_arg_type(name, "list", h);
    StrList out;
    for (nb::handle e : h) out.push_back(arg_text(e, name));
    return out;
}

// ---- the index's maps ---------------------------------------------------------------

// Makes the maps of a native index Python objects: one new record object per
// record (a copy, standing in both maps as the record does). From then on the
// host owns the index; the native maps are never read again for it, nor changed.
// Copies, never views: other calls read the native maps with the GIL released.
// Building the maps may run the collector, whose finalizers may let the GIL go
// and another thread take the index over meanwhile: the maps found installed
// after the build win, and the check and the install run no Python code in
// between, so every thread gets the index's own maps.
void take_over(nb::handle self) {
    nb::dict own = records_detail::record_dict(self);  // made when the index was (new_index)
    auto installed = [&](PyObject* key) {
        PyObject* v = PyDict_GetItemWithError(own.ptr(), key);  // borrowed; an interned key runs no code
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v != nullptr;
    };
    if (installed(by_simple_key()) && installed(by_fqn_key())) return;
    const gd::Gildrow& g = nb::cast<const gd::Gildrow&>(self);
    HostCopies<gd::ClassRecord> obj;
    nb::dict by_simple, by_fqn;
    for (const auto& e : g.by_simple) {
        nb::list l;
        for (const auto& r : *e.value) l.append(obj(r));
        by_simple[py_text(e.key)] = l;
    }
    for (const auto& e : g.by_fqn) by_fqn[py_text(e.key)] = obj(*e.value);
    if (!installed(by_simple_key()) && PyDict_SetItem(own.ptr(), by_simple_key(), by_simple.ptr()) != 0)
        throw nb::python_error();
    if (!installed(by_fqn_key()) && PyDict_SetItem(own.ptr(), by_fqn_key(), by_fqn.ptr()) != 0)
        throw nb::python_error();
}

// A native index as a new Python object. Its __dict__ is made here, before any
// other thread can see the object: made later, by two threads at once, one
// thread's dict (and the maps put in it) could replace the other's.
nb::object new_index(gd::Gildrow&& index) {
    nb::object out = nb::cast(std::move(index));
    records_detail::record_dict(out);
    return out;
}

nb::object index_map(nb::handle self, PyObject* key) {
    nb::object v = records_detail::owned_value(self, key);
    if (v.is_valid()) return v;
    take_over(self);
    return records_detail::owned_value(self, key);
}

// The host's maps of an index as one native index (GIL held): a record object
// that stands in several places is one record there too.
gd::Gildrow host_snapshot(nb::handle self) {
    std::unordered_map<PyObject*, gd::ClassRecordPtr> done;
    auto rec = [&](nb::handle h, const char* field) {
        if (!nb::isinstance<gd::ClassRecord>(h)) raise_arg_type(field, "ClassRecord", h);
        auto it = done.find(h.ptr());
        if (it != done.end()) return it->second;
        gd::ClassRecordPtr p = snapshot_ptr<gd::ClassRecord>(h);
        done.emplace(h.ptr(), p);
        return p;
    };
    gd::Gildrow out;
    nb::object by_simple = index_map(self, by_simple_key());
    nb::object by_fqn = index_map(self, by_fqn_key());
    if (!PyDict_Check(by_simple.ptr())) raise_arg_type("by_simple", "dict", by_simple);
    if (!PyDict_Check(by_fqn.ptr())) raise_arg_type("by_fqn", "dict", by_fqn);
    std::vector<nb::object> keep;  // the records' objects live while `done` knows their addresses
    for (auto [k, v] : nb::borrow<nb::dict>(by_simple)) {
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) raise_arg_type("by_simple", "list", v);
        gd::RecordList l;
        for (nb::handle e : v) {
            keep.push_back(nb::borrow(e));
            l.push_back(rec(e, "by_simple"));
        }
        out.by_simple.insert_or_assign(arg_text(k, "by_simple"), std::move(l));
    }
    for (auto [k, v] : nb::borrow<nb::dict>(by_fqn)) {
        keep.push_back(nb::borrow(v));
        out.by_fqn.insert_or_assign(arg_text(k, "by_fqn"), rec(v, "by_fqn"));
    }
    return out;
}

// A map given for the index: checked (a wrong kind at any depth is a TypeError
// naming the field), kept itself.
void check_by_simple(nb::handle h) { (void)field_from_py<RecordListMap>(h, "by_simple"); }
void check_by_fqn(nb::handle h) { (void)field_from_py<RecordMap>(h, "by_fqn"); }

// One name's records of an index the host owns, decided as the core decides.
class Fixed : public gd::RecordSource {
public:
    explicit Fixed(std::shared_ptr<const gd::RecordList> l) : list_(std::move(l)) {}
    std::shared_ptr<const gd::RecordList> records(std::string_view) const override { return list_; }

private:
    std::shared_ptr<const gd::RecordList> list_;
};

nb::object find(nb::handle self, nb::handle simple_name, nb::handle hint_imports, nb::handle hint_package) {
    arg_record<gd::Gildrow>(self, "self");
    std::string name = arg_str(simple_name, "simple_name");
    std::optional<std::vector<std::string>> hints =
        arg_opt_str_iterable(hint_imports, "hint_imports", "iterable of str or None");
    std::optional<std::string> pkg = arg_opt_str(hint_package, "hint_package");
    // The record handed back is the index's own object: the host owns the index from here on.
    nb::object by_simple = index_map(self, by_simple_key());
    std::vector<nb::object> candidates;
    gd::Gildrow one;
    auto list = host_records(by_simple, name, &candidates);
    one.source = std::make_shared<Fixed>(list);
    gd::FindResult r = one.find(name, hints ? &*hints : nullptr, pkg ? std::string_view(*pkg) : std::string_view());
    nb::object found = nb::none();
    if (r.record)
        for (std::size_t i = 0; i < list->size(); ++i)
            if ((*list)[i] == r.record) {
                found = candidates[i];
                break;
            }
    return nb::make_tuple(found, py_opt_str(r.warning));
}

// ---- bindings -----------------------------------------------------------------------

void bind_ClassRecord(nb::module_& m) {
    nb::class_<gd::ClassRecord> rec(m, "ClassRecord", nb::dynamic_attr(), "One Java type declaration of the back end.");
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
                     any_value_setter());
    g_imports = &def_container_field<gd::ClassRecord, StrList>(rec, "imports", "list[str]", &gd::ClassRecord::imports, py_text_list, arg_imports);
    add_dataclass_methods(rec, "ClassRecord", kClassRecordFields);

}

void bind_Gildrow(nb::module_& m) {
    nb::class_<gd::Gildrow> idx(m, "Gildrow", nb::dynamic_attr(), "The class index: records by simple name and by FQN.");
    idx.def("__init__", [](nb::pointer_and_handle<gd::Gildrow> self, nb::handle by_simple, nb::handle by_fqn) {
            if (!by_simple.is_none()) check_by_simple(by_simple);
            if (!by_fqn.is_none()) check_by_fqn(by_fqn);
            new (self.p) gd::Gildrow();
            // Made by the host: its maps are the host's from the start.
            records_detail::set_owned(self.h, by_simple_key(), by_simple.is_none() ? nb::dict() : nb::borrow(by_simple));
            records_detail::set_owned(self.h, by_fqn_key(), by_fqn.is_none() ? nb::dict() : nb::borrow(by_fqn));
        }, nb::arg("by_simple").none() = nb::none(), nb::arg("by_fqn").none() = nb::none(),
        nb::sig("def __init__(self, by_simple: dict[str, list[ClassRecord]] = <factory>, "
                "by_fqn: dict[str, ClassRecord] = <factory>) -> None"))
        .def("find", &find, nb::arg("simple_name").none(), nb::arg("hint_imports").none() = nb::none(),
             nb::arg("hint_package").none() = nb::none(),
             nb::sig("def find(self, simple_name: str, hint_imports: collections.abc.Iterable[str] | None = None, "
                     "hint_package: str | None = None) -> tuple[ClassRecord | None, str | None]"),
             "The record of a simple name, chosen by the mentioning file's imports and package, "
             "and a warning when several stayed undecided.")
        .def_prop_rw("by_simple", [](nb::handle self) { return index_map(self, by_simple_key()); },
                     [](nb::handle self, nb::handle v) {
                         take_over(self);
                         if (records_detail::owned_value(self, by_simple_key()).is(v)) return;
                         check_by_simple(v);
                         records_detail::set_owned(self, by_simple_key(), v);
                     },
                     nb::for_getter(nb::sig("def by_simple(self) -> dict[str, list[ClassRecord]]")),
                     nb::for_setter(nb::sig("def by_simple(self, value: dict[str, list[ClassRecord]]) -> None")),
                     any_value_setter())
        .def_prop_rw("by_fqn", [](nb::handle self) { return index_map(self, by_fqn_key()); },
                     [](nb::handle self, nb::handle v) {
                         take_over(self);
                         if (records_detail::owned_value(self, by_fqn_key()).is(v)) return;
                         check_by_fqn(v);
                         records_detail::set_owned(self, by_fqn_key(), v);
                     },
                     nb::for_getter(nb::sig("def by_fqn(self) -> dict[str, ClassRecord]")),
                     nb::for_setter(nb::sig("def by_fqn(self, value: dict[str, ClassRecord]) -> None")),
                     any_value_setter());
    add_dataclass_methods(idx, "Gildrow", kGildrowFields);
}

void init_functions(nb::module_& m) {
    m.def("_add", [](nb::handle index, nb::handle record) {
        arg_record<gd::Gildrow>(index, "index");
        const gd::ClassRecord& rec = arg_record<gd::ClassRecord>(record, "record");
        // The index's maps are the host's from here on; the record goes in itself.
        index.attr("by_simple").attr("setdefault")(py_text(rec.simple_name), nb::list()).attr("append")(record);
        index.attr("by_fqn").attr("setdefault")(py_text(rec.fqn), record);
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

    m.def("build_gildrow", [](nb::handle backend_repo, nb::handle module_roots) -> nb::object {
        std::filesystem::path root = arg_fs_path(backend_repo, "backend_repo");
        auto roots = arg_module_roots(module_roots);
        gd::BuildOptions opts;
        opts.check_interrupt = interrupt_checker();
        std::vector<std::string> refused;
        opts.on_refused_root = [&](const std::string&, const std::string& problem) { refused.push_back(problem); };
        gd::Gildrow index = run_released([&] { return gd::build_gildrow(root, roots, opts); });
        warn_refused_roots(refused);
        return new_index(std::move(index));
    }, nb::arg("backend_repo").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def build_gildrow(backend_repo: str | os.PathLike, "
               "module_roots: collections.abc.Sequence[str | os.PathLike] | None = None) -> Gildrow"),
       "Scans the repository's Java files into a new class index. A module root leading outside the "
       "repository is skipped with a warning.");

    m.def("save_index", [](nb::handle index_arg, nb::handle cache_path) {
        arg_record<gd::Gildrow>(index_arg, "index");
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        // Written from what nothing else changes: the native maps, or a copy of the host's.
        if (!host_owns_index(index_arg)) {
            const gd::Gildrow& native = nb::cast<const gd::Gildrow&>(index_arg);
            run_released([&] { gd::save_index(native, p); });
            return;
        }
        gd::Gildrow copy = host_snapshot(index_arg);
        run_released([&] { gd::save_index(copy, p); });
    }, nb::arg("index").none(), nb::arg("cache_path").none(),
       nb::sig("def save_index(index: Gildrow, cache_path: str | os.PathLike) -> None"),
       "Writes the index to its cache file \"gildrow/1\".");

    m.def("load_index", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        std::optional<gd::Gildrow> g = run_released([&] { return gd::load_index(p); });
        if (!g) return nb::none();
        return new_index(std::move(*g));
    }, nb::arg("cache_path").none(), nb::sig("def load_index(cache_path: str | os.PathLike) -> Gildrow | None"),
       "The index stored in a cache file; None when there is no usable cache.");
}

}  // namespace

NB_MODULE(gildrow, m) {
    const auto set_up = init_module(m);
    // gildrow reads sources through ostrel.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    m.doc() = "The class index of a Java back end: type declarations by simple name with "
              "import-aware lookup, and its cache file.";

    g_type_decl_span = make_namedtuple(m, "TypeDeclSpan", {"kind", "name", "body_open", "body_close"}).release().ptr();

    m.attr("_CACHE_SCHEMA") = nb::str(gd::CACHE_SCHEMA.data(), gd::CACHE_SCHEMA.size());

    bind_ClassRecord(m);
    bind_Gildrow(m);
    init_functions(m);
}
