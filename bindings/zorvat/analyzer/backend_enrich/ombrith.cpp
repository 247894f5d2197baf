// zorvat.analyzer.backend_enrich.ombrith: the error-code dictionary of a Java
// back end and the error codes of one controller endpoint.
//
// ErrorCodeEntry and ErrorCodeIndex are dataclass-like views (support/records.hpp);
// one entry object stands in both maps. by_code is a dict view with int keys.
#include "support/class_index.hpp"
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/ombrith_internal.hpp"
#include "zorvat/analyzer/backend_enrich/repo_io.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <unordered_map>

namespace nb = nanobind;
namespace ob = zorvat::ombrith;
namespace gd = zorvat::gildrow;
using namespace zorvat::bind;

using NameMap = zorvat::OrderedMap<ob::EntryPtr>;

namespace {

// The EndpointErrorCodes namedtuple type, made once in module init; collect_endpoint_ombrith calls
// it to build each result.
PyObject* g_endpoint_error_codes = nullptr;

// Native by_code keys are decimal text and become Python ints here (base 10): the key "4001"
// becomes 4001. The new reference is stolen so the caller owns it.
nb::object key_int(const std::string& key) {
    return nb::steal(PyLong_FromString(key.c_str(), nullptr, 10));
}

// Raises a TypeError naming the field when the value is not an ErrorCodeEntry; otherwise returns a
// fresh native copy. The check_*_map callers discard the copy and use this only as a check.
ob::EntryPtr arg_entry(nb::handle h, const char* name) {
    if (!nb::isinstance<ob::ErrorCodeEntry>(h)) raise_arg_type(name, "ErrorCodeEntry", h);
    return std::make_shared<ob::ErrorCodeEntry>(nb::cast<const ob::ErrorCodeEntry&>(h));
}

// The fields add_dataclass_methods treats as the entry's state, in this order.
constexpr std::initializer_list<const char*> kEntryFields = {"name", "code", "message", "file", "fqn"};
// Only the two maps count as the index's fields; the declarations are kept under a separate key
// and stay out of comparison and copies.
constexpr std::initializer_list<const char*> kIndexFields = {"by_name", "by_code"};

// ---- the dictionary's maps --------------------------------------------------------------
//
// As the class index (support/class_index.hpp): a dictionary the core built or
// loaded keeps its native maps, which nothing changes once made, and a call
// reads them in place. The first read of a map from Python makes both maps (and
// the declarations behind them) Python objects holding copies of the entries;
// from then on the host owns the dictionary, and a call reads a copy made for it.

PyObject* key_of(const char* name) { return PyUnicode_InternFromString(name); }
// Each key is interned once per process, on first use, and then reused. Lookups with an interned
// str key run no Python code, which take_over relies on.
PyObject* by_name_key() { static PyObject* k = key_of("by_name"); return k; }
PyObject* by_code_key() { static PyObject* k = key_of("by_code"); return k; }
// The declarations of a dictionary the host owns: not a field (not shown, compared or copied;
// the prefix keeps it out of a copy's state, support/record_fields.hpp).
PyObject* declarations_key() { static PyObject* k = key_of("_zorvat_declarations"); return k; }

// True once either map has been stored in the object's own dict by __init__, a setter or
// take_over. While false, calls read the native maps in place.
bool host_owns(nb::handle self) {
    return records_detail::owned_value(self, by_name_key()).is_valid() ||
           records_detail::owned_value(self, by_code_key()).is_valid();
}

// As the class index's take-over (gildrow.cpp): the maps found installed after
// the build win, checked and installed with no Python code run in between.
void take_over(nb::handle self) {
    // The dict already exists because new_index created it, so getting it here does not create a
    // new attribute dict.
    nb::dict own = records_detail::record_dict(self);  // made when the dictionary was (new_index)
    // Looks up the own dict directly. A lookup error propagates as a Python exception, and a
    // missing key gives false.
    auto installed = [&](PyObject* key) {
        PyObject* v = PyDict_GetItemWithError(own.ptr(), key);  // borrowed; an interned key runs no code
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v != nullptr;
    };
    // If both maps are already installed, there is nothing to take over.
    if (installed(by_name_key()) && installed(by_code_key())) return;
    const ob::ErrorCodeIndex& i = nb::cast<const ob::ErrorCodeIndex&>(self);
    // One HostCopies converter serves all three loops below, so the by_name, by_code and
    // declarations copies all come from the same converter.
    HostCopies<ob::ErrorCodeEntry> obj;
    nb::dict by_name, by_code;
    for (const auto& e : i.by_name) by_name[py_str(e.key)] = obj(*e.value);
    for (const auto& e : i.by_code) by_code[key_int(e.key)] = obj(*e.value);
    nb::list declarations;
    for (const auto& e : i.declarations) declarations.append(obj(e));
    // Re-checked because building the copies above ran Python code that could have installed a
    // map. A map found installed now is kept, and only the missing one is set. The three SetItem
    // calls that follow run no Python code.
    const bool have_name = installed(by_name_key()), have_code = installed(by_code_key());
    // Declarations are stored only when neither map was installed. If the host already had one
    // map, native declarations would not describe it.
    if (!have_name && !have_code && PyDict_SetItem(own.ptr(), declarations_key(), declarations.ptr()) != 0)
        throw nb::python_error();
    if (!have_name && PyDict_SetItem(own.ptr(), by_name_key(), by_name.ptr()) != 0) throw nb::python_error();
    if (!have_code && PyDict_SetItem(own.ptr(), by_code_key(), by_code.ptr()) != 0) throw nb::python_error();
}

// A native dictionary as a new Python object, its __dict__ made before any other
// thread can see it (as gildrow's new_index).
nb::object new_index(ob::ErrorCodeIndex&& index) {
    // Moves the native index into a new Python object. The index passed in is left moved-from.
    nb::object out = nb::cast(std::move(index));
    // Creates the __dict__ now, while only this thread holds the object, so take_over later finds
    // it already made.
    records_detail::record_dict(out);
    return out;
}

// Returns the installed map if there is one. Otherwise it copies the native maps into the host's
// once, then reads the freshly installed value.
nb::object index_map(nb::handle self, PyObject* key) {
    nb::object v = records_detail::owned_value(self, key);
    if (v.is_valid()) return v;
    take_over(self);
    return records_detail::owned_value(self, key);
}

// A dictionary argument as the core call reads it (made with the GIL held).
class ErrorIndexArg {
public:
    // Type-checks the argument. For a native index, the pointer reads the object's own maps in
    // place, with no copy, for as long as the caller holds the handle.
    ErrorIndexArg(nb::handle h, const char* name) {
        arg_record<ob::ErrorCodeIndex>(h, name);
        if (!host_owns(h)) {
            native_ = &nb::cast<const ob::ErrorCodeIndex&>(h);
            return;
        }
        // done gives each Python entry object a single native copy, so an object listed under
        // several keys, or in both maps, becomes one shared EntryPtr. objects_ maps that copy back
        // to the host's object.
        std::unordered_map<PyObject*, ob::EntryPtr> done;
        auto entry = [&](nb::handle e, const char* field) {
            if (!nb::isinstance<ob::ErrorCodeEntry>(e)) raise_arg_type(field, "ErrorCodeEntry", e);
            auto it = done.find(e.ptr());
            if (it != done.end()) return it->second;
            ob::EntryPtr p = std::make_shared<ob::ErrorCodeEntry>(nb::cast<const ob::ErrorCodeEntry&>(e));
            done.emplace(e.ptr(), p);
            // nb::borrow takes a new reference, so the map keeps the host's entry alive for the
            // life of this argument.
            objects_.emplace(p.get(), nb::borrow(e));
            return p;
        };
        // If only one map is installed, index_map fills in the other one through take_over first.
        nb::object by_name = index_map(h, by_name_key()), by_code = index_map(h, by_code_key());
        // Checked again at call time because the installed dicts are the host's own objects. They
        // may have been edited in place since they were assigned, and a wrong key or value is
        // reported as a TypeError naming the map.
        if (!PyDict_Check(by_name.ptr())) raise_arg_type("by_name", "dict", by_name);
        if (!PyDict_Check(by_code.ptr())) raise_arg_type("by_code", "dict", by_code);
        for (auto [k, v] : nb::borrow<nb::dict>(by_name)) copy_.by_name.insert_or_assign(arg_str(k, "by_name"), entry(v, "by_name"));
        for (auto [k, v] : nb::borrow<nb::dict>(by_code)) {
            // Only int keys pass: a str such as "4001" or a float is rejected before conversion.
            if (!PyLong_Check(k.ptr())) raise_arg_type("by_code", "dict with int keys", k);
            // code_key turns the int back into the native key form, so copy_.by_code matches what
            // the core build would produce.
            copy_.by_code.insert_or_assign(ob::code_key(arg_int(k, "by_code")), entry(v, "by_code"));
        }
        // Declarations exist only after a take-over whose maps have not been reassigned. A missing
        // or non-list value gives none, and items that are not entries are skipped without
        // raising.
        if (nb::object d = records_detail::owned_value(h, declarations_key()); d.is_valid() && PyList_Check(d.ptr()))
            for (nb::handle e : d)
                if (nb::isinstance<ob::ErrorCodeEntry>(e)) copy_.declarations.push_back(entry(e, "declarations"));
    }
    // The native index when the host never took it over, otherwise the copy built above. Either
    // one outlives a released call made while this object is in scope.
    const ob::ErrorCodeIndex& get() const { return native_ ? *native_ : copy_; }
    // The object of an entry the core handed back: the host's own one, or a new copy
    // of a native entry (never a view of the native dictionary).
    nb::object py_entry(const ob::EntryPtr& e) const {
        // For a host-owned index this returns the host's own object, so results compare `is` to
        // the values in its maps. objects_ is empty for a native index, so that case always makes
        // a copy.
        auto it = objects_.find(e.get());
        if (it != objects_.end()) return it->second;
        return nb::cast(std::make_shared<ob::ErrorCodeEntry>(*e));
    }

private:
    // Non-null only for a native index, and then copy_ stays empty.
    const ob::ErrorCodeIndex* native_ = nullptr;
    ob::ErrorCodeIndex copy_;
    // Keys are addresses of the shared copies in copy_, which live as long as this object.
    std::unordered_map<const ob::ErrorCodeEntry*, nb::object> objects_;
};

// A map given for the dictionary: checked (a wrong kind is a TypeError naming the field), kept itself.
void check_name_map(nb::handle h) {
    // Every key and value is checked, but the dict itself is what gets stored. Later edits by the
    // host show through and are checked again by ErrorIndexArg.
    if (!PyDict_Check(h.ptr())) raise_arg_type("by_name", "dict", h);
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
        arg_str(k, "by_name");
        arg_entry(v, "by_name");
    }
}

