// zorvat.analyzer.backend_enrich.istrova: the audit fields of base entity classes.
#include "support/class_index.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/support.hpp"

#include "zorvat/analyzer/backend_enrich/istrova.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace is = zorvat::istrova;
namespace gd = zorvat::gildrow;
using namespace zorvat::bind;

using StrList = std::vector<std::string>;
using SourceMap = zorvat::OrderedMap<std::string>;

namespace {

// The field names, in this order, that add_dataclass_methods uses to give AuditFields its
// dataclass-style methods.
constexpr std::initializer_list<const char*> kAuditFields = {"field_names", "sources"};

// Converts a Python dict into the ordered map, in the dict's iteration order; anything but a dict
// raises a type error naming "sources", and each key and value goes through arg_str. The unnamed
// second parameter is ignored; it lets the function be passed to def_container_field with the same
// call shape as arg_texts(h, name).
SourceMap arg_sources(nb::handle h, const char* = "sources") {
    if (!PyDict_Check(h.ptr())) raise_arg_type("sources", "dict", h);
    SourceMap out;
    for (auto [k, v] : nb::borrow<nb::dict>(h)) out.insert_or_assign(arg_str(k, "sources"), arg_str(v, "sources"));
    return out;
}

// Builds a new dict on each call, in the map's entry order, so changing the returned dict does not
// touch the stored map.
nb::object py_sources(const SourceMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[py_text(e.key)] = py_text(*e.value);
    return out;
}

}  // namespace

// Module setup: the imports and constants come first, then the AuditFields class, then the three
// functions that find, save and load audit fields.
NB_MODULE(istrova, m) {
    const auto set_up = init_module(m);
    // The class index and the class-body helpers come from these; loaded with this module.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    nb::module_::import_("zorvat.analyzer.backend_enrich.gildrow");
    nb::module_::import_("zorvat.analyzer.backend_enrich.skelbin");
    m.doc() = "The audit fields that the base entity classes of a Java back end declare, and their cache file.";

    // The candidates are published as a tuple that keeps BASE_CLASS_CANDIDATES' order.
    nb::list candidates;
    for (std::string_view c : is::BASE_CLASS_CANDIDATES) candidates.append(py_str(c));
    m.attr("_BASE_CLASS_CANDIDATES") = nb::tuple(candidates);
    m.attr("_AUDIT_FIELD_NAMES") = py_str_frozenset(is::AUDIT_FIELD_NAMES);
    m.attr("_CACHE_SCHEMA") = py_str(is::CACHE_SCHEMA);

    nb::class_<is::AuditFields> af(m, "AuditFields", nb::dynamic_attr(), "Audit field names and the base class that declares each.");
    // These are null while the class is being bound and are set once def_container_field runs
    // below. __init__ reads them only when it is called, which is after module setup has finished,
    // so by then they are set.
    static const FieldOps* field_names_ops = nullptr;
    static const FieldOps* sources_ops = nullptr;
    // Each argument is converted before the object is built, so a bad argument raises before any
    // storage is constructed. None or an omitted argument leaves that field as a default, empty
    // container.
    af.def("__init__", [](nb::pointer_and_handle<is::AuditFields> self, nb::handle field_names, nb::handle sources) {
          is::AuditFields a;
          if (!field_names.is_none()) a.field_names = arg_texts(field_names, "field_names");
          if (!sources.is_none()) a.sources = arg_sources(sources);
          new (self.p) is::AuditFields(std::move(a));
          // Runs after placement new, once the C++ object exists, and is handed the field's ops
          // and the argument exactly as the caller passed it.
          keep_given(self.h, field_names_ops, field_names);
          keep_given(self.h, sources_ops, sources);
      }, nb::arg("field_names").none() = nb::none(), nb::arg("sources").none() = nb::none(),
      nb::sig("def __init__(self, field_names: list[str] = <factory>, sources: dict[str, str] = <factory>) -> None"));
    field_names_ops = &def_container_field<is::AuditFields, StrList>(af, "field_names", "list[str]", &is::AuditFields::field_names, py_text_list,
                                                  arg_texts);
    sources_ops = &def_container_field<is::AuditFields, SourceMap>(af, "sources", "dict[str, str]", &is::AuditFields::sources, py_sources, arg_sources);
    // The dataclass-style methods cover the two fields listed in kAuditFields.
    add_dataclass_methods(af, "AuditFields", kAuditFields);

    // Both arguments are converted while the GIL is held. Only the core search runs with it
    // released. The returned AuditFields becomes a Python object after the lambda returns, when
    // the release guard has already been destroyed.
    m.def("find_audit_fields", [](nb::handle gildrow, nb::handle repo_root) {
        const IndexArg g(gildrow, "gildrow");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        zorvat::bind::gil_release release;
        return is::find_audit_fields(g.get(), root);
    }, nb::arg("gildrow").none(), nb::arg("repo_root").none(),
       nb::sig("def find_audit_fields(gildrow: Gildrow, repo_root: str | os.PathLike) -> AuditFields"),
       "The audit fields declared by the well-known base entity classes the index holds.");

    m.def("save_audit_fields", [](nb::handle audit, nb::handle cache_path) {
        // The type check comes first. The snapshot then gives the core a plain C++ copy, so
        // nothing Python-owned is read once the GIL is released.
        arg_record<is::AuditFields>(audit, "audit");
        const is::AuditFields a = snapshot<is::AuditFields>(audit);
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        zorvat::bind::gil_release release;
        is::save_audit_fields(a, p);
    }, nb::arg("audit").none(), nb::arg("cache_path").none(),
       nb::sig("def save_audit_fields(audit: AuditFields, cache_path: str | os.PathLike) -> None"),
       "Writes the audit fields to their cache file \"audit_fields/1\".");

    // The release guard sits in its own block so that the cast to a Python object below runs with
    // the GIL held again.
    m.def("load_audit_fields", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        std::optional<is::AuditFields> a;
        {
            zorvat::bind::gil_release release;
            a = is::load_audit_fields(p);
        }
        // An empty optional from the core becomes Python None.
        if (!a) return nb::none();
        return nb::cast(std::move(*a));
    }, nb::arg("cache_path").none(), nb::sig("def load_audit_fields(cache_path: str | os.PathLike) -> AuditFields | None"),
       "The audit fields stored in a cache file; None when there is no usable one.");
}
