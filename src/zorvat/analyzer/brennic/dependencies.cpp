// Upstream calls an endpoint depends on: from the stored parameter links of the
// target call (with how a fresh value is bound into its request), else the
// earlier write call that most plausibly prepared the state it works on.
#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/analyzer/brennic/common.hpp"

#include "zorvat/common/trevane.hpp"
#include "zorvat/common/rundell.hpp"
#include "zorvat/base/text.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/regex.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace zorvat::brennic {

using namespace detail;

namespace {

// Each pattern is compiled once on first use and never freed, so the returned reference stays
// valid even during static destruction.
const re::Regex& simple_binding_field_re() {
    static const re::Regex& r = *new re::Regex(kSimpleBindingFieldPattern);
    return r;
}
const re::Regex& array_singleton_field_re() {
    static const re::Regex& r = *new re::Regex(kArraySingletonFieldPattern);
    return r;
}
const re::Regex& path_segment_field_re() {
    static const re::Regex& r = *new re::Regex(kPathSegmentFieldPattern);
    return r;
}

// Turns a resource name such as "order_item" into "order item" for the payload's readable name.
std::string spaced(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// A stored link field as text ("" when missing, None or empty).
std::string link_text(const Value& link, std::string_view key) {
    const Value* v = link.get(key);
    if (!v || !truthy(*v)) return {};
    return str(*v);
}

// A missing or falsy confidence counts as 0.0; a number is read as a float, and any other value is
// parsed from its text with py_float.
double confidence_or_zero(const Value& link) {
    const Value* v = link.get("confidence");
    if (!v || !truthy(*v)) return 0.0;
    if (v->is_number()) return v->as_float();
    return py_float(str(*v));
}

}  // namespace

// ---- binding descriptors ------------------------------------------------------------

std::optional<std::string> path_param_name_for_segment(const Value& call, std::int64_t segment_index) {
    // Walks the split path and counts parameter segments: k is the position of the current
    // parameter among the names extract_path_params returned. If segments 1 and 3 are the
    // parameters, segment_index 3 returns the second name.
    const std::string& raw_path = text(call.at("path"), "path");
    auto params = trevane::extract_path_params(raw_path);
    if (params.empty()) return std::nullopt;
    std::vector<std::string> segments = trevane::split_path(raw_path);
    std::size_t k = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!trevane::is_path_param(segments[i], &segments, static_cast<std::int64_t>(i))) continue;
        if (static_cast<std::int64_t>(i) == segment_index) {
            // More parameter segments than extracted names leave this segment without a name.
            if (k >= params.size()) return std::nullopt;
            return params[k].name;
        }
        ++k;
    }
    // An index that is out of range, or that points at a non-parameter segment, yields no name.
    return std::nullopt;
}

Value normalize_dependency_binding(const Value& target_call, std::string_view target_location,
                                   std::string_view target_field) {
    // The descriptor starts unsupported; each exit either adds binding_error or, through
    // supported(), sets binding_supported and adds the strategy and field.
    Value d = make_dict({{"target_location", Value(target_location)},
                         {"target_field", Value(target_field)},
                         {"binding_supported", Value(false)}});
    auto supported = [&](const char* strategy, std::string field) {
        set(d, "binding_supported", Value(true));
        set(d, "binding_strategy", Value(strategy));
        set(d, "binding_field", Value(std::move(field)));
    };
    if (target_location == "path_segment") {
        auto m = path_segment_field_re().fullmatch(target_field);
        if (!m) {
            set(d, "binding_error", Value("unrecognized path segment format"));
            return d;
        }
        std::int64_t n;
        try {
            n = py_int(m->group("index")).as_int();
        } catch (const ValueError&) {
            n = -1;  // beyond any path's length
        }
        std::optional<std::string> name = path_param_name_for_segment(target_call, n);
        if (!name || name->empty()) {
            set(d, "binding_error", Value("path segment could not be mapped to a path param name"));
            return d;
        }
        supported("scalar", *name);
        return d;
    }
    // Only body fields and query params can take a field binding; any other location is reported
    // by name.
    if (target_location != "body_field" && target_location != "query_param") {
        set(d, "binding_error", Value("unsupported target location: " + std::string(target_location)));
        return d;
    }
    // A plain field name binds as scalar and the single-element array form as array_singleton;
    // anything deeper falls through to the error.
    if (auto m = simple_binding_field_re().fullmatch(target_field)) {
        supported("scalar", m->group("field"));
    } else if (auto m2 = array_singleton_field_re().fullmatch(target_field)) {
        supported("array_singleton", m2->group("field"));
    } else {
        set(d, "binding_error", Value("nested object/array binding is not supported automatically"));
    }
    return d;
}