void check_code_map(nb::handle h) {
    if (!PyDict_Check(h.ptr())) raise_arg_type("by_code", "dict", h);
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
        // Same key rule as ErrorIndexArg, so anything accepted here converts there unless it is
        // edited afterwards.
        if (!PyLong_Check(k.ptr())) raise_arg_type("by_code", "dict with int keys", k);
        arg_int(k, "by_code");
        arg_entry(v, "by_code");
    }
}

nb::str s8(const std::string& s) { return py_str(s); }

}  // namespace

namespace {

void bind_ErrorCodeEntry(nb::module_& m) {
    nb::class_<ob::ErrorCodeEntry> entry(m, "ErrorCodeEntry", nb::dynamic_attr(), "One declared error code.");
    // Each parameter accepts None at the binding level, so every value, None included, reaches the
    // arg_* check for its own field.
    entry.def("__init__", [](ob::ErrorCodeEntry* self, nb::handle name, nb::handle code, nb::handle message,
                             nb::handle file, nb::handle fqn) {
             ob::ErrorCodeEntry e{arg_str(name, "name"), arg_int(code, "code"), arg_str(message, "message"),
                                  arg_text(file, "file"), arg_str(fqn, "fqn")};
             // Placement new into the storage nanobind allocated for self. The entry is built
             // fully before this, so a bad argument raises with nothing constructed.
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
                     [](ob::ErrorCodeEntry& e, nb::handle v) { e.fqn = arg_str(v, "fqn"); });
    // Adds the dataclass-style methods over kEntryFields.
    add_dataclass_methods(entry, "ErrorCodeEntry", kEntryFields);
}

void bind_ErrorCodeIndex(nb::module_& m) {
    // dynamic_attr gives each index a __dict__, which holds the host-owned maps and the
    // declarations.
    nb::class_<ob::ErrorCodeIndex> idx(m, "ErrorCodeIndex", nb::dynamic_attr(),
                                       "The error-code dictionary: entries by name and by code.");
    // pointer_and_handle supplies both the C++ storage and the Python object, so the maps can go
    // into the object's dict right after construction. The maps are validated before anything is
    // built.
    idx.def("__init__", [](nb::pointer_and_handle<ob::ErrorCodeIndex> self, nb::handle by_name, nb::handle by_code) {
           if (!by_name.is_none()) check_name_map(by_name);
           if (!by_code.is_none()) check_code_map(by_code);
           // The native index stays empty. host_owns is true from here on, so it is never read.
           new (self.p) ob::ErrorCodeIndex();
           // Made by the host: its maps are the host's from the start (and it has no declarations).
           records_detail::set_owned(self.h, by_name_key(), by_name.is_none() ? nb::dict() : nb::borrow(by_name));
           records_detail::set_owned(self.h, by_code_key(), by_code.is_none() ? nb::dict() : nb::borrow(by_code));
       }, nb::arg("by_name").none() = nb::none(), nb::arg("by_code").none() = nb::none(),
       nb::sig("def __init__(self, by_name: dict[str, ErrorCodeEntry] = <factory>, "
               "by_code: dict[int, ErrorCodeEntry] = <factory>) -> None"))
        .def_prop_rw("by_name", [](nb::handle self) { return index_map(self, by_name_key()); },
                     [](nb::handle self, nb::handle v) {
                         // The native data is copied over first, so the other map becomes the
                         // host's, filled from native entries, before this one is replaced.
                         take_over(self);
                         // Assigning the map already installed, as in idx.by_name = idx.by_name,
                         // changes nothing and keeps the declarations.
                         if (records_detail::owned_value(self, by_name_key()).is(v)) return;
                         check_name_map(v);
                         records_detail::set_owned(self, by_name_key(), v);
                         // A map assigned whole is the index now: the declarations behind the old one no longer apply.
                         records_detail::del_owned(self, declarations_key());
                     },
                     nb::for_getter(nb::sig("def by_name(self) -> dict[str, ErrorCodeEntry]")),
                     nb::for_setter(nb::sig("def by_name(self, value: dict[str, ErrorCodeEntry]) -> None")),
                     any_value_setter())
        .def_prop_rw("by_code", [](nb::handle self) { return index_map(self, by_code_key()); },
                     [](nb::handle self, nb::handle v) {
                         // Same order as the by_name setter: take over, ignore self-assignment,
                         // check, store, then drop the declarations.
                         take_over(self);
                         if (records_detail::owned_value(self, by_code_key()).is(v)) return;
                         check_code_map(v);
                         records_detail::set_owned(self, by_code_key(), v);
                         records_detail::del_owned(self, declarations_key());
                     },
                     nb::for_getter(nb::sig("def by_code(self) -> dict[int, ErrorCodeEntry]")),
                     nb::for_setter(nb::sig("def by_code(self, value: dict[int, ErrorCodeEntry]) -> None")),
                     any_value_setter());
    // Adds the dataclass-style methods over kIndexFields.
    add_dataclass_methods(idx, "ErrorCodeIndex", kIndexFields);
}

void init_dictionary(nb::module_& m) {
    m.def("build_error_code_index", [](nb::handle backend_repo, nb::handle module_roots) -> nb::object {
        std::filesystem::path root = arg_fs_path(backend_repo, "backend_repo");
        auto roots = arg_module_roots(module_roots);
        // The checker is made here with the GIL held and handed to the core build, which runs with
        // the GIL released.
        auto checker = interrupt_checker();
        ob::BuildResult r = run_released([&] { return ob::build_error_code_index(root, roots, checker); });
        // From a C function the innermost Python frame is the caller's: the default level names it.
        for (const auto& w : r.warnings) warn_user(w);
        // The built index goes to new_index, so its maps stay native until Python first reads one
        // of them.
        return new_index(std::move(r.index));
    }, nb::arg("backend_repo").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def build_error_code_index(backend_repo: str | os.PathLike, "
               "module_roots: collections.abc.Sequence[str | os.PathLike] | None = None) -> ErrorCodeIndex"),
       "Every error-code constant of the repository, by name and by code (the first declaration of each wins). "
       "A module root leading outside the repository is skipped with a warning.");

    m.def("save_error_dict", [](nb::handle index, nb::handle cache_path) {
        // Converted with the GIL held. The copy or native pointer stays valid while the released
        // save runs.
        const ErrorIndexArg i(index, "index");
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        run_released([&] { ob::save_error_dict(i.get(), p); });
    }, nb::arg("index").none(), nb::arg("cache_path").none(),
       nb::sig("def save_error_dict(index: ErrorCodeIndex, cache_path: str | os.PathLike) -> None"),
       "Writes the dictionary to its cache file \"error_code_dict/1\".");

    m.def("load_error_dict", [](nb::handle cache_path) -> nb::object {
        std::filesystem::path p = arg_fs_path(cache_path, "cache_path");
        // An empty result from the loader becomes None. Otherwise the loaded index is wrapped like
        // a built one.
        auto index = run_released([&] { return ob::load_error_dict(p); });
        if (!index) return nb::none();
        return new_index(std::move(*index));
    }, nb::arg("cache_path").none(), nb::sig("def load_error_dict(cache_path: str | os.PathLike) -> ErrorCodeIndex | None"),
       "The dictionary stored in a cache file; None when there is no usable one.");

    m.def("_file_fqn_prefix", [](nb::handle text, nb::handle java_file) {
        return ob::file_fqn_prefix(arg_text32(text, "text"), arg_path(java_file, "java_file"));
    }, nb::arg("text").none(), nb::arg("java_file").none(),
       nb::sig("def _file_fqn_prefix(text: str, java_file: str | os.PathLike) -> str"),
       "The package and the file name without extension, joined by \".\".");

    // Left to right means the raw text a\\n (backslash, backslash, n) decodes to a backslash
    // followed by n, not to a newline.
    m.def("_decode_string_escapes", [](nb::handle raw) { return ob::decode_string_escapes(arg_str(raw, "raw")); },
          nb::arg("raw").none(), nb::sig("def _decode_string_escapes(raw: str) -> str"),
          "A message from its literal's content: \\n \\t \\r \\\" and \\\\ decoded left to right.");
}

void init_endpoint_codes(nb::module_& m) {
    m.def("collect_endpoint_ombrith", [](nb::handle controller_record, nb::handle method_name, nb::handle repo_root,
                                         nb::handle gildrow, nb::handle error_index) {
        arg_record<gd::ClassRecord>(controller_record, "controller_record");
        // A snapshot copy of the record is passed to the core, so the released call does not read
        // the Python object.
        const gd::ClassRecord rec = snapshot<gd::ClassRecord>(controller_record);
        std::string method = arg_str(method_name, "method_name");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        // The class index argument, converted like ErrorIndexArg, while the GIL is still held.
        const IndexArg g(gildrow, "gildrow");
        const ErrorIndexArg index(error_index, "error_index");
        ob::EndpointErrorCodes r =
            run_released([&] { return ob::collect_endpoint_ombrith(rec, method, root, g, index.get()); });
        nb::list resolved;
        // Entries come back as the host's own objects where it owns the dictionary, otherwise as
        // fresh copies.
        for (const auto& e : r.resolved_entries) resolved.append(index.py_entry(e));
        // Builds the result with the stored namedtuple type: entries, unresolved names, warnings.
        return nb::handle(g_endpoint_error_codes)(resolved, py_str_list(r.unresolved_names), py_str_list(r.warnings));
    }, nb::arg("controller_record").none(), nb::arg("method_name").none(), nb::arg("repo_root").none(), nb::arg("gildrow").none(),
       nb::arg("error_index").none(),
       nb::sig("def collect_endpoint_ombrith(controller_record: ClassRecord, method_name: str, "
               "repo_root: str | os.PathLike, gildrow: Gildrow, error_index: ErrorCodeIndex) -> EndpointErrorCodes"),
       "The error codes thrown in a controller method and in the service methods it calls, one hop deep: "
       "(resolved_entries, unresolved_names, warnings).");

    m.def("_find_method_body", [](nb::handle text, nb::handle method_name) {
        // A missing body becomes None.
        return py_opt_str32(ob::find_method_body(arg_text32(text, "text"), arg_text32(method_name, "method_name")));
    }, nb::arg("text").none(), nb::arg("method_name").none(),
       nb::sig("def _find_method_body(text: str, method_name: str) -> str | None"),
       "The text between the braces of the first body declared for the method.");

    m.def("_collect_service_fields", [](nb::handle controller_text) {
        nb::dict out;
        // The returned dict keeps the order in which the core's ordered map lists the fields.
        for (const auto& e : ob::collect_service_fields(arg_text32(controller_text, "controller_text")))
            out[s8(e.key)] = s8(*e.value);
        return out;
    }, nb::arg("controller_text").none(), nb::sig("def _collect_service_fields(controller_text: str) -> dict[str, str]"),
       "Field name to service type of the controller's injected service fields.");

    m.def("_find_service_impl", [](nb::handle service_simple, nb::handle gildrow) -> nb::object {
        std::string name = arg_str(service_simple, "service_simple");
        const IndexArg g(gildrow, "gildrow");
        gd::ClassRecordPtr rec = ob::find_service_impl(name, g);
        // A copy: the record may be the native index's own.
        return rec ? nb::cast(std::make_shared<gd::ClassRecord>(*rec)) : nb::none();
    }, nb::arg("service_simple").none(), nb::arg("gildrow").none(),
       nb::sig("def _find_service_impl(service_simple: str, gildrow: Gildrow) -> ClassRecord | None"),
       "The class that serves a service type: its Impl class, else the type itself when it is a class.");
}

}  // namespace

NB_MODULE(ombrith, m) {
    // The result of init_module is held until the module body finishes.
    const auto set_up = init_module(m);
    // The class index's types and the lexing come from these two; loaded with this module.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    nb::module_::import_("zorvat.analyzer.backend_enrich.gildrow");
    m.doc() = "The business error codes of a Java back end: the error-code dictionary with its "
              "cache file, and the codes one controller endpoint can return.";

    // The core's patterns are exposed as private module attributes under these names.
    m.attr("_NEW_ERRORCODE_RE") = py_pattern(ob::NEW_ERRORCODE_PATTERN);
    m.attr("_ENUM_ERRORCODE_RE") = py_pattern(ob::ENUM_ERRORCODE_PATTERN);
    m.attr("_THROW_EXCEPTION_RE") = py_pattern(ob::THROW_EXCEPTION_PATTERN);
    m.attr("_SERVICE_CALL_RE") = py_pattern(ob::SERVICE_CALL_PATTERN);
    m.attr("_SERVICE_FIELD_RE") = py_pattern(ob::SERVICE_FIELD_PATTERN);
    m.attr("_FINAL_SERVICE_FIELD_RE") = py_pattern(ob::FINAL_SERVICE_FIELD_PATTERN);
    m.attr("_CACHE_SCHEMA") = py_str(ob::CACHE_SCHEMA);

    // release hands the reference to the global, which keeps the namedtuple type alive for the
    // life of the process.
    g_endpoint_error_codes =
        make_namedtuple(m, "EndpointErrorCodes", {"resolved_entries", "unresolved_names", "warnings"}).release().ptr();

    bind_ErrorCodeEntry(m);
    bind_ErrorCodeIndex(m);
    init_dictionary(m);
    init_endpoint_codes(m);
}
