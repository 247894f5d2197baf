/*
 * Infers a response contract from recorded calls: which member carries a business success code and
 * what its success value is, where the payload data sits, and where a login token appears.
 * ContractTally collects this from the map bodies of 2xx calls. For each code key candidate it
 * counts how often the key is present and typed and which values it takes. For each body it notes
 * the first data key candidate present, and it keeps the first token path found for each possible
 * data path. Tallies can be merged in feed order. result() turns the counts into the contract,
 * falling back to an HTTP status rule when no code member reaches the 70% share. The free pick_*
 * helpers run a fresh tally over the given bodies, while contract_view and
 * suggest_assertion_fields derive a shape view and stable scalar fields.
 */
#include "zorvat/analyzer/zendrik.hpp"

#include "zorvat/base/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace zorvat::zendrik {

namespace {

// A count passes the share at 70% or more of the bodies: 7 of 10 passes, 6 of 10 does not.
constexpr double kShareThreshold = 0.7;
// Where the token is looked for when no response shows one.
constexpr std::string_view kDefaultTokenPath = "data.accessToken";

// Every call read here must be a map; any other kind raises TypeError with attribute-error
// wording.
const Dict& call_dict(const Value& call) {
    if (!call.is_dict()) throw TypeError("'" + type_name(call) + "' object has no attribute 'get'");
    return call.as_dict();
}

// int(x) of a finite float, exact at any size.
Value float_to_int(double d) {
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(d);
    // Inside the int64 range (−2^63 inclusive to 2^63 exclusive) the value is cast directly.
    // Beyond it, the truncated float is formatted with no decimals and parsed as a big integer.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return Value(static_cast<std::int64_t>(t));
    return Value::integer_from_text(fmt::format("{:.0f}", t));
}

bool share_passes(std::size_t count, std::size_t total) {
    // This is written as "not below the threshold" so that exactly 70% passes. best_code returns
    // early when there are no bodies, so total is never zero here.
    return !(static_cast<double>(count) / static_cast<double>(total) < kShareThreshold);
}

}  // namespace

bool is_dict_body(const Value& body) { return body.is_dict() && !body.as_dict().empty(); }

// A missing or falsy status gives 0. A bool gives 1 or 0, and a float is truncated, so 200.9 gives
// 200. A string such as "201" is parsed by py_int, which may throw. Any other kind raises
// TypeError.
Value status_as_int(const Value* status_code) {
    if (!status_code || !truthy(*status_code)) return Value(0);
    const Value& s = *status_code;
    switch (s.kind()) {
    case Value::Kind::Bool: return Value(s.as_bool() ? 1 : 0);
    case Value::Kind::Int: return s;
    case Value::Kind::Float: return float_to_int(s.as_float());
    case Value::Kind::Str:
    case Value::Kind::Bytes: return py_int(s.as_str());
    default:
        throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                        type_name(s) + "'");
    }
}

bool is_successful_status(const Value* status_code) {
    Value status = status_as_int(status_code);
    // A status too big for int64 can never be 2xx.
    if (status.is_big_int()) return false;
    std::int64_t n = status.as_int();
    return n >= 200 && n < 300;
}

namespace {

// The body of a 2xx call when it is a non-empty map, else null; TypeError
// unless the call is a map.
const Value* successful_json_body(const Value& call) {
    const Dict& c = call_dict(call);
    if (!is_successful_status(c.find("status_code"))) return nullptr;
    const Value* body = c.find("response_body");
    return body && is_dict_body(*body) ? body : nullptr;
}

}  // namespace

// These are the indices of calls with a 2xx status and a non-empty map body. A non-map call throws
// instead of being skipped.
std::vector<std::size_t> successful_call_indices(const List& calls) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (successful_json_body(calls[i])) out.push_back(i);
    return out;
}

std::vector<const Value*> successful_json_bodies(const List& calls) {
    std::vector<const Value*> out;
    // Each index came from successful_call_indices, so the call is a map and holds a map
    // response_body.
    for (std::size_t i : successful_call_indices(calls)) out.push_back(calls[i].as_dict().find("response_body"));
    return out;
}

