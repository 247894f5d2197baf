// zorvat.analyzer.backend_enrich.skelbin: request-body classes as field schemas.
// FieldSchema and DtoSchema are the core's structs bound as dataclass-like
// value classes (support/records.hpp); texts of the scanners cross as code
// points, so positions are str indices.
#include "support/class_index.hpp"
#include "support/interrupt.hpp"
#include "support/paths.hpp"
#include "support/record_fields.hpp"
#include "support/records.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin.hpp"
#include "zorvat/analyzer/backend_enrich/skelbin_internal.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <memory>

namespace nb = nanobind;
namespace gd = zorvat::gildrow;
namespace sk = zorvat::skelbin;
using namespace zorvat::bind;
using zorvat::Value;

using StrList = std::vector<std::string>;
using FieldMap = zorvat::OrderedMap<sk::FieldSchema>;

namespace {

// The FieldDeclSpan namedtuple class, owned through release() by the module init; null until then.
PyObject* g_field_decl_span = nullptr;
// FieldOps handles returned by def_container_field while each class is bound. Each __init__ passes
// its handle to keep_given for the matching container argument, so the bind functions must run
// before any instance is made.
const FieldOps* g_required_groups = nullptr;
const FieldOps* g_enum_values = nullptr;
const FieldOps* g_nested = nullptr;
const FieldOps* g_fields = nullptr;
const FieldOps* g_inherited_from = nullptr;
const FieldOps* g_dto_warnings = nullptr;

// Values go by position, in the order decl_start, decl_end, name_start, name_end of the
// FieldDeclSpan field list.
nb::object py_span(const sk::FieldDeclSpan& s) {
    return nb::handle(g_field_decl_span)(s.decl_start, s.decl_end, s.name_start, s.name_end);
}

// The lazy sequence of _iter_field_decls: the body is kept on the heap so the
// scanner's view of it survives moves of the iterator.
struct FieldDeclIter {
    std::unique_ptr<std::u32string> body;
    // Must stay declared after body: members are initialised in declaration order, and scan is
    // built from *body, which must already exist.
    sk::FieldDeclScanner scan;
    explicit FieldDeclIter(std::u32string b)
        : body(std::make_unique<std::u32string>(std::move(b))), scan(*body) {}
};

// A dict of field name to FieldSchema; the records stored are the very objects
// given, as a dict would hold them.
FieldMap arg_field_map(nb::handle h, const char* name) {
    // PyDict_Check also accepts dict subclasses; other mappings are refused.
    if (!PyDict_Check(h.ptr())) raise_arg_type(name, "dict", h);
    FieldMap out;
    // Entries are read in dict order. The first value that is not a FieldSchema raises, and a key
    // that arg_str rejects raises too.
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
        if (!nb::isinstance<sk::FieldSchema>(v)) raise_arg_type(name, "dict of FieldSchema", v);
        out.insert_or_assign_shared(arg_str(k, name), snapshot_ptr<sk::FieldSchema>(v));
    }
    return out;
}

std::optional<StrList> arg_opt_texts(nb::handle h, const char* name) {
    // None becomes an empty optional, which the FieldSchema.enum_values field keeps as None.
    if (h.is_none()) return std::nullopt;
    return arg_texts(h, name);
}

std::optional<FieldMap> arg_opt_field_map(nb::handle h, const char* name) {
    // None becomes an empty optional, the "no nested schema" state of FieldSchema.nested.
    if (h.is_none()) return std::nullopt;
    return arg_field_map(h, name);
}

// Each FieldSchema of a map becomes a record object of its own (a copy: a
// snapshot of the schema holding the map may share the struct's nodes).
nb::object py_field_map(const FieldMap& m) {
    nb::dict out;
    // Keys come out in the map's entry order. Each value is wrapped in a newly allocated
    // FieldSchema, so mutating a returned record does not change the stored one.
    for (const auto& e : m.entries()) out[py_text(e.key)] = nb::cast(std::make_shared<sk::FieldSchema>(*e.value));
    return out;
}

nb::object py_opt_field_map(const std::optional<FieldMap>& m) { return m ? py_field_map(*m) : nb::none(); }
nb::object py_opt_text_list(const std::optional<StrList>& v) { return v ? py_text_list(*v) : nb::none(); }

