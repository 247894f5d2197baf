// zorvat.analyzer.backend_enrich.belquin: response wrappers of a Java back end.
// WrapperSchema is the core's struct bound as a dataclass-like value class;
// ResponseInfo lives here, because its wrapper is whatever object the caller's
// cache holds (the very one, shared by every endpoint of that wrapper).
#include "support/class_index.hpp"
#include "support/interrupt.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/paths.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/backend_enrich/belquin.hpp"
#include "zorvat/analyzer/backend_enrich/belquin_internal.hpp"
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>

namespace nb = nanobind;
namespace gd = zorvat::gildrow;
namespace bl = zorvat::belquin;
using namespace zorvat::bind;
using zorvat::Value;

using StrList = std::vector<std::string>;
using TypeMap = zorvat::OrderedMap<std::string>;

namespace {

// Each FieldOps pointer starts null and is set once at module load by def_container_field. The
// record constructors pass these pointers to keep_given, so the bind functions must run before any
// record is made.
const FieldOps* g_wrapper_fields = nullptr;
const FieldOps* g_wrapper_warnings = nullptr;
const FieldOps* g_response_warnings = nullptr;

// The Python-side response record. wrapper is a Python object, not a native WrapperSchema, so the
// result can be the same object a wrapper cache dict holds rather than a copy of it.
struct ResponseInfo {
    nb::object wrapper;  // the object given (kept in the record's __dict__ once read or set)
    std::string data_type;
    std::string data_type_raw;
    bool is_collection = false;
    std::optional<std::string> data_item_type;
    bool is_passthrough = false;
    StrList warnings;
};

// The field order of WrapperSchema as add_dataclass_methods receives it. load_wrapper_cache also
// uses it to reject unknown keys in a cache file member.
constexpr std::initializer_list<const char*> kWrapperFields = {
    "class_name", "fqn", "file", "fields", "code_field", "data_field", "msg_field", "warnings"};
// The field order of ResponseInfo as add_dataclass_methods receives it.
constexpr std::initializer_list<const char*> kResponseFields = {
    "wrapper", "data_type", "data_type_raw", "is_collection", "data_item_type", "is_passthrough", "warnings"};

// A dict of field name to Java type text.
TypeMap arg_type_map(nb::handle h, const char* name) {
    // PyDict_Check lets dict subclasses through. Every key and value must be a str, and arg_str
    // names the field in the TypeError. Entries are taken in the dict's iteration order.
    if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
    TypeMap out;
    for (auto [k, v] : nb::borrow<nb::dict>(h)) out.insert_or_assign(arg_str(k, name), arg_str(v, name));
    return out;
}

// A new dict is built on every call, so changes to the returned dict do not reach the native map.
nb::object py_type_map(const TypeMap& m) {
    nb::dict out;
    for (const auto& e : m.entries()) out[py_text(e.key)] = py_text(*e.value);
    return out;
}

// The wrapper of a ResponseInfo: a WrapperSchema (the very object) or None.
nb::object arg_wrapper(nb::handle h, const char* = "wrapper") {
    // Only None or an instance of WrapperSchema (subclasses included) passes. The handle is
    // borrowed and returned as is, so identity with a cache entry survives.
    if (!h.is_none() && !nb::isinstance<bl::WrapperSchema>(h)) raise_arg_type("wrapper", "WrapperSchema or None", h);
    return nb::borrow(h);
}

// An object that was never assigned (invalid handle) reads as None.
nb::object py_wrapper(const nb::object& w) { return w.is_valid() ? w : nb::none(); }

// None gives an empty optional, which the callers turn into a null imports pointer in Hints.
std::optional<StrList> arg_hint_imports(nb::handle h) {
    return arg_opt_str_iterable(h, "hint_imports", "iterable of str or None");
}

// The caller's dict as the core's cache: looked up and filled with the GIL
// taken (the core runs with it released); a stored record becomes the Python
// object that the dict and the result share.
class DictCache : public bl::WrapperCache {
public:
    // Holds a reference to the caller's dict itself, so every store lands in the dict the caller
    // passed.
    explicit DictCache(nb::dict d) : dict_(std::move(d)) {}
    // The core calls this with the GIL released, hence the acquire before touching the dict.
    bool holds(const std::string& name) override {
        zorvat::bind::gil_acquire gil;
        return dict_.contains(py_str(name));
    }
    // The schema becomes a Python object under the GIL and goes into the caller's dict under its
    // name.
    void store(const std::string& name, bl::WrapperSchema schema) override {
        zorvat::bind::gil_acquire gil;
        nb::object obj = nb::cast(std::move(schema));
        dict_[py_str(name)] = obj;
        // Remembers only the object stored last; a later store replaces it.
        stored_ = obj;
    }
    // Called with the GIL held, after the core has returned. When something was stored during this
    // call, that object is returned without a lookup. Otherwise the entry is read from the
    // caller's dict by name.
    nb::object entry(const std::string& name) {
        if (stored_.is_valid()) return stored_;
        return dict_[py_str(name)];
    }

private:
    // The caller's cache dict, shared rather than copied.
    nb::dict dict_;
    // The last object stored during this call, or invalid if nothing was stored.
    nb::object stored_;
};

// The fields of a WrapperSchema as the cache file's member object.
Value wrapper_value(const bl::WrapperSchema& w) {
    // A missing optional becomes a default Value in the written document.
    auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
    zorvat::Dict fields;
    // Field entries are copied in the map's own order.
    for (const auto& e : w.fields) fields.set(Value(e.key), Value(*e.value));
    zorvat::List warnings;
    for (const auto& s : w.warnings) warnings.emplace_back(s);
    // Keys are set in the same order as kWrapperFields, class_name first and warnings last.
    zorvat::Dict d;
    d.set("class_name", Value(w.class_name));
    d.set("fqn", Value(w.fqn));
    d.set("file", Value(w.file));
    d.set("fields", Value(std::move(fields)));
    d.set("code_field", opt(w.code_field));
    d.set("data_field", opt(w.data_field));
    d.set("msg_field", opt(w.msg_field));
    d.set("warnings", Value(std::move(warnings)));
    return Value(std::move(d));
}

}  // namespace