namespace {

std::optional<std::string_view> first_token_key(const Dict& d) {
    // The candidates are tried in TOKEN_KEY_CANDIDATES order, not in the body's key order.
    for (std::string_view k : TOKEN_KEY_CANDIDATES)
        if (d.contains(k)) return k;
    return std::nullopt;
}

// The token path one map body shows under `data_path` (a token member of the
// map there first, then one of the body itself); `body_key` is the body's own
// first token member.
std::optional<std::string> token_in(const Dict& body, std::string_view data_path,
                                    std::optional<std::string_view> body_key) {
    // An empty data_path skips the nested lookup. With data_path "data" and a map under "data"
    // holding candidate K, the result is "data.K". Without that, the body's own first candidate is
    // used, and with neither the result is nullopt.
    const Value* inner = data_path.empty() ? nullptr : body.find(data_path);
    if (inner && inner->is_dict()) {
        if (auto k = first_token_key(inner->as_dict())) return std::string(data_path) + "." + std::string(*k);
    }
    if (body_key) return std::string(*body_key);
    return std::nullopt;
}

ContractTally tally_of(const std::vector<const Value*>& bodies) {
    ContractTally tally;
    for (const Value* body : bodies) tally.add_body(*body);
    return tally;
}

}  // namespace

std::optional<std::pair<std::string, Value>> pick_best_code_key(const std::vector<const Value*>& bodies) {
    return tally_of(bodies).best_code();
}

std::string pick_data_path(const std::vector<const Value*>& bodies) {
    return tally_of(bodies).data_path();
}

std::string pick_token_path(const std::vector<const Value*>& bodies, std::string_view data_path) {
    // The first body in order that yields a path wins, and non-map bodies are skipped. The nested
    // lookup is tried before the body's own key for each body.
    for (const Value* body : bodies) {
        if (!body->is_dict()) continue;
        const Dict& d = body->as_dict();
        if (auto path = token_in(d, data_path, first_token_key(d))) return *path;
    }
    return std::string(kDefaultTokenPath);
}

Dict infer_response_contract_from_bodies(const std::vector<const Value*>& bodies) {
    return tally_of(bodies).result();
}

void ContractTally::add(const Value& call) {
    // Only bodies of 2xx calls that are non-empty maps are counted; a non-map call throws.
    if (const Value* body = successful_json_body(call)) add_body(*body);
}

void ContractTally::add_body(const Value& body) {
    // add_body requires a map body. index is the body's position in feed order and is used for
    // first-seen tie-breaks.
    const Dict& d = body.as_dict();
    const std::size_t index = bodies_++;

    // present counts any value under the key; typed counts only int or string values. Each typed
    // value records its count and its first-seen rank (the map's size when it was inserted), which
    // settles ties in best_code.
    for (std::size_t k = 0; k < CODE_KEY_CANDIDATES.size(); ++k) {
        const Value* v = d.find(CODE_KEY_CANDIDATES[k]);
        if (!v) continue;
        CodeMember& m = code_[k];
        ++m.present;
        if (!(v->is_int() || v->is_str())) continue;
        ++m.typed;
        auto [it, inserted] = m.values.try_emplace(*v, Seen{0, m.values.size()});
        ++it->second.count;
    }

    // Each body counts for only the first data key candidate it holds, in DATA_KEY_CANDIDATES
    // order, and data_first_ keeps the body index of that key's first hit.
    for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k) {
        if (!d.contains(DATA_KEY_CANDIDATES[k])) continue;
        if (data_points_[k]++ == 0) data_first_[k] = index;
        ++data_total_;
        break;
    }

    std::optional<std::string_view> body_key;
    bool looked = false;
    // Slot 0 is for no data path, and slot k+1 is for DATA_KEY_CANDIDATES[k]. Each slot is filled
    // once, by the first body yielding a path, and is never overwritten. body_key is computed at
    // most once per body, and only while some slot is still empty.
    for (std::size_t slot = 0; slot < token_.size(); ++slot) {
        if (token_[slot]) continue;
        if (!looked) body_key = first_token_key(d), looked = true;
        token_[slot] = token_in(d, slot == 0 ? std::string_view() : DATA_KEY_CANDIDATES[slot - 1], body_key);
    }
}

