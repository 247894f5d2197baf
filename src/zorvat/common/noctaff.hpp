// Host and path classification of recorded traffic: foreign-service hosts,
// identity endpoints, authentication servers, the business score of one call,
// and the primary (business) base URL of a recording.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include <string_view>
#include <vector>

namespace zorvat::noctaff {

// The marker tables, in their scanning order.
const std::vector<std::string>& third_party_host_markers();
const std::vector<std::string>& business_path_keywords();
const std::vector<std::string>& auth_path_markers();
const std::vector<std::string>& auth_host_name_markers();

// An empty text stands for a missing (none) host or path: all give false.
bool is_probable_third_party_host(std::string_view host);
bool is_auth_only_path(std::string_view path);
bool looks_like_auth_host(std::string_view host);

// `call` is a dict (a RecordedCall or any subset of its keys); TypeError
// otherwise. ValueError when `status_code` is text that holds no integer.
std::int64_t score_business_call(const Value& call);

// `calls` in recording order, each a dict. Empty text for an empty list.
std::string infer_primary_base_url(const List& calls);

// infer_primary_base_url for a caller that sees the calls one at a time (the
// recorder): per-host counts kept as the calls come, so each call costs the
// same however many came before.
class BaseUrlTally {
public:
    void add(const Value& call);  // TypeError unless a dict
    std::string primary() const;  // infer_primary_base_url of every call added
private:
    struct HostStat {
        std::string host;
        std::string scheme;  // of the host's first call
        std::int64_t freq = 0, score = 0, business = 0;
    };
    std::vector<HostStat> stats_;  // first-seen order
    std::unordered_map<std::string, std::size_t> index_;
    bool any_ = false;
    std::string first_scheme_, first_host_;  // raw texts of the first call, for a list without hosts
};

// The host written when no call of a recording has one.
inline constexpr std::string_view kLoopbackHost = "localhost";

}  // namespace zorvat::noctaff
