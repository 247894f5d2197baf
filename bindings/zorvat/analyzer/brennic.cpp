// zorvat.analyzer.brennic: the conversion of a recorded call into its analysis
// document, and the module-private helpers of the conversion and case design.
#include "support/argparse.hpp"
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/output.hpp"
#include "zorvat/analyzer/brennic/session_cache.hpp"
#include "zorvat/analyzer/planning.hpp"
#include "zorvat/analyzer/tessurm/tessurm.hpp"
#include "zorvat/base/defaults.hpp"
#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

// ---- saving, env.yaml generation and the command --------------------------------
// convert_and_save, generate_env_yaml, main, and the names the module takes from
// neighbours at load. Neighbours are reached through the Python names the module
// binds (or loads on first use), so each call sees the module as it is at that
// moment: callers replace convert_to_analysis_json and write_plan_sidecars, and
// tessurm and zendrik load only when env.yaml is generated. The names are read
// on the module object kept at load, never by importing it, and what they name
// is called through call_host (C32): a daemon thread ended inside one at exit
// dropped the last reference of a module without the lock (a crash).
namespace zorvat::bind::brennic_output {

namespace nb = nanobind;
namespace br = zorvat::brennic;

// A name of this module, looked up at each use (see above).
inline nb::object module_attr(const char* name) { return nb::handle(own_module()).attr(name); }

// The neighbours env.yaml generation needs, loaded at its first call (with the
// lock held, before any released work) and kept.
inline PyObject* g_tessurm = nullptr;
inline PyObject* g_zendrik = nullptr;

// Runs a neighbour; its ValueError becomes the core's, so the core can tell it
// apart and the command can report it. Other errors pass through unchanged.
template <class F>
auto value_errors_to_core(F&& f) -> decltype(f()) {
    // Runs `f` exactly once and returns its result unchanged. The same wrapper therefore serves
    // both the chain Value of the env service and the GeneratedEnv and SavedDocument structs built
    // in main.
    try {
        return f();
    } catch (nb::python_error& e) {
        // matches() tests the exception type the way an except clause does, so a subclass of
        // ValueError is converted too.
        if (e.matches(PyExc_ValueError)) {
            // Only the message crosses over: the str() of the exception value becomes the text of
            // zorvat::ValueError, and the Python traceback is not kept.
            std::string msg = nb::cast<std::string>(nb::str(e.value()));
            throw zorvat::ValueError(msg);
        }
        // Rethrows the same python_error, so any other Python error reaches the caller unchanged.
        // C++ exceptions are never caught here and pass through as well.
        throw;
    }
}

// Whether `fn` is the function `name` of our module `module` itself, not a
// stand-in that a caller put in its place.
inline bool is_own_function(nb::handle fn, const char* module, const char* name) {
    // This first filter rejects any callable whose type name lacks nb_func. A def or lambda
    // assigned to the module attribute has type function and fails here before its attributes are
    // read.
    if (std::string_view(Py_TYPE(fn.ptr())->tp_name).find("nb_func") == std::string_view::npos) return false;
    // Both attributes are read with a None default, so an object lacking them makes the function
    // return false rather than raise.
    nb::object mod = nb::getattr(fn, "__module__", nb::none());
    nb::object fn_name = nb::getattr(fn, "__name__", nb::none());
    // Both names must be str and match exactly. A compiled function with the right name but a
    // different `__module__` is treated as a replacement.
    return nb::isinstance<nb::str>(mod) && nb::isinstance<nb::str>(fn_name) &&
           std::string_view(nb::borrow<nb::str>(mod).c_str()) == module &&
           std::string_view(nb::borrow<nb::str>(fn_name).c_str()) == name;
}

// An empty optional becomes None and a value becomes a Python int, the form the keyword arguments
// of the module functions take.
inline nb::object py_opt_int(const std::optional<std::int64_t>& v) {
    if (!v) return nb::none();
    return nb::int_(*v);
}
// Builds a new Python list in the given order. An empty vector gives [], never None, so callers
// that want None must test the optional themselves.
inline nb::list py_int_list(const std::vector<std::int64_t>& ids) {
    nb::list l;
    for (auto id : ids) l.append(nb::int_(id));
    return l;
}

// None and [] both give an empty vector, so the difference is gone afterwards. Any other value
// must pass arg_list, and each item must pass arg_int under the same argument name.
inline std::vector<std::int64_t> session_id_list(nb::handle h, const char* name) {
    std::vector<std::int64_t> ids;
    if (h.is_none()) return ids;
    for (nb::handle item : arg_list(h, name)) ids.push_back(arg_int(item, name));
    return ids;
}

// ---- the functions ------------------------------------------------------------------

// Why the last convert_and_save of this thread wrote nothing (see
// br::SavedDocument), for the command's line; the function returns the path only.
inline thread_local std::optional<std::string> t_kept_note;
// The warning of the login chain the last generate_env_yaml of this thread was
// given, when its recorded login failed; the function returns the path only.
inline thread_local std::optional<std::string> t_env_warning;

// Checks every argument in the caller's thread before any file work. It then hands
// br::convert_and_save two callbacks: one builds the document through the module's current
// convert_to_analysis_json, and one writes the plan files for the folder the core passes. It
// returns only the saved path; the kept note waits in t_kept_note.
inline nb::object convert_and_save(nb::handle db_path, nb::handle session_id, nb::handle target_call_id,
                                   nb::handle target_path, nb::handle target_method, nb::handle api_name,
                                   nb::handle output_dir, nb::handle session_ids, nb::handle env_yaml_path) {
    std::string db = arg_path(db_path, "db_path");
    auto sid = arg_opt_int(session_id, "session_id");
    auto call_id = arg_opt_int(target_call_id, "target_call_id");
    // The results of these three checks are dropped on purpose. The original handles travel on to
    // convert_to_analysis_json, so a replacement receives exactly the objects the caller passed.
    arg_opt_str(target_path, "target_path");
    arg_opt_str(target_method, "target_method");
    arg_opt_str(api_name, "api_name");
    std::string out_dir = arg_path(output_dir, "output_dir");
    // Only the list shape of session_ids is checked here. Item checks are left to whichever
    // convert_to_analysis_json is bound when the callback runs.
    if (!session_ids.is_none()) arg_list(session_ids, "session_ids");

    // Reads convert_to_analysis_json from the module at each call, so assigning a new function to
    // that attribute takes effect. Session and call ids go as checked ints or None; the other
    // arguments go as the caller's own objects.
    auto convert = [&]() -> Value {
        nb::dict kw;
        kw["session_id"] = py_opt_int(sid);
        kw["target_call_id"] = py_opt_int(call_id);
        kw["target_path"] = target_path;
        kw["target_method"] = target_method;
        kw["api_name"] = api_name;
        kw["session_ids"] = session_ids;
        kw["env_yaml_path"] = env_yaml_path;
        // db_path goes positionally as the caller's handle, so a path-like object reaches the
        // converter unchanged.
        return from_py(call_host(module_attr("convert_to_analysis_json"), nb::make_tuple(db_path), kw));
    };
    // The core calls this with the document's folder as a string after it has written the
    // document.
    auto sidecars = [](const std::string& dir) {
        nb::object write = module_attr("write_plan_sidecars");
        // The document and its PLAN.md are written together (C61): with the
        // planning module's own function no host code runs between the two
        // writes, where a Ctrl+C would leave the document without its plan.
        // A function a caller put in its place is called as before.
        if (is_own_function(write, "zorvat.analyzer.planning", "write_plan_sidecars")) {
            zorvat::planning::write_plan_sidecars(std::filesystem::path(dir));  // the folder as the core made it
            return;
        }
        // A replacement receives the folder as a path object built by py_path. It is called
        // through call_host_args, like every other host call in this module.
        call_host_args(write, py_path(dir));
    };
    // Cleared before the call, so a failure inside leaves no note from an earlier call on this
    // thread for main to report.
    t_kept_note.reset();
    br::SavedDocument saved = br::convert_and_save(convert, out_dir, sidecars);
    // After this line, t_kept_note holds a value only when the core kept an existing document
    // instead of writing a new one.
    t_kept_note = std::move(saved.kept);
    // The Python string is built from pointer and size, so the whole path is copied even if it
    // holds a NUL byte.
    return nb::str(saved.path.c_str(), saved.path.size());
}

// Parses the arguments into EnvGenOptions, loads the two neighbour modules, and fills
// EnvGenServices with lambdas that each wrap one Python call; br::generate_env_yaml then drives
// them. The lambdas capture this frame by reference, so they are valid only during the call below.
// Exactly one of scan_sessions and load_sessions is set.
inline nb::object generate_env_yaml(nb::handle db_path, nb::handle session_id, nb::handle output_path,
                                    nb::handle session_ids, nb::handle auth_mode) {
    br::EnvGenOptions o;
    o.db_path = arg_path(db_path, "db_path");
    o.session_id = arg_opt_int(session_id, "session_id");
    o.output_path = arg_path(output_path, "output_path");
    // None and [] both become an empty list here.
    o.session_ids = session_id_list(session_ids, "session_ids");
    // auth_mode must be a str at this point; its 'auto' default is supplied by the binding in
    // bind().
    o.auth_mode = arg_str(auth_mode, "auth_mode");

    // Loaded on first use and kept: a failing import reaches the caller.
    nb::handle tessurm = host_module(g_tessurm, "zorvat.analyzer.tessurm");
    nb::handle zendrik = host_module(g_zendrik, "zorvat.analyzer.zendrik");

    // With the store's own read and zendrik's own inference, the calls are read
    // in the core one at a time with only what the env file is made from, and
    // never become Python objects; a stand-in for either gets the calls as they
    // are stored, all at once.
    const bool own_calls = is_own_function(module_attr("get_api_calls"), "zorvat.recorder.db", "get_api_calls") &&
                           is_own_function(zendrik.attr("infer_response_contract"), "zorvat.analyzer.zendrik",
                                           "infer_response_contract");

    // Each service rebuilds its strings from data and size before handing them to Python, so
    // embedded NUL bytes are kept.
    br::EnvGenServices s;
    // This is the only env service wrapped in value_errors_to_core. A ValueError from
    // detect_login_chain reaches the core as zorvat::ValueError, while the other services let
    // Python errors through unchanged.
    s.detect_login_chain = [&](const std::string& db, std::int64_t sid, const std::string& mode) {
        return value_errors_to_core([&] {
            nb::dict kw;
            kw["auth_mode"] = nb::str(mode.c_str(), mode.size());
            Value chain = from_py(call_host(tessurm.attr("detect_login_chain"),
                                            nb::make_tuple(nb::str(db.c_str(), db.size()), nb::int_(sid)), kw));
            // The login that failed, then the headers recorded masked that
            // common_headers leaves out: one line each.
            t_env_warning = zorvat::tessurm::login_failure_warning(chain);
            // With both warnings present, a login warning A and a masked-header warning B become
            // "A\nB"; with only B, B alone. The assignment above also clears any earlier warning
            // when the login did not fail.
            if (auto masked = zorvat::tessurm::masked_headers_warning(chain))
                t_env_warning = t_env_warning ? *t_env_warning + "\n" + *masked : *masked;
            // The chain goes back unchanged; the warnings travel only through t_env_warning.
            return chain;
        });
    };
    // Single- and multi-session account detection are separate host functions. The multi form
    // receives the ids as a new Python list of ints in the core's order.
    s.detect_accounts = [&](const std::string& db, std::int64_t sid) {
        return from_py(call_host_args(tessurm.attr("detect_accounts"), nb::str(db.c_str(), db.size()), nb::int_(sid)));
    };
    s.detect_accounts_multi = [&](const std::string& db, const std::vector<std::int64_t>& ids) {
        return from_py(call_host_args(tessurm.attr("detect_accounts_multi"), nb::str(db.c_str(), db.size()), py_int_list(ids)));
    };
    s.write_env_yaml = [&](const Value& chain, const std::string& out, const Value& contract) {
        // The last moment a Ctrl+C stops the call: the file is still as it was (C37).
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        nb::dict kw;
        // merge is always True here; this service gives the core no way to ask for a write without
        // merging.
        kw["merge"] = true;
        kw["response_contract"] = to_py(contract);
        nb::object r = call_host(tessurm.attr("write_env_yaml"), nb::make_tuple(to_py(chain), nb::str(out.c_str(), out.size())), kw);
        // Only the first item of whatever write_env_yaml returns is used. It is passed through
        // str(), so a path object also becomes text.
        return nb::cast<std::string>(nb::str(r[0]));
    };
    // Converts the whole call list to Python objects at once. This is the all-at-once path that
    // replaced readers take.
    s.infer_response_contract = [&](const List& calls) {
        return from_py(call_host_args(zendrik.attr("infer_response_contract"), to_py(Value(calls))));
    };
    s.render_response_contract_block = [&](const Value& contract) {
        return nb::cast<std::string>(call_host_args(tessurm.attr("render_response_contract_block"), to_py(contract)));
    };
    s.render_common_headers_block = [&](const Value& headers) {
        return nb::cast<std::string>(call_host_args(tessurm.attr("render_common_headers_block"), to_py(headers)));
    };
    s.is_auth_complete = [&](const Value& auth) {
        // The result is passed through bool() first, so any truthy object counts as complete, not
        // only True.
        return nb::cast<bool>(nb::bool_(call_host_args(tessurm.attr("_is_auth_complete"), to_py(auth))));
    };
    // tessurm's underscore helpers are looked up by name at every call. A missing name raises
    // AttributeError, which passes to the core as a Python error.
    s.replace_top_level_block = [&](const std::string& content, const std::string& block, const std::string& text) {
        return nb::cast<std::string>(call_host_args(tessurm.attr("_replace_top_level_block"),
            nb::str(content.c_str(), content.size()), nb::str(block.c_str(), block.size()),
            nb::str(text.c_str(), text.size())));
    };
    // The connection block of the store's get_connection around `read(conn)`:
    // the block sees a Python error, as a `with` block would, and may suppress it.
    auto with_store = [&](const std::string& db, auto&& read) {
        // get_connection is read from the module at each call and entered by hand, as a with
        // statement would: the value __enter__ returns is the connection handed to `read`.
        nb::object cm = call_host_args(module_attr("get_connection"), nb::str(db.c_str(), db.size()));
        nb::object conn = call_host_args(cm.attr("__enter__"));
        try {
            read(conn);
        } catch (nb::python_error& e) {
            // An error raised in C (a Ctrl+C acted on between calls) has no traceback.
            nb::handle tb = e.traceback() ? e.traceback() : nb::handle(Py_None);
            // __exit__ receives the error's type, value and traceback. If it returns true,
            // with_store returns normally, and whatever `read` had stored by then is all the
            // caller gets.
            nb::object suppressed = call_host_args(cm.attr("__exit__"), e.type(), e.value(), tb);
            if (PyObject_IsTrue(suppressed.ptr()) != 1) throw;
            return;
        } catch (...) {
            // A C++ exception, such as a core error from `read`, still closes the connection.
            // __exit__ is called with three Nones, so it sees a clean exit and cannot suppress the
            // error, which is then rethrown.
            call_host_args(cm.attr("__exit__"), nb::none(), nb::none(), nb::none());
            throw;
        }
        // On normal completion the block is closed with three Nones, exactly as a with statement
        // does.
        call_host_args(cm.attr("__exit__"), nb::none(), nb::none(), nb::none());
    };
    // get_session is read from the module at each use and receives the open connection and the
    // primary session id.
    auto read_row = [&](nb::handle conn, std::int64_t primary) {
        return from_py(call_host_args(module_attr("get_session"), conn, nb::int_(primary)));
    };
    // The calls of one session through the (possibly replaced) get_api_calls.
    auto each_stored_call = [&](nb::handle conn, std::int64_t id, const std::function<void(Value&&)>& each) {
        // One session's calls arrive at once as one Value. A result that is not a list, None for
        // example, yields no calls instead of an error; each element is moved into `each`.
        Value batch = from_py(call_host_args(module_attr("get_api_calls"), conn, nb::int_(id)));
        if (batch.is_list())
            for (auto& c : batch.as_list_mut()) each(std::move(c));
    };
    // own_calls chooses the streaming scan; otherwise the core gets load_sessions and receives
    // everything at once.
    if (own_calls) {
        s.scan_sessions = [&](const std::string& db, std::int64_t primary, const std::vector<std::int64_t>& ids,
                              const std::function<void(const Value&)>& row,
                              const std::function<void(Value&&)>& call) {
            with_store(db, [&](nb::handle conn) {
                // The primary session's row is reported before any call, while the lock is still
                // held.
                row(read_row(conn, primary));
                std::shared_ptr<recorder::Connection> core_conn;
                // The core reader is used only when the connection object holds the core's
                // recorder::Connection. Any other connection, such as one from a replaced
                // get_connection, falls back to reading through get_api_calls.
                if (nb::try_cast(conn, core_conn) && core_conn) {
                    run_released([&] { br::for_each_env_call(*core_conn, ids, call); });  // stops on Ctrl+C (C37)
                } else {
                    // Fallback path: the calls come through get_api_calls session by session, in
                    // the order of `ids`, with the lock held.
                    for (auto id : ids) each_stored_call(conn, id, call);
                }
            });
        };
    } else {
        // Collects the primary row and every call of every session, in the order of `ids`, and
        // returns them together. If __exit__ suppresses an error, whatever was collected before it
        // is returned, and `row` stays a default Value if get_session itself failed.
        s.load_sessions = [&](const std::string& db, std::int64_t primary, const std::vector<std::int64_t>& ids) {
            Value row;
            List calls;
            with_store(db, [&](nb::handle conn) {
                row = read_row(conn, primary);
                for (auto id : ids) each_stored_call(conn, id, [&](Value&& c) { calls.push_back(std::move(c)); });
            });
            return std::pair<Value, List>(std::move(row), std::move(calls));
        };
    }

    // Cleared before the run, so a warning left by an earlier call on this thread is not reported
    // for this one.
    t_env_warning.reset();
    // Every service above is called only inside this call, which keeps their by-reference captures
    // valid.
    std::string written = br::generate_env_yaml(o, s);
    return nb::str(written.c_str(), written.size());
}

// Parses the command line and connects each command step to the module's current Python functions.
// It runs br::run_convert_command on streams named stdout and stderr, and turns a non-zero status
// into SystemExit.
inline void main() {
    // Called by name through the module, before the output streams below are created.
    call_module_function(own_module(), "configure_utf8_stdio");
    // The database default is read from the module, like the store readers.
    const auto o = parse_command(br::convert_command_line(nb::cast<std::string>(nb::str(module_attr("DEFAULT_DB_PATH")))));

    // A None session list stays None, and a list, even an empty one, stays a list, so the
    // distinction the command parsed survives.
    auto sessions_kw = [](nb::dict& kw, const br::CommandSessions& s) {
        kw["session_id"] = py_opt_int(s.session_id);
        kw["session_ids"] = s.session_ids ? nb::object(py_int_list(*s.session_ids)) : nb::none();
    };
    // The keyword set shared by the target check's conversions. In the command, env_yaml_path is
    // always passed as a str, never None.
    auto conversion_kw = [&](const br::ConvertCommandOptions& c, const br::CommandSessions& s) {
        nb::dict kw;
        sessions_kw(kw, s);
        kw["target_call_id"] = py_opt_int(c.target_call_id);
        kw["target_path"] = py_opt_str(c.target_path);
        kw["target_method"] = py_opt_str(c.target_method);
        kw["api_name"] = py_opt_str(c.api_name);
        kw["env_yaml_path"] = nb::str(c.env_yaml.c_str(), c.env_yaml.size());
        return kw;
    };

    br::ConvertCommandServices s;
    // Calls the module's current generate_env_yaml with db, session and output path as positional
    // arguments. The command must set c.gen_env whenever it runs this step, because it is
    // dereferenced without a check.
    s.generate_env_yaml = [&](const br::ConvertCommandOptions& c, const br::CommandSessions& ss) {
        return value_errors_to_core([&] {
            nb::dict kw;
            kw["session_ids"] = ss.session_ids ? nb::object(py_int_list(*ss.session_ids)) : nb::none();
            kw["auth_mode"] = nb::str(c.auth_mode.c_str(), c.auth_mode.size());
            // Reset here and taken with std::exchange after the call. The warning then belongs to
            // exactly this call and the thread-local is left empty; a replacement that never sets
            // it yields no warning.
            t_env_warning.reset();
            nb::object r = call_host(module_attr("generate_env_yaml"),
                                     nb::make_tuple(nb::str(c.db.c_str(), c.db.size()), py_opt_int(ss.session_id),
                                                    nb::str(c.gen_env->c_str(), c.gen_env->size())),
                                     kw);
            // str() of the result lets a replacement return a path object as well as a string.
            return br::GeneratedEnv{nb::cast<std::string>(nb::str(r)), std::exchange(t_env_warning, std::nullopt)};
        });
    };
    // Builds the session keywords once and reads them back from the dict, so both forms come out
    // exactly as sessions_kw made them. There is no ValueError conversion on this step.
    s.target_recorded = [&](const br::ConvertCommandOptions& c, const br::CommandSessions& ss) {
        nb::dict kw;
        sessions_kw(kw, ss);
        return nb::cast<bool>(call_host_args(module_attr("_target_recorded"),
            nb::str(c.db.c_str(), c.db.size()), kw["session_id"], kw["session_ids"], py_opt_int(c.target_call_id),
            py_opt_str(c.target_path), py_opt_str(c.target_method)));
    };
    // Returns the document as a core Value. A ValueError raised by the converter becomes
    // zorvat::ValueError, so the command can report it.
    s.convert_to_analysis_json = [&](const br::ConvertCommandOptions& c, const br::CommandSessions& ss) {
        return value_errors_to_core([&] {
            nb::dict kw = conversion_kw(c, ss);
            return from_py(call_host(module_attr("convert_to_analysis_json"), nb::make_tuple(nb::str(c.db.c_str(), c.db.size())), kw));
        });
    };
    // Follows the same pattern as the env warning. The nested convert_and_save sets t_kept_note on
    // this thread, and std::exchange moves that note into the result and leaves the slot empty.
    s.convert_and_save = [&](const br::ConvertCommandOptions& c, const br::CommandSessions& ss) {
        return value_errors_to_core([&] {
            nb::dict kw = conversion_kw(c, ss);
            kw["output_dir"] = nb::str(c.output_dir.c_str(), c.output_dir.size());
            t_kept_note.reset();
            nb::object r = call_host(module_attr("convert_and_save"), nb::make_tuple(nb::str(c.db.c_str(), c.db.size())), kw);
            return br::SavedDocument{nb::cast<std::string>(nb::str(r)), std::exchange(t_kept_note, std::nullopt)};
        });
    };

    // with_command_errors turns errors raised by the command into a status. The streams exist only
    // inside this lambda.
    const int status = with_command_errors([&] {
        PyOStream out("stdout"), err("stderr");
        return br::run_convert_command(o, s, out, err);
    });
    // The work completed (its files written): it ends as it did (C37).
    settle_signals_after_completed_work();
    // Status 0 returns normally; any other status raises SystemExit with that code, and only after
    // the signals have been settled.
    if (status != 0) raise_system_exit(status);
}

// ---- the kept session outlines ----------------------------------------------------

// The conversions keep the last sessions' outlines and the connection they
// were read through (see session_cache.hpp). The connection is closed when
// the interpreter exits, and never carried into a forked child: the child
// forgets it without closing, as SQLite requires of a handle that crossed a
// fork (zorvat::reset_after_fork, called by the binding support's hook).
inline void bind_session_cache() {
    // The cache is cleared with the Python lock released. A conversion on another thread that
    // holds the cache can then take the Python lock if it needs it and finish, instead of waiting
    // on this thread.
    nb::object clear = nb::cpp_function([] {
        zorvat::bind::gil_release release;  // a conversion of another thread may hold the cache
        br::session_cache::clear();
    });
    // Registered once, when the module loads, so the clear runs during the interpreter's atexit
    // phase.
    nb::module_::import_("atexit").attr("register")(clear);
}

// ---- the module block ---------------------------------------------------------------

// The names the module takes from its neighbours when it loads; a failing
// import fails the load.
inline void bind_imports(nb::module_& m) {
    // Copies each named attribute onto this module. Later uses go through module_attr, so
    // rebinding a name on this module, such as get_api_calls, changes what this module calls,
    // while the source module keeps its own attribute.
    auto take = [&](const char* module, std::initializer_list<const char*> names) {
        nb::object mod = nb::module_::import_(module);
        for (const char* n : names) m.attr(n) = mod.attr(n);
    };
    take("zorvat.analyzer.planning", {"build_field_data_catalog", "write_plan_sidecars"});
    take("zorvat.common.trevane", {"detect_api_prefix", "extract_path_params", "extract_module",
                                   "extract_resource_name", "guess_action_from_path", "is_path_param",
                                   "normalize_path_template", "safe_filename_segment",
                                   "synthesize_controller_method"});
    take("zorvat.common.stdio", {"configure_utf8_stdio"});
    take("zorvat.common.rundell", {"leaf_name"});
    take("zorvat.analyzer.veskom", {"infer_body_schema", "infer_response_data_type", "infer_response_wrapper"});
    // The store functions bound here are read through module_attr at each use, and is_own_function
    // checks get_api_calls against its home module.
    take("zorvat.recorder.db", {"DEFAULT_DB_PATH", "get_api_calls", "get_connection", "get_links_for_call",
                                "get_session"});
}

// Saving, env.yaml generation and the command.
inline void bind(nb::module_& m) {
    m.def("convert_and_save", &convert_and_save, nb::arg("db_path").none(), nb::arg("session_id").none() = nb::none(),
          nb::arg("target_call_id").none() = nb::none(), nb::arg("target_path").none() = nb::none(),
          nb::arg("target_method").none() = nb::none(), nb::arg("api_name").none() = nb::none(),
          nb::arg("output_dir").none() = ".zorvat", nb::arg("session_ids").none() = nb::none(),
          nb::arg("env_yaml_path").none() = nb::none(),
        nb::sig("def convert_and_save(db_path: str | os.PathLike, session_id: int | None = None, target_call_id: int | None = None, target_path: str | None = None, target_method: str | None = None, api_name: str | None = None, output_dir: str | os.PathLike = '.zorvat', session_ids: list[int] | None = None, env_yaml_path: str | os.PathLike | None = None) -> str"),
        "Converts one recorded call and writes its analysis document under `output_dir`; returns the file path. A document built from a failed call does not replace the endpoint's document built from a successful call: that file is kept, and its path returned.");
    static const std::string& env_sig = *new std::string(
        "def generate_env_yaml(db_path: str | os.PathLike, session_id: int | None = None, output_path: str | os.PathLike = " +
        str_repr(zorvat::DEFAULT_ENV_YAML) + ", session_ids: list[int] | None = None, auth_mode: str = 'auto') -> str");
    m.def("generate_env_yaml", &generate_env_yaml, nb::arg("db_path").none(), nb::arg("session_id").none() = nb::none(),
          nb::arg("output_path").none() = std::string(zorvat::DEFAULT_ENV_YAML), nb::arg("session_ids").none() = nb::none(),
          nb::arg("auth_mode").none() = "auto",
        nb::sig(env_sig.c_str()),
        "Writes env.yaml (login chain, accounts, response contract) from a session's recording; returns its path.");
    m.def("main", &main);
}

}  // namespace zorvat::bind::brennic_output

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace br = zorvat::brennic;

