// zorvat.analyzer.backend_enrich.ostrel: lexical helpers over Java source text.
// Texts cross as code points, so every position is a str index on the Python side.
#include "support/interrupt.hpp"
#include "support/refused_roots.hpp"
#include "support/paths.hpp"
#include "support/support.hpp"
#include "support/text32.hpp"

#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/base/errors.hpp"

namespace nb = nanobind;
namespace os = zorvat::ostrel;
using namespace zorvat::bind;

namespace {

// The record types are named tuples, as callers unpack them by position.
PyObject* g_annotation_hit = nullptr;
// Both class objects are stored by the module init through release(), so the globals own a
// reference that is never dropped. They are null until that init has run, so py_hit and py_decl
// work only once the module has loaded.
PyObject* g_class_decl = nullptr;

// Calls the AnnotationHit class with its four values by position. The order simple_name, raw_args,
// start, end must match the field list given to make_namedtuple in the module init. Texts go back
// as str from code points; start and end stay plain ints.
nb::object py_hit(const os::AnnotationHit& h) {
    return nb::handle(g_annotation_hit)(py_str32(h.simple_name), py_str32(h.raw_args), h.start, h.end);
}

// An empty optional becomes None, as the "ClassDecl | None" signature promises. Otherwise the six
// values are passed by position, in the order of the ClassDecl field list in the module init.
nb::object py_decl(const std::optional<os::ClassDecl>& d) {
    if (!d) return nb::none();
    return nb::handle(g_class_decl)(py_str32(d->kind), py_str32(d->name), py_str32(d->extends),
                                    py_str32(d->implements), d->body_open_idx, d->body_close_idx);
}

// A position argument: any integer; a negative one or one past the text stands
// for "no such position" and is mapped by each caller.
std::int64_t arg_pos(nb::handle h, const char* name) { return arg_int_saturating(h, name); }

// No message is attached. nb::python_error picks up the exception just set, so Python sees a bare
// AssertionError rather than a converted C++ error.
[[noreturn]] void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

// The lazy sequence of iter_java_files: one file per __next__, the listing done
// with the GIL released.
// A refused module root is told when the walk reaches it, and warned of by the
// __next__ that got there.
struct JavaFileIter {
    // Shared between this iterator and the walker's on_refused callback. Problems the walker
    // reports during a step collect here until the __next__ that ran the step drains them. The
    // shared_ptr keeps the vector alive whichever of the two owners goes first.
    std::shared_ptr<std::vector<std::string>> refused;
    // Holds the whole walk state; each next() yields one path, or nothing once the walk is over.
    os::JavaFileWalker walker;
    // Set when the walker first yields nothing, so every later __next__ raises StopIteration
    // without stepping the walker again.
    bool done = false;
};

// Compiles through Python's own re module, so the module attributes are ordinary Pattern objects.
// multiline adds re.MULTILINE, which lets ^ match at the start of every line.
nb::object re_compile(const char* pattern, bool multiline) {
    nb::module_ re = nb::module_::import_("re");
    if (multiline) return re.attr("compile")(pattern, re.attr("MULTILINE"));
    return re.attr("compile")(pattern);
}

}  // namespace

namespace {

// Binds the iterator type first, then iter_java_files that returns it, and the whole-file text
// helpers.
void init_files(nb::module_& m) {
    nb::class_<JavaFileIter>(m, "_JavaFileIterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](JavaFileIter& it) -> nb::object {
            // Exhaustion is sticky: the walker is not asked again.
            if (it.done) throw nb::stop_iteration();
            // The walk step may list directories, so it runs with the GIL released; the path is
            // converted to Python only after the GIL is back.
            std::optional<std::filesystem::path> p = run_released([&] { return it.walker.next(); });
            std::vector<std::string> refused;
            // Swapping with an empty local drains the shared vector, so each refused root is
            // warned of exactly once, by the __next__ whose step met it.
            refused.swap(*it.refused);
            // Warnings come before the end check, so problems met by the final step, the one that
            // found no file, are still reported.
            warn_refused_roots(refused);
            if (!p) {
                // Marked done before raising, so a caller that catches StopIteration and calls
                // again gets StopIteration again.
                it.done = true;
                throw nb::stop_iteration();
            }
            return py_path(*p);
        });

