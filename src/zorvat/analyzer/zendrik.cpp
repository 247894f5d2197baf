#include "zorvat/analyzer/zendrik.hpp"

#include "zorvat/base/errors.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace zorvat::zendrik {

namespace {

constexpr double kShareThreshold = 0.7;

const Dict& call_dict(const Value& call) {
    if (!call.is_dict()) throw TypeError("'" + type_name(call) + "' object has no attribute 'get'");
    return call.as_dict();
}

// int(x) of a finite float, exact at any size.
Value float_to_int(double d) {
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(d);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return Value(static_cast<std::int64_t>(t));
    return Value::integer_from_text(fmt::format("{:.0f}", t));
}

bool share_passes(std::size_t count, std::size_t total) {
    return !(static_cast<double>(count) / static_cast<double>(total) < kShareThreshold);
}

// Hash adaptor so typed code values count together exactly when Python's
// equality says so (an int never equals a str).
struct PyHash {
    std::size_t operator()(const Value& v) const { return py_hash(v); }
};
struct PyEq {
    bool operator()(const Value& a, const Value& b) const { return py_equal(a, b); }
};

}  // namespace

bool is_dict_body(const Value& body) { return body.is_dict() && !body.as_dict().empty(); }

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
    if (status.is_big_int()) return false;
    std::int64_t n = status.as_int();
    return n >= 200 && n < 300;
}

std::vector<std::size_t> successful_call_indices(const List& calls) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Dict& call = call_dict(calls[i]);
        if (!is_successful_status(call.find("status_code"))) continue;
        const Value* body = call.find("response_body");
        if (body && is_dict_body(*body)) out.push_back(i);
    }
    return out;
}

std::vector<const Value*> successful_json_bodies(const List& calls) {
    std::vector<const Value*> out;
    for (std::size_t i : successful_call_indices(calls)) out.push_back(calls[i].as_dict().find("response_body"));
    return out;
}

std::optional<std::pair<std::string, Value>> pick_best_code_key(const std::vector<const Value*>& bodies) {
    const std::size_t n = bodies.size();
    if (n == 0) return std::nullopt;
    std::optional<std::pair<std::string, Value>> best;
    std::size_t best_count = 0;
    for (std::string_view key : CODE_KEY_CANDIDATES) {
        std::size_t present = 0;
        std::vector<const Value*> typed;
        for (const Value* body : bodies) {
            const Value* v = body->as_dict().find(key);
            if (!v) continue;
            ++present;
            if (v->is_int() || v->is_str()) typed.push_back(v);
        }
        if (!share_passes(present, n) || !share_passes(typed.size(), n)) continue;
        // The most frequent typed value; on equal counts the first seen.
        std::unordered_map<Value, std::size_t, PyHash, PyEq> counts;
        std::vector<const Value*> order;
        for (const Value* v : typed) {
            auto [it, inserted] = counts.try_emplace(*v, 0);
            if (inserted) order.push_back(v);
            ++it->second;
        }
        const Value* top = nullptr;
        std::size_t top_count = 0;
        for (const Value* v : order) {
            std::size_t c = counts.find(*v)->second;
            if (c > top_count) top = v, top_count = c;
        }
        if (!share_passes(top_count, n)) continue;
        if (!best || top_count > best_count) {
            best = std::make_pair(std::string(key), *top);
            best_count = top_count;
        }
    }
    return best;
}

std::string pick_data_path(const std::vector<const Value*>& bodies) {
    std::array<std::size_t, DATA_KEY_CANDIDATES.size()> points{};
    std::array<std::size_t, DATA_KEY_CANDIDATES.size()> first{};
    std::size_t total = 0;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k) {
            if (!bodies[b]->as_dict().contains(DATA_KEY_CANDIDATES[k])) continue;
            if (points[k]++ == 0) first[k] = b;
            ++total;
            break;
        }
    }
    if (total == 0) return "data";
    std::size_t best = DATA_KEY_CANDIDATES.size();
    for (std::size_t k = 0; k < DATA_KEY_CANDIDATES.size(); ++k) {
        if (points[k] == 0) continue;
        if (best == DATA_KEY_CANDIDATES.size() || points[k] > points[best] ||
            (points[k] == points[best] && first[k] < first[best]))
            best = k;
    }
    return std::string(DATA_KEY_CANDIDATES[best]);
}

std::string pick_token_path(const std::vector<const Value*>& bodies, std::string_view data_path) {
    auto first_token_key = [](const Dict& d) -> std::optional<std::string_view> {
        for (std::string_view k : TOKEN_KEY_CANDIDATES)
            if (d.contains(k)) return k;
        return std::nullopt;
    };
    for (const Value* body : bodies) {
        if (!body->is_dict()) continue;
        const Value* inner = data_path.empty() ? body : body->as_dict().find(data_path);
        if (inner && inner->is_dict()) {
            if (auto k = first_token_key(inner->as_dict())) {
                if (data_path.empty()) return std::string(*k);
                return std::string(data_path) + "." + std::string(*k);
            }
        }
        if (auto k = first_token_key(body->as_dict())) return std::string(*k);
    }
    return "data.accessToken";
}

Dict infer_response_contract_from_bodies(const std::vector<const Value*>& bodies) {
    Dict contract;
    auto picked = pick_best_code_key(bodies);
    if (!picked) {
        contract.set("success", Value(Dict{{"type", "http_status"}, {"success_value", 200}}));
        contract.set("data_path", "");
        contract.set("token_path", pick_token_path(bodies, ""));
        return contract;
    }
    std::string data_path = pick_data_path(bodies);
    contract.set("success", Value(Dict{{"type", "business_code"},
                                       {"code_path", picked->first},
                                       {"success_value", picked->second}}));
    contract.set("data_path", data_path);
    contract.set("token_path", pick_token_path(bodies, data_path));
    return contract;
}

Dict infer_response_contract(const List& calls) {
    return infer_response_contract_from_bodies(successful_json_bodies(calls));
}

Value contract_view(const Value& response_body) {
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
            node = node->as_dict().find(std::string_view(part));
        }
        if (!node || !node->is_dict()) continue;
        groups[{str_or(call.find("method")), str_or(call.find("path"))}].push_back(&node->as_dict());
    }

    const std::string prefix = data_path.empty() ? std::string() : std::string(data_path) + ".";
    std::set<std::string> fields;
    for (const auto& [key, samples] : groups) {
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
