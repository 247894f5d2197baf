// The detection run over a stored session: find, filter, review and store links.
#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/recorder/store.hpp"

#include <array>
#include <deque>
#include <memory>
#include <unordered_map>
#include <functional>
#include <ostream>

namespace zorvat::frandle {

namespace {

// Where match_session hands each link it finds.
using LinkSink = std::function<void(Link&&)>;

// What the matching reads of a call besides its view (kept_view): its id and
// position as the store gives them, its time, and its query and request body
// as stored, parsed again when the call is matched. The texts take a
// fraction of the parsed values' memory, and a session's calls are all kept
// until the matching ends.
struct KeptCall {
    std::int64_t id = 0, seq = 0;
    Value timestamp, query_params, request_body;
};

// Call id -> the call's view; a later call replaces an earlier one.
CallMap view_map(const List& views, const std::vector<KeptCall>& kept) {
    CallMap map;
    map.reserve(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) map[kept[i].id] = &views[i];
    return map;
}

// The call as the matching reads a target: its view with the rest laid over it.
Value full_call(const Value& view, const KeptCall& k) {
    Dict d;
    d.reserve(8);
    d.set(Value("id"), Value(k.id));
    d.set(Value("seq"), Value(k.seq));
    d.set(Value("timestamp"), k.timestamp);
    for (const auto& [key, value] : view.as_dict()) d.set(key, value);
    d.set(Value("query_params"), recorder::parse_json_column(k.query_params));
    d.set(Value("request_body"), recorder::parse_json_column(k.request_body));
    return Value(std::move(d));
}

// The links whose targets are the business calls of `views`, over the index
// of their bodies, handed to `sink` in order.
void match_session(const List& views, const std::vector<KeptCall>& kept, const ValueIndex& index,
                   std::string_view business_host, const DetectOptions& options, const LinkSink& sink) {
    const std::vector<std::int64_t> freq = index.frequency();
    const CallMap call_map = view_map(views, kept);
    const MatchInput in{index,
                        freq,
                        static_cast<double>(views.size()) * options.high_freq_threshold,
                        call_map,
                        options.time_window_seconds,
                        options.explain,
                        business_host};
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (!is_business_call(views[i], business_host)) continue;
        for (Link& l : match_call_params(full_call(views[i], kept[i]), in)) sink(std::move(l));
    }
}

// Links gathered in a compact form until the matching ends: a session can
// have several times as many links as calls, while the index and the calls
// they were found over are still held. Their location and field names repeat
// from link to link and are kept once each.
class LinkList {
public:
    void add(Link&& l) {
        Compact c;
        c.target_call_id = l.target_call_id;
        c.source_call_id = l.source_call_id;
        c.confidence = l.confidence;
        c.target_location = name_of(std::move(l.target_location));
        c.target_field = name_of(std::move(l.target_field));
        c.source_field = name_of(std::move(l.source_field));
        c.matched_value = std::move(l.matched_value);
        if (l.explain) c.explain = std::make_unique<std::vector<std::string>>(std::move(*l.explain));
        links_.push_back(std::move(c));
    }
    std::size_t size() const { return links_.size(); }
    // The links in the order added. The deque frees each block as it is
    // emptied, so the two forms never hold every link at once.
    std::vector<Link> take() {
        std::vector<Link> out;
        out.reserve(links_.size());
        while (!links_.empty()) {
            Compact& c = links_.front();
            Link l;
            l.target_call_id = c.target_call_id;
            l.source_call_id = c.source_call_id;
            l.target_location = names_[c.target_location];
            l.target_field = names_[c.target_field];
            l.source_field = names_[c.source_field];
            l.matched_value = std::move(c.matched_value);
            l.confidence = c.confidence;
            if (c.explain) l.explain = std::move(*c.explain);
            out.push_back(std::move(l));
            links_.pop_front();
        }
        names_.clear();
        positions_.clear();
        return out;
    }

private:
    struct Compact {
        std::int64_t target_call_id = 0, source_call_id = 0;
        double confidence = 0.0;
        std::uint32_t target_location = 0, target_field = 0, source_field = 0;
        Value matched_value;
        std::unique_ptr<std::vector<std::string>> explain;
    };

