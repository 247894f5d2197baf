// zorvat.analyzer.brennic: the conversion of a recorded call into its analysis
// document, and the module-private helpers of the conversion and case design.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/analyzer/brennic/brennic.hpp"

// Saving, env.yaml generation and the command: bound by the block at the end.
#include "brennic_output.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace zorvat;
using namespace zorvat::bind;
namespace br = zorvat::brennic;

namespace {

// The marker `_infer_actor` returns for an endpoint sent by several actors;
// recognised by identity only. Created once when the module loads.
nb::handle g_ambiguous_actor;

nb::object pick_to_py(const std::optional<br::FieldPick>& pick) {
    if (!pick) return nb::none();
    return nb::make_tuple(pick->field, to_py(pick->value), to_py(pick->test_data));
}

nb::object spec_or_none(const std::optional<br::CaseSpec>& s) {
    return s ? to_py(br::case_spec_to_value(*s)) : nb::none();
}

nb::list specs_to_py(const std::vector<br::CaseSpec>& specs) {
    nb::list out;
    for (const auto& s : specs) out.append(to_py(br::case_spec_to_value(s)));
    return out;
}

}  // namespace

NB_MODULE(brennic, m) {
    init_module(m);
    // The names taken from the neighbours come first, then the constant
    // tables, then the functions.
    zorvat::bind::brennic_output::bind_imports(m);

    // ---- constants (built once) ---------------------------------------------------
    m.attr("_SIMPLE_BINDING_FIELD_RE") = py_pattern(br::kSimpleBindingFieldPattern);
    m.attr("_ARRAY_SINGLETON_FIELD_RE") = py_pattern(br::kArraySingletonFieldPattern);
    m.attr("_PATH_SEGMENT_FIELD_RE") = py_pattern(br::kPathSegmentFieldPattern);
    m.attr("_DEFAULT_TEST_STRATEGY") = to_py(br::default_test_strategy());
    m.attr("_PAGINATION_PAGE_KEYS") = py_str_frozenset(br::pagination_page_keys());
    m.attr("_PAGINATION_SIZE_KEYS") = py_str_frozenset(br::pagination_size_keys());
    nb::object marker = nb::module_::import_("builtins").attr("object")();
    g_ambiguous_actor = marker.release();  // lives as long as the process
    m.attr("_AMBIGUOUS_ACTOR") = g_ambiguous_actor;
    m.attr("_HEADER_NAMES_TO_SKIP") = py_str_frozenset(br::header_names_to_skip());
    m.attr("_NUMERIC_TYPES") = py_str_frozenset(br::numeric_types());
    m.attr("_STRING_TYPES") = py_str_frozenset(br::string_types());
    {
        nb::list hints;
        for (const auto& h : br::login_path_hints()) hints.append(nb::str(h.c_str()));
        m.attr("_F2_LOGIN_PATH_HINTS") = nb::tuple(hints);
    }
    {
        nb::list keys;
        for (const auto& k : br::data_key_candidates()) keys.append(nb::str(k.c_str()));
        m.attr("_DATA_KEY_CANDIDATES") = nb::tuple(keys);
        nb::object builtins = nb::module_::import_("builtins");
        nb::dict hint_types;
        hint_types[builtins.attr("bool")] = "boolean";
        hint_types[builtins.attr("int")] = "integer";
        hint_types[builtins.attr("float")] = "number";
        hint_types[builtins.attr("str")] = "string";
        hint_types[builtins.attr("list")] = "array";
        hint_types[builtins.attr("dict")] = "object";
        m.attr("_HINT_TYPE_MAP") = hint_types;
    }

    // ---- conversion entry -----------------------------------------------------------
    m.def(
        "convert_to_analysis_json",
        [](nb::handle db_path, nb::handle session_id, nb::handle target_call_id, nb::handle target_path,
           nb::handle target_method, nb::handle api_name, nb::handle session_ids, nb::handle env_yaml_path) {
            br::ConvertOptions o;
            o.db_path = arg_str(db_path, "db_path");
            o.session_id = arg_opt_int(session_id, "session_id");
            o.target_call_id = arg_opt_int(target_call_id, "target_call_id");
            o.target_path = arg_opt_str(target_path, "target_path");
            o.target_method = arg_opt_str(target_method, "target_method");
            o.api_name = arg_opt_str(api_name, "api_name");
            if (!session_ids.is_none())
                for (nb::handle id : arg_list(session_ids, "session_ids")) o.session_ids.push_back(arg_int(id, "session_ids"));
            o.env_yaml_path = arg_opt_path(env_yaml_path, "env_yaml_path");
            Value doc;
            {
                nb::gil_scoped_release release;
                doc = br::convert_to_analysis_json(o);
            }
            return to_py(doc);
        },
        nb::arg("db_path").none(), nb::arg("session_id").none() = nb::none(), nb::arg("target_call_id").none() = nb::none(),
        nb::arg("target_path").none() = nb::none(), nb::arg("target_method").none() = nb::none(), nb::arg("api_name").none() = nb::none(),
        nb::arg("session_ids").none() = nb::none(), nb::arg("env_yaml_path").none() = nb::none());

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

    // ---- API entry parts ------------------------------------------------------------
    m.def("_build_params", [](nb::handle call) { return to_py(br::build_params(arg_dict_value(call, "call"))); },
          nb::arg("call").none());
    m.def("_build_request_headers",
          [](nb::handle call) { return to_py(br::build_request_headers(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    m.def("_build_response", [](nb::handle call) { return to_py(br::build_response(arg_dict_value(call, "call"))); },
          nb::arg("call").none());
    m.def("_infer_java_type", [](nb::handle value) { return br::infer_java_type(from_py(value)); },
          nb::arg("value").none());
    m.def("_looks_like_token_value",
          [](nb::handle value) { return br::looks_like_token_value(arg_str(value, "value")); }, nb::arg("value").none());
    m.def(
        "_controller_resource",
        [](nb::handle module, nb::handle resource) {
            return br::controller_resource(arg_str(module, "module"), arg_str(resource, "resource"));
        },
        nb::arg("module").none(), nb::arg("resource").none());

    // ---- settings ---------------------------------------------------------------------
    m.def(
        "_load_test_strategy",
        [](nb::handle env_yaml_path) { return to_py(br::load_test_strategy(arg_opt_path(env_yaml_path, "env_yaml_path"))); },
        nb::arg("env_yaml_path").none());
    m.def(
        "_load_auth_accounts",
        [](nb::handle env_yaml_path) { return br::load_auth_accounts(arg_opt_path(env_yaml_path, "env_yaml_path")); },
        nb::arg("env_yaml_path").none());

    // ---- dependencies -----------------------------------------------------------------
    m.def(
        "_build_dependencies",
        [](nb::handle target, nb::handle links, nb::handle call_map) {
            Value t = arg_dict_value(target, "target");
            Value l = arg_list_value(links, "links");
            Value cm = arg_dict_value(call_map, "call_map");
            return to_py(Value(br::build_dependencies(t, l.as_list(), cm.as_dict())));
        },
        nb::arg("target").none(), nb::arg("links").none(), nb::arg("call_map").none());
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
    m.def(
        "_pick_binding_link",
        [](nb::handle target_call, nb::handle group_links) {
            Value t = arg_dict_value(target_call, "target_call");
            Value g = arg_list_value(group_links, "group_links");
            auto [link, desc] = br::pick_binding_link(t, g.as_list());
            return nb::make_tuple(to_py(link), to_py(desc));
        },
        nb::arg("target_call").none(), nb::arg("group_links").none());
    m.def(
        "_normalize_dependency_binding",
        [](nb::handle target_call, nb::handle target_location, nb::handle target_field) {
            Value t = arg_dict_value(target_call, "target_call");
            std::string loc = arg_str(target_location, "target_location");
            std::string field = arg_str(target_field, "target_field");
            return to_py(br::normalize_dependency_binding(t, loc, field));
        },
        nb::arg("target_call").none(), nb::kw_only(), nb::arg("target_location").none(), nb::arg("target_field").none());
    m.def(
        "_path_param_name_for_segment",
        [](nb::handle call, nb::handle segment_index) {
            Value c = arg_dict_value(call, "call");
            if (!PyLong_Check(segment_index.ptr())) raise_arg_type("segment_index", "int", segment_index);
            return br::path_param_name_for_segment(c, arg_int(segment_index, "segment_index"));
        },
        nb::arg("call").none(), nb::arg("segment_index").none());
    m.def(
        "_infer_stateful_dependency",
        [](nb::handle target, nb::handle call_map) {
            Value t = arg_dict_value(target, "target");
            Value cm = arg_dict_value(call_map, "call_map");
            return to_py(br::infer_stateful_dependency(t, cm.as_dict()));
        },
        nb::arg("target").none(), nb::arg("call_map").none());
    m.def("_call_path_param_values",
          [](nb::handle call) { return to_py(br::call_path_param_values(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    m.def("_resource_tokens", [](nb::handle path) { return br::resource_tokens(arg_str(path, "path")); },
          nb::arg("path").none());
    m.def(
        "_common_suffix_length",
        [](nb::handle left, nb::handle right) {
            Value l = arg_list_value(left, "left");
            Value r = arg_list_value(right, "right");
            return br::common_suffix_length(l.as_list(), r.as_list());
        },
        nb::arg("left").none(), nb::arg("right").none());

    // ---- case designer ----------------------------------------------------------------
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

    m.def(
        "_build_field_catalog",
        [](nb::handle api_params, nb::handle body_schema) {
            Value p = arg_dict_value(api_params, "api_params");
            Value s = arg_opt_dict_value(body_schema, "body_schema");
            return to_py(br::build_field_catalog(p, s));
        },
        nb::arg("api_params").none(), nb::arg("body_schema").none());
    m.def(
        "_pick_catalog_tier",
        [](nb::handle catalog, nb::handle name, nb::handle tier) {
            Value c = arg_dict_value(catalog, "catalog");
            std::string n = arg_str(name, "name");
            std::string t = arg_str(tier, "tier");
            return to_py(br::pick_catalog_tier(c, Value(n), t));
        },
        nb::arg("catalog").none(), nb::arg("name").none(), nb::arg("tier").none());
    m.def(
        "_build_boundary_case",
        [](nb::handle request_example, nb::handle catalog) {
            Value e = arg_dict_value(request_example, "request_example");
            Value c = arg_dict_value(catalog, "catalog");
            return pick_to_py(br::build_boundary_case(e, c));
        },
        nb::arg("request_example").none(), nb::arg("catalog").none());
    m.def("_classify_pagination_field",
          [](nb::handle name) { return br::classify_pagination_field(arg_str(name, "name")); }, nb::arg("name").none());
    m.def(
        "_iter_pagination_targets",
        [](nb::handle request_example) {
            nb::list out;
            for (const auto& t : br::iter_pagination_targets(arg_dict_value(request_example, "request_example")))
                out.append(nb::make_tuple(t.location, to_py(t.field), t.kind));
            return out;
        },
        nb::arg("request_example").none());

    m.def("_looks_like_login_path", [](nb::handle path) { return br::looks_like_login_path(arg_str(path, "path")); },
          nb::arg("path").none());
    m.def(
        "_build_repeat_create_case",
        [](nb::handle target, nb::handle request_example) {
            Value t = arg_dict_value(target, "target");
            Value e = arg_dict_value(request_example, "request_example");
            return spec_or_none(br::build_repeat_create_case(t, e));
        },
        nb::arg("target").none(), nb::arg("request_example").none());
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
    m.def(
        "_build_post_delete_access_case",
        [](nb::handle target, nb::handle request_example, nb::handle sibling_calls) {
            Value t = arg_dict_value(target, "target");
            Value e = arg_dict_value(request_example, "request_example");
            Value s = arg_list_value(sibling_calls, "sibling_calls");
            return spec_or_none(br::build_post_delete_access_case(t, e, s.as_list()));
        },
        nb::arg("target").none(), nb::arg("request_example").none(), nb::arg("sibling_calls").none());
    m.def(
        "_build_cross_role_cases",
        [](nb::handle request_example, nb::handle api_actor, nb::handle auth_accounts) {
            Value e = arg_dict_value(request_example, "request_example");
            Value actor = arg_opt_str_value(api_actor, "api_actor");
            Value roles = arg_opt_list_value(auth_accounts, "auth_accounts");
            return specs_to_py(br::build_cross_role_cases(e, actor, roles));
        },
        nb::arg("request_example").none(), nb::arg("api_actor").none(), nb::arg("auth_accounts").none());

    // ---- case-data builders (design_extra) ------------------------------------------
    m.def("_build_request_example",
          [](nb::handle call) { return to_py(br::build_request_example(arg_dict_value(call, "call"))); }, nb::arg("call").none());
    m.def(
        "_extract_data_container",
        [](nb::handle response_body) {
            auto [container, path] = br::extract_data_container(from_py(response_body));
            return nb::make_tuple(to_py(container), path);
        },
        nb::arg("response_body").none());
    m.def("_build_assertion_hints",
          [](nb::handle call) { return to_py(br::build_assertion_hints(arg_dict_value(call, "call"))); },
          nb::arg("call").none());
    m.def(
        "_apply_dependency_binding",
        [](nb::handle request_example, nb::handle dependency, nb::handle value) {
            Value e = arg_dict_value(request_example, "request_example");
            Value d = arg_dict_value(dependency, "dependency");
            return to_py(br::apply_dependency_binding(e, d, from_py(value)));
        },
        nb::arg("request_example").none(), nb::arg("dependency").none(), nb::arg("value").none());
    m.def("_invalid_value_for_type",
          [](nb::handle param_type) { return br::invalid_value_for_type(arg_str(param_type, "param_type")); },
          nb::arg("param_type").none());
    m.def("_invalid_value_for_value", [](nb::handle value) { return br::invalid_value_for_value(from_py(value)); },
          nb::arg("value").none());
    m.def(
        "_build_injection_case",
        [](nb::handle request_example, nb::handle catalog) {
            Value e = arg_dict_value(request_example, "request_example");
            Value c = arg_dict_value(catalog, "catalog");
            return pick_to_py(br::build_injection_case(e, c));
        },
        nb::arg("request_example").none(), nb::arg("catalog").none());
    m.def(
        "_build_pagination_cases",
        [](nb::handle request_example) {
            return specs_to_py(br::build_pagination_cases(arg_dict_value(request_example, "request_example")));
        },
        nb::arg("request_example").none());

    // ---- saving, env.yaml generation, the command (brennic_output.hpp) ------------
    zorvat::bind::brennic_output::bind(m);
}
