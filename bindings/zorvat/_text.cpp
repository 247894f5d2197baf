// Internal module: the text and regular-expression helpers of the core, so that
// their agreement with Python's str methods and `re` is tested from Python.
#include "support/support.hpp"

#include "zorvat/base/regex.hpp"
#include "zorvat/base/text.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <unicode/uchar.h>

#include <memory>

namespace nb = nanobind;
namespace re = zorvat::re;
namespace text = zorvat::text;
using namespace zorvat::bind;

namespace {

// A match together with the text it points into; offsets are shown as
// code-point indices, as Python's are.
struct PyMatch {
    // Shared by every match from the same call, so the text stays alive as long as any PyMatch and
    // pos can map offsets back.
    std::shared_ptr<const std::string> subject;
    re::Match m;

    // A str group is looked up by name; anything else must be an int, which arg_int checks.
    int index(nb::handle g) const {
        if (PyUnicode_Check(g.ptr())) return m.group_index(nb::cast<std::string>(g));
        return static_cast<int>(arg_int(g, "group"));
    }
    nb::object group_obj(int g) const {
        // An unmatched group gives None, as Python's group() does.
        auto v = m.opt_group(g);
        return v ? nb::cast(*v) : nb::none();
    }
    nb::object pos(std::size_t off) const {
        // npos marks an unmatched group, shown as -1 like Python's start() and end().
        if (off == std::string::npos) return nb::int_(-1);
        // Byte offset to code-point index: in héllo the l at byte 3 is index 2, since é takes two
        // bytes.
        return nb::int_(text::code_point_index(*subject, off));
    }
};

// Every match is wrapped with the one shared subject copy.
std::vector<PyMatch> wrap_all(std::shared_ptr<const std::string> s, std::vector<re::Match> ms) {
    std::vector<PyMatch> out;
    for (auto& m : ms) out.push_back({s, std::move(m)});
    return out;
}

}  // namespace

