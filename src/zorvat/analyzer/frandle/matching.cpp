// Matching a call's request values against the index of earlier responses, and
// the confidence score of each link found.
#include "zorvat/analyzer/frandle/value_index.hpp"

#include "zorvat/base/text.hpp"
#include "zorvat/common/rundell.hpp"
#include "zorvat/common/trevane.hpp"
#include "zorvat/recorder/store.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvat::frandle {

// Copies the link into the recorder's form and leaves out the explain lines.
recorder::ParamLink Link::stored() const {
    recorder::ParamLink p;
    p.target_call_id = target_call_id;
    p.source_call_id = source_call_id;
    p.target_location = target_location;
    p.target_field = target_field;
    p.source_field = source_field;
    p.matched_value = matched_value;
    p.confidence = confidence;
    return p;
}

// Adds the explain lines under "_explain" only when they were kept.
Dict Link::to_dict() const {
    Dict d = stored().stored_dict();
    if (explain) {
        List lines;
        lines.reserve(explain->size());
        for (const std::string& l : *explain) lines.emplace_back(l);
        d.set("_explain", Value(std::move(lines)));
    }
    return d;
}

// Keys each call by its "id" read through coerce_int64, and calls without one go under 0. A later
// call with the same id replaces an earlier one. The map points into calls, so it is valid only
// while that list lives.
CallMap build_call_map(const List& calls) {
    CallMap map;
    map.reserve(calls.size());
    for (const Value& call : calls) {
        const Value* id = call.get("id");
        map[id ? coerce_int64(*id) : 0] = &call;
    }
    return map;
}

namespace {

// name.lower().rstrip("id").rstrip("_")
std::string reduce_name(std::string_view name) {
    // Every trailing i or d goes, then every trailing underscore. So "order_id" and "orderId" both
    // become "order", and "id" becomes empty.
    std::string s = text::lower(name);
    while (!s.empty() && (s.back() == 'i' || s.back() == 'd')) s.pop_back();
    while (!s.empty() && s.back() == '_') s.pop_back();
    return s;
}

// Compared with the lowercased leaf name of a field path.
const std::array<std::string_view, 17> kPaginationFieldNames = {
    "page", "pagenum", "pagenumber", "pageindex", "pageidx", "size", "pagesize", "page_size", "limit",
    "pagelimit", "offset", "start", "startindex", "start_index", "rows", "perpage", "per_page"};

const std::array<std::string_view, 8> kLowEntropyStrings = {"Y", "N", "y", "n", "true", "false", "TRUE", "FALSE"};

// Bools, the numbers 0 to 3 (int or float) and the listed yes/no spellings are too common to tie
// two calls together.
bool is_low_entropy(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Bool: return true;
    case Value::Kind::Int: return !v.is_big_int() && v.as_int() >= 0 && v.as_int() <= 3;
    case Value::Kind::Float: {
        double d = v.as_float();
        return d == 0.0 || d == 1.0 || d == 2.0 || d == 3.0;
    }
    case Value::Kind::Str:
        return std::find(kLowEntropyStrings.begin(), kLowEntropyStrings.end(), std::string_view(v.as_str())) !=
               kLowEntropyStrings.end();
    default: return false;
    }
}

