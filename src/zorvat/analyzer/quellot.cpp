#include "zorvat/analyzer/quellot.hpp"

#include "zorvat/analyzer/brennic/brennic.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/recorder/store.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

namespace zorvat::quellot {

namespace {


std::string confidence_text(const Value& v) {
    if (!v.is_number()) return "\u2014";
    if (v.is_bool()) return v.as_bool() ? "1.00" : "0.00";
    return fmt::format("{:.2f}", v.as_float());
}

// A link's matched value as people see it: masked when it went between secret
// fields (a token in a query, a password in a body) or into a secret header.
Value shown_value(const Value& link) {
    const Value& value = link.get_or_none("matched_value");
    const std::string location = str_or(link.get_or_none("target_location"), "");
    const std::string target = str_or(link.get_or_none("target_field"), "");
    const std::string source = str_or(link.get_or_none("source_field"), "");
    const bool secret = secrets::is_secret_field(target) || secrets::is_secret_field(source) ||
                        (location.find("header") != std::string::npos && secrets::is_secret_header(target)) ||
                        (value.is_str() && secrets::has_jwt(value.as_str()));  // a JWT under any name
    if (secret && secrets::worth_masking(value)) {
        secrets::note_masked_value(value);
        return Value(std::string(secrets::kMasked));
    }
    // A value under ordinary names goes through the gate: a credential by its shape (D40, D41).
    if (value.is_str()) {
        std::string shown = secrets::mask_plain(value.as_str());
        if (shown != value.as_str()) return Value(std::move(shown));
    }
    return value;
}

}  // namespace

namespace {

using Keep = std::function<bool(const Value& outline)>;

// The session in outline (the columns the enrichment and the prior-call
// choice look at), call id -> outline, read a row at a time: a session's
// bodies never sit in memory at once. With `keep`, only the outlines it keeps.
Dict outline_map(recorder::Connection& conn, std::int64_t session_id, const Keep& keep) {
    Dict map;
    recorder::for_each_call_outline(conn, session_id, [&](recorder::CallOutline&& c) {
        Value outline = c.to_value();
        if (!keep || keep(outline)) map.set(Value(c.id), std::move(outline));
    });
    return map;
}

// What the view reads of the outline (D59): the links' source calls, and the
// calls brennic's own inference may pick for the target; it passes every other
// call over whatever the session holds, so its answer is the same. A session of
// small calls held whole in outline weighed more than its rows. Keeps all for
// another inference, or where the target is one the inference fails on (it
// fails on its own, in its place).
Keep outline_keep(const Value& target, const std::vector<recorder::ParamLink>& links, const OwnInference& own) {
    if (!own || !own()) return {};
    std::function<bool(const Value&)> candidates;
    try {
        candidates = brennic::prior_call_candidates(target);
    } catch (const std::exception&) {
        return {};
    }
    std::unordered_set<std::int64_t> sources;
    for (const recorder::ParamLink& link : links) {
        try {
            if (!truthy(link.source_call_id)) continue;
            const Value id = py_int_of(link.source_call_id);
            if (id.is_int()) sources.insert(id.as_int());
        } catch (const std::exception&) {
            // The enrichment reads it again, and fails there as it did.
        }
    }
    return [candidates = std::move(candidates), sources = std::move(sources)](const Value& outline) {
        return sources.count(outline.get_or_none("id").as_int()) > 0 || candidates(outline);
    };
}

// What the gate masks in the session's calls (a login's password, a token's answer)
// is known to the view (D55): each call read through it once, a row at a time.
void learn_session(recorder::Connection& conn, std::int64_t session_id) {
    static constexpr recorder::CallColumns kColumns =
        recorder::call_columns({"id", "query_params", "request_headers", "request_body", "request_body_text",
                                "response_body", "response_body_text", "response_headers"});
    recorder::for_each_api_call(conn, session_id, kColumns, [](recorder::RecordedCall&& c) {
        const recorder::CallFields& f = c.fields;
        secrets::learn_call(f.query_params, f.request_headers, f.response_headers,
                            {{&f.request_body, &f.request_body_text}, {&f.response_body, &f.response_body_text}});
    });
}

}  // namespace

namespace {

Value read_links(const std::string& db_path, std::int64_t call_id, const PriorCallInference& infer_prior_call,
                 const OwnInference& own_inference) {
    Value target;
    std::vector<recorder::ParamLink> links;
    Dict call_map;
    Keep keep;
    std::int64_t session_id = 0, found_id = 0;
    recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        std::optional<recorder::RecordedCall> found = recorder::get_api_call(conn, call_id);
        if (!found) return;
        session_id = found->session_id;
        found_id = found->id;
        // Shown to a person: headers, query and bodies with their secrets masked.
        target = secrets::masked_call(std::move(*found).to_value());
        links = recorder::get_links_for_call(conn, call_id);
        keep = outline_keep(target, links, own_inference);
        learn_session(conn, session_id);
        call_map = outline_map(conn, session_id, keep);
        call_map.set(Value(found->id), target);
    });

    Dict result;
    if (target.is_none()) {
        result.set(Value("target"), Value());
        result.set(Value("param_links"), Value(List{}));
        result.set(Value("prior_call"), Value());
        return Value(std::move(result));
    }