namespace {

void bind_WrapperSchema(nb::module_& m) {
    // dynamic_attr gives every instance a __dict__, which the container fields and the dataclass
    // helpers can use.
    nb::class_<bl::WrapperSchema> ws(m, "WrapperSchema", nb::dynamic_attr(), "A response wrapper class with its own fields and the "
                                                          "fields that carry code, data and message.");
    // Every argument is taken as a raw handle accepting None, so type checks and their messages
    // come from the arg_* helpers rather than from nanobind.
    ws.def("__init__", [](nb::pointer_and_handle<bl::WrapperSchema> self, nb::handle class_name, nb::handle fqn, nb::handle file,
                          nb::handle fields, nb::handle code_field, nb::handle data_field, nb::handle msg_field,
                          nb::handle warnings) {
            // The record is built in a local first. A conversion error therefore raises before the
            // placement new, and no half-built instance exists.
            bl::WrapperSchema w;
            w.class_name = arg_str(class_name, "class_name");
            w.fqn = arg_str(fqn, "fqn");
            w.file = arg_text(file, "file");
            // None for fields (and for warnings below) leaves the container empty, matching the
            // "<factory>" default in the signature.
            if (!fields.is_none()) w.fields = arg_type_map(fields, "fields");
            w.code_field = arg_opt_str(code_field, "code_field");
            w.data_field = arg_opt_str(data_field, "data_field");
            w.msg_field = arg_opt_str(msg_field, "msg_field");
            if (!warnings.is_none()) w.warnings = arg_texts(warnings, "warnings");
            // The placement new runs only after every argument has converted.
            new (self.p) bl::WrapperSchema(std::move(w));
            // The given object, None included, is handed to the field's ops only after
            // construction, once self.h holds a complete record.
            keep_given(self.h, g_wrapper_fields, fields);
            keep_given(self.h, g_wrapper_warnings, warnings);
        }, nb::arg("class_name").none(), nb::arg("fqn").none(), nb::arg("file").none(),
        nb::arg("fields").none() = nb::none(),
        nb::arg("code_field").none() = nb::none(), nb::arg("data_field").none() = nb::none(),
        nb::arg("msg_field").none() = nb::none(), nb::arg("warnings").none() = nb::none(),
        nb::sig("def __init__(self, class_name: str, fqn: str, file: str, fields: dict[str, str] = <factory>, "
                "code_field: str | None = None, data_field: str | None = None, msg_field: str | None = None, "
                "warnings: list[str] = <factory>) -> None"))
        .def_prop_rw("class_name", [](const bl::WrapperSchema& w) { return w.class_name; },
                     [](bl::WrapperSchema& w, nb::handle v) { w.class_name = arg_str(v, "class_name"); },
                     any_value_setter())
        .def_prop_rw("fqn", [](const bl::WrapperSchema& w) { return w.fqn; },
                     [](bl::WrapperSchema& w, nb::handle v) { w.fqn = arg_str(v, "fqn"); }, any_value_setter())
        .def_prop_rw("file", [](const bl::WrapperSchema& w) { return py_text(w.file); },
                     [](bl::WrapperSchema& w, nb::handle v) { w.file = arg_text(v, "file"); }, any_value_setter())
        .def_prop_rw("code_field", [](const bl::WrapperSchema& w) { return w.code_field; },
                     [](bl::WrapperSchema& w, nb::handle v) { w.code_field = arg_opt_str(v, "code_field"); },
                     any_value_setter())
        .def_prop_rw("data_field", [](const bl::WrapperSchema& w) { return w.data_field; },
                     [](bl::WrapperSchema& w, nb::handle v) { w.data_field = arg_opt_str(v, "data_field"); },
                     any_value_setter())
        .def_prop_rw("msg_field", [](const bl::WrapperSchema& w) { return w.msg_field; },
                     [](bl::WrapperSchema& w, nb::handle v) { w.msg_field = arg_opt_str(v, "msg_field"); },
                     any_value_setter());
    // The returned FieldOps reference is kept by address, which is why the globals are pointers
    // and are set here at bind time.
    g_wrapper_fields = &def_container_field<bl::WrapperSchema, TypeMap>(ws, "fields", "dict[str, str]", &bl::WrapperSchema::fields, py_type_map, arg_type_map);
    g_wrapper_warnings = &def_container_field<bl::WrapperSchema, StrList>(ws, "warnings", "list[str]", &bl::WrapperSchema::warnings, py_text_list, arg_texts);
    // The helpers receive the names in kWrapperFields order.
    add_dataclass_methods(ws, "WrapperSchema", kWrapperFields);
}

void bind_ResponseInfo(nb::module_& m) {
    // dynamic_attr is needed here too: the constructor and resolve_response set wrapper through
    // the instance's attributes.
    nb::class_<ResponseInfo> ri(m, "ResponseInfo", nb::dynamic_attr(),
                                "The response of one endpoint: its wrapper and its data type.");
    // wrapper has no default and must be passed, even if only as None.
    ri.def("__init__", [](nb::pointer_and_handle<ResponseInfo> self, nb::handle wrapper, nb::handle data_type, nb::handle data_type_raw,
                          nb::handle is_collection, nb::handle data_item_type, nb::handle is_passthrough,
                          nb::handle warnings) {
            ResponseInfo r;
            r.data_type = arg_str(data_type, "data_type");
            r.data_type_raw = arg_str(data_type_raw, "data_type_raw");
            r.is_collection = arg_strict_bool(is_collection, "is_collection");
            r.data_item_type = arg_opt_str(data_item_type, "data_item_type");
            r.is_passthrough = arg_strict_bool(is_passthrough, "is_passthrough");
            // None warnings means an empty list, as with WrapperSchema.
            if (!warnings.is_none()) r.warnings = arg_texts(warnings, "warnings");
            // The other fields are converted before the wrapper is assigned. A wrong data_type
            // therefore raises before the wrapper is even checked.
            new (self.p) ResponseInfo(std::move(r));
            // The wrapper is the record's own object, where the collector sees it.
            self.h.attr("wrapper") = arg_wrapper(wrapper);
            // Runs last, after the wrapper property has been set.
            keep_given(self.h, g_response_warnings, warnings);
        }, nb::arg("wrapper").none(), nb::arg("data_type").none() = "", nb::arg("data_type_raw").none() = "",
        nb::arg("is_collection").none() = false, nb::arg("data_item_type").none() = nb::none(),
        nb::arg("is_passthrough").none() = false, nb::arg("warnings").none() = nb::none(),
        nb::sig("def __init__(self, wrapper: WrapperSchema | None, data_type: str = '', data_type_raw: str = '', "
                "is_collection: bool = False, data_item_type: str | None = None, is_passthrough: bool = False, "
                "warnings: list[str] = <factory>) -> None"))
        .def_prop_rw("data_type", [](const ResponseInfo& r) { return r.data_type; },
                     [](ResponseInfo& r, nb::handle v) { r.data_type = arg_str(v, "data_type"); }, any_value_setter())
        .def_prop_rw("data_type_raw", [](const ResponseInfo& r) { return r.data_type_raw; },
                     [](ResponseInfo& r, nb::handle v) { r.data_type_raw = arg_str(v, "data_type_raw"); },
                     any_value_setter())
        .def_prop_rw("is_collection", [](const ResponseInfo& r) { return r.is_collection; },
                     [](ResponseInfo& r, nb::handle v) { r.is_collection = arg_strict_bool(v, "is_collection"); },
                     any_value_setter())
        .def_prop_rw("data_item_type", [](const ResponseInfo& r) { return r.data_item_type; },
                     [](ResponseInfo& r, nb::handle v) { r.data_item_type = arg_opt_str(v, "data_item_type"); },
                     any_value_setter())
        .def_prop_rw("is_passthrough", [](const ResponseInfo& r) { return r.is_passthrough; },
                     [](ResponseInfo& r, nb::handle v) { r.is_passthrough = arg_strict_bool(v, "is_passthrough"); },
                     any_value_setter());
    // The wrapper property reads through py_wrapper and writes through arg_wrapper. Assigning
    // self.h.attr("wrapper") in __init__ therefore also passes this setter's check. Its FieldOps
    // is not kept, because nothing calls keep_given for wrapper.
    def_container_field<ResponseInfo, nb::object>(ri, "wrapper", "WrapperSchema | None", &ResponseInfo::wrapper,
                                                  py_wrapper, arg_wrapper);
    g_response_warnings = &def_container_field<ResponseInfo, StrList>(ri, "warnings", "list[str]", &ResponseInfo::warnings, py_text_list, arg_texts);
    // The helpers receive the names in kResponseFields order.
    add_dataclass_methods(ri, "ResponseInfo", kResponseFields);
}

void init_resolution(nb::module_& m) {
    m.def("resolve_response", [](nb::handle return_type_raw, nb::handle repo_root, nb::handle gildrow,
                                 nb::handle wrapper_cache, nb::handle hint_imports, nb::handle hint_package) {
        // Arguments are checked in this order: return type, index, cache kind, package, root, then
        // imports. The first bad one raises.
        std::string raw = arg_str(return_type_raw, "return_type_raw");
        const IndexArg index(gildrow, "gildrow");
        // PyDict_Check accepts dict subclasses; anything else but None is a TypeError.
        if (!wrapper_cache.is_none() && !PyDict_Check(wrapper_cache.ptr()))
            raise_arg_type("wrapper_cache", "dict or None", wrapper_cache);
        std::optional<std::string> pkg = arg_opt_str(hint_package, "hint_package");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        std::optional<StrList> imports = arg_hint_imports(hint_imports);
        // Hints points into imports, which lives until the lambda returns. A missing package
        // becomes an empty string.
        bl::Hints hints{imports ? &*imports : nullptr, pkg.value_or("")};

        // A cache object exists only when a dict was given; otherwise the core receives a null
        // cache pointer.
        std::optional<DictCache> cache;
        if (!wrapper_cache.is_none()) cache.emplace(nb::borrow<nb::dict>(wrapper_cache));
        // The core runs with the GIL released. Only DictCache's holds and store take it back while
        // the core runs.
        bl::ResponseInfo core = run_released(
            [&] { return bl::resolve_response(raw, root, index, cache ? &*cache : nullptr, hints); });

        nb::object wrapper = nb::none();
        // None leaves the wrapper as None. Cached takes the Python object from the caller's dict,
        // or the one stored during this call, so the result and the cache share it. Fresh converts
        // the core's own schema into a new object that is in no cache.
        switch (core.wrapper_source) {
            case bl::ResponseInfo::Wrapper::None: break;
            case bl::ResponseInfo::Wrapper::Cached: wrapper = cache->entry(core.wrapper_key); break;
            case bl::ResponseInfo::Wrapper::Fresh: wrapper = nb::cast(std::move(*core.wrapper)); break;
        }
        // The native fields are moved over from the core's result. The wrapper is not among them
        // and is set on the Python object afterwards.
        ResponseInfo r;
        r.data_type = std::move(core.data_type);
        r.data_type_raw = std::move(core.data_type_raw);
        r.is_collection = core.is_collection;
        r.data_item_type = std::move(core.data_item_type);
        r.is_passthrough = core.is_passthrough;
        r.warnings = std::move(core.warnings);
        // The record is moved into a new Python object before its wrapper can be set as an
        // attribute.
        nb::object out = nb::cast(std::move(r));
        out.attr("wrapper") = wrapper;  // the record's own object, where the collector sees it
        return out;
    }, nb::arg("return_type_raw").none(), nb::arg("repo_root").none(), nb::arg("gildrow").none(),
        nb::arg("wrapper_cache").none() = nb::none(),
       nb::kw_only(), nb::arg("hint_imports").none() = nb::none(), nb::arg("hint_package").none() = nb::none(),
       nb::sig("def resolve_response(return_type_raw: str, repo_root: str | os.PathLike, gildrow: Gildrow, "
               "wrapper_cache: dict[str, WrapperSchema] | None = None, *, "
               "hint_imports: collections.abc.Iterable[str] | None = None, hint_package: str | None = None) -> ResponseInfo"),
       "The response of a controller return type: its wrapper (through the cache, which gains what is found) "
       "and its data type.");

    m.def("_split_outer_inner", [](nb::handle raw_type) {
        // The pair comes back as a two-item tuple through the stl/pair caster.
        return bl::internal::split_outer_inner(arg_str(raw_type, "raw_type"));
    }, nb::arg("raw_type").none(), nb::sig("def _split_outer_inner(raw_type: str) -> tuple[str, str]"),
       "(outer simple name, inner text) of a type text.");

    m.def("_extract_wrapper_schema", [](nb::handle class_name, nb::handle repo_root, nb::handle gildrow,
                                        nb::handle hint_imports, nb::handle hint_package) -> nb::object {
        // Unlike resolve_response, the imports are checked before the package here.
        std::string name = arg_str(class_name, "class_name");
        const IndexArg index(gildrow, "gildrow");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        std::optional<StrList> imports = arg_hint_imports(hint_imports);
        std::optional<std::string> pkg = arg_opt_str(hint_package, "hint_package");
        bl::Hints hints{imports ? &*imports : nullptr, pkg.value_or("")};
        auto w = run_released([&] { return bl::extract_wrapper_schema(name, root, index, hints); });
        // An empty optional from the core becomes None.
        if (!w) return nb::none();
        return nb::cast(std::move(*w));
    }, nb::arg("class_name").none(), nb::arg("repo_root").none(), nb::arg("gildrow").none(), nb::kw_only(),
       nb::arg("hint_imports").none() = nb::none(), nb::arg("hint_package").none() = nb::none(),
       nb::sig("def _extract_wrapper_schema(class_name: str, repo_root: str | os.PathLike, gildrow: Gildrow, *, "
               "hint_imports: collections.abc.Iterable[str] | None = None, hint_package: str | None = None) "
               "-> WrapperSchema | None"),
       "The wrapper class of a simple name read from its source, or None.");

    m.def("_collect_fields", [](nb::handle body) {
        // The body is read as UTF-32 text.
        TypeMap f = bl::internal::collect_fields(arg_text32(body, "body"));
        nb::dict out;
        // Keys and values go into the dict in the map's order.
        for (const auto& e : f) out[py_str(e.key)] = py_str(*e.value);
        return out;
    }, nb::arg("body").none(), nb::sig("def _collect_fields(body: str) -> dict[str, str]"),
       "Field name to Java type text of a class body, in declaration order.");

    m.def("_pick_first_match", [](nb::handle fields, nb::handle candidates) -> nb::object {
        StrList names, cands;
        // Both arguments are checked for iterability before either is read. A plain str passes
        // this check and is read as its one-character strings.
        if (!nb::isinstance<nb::iterable>(fields)) raise_arg_type("fields", "iterable of str", fields);
        if (!nb::isinstance<nb::iterable>(candidates)) raise_arg_type("candidates", "iterable of str", candidates);
        // Both iterables are fully consumed into vectors before the match runs. An element that is
        // not a str raises naming its argument.
        for (nb::handle h : nb::borrow<nb::iterable>(fields)) names.push_back(arg_str(h, "fields"));
        for (nb::handle h : nb::borrow<nb::iterable>(candidates)) cands.push_back(arg_str(h, "candidates"));
        // No match gives None.
        return py_opt_str(bl::internal::pick_first_match(names, cands));
    }, nb::arg("fields").none(), nb::arg("candidates").none(),
       nb::sig("def _pick_first_match(fields: collections.abc.Iterable[str], candidates: collections.abc.Iterable[str]) "
               "-> str | None"),
       "The declared name of the first candidate a field matches ignoring case, or None.");

    m.def("_is_collection_type", [](nb::handle raw_type) {
        // The result is returned as a Python bool.
        return bl::internal::is_collection_type(arg_str(raw_type, "raw_type"));
    }, nb::arg("raw_type").none(), nb::sig("def _is_collection_type(raw_type: str) -> bool"),
       "Whether the type text's outer name is a collection.");

    m.def("_peel_collection_inner", [](nb::handle raw_type) {
        // No element type gives None.
        return py_opt_str(bl::internal::peel_collection_inner(arg_str(raw_type, "raw_type")));
    }, nb::arg("raw_type").none(), nb::sig("def _peel_collection_inner(raw_type: str) -> str | None"),
       "The element type's outer simple name of a collection type text, or None.");
}

void init_cache_file(nb::module_& m) {
    m.def("save_wrapper_cache", [](nb::handle cache, nb::handle cache_path) {
        // Only a dict is accepted for the cache.
        nb::dict d = arg_dict(cache, "cache");
        std::filesystem::path path = arg_fs_path(cache_path, "cache_path");
        zorvat::Dict wrappers;
        // Every value must be a WrapperSchema. Anything else raises the same TypeError text that
        // dataclasses.asdict gives for a non-dataclass.
        for (auto [k, v] : d) {
            if (!nb::isinstance<bl::WrapperSchema>(v)) throw nb::type_error("asdict() should be called on dataclass instances");
            // Each record is snapshotted with the GIL held, and its key is converted through
            // from_py.
            wrappers.set(from_py(k), wrapper_value(snapshot<bl::WrapperSchema>(v)));
        }
        // The whole document is built with the GIL held. Only the file write runs released, so the
        // writer never touches Python objects.
        Value doc(std::move(wrappers));
        run_released([&] { bl::save_wrapper_cache(doc, path); });
    }, nb::arg("cache").none(), nb::arg("cache_path").none(),
       nb::sig("def save_wrapper_cache(cache: dict[str, WrapperSchema], cache_path: str | os.PathLike) -> None"),
       "Writes the wrapper cache to its file \"wrapper_classes/1\".");

    m.def("load_wrapper_cache", [](nb::handle cache_path) {
        std::filesystem::path path = arg_fs_path(cache_path, "cache_path");
        // The file is read with the GIL released; per the docstring, a missing or unusable file
        // gives an empty result.
        Value wrappers = run_released([&] { return bl::load_wrapper_cache(path); });
        // The records are made by calling the bound WrapperSchema type, so its __init__ applies
        // its own argument checks.
        nb::handle cls = nb::type<bl::WrapperSchema>();
        nb::dict out;
        for (const auto& [key, member] : wrappers.as_dict()) {
            // A member that is not a dict raises the same TypeError text that unpacking a
            // non-mapping with ** gives.
            if (!member.is_dict())
                throw nb::type_error(("WrapperSchema() argument after ** must be a mapping, not " +
                                      zorvat::type_name(member)).c_str());
            // The record's own complaint, as its constructor by keyword gives it.
            for (const auto& [k, v] : member.as_dict()) {
                // Keys of a member are read as strings.
                const std::string& f = k.as_str();
                // A key outside kWrapperFields fails before any record of that member is made.
                if (std::find(kWrapperFields.begin(), kWrapperFields.end(), f) == kWrapperFields.end())
                    throw nb::type_error(("WrapperSchema.__init__() got an unexpected keyword argument '" + f + "'").c_str());
            }
            // class_name, fqn and file are the three fields without defaults. For example, a
            // member lacking fqn and file gives "missing 2 required positional arguments: 'fqn'
            // and 'file'".
            std::vector<std::string> missing;
            for (const char* f : {"class_name", "fqn", "file"})
                if (!member.get(f)) missing.push_back(std::string("'") + f + "'");
            if (!missing.empty()) {
                std::string names = missing[0];
                if (missing.size() == 2) names += " and " + missing[1];
                // All three missing gives "'class_name', 'fqn', and 'file'", with a comma before
                // "and".
                if (missing.size() == 3) names += ", " + missing[1] + ", and " + missing[2];
                throw nb::type_error(("WrapperSchema.__init__() missing " + std::to_string(missing.size()) +
                                      " required positional argument" + (missing.size() > 1 ? "s: " : ": ") + names)
                                         .c_str());
            }
            nb::object kwargs = to_py(member);
            // The call takes no positional arguments; every field arrives by keyword.
            nb::object args = nb::steal(PyTuple_New(0));
            // PyObject_Call returns a new reference or NULL. On NULL, python_error re-raises the
            // exception __init__ set, such as a wrong-typed field.
            nb::object rec = nb::steal(PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr()));
            if (!rec.is_valid()) throw nb::python_error();
            // Keys are converted through to_py. A later member with an equal key would replace an
            // earlier one.
            out[to_py(key)] = rec;
        }
        return out;
    }, nb::arg("cache_path").none(),
       nb::sig("def load_wrapper_cache(cache_path: str | os.PathLike) -> dict[str, WrapperSchema]"),
       "The wrapper cache stored in its file; empty when the file is missing, unreadable, not JSON "
       "or of another tag.");
}

}  // namespace