NB_MODULE(_text, m) {
    const auto set_up = init_module(m);
    m.doc() = "Test module of the core's text helpers: Python's str methods and the regex engine.";

    m.def("lower", &text::lower);
    m.def("upper", &text::upper);
    m.def("casefold", &text::casefold);
    m.def("strip", [](const std::string& s, std::optional<std::string> chars) {
        return chars ? text::strip(s, *chars) : text::strip(s);
    }, nb::arg("s"), nb::arg("chars") = nb::none());
    m.def("lstrip", [](const std::string& s, std::optional<std::string> chars) {
        return chars ? text::lstrip(s, *chars) : text::lstrip(s);
    }, nb::arg("s"), nb::arg("chars") = nb::none());
    m.def("rstrip", [](const std::string& s, std::optional<std::string> chars) {
        return chars ? text::rstrip(s, *chars) : text::rstrip(s);
    }, nb::arg("s"), nb::arg("chars") = nb::none());
    m.def("split", [](const std::string& s, std::optional<std::string> sep, int maxsplit) {
        return sep ? text::split(s, *sep, maxsplit) : text::split_whitespace(s, maxsplit);
    }, nb::arg("s"), nb::arg("sep") = nb::none(), nb::arg("maxsplit") = -1);
    m.def("rsplit", [](const std::string& s, std::optional<std::string> sep, int maxsplit) {
        return sep ? text::rsplit(s, *sep, maxsplit) : text::rsplit_whitespace(s, maxsplit);
    }, nb::arg("s"), nb::arg("sep") = nb::none(), nb::arg("maxsplit") = -1);
    m.def("splitlines", &text::splitlines, nb::arg("s"), nb::arg("keepends") = false);
    m.def("isdigit", [](const std::string& s) { return text::isdigit(s); });
    m.def("isdecimal", [](const std::string& s) { return text::isdecimal(s); });
    m.def("isnumeric", [](const std::string& s) { return text::isnumeric(s); });
    m.def("isalnum", [](const std::string& s) { return text::isalnum(s); });
    m.def("isalpha", [](const std::string& s) { return text::isalpha(s); });
    m.def("isspace", [](const std::string& s) { return text::isspace(s); });
    m.def("isprintable", [](const std::string& s) { return text::isprintable(s); });
    m.def("isupper", [](const std::string& s) { return text::isupper(s); });
    m.def("islower", [](const std::string& s) { return text::islower(s); });
    m.def("isascii", [](const std::string& s) { return text::isascii(s); });
    m.def("length", &text::length);
    auto fill_of = [](const std::string& f) {
        // Length counts code points, so é (two bytes) passes while ab fails.
        if (text::length(f) != 1) throw zorvat::TypeError("The fill character must be exactly one character long");
        std::size_t i = 0;
        // Decodes the first code point, starting at byte 0.
        return text::next_code_point(f, i);
    };
    m.def("ljust", [=](const std::string& s, std::size_t w, const std::string& f) { return text::ljust(s, w, fill_of(f)); },
          nb::arg("s"), nb::arg("width"), nb::arg("fill") = " ");
    m.def("rjust", [=](const std::string& s, std::size_t w, const std::string& f) { return text::rjust(s, w, fill_of(f)); },
          nb::arg("s"), nb::arg("width"), nb::arg("fill") = " ");
    m.def("center", [=](const std::string& s, std::size_t w, const std::string& f) { return text::center(s, w, fill_of(f)); },
          nb::arg("s"), nb::arg("width"), nb::arg("fill") = " ");
    m.def("u32_roundtrip", [](const std::string& s) {
        auto u = text::to_u32(s);
        // Returns the code-point count and the text rebuilt from those code points, so decode and
        // encode can be checked against each other.
        return nb::make_tuple(u.size(), text::from_u32(u));
    });
    m.def("unicode_version", [] { return std::string(U_UNICODE_VERSION); });

    nb::class_<PyMatch>(m, "Match")
        .def("group", [](const PyMatch& self, nb::args args) -> nb::object {
            // No argument means the whole match, one gives a single value, several give a tuple,
            // as Python's group() does.
            if (args.size() == 0) return self.group_obj(0);
            if (args.size() == 1) return self.group_obj(self.index(args[0]));
            nb::list out;
            for (nb::handle a : args) out.append(self.group_obj(self.index(a)));
            return nb::tuple(out);
        })
        .def("groups", [](const PyMatch& self) {
            nb::list out;
            // Groups run from 1 to group_count inclusive; group 0, the whole match, is left out.
            for (int g = 1; g <= self.m.group_count(); ++g) out.append(self.group_obj(g));
            return nb::tuple(out);
        })
        .def("start", [](const PyMatch& self, nb::handle g) { return self.pos(self.m.start(self.index(g))); },
             nb::arg("group") = 0)
        .def("end", [](const PyMatch& self, nb::handle g) { return self.pos(self.m.end(self.index(g))); },
             nb::arg("group") = 0)
        .def("span", [](const PyMatch& self, nb::handle g) {
            // The group index is resolved once and used for both ends.
            int i = self.index(g);
            return nb::make_tuple(self.pos(self.m.start(i)), self.pos(self.m.end(i)));
        }, nb::arg("group") = 0)
        .def("expand", [](const PyMatch& self, const std::string& t) { return self.m.expand(t); });

    nb::class_<re::Regex>(m, "Pattern")
        .def(nb::init<std::string_view, int>(), nb::arg("pattern"), nb::arg("flags") = 0)
        .def_prop_ro("pattern", &re::Regex::pattern)
        .def_prop_ro("groups", &re::Regex::group_count)
        .def("search", [](const re::Regex& r, const std::string& s, std::size_t pos) -> std::optional<PyMatch> {
            auto subject = std::make_shared<const std::string>(s);
            // pos is a code-point index turned into a byte offset: for héllo and pos 2 the prefix
            // hé is 3 bytes, so the search starts at byte 3.
            auto m = r.search(*subject, text::prefix_code_points(*subject, pos).size());
            if (!m) return std::nullopt;
            return PyMatch{subject, std::move(*m)};
        }, nb::arg("s"), nb::arg("pos") = 0)
        .def("match", [](const re::Regex& r, const std::string& s, std::size_t pos) -> std::optional<PyMatch> {
            auto subject = std::make_shared<const std::string>(s);
            // Same conversion of pos as in search.
            auto m = r.match(*subject, text::prefix_code_points(*subject, pos).size());
            if (!m) return std::nullopt;
            return PyMatch{subject, std::move(*m)};
        }, nb::arg("s"), nb::arg("pos") = 0)
        .def("fullmatch", [](const re::Regex& r, const std::string& s) -> std::optional<PyMatch> {
            auto subject = std::make_shared<const std::string>(s);
            auto m = r.fullmatch(*subject);
            if (!m) return std::nullopt;
            return PyMatch{subject, std::move(*m)};
        })
        .def("finditer", [](const re::Regex& r, const std::string& s) {
            auto subject = std::make_shared<const std::string>(s);
            return wrap_all(subject, r.finditer(*subject));
        })
        .def("findall", [](const re::Regex& r, const std::string& s) -> nb::object {
            // With zero or one group each match gives one string; with more, each gives a tuple of
            // its groups, as Python's findall does.
            if (r.group_count() <= 1) return nb::cast(r.findall(s));
            nb::list out;
            for (const auto& row : r.findall_groups(s)) out.append(nb::tuple(nb::cast(row)));
            return out;
        })
        .def("sub", [](const re::Regex& r, nb::object repl, const std::string& s, int count) {
            // A str replacement is a template; anything else is called with each match and its
            // result cast to str.
            if (PyUnicode_Check(repl.ptr())) return r.sub(nb::cast<std::string>(repl), s, count);
            auto subject = std::make_shared<const std::string>(s);
            return r.sub([&](const re::Match& m) {
                // Each call gets a PyMatch sharing the subject, so the callable sees offsets in
                // code points.
                return nb::cast<std::string>(repl(PyMatch{subject, m}));
            }, *subject, count);
        }, nb::arg("repl"), nb::arg("s"), nb::arg("count") = 0)
        .def("split", &re::Regex::split, nb::arg("s"), nb::arg("maxsplit") = 0)
        // Byte offsets of every match in raw (possibly ill-formed) UTF-8.
        .def("finditer_bytes", [](const re::Regex& r, nb::bytes b) {
            // The bytes are copied as given, and the offsets returned are byte offsets, not code
            // points.
            std::string s(b.c_str(), b.size());
            nb::list out;
            for (const auto& mm : r.finditer(s)) out.append(nb::make_tuple(mm.start(), mm.end()));
            return out;
        });

    // The code-point variant: spans of every match, and sub with a template.
    m.def("finditer32", [](const std::string& pattern, const std::string& s, int flags) {
        // Regex32 works on code points directly, so its start and end are already code-point
        // indices.
        re::Regex32 r(pattern, flags);
        std::u32string u = text::to_u32(s);
        nb::list out;
        for (const auto& mm : r.finditer(u)) {
            nb::list groups;
            // An unmatched group is None; matched ones are re-encoded to UTF-8 text.
            for (const auto& g : mm.groups()) groups.append(g ? nb::cast(text::from_u32(*g)) : nb::none());
            out.append(nb::make_tuple(mm.start(), mm.end(), nb::tuple(groups)));
        }
        return out;
    }, nb::arg("pattern"), nb::arg("s"), nb::arg("flags") = 0);
    m.def("sub32", [](const std::string& pattern, const std::string& repl, const std::string& s) {
        re::Regex32 r(pattern);
        std::u32string u = text::to_u32(s);
        // The result is converted back from code points to UTF-8.
        return text::from_u32(r.sub(repl, u));
    });
    m.def("escape", &re::escape);
    // Flags are exported as plain ints so they can be OR-ed and passed as Pattern's flags
    // argument.
    m.attr("IGNORECASE") = int(re::IGNORECASE);
    m.attr("MULTILINE") = int(re::MULTILINE);
    m.attr("DOTALL") = int(re::DOTALL);
    m.attr("VERBOSE") = int(re::VERBOSE);
    m.attr("ASCII") = int(re::ASCII);
}
