// Reads of the recordings store used by the login detection, one connection per
// operation: the login chain takes the calls one at a time as they are read,
// the account detection gets the few calls it can use.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorvat::tessurm {

// The session's row (None when missing) to `row`, then each of its calls in
// recording order, with the fields the login detection reads, to `call`.
void read_session(const std::string& db_path, std::int64_t session_id, const std::function<void(Value&& row)>& row,
                  const std::function<void(Value&& call)>& call);
// The calls of every listed session that the account detection can use (the
// logins and the login pages), pooled in list order through one connection.
List load_calls(const std::string& db_path, const std::vector<std::int64_t>& session_ids);

}  // namespace zorvat::tessurm
