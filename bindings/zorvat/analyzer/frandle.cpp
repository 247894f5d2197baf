// zorvat.analyzer.frandle: value-flow dependencies between recorded calls, their
// storage as parameter links, the console review and the `analyze deps` command.
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/frandle/frandle.hpp"
#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <initializer_list>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;

namespace {

// The record of one indexed leaf, as the Python form of the index holds it.
struct ValueEntry {
    // Kept as a Python object; the constructor stores coerce_int_py's result here.
    nb::object call_id;
    // Kept as a Python object, coerced the same way as call_id.
    nb::object call_seq;
    // Stored as a plain double, so __eq__ compares it numerically.
    double call_ts = 0.0;
    std::string json_path;
    // A reference to the caller's object, kept unconverted and uncopied.
    nb::object value;
};

// Kinds that have a plain value form; anything else reads as no number.
bool plain_kind(nb::handle h) {
    // Only None, bool, int, float, str and bytes pass. Everything else, including containers, is
    // treated as having no number.
    PyObject* o = h.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) ||
           PyBytes_Check(o);
}

nb::object coerce_int_py(nb::handle h) {
    // A non-plain value returns int 0 without calling the core coercion. For example, a list gives
    // 0.
    if (!plain_kind(h)) return nb::int_(0);
    return to_py(frandle::coerce_int(from_py(h)));
}

double coerce_float_py(nb::handle h) {
    // Same rule as coerce_int_py: a non-plain value gives 0.0.
    if (!plain_kind(h)) return 0.0;
    return frandle::coerce_float(from_py(h));
}

const ValueEntry& entry_arg(nb::handle e) {
    // A non-_ValueEntry item raises a type error. Its message adds " entry" to the type name, for
    // example "dict entry".
    if (!nb::isinstance<ValueEntry>(e)) {
        raise_arg_type("value_index", "lists of _ValueEntry", bind::type_name(e) + " entry");
    }
    // The reference points into the Python instance, so it is valid only while `e` is alive.
    return nb::cast<const ValueEntry&>(e);
}

// A value in core form; kinds without one (sets, objects) become None, which
// matches nothing and is no number.
Value loose_value(nb::handle h) {
    // A value that cannot be converted, such as a set, gives an empty Value instead of failing the
    // whole call.
    try {
        return from_py(h);
    } catch (const std::exception&) {
        // Any Python error the failed conversion set is cleared, so the next Python API call does
        // not see a stale error.
        PyErr_Clear();
        return Value();
    }
}

// One call map converted: only the members the detection reads.
constexpr std::initializer_list<const char*> kCallKeys = {
    "id",     "seq",          "timestamp",   "method",       "scheme",       "host",
    "path",   "query_params", "status_code", "request_body", "response_body", "content_type",
    "request_content_type", "request_headers"};

Value call_value(nb::handle call) {
    // Only the keys in kCallKeys are copied. A missing key is left out rather than set to None.
    Dict d;
    for (const char* key : kCallKeys) {
        // A borrowed lookup by C-string key. The callers pass only dicts: arg_dict,
        // arg_dict_items, or after a PyDict_Check.
        PyObject* v = PyDict_GetItemString(call.ptr(), key);  // borrowed
        if (v) d.set(key, from_py(v));
    }
    return Value(std::move(d));
}

Value call_arg(nb::handle h, const char* name) { return call_value(arg_dict(h, name)); }

List calls_arg(nb::handle h, const char* name) {
    std::vector<nb::handle> items = arg_dict_items(h, name);
    List out;
    // Sized once up front, since the item count is known before conversion.
    out.reserve(items.size());
    for (nb::handle item : items) out.push_back(call_value(item));
    return out;
}

// None gives '' so the host helpers always receive a string.
std::string host_arg(nb::handle h, const char* name) { return arg_opt_str(h, name).value_or(std::string()); }