// A filter of validation groups: any collection of names (set(...) of it);
// members that are not str can never match a group name.
std::optional<std::set<std::string>> arg_groups_filter(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    // Checked first so a non-iterable gets the module's own argument error, not the one PySet_New
    // would raise.
    if (!nb::isinstance<nb::iterable>(h)) raise_arg_type("groups_filter", "collection of str or None", h);
    // PySet_New gives a new reference or NULL with an exception set. steal takes ownership, and an
    // invalid result is rethrown. Duplicates collapse, and unhashable members raise here.
    nb::object as_set = nb::steal(PySet_New(h.ptr()));
    if (!as_set.is_valid()) throw nb::python_error();
    std::set<std::string> out;
    for (nb::handle e : as_set)
        if (PyUnicode_Check(e.ptr())) out.insert(arg_str(e, "groups_filter"));
    return out;
}

// The seen set of the resolution: FQN texts (other members never match one).
std::set<std::string> arg_seen(nb::handle h, const char* name, bool none_ok) {
    std::set<std::string> out;
    // None stands for an empty set only when none_ok. Otherwise it goes on to arg_set's check like
    // any other value.
    if (h.is_none() && none_ok) return out;
    arg_set(h, name);
    for (nb::handle e : h)
        if (PyUnicode_Check(e.ptr())) out.insert(arg_str(e, name));
    return out;
}

std::int64_t arg_depth(nb::handle h, const char* name) {
    // PyLong_Check accepts bool, an int subclass, so True passes as depth 1. Floats and numeric
    // strings are refused.
    if (!PyLong_Check(h.ptr())) raise_arg_type(name, "int", h);
    return arg_int_saturating(h, name);
}

// A bound of a field schema: None, int or float.
Value arg_bound(nb::handle h, const char* name) {
    // None maps to a default-constructed Value, the "no bound" state.
    if (h.is_none()) return Value();
    // bool passes too, as an int subclass; a numeric str does not.
    if (!PyLong_Check(h.ptr()) && !PyFloat_Check(h.ptr())) raise_arg_type(name, "int, float or None", h);
    return from_py(h);
}

// ---- dict forms (schema_to_dict) -------------------------------------------

nb::object py_value(const Value& v) { return to_py(v); }

// Declared ahead because field_dict and fields_dict call each other for nested schemas.
nb::dict field_dict(const sk::FieldSchema& f);

// Texts decoded from Java literals may hold a lone surrogate (a "\uD800"
// escape); they come out as the host keeps it, never as a conversion error.

nb::dict fields_dict(const FieldMap& m) {
    nb::dict out;
    // Nested maps are converted recursively, each key in entry order.
    for (const auto& e : m.entries()) out[py_str(e.key)] = field_dict(*e.value);
    return out;
}

nb::dict field_dict(const sk::FieldSchema& f) {
    nb::dict d;
    // Keys are set in the order of kFieldSchemaFields, so the dict lists fields in declaration
    // order, as schema_to_dict promises.
    d["type"] = py_str(f.type);
    d["required"] = nb::bool_(f.required);
    d["required_groups"] = py_str_list(f.required_groups);
    d["min"] = py_value(f.min);
    d["max"] = py_value(f.max);
    d["pattern"] = py_opt_text(f.pattern);
    d["format"] = py_opt_text(f.format);
    // None when the field has no enum constants; otherwise a fresh list.
    d["enum_values"] = f.enum_values ? nb::object(py_str_list(*f.enum_values)) : nb::none();
    d["description"] = py_opt_text(f.description);
    d["item_type"] = py_opt_str(f.item_type);
    // A nested class becomes a dict of dicts, recursing through fields_dict; None when absent.
    d["nested"] = f.nested ? nb::object(fields_dict(*f.nested)) : nb::none();
    d["raw_java_type"] = py_str(f.raw_java_type);
    d["source"] = py_str(f.source);
    return d;
}

nb::dict dto_dict(const sk::DtoSchema& s) {
    nb::dict d;
    // Keys follow kDtoSchemaFields order.
    d["class_name"] = py_str(s.class_name);
    d["fqn"] = py_str(s.fqn);
    d["file"] = py_text(s.file);
    d["fields"] = fields_dict(s.fields);
    d["inherited_from"] = py_str_list(s.inherited_from);
    d["warnings"] = py_str_list(s.warnings);
    return d;
}

// Field names in declaration order, handed to add_dataclass_methods. They must stay in step with
// the __init__ parameters and with field_dict.
constexpr std::initializer_list<const char*> kFieldSchemaFields = {
    "type", "required", "required_groups", "min", "max", "pattern", "format", "enum_values",
    "description", "item_type", "nested", "raw_java_type", "source"};
