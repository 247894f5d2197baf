// The detection run over a stored session: find, filter, review and store links.
#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/cancel.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <functional>
#include <ostream>
#include <type_traits>
#include <utility>

namespace zorvat::frandle {

namespace {

// Where match_session hands each link it finds.
using LinkSink = std::function<void(Link&&)>;

// Texts kept in fixed blocks: a block never moves, so the store grows
// without ever holding its texts twice, and wastes at most the tail of a
// block. A value that is no str (NULL, or a number in a text column) is kept
// whole beside them.
class TextStore {
public:
    struct Ref {
        std::uint32_t block = 0, offset = 0, size = 0;
        std::int32_t other = -1;  // >= 0: others_[other]
    };

    Ref add(const Value& v) {
        Ref r;
        if (!v.is_str()) {
            r.other = static_cast<std::int32_t>(others_.size());
            others_.push_back(v);
            return r;
        }
        std::string_view text = v.as_str();
        r.size = static_cast<std::uint32_t>(text.size());
        if (text.empty()) return r;
        if (text.size() > kBlock / 4) {
            // A long text gets a block of its own; the current one stays open.
            blocks_.push_back(std::make_unique<char[]>(text.size()));
            r.block = static_cast<std::uint32_t>(blocks_.size() - 1);
        } else {
            if (blocks_.empty() || used_ + text.size() > kBlock) {
                blocks_.push_back(std::make_unique<char[]>(kBlock));
                current_ = static_cast<std::uint32_t>(blocks_.size() - 1);
                used_ = 0;
            }
            r.block = current_;
            r.offset = static_cast<std::uint32_t>(used_);
            used_ += text.size();
        }
        std::memcpy(blocks_[r.block].get() + r.offset, text.data(), text.size());
        return r;
    }

    Value get(const Ref& r) const {
        if (r.other >= 0) return others_[static_cast<std::size_t>(r.other)];
        if (r.size == 0) return Value(std::string_view());
        return Value(std::string_view(blocks_[r.block].get() + r.offset, r.size));
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::uint32_t current_ = 0;
    std::size_t used_ = 0;
    std::deque<Value> others_;
};

// Values that repeat from call to call (methods, hosts), kept once each.
class Names {
public:
    std::uint32_t add(Value&& v) {
        if (v.is_str()) {
            auto [it, added] = ids_.try_emplace(std::string(v.as_str()), static_cast<std::uint32_t>(values_.size()));
            if (added) values_.push_back(std::move(v));
            return it->second;
        }
        values_.push_back(std::move(v));
        return static_cast<std::uint32_t>(values_.size() - 1);
    }
    const Value& operator[](std::uint32_t id) const { return values_[id]; }
    std::size_t size() const { return values_.size(); }

private:
    std::deque<Value> values_;
    std::unordered_map<std::string, std::uint32_t> ids_;
};

// What the matching and the review read of a call once its bodies are
// indexed: its id and position as the store gives them, its time, method,
// host and path, and its query and request body as stored, parsed again when
// the call is matched. The response body, the largest part of a session, is
// not kept. A session's calls are all kept until the matching ends, so each
// is a small record, not a map of values.
struct KeptCall {
    std::int64_t id = 0, seq = 0;
    double timestamp = 0.0;  // as timestamp_of reads it
    std::uint32_t method = 0, host = 0;  // Names
    TextStore::Ref path, query_params, request_body;
};

struct KeptCalls {
    std::vector<KeptCall> calls;
    Names names;
    TextStore texts;
    std::vector<char> business_host_ids;  // by host name id, once the business host is known
    // (id, position), sorted by id; of equal ids the later call is found.
    std::vector<std::pair<std::int64_t, std::uint32_t>> by_id;

    std::size_t size() const { return calls.size(); }
    bool empty() const { return calls.empty(); }

    void mark_business(std::string_view business_host) {
        business_host_ids.assign(names.size(), 0);
        for (const KeptCall& k : calls) {
            char& b = business_host_ids[k.host];
            if (b == 0) b = is_business_call(view(k), business_host) ? 1 : 2;
        }
    }
    bool is_business(const KeptCall& k) const { return business_host_ids[k.host] == 1; }

    void index_ids() {
        by_id.clear();
        by_id.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) by_id.emplace_back(calls[i].id, static_cast<std::uint32_t>(i));
        std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const KeptCall* find(std::int64_t id) const {
        auto it = std::upper_bound(by_id.begin(), by_id.end(), id,
                                   [](std::int64_t v, const auto& e) { return v < e.first; });
        if (it == by_id.begin() || (it - 1)->first != id) return nullptr;
        return &calls[(it - 1)->second];
    }

