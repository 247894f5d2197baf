// zorvat.analyzer.backend_enrich.paldric: module names from controller packages.
#include "support/support.hpp"

#include "zorvat/analyzer/backend_enrich/paldric.hpp"

namespace nb = nanobind;
namespace pd = zorvat::paldric;
using namespace zorvat::bind;

NB_MODULE(paldric, m) {
    const auto set_up = init_module(m);
    // The module-name cleaning is trevane's; it is loaded with this module.
    nb::module_::import_("zorvat.common.trevane");
    m.doc() = "Module names of endpoints from the Java packages of their controllers.";

    // The list is converted to C++ strings before the call, and the prefix comes back as str.
    m.def("longest_common_package_prefix", [](nb::handle packages) {
        return pd::longest_common_package_prefix(arg_str_list(packages, "packages"));
    }, nb::arg("packages").none(),
       nb::sig("def longest_common_package_prefix(packages: list[str]) -> str"),
       "The package namespace every controller shares, with a final \".\"; \"\" when there is none.");

    // common_prefix is passed as given, normally the value of longest_common_package_prefix. An
    // empty optional comes back as None.
    m.def("infer_module_from_package", [](nb::handle package, nb::handle common_prefix) {
        return py_opt_str(pd::infer_module_from_package(arg_str(package, "package"),
                                                        arg_str(common_prefix, "common_prefix")));
    }, nb::arg("package").none(), nb::arg("common_prefix").none(),
       nb::sig("def infer_module_from_package(package: str, common_prefix: str) -> str | None"),
       "The module name of a controller package: its first segment after the common prefix, cleaned.");
}