// The Python form of a call map: call id -> call. Calls are kept in `storage`.
frandle::CallMap call_map_arg(nb::handle h, const char* name, std::deque<Value>& storage) {
    // `storage` is a deque, so push_back never moves earlier elements and the pointers stored in
    // `map` stay valid. It must outlive `map`.
    nb::dict d = arg_dict(h, name);
    frandle::CallMap map;
    for (auto [key, call] : d) {
        // A call that is not a dict is stored as an empty dict, so lookups on it find no members.
        storage.push_back(PyDict_Check(call.ptr()) ? call_value(call) : Value(Dict{}));
        // Keys that are not plain become an empty Value before coercion. Two keys that coerce to
        // the same id keep the later call.
        map[frandle::coerce_int64(plain_kind(key) ? from_py(key) : Value())] = &storage.back();
    }
    return map;
}

// The Python form of the index (key -> list of _ValueEntry) in core form;
// `freq` receives value_freq's count of every key (0 when absent).
frandle::ValueIndex index_arg(nb::handle index_h, nb::handle freq_h, std::vector<std::int64_t>& freq) {
    // Both arguments must be dicts. `freq` is filled in step with the index's slots.
    nb::dict index = arg_dict(index_h, "value_index");
    nb::dict freqs = arg_dict(freq_h, "value_freq");
    frandle::ValueIndex out;
    for (auto [key, entries] : index) {
        std::size_t slot = out.add_key(from_py(key));
        // `freq` grows only when add_key hands out the slot just past its end, so freq[slot]
        // always matches its slot. A key that lands on an existing slot keeps its first count.
        if (slot == freq.size()) {
            // The error-aware lookup separates a missing key, which counts 0, from a failing
            // lookup, which is raised.
            PyObject* f = PyDict_GetItemWithError(freqs.ptr(), key.ptr());
            if (!f && PyErr_Occurred()) throw nb::python_error();
            freq.push_back(f ? arg_int(f, "value_freq") : 0);
        }
        for (nb::handle e : arg_list(entries, "value_index")) {
            const ValueEntry& entry = entry_arg(e);
            // Ids and sequence numbers are coerced to int64 for the core. The timestamp is already
            // a double.
            frandle::ValueIndex::Stamp stamp{frandle::coerce_int64(from_py(entry.call_id)),
                                             frandle::coerce_int64(from_py(entry.call_seq)), entry.call_ts};
            out.add_occurrence(slot, stamp, entry.json_path);
        }
    }
    // finish() is called after all keys and occurrences are added and before the index is returned
    // for matching.
    out.finish();
    return out;
}

nb::list links_to_py(const std::vector<frandle::Link>& links) {
    nb::list out;
    // Each link goes out as a dict built from the core's to_dict form.
    for (const frandle::Link& l : links) out.append(to_py(Value(l.to_dict())));
    return out;
}

// The review's reader: a line of sys.stdin; end of input raises EOFError as input() does.
frandle::LineReader stdin_reader() {
    return [] {
        // nullopt marks end of input.
        std::optional<std::string> line = read_stdin_line();
        if (!line) {
            // The reader can run while the GIL is released (see _interactive_confirm), so it takes
            // the GIL before setting EOFError.
            zorvat::bind::gil_acquire gil;
            PyErr_SetString(PyExc_EOFError, "EOF when reading a line");
            throw nb::python_error();
        }
        return line;
    };
}

// A Python link map in core form (the keys the review reads).
frandle::Link link_from_py(nb::handle h) {
    nb::dict d = arg_dict(h, "links");
    auto get = [&](const char* key) -> Value {
        PyObject* v = PyDict_GetItemString(d.ptr(), key);
        // A missing required key raises KeyError with the key's repr.
        if (!v) throw zorvat::KeyError(str_repr(key));
        return from_py(v);
    };
    frandle::Link l;
    l.target_call_id = frandle::coerce_int64(get("target_call_id"));
    l.source_call_id = frandle::coerce_int64(get("source_call_id"));
    l.target_field = str(get("target_field"));
    l.source_field = str(get("source_field"));
    l.matched_value = get("matched_value");
    Value conf = get("confidence");
    // A confidence that is not a number is taken as 0.0.
    l.confidence = conf.is_number() ? conf.as_float() : 0.0;
    // _explain is optional. When present, it must be iterable, and each line is stored as its
    // str().
    if (PyObject* ex = PyDict_GetItemString(d.ptr(), "_explain")) {
        std::vector<std::string> lines;
        for (nb::handle line : nb::borrow<nb::object>(ex)) lines.push_back(nb::cast<std::string>(nb::str(line)));
        l.explain = std::move(lines);
    }
    return l;
}

}  // namespace