    // All arguments are converted with the GIL held; only the walker's construction runs released.
    m.def("iter_java_files", [](nb::handle root, nb::handle module_roots) {
        std::filesystem::path r = arg_fs_path(root, "root");
        // Only a list here (a tuple is refused), the items as every module takes them.
        if (!module_roots.is_none() && !PyList_Check(module_roots.ptr()))
            raise_arg_type("module_roots", "list or None", module_roots);
        std::optional<std::vector<std::string>> roots = arg_module_roots(module_roots);
        // Resolving the root may touch the disk; the walk itself starts on the first __next__.
        auto refused = std::make_shared<std::vector<std::string>>();
        // The lambda copies the shared_ptr, so it stays valid after the JavaFileIter is moved into
        // its Python object. Its first argument is ignored; only the problem text is kept for
        // warning.
        auto on_refused = [refused](const std::string&, const std::string& problem) { refused->push_back(problem); };
        // The iterator is returned by value, and nanobind moves it into a new _JavaFileIterator
        // object. The walker, refused list and callback travel together.
        return run_released(
            [&] { return JavaFileIter{refused, os::JavaFileWalker(r, roots, interrupt_checker(), on_refused)}; });
    }, nb::arg("root").none(), nb::arg("module_roots").none() = nb::none(),
       nb::sig("def iter_java_files(root: str | os.PathLike, module_roots: list[str | os.PathLike] | None = None) "
               "-> collections.abc.Iterator[pathlib.Path]"),
       "The regular .java files under root (or its module roots), lazily, in directory-listing order; "
       "build output, tool and test directories are not entered above a source root (src/<set>/java), "
       "and a module root leading outside the repository is skipped with a warning.");

    // The read and decode run with the GIL released; py_str32 builds the Python str afterwards,
    // with the GIL held.
    m.def("read_text", [](nb::handle path) {
        std::filesystem::path p = arg_fs_path(path, "path");
        return py_str32(run_released([&] { return os::read_text(p); }));
    }, nb::arg("path").none(), nb::sig("def read_text(path: str | os.PathLike) -> str"),
       "The whole file as text: UTF-8, else GBK, else Latin-1.");

    // Works on a code-point copy of the text, so positions in the result are str indices too.
    m.def("strip_comments", [](nb::handle text) {
        return py_str32(os::strip_comments(arg_text32(text, "text")));
    }, nb::arg("text").none(), nb::sig("def strip_comments(text: str) -> str"),
       "The text without its line and block comments; literals are kept whole.");

    // The input is expected to have its comments stripped already, so a package line inside a
    // comment is not picked up.
    m.def("find_package", [](nb::handle text) {
        return py_str32(os::find_package(arg_text32(text, "text")));
    }, nb::arg("text").none(), nb::sig("def find_package(text: str) -> str"),
       "The declared package of a comment-stripped text, or \"\".");
}

