#include "zorvat/base/secrets.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"

#include <array>
#include <string>
#include <vector>

namespace zorvat::secrets {

namespace {

std::string ascii_lower(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& parts) {
    for (std::string_view p : parts)
        if (lower.find(p) != std::string_view::npos) return true;
    return false;
}

constexpr std::array<std::string_view, 7> kHeaderParts = {"token", "secret", "api-key", "apikey",
                                                          "session", "cookie", "auth"};
constexpr std::array<std::string_view, 6> kFieldParts = {"password", "passwd", "pwd",
                                                         "secret", "token",  "credential"};
// Two-word names, looked for with the separators between words left out
// (api_key, apiKey, "api key", private-key).
constexpr std::array<std::string_view, 2> kJoinedParts = {"apikey", "privatekey"};

bool is_seq(const Value& v) { return v.is_list() || v.is_tuple(); }


// Every leaf of a value under a secret name. Iterative: the depth comes from recorded data.
bool mask_all(Value& root) {
    bool changed = false;
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* v = stack.back();
        stack.pop_back();
        if (v->is_dict()) {
            Dict& d = v->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) stack.push_back(&d.value_at(i));
        } else if (is_seq(*v)) {
            for (Value& item : v->as_list_mut()) stack.push_back(&item);
        } else if (worth_masking(*v)) {
            *v = Value(std::string(kMasked));
            changed = true;
        }
    }
    return changed;
}

// A header or query value: each element of a list is masked on its own.
Value masked_item(const Value& v) {
    if (is_seq(v)) {
        List out;
        out.reserve(v.as_list().size());
        for (const Value& item : v.as_list()) out.push_back(masked_item(item));
        return v.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    return worth_masking(v) ? Value(std::string(kMasked)) : v;
}

// A map, or a list of (name, value) pairs, with the values of names that
// `secret` accepts masked; anything else as it is.
template <class Rule>
Value masked_pairs_value(const Value& pairs, Rule secret) {
    if (pairs.is_dict()) {
        Dict out;
        out.reserve(pairs.as_dict().size());
        for (const auto& [k, v] : pairs.as_dict()) out.set(k, secret(str(k)) ? masked_item(v) : v);
        return Value(std::move(out));
    }
    if (is_seq(pairs)) {
        List out;
        out.reserve(pairs.as_list().size());
        for (const Value& item : pairs.as_list()) {
            if (is_seq(item) && item.as_list().size() == 2 && secret(str(item.as_list()[0]))) {
                List pair{item.as_list()[0], masked_item(item.as_list()[1])};
                out.push_back(item.is_tuple() ? Value::tuple(std::move(pair)) : Value(std::move(pair)));
            } else {
                out.push_back(item);
            }
        }
        return pairs.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    return pairs;
}

}  // namespace

namespace {

// is_secret_field of a name already lower-cased: the recorder asks it for
// every header of every call, so the name is lower-cased once.
bool secret_field_lower(const std::string& lower) {
    if (contains_any(lower, kFieldParts)) return true;
    if (lower.find_first_of("-_. ") == std::string::npos) return contains_any(lower, kJoinedParts);
    std::string joined;
    joined.reserve(lower.size());
    for (char c : lower)
        if (c != '-' && c != '_' && c != '.' && c != ' ') joined.push_back(c);
    return contains_any(joined, kJoinedParts);
}

}  // namespace

bool is_secret_field(std::string_view name) { return secret_field_lower(ascii_lower(name)); }

bool is_secret_header(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return contains_any(lower, kHeaderParts) || secret_field_lower(lower);
}

bool worth_masking(const Value& v) {
    if (v.is_none() || v.is_bool()) return false;
    if (v.is_str()) return !v.as_str().empty() && v.as_str() != kMasked;
    return true;
}

bool mask_fields(Value& root) {
    bool changed = false;
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* v = stack.back();
        stack.pop_back();
        if (v->is_dict()) {
            Dict& d = v->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) {
                Value& slot = d.value_at(i);
                if (is_secret_field(str(d.items()[i].first))) changed = mask_all(slot) || changed;
                else if (slot.is_dict() || is_seq(slot)) stack.push_back(&slot);
            }
        } else if (is_seq(*v)) {
            for (Value& item : v->as_list_mut())
                if (item.is_dict() || is_seq(item)) stack.push_back(&item);
        }
    }
    return changed;
}

std::string mask_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = text.find('&', start);
        std::string_view piece =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() && is_secret_field(piece.substr(0, eq))) {
            out.append(piece.substr(0, eq + 1));
            out.append(kMasked);
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

std::string mask_body_text(std::string_view text) {
    Value parsed;
    try {
        parsed = json::loads(text);
    } catch (const Error&) {
        return mask_pairs(text);
    }
    if (!mask_fields(parsed)) return std::string(text);
    json::DumpOptions o;
    o.ensure_ascii = false;
    o.default_str = true;
    return json::dumps(parsed, o);
}

Value masked_query(const Value& query) {
    if (query.is_str()) return Value(mask_pairs(query.as_str()));
    return masked_pairs_value(query, [](std::string_view n) { return is_secret_field(n); });
}

Value masked_headers(const Value& headers) {
    return masked_pairs_value(headers, [](std::string_view n) { return is_secret_header(n); });
}

Value masked_call(const Value& call) {
    if (!call.is_dict()) return call;
    Value out = call;
    Dict& d = out.as_dict_mut();
    for (const char* key : {"request_headers", "response_headers"})
        if (Value* v = d.find_mut(key)) *v = masked_headers(*v);
    if (Value* v = d.find_mut("query_params")) *v = masked_query(*v);
    for (const char* key : {"request_body", "response_body"})
        if (Value* v = d.find_mut(key)) {
            if (v->is_str()) *v = Value(mask_body_text(v->as_str()));
            else mask_fields(*v);
        }
    for (const char* key : {"request_body_text", "response_body_text"})
        if (Value* v = d.find_mut(key); v && v->is_str() && !v->as_str().empty())
            *v = Value(mask_body_text(v->as_str()));
    return out;
}

}  // namespace zorvat::secrets