namespace {

void bind_ValueEntry(nb::module_& m) {
    // Exposed as _ValueEntry. The constructor coerces the ids and timestamp and requires json_path
    // to be a str.
    nb::class_<ValueEntry>(m, "_ValueEntry")
        .def(
            "__init__",
            [](ValueEntry* self, nb::handle call_id, nb::handle call_seq, nb::handle call_ts, nb::handle json_path,
               nb::handle value) {
                // Every argument accepts None. A None id becomes int 0 through coerce_int_py, but
                // a None json_path is refused by arg_str.
                new (self) ValueEntry{coerce_int_py(call_id), coerce_int_py(call_seq), coerce_float_py(call_ts),
                                      arg_str(json_path, "json_path"), nb::borrow(value)};
            },
            nb::arg("call_id").none(), nb::arg("call_seq").none(), nb::arg("call_ts").none(),
            nb::arg("json_path").none(), nb::arg("value").none())
        .def_prop_ro("call_id", [](const ValueEntry& e) { return e.call_id; })
        .def_prop_ro("call_seq", [](const ValueEntry& e) { return e.call_seq; })
        .def_prop_ro("call_ts", [](const ValueEntry& e) { return e.call_ts; })
        .def_prop_ro("json_path", [](const ValueEntry& e) { return e.json_path; })
        .def_prop_ro("value", [](const ValueEntry& e) { return e.value; })
        .def("__eq__",
             [](const ValueEntry& a, nb::handle other) -> nb::object {
                 // NotImplemented lets Python try the other operand's comparison instead of
                 // answering false.
                 if (!nb::isinstance<ValueEntry>(other)) return nb::borrow(Py_NotImplemented);
                 const ValueEntry& b = nb::cast<const ValueEntry&>(other);
                 // Fields are compared with Python equality, apart from call_ts and json_path,
                 // which are compared as C++ values.
                 return nb::bool_(a.call_id.equal(b.call_id) && a.call_seq.equal(b.call_seq) &&
                                  a.call_ts == b.call_ts && a.json_path == b.json_path && a.value.equal(b.value));
             })
        .def("__hash__",
             [](const ValueEntry& e) {
                 // Hashes a tuple of the same five fields __eq__ compares, so equal entries hash
                 // alike. An unhashable `value` makes hashing raise.
                 return nb::hash(nb::make_tuple(e.call_id, e.call_seq, e.call_ts, e.json_path, e.value));
             })
        .def("__repr__", [](const ValueEntry& e) {
            return nb::str("_ValueEntry(call_id={!r}, call_seq={!r}, call_ts={!r}, json_path={!r}, value={!r})")
                .format(e.call_id, e.call_seq, e.call_ts, e.json_path, e.value);
        });
}

void init_values(nb::module_& m) {
    m.def(
        "_normalize_value",
        [](nb::handle value) -> nb::object {
            // A non-str value is returned as the very same object.
            if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
            return to_py(frandle::normalize_value(from_py(value)));
        },
        nb::arg("value").none());
    m.def("_coerce_int", &coerce_int_py, nb::arg("value").none());
    m.def("_coerce_float", &coerce_float_py, nb::arg("value").none());

    m.def(
        "_host_tokens",
        [](nb::handle host) {
            nb::set out;
            // None as the host is read as '', and the tokens of '' come back as a set.
            for (const std::string& t : frandle::host_tokens(host_arg(host, "host"))) out.add(nb::str(t.c_str()));
            return out;
        },
        nb::arg("host").none());
    m.def(
        "_same_business_cluster",
        [](nb::handle source_host, nb::handle target_host, nb::handle business_host) {
            // Only business_host is required to be a str. The two call hosts may be None, which is
            // read as ''.
            return frandle::same_business_cluster(host_arg(source_host, "source_host"),
                                                  host_arg(target_host, "target_host"),
                                                  arg_str(business_host, "business_host"));
        },
        nb::arg("source_host").none(), nb::arg("target_host").none(), nb::arg("business_host").none());
    m.def(
        "_is_business_call",
        [](nb::handle call, nb::handle business_host) {
            // Only the kCallKeys members of the call reach the core.
            Value c = call_arg(call, "call");
            return frandle::is_business_call(c, arg_str(business_host, "business_host"));
        },
        nb::arg("call").none(), nb::arg("business_host").none());

    m.def(
        "_build_value_index",
        [](nb::handle calls, nb::handle business_host) {
            List list = calls_arg(calls, "calls");
            std::string host = arg_str(business_host, "business_host");
            // The index is built with the flag set to true.
            frandle::ValueIndex index = frandle::ValueIndex::build(list, host, true);
            nb::dict out;
            for (std::size_t slot = 0; slot < index.key_count(); ++slot) {
                nb::list entries;
                // Occurrences and leaves are parallel, so position i of each describes the same
                // indexed leaf.
                auto occs = index.occurrences(slot);
                auto leaves = index.leaves(slot);
                for (std::size_t i = 0; i < occs.size(); ++i) {
                    const auto& st = index.stamp(occs[i]);
                    // Each occurrence becomes a _ValueEntry whose ids are Python ints, so it
                    // compares equal to one built by the constructor.
                    entries.append(nb::cast(ValueEntry{nb::int_(st.call_id), nb::int_(st.call_seq), st.call_ts,
                                                       index.json_path(occs[i]), to_py(*leaves[i])}));
                }
                // Keys are converted back with to_py. Within each key, entries keep the index's
                // occurrence order.
                out[to_py(index.key(slot))] = entries;
            }
            return out;
        },
        nb::arg("calls").none(), nb::arg("business_host").none());

    m.def(
        "_compute_value_frequency",
        [](nb::handle value_index) {
            nb::dict index = arg_dict(value_index, "value_index");
            nb::dict out;
            for (auto [key, entries] : index) {
                std::vector<nb::object> ids;
                for (nb::handle e : arg_list(entries, "value_index")) {
                    const ValueEntry& entry = entry_arg(e);
                    // A prefix test: entries under "req." are skipped, so only the other paths
                    // count.
                    if (entry.json_path.rfind("req.", 0) == 0) continue;
                    ids.push_back(entry.call_id);
                }
                nb::set distinct;
                // Distinct ids are counted with a Python set. For entries (7, "resp.a"), (7,
                // "resp.b") and (9, "req.x"), the set is {7} and the count is 1.
                for (const nb::object& id : ids) distinct.add(id);
                out[key] = nb::int_(nb::len(distinct));
            }
            return out;
        },
        nb::arg("value_index").none());
}

void init_matching(nb::module_& m) {
    m.def(
        "_field_name_related",
        [](nb::handle target, nb::handle source) {
            return frandle::field_name_related(arg_str(target, "target"), arg_str(source, "source"));
        },
        nb::arg("target").none(), nb::arg("source").none());
    m.def(
        "_is_pagination_param",
        [](nb::handle field, nb::handle value) {
            std::string f = arg_str(field, "field");
            // A non-plain value is never a pagination value, and the core is not called.
            if (!plain_kind(value)) return false;
            return frandle::is_pagination_param(f, from_py(value));
        },
        nb::arg("field").none(), nb::arg("value").none());

    m.def(
        "_compute_confidence",
        [](nb::handle target_field, nb::handle source_field, nb::handle value, nb::handle value_count,
           nb::handle target_call, nb::handle source_call, nb::handle business_host) {
            std::string tf = arg_str(target_field, "target_field");
            std::string sf = arg_str(source_field, "source_field");
            // Converted loosely, so an unconvertible value reaches the core as an empty Value
            // instead of raising.
            Value v = loose_value(value);
            std::int64_t count = arg_int(value_count, "value_count");
            Value tc = call_arg(target_call, "target_call");
            Value sc = call_arg(source_call, "source_call");
            std::string bh = arg_str(business_host, "business_host");
            auto [score, lines] = frandle::compute_confidence(tf, sf, v, count, tc, sc, bh);
            return nb::make_tuple(score, py_str_list(lines));
        },
        nb::arg("target_field").none(), nb::arg("source_field").none(), nb::arg("value").none(),
        nb::arg("value_count").none(), nb::arg("target_call").none(), nb::arg("source_call").none(),
        nb::arg("business_host").none());

    m.def(
        "_match_call_params",
        [](nb::handle call, nb::handle value_index, nb::handle value_freq, nb::handle freq_threshold,
           nb::handle call_map, nb::handle time_window_seconds, nb::handle explain, nb::handle business_host) {
            Value c = call_arg(call, "call");
            std::vector<std::int64_t> freq;
            // `freq` is filled alongside the index, one count per slot.
            frandle::ValueIndex index = index_arg(value_index, value_freq, freq);
            double threshold = arg_float(freq_threshold, "freq_threshold");
            std::deque<Value> storage;
            // `storage` and `map` both live until return, as MatchInput refers to them.
            frandle::CallMap map = call_map_arg(call_map, "call_map", storage);
            double window = arg_float(time_window_seconds, "time_window_seconds");
            bool with_explain = arg_bool(explain, "explain");
            std::string bh = arg_str(business_host, "business_host");
            // MatchInput holds the locals above. The match must finish before they go out of
            // scope, which it does within this call.
            frandle::MatchInput in{index, freq, threshold, map, window, with_explain, bh};
            return links_to_py(frandle::match_call_params(c, in));
        },
        nb::arg("call").none(), nb::arg("value_index").none(), nb::arg("value_freq").none(),
        nb::arg("freq_threshold").none(), nb::arg("call_map").none(), nb::arg("time_window_seconds").none(),
        nb::arg("explain").none(), nb::arg("business_host").none());

    m.def(
        "_interactive_confirm",
        [](nb::handle links, nb::handle call_map) {
            nb::list items = arg_list(links, "links");
            std::vector<frandle::Link> core;
            // All links are converted while the GIL is held, so a malformed link fails before any
            // prompt is shown.
            for (nb::handle l : items) core.push_back(link_from_py(l));
            std::deque<Value> storage;
            frandle::CallMap map = call_map_arg(call_map, "call_map", storage);
            std::vector<std::size_t> kept;
            {
                // The review prompts and waits on standard input with the GIL released.
                zorvat::bind::gil_release release;
                PyOStream out("stdout");
                // The returned positions index `core`, which has the same order as `items`.
                kept = frandle::review_links(core, map, out, stdin_reader());
            }
            // Accepting changes the link map itself.
            nb::list result;
            for (std::size_t i : kept) {
                nb::handle link = items[i];
                // The caller's own dict is modified, so the kept links come back as the same
                // objects with confidence 1.0.
                link["confidence"] = 1.0;
                result.append(link);
            }
            return result;
        },
        nb::arg("links").none(), nb::arg("call_map").none());
}

void init_detection(nb::module_& m) {
    // The signature shows the defaults' own constants.
    static const std::string& detect_sig = *new std::string(fmt::format(
        "def detect_dependencies(db_path: str | os.PathLike, session_id: int, confidence_threshold: float = {}, "
        "high_freq_threshold: float = {}, time_window_seconds: float = 0, interactive: bool = False, "
        "explain: bool = False) -> list[dict]",
        float_repr(frandle::DEFAULT_CONFIDENCE_THRESHOLD), float_repr(frandle::DEFAULT_HIGH_FREQ_THRESHOLD)));
    m.def(
        "detect_dependencies",
        [](nb::handle db_path, nb::handle session_id, nb::handle confidence_threshold, nb::handle high_freq_threshold,
           nb::handle time_window_seconds, nb::handle interactive, nb::handle explain) {
            // All arguments are converted before the run, while the GIL is held.
            std::string path = arg_path(db_path, "db_path");
            std::int64_t sid = arg_int(session_id, "session_id");
            frandle::DetectOptions o;
            o.confidence_threshold = arg_float(confidence_threshold, "confidence_threshold");
            o.high_freq_threshold = arg_float(high_freq_threshold, "high_freq_threshold");
            o.time_window_seconds = arg_float(time_window_seconds, "time_window_seconds");
            o.interactive = arg_bool(interactive, "interactive");
            o.explain = arg_bool(explain, "explain");
            // Stops on Ctrl+C, the stored links left as they were.
            std::vector<frandle::Link> links = run_released([&] {
                PyOStream out("stdout"), err("stderr");
                frandle::Console console{out, err, stdin_reader()};
                return frandle::detect_dependencies(path, sid, o, console);
            });
            return links_to_py(links);
        },
        nb::arg("db_path").none(), nb::arg("session_id").none(), nb::arg("confidence_threshold").none() = frandle::DEFAULT_CONFIDENCE_THRESHOLD,
        nb::arg("high_freq_threshold").none() = frandle::DEFAULT_HIGH_FREQ_THRESHOLD, nb::arg("time_window_seconds").none() = 0,
        nb::arg("interactive").none() = false, nb::arg("explain").none() = false,
        nb::sig(detect_sig.c_str()),
        "Finds the value-flow links between a session's calls, stores them in place of the old ones and returns them.");

    // For the benchmark: the store's own read of a session, the measure the
    // detection time is compared with.
    m.def(
        "_bench_read_calls",
        [](const std::string& db_path, std::int64_t session_id) {
            // The GIL is released for the whole read. The count is a plain size, so no Python
            // object is touched until return.
            zorvat::bind::gil_release release;
            return recorder::with_connection(db_path, [&](recorder::Connection& conn) {
                return recorder::get_api_calls(conn, session_id).size();
            });
        },
        nb::arg("db_path"), nb::arg("session_id"));

    m.def("main", [] {
        call_module_function(stdio_module(), "configure_utf8_stdio");
        // Parsing happens before the run and with the GIL held.
        const auto o = parse_command(frandle::command_line());
        with_command_errors([&] {
            return run_command_released([&] {  // stops on Ctrl+C, the stored links left as they were
                PyOStream out("stdout"), err("stderr");
                return frandle::run_command(o, out, err, stdin_reader());
            });
        });
    });
}

}  // namespace

