// The recordings store: the SQLite database of recorded sessions, calls, test
// outcomes and parameter links, with its records and the operations every module reads and writes through.
#pragma once

#include "zorvat/base/sqlite.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/recorder/json_columns.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zorvat::recorder {

inline constexpr const char* DEFAULT_DB_PATH = ".zorvat/recordings.db";

// ---- records ---------------------------------------------------------------
// Columns that other writers may have filled with any SQLite kind are kept as
// Value, so a row reads back exactly as it was stored.

struct SessionRow {
    std::int64_t id = 0;
    Value name, created_at, base_url, role;
    Value to_value() const;   // id, name, created_at, base_url, role
};

struct SessionSummary {
    std::int64_t id = 0;
    Value name, created_at;
    std::int64_t call_count = 0;
    Value to_value() const;   // id, name, created_at, call_count
};

// The fields of one call as a writer gives them (method ... actor).
struct CallFields {
    Value method, scheme, host, path, query_params, request_content_type, request_headers, request_body,
        request_body_text, status_code, response_body, response_body_text, response_headers, content_type,
        duration_ms, test_id, actor;
};

// A call's fields with the JSON columns already in their stored form (the
// text json_column_text gives; none for NULL), for writers that make that
// text without the value in between.
struct StoredCall {
    Value method, scheme, host, path;
    std::optional<std::string> query_params;
    Value request_content_type;
    std::optional<std::string> request_headers, request_body;
    Value request_body_text, status_code;
    std::optional<std::string> response_body;
    Value response_body_text;
    std::optional<std::string> response_headers;
    Value content_type, duration_ms, test_id, actor;
    // When the call was recorded (seconds since the epoch); none: the time of the insert.
    std::optional<double> timestamp;
};

// The time a row is stamped with: seconds since the epoch, to the microsecond.
double now_seconds();

// What a JSON column stores for a value: none (NULL) for none, otherwise its
// JSON text (any value kept exactly; values without a JSON form as their text).
std::optional<std::string> json_column_text(const Value& v);

struct RecordedCall {
    std::int64_t id = 0, session_id = 0, seq = 0;
    Value timestamp;
    CallFields fields;
    Value to_value() const&;  // the 21 keys, id first, actor last
    Value to_value() &&;      // the same, taking the fields over instead of copying their texts
};

// The columns of a call that a pass over a whole session looks at before it
// picks the few calls it reads in full: id, session_id, seq, method, path,
// status_code, actor, read as get_api_calls reads them.
struct CallOutline {
    std::int64_t id = 0, session_id = 0, seq = 0;
    Value method, path, status_code, actor;
    Value to_value() const;   // those keys, in the order of a full call's dict
};

struct TestOutcomeRow {
    Value session_id, test_id, outcome, when_phase, duration_ms, longrepr;
    Value to_value() const;
};

struct ParamLink {
    Value target_call_id, source_call_id, target_location, target_field, source_field, matched_value, confidence;
    Value is_confirmed;       // only on links read back
    Dict stored_dict() const; // the seven stored keys, in the store's order
    Value to_value() const;   // the seven stored keys, then is_confirmed
};

// The keys of a RecordedCall's dict, in order (also the columns' order).
inline constexpr std::array<const char*, 21> kCallKeys = {
    "id", "session_id", "seq", "timestamp", "method", "scheme", "host", "path", "query_params",
    "request_content_type", "request_headers", "request_body", "request_body_text", "status_code",
    "response_body", "response_body_text", "response_headers", "content_type", "duration_ms", "test_id", "actor"};

// The columns a partial read of calls fills: bit i stands for kCallKeys[i];
// the others read as None.
using CallColumns = std::uint32_t;
inline constexpr CallColumns kAllCallColumns = (CallColumns{1} << kCallKeys.size()) - 1;
constexpr CallColumns call_columns(std::initializer_list<std::string_view> keys) {
    CallColumns out = 0;
    for (std::string_view key : keys)
        for (std::size_t i = 0; i < kCallKeys.size(); ++i)
            if (key == kCallKeys[i]) out |= CallColumns{1} << i;
    return out;
}