// Prefers a supported descriptor, then a strictly higher confidence, so among equal links the
// first one in the group wins. An empty group returns a pair of None values.
std::pair<Value, Value> pick_binding_link(const Value& target_call, const List& group_links) {
    std::pair<Value, Value> best;
    bool have = false;
    int best_supported = 0;
    double best_conf = 0.0;
    for (const Value& link : group_links) {
        Value desc = normalize_dependency_binding(target_call, link_text(link, "target_location"),
                                                  link_text(link, "target_field"));
        int sup = truthy(desc.at("binding_supported")) ? 1 : 0;
        double conf = confidence_or_zero(link);
        if (!have || sup > best_supported || (sup == best_supported && conf > best_conf)) {
            best = {link, desc};
            best_supported = sup;
            best_conf = conf;
            have = true;
        }
    }
    return best;
}

// ---- payloads --------------------------------------------------------------------

Value build_dependency_payload(const Value& source_call, std::string_view source_resource,
                               std::string_view controller_res, std::string_view ref_field,
                               std::string_view source, std::string_view description,
                               const Value& binding) {
    const std::string& raw_path = text(source_call.at("path"), "path");
    std::string action = trevane::guess_action_from_path(raw_path);
    const Value& method_v = source_call.at("method");
    const std::string& method = text(method_v, "method");
    // The two known sources get fixed labels; any other source text is used as its own label.
    std::string label = source == "param_link"   ? "matched from param_link"
                        : source == "prior_call" ? "inferred from prior_call"
                                                 : std::string(source);
    Dict p;
    p.reserve(20);
    // The name prefers the action guessed from the path and falls back to the lowercased method:
    // with an empty action, a POST to resource order_item is named "post order item".
    p.set("name", Value((action.empty() ? text::lower(method) : action) + " " + spaced(std::string(source_resource))));
    p.set("method", method_v);
    p.set("path", Value(trevane::normalize_path_template(raw_path)));
    p.set("controller_method", Value(controller_method_name(method, controller_res, action)));
    p.set("resource_name", Value(source_resource));
    p.set("ref_field", Value(ref_field));
    p.set("source_call_id", source_call.get_or_none("id"));
    p.set("source", Value(source));
    p.set("source_label", Value(label));
    p.set("description", Value(description));
    p.set("actor", source_call.get_or_none("actor"));
    // Binding keys are copied after the fixed keys, so a descriptor key with the same name
    // replaces that value in place.
    if (binding.is_dict())
        for (const auto& [k, v] : binding.as_dict()) p.set(k, v);
    Value schema = infer_body_schema(source_call.get_or_none("request_body"));
    // body_schema is added only when the inferred schema is a non-empty dict.
    if (schema.is_dict() && !schema.as_dict().empty()) p.set("body_schema", schema);
    p.set("response_data_type", build_response(source_call).at("data_type"));
    return Value(std::move(p));
}

List build_dependencies(const Value& target, const List& links, const Dict& call_map) {
    return build_dependencies(target, links, ScannedCalls(call_map));
}