    // What a source call and the review read: method, host and path.
    Value view(const KeptCall& k) const {
        Dict d;
        d.reserve(3);
        d.set(Value("method"), names[k.method]);
        d.set(Value("host"), names[k.host]);
        d.set(Value("path"), texts.get(k.path));
        return Value(std::move(d));
    }

    // The call as the matching reads a target.
    Value full(const KeptCall& k) const {
        Dict d;
        d.reserve(8);
        d.set(Value("id"), Value(k.id));
        d.set(Value("seq"), Value(k.seq));
        d.set(Value("timestamp"), Value(k.timestamp));
        d.set(Value("method"), names[k.method]);
        d.set(Value("host"), names[k.host]);
        d.set(Value("path"), texts.get(k.path));
        d.set(Value("query_params"), recorder::parse_json_column(texts.get(k.query_params)));
        d.set(Value("request_body"), recorder::parse_json_column(texts.get(k.request_body)));
        return Value(std::move(d));
    }
};

// The links whose targets are the business calls of `kept`, over the index
// of their bodies, handed to `sink` in order.
void match_session(const KeptCalls& kept, const ValueIndex& index, std::string_view business_host,
                   const DetectOptions& options, const LinkSink& sink) {
    const std::vector<std::int64_t> freq = index.frequency();
    const CallMap no_map;
    MatchInput in{index,
                  freq,
                  static_cast<double>(kept.size()) * options.high_freq_threshold,
                  no_map,
                  options.time_window_seconds,
                  options.explain,
                  business_host};
    in.source_call = [&](std::int64_t id) {
        const KeptCall* k = kept.find(id);
        return k ? kept.view(*k) : empty_call();
    };
    for (const KeptCall& k : kept.calls) {
        cancel::check();  // the caller's Ctrl+C, between calls
        if (!kept.is_business(k)) continue;
        for (Link& l : match_call_params(kept.full(k), in)) sink(std::move(l));
    }
}

}  // namespace

void LinkList::add(Link&& l) {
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

template <class C>
Link LinkList::link_of(C&& c) const {
    Link l;
    l.target_call_id = c.target_call_id;
    l.source_call_id = c.source_call_id;
    l.target_location = names_[c.target_location];
    l.target_field = names_[c.target_field];
    l.source_field = names_[c.source_field];
    l.matched_value = std::forward<C>(c).matched_value;
    l.confidence = c.confidence;
    if (c.explain) {
        if constexpr (std::is_const_v<std::remove_reference_t<C>> || std::is_lvalue_reference_v<C>)
            l.explain = *c.explain;
        else
            l.explain = std::move(*c.explain);
    }
    return l;
}

void LinkList::for_each(const std::function<void(const Link&)>& f) const {
    for (const Compact& c : links_) f(link_of(c));
}

std::vector<Link> LinkList::take() {
    std::vector<Link> out;
    out.reserve(links_.size());
    while (!links_.empty()) {
        out.push_back(link_of(std::move(links_.front())));
        links_.pop_front();
    }
    names_.clear();
    positions_.clear();
    return out;
}

std::uint32_t LinkList::name_of(std::string&& name) {
    auto [it, added] = positions_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(std::move(name));
    return it->second;
}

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

Value take_field(Dict& d, std::string_view key) {
    Value* v = d.find_mut(key);
    return v ? std::move(*v) : Value();
}

// A session as the detection reads it: its calls (KeptCall), the business
// host, and the index of the business calls' bodies, built as the rows come
// so that no body outlives its row.
struct SessionRead {
    KeptCalls kept;
    std::string primary_base_url, business_host;
    ValueIndex index;
};

SessionRead read_session(recorder::Connection& conn, std::int64_t session_id) {
    SessionRead r;
    noctaff::BaseUrlTally tally;
    const std::size_t rows = recorder::count_api_calls(conn, session_id);
    r.kept.calls.reserve(rows);
    r.index.reserve_calls(rows);
    // Which calls are business calls is known only once every host is
    // counted: a call that cannot be one is left out as it comes, the others
    // are indexed and sorted out at the end.
    std::vector<std::uint32_t> indexed;  // by stamp position: the call's position
    recorder::for_each_api_call(conn, session_id, kDetectionColumns, kStoredColumns,
                                [&](recorder::RecordedCall&& rec) {
        cancel::check_every(r.kept.calls.size() + 1, 128);  // the caller's Ctrl+C, while the calls are read
        KeptCall k;
        k.id = rec.id;
        k.seq = rec.seq;
        k.query_params = r.kept.texts.add(rec.fields.query_params);
        k.request_body = r.kept.texts.add(rec.fields.request_body);
        rec.fields.query_params = recorder::parse_json_column(rec.fields.query_params);
        rec.fields.request_body = recorder::parse_json_column(rec.fields.request_body);
        Value call = call_from_record(std::move(rec));
        k.timestamp = timestamp_of(call);
        tally.add(call);
        if (is_business_call(call, "") && successful_numeric_status(field(call, "status_code"))) {
            r.index.add_call(call);
            indexed.push_back(static_cast<std::uint32_t>(r.kept.calls.size()));
        }
        Dict& d = call.as_dict_mut();
        k.path = r.kept.texts.add(take_field(d, "path"));
        k.method = r.kept.names.add(take_field(d, "method"));
        k.host = r.kept.names.add(take_field(d, "host"));
        r.kept.calls.push_back(k);
    });
    r.primary_base_url = tally.primary();
    r.business_host = business_host_of(r.primary_base_url);
    r.kept.mark_business(r.business_host);
    r.kept.index_ids();
    std::vector<char> keep(indexed.size());
    for (std::size_t i = 0; i < indexed.size(); ++i) keep[i] = r.kept.is_business(r.kept.calls[indexed[i]]);
    r.index.finish(keep);
    return r;
}

}  // namespace

SessionLinks find_session_links(recorder::Connection& conn, std::int64_t session_id, const DetectOptions& options,
                                bool keep_links) {
    SessionRead session = read_session(conn, session_id);
    SessionLinks out;
    out.call_count = session.kept.size();
    out.primary_base_url = std::move(session.primary_base_url);
    LinkList found;
    if (!session.kept.empty())
        match_session(session.kept, session.index, session.business_host, options, [&](Link&& l) {
            if (l.confidence < options.confidence_threshold) return;
            ++out.link_count;
            if (keep_links) found.add(std::move(l));
        });
    out.links = found.take();
    return out;
}

std::vector<Link> detect_dependencies(const std::string& db_path, std::int64_t session_id,
                                      const DetectOptions& options, Console& console) {
    return detect_dependency_list(db_path, session_id, options, console).take();
}

LinkList detect_dependency_list(const std::string& db_path, std::int64_t session_id, const DetectOptions& options,
                                Console& console, const std::function<void(const LinkList&)>& before_store) {
    LinkList stored = recorder::with_connection(db_path, [&](recorder::Connection& conn) {
        SessionRead session = read_session(conn, session_id);
        if (session.kept.empty()) {
            console.err << "Session #" << session_id << " has no API calls.\n";
            console.err.flush();
            LinkList none;
            if (before_store) before_store(none);
            return none;
        }

        // Links under the threshold are dropped as they are found, never held.
        LinkList found;
        match_session(session.kept, session.index, session.business_host, options, [&](Link&& l) {
            if (l.confidence >= options.confidence_threshold) found.add(std::move(l));
        });
        // What the matching read is freed before the links are stored.
        session.index = ValueIndex();
        // Only the review reads the calls again, as maps.
        if (options.interactive && found.size() > 0) {
            List review_calls;
            CallMap review_map;
            review_calls.reserve(session.kept.size());
            for (const KeptCall& k : session.kept.calls) review_calls.push_back(session.kept.view(k));
            review_map.reserve(review_calls.size());
            for (std::size_t i = 0; i < review_calls.size(); ++i)
                review_map[session.kept.calls[i].id] = &review_calls[i];
            session.kept = KeptCalls();
            // The review runs before any write, so an interrupted review
            // leaves the stored links as they were.
            std::vector<Link> kept =
                interactive_confirm(found.take(), review_map, console.out, console.read_line);
            for (Link& l : kept) found.add(std::move(l));
        }
        session.kept = KeptCalls();
        if (before_store) before_store(found);
        // The last moment the caller's Ctrl+C stops the run: nothing stored yet.
        cancel::check();

        recorder::clear_param_links(conn, session_id);
        // A link at a time in its full form: a session's links as Link
        // records take twice their compact form.
        found.for_each([&](const Link& l) { recorder::insert_param_link(conn, session_id, l.stored()); });
        return found;
    });
    // The links are stored: the command's outcome stands (C60).
    cancel::note_committed();
    return stored;
}

}  // namespace zorvat::frandle