// Calls as read, for a host that builds its own objects without a Value per
// field: scalar columns as found; JSON columns as a node list, or, where the
// text takes the general path, the Value json::loads gives or the text itself.
// Reads back exactly what RecordedCall::to_value gives.
struct FlatCell {
    enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob, Nodes, Value };
    Kind kind = Kind::Null;
    std::uint32_t size = 0;       // Text, Blob: bytes
    union {
        std::int64_t i;           // Int
        double d;                 // Float
        std::size_t offset;       // Text, Blob: position in arena; Nodes: first node; Value: index in values
    };
    FlatCell() : i(0) {}
};

struct FlatCalls {
    std::vector<FlatCell> cells;  // kCallKeys.size() per row
    std::vector<jsoncol::Node> nodes;
    std::string arena;
    std::vector<Value> values;
    std::size_t rows() const { return cells.size() / kCallKeys.size(); }
};

// Rows of a free query: column names and values in column order.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    std::int64_t rowcount = -1;        // rows changed by a write, -1 for a query
    std::optional<std::int64_t> lastrowid;
};

// ---- connection ------------------------------------------------------------
// One SQLite handle. Every operation holds the connection's mutex, so threads
// may share it one statement at a time. A write transaction starts at the
// first write (never before), so a reader holding a connection open blocks nobody.
class Connection {
public:
    // An existing database (never creates the file); schema as found.
    static std::shared_ptr<Connection> open_existing(const std::string& path);
    // Creates the file, its folder and the schema when missing; write-ahead-log mode.
    static std::shared_ptr<Connection> open_for_writing(const std::string& path);

    const std::string& path() const { return path_; }
    bool closed() const;
    bool in_transaction() const;

    void begin();      // BEGIN IMMEDIATE unless a transaction is open
    // BEGIN unless a transaction is open: the reads until commit() share one
    // snapshot and one lock, where each statement alone takes and drops its own.
    void begin_read();
    void commit();
    void rollback();
    void close();

    // The write-ahead log is no longer checkpointed by the commit that fills
    // it: each commit only notes the log's size (wal_pages()), and the owner
    // calls checkpoint() when it suits it, best with no transaction open (the
    // next write then starts the log again from its beginning).
    // checkpoint_on_commit() gives the checkpoints back to the commits.
    void leave_checkpoints();
    void checkpoint_on_commit();
    std::int64_t wal_pages() const { return wal_pages_.load(std::memory_order_relaxed); }
    // The log's length, in pages, at which its owner checkpoints it: about 4 MB, whatever the page size.
    std::int64_t checkpoint_pages() const { return checkpoint_pages_; }
    void checkpoint();   // waits for no other connection; a failure waits for the next try
    // How a statement waits for another writer: sqlite::Database::busy_wait.
    void busy_wait(std::function<bool(int)> wait);
    static constexpr int kBusyTimeoutMs = sqlite::OpenOptions{}.busy_timeout_ms;

    // For a reader that keeps what it read while the database stays as it
    // was: SQLite's data_version (changes with every commit made through any
    // other connection, of this process or another), and whether the file
    // open here is still the one its path names.
    std::int64_t data_version();
    bool file_has_moved() const;
    // Lets go of the handle without closing it, in a process that inherited
    // the connection (fork): closing there would act on the parent's files.
    void abandon() noexcept;

    // A free statement with positional (list) or named (dict) parameters.
    QueryResult execute(std::string_view sql, const Value& params);

    // For the store operations: the lock and the handle, and the write start.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
    sqlite::Database& db_locked();          // caller holds lock(); StoreError when closed
    void begin_write_locked();              // BEGIN IMMEDIATE unless a transaction is open
    void commit_locked();

private:
    Connection(std::string path, std::unique_ptr<sqlite::Database> db) : path_(std::move(path)), db_(std::move(db)) {}
    std::string path_;
    mutable std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_;
    std::atomic<std::int64_t> wal_pages_{0};
    std::int64_t checkpoint_pages_ = sqlite::Database::kDefaultCheckpointPages;  // set at open
};

// ---- operations --------------------------------------------------------------

// The database path to use: "~" expanded; a relative path that names no
// existing file is looked for in the parent folders of the working directory
// (commands run from the test project folder find the project's database).
std::string resolve_db_path(const std::string& db_path);

std::shared_ptr<Connection> init_db(const std::string& db_path);