    std::uint32_t name_of(std::string&& name) {
        auto [it, added] = positions_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
        if (added) names_.push_back(std::move(name));
        return it->second;
    }

    std::deque<Compact> links_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> positions_;
};

}  // namespace

std::vector<std::size_t> review_links(const std::vector<Link>& links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line) {
    const std::size_t n = links.size();
    out << "\nDetected " << n << " parameter links. Confirm each:\n\n";
    auto call_of = [&](std::int64_t id) -> const Value& {
        auto it = call_map.find(id);
        return it != call_map.end() && it->second ? *it->second : empty_call();
    };
    auto field_str = [](const Value& call, std::string_view key) {
        const Value* v = call.get(key);
        return v ? str(*v) : std::string("None");
    };
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const Link link = shown_link(links[i]);
        const Value& target = call_of(link.target_call_id);
        const Value& source = call_of(link.source_call_id);
        out << "  [" << (i + 1) << "/" << n << "]\n";
        out << "    Target: " << field_str(target, "method") << " " << field_str(target, "path") << " → "
            << link.target_field << "\n";
        out << "    Source: " << field_str(source, "method") << " " << field_str(source, "path") << " → "
            << link.source_field << "\n";
        out << "    Value:  " << str(link.matched_value) << "  (confidence: " << float_repr(link.confidence) << ")\n";
        if (link.explain) out << "    Explain: " << join_lines(*link.explain) << "\n";
        while (true) {
            out << "    Accept? [Y/n/q] ";
            out.flush();
            std::optional<std::string> line = read_line();
            if (!line) throw RuntimeError("EOF when reading a line");
            std::string answer = text::lower(text::strip(*line));
            if (answer.empty() || answer == "y" || answer == "yes") {
                kept.push_back(i);
                break;
            }
            if (answer == "n" || answer == "no") break;
            if (answer == "q" || answer == "quit") {
                out << "    Skipping remaining links.\n";
                out.flush();
                return kept;
            }
            out << "    Please enter Y, n, or q.\n";
        }
    }
    out.flush();
    return kept;
}

std::vector<Link> interactive_confirm(std::vector<Link> links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line) {
    std::vector<Link> kept;
    for (std::size_t i : review_links(links, call_map, out, read_line)) {
        links[i].confidence = 1.0;
        kept.push_back(std::move(links[i]));
    }
    return kept;
}

