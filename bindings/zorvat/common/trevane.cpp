// zorvat.common.trevane: URL path templates, path parameters and the names
// derived from a path.
#include "support/support.hpp"

#include "zorvat/common/trevane.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace tv = zorvat::trevane;
using namespace zorvat::bind;

namespace {

// Shapes one recorded path parameter as the dict each element of extract_path_params holds, always
// with exactly the three keys name, type and required.
nb::dict param_dict(const tv::RecordedPathParam& p) {
    nb::dict d;
    d["name"] = p.name;
    d["type"] = p.type;
    d["required"] = p.required;
    return d;
}

}  // namespace

NB_MODULE(trevane, m) {
    // The value from init_module is kept in a local, so it lives until every attribute and
    // function below has been registered.
    const auto set_up = init_module(m);
    m.doc() = "REST path analysis: parameters, templates, API prefix, module, resource and action.";

    // The core's pattern texts are exposed as host pattern objects under their private names; the
    // second py_pattern flag is chosen per pattern here, so changing one line affects only that
    // attribute.
    m.attr("_PLACEHOLDER_SEGMENT_RE") = py_pattern(tv::kPlaceholderSegmentPattern, false);
    m.attr("_UUID_SEGMENT_RE") = py_pattern(tv::kUuidSegmentPattern, true);
    m.attr("_LONG_HEX_SEGMENT_RE") = py_pattern(tv::kLongHexSegmentPattern, true);
    m.attr("_LONG_DIGIT_SEGMENT_RE") = py_pattern(tv::kLongDigitSegmentPattern, false);
    m.attr("_NUMERIC_SEGMENT_RE") = py_pattern(tv::kNumericSegmentPattern, false);
    m.attr("_VERSION_SEGMENT_RE") = py_pattern(tv::kVersionSegmentPattern, true);
    // Prefix patterns go into a list, not a set, so they keep the order of kPrefixPatterns.
    nb::list prefixes;
    for (std::string_view p : tv::kPrefixPatterns) prefixes.append(py_pattern(p, false));
    m.attr("_PREFIX_PATTERNS") = prefixes;
    m.attr("_UNSAFE_FILENAME_CHARS") = py_pattern(tv::kUnsafeFilenameCharsPattern, false);
    // Action words become a frozenset: only membership is kept, so their order and any duplicates
    // in the core list are lost.
    nb::list words;
    for (const auto& w : tv::action_word_list()) words.append(nb::str(w.c_str()));
    m.attr("_ACTION_WORDS") = nb::frozenset(words);

    // segments and index are each optional and independent; None reaches the core as a null
    // pointer or an empty optional, which is not the same as an empty list or index zero.
    m.def("is_path_param", [](nb::handle segment, nb::handle segments, nb::handle index) {
        std::string seg = arg_str(segment, "segment");
        std::optional<std::vector<std::string>> segs;
        if (!segments.is_none()) segs = arg_str_list(segments, "segments");
        std::optional<std::int64_t> idx;
        if (!index.is_none()) idx = arg_int_saturating(index, "index");
        // The pointer into segs stays valid for the core call because segs lives until the lambda
        // returns.
        return tv::is_path_param(seg, segs ? &*segs : nullptr, idx);
    }, nb::arg("segment").none(), nb::arg("segments") = nb::none(), nb::arg("index") = nb::none(),
        nb::sig("def is_path_param(segment: str, segments: list[str] | None = None, index: int | None = None) -> bool"),
        "Whether a path segment is a parameter (an id, a UUID, a placeholder); `segments` and `index` give its place in the path.");

    // The list keeps the order in which the core returns the parameters.
    m.def("extract_path_params", [](nb::handle path) {
        nb::list out;
        for (const auto& p : tv::extract_path_params(arg_str(path, "path"))) out.append(param_dict(p));
        return out;
    }, nb::arg("path").none(),
        nb::sig("def extract_path_params(path: str) -> list[dict]"),
        "The parameters of a recorded path, in order: {name, type, required} each.");

    m.def("normalize_path_template", [](nb::handle path) {
        return tv::normalize_path_template(arg_str(path, "path"));
    }, nb::arg("path").none(),
        nb::sig("def normalize_path_template(path: str) -> str"),
        "The path with each parameter segment replaced by its {name} placeholder.");

    // Each segment is built with its explicit size, so a segment holding a NUL character is kept
    // whole rather than cut at it.
    m.def("_split_path", [](nb::handle path) {
        nb::list out;
        for (const auto& s : tv::split_path(arg_str(path, "path"))) out.append(nb::str(s.c_str(), s.size()));
        return out;
    }, nb::arg("path").none());
    m.def("_normalize_token", [](nb::handle token) { return tv::normalize_token(arg_str(token, "token")); },
          nb::arg("token").none());
    m.def("_singularize", [](nb::handle token) { return tv::singularize(arg_str(token, "token")); },
          nb::arg("token").none());
    m.def("_infer_path_param_type", [](nb::handle segment) {
        return tv::infer_path_param_type(arg_str(segment, "segment"));
    }, nb::arg("segment").none());
    // Only str members of used_names reach the core; any other member is ignored for the choice
    // but left in the set. The chosen name is then added to the caller's own set, so a later call
    // with the same set sees it as used.
    m.def("_infer_path_param_name", [](nb::handle segments, nb::handle index, nb::handle used_names) {
        std::vector<std::string> segs = arg_str_list(segments, "segments");
        std::int64_t idx = arg_int_saturating(index, "index");
        // The chosen name is added to it, so a frozenset will not do.
        if (!PySet_Check(used_names.ptr())) raise_arg_type("used_names", "set", used_names);
        // An owned reference lets the set be iterated and its add method called after the core
        // call.
        nb::object used = nb::borrow(used_names);
        std::set<std::string> names;
        for (nb::handle h : used)
            if (PyUnicode_Check(h.ptr())) names.insert(nb::cast<std::string>(h));
        std::string name = tv::infer_path_param_name(segs, idx, names);
        nb::str result(name.c_str(), name.size());
        // add is looked up as an attribute, so a set subclass's own add method is the one that
        // runs.
        used.attr("add")(result);
        return result;
    }, nb::arg("segments").none(), nb::arg("index").none(), nb::arg("used_names").none());

    m.def("strip_api_prefix", [](nb::handle path) { return tv::strip_api_prefix(arg_str(path, "path")); },
          nb::arg("path").none(),
        nb::sig("def strip_api_prefix(path: str) -> str"),
        "The path without its API prefixes (/admin-api/, /app-api/, /api/) and surrounding '/'.");
    m.def("detect_api_prefix", [](nb::handle path) { return tv::detect_api_prefix(arg_str(path, "path")); },
          nb::arg("path").none(),
        nb::sig("def detect_api_prefix(path: str) -> str"),
        "The path's API prefix, or '' when it has none.");
    m.def("extract_module", [](nb::handle path) { return tv::extract_module(arg_str(path, "path")); },
          nb::arg("path").none(),
        nb::sig("def extract_module(path: str) -> str"),
        "The business module a path belongs to (its first segment after the prefix).");
    m.def("extract_resource_name", [](nb::handle path) {
        return tv::extract_resource_name(arg_str(path, "path"));
    }, nb::arg("path").none(),
        nb::sig("def extract_resource_name(path: str) -> str"),
        "The resource a path acts on: its static segments after the module, joined by '_'.");
    // action may be omitted and then reaches the core as the empty text.
    m.def("synthesize_controller_method", [](nb::handle method, nb::handle resource_name, nb::handle action) {
        std::string me = arg_str(method, "method");
        std::string rn = arg_str(resource_name, "resource_name");
        std::string ac = arg_str(action, "action");
        return tv::synthesize_controller_method(me, rn, ac);
    }, nb::arg("method").none(), nb::arg("resource_name").none(), nb::arg("action").none() = "",
        nb::sig("def synthesize_controller_method(method: str, resource_name: str, action: str = '') -> str"),
        "A controller method name made of the HTTP method, the resource and the action.");
    m.def("guess_action_from_path", [](nb::handle path) {
        return tv::guess_action_from_path(arg_str(path, "path"));
    }, nb::arg("path").none(),
        nb::sig("def guess_action_from_path(path: str) -> str"),
        "The action word of a path (create, update, page, ...), or ''.");
    // fallback is 'api' when the caller does not give one.
    m.def("safe_filename_segment", [](nb::handle segment, nb::handle fallback) {
        std::string seg = arg_str(segment, "segment");
        std::string fb = arg_str(fallback, "fallback");
        return tv::safe_filename_segment(seg, fb);
    }, nb::arg("segment").none(), nb::arg("fallback").none() = "api",
        nb::sig("def safe_filename_segment(segment: str, fallback: str = 'api') -> str"),
        "A path segment made safe for a file name; `fallback` when nothing is left.");
}