// The same ordering rule applies, for DtoSchema and dto_dict.
constexpr std::initializer_list<const char*> kDtoSchemaFields = {
    "class_name", "fqn", "file", "fields", "inherited_from", "warnings"};

sk::BodySpan locate(nb::handle text, nb::handle simple_name, nb::handle parent_simple) {
    std::u32string t = arg_text32(text, "text");
    std::u32string name = arg_text32(simple_name, "simple_name");
    std::optional<std::u32string> parent = arg_opt_text32(parent_simple, "parent_simple");
    // The view of *parent stays valid for the whole call, because parent lives until locate
    // returns.
    return sk::locate_class_body(t, name, parent ? std::optional<std::u32string_view>(*parent) : std::nullopt);
}

}  // namespace

namespace {

// Copies the core's tables into Python objects at import. Changing these attributes later does not
// reach the core.
void init_constants(nb::module_& m) {
    m.attr("MAX_NEST_DEPTH") = sk::MAX_NEST_DEPTH;
    nb::dict prim;
    for (const auto& [k, v] : sk::internal::PRIMITIVE_TYPE_MAP) prim[py_str(k)] = py_str(v);
    m.attr("_PRIMITIVE_TYPE_MAP") = prim;
    m.attr("_COLLECTION_TYPES") = py_str_frozenset(sk::internal::COLLECTION_TYPES);
    m.attr("_REQUIRED_ANNOTATIONS") = py_str_frozenset(sk::internal::REQUIRED_ANNOTATIONS);
    m.attr("_SIZE_ANNOTATIONS") = py_str_frozenset(sk::internal::SIZE_ANNOTATIONS);
    m.attr("_MIN_ANNOTATIONS") = py_str_frozenset(sk::internal::MIN_ANNOTATIONS);
    m.attr("_MAX_ANNOTATIONS") = py_str_frozenset(sk::internal::MAX_ANNOTATIONS);
    m.attr("_RANGE_ANNOTATIONS") = py_str_frozenset(sk::internal::RANGE_ANNOTATIONS);
    m.attr("_PATTERN_ANNOTATIONS") = py_str_frozenset(sk::internal::PATTERN_ANNOTATIONS);
    nb::dict formats;
    // An annotation that implies no format maps to None.
    for (const auto& [k, v] : sk::internal::FORMAT_ANNOTATIONS) formats[py_str(k)] = v ? nb::object(py_str(*v)) : nb::none();
    m.attr("_FORMAT_ANNOTATIONS") = formats;
    m.attr("_DESCRIPTION_ANNOTATIONS") = py_str_frozenset(sk::internal::DESCRIPTION_ANNOTATIONS);
}

void bind_FieldSchema(nb::module_& m) {
    // dynamic_attr lets instances take arbitrary extra attributes, as plain dataclass instances
    // can.
    nb::class_<sk::FieldSchema> fs(m, "FieldSchema", nb::dynamic_attr(), "One field of a request-body class, from its type and annotations.");
    fs.def("__init__", [](nb::pointer_and_handle<sk::FieldSchema> self, nb::handle type, nb::handle required, nb::handle required_groups,
                          nb::handle min, nb::handle max, nb::handle pattern, nb::handle format, nb::handle enum_values,
                          nb::handle description, nb::handle item_type, nb::handle nested, nb::handle raw_java_type,
                          nb::handle source) {
            // Every argument is converted into this local first, so a conversion error raises
            // before self.p is constructed, and no half-built object is left.
            sk::FieldSchema f;
            f.type = arg_str(type, "type");
            f.required = arg_strict_bool(required, "required");
            // None keeps the struct's default list, matching the <factory> default in the
            // signature.
            if (!required_groups.is_none()) f.required_groups = arg_texts(required_groups, "required_groups");
            f.min = arg_bound(min, "min");
            f.max = arg_bound(max, "max");
            f.pattern = arg_opt_str(pattern, "pattern");
            f.format = arg_opt_str(format, "format");
            f.enum_values = arg_opt_texts(enum_values, "enum_values");
            f.description = arg_opt_str(description, "description");
            f.item_type = arg_opt_str(item_type, "item_type");
            // None leaves nested empty; a dict must hold only FieldSchema values.
            if (!nested.is_none()) f.nested = arg_field_map(nested, "nested");
            f.raw_java_type = arg_str(raw_java_type, "raw_java_type");
            f.source = arg_str(source, "source");
            // Placement-new builds the struct in the storage nanobind reserved for the instance.
            new (self.p) sk::FieldSchema(std::move(f));
            // Runs only after the struct exists and receives the original Python objects of the
            // three container arguments, with their FieldOps.
            keep_given(self.h, g_required_groups, required_groups);
            keep_given(self.h, g_enum_values, enum_values);
            keep_given(self.h, g_nested, nested);
        }, nb::arg("type").none(), nb::arg("required").none() = false, nb::arg("required_groups").none() = nb::none(),
        nb::arg("min").none() = nb::none(), nb::arg("max").none() = nb::none(), nb::arg("pattern").none() = nb::none(),
        nb::arg("format").none() = nb::none(), nb::arg("enum_values").none() = nb::none(),
        nb::arg("description").none() = nb::none(), nb::arg("item_type").none() = nb::none(),
        nb::arg("nested").none() = nb::none(), nb::arg("raw_java_type").none() = "",
        nb::arg("source").none() = "backend",
        nb::sig("def __init__(self, type: str, required: bool = False, required_groups: list[str] = <factory>, "
                "min: int | float | None = None, max: int | float | None = None, pattern: str | None = None, "
                "format: str | None = None, enum_values: list[str] | None = None, description: str | None = None, "
                "item_type: str | None = None, nested: dict[str, FieldSchema] | None = None, "
                "raw_java_type: str = '', source: str = 'backend') -> None"))
        .def_prop_rw("type", [](const sk::FieldSchema& f) { return f.type; },
                     [](sk::FieldSchema& f, nb::handle v) { f.type = arg_str(v, "type"); }, any_value_setter())
        .def_prop_rw("required", [](const sk::FieldSchema& f) { return f.required; },
                     [](sk::FieldSchema& f, nb::handle v) { f.required = arg_strict_bool(v, "required"); },
                     any_value_setter())
        .def_prop_rw("min", [](const sk::FieldSchema& f) { return to_py(f.min); },
                     [](sk::FieldSchema& f, nb::handle v) { f.min = arg_bound(v, "min"); }, any_value_setter())
        .def_prop_rw("max", [](const sk::FieldSchema& f) { return to_py(f.max); },
                     [](sk::FieldSchema& f, nb::handle v) { f.max = arg_bound(v, "max"); }, any_value_setter())
        .def_prop_rw("pattern", [](const sk::FieldSchema& f) { return py_opt_text(f.pattern); },
                     [](sk::FieldSchema& f, nb::handle v) { f.pattern = arg_opt_text(v, "pattern"); },
                     any_value_setter())
        .def_prop_rw("format", [](const sk::FieldSchema& f) { return py_opt_text(f.format); },
                     [](sk::FieldSchema& f, nb::handle v) { f.format = arg_opt_text(v, "format"); }, any_value_setter())
        .def_prop_rw("description", [](const sk::FieldSchema& f) { return py_opt_text(f.description); },
                     [](sk::FieldSchema& f, nb::handle v) { f.description = arg_opt_text(v, "description"); },
                     any_value_setter())
        .def_prop_rw("item_type", [](const sk::FieldSchema& f) { return f.item_type; },
                     [](sk::FieldSchema& f, nb::handle v) { f.item_type = arg_opt_str(v, "item_type"); },
                     any_value_setter())
        .def_prop_rw("raw_java_type", [](const sk::FieldSchema& f) { return f.raw_java_type; },
                     [](sk::FieldSchema& f, nb::handle v) { f.raw_java_type = arg_str(v, "raw_java_type"); },
                     any_value_setter())
        .def_prop_rw("source", [](const sk::FieldSchema& f) { return f.source; },
                     [](sk::FieldSchema& f, nb::handle v) { f.source = arg_str(v, "source"); }, any_value_setter());
    // The returned FieldOps is the handle keep_given gets in __init__. The getter converts with
    // py_text_list and the setter with arg_texts.
    g_required_groups = &def_container_field<sk::FieldSchema, StrList>(fs, "required_groups", "list[str]", &sk::FieldSchema::required_groups,
                                                  py_text_list, arg_texts);
    // The optional getter maps an empty optional to None, so enum_values reads back as None or a
    // list.
    g_enum_values = &def_container_field<sk::FieldSchema, std::optional<StrList>>(fs, "enum_values", "list[str] | None", &sk::FieldSchema::enum_values,
                                                                 py_opt_text_list, arg_opt_texts);
    // The getter copies each record, through py_field_map; the setter checks that every value is a
    // FieldSchema.
    g_nested = &def_container_field<sk::FieldSchema, std::optional<FieldMap>>(fs, "nested", "dict[str, FieldSchema] | None", &sk::FieldSchema::nested,
                                                                  py_opt_field_map, arg_opt_field_map);
    // Adds the dataclass-style methods over kFieldSchemaFields.
    add_dataclass_methods(fs, "FieldSchema", kFieldSchemaFields);
}

void bind_DtoSchema(nb::module_& m) {
    nb::class_<sk::DtoSchema> dto(m, "DtoSchema", nb::dynamic_attr(), "A resolved request-body class: inherited fields first, then its own.");
    dto.def("__init__", [](nb::pointer_and_handle<sk::DtoSchema> self, nb::handle class_name, nb::handle fqn, nb::handle file, nb::handle fields,
                           nb::handle inherited_from, nb::handle warnings) {
            // Converted in full before placement, the same way FieldSchema's __init__ is.
            sk::DtoSchema s;
            s.class_name = arg_str(class_name, "class_name");
            s.fqn = arg_str(fqn, "fqn");
            s.file = arg_text(file, "file");
            // None leaves fields, inherited_from and warnings as the struct's empty defaults,
            // matching <factory>.
            if (!fields.is_none()) s.fields = arg_field_map(fields, "fields");
            if (!inherited_from.is_none()) s.inherited_from = arg_texts(inherited_from, "inherited_from");
            if (!warnings.is_none()) s.warnings = arg_texts(warnings, "warnings");
            new (self.p) sk::DtoSchema(std::move(s));
            // As with FieldSchema, the original container arguments are passed to keep_given only
            // after construction.
            keep_given(self.h, g_fields, fields);
            keep_given(self.h, g_inherited_from, inherited_from);
            keep_given(self.h, g_dto_warnings, warnings);
        }, nb::arg("class_name").none(), nb::arg("fqn").none(), nb::arg("file").none(),
        nb::arg("fields").none() = nb::none(),
        nb::arg("inherited_from").none() = nb::none(), nb::arg("warnings").none() = nb::none(),
        nb::sig("def __init__(self, class_name: str, fqn: str, file: str, fields: dict[str, FieldSchema] = <factory>, "
                "inherited_from: list[str] = <factory>, warnings: list[str] = <factory>) -> None"))
        .def_prop_rw("class_name", [](const sk::DtoSchema& s) { return s.class_name; },
                     [](sk::DtoSchema& s, nb::handle v) { s.class_name = arg_str(v, "class_name"); },
                     any_value_setter())
        .def_prop_rw("fqn", [](const sk::DtoSchema& s) { return s.fqn; },
                     [](sk::DtoSchema& s, nb::handle v) { s.fqn = arg_str(v, "fqn"); }, any_value_setter())
        .def_prop_rw("file", [](const sk::DtoSchema& s) { return py_text(s.file); },
                     [](sk::DtoSchema& s, nb::handle v) { s.file = arg_text(v, "file"); }, any_value_setter())
        ;
    // The getter returns copies of the records; the setter accepts only a dict of FieldSchema.
    g_fields = &def_container_field<sk::DtoSchema, FieldMap>(dto, "fields", "dict[str, FieldSchema]", &sk::DtoSchema::fields, py_field_map, arg_field_map);
    g_inherited_from = &def_container_field<sk::DtoSchema, StrList>(dto, "inherited_from", "list[str]", &sk::DtoSchema::inherited_from, py_text_list,
                                                arg_texts);
    g_dto_warnings = &def_container_field<sk::DtoSchema, StrList>(dto, "warnings", "list[str]", &sk::DtoSchema::warnings, py_text_list, arg_texts);
    // Adds the dataclass-style methods over kDtoSchemaFields.
    add_dataclass_methods(dto, "DtoSchema", kDtoSchemaFields);
}

void bind_FieldDeclIterator(nb::module_& m) {
    nb::class_<FieldDeclIter>(m, "_FieldDeclIterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](FieldDeclIter& it) {
            // Each step advances the scanner over the heap-held body. Once it has no more,
            // StopIteration is raised, and the scanner is asked again on any later call.
            auto s = it.scan.next();
            if (!s) throw nb::stop_iteration();
            return py_span(*s);
        });
}