void init_literals(nb::module_& m) {
    // A shared guard for the two end finders. The start must lie inside the text and hold the
    // opening quote, or a bare AssertionError is raised, so fn only ever gets a valid index.
    // Example: with text "a\"b\"" (five code points), start 1 passes; start 0 (holding 'a'), -1
    // and 5 all fail.
    auto literal_end = [](char32_t quote, nb::handle text, nb::handle start, auto fn) -> std::size_t {
        std::u32string t = arg_text32(text, "text");
        std::int64_t s = arg_pos(start, "start");
        // The unsigned cast comes only after s < 0 has been ruled out, so it is exact, and the
        // size comparison cannot wrap.
        if (s < 0 || static_cast<std::uint64_t>(s) >= t.size() || t[static_cast<std::size_t>(s)] != quote)
            raise_assertion();
        return fn(t, static_cast<std::size_t>(s));
    };
    // Double-quote variant: the guard demands '"' at start.
    m.def("_string_end", [literal_end](nb::handle text, nb::handle start) {
        return literal_end(U'"', text, start, [](std::u32string_view t, std::size_t s) { return os::_string_end(t, s); });
    }, nb::arg("text").none(), nb::arg("start").none(), nb::sig("def _string_end(text: str, start: int) -> int"),
       "Position of the quote closing the string literal opened at start (len(text) - 1 when unclosed).");
    // Single-quote variant: the guard demands '\'' at start.
    m.def("_char_end", [literal_end](nb::handle text, nb::handle start) {
        return literal_end(U'\'', text, start, [](std::u32string_view t, std::size_t s) { return os::_char_end(t, s); });
    }, nb::arg("text").none(), nb::arg("start").none(), nb::sig("def _char_end(text: str, start: int) -> int"),
       "Position of the quote closing the character literal opened at start (len(text) - 1 when unclosed).");

    // Only a negative start is rejected here; any other offset goes to the core unchanged.
    m.def("parse_string_literal", [](nb::handle text, nb::handle start) {
        std::u32string t = arg_text32(text, "text");
        std::int64_t s = arg_pos(start, "start");
        // A negative offset holds no literal either.
        if (s < 0)
            throw zorvat::ValueError("expected '\"' at offset " + std::to_string(s) + ", got ''");
        auto [value, end] = os::parse_string_literal(t, static_cast<std::size_t>(s));
        // Returns a two-item tuple: the decoded text, then the end position as an int.
        return nb::make_tuple(py_str32(value), end);
    }, nb::arg("text").none(), nb::arg("start").none() = 0,
       nb::sig("def parse_string_literal(text: str, start: int = 0) -> tuple[str, int]"),
       "The decoded string literal at start and the position after its closing quote.");

    m.def("find_balanced", [](nb::handle text, nb::handle open_at) -> std::int64_t {
        std::u32string t = arg_text32(text, "text");
        std::int64_t o = arg_pos(open_at, "open_at");
        // A negative open_at returns -1 without calling the core. That is the same value that
        // means "no closing bracket", so callers cannot tell the two cases apart.
        if (o < 0) return -1;
        return os::find_balanced(t, static_cast<std::size_t>(o));
    }, nb::arg("text").none(), nb::arg("open_at").none(), nb::sig("def find_balanced(text: str, open_at: int) -> int"),
       "Position of the bracket closing the \"(\", \"{\" or \"[\" at open_at, or -1.");
}