List build_dependencies(const Value& target, const List& links, const SessionCalls& calls) {
    // Groups by source call, in first-seen order.
    Dict groups;
    // Grouping uses a Dict keyed by the source_call_id value, so ids are compared as Values and
    // groups keep the order in which their first link appeared.
    for (const Value& link : links) {
        const Value& source_id = link.at("source_call_id");
        Value* g = groups.find_mut(source_id);
        if (!g) {
            groups.set(source_id, Value::list());
            g = groups.find_mut(source_id);
        }
        g->as_list_mut().push_back(link);
    }
    // An endpoint is never its own upstream call: a link from an earlier call
    // of the same endpoint (a retried login, the same form sent twice) says the
    // request repeats itself, not what it needs first.
    const auto own_endpoint = endpoint_of_call(target);
    List payloads;
    for (const auto& [source_id, group_v] : groups) {
        const Value* source_call = calls.find(source_id);
        // Links to calls missing from the session, or to falsy entries, produce no payload.
        if (!source_call || !truthy(*source_call)) continue;
        const auto source_endpoint = endpoint_of_call(*source_call);
        // A source without a method cannot be described as a call to make first.
        if (!source_endpoint || source_endpoint == own_endpoint) continue;
        const List& group = group_v.as_list();

        // The highest-confidence link (py_less, so the first one keeps a tie) supplies
        // source_field, matched_value and confidence. The binding can come from a different link
        // of the same group.
        const Value* best = nullptr;
        const Value* best_conf = nullptr;
        for (const Value& link : group) {
            const Value& conf = link.at("confidence");
            if (!best || py_less(*best_conf, conf)) {
                best = &link;
                best_conf = &conf;
            }
        }
        auto [binding_link, descriptor] = pick_binding_link(target, group);

        std::string field = text(best->at("source_field"), "source_field");
        // A "req." prefix is dropped. A field named "data" is taken as an id; any other field's
        // ref_field is rundell::leaf_name of it.
        if (field.rfind("req.", 0) == 0) field = field.substr(4);
        std::string ref_field = field == "data" ? std::string("id") : rundell::leaf_name(field);

        const std::string& source_path = text(source_call->at("path"), "path");
        std::string module = trevane::extract_module(source_path);
        std::string source_resource = trevane::extract_resource_name(source_path);
        std::string ctrl = controller_resource(module, source_resource);

        // The target field comes from the binding link, so the description names the field that
        // will actually be bound.
        const std::string target_field = str(binding_link.at("target_field"));
        const Value& matched = best->at("matched_value");
        // The description is prose people read and share: a value matched
        // between secret fields (a token, a password) is masked there, while
        // the case data keeps the recorded value.
        const bool secret = secrets::is_secret_field(target_field) || secrets::is_secret_field(field) ||
                            secrets::is_secret_field(str(best->get_or_none("target_field"))) ||
                            (matched.is_str() && secrets::has_jwt(matched.as_str()));  // a JWT under any name
        std::string description = "proxy recording: " + target_field + " matched " + field + " (value=" +
                                  (secret             ? std::string(secrets::kMasked)
                                   : matched.is_str() ? secrets::mask_plain(matched.as_str())  // the gate (D41)
                                                      : str(matched)) +
                                  ", confidence=" + str(*best_conf) + ")";
        payloads.push_back(build_dependency_payload(*source_call, source_resource, ctrl, ref_field, "param_link",
                                                    description, descriptor));
    }
    // Prior-call inference runs only when no param link produced a payload, so stored links always
    // take precedence over the heuristic.
    if (!payloads.empty()) return payloads;
    Value prior = infer_stateful_dependency(target, calls);
    if (!prior.is_none()) payloads.push_back(std::move(prior));
    return payloads;
}

// ---- prior-call inference ----------------------------------------------------------

Value call_path_param_values(const Value& call) {
    // Pairs each extracted parameter name with the text of its segment, with the braces of a
    // template segment stripped, in path order.
    const std::string& raw_path = text(call.at("path"), "path");
    Value out = new_dict();
    auto params = trevane::extract_path_params(raw_path);
    if (params.empty()) return out;
    std::vector<std::string> segments = trevane::split_path(raw_path);
    std::size_t k = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& seg = segments[i];
        if (!trevane::is_path_param(seg, &segments, static_cast<std::int64_t>(i))) continue;
        // Stops once the names run out, so only segments that have a name are recorded.
        if (k >= params.size()) break;
        std::string value = seg;
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') value = seg.substr(1, seg.size() - 2);
        set(out, params[k].name, Value(std::move(value)));
        ++k;
    }
    return out;
}