// Creates a session row (committed) with an empty base URL; returns its id.
std::int64_t create_session(Connection&, const Value& name, const Value& role);
// Inserts one call row without committing unless asked; returns its id.
std::int64_t insert_api_call(Connection&, std::int64_t session_id, std::int64_t seq, const CallFields&, bool commit);
std::int64_t insert_api_call(Connection&, std::int64_t session_id, std::int64_t seq, const StoredCall&, bool commit);
void update_session_base_url(Connection&, std::int64_t session_id, const Value& base_url);
std::int64_t insert_test_outcome(Connection&, std::int64_t session_id, const Value& test_id, const Value& outcome,
                                 const Value& when_phase, const Value& duration_ms, const Value& longrepr, bool commit);

std::vector<SessionSummary> list_sessions(Connection&);       // newest first (created_at, then id)
std::vector<SessionRow> list_run_sessions(Connection&);       // names beginning "run-", newest first
std::optional<SessionRow> get_session(Connection&, std::int64_t session_id);
std::vector<RecordedCall> get_api_calls(Connection&, std::int64_t session_id);   // ascending seq
std::optional<RecordedCall> get_api_call(Connection&, std::int64_t call_id);
// The call as its raw request and response texts show it: a body whose text is
// stored (non-empty) has its parsed column left unread (None), as the texts
// show the text then, and so are its timestamp, duration, test id and actor.
std::optional<RecordedCall> get_api_call_as_shown(Connection&, std::int64_t call_id);
std::vector<CallOutline> get_call_outlines(Connection&, std::int64_t session_id);   // as get_api_calls
// The same outlines handed to `f` one at a time, so a reader holds only what it keeps.
// `f` runs under the connection's lock: it must not use it.
void for_each_call_outline(Connection&, std::int64_t session_id, const std::function<void(CallOutline&&)>& f);
// The calls of a session as get_api_calls reads them, handed to `f` one at a
// time with only `columns` filled, so a reader holds no more of the session
// than it keeps. `f` runs under the connection's lock: it must not use it.
void for_each_api_call(Connection&, std::int64_t session_id, CallColumns columns,
                       const std::function<void(RecordedCall&&)>& f);
// The same, with the JSON columns in `unparsed` (a subset of `columns`) left
// as they are stored: a text column as its str, to be read by
// parse_json_column when it is used. A reader that keeps a column for later
// holds its text, a fraction of the parsed value's memory.
void for_each_api_call(Connection&, std::int64_t session_id, CallColumns columns, CallColumns unparsed,
                       const std::function<void(RecordedCall&&)>& f);
// The number of calls for_each_api_call gives, so a reader can size its
// per-call storage once instead of growing it.
std::size_t count_api_calls(Connection&, std::int64_t session_id);
// A JSON column left unparsed, read as the call's reader reads it.
Value parse_json_column(const Value& stored);
FlatCalls get_api_calls_flat(Connection&, std::int64_t session_id);   // as get_api_calls
FlatCalls get_api_call_flat(Connection&, std::int64_t call_id);       // no row or one, as get_api_call
std::vector<TestOutcomeRow> get_test_outcomes(Connection&, std::int64_t session_id);  // recording order
std::vector<ParamLink> get_links_for_call(Connection&, std::int64_t call_id);         // stored order
void clear_param_links(Connection&, std::int64_t session_id);
std::int64_t insert_param_link(Connection&, std::int64_t session_id, const ParamLink&);

// The connection block: opens an existing database (never creating it), runs
// f with the connection, commits what f wrote when it returns, rolls back when
// it throws; the connection is closed either way.
template <class F>
decltype(auto) with_connection(const std::string& db_path, F&& f) {
    auto conn = Connection::open_existing(db_path);
    struct Closer {
        Connection& conn;
        bool done = false;
        ~Closer() {
            try {
                if (!done) conn.rollback();
            } catch (...) {
            }
            try {
                conn.close();
            } catch (...) {
            }
        }
    } closer{*conn};
    if constexpr (std::is_void_v<decltype(f(*conn))>) {
        f(*conn);
        conn->commit();
        closer.done = true;
    } else {
        auto result = f(*conn);
        conn->commit();
        closer.done = true;
        return result;
    }
}

// Lists of records as a Value list of dicts.
template <class T>
Value to_value_list(const std::vector<T>& rows) {
    List out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.to_value());
    return Value(std::move(out));
}

}  // namespace zorvat::recorder
