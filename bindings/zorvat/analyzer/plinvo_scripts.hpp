// The test functions of a generated test script, found with the host's own
// parser (parse only; nothing of the script is run). Shared by the case export
// and the push, which both build Vantrel rows.
#pragma once

#include "support/support.hpp"

#include "zorvat/analyzer/plinvo/plinvo.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorvat::bind::plinvo_scripts {

namespace nb = nanobind;

// The host's ast module, loaded by load() with the module that uses it: the
// scripts are parsed from core work, where nothing may be imported.
inline PyObject* g_ast = nullptr;

// For the init of each module that builds rows.
inline void load() { host_module(g_ast, "ast"); }

// Names of every function definition, plain or asynchronous, at any depth,
// that begins with "test_". A script that is missing, unreadable, not UTF-8
// or not parseable gives none. Needs the GIL.
inline std::vector<std::string> test_functions(const std::string& script_path) {
    std::string source;
    try {
        source = zorvat::fs::read_bytes(zorvat::pathtext::to_fs(script_path));
    } catch (const zorvat::OSError&) {
        return {};
    }
    if (zorvat::text::find_utf8_fault(source)) return {};
    nb::handle ast = loaded_host_object(g_ast, "ast");
    nb::object tree;
    try {
        tree = ast.attr("parse")(nb::str(source.c_str(), source.size()));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) ||
            e.matches(PyExc_MemoryError)) {
            return {};
        }
        throw;
    }
    nb::object plain = ast.attr("FunctionDef"), async = ast.attr("AsyncFunctionDef");
    std::vector<std::string> names;
    for (nb::handle node : ast.attr("walk")(tree)) {
        if (!PyObject_IsInstance(node.ptr(), plain.ptr()) && !PyObject_IsInstance(node.ptr(), async.ptr())) continue;
        std::string name = nb::cast<std::string>(node.attr("name"));
        if (name.rfind("test_", 0) == 0) names.push_back(std::move(name));
    }
    return names;
}

// For the core, which runs without the GIL: each script is parsed once per
// call of a row builder, however many of its cases there are.
inline zorvat::plinvo::ScriptFunctions script_functions() {
    auto cache = std::make_shared<std::map<std::string, std::vector<std::string>>>();
    return [cache](const std::string& path) {
        auto it = cache->find(path);
        if (it != cache->end()) return it->second;
        zorvat::bind::gil_acquire gil;
        return cache->emplace(path, test_functions(path)).first->second;
    };
}

}  // namespace zorvat::bind::plinvo_scripts