// Splits the resource name on underscores and drops empty pieces: "order__item_" gives [order,
// item], and an empty resource gives no tokens.
std::vector<std::string> resource_tokens(std::string_view path) {
    std::vector<std::string> out;
    std::string resource = trevane::extract_resource_name(path);
    std::size_t start = 0;
    while (start <= resource.size()) {
        std::size_t us = resource.find('_', start);
        if (us == std::string::npos) us = resource.size();
        if (us > start) out.push_back(resource.substr(start, us - start));
        start = us + 1;
    }
    return out;
}

// Counts equal elements from the back of both lists using py_equal: [a, b, c] and [x, b, c] give
// 2.
std::int64_t common_suffix_length(const List& left, const List& right) {
    std::int64_t n = 0;
    auto l = left.rbegin();
    auto r = right.rbegin();
    for (; l != left.rend() && r != right.rend(); ++l, ++r) {
        if (!py_equal(*l, *r)) break;
        ++n;
    }
    return n;
}

namespace {

std::size_t suffix_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = 0;
    auto l = a.rbegin();
    auto r = b.rbegin();
    for (; l != a.rend() && r != b.rend() && *l == *r; ++l, ++r) ++n;
    return n;
}

// Empty when the method is missing or falsy, so such a call fails the write-method test.
std::string method_upper(const Value& call) {
    const Value* m = call.get("method");
    if (!m || !truthy(*m)) return {};
    return text::upper(str(*m));
}

}  // namespace

// The values consider() compares against are derived from the target once: its seq (clamped, or
// 0), its upper-cased method, its resource tokens, its path-parameter values and its endpoint.
PriorCallSearch::PriorCallSearch(const Value& target)
    : seq_(py_int_clamped_or_zero(target.get("seq"))),
      method_(method_upper(target)),
      tokens_(resource_tokens(text(target.at("path"), "path"))),
      values_(call_path_param_values(target)),
      endpoint_(endpoint_of_call(target)) {
    // texts_ holds the distinct text values in first-seen order; they are what the cheap segment
    // pre-check looks for.
    for (const auto& [name, value] : values_.as_dict())
        if (value.is_str() && std::find(texts_.begin(), texts_.end(), value.as_str()) == texts_.end())
            texts_.push_back(value.as_str());
}

// The rejections run from cheapest to costliest. A call that passes every filter and scores at
// least 25 becomes best only if it beats the current best.
bool PriorCallSearch::consider(const Value& call) {
    if (py_int_clamped_or_zero(call.get("seq")) >= seq_) return false;
    std::string method = method_upper(call);
    // Only POST, PUT and PATCH calls can have prepared state; GET and DELETE calls are never
    // chosen.
    if (method != "POST" && method != "PUT" && method != "PATCH") return false;
    if (py_int_clamped_or_zero(call.get("status_code")) >= 400) return false;
    const std::string& path = text(call.at("path"), "path");
    // A call shares a path parameter with the target only if one of its path
    // segments spells one of the target's values: calls without one are passed
    // over before the resource and parameter walks, which cost far more. (A
    // path without parameters shares nothing.)
    const Dict& tv = values_.as_dict();
    if (tv.empty()) return false;
    bool may_share = false;
    for_each_segment_text(path, [&](std::string_view seg) {
        may_share = std::find(texts_.begin(), texts_.end(), seg) != texts_.end();
        return may_share;
    });
    if (!may_share) return false;
    // An earlier call of the target's own endpoint is no state it needs first.
    if (endpoint_of_call(call) == endpoint_) return false;
    // Overlap counts matching trailing resource tokens: order_item against item gives 1, and
    // against order_item gives 2.
    std::size_t overlap = suffix_overlap(resource_tokens(path), tokens_);
    if (overlap == 0) return false;
    Value values = call_path_param_values(call);
    std::int64_t shared = 0;
    for (const auto& [name, value] : values.as_dict()) {
        const Value* other = tv.find(name);
        if (other && py_equal(*other, value)) ++shared;
    }
    if (shared == 0) return false;
    // One shared token and one shared parameter score 15 and are rejected. Two tokens and one
    // parameter score 25 and pass, as do one token and three parameters. A POST ahead of a DELETE
    // target gains 3.
    std::int64_t score = 10 * static_cast<std::int64_t>(overlap) + 5 * shared;
    if (method_ == "DELETE" && method == "POST") score += 3;
    if (score < 25) return false;
    if (best_ && score <= best_score_) return false;  // the earlier call keeps a tie
    best_ = &call;
    best_score_ = score;
    return true;
}