std::optional<std::pair<std::string, Value>> ContractTally::best_code() const {
    if (bodies_ == 0) return std::nullopt;
    std::optional<std::pair<std::string, Value>> best;
    std::size_t best_count = 0;
    for (std::size_t k = 0; k < CODE_KEY_CANDIDATES.size(); ++k) {
        const CodeMember& m = code_[k];
        // A candidate needs its presence, its typed values and its top value each at 70% or more
        // of all bodies.
        if (!share_passes(m.present, bodies_) || !share_passes(m.typed, bodies_)) continue;
        // The most frequent typed value; on equal counts the first seen.
        const std::pair<const Value, Seen>* top = nullptr;
        for (const auto& entry : m.values) {
            if (!top || entry.second.count > top->second.count ||
                (entry.second.count == top->second.count && entry.second.first < top->second.first))
                top = &entry;
        }
        if (!top || !share_passes(top->second.count, bodies_)) continue;
        // Only a strictly higher top count replaces the best, so on equal counts the earlier
        // candidate in CODE_KEY_CANDIDATES stays. For example, with 10 bodies and "code" 0 in 8 of
        // them, the rule is "code" = 0.
        if (!best || top->second.count > best_count) {
            best = std::make_pair(std::string(CODE_KEY_CANDIDATES[k]), top->first);
            best_count = top->second.count;
        }
    }
    return best;
}

std::string ContractTally::data_path() const {
    // No body held any data key, which gives the default "data". Otherwise the key with the most
    // hits wins, and ties go to the key first seen in an earlier body.
    if (data_total_ == 0) return "data";
    std::size_t best = DATA_KEY_CANDIDATES.size();
    for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k) {
        if (data_points_[k] == 0) continue;
        if (best == DATA_KEY_CANDIDATES.size() || data_points_[k] > data_points_[best] ||
            (data_points_[k] == data_points_[best] && data_first_[k] < data_first_[best]))
            best = k;
    }
    return std::string(DATA_KEY_CANDIDATES[best]);
}

std::string ContractTally::token_path(std::string_view data_path) const {
    std::size_t slot = 0;
    if (!data_path.empty()) {
        // A data path that is not one of the candidates keeps slot 0, the token lookup on the body
        // itself. An unset slot gives kDefaultTokenPath.
        for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k)
            if (DATA_KEY_CANDIDATES[k] == data_path) slot = k + 1;
    }
    return token_[slot] ? *token_[slot] : std::string(kDefaultTokenPath);
}

// Treats the other tally's bodies as coming after this tally's. bodies_ grows last because
// data_first_ is offset by the old bodies_. Token slots already set here are kept.
void ContractTally::merge(const ContractTally& other) {
    for (std::size_t k = 0; k < CODE_KEY_CANDIDATES.size(); ++k) {
        CodeMember& m = code_[k];
        const CodeMember& o = other.code_[k];
        m.present += o.present;
        m.typed += o.typed;
        // The other's values in the order it first saw them, so ties keep
        // the order of a tally fed every body in turn.
        std::vector<const std::pair<const Value, Seen>*> order;
        for (const auto& entry : o.values) order.push_back(&entry);
        std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.first < b->second.first; });
        for (const auto* entry : order) {
            auto [it, inserted] = m.values.try_emplace(entry->first, Seen{0, m.values.size()});
            it->second.count += entry->second.count;
        }
    }
    for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k) {
        if (other.data_points_[k] == 0) continue;
        if (data_points_[k] == 0) data_first_[k] = bodies_ + other.data_first_[k];
        data_points_[k] += other.data_points_[k];
    }
    data_total_ += other.data_total_;
    for (std::size_t slot = 0; slot < token_.size(); ++slot)
        if (!token_[slot]) token_[slot] = other.token_[slot];
    bodies_ += other.bodies_;
}

Dict ContractTally::result() const { return result_with_tokens(*this); }