namespace {

// The marker `_infer_actor` returns for an endpoint sent by several actors;
// recognised by identity only. Created once when the module loads.
nb::handle g_ambiguous_actor;

// A pick becomes a 3-tuple (field, value, test_data), and no pick becomes None.
nb::object pick_to_py(const std::optional<br::FieldPick>& pick) {
    if (!pick) return nb::none();
    return nb::make_tuple(pick->field, to_py(pick->value), to_py(pick->test_data));
}

// A spec is converted through case_spec_to_value, and an absent spec becomes None.
nb::object spec_or_none(const std::optional<br::CaseSpec>& s) {
    return s ? to_py(br::case_spec_to_value(*s)) : nb::none();
}

// Keeps the core's order; an empty vector gives [].
nb::list specs_to_py(const std::vector<br::CaseSpec>& specs) {
    nb::list out;
    for (const auto& s : specs) out.append(to_py(br::case_spec_to_value(s)));
    return out;
}

}  // namespace

namespace {

// The constant tables, built once.
void init_tables(nb::module_& m) {
    // The patterns are built from the same pattern strings the core matches with, so Python code
    // sees the same rules.
    m.attr("_SIMPLE_BINDING_FIELD_RE") = py_pattern(br::kSimpleBindingFieldPattern);
    m.attr("_ARRAY_SINGLETON_FIELD_RE") = py_pattern(br::kArraySingletonFieldPattern);
    m.attr("_PATH_SEGMENT_FIELD_RE") = py_pattern(br::kPathSegmentFieldPattern);
    m.attr("_DEFAULT_TEST_STRATEGY") = to_py(br::default_test_strategy());
    m.attr("_PAGINATION_PAGE_KEYS") = py_str_frozenset(br::pagination_page_keys());
    m.attr("_PAGINATION_SIZE_KEYS") = py_str_frozenset(br::pagination_size_keys());
    // A bare object() is equal only to itself. A caller can therefore tell an ambiguous result
    // from any actor value, None included, by an `is` check.
    nb::object marker = nb::module_::import_("builtins").attr("object")();
    // release() gives up ownership without lowering the count, so the marker is never freed and
    // nb::borrow in _infer_actor always finds it alive.
    g_ambiguous_actor = marker.release();  // lives as long as the process
    m.attr("_AMBIGUOUS_ACTOR") = g_ambiguous_actor;
    m.attr("_HEADER_NAMES_TO_SKIP") = py_str_frozenset(br::header_names_to_skip());
    m.attr("_NUMERIC_TYPES") = py_str_frozenset(br::numeric_types());
    m.attr("_STRING_TYPES") = py_str_frozenset(br::string_types());
    {
        nb::list hints;
        for (const auto& h : br::login_path_hints()) hints.append(nb::str(h.c_str()));
        // Stored as a tuple, so Python code cannot change the hints in place.
        m.attr("_F2_LOGIN_PATH_HINTS") = nb::tuple(hints);
    }
    {
        nb::list keys;
        for (const auto& k : br::data_key_candidates()) keys.append(nb::str(k.c_str()));
        m.attr("_DATA_KEY_CANDIDATES") = keys;  // an ordered list: the search order of the data container
        nb::object builtins = nb::module_::import_("builtins");
        nb::dict hint_types;
        // The keys are the builtin type objects themselves. bool is a separate key from int, so a
        // lookup by type(True) gives 'boolean', not 'integer'.
        hint_types[builtins.attr("bool")] = "boolean";
        hint_types[builtins.attr("int")] = "integer";
        hint_types[builtins.attr("float")] = "number";
        hint_types[builtins.attr("str")] = "string";
        hint_types[builtins.attr("list")] = "array";
        hint_types[builtins.attr("dict")] = "object";
        m.attr("_HINT_TYPE_MAP") = hint_types;
    }
}

// The conversion entry, the target call, the actor and the document.
void bind_conversion(nb::module_& m) {
    // Every argument is converted while the Python lock is held. The core conversion then runs
    // with the lock released and reads no Python objects, and the resulting Value is converted
    // back after the lock returns.
    m.def(
        "convert_to_analysis_json",
        [](nb::handle db_path, nb::handle session_id, nb::handle target_call_id, nb::handle target_path,
           nb::handle target_method, nb::handle api_name, nb::handle session_ids, nb::handle env_yaml_path) {
            br::ConvertOptions o;
            o.db_path = arg_path(db_path, "db_path");
            o.session_id = arg_opt_int(session_id, "session_id");
            o.target_call_id = arg_opt_int(target_call_id, "target_call_id");
            o.target_path = arg_opt_str(target_path, "target_path");
            o.target_method = arg_opt_str(target_method, "target_method");
            o.api_name = arg_opt_str(api_name, "api_name");
            o.session_ids = brennic_output::session_id_list(session_ids, "session_ids");
            o.env_yaml_path = arg_opt_path(env_yaml_path, "env_yaml_path");
            Value doc;
            {
                zorvat::bind::gil_release release;
                doc = br::convert_to_analysis_json(o);
            }
            return to_py(doc);
        },
        nb::arg("db_path").none(), nb::arg("session_id").none() = nb::none(), nb::arg("target_call_id").none() = nb::none(),
        nb::arg("target_path").none() = nb::none(), nb::arg("target_method").none() = nb::none(), nb::arg("api_name").none() = nb::none(),
        nb::arg("session_ids").none() = nb::none(), nb::arg("env_yaml_path").none() = nb::none(),
        nb::sig("def convert_to_analysis_json(db_path: str | os.PathLike, session_id: int | None = None, target_call_id: int | None = None, target_path: str | None = None, target_method: str | None = None, api_name: str | None = None, session_ids: list[int] | None = None, env_yaml_path: str | os.PathLike | None = None) -> dict"),
        "The analysis document of one recorded call (by id, or by path and method) of a session.");

    // All six arguments are required, with no defaults. The lock is released until the lambda
    // returns, and nanobind converts the bool after the lock is back.
    m.def(
        "_target_recorded",
        [](nb::handle db_path, nb::handle session_id, nb::handle session_ids, nb::handle target_call_id,
           nb::handle target_path, nb::handle target_method) {
            const std::string db = arg_path(db_path, "db_path");
            const auto sid = arg_opt_int(session_id, "session_id");
            const std::vector<std::int64_t> ids = brennic_output::session_id_list(session_ids, "session_ids");
            const auto call_id = arg_opt_int(target_call_id, "target_call_id");
            const auto path = arg_opt_str(target_path, "target_path");
            const auto method = arg_opt_str(target_method, "target_method");
            zorvat::bind::gil_release release;
            return br::target_recorded(db, sid, ids, call_id, path, method);
        },
        nb::arg("db_path").none(), nb::arg("session_id").none(), nb::arg("session_ids").none(),
        nb::arg("target_call_id").none(), nb::arg("target_path").none(), nb::arg("target_method").none(),
        nb::sig("def _target_recorded(db_path: str | os.PathLike, session_id: int | None, session_ids: list[int] | None, "
                "target_call_id: int | None, target_path: str | None, target_method: str | None) -> bool"),
        "Whether the target is among the sessions' recorded calls (true when they hold none).");

    // Searches a converted copy of the list, then maps the hit back by its index: a match at
    // list.data() + 2 returns py_calls[2], the caller's own dict. This relies on from_py producing
    // one element per item, in the same order.
    m.def(
        "_find_target_call",
        [](nb::handle calls, nb::handle call_id, nb::handle path, nb::handle method) -> nb::object {
            nb::list py_calls = arg_list(calls, "calls");
            auto id = arg_opt_int(call_id, "call_id");
            auto p = arg_opt_str(path, "path");
            auto mth = arg_opt_str(method, "method");
            Value v = from_py(py_calls);
            const List& list = v.as_list();
            const Value* found = br::find_target_call(list, id, p, mth);
            if (!found) return nb::none();
            return py_calls[static_cast<std::size_t>(found - list.data())];  // the caller's own record
        },
        nb::arg("calls").none(), nb::arg("call_id").none(), nb::arg("path").none(), nb::arg("method").none());

    // Returns the shared marker when several actors sent the endpoint; otherwise it returns the
    // actor converted back to Python.
    m.def(
        "_infer_actor",
        [](nb::handle target, nb::handle call_map) -> nb::object {
            Value t = arg_dict_value(target, "target");
            Value cm = arg_dict_value(call_map, "call_map");
            br::ActorResult r = br::infer_actor(t, cm.as_dict());
            if (r.ambiguous) return nb::borrow(g_ambiguous_actor);
            return to_py(r.actor);
        },
        nb::arg("target").none(), nb::arg("call_map").none());

    // strategy and auth_accounts are keyword-only and default to None; the other four arguments
    // are required.
    m.def(
        "_build_json",
        [](nb::handle target, nb::handle links, nb::handle call_map, nb::handle api_name, nb::handle strategy,
           nb::handle auth_accounts) {
            Value t = arg_dict_value(target, "target");
            Value l = arg_list_value(links, "links");
            Value cm = arg_dict_value(call_map, "call_map");
            Value name = arg_opt_str_value(api_name, "api_name");
            Value s = arg_opt_dict_value(strategy, "strategy");
            Value a = arg_opt_list_value(auth_accounts, "auth_accounts");
            return to_py(br::build_json(t, l.as_list(), cm.as_dict(), name, s, a));
        },
        nb::arg("target").none(), nb::arg("links").none(), nb::arg("call_map").none(), nb::arg("api_name").none(), nb::kw_only(),
        nb::arg("strategy").none() = nb::none(), nb::arg("auth_accounts").none() = nb::none());
}

// The API entry parts.
void bind_api_entry(nb::module_& m) {
    // Each entry part takes one call dict and returns the core's result converted to Python.
    m.def("_build_params", [](nb::handle call) { return to_py(br::build_params(arg_dict_value(call, "call"))); },
          nb::arg("call").none());
    m.def("_build_request_headers",
          [](nb::handle call) { return to_py(br::build_request_headers(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    m.def("_build_response", [](nb::handle call) { return to_py(br::build_response(arg_dict_value(call, "call"))); },
          nb::arg("call").none());
    // Accepts any Python value, not only a dict, and returns the core's type name directly.
    m.def("_infer_java_type", [](nb::handle value) { return br::infer_java_type(from_py(value)); },
          nb::arg("value").none());
    // The value must be a str; anything else is rejected by arg_str.
    m.def("_looks_like_token_value",
          [](nb::handle value) { return br::looks_like_token_value(arg_str(value, "value")); }, nb::arg("value").none());
    // Both arguments must be str and are passed to the core unchanged.
    m.def(
        "_controller_resource",
        [](nb::handle module, nb::handle resource) {
            return br::controller_resource(arg_str(module, "module"), arg_str(resource, "resource"));
        },
        nb::arg("module").none(), nb::arg("resource").none());
}

// The settings read from env.yaml.
void bind_settings(nb::module_& m) {
    // arg_opt_path accepts None as well as a path.
    m.def(
        "_load_test_strategy",
        [](nb::handle env_yaml_path) { return to_py(br::load_test_strategy(arg_opt_path(env_yaml_path, "env_yaml_path"))); },
        nb::arg("env_yaml_path").none());
    // Returns the core's result without to_py, relying on nanobind's own conversion of its type.
    m.def(
        "_load_auth_accounts",
        [](nb::handle env_yaml_path) { return br::load_auth_accounts(arg_opt_path(env_yaml_path, "env_yaml_path")); },
        nb::arg("env_yaml_path").none());
}

// The dependencies: payloads, binding links and prior-call inference.
void bind_dependencies(nb::module_& m) {
    // The result is wrapped in a Value before to_py, so it crosses over like the other documents.
    m.def(
        "_build_dependencies",
        [](nb::handle target, nb::handle links, nb::handle call_map) {
            Value t = arg_dict_value(target, "target");
            Value l = arg_list_value(links, "links");
            Value cm = arg_dict_value(call_map, "call_map");
            return to_py(Value(br::build_dependencies(t, l.as_list(), cm.as_dict())));
        },
        nb::arg("target").none(), nb::arg("links").none(), nb::arg("call_map").none());
    // Only source_call is positional; the other five are keyword-only, and binding alone may be
    // left out.
    m.def(
        "_build_dependency_payload",
        [](nb::handle source_call, nb::handle source_resource, nb::handle controller_resource, nb::handle ref_field,
           nb::handle source, nb::handle description, nb::handle binding) {
            Value call = arg_dict_value(source_call, "source_call");
            std::string sr = arg_str(source_resource, "source_resource");
            std::string cr = arg_str(controller_resource, "controller_resource");
            std::string rf = arg_str(ref_field, "ref_field");
            std::string src = arg_str(source, "source");
            std::string desc = arg_str(description, "description");
            Value b = arg_opt_dict_value(binding, "binding");
            return to_py(br::build_dependency_payload(call, sr, cr, rf, src, desc, b));
        },
        nb::arg("source_call").none(), nb::kw_only(), nb::arg("source_resource").none(), nb::arg("controller_resource").none(),
        nb::arg("ref_field").none(), nb::arg("source").none(), nb::arg("description").none(), nb::arg("binding").none() = nb::none());
    // The core's pair is returned as a Python 2-tuple (link, description).
    m.def(
        "_pick_binding_link",
        [](nb::handle target_call, nb::handle group_links) {
            Value t = arg_dict_value(target_call, "target_call");
            Value g = arg_list_value(group_links, "group_links");
            auto [link, desc] = br::pick_binding_link(t, g.as_list());
            return nb::make_tuple(to_py(link), to_py(desc));
        },
        nb::arg("target_call").none(), nb::arg("group_links").none());
    // target_location and target_field are keyword-only and must be str.
    m.def(
        "_normalize_dependency_binding",
        [](nb::handle target_call, nb::handle target_location, nb::handle target_field) {
            Value t = arg_dict_value(target_call, "target_call");
            std::string loc = arg_str(target_location, "target_location");
            std::string field = arg_str(target_field, "target_field");
            return to_py(br::normalize_dependency_binding(t, loc, field));
        },
        nb::arg("target_call").none(), nb::kw_only(), nb::arg("target_location").none(), nb::arg("target_field").none());
    // PyLong_Check rejects a float such as 1.0 with a type error before arg_int runs. A bool
    // passes, because bool is a subclass of int.
    m.def(
        "_path_param_name_for_segment",
        [](nb::handle call, nb::handle segment_index) {
            Value c = arg_dict_value(call, "call");
            if (!PyLong_Check(segment_index.ptr())) raise_arg_type("segment_index", "int", segment_index);
            return br::path_param_name_for_segment(c, arg_int(segment_index, "segment_index"));
        },
        nb::arg("call").none(), nb::arg("segment_index").none());
    // Takes the target dict and the call map dict and returns the core's result as Python data.
    m.def(
        "_infer_stateful_dependency",
        [](nb::handle target, nb::handle call_map) {
            Value t = arg_dict_value(target, "target");
            Value cm = arg_dict_value(call_map, "call_map");
            return to_py(br::infer_stateful_dependency(t, cm.as_dict()));
        },
        nb::arg("target").none(), nb::arg("call_map").none());
    // Takes one call dict and converts the core's result back to Python.
    m.def("_call_path_param_values",
          [](nb::handle call) { return to_py(br::call_path_param_values(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    // The path must be a str; the result is converted by nanobind.
    m.def("_resource_tokens", [](nb::handle path) { return br::resource_tokens(arg_str(path, "path")); },
          nb::arg("path").none());
    // Both arguments must be lists; each is converted to a Value before the comparison.
    m.def(
        "_common_suffix_length",
        [](nb::handle left, nb::handle right) {
            Value l = arg_list_value(left, "left");
            Value r = arg_list_value(right, "right");
            return br::common_suffix_length(l.as_list(), r.as_list());
        },
        nb::arg("left").none(), nb::arg("right").none());
}

// The case designer, its field catalog, and the boundary and pagination targets.
void bind_case_designer(nb::module_& m) {
    // Fills DesignInput field by field. The first five arguments are required and positional; the
    // rest are keyword-only and default to None.
    m.def(
        "_generate_analysis_test_cases",
        [](nb::handle target, nb::handle body_schema, nb::handle api_name, nb::handle module, nb::handle dependencies,
           nb::handle api_params, nb::handle strategy, nb::handle api_actor, nb::handle auth_accounts,
           nb::handle sibling_calls) {
            br::DesignInput in;
            in.target = arg_dict_value(target, "target");
            in.body_schema = arg_opt_dict_value(body_schema, "body_schema");
            in.api_name = arg_str(api_name, "api_name");
            in.module = arg_str(module, "module");
            // as_list() refers into a temporary Value, and the list is copied into in.dependencies
            // before that temporary is destroyed.
            in.dependencies = arg_list_value(dependencies, "dependencies").as_list();
            in.api_params = arg_opt_dict_value(api_params, "api_params");
            in.strategy = arg_opt_dict_value(strategy, "strategy");
            in.api_actor = arg_opt_str_value(api_actor, "api_actor");
            in.auth_accounts = arg_opt_list_value(auth_accounts, "auth_accounts");
            in.sibling_calls = arg_opt_list_value(sibling_calls, "sibling_calls");
            return to_py(Value(br::generate_analysis_test_cases(in)));
        },
        nb::arg("target").none(), nb::arg("body_schema").none(), nb::arg("api_name").none(), nb::arg("module").none(), nb::arg("dependencies").none(),
        nb::kw_only(), nb::arg("api_params").none() = nb::none(), nb::arg("strategy").none() = nb::none(),
        nb::arg("api_actor").none() = nb::none(), nb::arg("auth_accounts").none() = nb::none(),
        nb::arg("sibling_calls").none() = nb::none());

    // api_params must be a dict; body_schema may be None.
    m.def(
        "_build_field_catalog",
        [](nb::handle api_params, nb::handle body_schema) {
            Value p = arg_dict_value(api_params, "api_params");
            Value s = arg_opt_dict_value(body_schema, "body_schema");
            return to_py(br::build_field_catalog(p, s));
        },
        nb::arg("api_params").none(), nb::arg("body_schema").none());
    // The name is wrapped as a string Value, as pick_catalog_tier expects.
    m.def(
        "_pick_catalog_tier",
        [](nb::handle catalog, nb::handle name, nb::handle tier) {
            Value c = arg_dict_value(catalog, "catalog");
            std::string n = arg_str(name, "name");
            std::string t = arg_str(tier, "tier");
            return to_py(br::pick_catalog_tier(c, Value(n), t));
        },
        nb::arg("catalog").none(), nb::arg("name").none(), nb::arg("tier").none());
    // The boundary case comes back as pick_to_py builds it: a 3-tuple or None.
    m.def(
        "_build_boundary_case",
        [](nb::handle request_example, nb::handle catalog) {
            Value e = arg_dict_value(request_example, "request_example");
            Value c = arg_dict_value(catalog, "catalog");
            return pick_to_py(br::build_boundary_case(e, c));
        },
        nb::arg("request_example").none(), nb::arg("catalog").none());
    // The name must be a str, and the core's result is returned directly.
    m.def("_classify_pagination_field",
          [](nb::handle name) { return br::classify_pagination_field(arg_str(name, "name")); }, nb::arg("name").none());
    // Each target becomes a tuple (location, field, kind), in the order the core yields them.
    m.def(
        "_iter_pagination_targets",
        [](nb::handle request_example) {
            nb::list out;
            for (const auto& t : br::iter_pagination_targets(arg_dict_value(request_example, "request_example")))
                out.append(nb::make_tuple(t.location, to_py(t.field), t.kind));
            return out;
        },
        nb::arg("request_example").none());
}

// The lifecycle and cross-role cases.
void bind_lifecycle_cases(nb::module_& m) {
    // The path must be a str, and the core's result is returned directly.
    m.def("_looks_like_login_path", [](nb::handle path) { return br::looks_like_login_path(arg_str(path, "path")); },
          nb::arg("path").none());
    // Returns the spec as a Python value, or None when the core builds no case.
    m.def(
        "_build_repeat_create_case",
        [](nb::handle target, nb::handle request_example) {
            Value t = arg_dict_value(target, "target");
            Value e = arg_dict_value(request_example, "request_example");
            return spec_or_none(br::build_repeat_create_case(t, e));
        },
        nb::arg("target").none(), nb::arg("request_example").none());
    // Uses the same index mapping as _find_target_call: the caller's own sibling object is
    // returned, not a converted copy.
    m.def(
        "_find_sibling_delete",
        [](nb::handle target, nb::handle sibling_calls) -> nb::object {
            Value t = arg_dict_value(target, "target");
            nb::list py_calls = arg_list(sibling_calls, "sibling_calls");
            Value calls = from_py(py_calls);
            const List& list = calls.as_list();
            const Value* found = br::find_sibling_delete(t, list);
            if (!found) return nb::none();
            return py_calls[static_cast<std::size_t>(found - list.data())];
        },
        nb::arg("target").none(), nb::arg("sibling_calls").none());
    // Returns the spec as a Python value, or None when the core builds none.
    m.def(
        "_build_post_delete_access_case",
        [](nb::handle target, nb::handle request_example, nb::handle sibling_calls) {
            Value t = arg_dict_value(target, "target");
            Value e = arg_dict_value(request_example, "request_example");
            Value s = arg_list_value(sibling_calls, "sibling_calls");
            return spec_or_none(br::build_post_delete_access_case(t, e, s.as_list()));
        },
        nb::arg("target").none(), nb::arg("request_example").none(), nb::arg("sibling_calls").none());
    // Every spec the core builds is returned, in its order; an empty result gives [].
    m.def(
        "_build_cross_role_cases",
        [](nb::handle request_example, nb::handle api_actor, nb::handle auth_accounts) {
            Value e = arg_dict_value(request_example, "request_example");
            Value actor = arg_opt_str_value(api_actor, "api_actor");
            Value roles = arg_opt_list_value(auth_accounts, "auth_accounts");
            return specs_to_py(br::build_cross_role_cases(e, actor, roles));
        },
        nb::arg("request_example").none(), nb::arg("api_actor").none(), nb::arg("auth_accounts").none());
}

// The case-data builders (design_extra).
void bind_case_data(nb::module_& m) {
    // Takes one call dict and returns the example the core builds from it.
    m.def("_build_request_example",
          [](nb::handle call) { return to_py(br::build_request_example(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    // The response body may be any value; the result is a 2-tuple (container, path).
    m.def(
        "_extract_data_container",
        [](nb::handle response_body) {
            auto [container, path] = br::extract_data_container(from_py(response_body));
            return nb::make_tuple(to_py(container), path);
        },
        nb::arg("response_body").none());
    m.def("_build_assertion_hints",
          [](nb::handle target) { return to_py(br::build_assertion_hints(arg_dict_value(target, "target"))); },
          nb::arg("target").none());
    // The value may be any Python object; it is converted with from_py before binding.
    m.def(
        "_apply_dependency_binding",
        [](nb::handle request_example, nb::handle dependency, nb::handle value) {
            Value e = arg_dict_value(request_example, "request_example");
            Value d = arg_dict_value(dependency, "dependency");
            return to_py(br::apply_dependency_binding(e, d, from_py(value)));
        },
        nb::arg("request_example").none(), nb::arg("dependency").none(), nb::arg("value").none());
    // Takes a str type name and returns the core's result directly.
    m.def("_invalid_value_for_type",
          [](nb::handle param_type) { return br::invalid_value_for_type(arg_str(param_type, "param_type")); },
          nb::arg("param_type").none());
    // Accepts any value and returns the core's result directly.
    m.def("_invalid_value_for_value", [](nb::handle value) { return br::invalid_value_for_value(from_py(value)); },
          nb::arg("value").none());
    // Returns a 3-tuple (field, value, test_data), or None when the core picks no field.
    m.def(
        "_build_injection_case",
        [](nb::handle request_example, nb::handle catalog) {
            Value e = arg_dict_value(request_example, "request_example");
            Value c = arg_dict_value(catalog, "catalog");
            return pick_to_py(br::build_injection_case(e, c));
        },
        nb::arg("request_example").none(), nb::arg("catalog").none());
    // Returns every pagination spec as a list, which is empty when none are built.
    m.def(
        "_build_pagination_cases",
        [](nb::handle request_example) {
            return specs_to_py(br::build_pagination_cases(arg_dict_value(request_example, "request_example")));
        },
        nb::arg("request_example").none());
}

}  // namespace

// Order matters here. The neighbour names must be on the module before any function that reads
// them runs, and the tables must exist before the functions; the output functions come last.
NB_MODULE(brennic, m) {
    const auto set_up = init_module(m, kNeedPath);  // the folder handed to write_plan_sidecars
    m.doc() = "The analysis document of one recorded call, its saving, env.yaml generation and `zorvat analyze convert`.";
    // The names taken from the neighbours come first, then the constant
    // tables, then the functions.
    zorvat::bind::brennic_output::bind_imports(m);
    // The atexit clear is registered during load, before any conversion can fill the cache.
    zorvat::bind::brennic_output::bind_session_cache();
    init_tables(m);
    bind_conversion(m);
    bind_api_entry(m);
    bind_settings(m);
    bind_dependencies(m);
    bind_case_designer(m);
    bind_lifecycle_cases(m);
    bind_case_data(m);

    // ---- saving, env.yaml generation, the command (namespace brennic_output) ------
    zorvat::bind::brennic_output::bind(m);
}