// The steps of consider() before the target's texts are compared, without
// the target: a call they pass over is never a candidate.
Candidacy PriorCallSearch::candidacy(const Value& call) {
    // Seq and path are evaluated here only to see whether they throw. A call that would make
    // consider() raise is reported as always, so the search keeps it and the error is not lost.
    try {
        py_int_clamped_or_zero(call.get("seq"));
        std::string method = method_upper(call);
        if (method != "POST" && method != "PUT" && method != "PATCH") return Candidacy::never;
        if (py_int_clamped_or_zero(call.get("status_code")) >= 400) return Candidacy::never;
        text(call.at("path"), "path");
        return Candidacy::by_key;
    } catch (const std::exception&) {
        return Candidacy::always;  // consider() throws it again, at its turn
    }
}

bool PriorCallSearch::may_take(const Value& call) const {
    switch (candidacy(call)) {
        case Candidacy::never: return false;
        case Candidacy::always: return true;
        case Candidacy::by_key: break;
    }
    // The steps of consider() that read neither resources nor parameters, as the session's
    // index files a call (session_index.cpp): by its seq, then by its segment texts.
    if (py_int_clamped_or_zero(call.get("seq")) >= seq_ || values_.as_dict().empty()) return false;
    bool shared = false;
    // The path is known to be text here, because by_key is returned only after text() accepted it.
    for_each_segment_text(call.get("path")->as_str(), [&](std::string_view seg) {
        shared = std::find(texts_.begin(), texts_.end(), seg) != texts_.end();
        return shared;
    });
    return shared;
}

std::function<bool(const Value& call)> prior_call_candidates(const Value& target) {
    // The search is shared by every copy of the returned function and lives as long as any of
    // them.
    auto search = std::make_shared<const PriorCallSearch>(target);
    return [search](const Value& call) { return search->may_take(call); };
}

const Value* find_prior_call(const Value& target, const Dict& call_map) {
    // Calls are fed in map order, so among equal scores the first call fed stays best.
    PriorCallSearch search(target);
    for (const auto& item : call_map) search.consider(item.second);
    return search.best();
}

Value infer_stateful_dependency(const Value& target, const Dict& call_map) {
    return infer_stateful_dependency(target, ScannedCalls(call_map));
}

Value infer_stateful_dependency(const Value& target, const SessionCalls& calls) {
    const Value* best = calls.prior_call(target);
    if (!best) return Value();

    const std::string& source_path = text(best->at("path"), "path");
    std::string module = trevane::extract_module(source_path);
    std::string source_resource = trevane::extract_resource_name(source_path);
    Value source_values = call_path_param_values(*best);
    Value target_again = call_path_param_values(target);
    std::string ref_field;
    // ref_field is the first parameter name, in the source call's order, whose value the target
    // shares; it stays empty when no value matches.
    for (const auto& [name, value] : source_values.as_dict()) {
        const Value* other = target_again.as_dict().find(name);
        if (other && py_equal(*other, value)) {
            ref_field = str(name);
            break;
        }
    }
    std::string description = "requires prior state from " + str(best->at("method")) + " " +
                              trevane::normalize_path_template(source_path);
    // None is passed as the binding, so a prior_call payload carries no binding keys.
    return build_dependency_payload(*best, source_resource, controller_resource(module, source_resource), ref_field,
                                    "prior_call", description, Value());
}

}  // namespace zorvat::brennic