void init_field_declarations(nb::module_& m) {
    m.def("_locate_class_body", [](nb::handle text, nb::handle simple_name, nb::handle parent_simple) {
        sk::BodySpan s = locate(text, simple_name, parent_simple);
        // A plain tuple (open, close), (-1, -1) when the type is absent.
        return nb::make_tuple(s.open, s.close);
    }, nb::arg("text").none(), nb::arg("simple_name").none(), nb::arg("parent_simple").none(),
       nb::sig("def _locate_class_body(text: str, simple_name: str, parent_simple: str | None) -> tuple[int, int]"),
       "Brace positions of a type's body: the file's first type, or a type nested one level in it; (-1, -1) when absent.");

    m.def("_iter_field_decls", [](nb::handle body) {
        // The iterator is built from a fresh code-point copy of body and moved into a new Python
        // object. The unique_ptr move keeps the scanner's view pointing at the same string.
        return nb::cast(FieldDeclIter(arg_text32(body, "body")));
    }, nb::arg("body").none(), nb::sig("def _iter_field_decls(body: str) -> collections.abc.Iterator[FieldDeclSpan]"),
       "The field declarations standing directly in a type body, lazily, in body order.");

    m.def("_extract_field_name", [](nb::handle decl) -> nb::object {
        auto r = sk::internal::extract_field_name(arg_text32(decl, "decl"));
        if (!r) return nb::none();
        // Start and end come back as plain ints, positions within decl.
        return nb::make_tuple(r->first, r->second);
    }, nb::arg("decl").none(), nb::sig("def _extract_field_name(decl: str) -> tuple[int, int] | None"),
       "Start and end of the name a field declaration declares, or None.");

    m.def("_rfind_identifier_end", [](nb::handle text, nb::handle name) {
        std::u32string t = arg_text32(text, "text");
        // The result is an index into text, or -1.
        return sk::internal::rfind_identifier_end(t, arg_text32(name, "name"));
    }, nb::arg("text").none(), nb::arg("name").none(), nb::sig("def _rfind_identifier_end(text: str, name: str) -> int"),
       "End of the last whole-word occurrence of name in text, or -1.");

    m.def("_index_top_level", [](nb::handle text, nb::handle ch) {
        std::u32string t = arg_text32(text, "text");
        // char crosses as a whole text, and its length is not checked here.
        return sk::internal::index_top_level(t, arg_text32(ch, "char"));
    }, nb::arg("text").none(), nb::arg("char").none(), nb::sig("def _index_top_level(text: str, char: str) -> int"),
       "Position of char outside every bracket pair and literal, or -1.");

    m.def("_extract_field_type", [](nb::handle prefix) {
        return py_str32(sk::extract_field_type(arg_text32(prefix, "prefix")));
    }, nb::arg("prefix").none(), nb::sig("def _extract_field_type(prefix: str) -> str"),
       "The Java type text of a declaration prefix, without annotations and leading modifiers.");

    m.def("_iter_prefix_annotations", [](nb::handle prefix) {
        nb::list out;
        // Pairs appear in the order the core yields them.
        for (const auto& [name, args] : sk::iter_prefix_annotations(arg_text32(prefix, "prefix")))
            out.append(nb::make_tuple(py_str32(name), py_str32(args)));
        return out;
    }, nb::arg("prefix").none(), nb::sig("def _iter_prefix_annotations(prefix: str) -> list[tuple[str, str]]"),
       "(simple name, raw arguments) of each annotation of a declaration prefix.");
}