    List enriched;
    enriched.reserve(links.size());
    for (const recorder::ParamLink& link : links) {
        Value v = link.to_value();
        const Value& raw_source = link.source_call_id;
        const Value source_id = truthy(raw_source) ? py_int_of(raw_source) : Value(0);
        const Value* source = call_map.find(source_id);
        Dict& d = v.as_dict_mut();
        d.set(Value("matched_value"), shown_value(v));
        d.set(Value("source_method"), source ? source->get_or_none("method") : Value());
        // Shown as the target's path is (a session id or token in it masked).
        Value source_path = source ? source->get_or_none("path") : Value();
        if (source_path.is_str()) source_path = Value(secrets::mask_url(source_path.as_str()));
        d.set(Value("source_path"), std::move(source_path));
        d.set(Value("source_actor"), source ? source->get_or_none("actor") : Value());
        enriched.push_back(std::move(v));
    }

    // The prior call is chosen from the outline's columns; the payload also
    // describes the chosen call's bodies, so that one call is then read in
    // full (masked) and the inference asked again, choosing the same call.
    // The map is handed to the inference each time, so the second one reads
    // the outline again rather than keeping a copy.
    const Value target_id = target.get_or_none("id");
    Value prior;
    {
        Value map_value(std::move(call_map));
        prior = infer_prior_call(target, std::move(map_value));
    }
    call_map = Dict();
    if (const Value* chosen_id = prior.get("source_call_id"); chosen_id && chosen_id->is_int()) {
        const Value id = *chosen_id;
        std::optional<recorder::RecordedCall> chosen;
        if (!py_equal(id, target_id))
            recorder::with_connection(db_path, [&](recorder::Connection& conn) {
                call_map = outline_map(conn, session_id, keep);
                call_map.set(Value(found_id), target);
                if (call_map.find(id)) chosen = recorder::get_api_call(conn, id.as_int());
            });
        if (chosen) {
            call_map.set(id, secrets::masked_call(std::move(*chosen).to_value()));
            prior = infer_prior_call(target, Value(std::move(call_map)));
        }
    }
    result.set(Value("target"), std::move(target));
    result.set(Value("param_links"), Value(std::move(enriched)));
    result.set(Value("prior_call"), std::move(prior));
    return Value(std::move(result));
}

}  // namespace

Value collect_links(const std::string& db_path, std::int64_t call_id, const PriorCallInference& infer_prior_call,
                    const OwnInference& own_inference) {
    // What the gate masks in the calls the view reads (the target, the prior call)
    // and in the links' values is masked wherever it stands again in the view (D55).
    secrets::KnownValues known;
    Value result;
    {
        const secrets::Learning learning(known);
        result = read_links(db_path, call_id, infer_prior_call, own_inference);
    }
    known.mask_strings(result);
    return result;
}

std::string format_human(const Value& result) {
    if (!result.is_dict())
        throw arg_type_error("result", "dict", type_name(result));
    const Value& t = result.get_or_none("target");
    if (!t.is_dict()) throw TypeError("result['target'] must be a dict, not " + type_name(t));

    std::vector<std::string> lines;
    lines.push_back("Call #" + str(t.get_or_none("id")) + "  " + str(t.get_or_none("method")) + " " +
                    str(t.get_or_none("path")) + "  \u2192 " + str(t.get_or_none("status_code")) + "  (session #" +
                    str(t.get_or_none("session_id")) + ", actor=" + str_or(t.get_or_none("actor"), "-") + ")");
    lines.emplace_back();

    const Value& links = result.get_or_none("param_links");
    const List empty;
    const List& items = links.is_list() ? links.as_list() : empty;
    lines.push_back("Detected param_links: " + std::to_string(items.size()));
    if (items.empty()) lines.emplace_back("  (none \u2014 analyzer didn't find any incoming param_link)");
    for (const Value& l : items) {
        lines.push_back("  [" + confidence_text(l.get_or_none("confidence")) + "]" +
                        (truthy(l.get_or_none("is_confirmed")) ? "*" : " ") + " " +
                        str_or(l.get_or_none("target_location"), "") + "." + str_or(l.get_or_none("target_field"), "") +
                        "=" + repr(shown_value(l)) + "  \u2190  #" + str(l.get_or_none("source_call_id")) +
                        " " + str_or(l.get_or_none("source_method"), "?") + " " +
                        str_or(l.get_or_none("source_path"), "?") + "  ." + str_or(l.get_or_none("source_field"), "?"));
    }
    lines.emplace_back();

    const Value& prior = result.get_or_none("prior_call");
    if (prior.is_dict() && !prior.as_dict().empty()) {
        lines.emplace_back("Stateful prior_call inference:");
        lines.push_back("  \u2192 #" + str(prior.get_or_none("source_call_id")) + " " + str(prior.get_or_none("method")) +
                        " " + str(prior.get_or_none("path")) + "  (resource=" + str(prior.get_or_none("resource_name")) +
                        ", ref_field=" + str(prior.get_or_none("ref_field")) + ")");
        if (truthy(prior.get_or_none("description"))) lines.push_back("    " + str(prior.get_or_none("description")));
    } else {
        lines.emplace_back("Stateful prior_call inference: (none)");
    }

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

int run_command(const CommandOptions& o, const PriorCallInference& infer_prior_call, std::ostream& out,
                std::ostream& /*err: errors are CommandErrors*/, const OwnInference& own_inference) {
    const Value result = collect_links(o.db_path, o.call_id, infer_prior_call, own_inference);
    // In the one error form of every command (C20).
    if (result.get_or_none("target").is_none())
        throw CommandError("Call #" + std::to_string(o.call_id) + " not found.");
    if (o.json) {
        out << json::dumps(result, json::kReadable) << "\n";
    } else {
        out << format_human(result) << "\n";
    }
    out.flush();
    return 0;
}

}  // namespace zorvat::quellot
