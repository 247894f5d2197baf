// zorvat.commands.upgrade: `zorvat upgrade`, a sub-command of the dispatcher
// (add_args fills its parser, run takes the parsed options). Everything it
// prints goes to standard output; it leaves the streams' encoding alone.
#include "support/argparse.hpp"
#include "support/support.hpp"

#include "zorvat/commands/upgrade.hpp"

namespace nb = nanobind;
namespace up = zorvat::upgrade;
using namespace zorvat::bind;
using namespace nb::literals;

namespace {

// What the command needs from the host, loaded with the module (C32).
PyObject* g_resource_files = nullptr;  // importlib.resources.files
// Both globals start null and are filled once by host_object and host_module when the module
// loads; later code reads them through loaded_host_object.
PyObject* g_package = nullptr;         // the zorvat package: its resources, its __path__

// Path(p).resolve() as text: absolute, symbolic links resolved.
std::string resolved(nb::handle p) {
    // Builds Path(p), then resolve() makes it absolute with links resolved before it is read back
    // as text.
    nb::object path = call_host_args(path_class(), p);
    return arg_path(call_host_args(path.attr("resolve")), "path");
}

// The package's templates folder among its installed data files (an
// editable install spreads the package over several folders).
std::string templates_dir() {
    // Handed the package itself: files() given a name would look it up (C32).
    nb::object files = call_host_args(loaded_host_object(g_resource_files, "importlib.resources.files"),
                                      nb::handle(loaded_host_object(g_package, "zorvat")));
    nb::object folder = call_host_args(files.attr("joinpath"), "templates");
    // When the joinpath result cannot be read as a path, the Python or builtin error is dropped
    // and the search falls back to the package's own folders.
    try {
        return arg_path(folder, "templates");
    } catch (nb::python_error&) {
    } catch (nb::builtin_exception&) {
    }
    // The package's __path__ folders are tried in order, and the first one holding a templates
    // directory wins.
    for (nb::handle dir : nb::handle(loaded_host_object(g_package, "zorvat")).attr("__path__")) {
        nb::object candidate = call_host_args(path_class(), dir, "templates");
        if (nb::cast<bool>(call_host_args(candidate.attr("is_dir")))) return arg_path(candidate, "templates");
    }
    // With no templates directory found anywhere, the text of the joinpath result is returned even
    // though it was not checked to exist.
    return arg_path(call_host_args(folder.attr("__str__")), "templates");
}

// Each item must pass arg_path; `name` labels the argument in the error raised for a bad item.
std::vector<std::string> path_list(nb::handle items, const char* name) {
    std::vector<std::string> out;
    for (nb::handle item : nb::iter(items)) out.push_back(arg_path(item, name));
    return out;
}

}  // namespace

NB_MODULE(upgrade, m) {
    const auto set_up = init_module(m, kNeedPath);
    host_object(g_resource_files, "importlib.resources", "files");
    host_module(g_package, "zorvat");
    m.doc() = "`zorvat upgrade`: refresh a generated project's runtime files from the package templates.";

    // Each layout entry is (file name, kind, base folder): conftest.py, pytest.ini and
    // fake_strategies.py are "runtime" files under test_dir, env.yaml is "user_config" under
    // test_dir, and zorvat.yaml is "user_config" at project_root.
    nb::list layout;
    layout.append(nb::make_tuple("conftest.py", "runtime", "test_dir"));
    layout.append(nb::make_tuple("pytest.ini", "runtime", "test_dir"));
    layout.append(nb::make_tuple("fake_strategies.py", "runtime", "test_dir"));
    layout.append(nb::make_tuple("env.yaml", "user_config", "test_dir"));
    layout.append(nb::make_tuple("zorvat.yaml", "user_config", "project_root"));
    m.attr("_LAYOUT") = nb::tuple(layout);

    m.def("add_args", [](nb::handle parser) { add_options(parser, up::command_line()); }, "parser"_a.none(),
          nb::sig("def add_args(parser: argparse.ArgumentParser) -> None"), "Add the upgrade options to the parser.");

    m.def(
        "run",
        [](nb::handle args, nb::handle /*rest*/) {
            // Options described by command_line() are read from the parsed namespace, then the
            // test directory is replaced by its resolved absolute form.
            up::Options o = from_namespace(up::command_line(), args);
            o.test_dir = resolved(py_path_str(o.test_dir));
            // The project root is the current working directory at the time run is called,
            // resolved.
            o.project_root = resolved(nb::str("."));
            // The templates folder is located before the core command starts, so a lookup error
            // arises outside run_command_core.
            o.templates_dir = templates_dir();
            run_command_core([&] {
                PyOStream out("stdout");
                return up::run(o, out);
            });
        },
        "args"_a.none(), "rest"_a.none() = nb::none(), nb::sig("def run(args: argparse.Namespace, rest: list[str] | None = None) -> None"),
        "Refresh the runtime files of the test directory; exit status 2 when it does not exist or is no directory.");

    m.def(
        "_print_report",
        [](nb::handle updated, nb::handle unchanged, nb::handle skipped, nb::handle missing, nb::handle dry_run,
           nb::handle backup) {
            up::Outcome o;
            o.updated = path_list(updated, "updated");
            o.unchanged = path_list(unchanged, "unchanged");
            o.missing = path_list(missing, "missing");
            // Each skipped entry must yield exactly two items; the reason is taken as str() of the
            // second, so any object is accepted there.
            for (nb::handle pair : nb::iter(skipped)) {
                nb::tuple t = nb::tuple(nb::borrow(pair));
                if (t.size() != 2) raise_arg_type("skipped", "list of (path, reason) pairs", pair);
                o.skipped.emplace_back(arg_path(t[0], "skipped"), nb::cast<std::string>(nb::str(t[1])));
            }
            const bool dry = arg_bool(dry_run, "dry_run"), keep = arg_bool(backup, "backup");
            // The templates folder is looked up again here so the report names the same folder
            // that run would use.
            const std::string templates = templates_dir();
            PyOStream out("stdout");
            up::print_report(o, dry, keep, templates, out);
        },
        nb::kw_only(), "updated"_a.none(), "unchanged"_a.none(), "skipped"_a.none(), "missing"_a.none(), "dry_run"_a.none(), "backup"_a.none());

    m.def(
        "_print_env_suggestions",
        [](nb::handle env_path) {
            std::string path = arg_path(env_path, "env_path");
            PyOStream out("stdout");
            up::print_env_suggestions(path, out);
        },
        "env_path"_a.none());
}