void init_type_mapping(nb::module_& m) {
    m.def("_simple_schema_type", [](nb::handle java_type) {
        // These type helpers take the text as str; the result is a plain str.
        return sk::internal::simple_schema_type(arg_str(java_type, "java_type"));
    }, nb::arg("java_type").none(), nb::sig("def _simple_schema_type(java_type: str) -> str"),
       "\"String\", \"Long\", \"Double\", \"Boolean\" or \"Object\" for a Java type text.");

    m.def("_innermost_type", [](nb::handle java_type) {
        return sk::internal::innermost_type(arg_str(java_type, "java_type"));
    }, nb::arg("java_type").none(), nb::sig("def _innermost_type(java_type: str) -> str"),
       "Simple name of the innermost element type of a type text.");

    m.def("_extract_item_type", [](nb::handle java_type) {
        return sk::internal::extract_item_type(arg_str(java_type, "java_type"));
    }, nb::arg("java_type").none(), nb::sig("def _extract_item_type(java_type: str) -> str | None"),
       "The element type name of a collection type text with type arguments, else None.");

    m.def("_resolve_enum_values", [](nb::handle record_arg, nb::handle repo_root) {
        // The type is checked first, so a wrong argument raises before any copy.
        arg_record<gd::ClassRecord>(record_arg, "record");
        // A value copy of the record, so the released call below reads neither the Python object
        // nor its struct.
        const gd::ClassRecord record = snapshot<gd::ClassRecord>(record_arg);
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        // The read runs with the GIL released; the list is built after the GIL is back.
        return py_str_list(run_released([&] { return sk::internal::resolve_enum_values(record, root); }));
    }, nb::arg("record").none(), nb::arg("repo_root").none(),
       nb::sig("def _resolve_enum_values(record: ClassRecord, repo_root: str | os.PathLike) -> list[str]"),
       "The constant names of an enum type, read from its source file.");
}