NB_MODULE(belquin, m) {
    const auto set_up = init_module(m);
    // These modules are imported before anything here is bound or called, so the types they
    // register exist by then.
    nb::module_::import_("zorvat.analyzer.backend_enrich.skelbin");
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    nb::module_::import_("zorvat.analyzer.backend_enrich.gildrow");
    m.doc() = "Response wrappers of a Java back end: a controller return type into its wrapper's code, "
              "data and message fields and its data type, with the caller's wrapper cache and its file.";

    // The candidate lists are exposed as tuples, keeping their order. The passthrough and
    // collection names are exposed as frozensets.
    m.attr("_CODE_FIELD_CANDIDATES") = py_str_tuple(bl::internal::CODE_FIELD_CANDIDATES);
    m.attr("_DATA_FIELD_CANDIDATES") = py_str_tuple(bl::internal::DATA_FIELD_CANDIDATES);
    m.attr("_MSG_FIELD_CANDIDATES") = py_str_tuple(bl::internal::MSG_FIELD_CANDIDATES);
    m.attr("_PASSTHROUGH_WRAPPERS") = py_str_frozenset(bl::internal::PASSTHROUGH_WRAPPERS);
    m.attr("_COLLECTION_TYPES") = py_str_frozenset(bl::internal::COLLECTION_TYPES);

    // WrapperSchema is bound first: ResponseInfo's wrapper check and the functions' results depend
    // on it being registered.
    bind_WrapperSchema(m);
    bind_ResponseInfo(m);
    // The functions are bound after both record types, since their results are cast to them.
    init_resolution(m);
    init_cache_file(m);
}
