// The calls of the sessions a conversion reads, in outline and indexed, kept
// between the conversions of one process while the database has not changed:
// converting every call of a session reads and indexes the session once, not
// once per call.
#pragma once

#include "zorvat/analyzer/brennic/session_index.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvat::recorder {
class Connection;
}

namespace zorvat::brennic::session_cache {

using Outlines = brennic::Outlines;

struct Read {
    // The connection the outlines were read through, open for the rest of
    // the conversion's reads (links, full rows).
    std::shared_ptr<recorder::Connection> conn;
    std::shared_ptr<const Outlines> outlines;
};

// The outlines of the sessions `ids` of the database at `db_path`: the kept
// ones when the same database file is asked again and nothing was committed
// to it since they were read (SQLite's data_version, by any connection of any
// process), else read anew. A database that cannot be opened fails as
// opening it always does.
Read read(const std::string& db_path, const std::vector<std::int64_t>& ids);

// Closes the kept connection and forgets the outlines (interpreter exit).
void clear();

// In a process that was forked from one that kept a connection: forgets it
// without closing it (closing would act on the parent's files and locks).
void forget_after_fork() noexcept;

}  // namespace zorvat::brennic::session_cache