void init_field_schemas(nb::module_& m) {
    m.def("_decode_groups", [](nb::handle raw) {
        return py_str_list(sk::internal::decode_groups(arg_text32(raw, "raw")));
    }, nb::arg("raw").none(), nb::sig("def _decode_groups(raw: str) -> list[str]"),
       "Simple names of the group classes of a \"groups\" argument.");

    m.def("_decode_number", [](nb::handle raw) {
        return to_py(sk::internal::decode_number(arg_text32(raw, "raw")));
    }, nb::arg("raw").none(), nb::sig("def _decode_number(raw: str) -> int | float | None"),
       "An annotation's numeric argument as int or float, or None.");

    m.def("_apply_min_max", [](nb::handle schema_arg, nb::handle args) {
        // Its bounds are texts and numbers of the struct, changed with the GIL held.
        sk::FieldSchema& schema = arg_record<sk::FieldSchema>(schema_arg, "schema");
        nb::dict d = arg_dict(args, "args");
        zorvat::ostrel::AnnotationArgs parsed;
        // Each key and value must convert to text, and they are set in dict order.
        for (auto [k, v] : d) parsed.set(arg_text32(k, "args"), arg_text32(v, "args"));
        sk::internal::apply_min_max(schema, parsed);
    }, nb::arg("schema").none(), nb::arg("args").none(),
       nb::sig("def _apply_min_max(schema: FieldSchema, args: dict[str, str]) -> None"),
       "Tightens min and max of a schema from a size or range annotation's arguments.");

    m.def("_build_field_schema", [](nb::handle java_type, nb::handle prefix, nb::handle file_imports,
                                    nb::handle field_package, nb::handle gildrow, nb::handle repo_root,
                                    nb::handle groups_filter, nb::handle depth, nb::handle seen) {
        std::string jt = arg_str(java_type, "java_type");
        // Holds the converted gildrow index for the whole call, including the released part.
        const IndexArg index(gildrow, "gildrow");
        std::u32string pre = arg_text32(prefix, "prefix");
        StrList imports = arg_texts(file_imports, "file_imports");
        std::string pkg = arg_str(field_package, "field_package");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        std::optional<std::set<std::string>> filter = arg_groups_filter(groups_filter);
        std::int64_t d = arg_depth(depth, "depth");
        // seen must be a set here; None is refused, as none_ok is false.
        std::set<std::string> seen_set = arg_seen(seen, "seen", false);
        // The context holds pointers to these locals. That is valid because run_released returns
        // only after build_field_schema has finished.
        sk::internal::FieldContext ctx{&imports, &pkg, &index.get(), &root, &filter, d, &seen_set};
        // The FieldSchema returned by value becomes a new Python record.
        return run_released([&] { return sk::internal::build_field_schema(jt, pre, ctx); });
    }, nb::kw_only(), nb::arg("java_type").none(), nb::arg("prefix").none(), nb::arg("file_imports").none(), nb::arg("field_package").none(),
       nb::arg("gildrow").none(), nb::arg("repo_root").none(), nb::arg("groups_filter").none(), nb::arg("depth").none(), nb::arg("seen").none(),
       nb::sig("def _build_field_schema(*, java_type: str, prefix: str, file_imports: list[str], field_package: str, "
               "gildrow: Gildrow, repo_root: str | os.PathLike, groups_filter: collections.abc.Collection[str] | None, "
               "depth: int, seen: set[str]) -> FieldSchema"),
       "The schema of one field declaration: type, constraints of its annotations, enum constants, nested class.");
}