// An optionally signed whole number of decimal digits with surrounding white space.
std::optional<Value> whole_number_text(std::string_view s) {
    // Walks the text by code points, so Unicode white space and decimal digits count. " 25 " reads
    // as 25, while "2 5", a lone sign, or text with nothing but spaces give nullopt.
    std::size_t pos = 0, n = s.size();
    auto peek = [&](std::size_t& p) {
        std::size_t q = p;
        char32_t c = text::next_code_point(s, q);
        return std::make_pair(c, q);
    };
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_space(c)) break;
        pos = q;
    }
    std::size_t start = pos;
    // The sign is tested byte-wise, and only one sign is allowed.
    if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
    std::size_t digits = 0;
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_decimal(c)) break;
        pos = q;
        ++digits;
    }
    std::size_t end = pos;
    while (pos < n) {
        auto [c, q] = peek(pos);
        if (!text::is_space(c)) return std::nullopt;
        pos = q;
    }
    if (digits == 0) return std::nullopt;
    try {
        return py_int(s.substr(start, end - start));
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

// Equal reduced names, or one ending with the other. Because "id" reduces to empty, it relates to
// every name.
bool field_name_related(std::string_view target, std::string_view source) {
    std::string a = reduce_name(target);
    std::string b = reduce_name(source);
    return a == b || ends_with(a, b) || ends_with(b, a);
}

// Only names in the list count, and only with a whole value from 0 to 1000. A float is truncated
// first, so 20.7 counts as 20. Bools, big ints and non-numeric strings never count.
bool is_pagination_param(std::string_view field_path, const Value& value) {
    std::string name = text::lower(rundell::leaf_name(field_path));
    if (std::find(kPaginationFieldNames.begin(), kPaginationFieldNames.end(), name) == kPaginationFieldNames.end())
        return false;
    std::optional<Value> n;
    switch (value.kind()) {
    case Value::Kind::Int: n = value; break;
    case Value::Kind::Float:
        if (std::isfinite(value.as_float())) n = int_of_float(value.as_float());
        break;
    case Value::Kind::Str: n = whole_number_text(value.as_str()); break;
    default: break;
    }
    if (!n || n->is_big_int()) return false;
    return n->as_int() >= 0 && n->as_int() <= 1000;
}

// Order matters: the name tests set a start score, the id rules lift it to 1.0, value_count and
// value checks cap it, and the later max steps can lift it past those caps. Example: target
// "userId", source "id", value "abc123", count 2, same host: related gives 0.9, the id rule gives
// 1.0, the string cap gives 0.4, the cluster gives 0.7, and 0.7 is returned.
std::pair<double, std::vector<std::string>> compute_confidence(std::string_view target_field,
                                                               std::string_view source_field, const Value& value,
                                                               std::int64_t value_count, const Value& target_call,
                                                               const Value& source_call,
                                                               std::string_view business_host) {
    const std::string t_name = rundell::leaf_name(target_field);
    const std::string s_name = rundell::leaf_name(source_field);
    const std::string t_lower = text::lower(t_name);
    const std::string s_lower = text::lower(s_name);
    // "base=0.6" always leads the lines, even when a name match starts the score higher.
    std::vector<std::string> lines{"base=0.6"};
    double score;

    if (t_lower == s_lower) {
        score = 1.0;
        lines.emplace_back("field_name_exact_match → 1.0");
    } else if (field_name_related(t_name, s_name)) {
        score = 0.9;
        lines.push_back("field_name_related(" + str_repr(t_name) + ", " + str_repr(s_name) + ") → 0.9");
    } else {
        score = 0.6;
    }

    const bool target_ends_id = ends_with(t_lower, "id");
    if (target_ends_id && (s_lower == "data" || s_lower == "id")) {
        score = 1.0;
        lines.emplace_back("target_ends_id + source_is_data/id → 1.0");
    }
    // Compares the whole source path, not its leaf, and case-sensitively. Only a top-level "data"
    // qualifies.
    if (source_field == "data" && target_ends_id) {
        score = 1.0;
        lines.emplace_back("source==data + target_ends_id → 1.0");
    }

    if (value_count == 1) {
        score = std::max(score, 0.8);
        lines.emplace_back("value_count==1 → max(cur, 0.8)");
    } else if (value_count > 3) {
        score = std::min(score, 0.5);
        lines.push_back(fmt::format("value_count=={}>3 → min(cur, 0.5)", value_count));
    }

    if (is_low_entropy(value)) {
        score = std::min(score, 0.3);
        lines.push_back("low_entropy_value(" + repr(value) + ") → min(cur, 0.3)");
    } else if (value.is_int() && !value.is_big_int() && value.as_int() > -100 && value.as_int() < 100) {
        score = std::min(score, 0.3);
        lines.push_back(fmt::format("short_int({}) → min(cur, 0.3)", value.as_int()));
    }

    // Any string that is not all digits, such as "abc123", counts for an id-named target.
    if (value.is_str() && !text::isdigit(value.as_str()) && target_ends_id) {
        score = std::min(score, 0.4);
        lines.emplace_back("str_value_for_id_field → min(cur, 0.4)");
    }

    const Value* s_method = field(source_call, "method");
    const Value* t_method = field(target_call, "method");
    if (s_method && s_method->is_str() && s_method->as_str() == "POST" && t_method && t_method->is_str() &&
        (t_method->as_str() == "DELETE" || t_method->as_str() == "PUT" || t_method->as_str() == "GET")) {
        const Value* t_path = field(target_call, "path");
        const Value* s_path = field(source_call, "path");
        // A missing or non-string path compares as the empty string.
        std::string tp = t_path && t_path->is_str() ? t_path->as_str() : std::string();
        std::string sp = s_path && s_path->is_str() ? s_path->as_str() : std::string();
        if (trevane::extract_resource_name(tp) == trevane::extract_resource_name(sp)) {
            score = std::max(score, 1.0);
            lines.emplace_back("same_resource POST→DELETE/PUT/GET → max(cur, 1.0)");
        }
    }

    if (same_business_cluster(str_or(field(target_call, "host")), str_or(field(source_call, "host")),
                              business_host)) {
        score = std::max(score, 0.7);
        lines.emplace_back("same_business_host_cluster → max(cur, 0.7)");
    }

    // Clamps to 1.0, since the max steps can only reach it.
    return {std::min(score, 1.0), std::move(lines)};
}

namespace {

// One request value to look up: where it came from, its field path text, and the value itself.
struct Target {
    const char* location;
    std::string field;
    Value value;
};

// Targets come in three groups: each query parameter, each flattened request-body leaf, and each
// all-decimal path segment. A path segment is indexed after leading and trailing slashes are
// trimmed, so "/users/42/orders/" yields path[1] = 42 unless 42 is trivial.
std::vector<Target> collect_targets(const Value& call) {
    std::vector<Target> targets;
    if (const Value* q = field(call, "query_params"); q && q->is_dict()) {
        for (const auto& [name, value] : q->as_dict())
            targets.push_back({"query_param", str(name), value});
    }
    if (const Value* body = field(call, "request_body"); body && body->is_dict()) {
        for (rundell::Leaf& leaf : rundell::flatten_json(*body))
            targets.push_back({"body_field", leaf.path_text(), std::move(leaf.value)});
    }
    if (const Value* p = field(call, "path"); p && p->is_str()) {
        std::string_view path = p->as_str();
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        std::size_t index = 0, start = 0;
        while (true) {
            std::size_t slash = path.find('/', start);
            // When no slash is left, npos as the length takes the rest of the path.
            std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (!piece.empty() && text::isdecimal(piece)) {
                Value text_piece{piece};
                // Triviality is judged on the segment's text, and the target then stores it as an
                // int.
                if (!rundell::is_trivial(text_piece)) {
                    try {
                        targets.push_back({"path_segment", fmt::format("path[{}]", index), py_int(piece)});
                    } catch (const ValueError&) {
                        // more digits than int() reads: no number, no target
                    }
                }
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
            ++index;
        }
    }
    return targets;
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace

// Each target is filtered, normalised to a key and looked up in the index. The link source is the
// latest earlier call that produced the value, and count is how many earlier occurrences (within
// the time window when one applies) gave it.
std::vector<Link> match_call_params(const Value& call, const MatchInput& in) {
    std::vector<Link> links;
    const double target_ts = timestamp_of(call);
    const Value* seq_v = field(call, "seq");
    const std::int64_t target_seq = seq_v ? coerce_int64(*seq_v) : 0;
    const Value* id_v = field(call, "id");
    const std::int64_t target_id = id_v ? coerce_int64(*id_v) : 0;
    // timestamp_of returns 0 for a missing or falsy timestamp, which turns the window off for this
    // call.
    const bool windowed = in.time_window_seconds > 0 && target_ts > 0;
    const ValueIndex::Impl& im = in.index.impl();

    for (Target& t : collect_targets(call)) {
        const Value& value = t.value;
        if (rundell::is_trivial(value)) continue;
        if (is_pagination_param(t.field, value)) continue;
        // A repeated query parameter (a list) or a map carries no single value.
        if (value.is_list() || value.is_dict() || value.is_tuple()) continue;

        KeyScratch scratch;
        Key key = key_normalized(value, scratch);
        std::optional<std::uint32_t> hit = im.find(key);
        // When the threshold is above 1, values seen at least that often are skipped. A slot
        // beyond in.freq counts as 0.
        if (in.freq_threshold > 1.0 && hit) {
            std::int64_t f = *hit < in.freq.size() ? in.freq[*hit] : 0;
            if (static_cast<double>(f) >= in.freq_threshold) continue;
        }
        if ((!hit || in.index.occurrences(*hit).empty()) && !value.is_str()) {
            // A number that missed may still meet its printed form (NaN meets "nan").
            Value printed(str(value));
            KeyScratch alt_scratch;
            Key alt = key_normalized(printed, alt_scratch);
            // A printed form that normalises to the same key would miss again, so the hit is
            // dropped. A falsy printed key, such as 0 or an empty string, is also not looked up.
            if (key_truthy(alt) && !KeyEq()(alt, key)) hit = im.find(alt);
            else hit.reset();
        }
        if (!hit) continue;

        const std::uint32_t slot = *hit;
        std::span<const ValueIndex::Occurrence> occs = in.index.occurrences(slot);
        auto seq_of = [&](const ValueIndex::Occurrence& o) { return im.stamps[o.stamp].call_seq; };
        auto ts_of = [&](const ValueIndex::Occurrence& o) { return im.stamps[o.stamp].call_ts; };

        std::size_t count = 0;
        const ValueIndex::Occurrence* source = nullptr;
        // Fast path, used when the slot's occurrences are sorted by seq (and by time when
        // windowed). end is the first occurrence not before the target. begin skips those older
        // than the window. For example, with window 60, target_ts 1000 and times 900, 950 and 990,
        // begin lands on 950 and count is 2.
        if (im.seq_sorted(slot) && (!windowed || im.ts_sorted(slot))) {
            auto end = std::partition_point(occs.begin(), occs.end(),
                                            [&](const auto& o) { return seq_of(o) < target_seq; });
            auto begin = occs.begin();
            if (windowed)
                begin = std::partition_point(occs.begin(), end, [&](const auto& o) {
                    return !(target_ts - ts_of(o) <= in.time_window_seconds);
                });
            if (begin == end) continue;
            count = static_cast<std::size_t>(end - begin);
            const std::int64_t last = seq_of(*(end - 1));
            // Picks the first occurrence that has the latest earlier seq. The slow loop below
            // picks the same one by keeping only strictly greater seqs.
            source = &*std::partition_point(begin, end, [&](const auto& o) { return seq_of(o) < last; });
        } else {
            for (const auto& o : occs) {
                if (seq_of(o) >= target_seq) continue;
                if (windowed && !(target_ts - ts_of(o) <= in.time_window_seconds)) continue;
                ++count;
                if (!source || seq_of(o) > seq_of(*source)) source = &o;
            }
            if (!source) continue;
        }

        // The source call comes from the source_call callback when one is given, else from
        // call_map. Failing both, an empty dict makes every field lookup in compute_confidence
        // miss.
        const ValueIndex::Stamp& st = im.stamps[source->stamp];
        Value built;
        const Value* source_ptr = &empty_call();
        if (in.source_call) {
            built = in.source_call(st.call_id);
            source_ptr = &built;
        } else if (auto sc = in.call_map.find(st.call_id); sc != in.call_map.end() && sc->second) {
            source_ptr = sc->second;
        }
        const Value& source_call = *source_ptr;
        std::string source_field = in.index.json_path(*source);
        auto [score, lines] = compute_confidence(t.field, source_field, value, static_cast<std::int64_t>(count), call,
                                                 source_call, in.business_host);
        Link link;
        link.target_call_id = target_id;
        link.source_call_id = st.call_id;
        link.target_location = t.location;
        link.target_field = std::move(t.field);
        link.source_field = std::move(source_field);
        link.matched_value = std::move(t.value);
        // The score is rounded to two decimals only here, after all rules have run.
        link.confidence = round2(score);
        if (in.explain) link.explain = std::move(lines);
        links.push_back(std::move(link));
    }
    return links;
}

}  // namespace zorvat::frandle
