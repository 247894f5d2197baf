// Reads of the recordings store used by the login detection: one connection per
// operation, released before the calls are examined.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvat::tessurm {

struct SessionData {
    Value session;  // SessionRow dict, None when the session row is missing
    List calls;     // RecordedCall dicts in recording order
};

SessionData load_session(const std::string& db_path, std::int64_t session_id);
// The calls of every listed session, pooled in list order through one connection.
List load_calls(const std::string& db_path, const std::vector<std::int64_t>& session_ids);

}  // namespace zorvat::tessurm
