// How a recorded API marks success (business code member and value, or the HTTP
// status), where its payload and login token sit, and which response fields are
// stable enough to assert on. Pure functions of the calls their callers hand in.
#pragma once

#include "zorvat/base/value.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::zendrik {

// Priority order of the envelope members looked for.
inline constexpr std::array<std::string_view, 9> CODE_KEY_CANDIDATES = {
    "code", "status", "errno", "errcode", "ret", "resultCode", "result_code", "statusCode", "status_code"};
inline constexpr std::array<std::string_view, 4> DATA_KEY_CANDIDATES = {"data", "result", "payload", "content"};
inline constexpr std::array<std::string_view, 6> TOKEN_KEY_CANDIDATES = {
    "accessToken", "access_token", "token", "jwt", "idToken", "id_token"};

// A map with at least one entry.
bool is_dict_body(const Value& body);

// int(call["status_code"] or 0), with int()'s errors: ValueError for text that
// is no integer, TypeError for a container.
Value status_as_int(const Value* status_code);
bool is_successful_status(const Value* status_code);

// Positions (in `calls`) of the calls with a 2xx status and a non-empty map
// response body. Every element of `calls` must be a map (TypeError otherwise).
std::vector<std::size_t> successful_call_indices(const List& calls);
// Their response bodies, in call order (pointers into `calls`).
std::vector<const Value*> successful_json_bodies(const List& calls);

// (code key, success value) of the envelope, or nullopt when no member is
// present, typed and uniform in at least 70% of the bodies.
std::optional<std::pair<std::string, Value>> pick_best_code_key(const std::vector<const Value*>& bodies);
std::string pick_data_path(const std::vector<const Value*>& bodies);
std::string pick_token_path(const std::vector<const Value*>& bodies, std::string_view data_path);

// The ResponseContract map: success {type, code_path, success_value}, data_path, token_path.
Dict infer_response_contract(const List& calls);
// The part of a response body that infer_response_contract reads: a map's
// top-level members, with a nested map reduced to its member names (values
// None) and a nested list to an empty list; any other body as an empty list
// when a list, else as it is. The contract of calls holding these views is
// that of the calls themselves, so a reader of a long session keeps no more.
Value contract_view(const Value& response_body);
Dict infer_response_contract_from_bodies(const std::vector<const Value*>& bodies);

// infer_response_contract fed one call at a time: it keeps counts per envelope
// member and the first token member per possible data path, never the calls,
// so a long session can be read call by call and each call dropped after add.
class ContractTally {
public:
    // TypeError unless a map, as infer_response_contract; a call that is not a
    // 2xx one with a non-empty map body counts for nothing.
    void add(const Value& call);
    // One body of such a call (a non-empty map).
    void add_body(const Value& body);
    Dict result() const;
    // The result with its token path read from `tokens` (the login answers
    // hand out the token, the other answers set the success rule).
    Dict result_with_tokens(const ContractTally& tokens) const;
    // Takes in the bodies `other` counted, as if they were added after this one's.
    void merge(const ContractTally& other);
    std::size_t bodies() const { return bodies_; }
    // The pieces of the result: (code member, success value) or nullopt, the data path.
    std::optional<std::pair<std::string, Value>> best_code() const;
    std::string data_path() const;

private:
    // Hash and equality of Python's dict keys, so typed code values count
    // together exactly when Python's equality says so (an int never equals a str).
    struct PyHash {
        std::size_t operator()(const Value& v) const { return py_hash(v); }
    };
    struct PyEq {
        bool operator()(const Value& a, const Value& b) const { return py_equal(a, b); }
    };
    struct Seen {
        std::size_t count = 0;
        std::size_t first = 0;  // order of first sight, for ties
    };
    struct CodeMember {
        std::size_t present = 0;
        std::size_t typed = 0;
        std::unordered_map<Value, Seen, PyHash, PyEq> values;  // the typed values as first seen
    };
    std::string token_path(std::string_view data_path) const;

    std::size_t bodies_ = 0;
    std::array<CodeMember, CODE_KEY_CANDIDATES.size()> code_;
    std::array<std::size_t, DATA_KEY_CANDIDATES.size()> data_points_{};
    std::array<std::size_t, DATA_KEY_CANDIDATES.size()> data_first_{};
    std::size_t data_total_ = 0;
    // The token member found first under each data path the contract can
    // take: the body itself, then each data candidate in order.
    std::array<std::optional<std::string>, 1 + DATA_KEY_CANDIDATES.size()> token_;
};

// Dotted paths under `data_path` of the members that hold a non-empty scalar in
// every successful response of an endpoint recorded at least twice; sorted.
std::vector<std::string> suggest_assertion_fields(const List& calls, std::string_view data_path);

}  // namespace zorvat::zendrik
