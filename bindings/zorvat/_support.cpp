// Internal module: exercises the binding support (argument checks, the argparse
// bridge, console streams) so its behaviour is tested through Python.
#include "support/argparse.hpp"
#include "zorvat/base/defaults.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace zorvat::bind;

namespace {

// Builds a parser using each option feature once: a default, two flag names, typed values,
// choices, an optional value with a const, append and store_true.
Parser demo_parser() {
    Parser p;
    p.description = "演示命令";
    // One group is pushed so that .group = 0 below refers to it; --session-id and --sessions both
    // join it.
    p.groups.push_back({});
    p.options = {
        {.flags = {"--db"}, .help = "数据库路径", .default_value = std::string(".zorvat/recordings.db")},
        {.flags = {"--session-id", "-s"}, .help = "会话 ID", .type = ArgType::Int, .group = 0},
        {.flags = {"--sessions"}, .help = "逗号分隔的会话 ID", .group = 0},
        {.flags = {"--threshold", "-t"}, .type = ArgType::Float, .default_value = 0.5},
        {.flags = {"--mode"}, .default_value = std::string("auto"), .choices = {"auto", "multi_step"}},
        {.flags = {"--gen-env"}, .optional_value = true, .const_value = std::string(zorvat::DEFAULT_ENV_YAML)},
        {.flags = {"--header"}, .action = ArgAction::Append},
        {.flags = {"--json"}, .action = ArgAction::StoreTrue},
    };
    return p;
}

// Turns parsed values into a Python dict keyed by name; a monostate value becomes None, vectors
// become lists, anything else is cast directly.
nb::dict to_dict(const ParsedArgs& a) {
    nb::dict d;
    for (const auto& [k, v] : a.values) {
        d[nb::str(k.c_str())] = std::visit(
            [](const auto& x) -> nb::object {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) return nb::none();
                else if constexpr (std::is_same_v<T, std::vector<std::string>>) return nb::cast(x);
                else return nb::cast(x);
            },
            v);
    }
    return d;
}

}  // namespace

NB_MODULE(_support, m) {
    const auto set_up = init_module(m);
    m.doc() = "Test module of the binding support: argument checks, the argparse bridge, streams and error mapping.";
    m.def("check_str", [](nb::handle value) { return arg_str(value, "value"); }, nb::arg("value").none());
    m.def("check_int", [](nb::handle value) { return arg_int(value, "value"); }, nb::arg("value").none());
    m.def("parse_demo", [](std::optional<std::vector<std::string>> argv) { return to_dict(parse_args(demo_parser(), argv)); },
          nb::arg("argv") = nb::none());
    m.def("write_streams", [](const std::string& out, const std::string& err) {
        zorvat::bind::gil_release release;  // the streams take the GIL themselves
        PyOStream o("stdout"), e("stderr");
        o << out;
        e << err;
    });
    // Throws one core exception per kind string so its mapping to a Python exception can be
    // checked; an unknown kind raises RuntimeError.
    m.def("raise_core", [](const std::string& kind, const std::string& msg) {
        if (kind == "type") throw zorvat::TypeError(msg);
        if (kind == "value") throw zorvat::ValueError(msg);
        if (kind == "key") throw zorvat::KeyError(msg);
        if (kind == "overflow") throw zorvat::OverflowError(msg);
        // Carries errno 2 and a filename alongside the message.
        if (kind == "os") throw zorvat::OSError(2, msg, "missing.txt");
        if (kind == "yaml") throw zorvat::YamlError(msg);
        // The message is the exit status, parsed with std::stoi.
        if (kind == "exit") throw zorvat::ExitStatus{std::stoi(msg)};
        throw zorvat::RuntimeError(msg);
    });
}