void init_annotations(nb::module_& m) {
    // names None passes a null set to the core, meaning no filter. Any other value builds a set,
    // even an empty one, and the core gets a pointer to it.
    m.def("find_annotations", [](nb::handle text, nb::handle names) {
        std::u32string t = arg_text32(text, "text");
        std::optional<os::NameSet> set;
        if (!names.is_none()) {
            set.emplace();
            // A str is iterable, but it would be read one character at a time, so it is refused
            // outright although other iterables are accepted.
            if (PyUnicode_Check(names.ptr())) raise_arg_type("names", "set", names);
            // Members that are not str are skipped without error and can never match. Example:
            // {"GetMapping", 3} filters on "GetMapping" alone.
            for (nb::handle h : names)
                if (PyUnicode_Check(h.ptr())) set->insert(arg_text32(h, "names"));
        }
        nb::list out;
        // Hits are appended in the order the core returns them, each converted to an
        // AnnotationHit.
        for (const auto& h : os::find_annotations(t, set ? &*set : nullptr)) out.append(py_hit(h));
        return out;
    }, nb::arg("text").none(), nb::arg("names").none() = nb::none(),
       nb::sig("def find_annotations(text: str, names: collections.abc.Set[str] | None = None) -> list[AnnotationHit]"),
       "Every annotation of the text in order, optionally only those with the given simple names.");

    m.def("split_annotation_args", [](nb::handle args) {
        return py_str32_list(os::split_annotation_args(arg_text32(args, "args")));
    }, nb::arg("args").none(), nb::sig("def split_annotation_args(args: str) -> list[str]"),
       "The arguments of an annotation's argument list, split at top-level commas and stripped.");

    m.def("parse_annotation_args", [](nb::handle args) {
        nb::dict out;
        // Keys keep the order of the core's items. If the same key appears twice, the later value
        // overwrites the earlier one in the dict.
        for (const auto& [k, v] : os::parse_annotation_args(arg_text32(args, "args")).items) out[py_str32(k)] = py_str32(v);
        return out;
    }, nb::arg("args").none(), nb::sig("def parse_annotation_args(args: str) -> dict[str, str]"),
       "Argument name to raw value text; positional arguments under \"value\".");

    m.def("_split_assignment", [](nb::handle part) -> nb::object {
        auto r = os::_split_assignment(arg_text32(part, "part"));
        // None when the part has no top-level "key = value" form; otherwise a two-item tuple of
        // texts.
        if (!r) return nb::none();
        return nb::make_tuple(py_str32(r->first), py_str32(r->second));
    }, nb::arg("part").none(), nb::sig("def _split_assignment(part: str) -> tuple[str, str] | None"),
       "(key, value) of a \"key = value\" argument, or None.");

    m.def("decode_string_value", [](nb::handle raw) {
        return py_opt_str32(os::decode_string_value(arg_text32(raw, "raw")));
    }, nb::arg("raw").none(), nb::sig("def decode_string_value(raw: str) -> str | None"),
       "The value of a raw argument that is one string literal, else None.");

    m.def("decode_array_value", [](nb::handle raw) -> nb::object {
        auto r = os::decode_array_value(arg_text32(raw, "raw"));
        // An empty optional becomes None, so "not an array" stays distinct from an array with no
        // elements, which is still a list.
        if (!r) return nb::none();
        return py_str32_list(*r);
    }, nb::arg("raw").none(), nb::sig("def decode_array_value(raw: str) -> list[str] | None"),
       "The raw elements of a \"{...}\" array value, else None.");

    m.def("strip_annotations", [](nb::handle text) {
        return py_str32(os::strip_annotations(arg_text32(text, "text")));
    }, nb::arg("text").none(), nb::sig("def strip_annotations(text: str) -> str"),
       "The text with every annotation replaced by one space.");

    m.def("parse_class_ref", [](nb::handle raw) {
        return py_opt_str32(os::parse_class_ref(arg_text32(raw, "raw")));
    }, nb::arg("raw").none(), nb::sig("def parse_class_ref(raw: str) -> str | None"),
       "The simple name of a \"Name.class\" value, else None.");
}

void init_type_declarations(nb::module_& m) {
    m.def("find_class_decl", [](nb::handle text) {
        return py_decl(os::find_class_decl(arg_text32(text, "text")));
    }, nb::arg("text").none(), nb::sig("def find_class_decl(text: str) -> ClassDecl | None"),
       "The first type declaration of the text with its clauses and body braces, or None.");

    // A negative start is clamped to 0, so -5 scans from the beginning of the text. A start past
    // the end is passed on unchanged.
    m.def("_find_class_body_open", [](nb::handle text, nb::handle start) -> std::int64_t {
        std::u32string t = arg_text32(text, "text");
        std::int64_t s = arg_pos(start, "start");
        return os::_find_class_body_open(t, static_cast<std::size_t>(std::max<std::int64_t>(s, 0)));
    }, nb::arg("text").none(), nb::arg("start").none(), nb::sig("def _find_class_body_open(text: str, start: int) -> int"),
       "Position of the \"{\" opening a type's body from start, outside angle brackets, or -1.");

    m.def("_split_extends_implements", [](nb::handle rest) {
        // Both halves come back as str, "" where the header has no such clause.
        auto [e, i] = os::_split_extends_implements(arg_text32(rest, "rest"));
        return nb::make_tuple(py_str32(e), py_str32(i));
    }, nb::arg("rest").none(), nb::sig("def _split_extends_implements(rest: str) -> tuple[str, str]"),
       "The extends and implements texts of a type's header.");
}

}  // namespace