namespace {

constexpr recorder::CallColumns kDetectionColumns = recorder::call_columns(
    {"id", "session_id", "seq", "timestamp", "method", "scheme", "host", "path", "query_params",
     "request_content_type", "request_headers", "request_body", "status_code", "response_body", "content_type"});

// The columns read as stored: parsed when used (StoredBodies).
constexpr recorder::CallColumns kStoredColumns = recorder::call_columns({"query_params", "request_body"});

// The call fields the detection reads, taken over from a store record.
Value call_from_record(recorder::RecordedCall&& rec) {
    Dict d;
    d.reserve(15);
    d.set("id", rec.id);
    d.set("session_id", rec.session_id);
    d.set("seq", rec.seq);
    d.set("timestamp", std::move(rec.timestamp));
    recorder::CallFields& f = rec.fields;
    d.set("method", std::move(f.method));
    d.set("scheme", std::move(f.scheme));
    d.set("host", std::move(f.host));
    d.set("path", std::move(f.path));
    d.set("query_params", std::move(f.query_params));
    d.set("request_content_type", std::move(f.request_content_type));
    d.set("request_headers", std::move(f.request_headers));
    d.set("request_body", std::move(f.request_body));
    d.set("status_code", std::move(f.status_code));
    d.set("response_body", std::move(f.response_body));
    d.set("content_type", std::move(f.content_type));
    return Value(std::move(d));
}

// What a source call and the review read of a call once its bodies are
// indexed (its view); the response body, the largest part of a session, is
// not kept, and the rest is kept apart (KeptCall).
constexpr std::array<std::string_view, 3> kViewFields = {"method", "host", "path"};

Value kept_view(Dict& full) {
    Dict d;
    d.reserve(kViewFields.size());
    for (std::string_view key : kViewFields)
        if (Value* v = full.find_mut(key)) d.set(Value(key), std::move(*v));
    return Value(std::move(d));
}

// A session as the detection reads it: its calls (views, and beside them
// what else the matching reads), the business host, and the index of the
// business calls' bodies, built as the rows come so that no body outlives
// its row.
struct SessionRead {
    List calls;
    std::vector<KeptCall> kept;
    std::string primary_base_url, business_host;
    ValueIndex index;
};

SessionRead read_session(recorder::Connection& conn, std::int64_t session_id) {
    SessionRead r;
    noctaff::BaseUrlTally tally;
    // Which calls are business calls is known only once every host is
    // counted: a call that cannot be one is left out as it comes, the others
    // are indexed and sorted out at the end.
    std::vector<std::size_t> indexed;  // by stamp position: the call's position
    recorder::for_each_api_call(conn, session_id, kDetectionColumns, kStoredColumns,
                                [&](recorder::RecordedCall&& rec) {
        KeptCall k{rec.id, rec.seq, rec.timestamp, rec.fields.query_params, rec.fields.request_body};
        rec.fields.query_params = recorder::parse_json_column(k.query_params);
        rec.fields.request_body = recorder::parse_json_column(k.request_body);
        Value call = call_from_record(std::move(rec));
        tally.add(call);
        if (is_business_call(call, "") && successful_numeric_status(field(call, "status_code"))) {
            r.index.add_call(call);
            indexed.push_back(r.calls.size());
        }
        r.calls.push_back(kept_view(call.as_dict_mut()));
        r.kept.push_back(std::move(k));
    });
    r.primary_base_url = tally.primary();
    r.business_host = business_host_of(r.primary_base_url);
    std::vector<char> keep(indexed.size());
    for (std::size_t i = 0; i < indexed.size(); ++i) keep[i] = is_business_call(r.calls[indexed[i]], r.business_host);
    r.index.finish(keep);
    return r;
}

}  // namespace

SessionLinks find_session_links(recorder::Connection& conn, std::int64_t session_id, const DetectOptions& options,
                                bool keep_links) {
    SessionRead session = read_session(conn, session_id);
    SessionLinks out;
    out.call_count = session.calls.size();
    out.primary_base_url = std::move(session.primary_base_url);
    LinkList found;
    if (!session.calls.empty())
        match_session(session.calls, session.kept, session.index, session.business_host, options, [&](Link&& l) {
            if (l.confidence < options.confidence_threshold) return;
            ++out.link_count;
            if (keep_links) found.add(std::move(l));
        });
    out.links = found.take();
    return out;
}

std::vector<Link> detect_dependencies(const std::string& db_path, std::int64_t session_id,
                                      const DetectOptions& options, Console& console) {
    return recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        SessionRead session = read_session(conn, session_id);
        const List& calls = session.calls;
        if (calls.empty()) {
            console.err << "Session #" << session_id << " has no API calls.\n";
            console.err.flush();
            return std::vector<Link>{};
        }

        // Links under the threshold are dropped as they are found, never held.
        LinkList found;
        match_session(calls, session.kept, session.index, session.business_host, options, [&](Link&& l) {
            if (l.confidence >= options.confidence_threshold) found.add(std::move(l));
        });
        // What the matching read is freed before the links take their full form.
        session.index = ValueIndex();
        const CallMap review_map = options.interactive ? view_map(session.calls, session.kept) : CallMap{};
        session.kept = {};
        if (!options.interactive) session.calls = List{};  // only the review reads the calls again
        std::vector<Link> kept = found.take();
        // The review runs before any write, so an interrupted review leaves
        // the stored links as they were.
        if (options.interactive && !kept.empty())
            kept = interactive_confirm(std::move(kept), review_map, console.out, console.read_line);

        recorder::clear_param_links(conn, session_id);
        for (const Link& l : kept) recorder::insert_param_link(conn, session_id, l.stored());
        return kept;
    });
}

}  // namespace zorvat::frandle