NB_MODULE(frandle, m) {
    // `set_up` stays alive for the rest of this initialiser.
    const auto set_up = init_module(m, kNeedStdio);  // its command entry sets up the console
    m.doc() = "Value-flow dependencies between the calls of a session and `zorvat analyze deps`.";
    // The neighbours' names are bound at load, so a missing neighbour fails the import.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.common.noctaff", {"infer_primary_base_url", "is_probable_third_party_host"});
    take("zorvat.common.trevane", {"extract_resource_name"});
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.common.rundell", {"flatten_json", "is_trivial", "leaf_name"});
    take("zorvat.recorder.db",
         {"DEFAULT_DB_PATH", "clear_param_links", "get_api_calls", "get_connection", "insert_param_link"});

    // A frozenset of str built from the core's token list.
    m.attr("_GENERIC_HOST_TOKENS") = py_str_frozenset(frandle::GENERIC_HOST_TOKENS);
    {
        nb::list low;
        // In a Python frozenset, 0 equals False and 1 equals True, so those ints collapse into the
        // booleans. The set ends with True, False, 2 and 3 plus the eight strings: 12 members.
        for (nb::object v : {nb::object(nb::bool_(true)), nb::object(nb::bool_(false))}) low.append(v);
        for (int i = 0; i <= 3; ++i) low.append(nb::int_(i));
        for (const char* s : {"Y", "N", "y", "n", "true", "false", "TRUE", "FALSE"}) low.append(nb::str(s));
        m.attr("_LOW_ENTROPY_VALUES") = nb::frozenset(low);
    }
    // Field names in lower case, some with and some without underscores, such as "pagesize" and
    // "page_size".
    m.attr("_PAGINATION_FIELD_NAMES") = py_str_frozenset(std::initializer_list<std::string_view>{
        "page", "pagenum", "pagenumber", "pageindex", "pageidx", "size", "pagesize", "page_size", "limit",
        "pagelimit", "offset", "start", "startindex", "start_index", "rows", "perpage", "per_page"});

    // The class is registered before the functions. _build_value_index and the other functions
    // need it when they cast or check _ValueEntry objects.
    bind_ValueEntry(m);
    init_values(m);
    init_matching(m);
    init_detection(m);
}