// Record types and constant attributes are set before any function is bound. The g_ globals are
// filled here, before any binding that uses them can be called.
NB_MODULE(ostrel, m) {
    const auto set_up = init_module(m, kNeedPath);  // returns pathlib.Path objects
    m.doc() = "Lexical helpers over Java source text: source files, comments, literals, brackets, "
              "annotations and type declarations. Positions are str indices.";

    // release() hands the new reference to the raw global, keeping the namedtuple class alive for
    // the process.
    g_annotation_hit = make_namedtuple(m, "AnnotationHit", {"simple_name", "raw_args", "start", "end"}).release().ptr();
    g_class_decl = make_namedtuple(m, "ClassDecl", {"kind", "name", "extends", "implements", "body_open_idx",
                                                    "body_close_idx"}).release().ptr();

    nb::list skip;
    // The core's SKIP_DIRS entries are string_views, which need not end in a null byte, so each
    // str is built from its data and size.
    for (std::string_view s : os::SKIP_DIRS) skip.append(nb::str(s.data(), s.size()));
    m.attr("_SKIP_DIRS") = nb::frozenset(skip);
    // Matches a package line at the start of any line, thanks to MULTILINE; group 1 is the dotted
    // name. Example: "  package com.x ;" gives "com.x".
    m.attr("_PACKAGE_DECL_RE") = re_compile(R"(^\s*package\s+([\w.]+)\s*;)", true);
    nb::dict escapes;
    for (auto [k, v] : {std::pair{"n", "\n"}, {"t", "\t"}, {"r", "\r"}, {"b", "\b"}, {"f", "\f"},
                        {"\"", "\""}, {"'", "'"}, {"\\", "\\"}})
        escapes[k] = v;
    // Built with an explicit length of 1; a plain "\0" assignment would be read as a C string and
    // end up empty.
    escapes["0"] = nb::str("\0", 1);
    m.attr("_ESCAPE_MAP") = escapes;
    nb::dict openers;
    openers["("] = ")";
    openers["{"] = "}";
    openers["["] = "]";
    m.attr("_OPENERS") = openers;
    // Group 1 is the annotation name, dots allowed with spaces around them. Example: "@ javax .
    // validation.NotNull" gives "javax . validation.NotNull".
    m.attr("_ANNOTATION_RE") = re_compile(R"(@\s*([A-Za-z_][\w]*(?:\s*\.\s*[A-Za-z_][\w]*)*))", false);
    // The whole text must be a dotted name followed by ".class". Example: " a.b.Foo . class "
    // gives "a.b.Foo", while "Foo.class x" does not match.
    m.attr("_CLASS_REF_RE") = re_compile(R"(^\s*([A-Za-z_][\w]*(?:\s*\.\s*[A-Za-z_][\w]*)*)\s*\.\s*class\s*$)", false);
    // Any run of the listed modifiers, then the kind (group 1) and the name (group 2). Example:
    // "public final class Foo" gives ("class", "Foo").
    m.attr("_CLASS_DECL_RE") = re_compile(
        R"(\b(?:public\s+|protected\s+|private\s+|abstract\s+|final\s+|static\s+|sealed\s+|non-sealed\s+)*(class|interface|enum|@interface)\s+([A-Za-z_]\w*))",
        false);

    init_files(m);
    init_literals(m);
    init_annotations(m);
    init_type_declarations(m);
}