void init_dto_resolution(nb::module_& m) {
    m.def("resolve_dto", [](nb::handle class_name, nb::handle repo_root, nb::handle gildrow,
                            nb::handle importing_file_imports, nb::handle importing_file_package,
                            nb::handle groups_filter, nb::handle depth, nb::handle seen) -> nb::object {
        std::string name = arg_str(class_name, "class_name");
        const IndexArg index(gildrow, "gildrow");
        std::filesystem::path root = arg_fs_path(repo_root, "repo_root");
        sk::DtoOptions opts;
        const std::optional<std::vector<std::string>> imports =
            arg_opt_str_iterable(importing_file_imports, "importing_file_imports", "list or None");
        if (imports) opts.importing_file_imports = &*imports;
        opts.importing_file_package = arg_opt_str(importing_file_package, "importing_file_package");
        opts.groups_filter = arg_groups_filter(groups_filter);
        // The error names use the Python parameter names "_depth" and "_seen".
        opts.depth = arg_depth(depth, "_depth");
        opts.seen = arg_seen(seen, "_seen", true);
        // What one pass parses is kept in its index (and dropped with it).
        opts.sources = &index.get().caches().get<sk::SourceCache>();
        // Every input is a C++ value by now, so the resolution runs without the GIL.
        auto r = run_released([&] { return sk::resolve_dto(name, root, index, opts); });
        if (!r) return nb::none();
        // Moved into a new DtoSchema object; None has already been returned when the index had no
        // such class.
        return nb::cast(std::move(*r));
    }, nb::arg("class_name").none(), nb::arg("repo_root").none(), nb::arg("gildrow").none(), nb::kw_only(),
       nb::arg("importing_file_imports").none() = nb::none(), nb::arg("importing_file_package").none() = nb::none(),
       nb::arg("groups_filter").none() = nb::none(), nb::arg("_depth").none() = 0, nb::arg("_seen").none() = nb::none(),
       nb::sig("def resolve_dto(class_name: str, repo_root: str | os.PathLike, gildrow: Gildrow, *, "
               "importing_file_imports: list[str] | None = None, importing_file_package: str | None = None, "
               "groups_filter: collections.abc.Collection[str] | None = None, _depth: int = 0, "
               "_seen: set[str] | None = None) -> DtoSchema | None"),
       "The schema of a request-body class: superclass fields, then its own, nested classes resolved; "
       "None when the index has no class of that name.");

    m.def("schema_to_dict", [](nb::handle schema) -> nb::dict {
        // The record is copied first, so the dict is built from a stable struct. A DtoSchema is
        // tested before a FieldSchema.
        if (nb::isinstance<sk::DtoSchema>(schema)) return dto_dict(snapshot<sk::DtoSchema>(schema));
        if (nb::isinstance<sk::FieldSchema>(schema)) return field_dict(snapshot<sk::FieldSchema>(schema));
        // The message is the one dataclasses.asdict gives, so callers catching that error see the
        // same text.
        throw nb::type_error("asdict() should be called on dataclass instances");
    }, nb::arg("schema").none(), nb::sig("def schema_to_dict(schema: DtoSchema | FieldSchema) -> dict"),
       "The record as plain nested dicts and lists, fields in declaration order.");

    m.def("_extract_extends_chain", [](nb::handle text, nb::handle simple_name) {
        std::u32string t = arg_text32(text, "text");
        // The result is a list of at most the names the core returns, as str.
        return py_str_list(sk::internal::extract_extends_chain(t, arg_text32(simple_name, "simple_name")));
    }, nb::arg("text").none(), nb::arg("simple_name").none(),
       nb::sig("def _extract_extends_chain(text: str, simple_name: str) -> list[str]"),
       "The simple name of the superclass the first declaration extends, when it is simple_name.");
}

}  // namespace

NB_MODULE(skelbin, m) {
    const auto set_up = init_module(m);
    // ostrel and gildrow are loaded before any function here runs; importing ostrel again below
    // reuses the same module object.
    nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel");
    nb::module_ gildrow_mod = nb::module_::import_("zorvat.analyzer.backend_enrich.gildrow");
    m.doc() = "Request-body classes of a Java back end as field schemas: class bodies and field "
              "declarations, Java type mapping, validation annotations, DTO resolution.";

    g_field_decl_span =
        make_namedtuple(m, "FieldDeclSpan", {"decl_start", "decl_end", "name_start", "name_end"}).release().ptr();

    // The annotation remover skelbin reads field declarations with.
    m.attr("_strip_annotations") = nb::module_::import_("zorvat.analyzer.backend_enrich.ostrel").attr("strip_annotations");

    init_constants(m);
    // The bind functions fill the g_ FieldOps handles that the __init__ bodies use.
    bind_FieldSchema(m);
    bind_DtoSchema(m);
    bind_FieldDeclIterator(m);
    init_field_declarations(m);
    init_type_mapping(m);
    init_field_schemas(m);
    init_dto_resolution(m);
}
