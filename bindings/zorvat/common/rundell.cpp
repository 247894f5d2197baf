// zorvat.common.rundell: JSON leaves with their paths, trivial values and
// leaf names.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/common/rundell.hpp"

#include <nanobind/stl/string.h>

#include <vector>

namespace nb = nanobind;
namespace rd = zorvat::rundell;
using zorvat::Dict;
using zorvat::List;
using zorvat::Value;
using namespace zorvat::bind;

namespace {

// The shape of `obj` down to the depth that can yield leaves, with every leaf
// replaced by its index in `leaves`, so the leaves come back as the very
// objects that were passed in, whatever their kind.
class Skeleton {
public:
    std::vector<nb::handle> leaves;  // borrowed: `obj` keeps them alive

    Value build(nb::handle h, std::int64_t depth, std::int64_t level) {
        PyObject* o = h.ptr();
        bool dict = PyDict_Check(o), list = PyList_Check(o);
        if (!dict && !list) {
            leaves.push_back(h);
            return Value(static_cast<std::int64_t>(leaves.size() - 1));
        }
        // A container that cannot be expanded gives nothing, like an empty one.
        if (depth <= 0) return Value(List{});
        if (level > rd::kMaxNesting) throw zorvat::RuntimeError("maximum recursion depth exceeded while flattening a value");
        if (list) {
            List items;
            nb::list l = nb::borrow<nb::list>(h);
            items.reserve(nb::len(l));
            for (nb::handle item : l) items.push_back(build(item, depth - 1, level + 1));
            return Value(std::move(items));
        }
        Dict d;
        for (auto [k, v] : nb::borrow<nb::dict>(h)) d.set(key(k), build(v, depth - 1, level + 1));
        return Value(std::move(d));
    }

private:
    static Value key(nb::handle k) {
        try {
            return from_py(k);
        } catch (nb::python_error&) {
            return Value(nb::cast<std::string>(nb::str(k)));
        } catch (zorvat::Error&) {
            return Value(nb::cast<std::string>(nb::str(k)));
        }
    }
};

}  // namespace

NB_MODULE(rundell, m) {
    const auto set_up = init_module(m);
    m.doc() = "JSON flattening into dotted leaves, and the values too common to link by.";

    nb::list members;
    for (const Value& v : rd::trivial_values()) members.append(to_py(v));
    nb::object trivial = nb::frozenset(members);
    m.attr("TRIVIAL_VALUES") = trivial;

    m.def("flatten_json", [](nb::handle obj, nb::handle prefix, nb::handle max_depth) {
        std::string pre = arg_str(prefix, "prefix");
        std::int64_t depth = arg_int_saturating(max_depth, "max_depth");
        Skeleton sk;
        Value shape = sk.build(obj, depth, 0);
        nb::list out;
        for (const rd::Leaf& leaf : rd::flatten_json(shape, Value(pre), depth)) {
            nb::handle value = sk.leaves[static_cast<std::size_t>(leaf.value.as_int())];
            out.append(nb::make_tuple(to_py(leaf.path), value));
        }
        return out;
    }, nb::arg("obj").none(), nb::arg("prefix").none() = "", nb::arg("max_depth").none() = 6,
        nb::sig("def flatten_json(obj: object, prefix: str = '', max_depth: int = 6) -> list[tuple[str, object]]"),
        "The (dotted path, value) leaves of a JSON document, depth first, at most `max_depth` levels deep.");

    m.def("is_trivial", [trivial](nb::handle value) {
        PyObject* o = value.ptr();
        if (PyList_Check(o) || PyDict_Check(o)) return false;
        try {
            return rd::is_trivial(from_py(value));
        } catch (nb::python_error&) {
        } catch (zorvat::Error&) {
        }
        // A kind the value model does not know (Decimal, Fraction ...): the
        // host's own set look-up, where unhashable means not trivial.
        int r = PySequence_Contains(trivial.ptr(), o);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    }, nb::arg("value").none(),
        nb::sig("def is_trivial(value: object) -> bool"),
        "Whether a value is too common to link calls by: one of TRIVIAL_VALUES, or a string shorter than two characters.");

    m.def("leaf_name", [](nb::handle json_path) { return rd::leaf_name(arg_str(json_path, "json_path")); },
          nb::arg("json_path").none(),
        nb::sig("def leaf_name(json_path: str) -> str"),
        "The last member name of a dotted JSON path, without list indexes.");
}