// Counts come from this tally and token paths from `tokens`, so a caller can take token paths from
// another tally. With no passing code member the rule is http_status 200 with an empty data_path,
// and the token comes from slot 0.
Dict ContractTally::result_with_tokens(const ContractTally& tokens) const {
    Dict contract;
    auto picked = best_code();
    if (!picked) {
        contract.set("success", Value(Dict{{"type", "http_status"}, {"success_value", 200}}));
        contract.set("data_path", "");
        contract.set("token_path", tokens.token_path(""));
        return contract;
    }
    std::string path = data_path();
    contract.set("success", Value(Dict{{"type", "business_code"},
                                       {"code_path", picked->first},
                                       {"success_value", picked->second}}));
    contract.set("data_path", path);
    contract.set("token_path", tokens.token_path(path));
    return contract;
}

Dict infer_response_contract(const List& calls) {
    ContractTally tally;
    for (const Value& call : calls) tally.add(call);
    return tally.result();
}

Value contract_view(const Value& response_body) {
    // A list body gives an empty list and any other non-map body is returned as it is. Example:
    // {"code":0,"data":{"id":5},"items":[1]} gives {"code":0,"data":{"id":None},"items":[]}.
    if (response_body.is_list()) return Value(List{});
    if (!response_body.is_dict()) return response_body;
    const Dict& body = response_body.as_dict();
    Dict out;
    out.reserve(body.size());
    for (const auto& [key, value] : body) {
        if (value.is_dict()) {
            Dict names;
            names.reserve(value.as_dict().size());
            for (const auto& item : value.as_dict()) names.set(item.first, Value());
            out.set(key, Value(std::move(names)));
        } else if (value.is_list()) {
            out.set(key, Value(List{}));
        } else {
            out.set(key, value);
        }
    }
    return Value(std::move(out));
}

std::vector<std::string> suggest_assertion_fields(const List& calls, std::string_view data_path) {
    std::vector<std::string> parts;
    if (!data_path.empty()) {
        std::size_t start = 0;
        while (true) {
            std::size_t dot = data_path.find('.', start);
            // The path is split on dots, so "a.b" gives ["a","b"] and "a..b" gives an empty middle
            // part. The npos count on the last part takes the rest of the string.
            parts.emplace_back(data_path.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }

    std::map<std::pair<std::string, std::string>, std::vector<const Dict*>> groups;
    for (const Value& item : calls) {
        const Dict& call = call_dict(item);
        if (!is_successful_status(call.find("status_code"))) continue;
        const Value* node = call.find("response_body");
        if (!node || !is_dict_body(*node)) continue;
        for (const std::string& part : parts) {
            if (!node || !node->is_dict()) {
                node = nullptr;
                break;
            }
            // Each call descends its 2xx map body along the parts; a non-map step drops the call.
            node = node->as_dict().find(std::string_view(part));
        }
        if (!node || !node->is_dict()) continue;
        // Nodes are grouped by method and path, and str_or reads a missing one as its fallback
        // text.
        groups[{str_or(call.find("method")), str_or(call.find("path"))}].push_back(&node->as_dict());
    }

    const std::string prefix = data_path.empty() ? std::string() : std::string(data_path) + ".";
    std::set<std::string> fields;
    for (const auto& [key, samples] : groups) {
        // A field needs at least two samples of the same method and path. Only names in the first
        // sample are tried, and every sample must hold a non-empty string or a number for that
        // name. The results are deduplicated, sorted, and prefixed with data_path and a dot.
        if (samples.size() < 2) continue;
        for (const auto& [name, first_value] : *samples.front()) {
            (void)first_value;
            bool qualifies = true;
            for (const Dict* sample : samples) {
                const Value* v = sample->find(name);
                if (!v || !((v->is_str() && !v->as_str().empty()) || v->is_int() || v->is_float())) {
                    qualifies = false;
                    break;
                }
            }
            if (qualifies) fields.insert(prefix + str(name));
        }
    }
    return {fields.begin(), fields.end()};
}

}  // namespace zorvat::zendrik
