/*
 * Keeps recorded sessions, API calls, test outcomes and parameter links in one SQLite database and
 * reads them back as Value records or as flat buffers. A Connection owns one sqlite::Database
 * behind a mutex; most operations take that lock, reach the database through db_locked and use
 * cached statements. Writes run inside a WriteScope, which opens a BEGIN IMMEDIATE transaction
 * when none is open and rolls it back if the write throws; each write then commits at once or,
 * with commit false, leaves its rows pending for a later commit. Reads are tolerant of rows other
 * tools wrote: invalid UTF-8 is replaced, JSON that does not parse stays text, a NULL path reads
 * as "/" and an unreadable status as none. The flat readers apply the same rules into FlatCalls.
 */
#include "zorvat/recorder/store.hpp"

#include "zorvat/base/cancel.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <unordered_map>
#include <system_error>

namespace zorvat::recorder {

namespace fs = std::filesystem;

namespace {

// Every table and index the store needs; created together by init_db.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS sessions (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT,
        created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),
        base_url TEXT NOT NULL DEFAULT '',
        role TEXT))",
    R"(CREATE TABLE IF NOT EXISTS api_calls (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_id INTEGER NOT NULL,
        seq INTEGER NOT NULL,
        timestamp REAL,
        method TEXT,
        scheme TEXT,
        host TEXT,
        path TEXT,
        query_params TEXT,
        request_content_type TEXT,
        request_headers TEXT,
        request_body TEXT,
        request_body_text TEXT,
        status_code INTEGER,
        response_body TEXT,
        response_body_text TEXT,
        response_headers TEXT,
        content_type TEXT,
        duration_ms INTEGER,
        test_id TEXT,
        actor TEXT))",
    "CREATE INDEX IF NOT EXISTS idx_api_calls_session_seq ON api_calls (session_id, seq)",
    R"(CREATE TABLE IF NOT EXISTS test_outcomes (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_id INTEGER NOT NULL,
        test_id TEXT NOT NULL,
        outcome TEXT,
        when_phase TEXT,
        duration_ms INTEGER,
        longrepr TEXT))",
    "CREATE INDEX IF NOT EXISTS idx_test_outcomes_session ON test_outcomes (session_id, id)",
    R"(CREATE TABLE IF NOT EXISTS param_links (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_id INTEGER NOT NULL,
        target_call_id INTEGER,
        source_call_id INTEGER,
        target_location TEXT,
        target_field TEXT,
        source_field TEXT,
        matched_value TEXT,
        confidence REAL,
        is_confirmed INTEGER NOT NULL DEFAULT 0))",
    "CREATE INDEX IF NOT EXISTS idx_param_links_target ON param_links (target_call_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_param_links_session ON param_links (session_id)",
};

// The order here sets the column indexes that read_call and read_call_flat rely on: id 0,
// session_id 1, seq 2, path 7, JSON columns 8, 10, 11, 14 and 16, status_code 13, actor 20.
constexpr const char* kCallColumns =
    "id, session_id, seq, timestamp, method, scheme, host, path, query_params, request_content_type, "
    "request_headers, request_body, request_body_text, status_code, response_body, response_body_text, "
    "response_headers, content_type, duration_ms, test_id, actor";

// ---- values in and out of columns ----------------------------------------------

void bind_scalar(sqlite::Statement& st, int index, const Value& v) {
    // SQLite parameter indexes start at 1. Bool is stored as 0 or 1 and Bytes as a blob. A big
    // integer is refused rather than cut to 64 bits. Lists and dicts fall to the TypeError, so
    // structured values must go through bind_json.
    switch (v.kind()) {
        case Value::Kind::None: st.bind_null(index); return;
        case Value::Kind::Bool: st.bind_int(index, v.as_bool() ? 1 : 0); return;
        case Value::Kind::Int:
            if (v.is_big_int()) throw ValueError("Python int too large to convert to SQLite INTEGER");
            st.bind_int(index, v.as_int());
            return;
        case Value::Kind::Float: st.bind_double(index, v.as_float()); return;
        case Value::Kind::Str: st.bind_text(index, v.as_str()); return;
        case Value::Kind::Bytes: st.bind_blob(index, v.as_str()); return;
        default:
            throw TypeError("Error binding parameter " + std::to_string(index) + ": type '" + type_name(v) +
                            "' is not supported");
    }
}

// JSON columns keep any value exactly (big integers, text versus number); none is NULL.
void bind_json(sqlite::Statement& st, int index, const Value& v) {
    // A none value becomes NULL and not the JSON text "null", so readers see no value instead of a
    // parsed none.
    if (v.is_none()) {
        st.bind_null(index);
        return;
    }
    // json_column_text returns nullopt only for none, which was handled above, so the dereference
    // always has text.
    st.bind_text(index, *json_column_text(v));
}

// A JSON column's stored text that outlives the statement's use.
void bind_json_text(sqlite::Statement& st, int index, const std::optional<std::string>& text) {
    // Binding without a copy means the caller's string must stay alive until the statement has
    // run; insert_api_call's StoredCall outlives its st.run().
    if (text) st.bind_text_static(index, *text);
    else st.bind_null(index);
}

// A scalar whose text outlives the statement's use: bound without a copy.
void bind_scalar_static(sqlite::Statement& st, int index, const Value& v) {
    // Only strings are bound without a copy. Numbers, booleans and none go through bind_scalar,
    // which binds them by value.
    if (v.is_str()) st.bind_text_static(index, v.as_str());
    else bind_scalar(st, index, v);
}

// A text column as every reader sees it: bytes that are not UTF-8 (written by
// another tool) are replaced, as bytes.decode(errors="replace") would, so one
// odd row reads the same in every command instead of failing some of them.
std::string text_column(const sqlite::Statement& st, int i) {
    // Valid text is copied as it is. Only rows with stray bytes pay for the replacement pass.
    std::string_view raw = st.column_text_view(i);
    if (text::is_valid_utf8(raw)) return std::string(raw);
    return text::replace_invalid_utf8(raw);
}

// Maps SQLite's storage class to a Value kind. An integer becomes a long long, text is checked for
// UTF-8 by text_column, a blob becomes bytes, and NULL breaks out to the none returned below.
Value column_scalar(const sqlite::Statement& st, int i) {
    switch (st.column_type(i)) {
        case sqlite::ColumnType::Integer: return Value(static_cast<long long>(st.column_int(i)));
        case sqlite::ColumnType::Float: return Value(st.column_double(i));
        case sqlite::ColumnType::Text: return Value(text_column(st, i));
        case sqlite::ColumnType::Blob: return Value::bytes(st.column_blob(i));
        case sqlite::ColumnType::Null: break;
    }
    return Value();
}

// A JSON column written by another tool may hold plain text: it is returned as found.
Value json_of_text(std::string text) {
    // json::loads decides the kind. The text 42 becomes the number 42, a quoted "x" becomes the
    // string x, and plain abc fails with ValueError and comes back as the string abc.
    try {
        return json::loads(text);
    } catch (const ValueError&) {
        return Value(std::move(text));
    } catch (const RuntimeError&) {
        // Nested deeper than the reader goes: one odd row must not break
        // every read of its session, so it stays text too.
        return Value(std::move(text));
    }
}

Value column_json(const sqlite::Statement& st, int i) {
    // Numbers, blobs and NULL in a JSON column are not parsed. They read as column_scalar would
    // read them.
    if (st.column_type(i) != sqlite::ColumnType::Text) return column_scalar(st, i);
    return json_of_text(text_column(st, i));
}

// A NULL id reads as 0, so the int64 fields of a record always get a value.
std::int64_t column_id(const sqlite::Statement& st, int i) {
    return st.column_type(i) == sqlite::ColumnType::Null ? 0 : st.column_int(i);
}

// Another tool may have written a call without a path or with a status code
// that is no number. Every reader takes the call's path and status as a text
// and a number, so such a row would break whole commands over its session:
// it reads as the path "/" and as no status instead.
constexpr int kPathColumn = 7, kStatusColumn = 13;

// Only NULL is replaced. Any other storage class, a number for example, passes through
// column_scalar unchanged.
Value column_path(const sqlite::Statement& st, int i) {
    if (st.column_type(i) == sqlite::ColumnType::Null) return Value("/");
    return column_scalar(st, i);
}

// A status stored as text or bytes that int() reads is that number.
std::optional<std::int64_t> status_from_text(std::string_view text) {
    // Any parse failure is caught and gives nullopt, as does a value too large for int64. The text
    // "200" gives 200 and "abc" gives nullopt.
    try {
        Value v = py_int(text);
        if (v.is_int() && !v.is_big_int()) return v.as_int();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// An infinite status is no number a status can be either (int() refuses it),
// and would break every search over the session.
bool infinite_status(const sqlite::Statement& st, int i) {
    // std::isfinite is false for NaN as well as for either infinity, so a stored NaN also reads as
    // no status.
    return st.column_type(i) == sqlite::ColumnType::Float && !std::isfinite(st.column_double(i));
}

// Integer and float statuses pass unchanged, so 200.0 stays a float. Text or a blob that
// status_from_text reads becomes an int: the text "201" reads as 201. Anything else reads as none.
Value column_status(const sqlite::Statement& st, int i) {
    if (infinite_status(st, i)) return Value();
    switch (st.column_type(i)) {
        case sqlite::ColumnType::Integer:
        case sqlite::ColumnType::Float: return column_scalar(st, i);
        case sqlite::ColumnType::Text:
            if (auto n = status_from_text(st.column_text_view(i))) return Value(static_cast<long long>(*n));
            break;
        case sqlite::ColumnType::Blob:
            if (auto n = status_from_text(st.column_blob_view(i))) return Value(static_cast<long long>(*n));
            break;
        case sqlite::ColumnType::Null: break;
    }
    return Value();
}

// `columns`: those selected; the others are NULL and read as None.
// `unparsed`: JSON columns read as column_scalar, for parse_json_column later.
RecordedCall read_call(const sqlite::Statement& st, CallColumns columns = kAllCallColumns, CallColumns unparsed = 0,
                       CallColumns unread = 0) {
    // Bit i of each mask refers to column i. An unread column is not touched and gives none. An
    // unparsed JSON column keeps its raw scalar, for parse_json_column later.
    auto json = [&](int i) {
        if ((unread >> i) & 1) return Value();
        return (unparsed >> i) & 1 ? column_scalar(st, i) : column_json(st, i);
    };
    auto scalar = [&](int i) { return (unread >> i) & 1 ? Value() : column_scalar(st, i); };
    RecordedCall c;
    // The three ids are read with column_id whatever the masks say, so each record has numeric
    // ids.
    c.id = column_id(st, 0);
    c.session_id = column_id(st, 1);
    c.seq = column_id(st, 2);
    c.timestamp = scalar(3);
    CallFields& f = c.fields;
    // These scalar columns ignore unread. A column left out of the SELECT is NULL there and reads
    // as none anyway.
    f.method = column_scalar(st, 4);
    f.scheme = column_scalar(st, 5);
    f.host = column_scalar(st, 6);
    // Only the path needs the columns mask: a path left out of the SELECT is NULL, and column_path
    // would turn that into "/".
    f.path = (columns >> kPathColumn) & 1 ? column_path(st, kPathColumn) : Value();
    f.query_params = json(8);
    f.request_content_type = column_scalar(st, 9);
    f.request_headers = json(10);
    f.request_body = json(11);
    f.request_body_text = column_scalar(st, 12);
    // The status always goes through column_status's tolerant conversion. A status left out of the
    // SELECT is NULL and gives none.
    f.status_code = column_status(st, kStatusColumn);
    f.response_body = json(14);
    f.response_body_text = column_scalar(st, 15);
    f.response_headers = json(16);
    f.content_type = column_scalar(st, 17);
    f.duration_ms = scalar(18);
    f.test_id = scalar(19);
    f.actor = scalar(20);
    return c;
}

// ---- calls in flat form ----------------------------------------------------------------

void flat_text(FlatCalls& out, FlatCell& c, FlatCell::Kind kind, std::string_view bytes) {
    // The bytes go into the shared arena, and the cell keeps their offset and length. Only Text
    // cells get UTF-8 replacement; a Blob keeps its bytes as they are.
    c.kind = kind;
    c.offset = out.arena.size();
    if (kind == FlatCell::Kind::Text && !text::is_valid_utf8(bytes)) {
        out.arena.append(text::replace_invalid_utf8(bytes));  // as text_column
    } else {
        out.arena.append(bytes);
    }
    c.size = static_cast<std::uint32_t>(out.arena.size() - c.offset);
}

// As column_scalar.
void flat_scalar(const sqlite::Statement& st, int i, FlatCalls& out, FlatCell& c) {
    // Numbers are stored in the cell itself. Text and blobs go into the arena, and NULL is only a
    // kind.
    switch (st.column_type(i)) {
        case sqlite::ColumnType::Integer: c.kind = FlatCell::Kind::Int; c.i = st.column_int(i); return;
        case sqlite::ColumnType::Float: c.kind = FlatCell::Kind::Float; c.d = st.column_double(i); return;
        case sqlite::ColumnType::Text: flat_text(out, c, FlatCell::Kind::Text, st.column_text_view(i)); return;
        case sqlite::ColumnType::Blob: flat_text(out, c, FlatCell::Kind::Blob, st.column_blob_view(i)); return;
        case sqlite::ColumnType::Null: c.kind = FlatCell::Kind::Null; return;
    }
}

// As column_json.
void flat_json(const sqlite::Statement& st, int i, FlatCalls& out, FlatCell& c) {
    // The fast flattener appends the parsed tree to out.nodes, and the cell points at its first
    // node.
    if (st.column_type(i) != sqlite::ColumnType::Text) return flat_scalar(st, i, out, c);
    std::string_view text = st.column_text_view(i);
    std::size_t first = out.nodes.size();
    if (jsoncol::flatten(text, out.nodes, out.arena)) {
        c.kind = FlatCell::Kind::Nodes;
        c.offset = first;
        return;
    }
    // Only what the fast reader refused is checked for stray bytes (it refuses those too).
    std::string fixed;
    if (!text::is_valid_utf8(text)) {
        fixed = text::replace_invalid_utf8(text);
        text = fixed;
    }
    try {
        // The full parser is the fallback. Its result goes into out.values, and offset then
        // indexes that vector instead of the arena.
        Value v = json::loads(text);
        c.kind = FlatCell::Kind::Value;
        c.offset = out.values.size();
        out.values.push_back(std::move(v));
    } catch (const ValueError&) {
        // Text neither parser accepts is kept as text, already UTF-8 corrected, as json_of_text
        // keeps it.
        flat_text(out, c, FlatCell::Kind::Text, text);
    } catch (const RuntimeError&) {
        flat_text(out, c, FlatCell::Kind::Text, text);  // too deep: as column_json
    }
}

// As column_status.
void flat_status(const sqlite::Statement& st, int i, FlatCalls& out, FlatCell& c) {
    const sqlite::ColumnType type = st.column_type(i);
    if (infinite_status(st, i)) {
        c.kind = FlatCell::Kind::Null;
        return;
    }
    // Finite numbers follow flat_scalar. Text and blobs become an Int cell only when
    // status_from_text reads them, and NULL or anything unreadable becomes a Null cell.
    if (type == sqlite::ColumnType::Integer || type == sqlite::ColumnType::Float) return flat_scalar(st, i, out, c);
    std::optional<std::int64_t> n;
    if (type == sqlite::ColumnType::Text) n = status_from_text(st.column_text_view(i));
    else if (type == sqlite::ColumnType::Blob) n = status_from_text(st.column_blob_view(i));
    if (n) {
        c.kind = FlatCell::Kind::Int;
        c.i = *n;
    } else {
        c.kind = FlatCell::Kind::Null;
    }
}

void read_call_flat(const sqlite::Statement& st, FlatCalls& out) {
    // Each call takes exactly n consecutive cells, so row r of the result starts at cell r * n.
    constexpr std::size_t n = kCallKeys.size();
    std::size_t at = out.cells.size();
    out.cells.resize(at + n);
    // The row pointer stays valid through the loop: cells is not resized again here, and the
    // flat_* helpers only append to arena, nodes and values.
    FlatCell* row = out.cells.data() + at;
    // The three ids become Int cells, with NULL read as 0 as in column_id.
    for (int i = 0; i < 3; ++i) {
        row[i].kind = FlatCell::Kind::Int;
        row[i].i = column_id(st, i);
    }
    for (int i = 3; i < static_cast<int>(n); ++i) {
        // The same columns read_call parses with json(i): query_params, request_headers,
        // request_body, response_body and response_headers.
        bool json_column = i == 8 || i == 10 || i == 11 || i == 14 || i == 16;
        if (json_column) flat_json(st, i, out, row[i]);
        else if (i == kPathColumn && st.column_type(i) == sqlite::ColumnType::Null)
            flat_text(out, row[i], FlatCell::Kind::Text, "/");  // as column_path
        else if (i == kStatusColumn) flat_status(st, i, out, row[i]);
        else flat_scalar(st, i, out, row[i]);
    }
}

// Expects the column order id, name, created_at, base_url, role, as list_run_sessions and
// get_session select them.
SessionRow read_session(const sqlite::Statement& st) {
    SessionRow s;
    s.id = column_id(st, 0);
    s.name = column_scalar(st, 1);
    s.created_at = column_scalar(st, 2);
    s.base_url = column_scalar(st, 3);
    s.role = column_scalar(st, 4);
    return s;
}

// First keyword of a statement, upper-cased, after white space and comments.
std::string first_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    // Only ASCII letters make up the word, and subtracting 32 upper-cases a lower-case one. Text
    // that starts with any other character gives the empty string.
    while (i < sql.size() && ((sql[i] >= 'a' && sql[i] <= 'z') || (sql[i] >= 'A' && sql[i] <= 'Z'))) {
        word.push_back(static_cast<char>(sql[i] >= 'a' ? sql[i] - 32 : sql[i]));
        ++i;
    }
    return word;
}

bool is_dml(std::string_view sql) {
    std::string w = first_keyword(sql);
    // These four words make execute open a write transaction and report rowcount.
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE";
}

// None means no parameters, and then the statement must take none.
void bind_params(sqlite::Statement& st, const Value& params) {
    int wanted = st.parameter_count();
    if (params.is_none()) {
        if (wanted != 0)
            throw StoreError("Incorrect number of bindings supplied. The current statement uses " +
                             std::to_string(wanted) + ", and there are 0 supplied.");
        return;
    }
    // A dict binds by name. SQLite's name keeps its prefix character, so ":id" looks up "id". A
    // "?" parameter has no name and cannot be bound from a dict.
    if (params.is_dict()) {
        const Dict& d = params.as_dict();
        for (int i = 1; i <= wanted; ++i) {
            std::string name = st.parameter_name(i);
            if (name.empty()) throw StoreError("Binding " + std::to_string(i) + " has no name, but you supplied a dictionary (which has only names).");
            const Value* v = d.find(std::string_view(name).substr(1));
            if (!v) throw StoreError("You did not supply a value for binding parameter " + name + ".");
            bind_scalar(st, i, *v);
        }
        return;
    }
    // A list or tuple must match the parameter count exactly. Two values for a statement taking
    // three raise StoreError before anything is bound.
    if (!params.is_list() && !params.is_tuple()) throw TypeError("parameters are of unsupported type");
    const List& l = params.as_list();
    if (static_cast<int>(l.size()) != wanted)
        throw StoreError("Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                         ", and there are " + std::to_string(l.size()) + " supplied.");
    for (int i = 1; i <= wanted; ++i) bind_scalar(st, i, l[static_cast<std::size_t>(i - 1)]);
}

// All four tables must be present. If any one is missing, the whole schema runs again, and its IF
// NOT EXISTS leaves existing tables and indexes as they are.
bool has_schema(sqlite::Database& db) {
    auto& st = db.cached(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('sessions', 'api_calls', 'test_outcomes', 'param_links')");
    sqlite::StatementUse use(st);
    return st.step() && st.column_int(0) == 4;
}

// A write of one store operation: starts the write transaction when none is
// open, and rolls back what it started when the operation fails, so a failed
// write never leaves the write lock held. Rows written earlier in an open
// transaction stay pending.
class WriteScope {
public:
    // started_ is read before begin_write_locked runs, because the members initialise before the
    // body. It is true only when this scope opened the transaction. The caller must already hold
    // the connection's lock.
    explicit WriteScope(Connection& conn)
        : conn_(conn), started_(conn.db_locked().autocommit()), exceptions_(std::uncaught_exceptions()) {
        conn.begin_write_locked();
    }
    ~WriteScope() {
        // Rolls back only a transaction this scope began, and only when an exception was thrown
        // after construction. On a normal exit the transaction stays open for the caller's commit.
        if (!started_ || std::uncaught_exceptions() <= exceptions_) return;
        try {
            auto& db = conn_.db_locked();
            // Errors from ROLLBACK are swallowed because the destructor runs during unwinding,
            // where a second exception would end the program.
            if (!db.autocommit()) db.exec("ROLLBACK");
        } catch (...) {
        }
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

private:
    Connection& conn_;
    bool started_;
    int exceptions_;
};

// Reserving the known key count avoids regrowth while each to_value fills its dict.
Dict new_dict(std::size_t n) {
    Dict d;
    d.reserve(n);
    return d;
}

// The rows of a query keyed by one id, read under the connection's lock;
// `read` makes each row's record (inlined: no per-row indirection).
template <class Read>
auto select_rows(Connection& conn, std::string_view sql, std::int64_t key, Read read) {
    // The lock is held for the whole loop, so rows come from one statement run. The element type
    // is whatever read returns for a row.
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(sql);
    sqlite::StatementUse use(st);
    st.bind_int(1, key);
    std::vector<decltype(read(st))> out;
    while (st.step()) {
        out.push_back(read(st));
        cancel::check_every(out.size(), 64);  // the caller's Ctrl+C: a read changes nothing
    }
    return out;
}

}  // namespace

// ---- records -----------------------------------------------------------------

Value SessionRow::to_value() const {
    // Session records become dicts with fixed keys, in the order shown.
    Dict d = new_dict(5);
    d.set("id", Value(static_cast<long long>(id)));
    d.set("name", name);
    d.set("created_at", created_at);
    d.set("base_url", base_url);
    d.set("role", role);
    return Value(std::move(d));
}

Value SessionSummary::to_value() const {
    Dict d = new_dict(4);
    d.set("id", Value(static_cast<long long>(id)));
    d.set("name", name);
    d.set("created_at", created_at);
    d.set("call_count", Value(static_cast<long long>(call_count)));
    return Value(std::move(d));
}

// The const overload copies the call and hands the copy to the rvalue overload.
Value RecordedCall::to_value() const& { return RecordedCall(*this).to_value(); }

// Moves every field out of the record, so the call is left holding moved-from values.
Value RecordedCall::to_value() && {
    Dict d = new_dict(21);
    d.set("id", Value(static_cast<long long>(id)));
    d.set("session_id", Value(static_cast<long long>(session_id)));
    d.set("seq", Value(static_cast<long long>(seq)));
    d.set("timestamp", std::move(timestamp));
    d.set("method", std::move(fields.method));
    d.set("scheme", std::move(fields.scheme));
    d.set("host", std::move(fields.host));
    d.set("path", std::move(fields.path));
    d.set("query_params", std::move(fields.query_params));
    d.set("request_content_type", std::move(fields.request_content_type));
    d.set("request_headers", std::move(fields.request_headers));
    d.set("request_body", std::move(fields.request_body));
    d.set("request_body_text", std::move(fields.request_body_text));
    d.set("status_code", std::move(fields.status_code));
    d.set("response_body", std::move(fields.response_body));
    d.set("response_body_text", std::move(fields.response_body_text));
    d.set("response_headers", std::move(fields.response_headers));
    d.set("content_type", std::move(fields.content_type));
    d.set("duration_ms", std::move(fields.duration_ms));
    d.set("test_id", std::move(fields.test_id));
    d.set("actor", std::move(fields.actor));
    return Value(std::move(d));
}

Value CallOutline::to_value() const {
    Dict d = new_dict(7);
    d.set("id", Value(static_cast<long long>(id)));
    d.set("session_id", Value(static_cast<long long>(session_id)));
    d.set("seq", Value(static_cast<long long>(seq)));
    d.set("method", method);
    d.set("path", path);
    d.set("status_code", status_code);
    d.set("actor", actor);
    return Value(std::move(d));
}

Value TestOutcomeRow::to_value() const {
    Dict d = new_dict(6);
    d.set("session_id", session_id);
    d.set("test_id", test_id);
    d.set("outcome", outcome);
    d.set("when_phase", when_phase);
    d.set("duration_ms", duration_ms);
    d.set("longrepr", longrepr);
    return Value(std::move(d));
}

// Holds the fields insert_param_link writes. is_confirmed is added only by to_value, and a new row
// gets it from the column default 0.
Dict ParamLink::stored_dict() const {
    Dict d = new_dict(8);
    d.set("target_call_id", target_call_id);
    d.set("source_call_id", source_call_id);
    d.set("target_location", target_location);
    d.set("target_field", target_field);
    d.set("source_field", source_field);
    d.set("matched_value", matched_value);
    d.set("confidence", confidence);
    return d;
}

Value ParamLink::to_value() const {
    Dict d = stored_dict();
    d.set("is_confirmed", is_confirmed);
    return Value(std::move(d));
}

// ---- connection ----------------------------------------------------------------

std::shared_ptr<Connection> Connection::open_existing(const std::string& path) {
    sqlite::OpenOptions o;
    o.create = false;
    o.serialized = false;  // every use holds the connection's mutex
    auto db = std::make_unique<sqlite::Database>(path, o);
    return std::shared_ptr<Connection>(new Connection(path, std::move(db)));
}

// The database holds login bodies and tokens as recorded: one the store
// creates is readable by its owner only, whatever the umask (as env.yaml).
// SQLite gives its -wal and -shm files the database file's mode. An existing
// database keeps the mode its owner gave it.
void create_owner_only(const fs::path& p) {
    std::error_code ec;
    // symlink_status also counts a dangling link as existing, so a link is never followed into a
    // new file. An error while checking reads as absent.
    if (fs::exists(fs::symlink_status(p, ec))) return;
    {
        // Append mode never truncates a file another process created in the meantime; the stream
        // only makes sure the file exists.
        std::ofstream touch(p, std::ios::app | std::ios::binary);
        if (!touch) return;  // SQLite's own open reports why
    }
    // The mode is set only on a file this call created. A failure here is ignored and leaves the
    // umask's mode.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// The order matters: directories, then the owner-only file, then the open, page size and WAL, then
// the schema. The page size must come before anything is written to a new database, and SQLite
// cannot change it once the database is in WAL mode.
std::shared_ptr<Connection> Connection::open_for_writing(const std::string& path) {
    fs::path p = pathtext::to_fs(path);
    // ":memory:" and a bare file name get no directories. A failure to create a parent is reported
    // as OSError with the parent's path.
    if (p.has_parent_path() && path != ":memory:") {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) throw OSError(ec.value(), ec.message(), pathtext::from_fs(p.parent_path()));
    }
    // An empty path and ":memory:" name no file on disk, so no file is pre-created for them.
    if (!path.empty() && path != ":memory:") create_owner_only(p);
    sqlite::OpenOptions o;
    o.create = true;
    o.serialized = false;  // every use holds the connection's mutex
    auto db = std::make_unique<sqlite::Database>(path, o);
    // A new database gets 16 KiB pages (SQLite's default is 4 KiB): a
    // recorded call takes about 1.5 KB, so a 4 KiB page held two and left a
    // third of itself empty, and every page costs the recorder two writes to
    // the log and a copy at the checkpoint. An existing database keeps its
    // pages (SQLite ignores the setting then), and readers take any size.
    db->exec("PRAGMA page_size = 16384");
    // Two processes starting on a new database at once: the switch to the
    // write-ahead log fails at once with "database is locked" instead of
    // waiting for the busy time-out, so it is retried for that long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.busy_timeout_ms);
    // Only errors whose message contains "locked" are retried. The waits are 5, 10, 15 ... ms,
    // capped at 50, until busy_timeout_ms has passed since the first try.
    for (int attempt = 0;; ++attempt) {
        try {
            auto st = db->prepare("PRAGMA journal_mode = WAL");
            st.run();
            break;
        } catch (const StoreError& e) {
            if (std::string_view(e.what()).find("locked") == std::string_view::npos ||
                std::chrono::steady_clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 50)));
        }
    }
    // Durable against a crash of the process; the batch commits of the
    // recorder would otherwise each wait for the disk.
    db->exec("PRAGMA synchronous = NORMAL");
    // BEGIN IMMEDIATE takes the write lock before the first CREATE, so two processes creating the
    // schema do not interleave. CREATE IF NOT EXISTS makes the later one harmless.
    if (!has_schema(*db)) {
        db->exec("BEGIN IMMEDIATE");
        try {
            for (const char* stmt : kSchema) db->exec(stmt);
            db->exec("COMMIT");
        } catch (...) {
            // A failed schema leaves no half-created tables pending. The error is thrown again
            // after the rollback.
            if (!db->autocommit()) db->exec("ROLLBACK");
            throw;
        }
    }
    // Reads back the page size actually in use, because an existing database keeps its own.
    std::int64_t page_size = 0;
    {
        auto st = db->prepare("PRAGMA page_size");
        if (st.step()) page_size = st.column_int(0);
    }
    auto conn = std::shared_ptr<Connection>(new Connection(path, std::move(db)));
    // As many bytes of log between checkpoints as SQLite's 1000 pages of 4 KiB.
    if (page_size > 0)
        conn->checkpoint_pages_ = std::max<std::int64_t>(1, std::int64_t{sqlite::Database::kDefaultCheckpointPages} * 4096 / page_size);
    return conn;
}

// A connection whose database was abandoned or closed reads as closed.
bool Connection::closed() const {
    auto g = lock();
    return !db_ || !db_->is_open();
}

std::int64_t Connection::data_version() {
    auto g = lock();
    return db_locked().data_version();
}

bool Connection::file_has_moved() const {
    auto g = lock();
    return !db_ || !db_->is_open() || db_->file_has_moved();
}

// release() drops ownership without deleting, so the Database destructor never runs in this
// process.
void Connection::abandon() noexcept {
    // No lock: in a forked child the mutex may be held by a thread that no
    // longer exists there.
    if (db_) db_->abandon();
    (void)db_.release();
}

// A closed connection reports no transaction rather than throwing.
bool Connection::in_transaction() const {
    auto g = lock();
    return db_ && db_->is_open() && !db_->autocommit();
}

// Callers must hold the connection's lock. Every operation on an abandoned or closed connection
// fails here with the same StoreError.
sqlite::Database& Connection::db_locked() {
    if (!db_ || !db_->is_open()) throw StoreError("Cannot operate on a closed database.");
    return *db_;
}

// An open transaction is kept as it is, even one begun by begin_read. BEGIN IMMEDIATE otherwise
// takes the write lock at once.
void Connection::begin_write_locked() {
    auto& db = db_locked();
    if (!db.autocommit()) return;
    auto& st = db.cached("BEGIN IMMEDIATE");
    sqlite::StatementUse use(st);
    st.run();
}

// In autocommit there is nothing to commit, so a second commit is a no-op.
void Connection::commit_locked() {
    auto& db = db_locked();
    if (!db.autocommit()) {
        auto& st = db.cached("COMMIT");
        sqlite::StatementUse use(st);
        st.run();
    }
}

void Connection::begin() {
    auto g = lock();
    begin_write_locked();
}

// A plain BEGIN is deferred, so SQLite takes no lock until the first read. Several reads then see
// one snapshot until commit or rollback.
void Connection::begin_read() {
    auto g = lock();
    auto& db = db_locked();
    if (!db.autocommit()) return;
    auto& st = db.cached("BEGIN");
    sqlite::StatementUse use(st);
    st.run();
}

void Connection::commit() {
    auto g = lock();
    commit_locked();
}

// Rolls back any open transaction, including rows insert_api_call left pending with commit false.
void Connection::rollback() {
    auto g = lock();
    auto& db = db_locked();
    if (!db.autocommit()) db.exec("ROLLBACK");
}

// The member wal_pages_ is handed over by address, so it stays valid for as long as the connection
// and its database live.
void Connection::leave_checkpoints() {
    auto g = lock();
    if (db_ && db_->is_open()) db_->watch_wal(&wal_pages_);
}

void Connection::checkpoint_on_commit() {
    auto g = lock();
    if (db_ && db_->is_open()) db_->auto_checkpoint();
}

// The counter is reset before the checkpoint runs.
void Connection::checkpoint() {
    auto g = lock();
    wal_pages_.store(0, std::memory_order_relaxed);  // noted again by the next commit
    if (db_ && db_->is_open()) db_->checkpoint();
}

void Connection::busy_wait(std::function<bool(int)> wait) {
    auto g = lock();
    if (db_ && db_->is_open()) db_->busy_wait(std::move(wait));
}

// db_ stays set after close, so closed() and db_locked() see the handle as not open instead of
// null.
void Connection::close() {
    auto g = lock();
    if (!db_) return;
    // Closing drops an open transaction, as a closed handle always does.
    db_->close();
}

// Runs arbitrary SQL on an uncached statement. Parameters are bound before any transaction opens,
// so a binding error starts none.
QueryResult Connection::execute(std::string_view sql, const Value& params) {
    auto g = lock();
    auto& db = db_locked();
    sqlite::Statement st = db.prepare(sql);
    bind_params(st, params);
    bool dml = is_dml(sql);
    // A data change runs inside a write transaction that execute does not commit, so the change
    // stays pending until the caller commits.
    if (dml) begin_write_locked();
    QueryResult r;
    int n = st.column_count();
    r.columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) r.columns.push_back(st.column_name(i));
    while (st.step()) {
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(n));
        // Result cells are plain scalars: JSON columns come back as their stored text, unparsed.
        for (int i = 0; i < n; ++i) row.push_back(column_scalar(st, i));
        r.rows.push_back(std::move(row));
    }
    // rowcount is set only for INSERT, UPDATE, DELETE and REPLACE.
    if (dml) r.rowcount = db.changes();
    // lastrowid is the connection's last insert id, so after a SELECT it still shows the last
    // earlier insert.
    r.lastrowid = db.last_insert_rowid();
    return r;
}

// ---- operations ------------------------------------------------------------------

std::string resolve_db_path(const std::string& db_path) {
    // A leading "~" becomes HOME, or USERPROFILE when HOME is unset or empty. With neither set the
    // path stays as given.
    std::string path = db_path;
    if (path == "~" || path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) home = std::getenv("USERPROFILE");
        if (home && *home) path = std::string(home) + path.substr(1);
    }
    fs::path p = pathtext::to_fs(path);
    std::error_code ec;
    // An empty, absolute or existing path is returned unchanged.
    if (path.empty() || p.is_absolute() || fs::exists(p, ec)) return path;
    fs::path dir = fs::current_path(ec);
    if (ec) return path;
    // Searches the parents of the working directory for an existing regular file. From /a/b/c,
    // "data/x.db" tries /a/b/data/x.db, then /a/data/x.db, then /data/x.db; the loop ends at the
    // root, whose parent is itself.
    while (dir.has_parent_path() && dir.parent_path() != dir) {
        dir = dir.parent_path();
        fs::path candidate = dir / p;
        if (fs::is_regular_file(candidate, ec)) return pathtext::from_fs(candidate);
    }
    return path;
}

std::shared_ptr<Connection> init_db(const std::string& db_path) { return Connection::open_for_writing(db_path); }

// Seconds since the epoch as a double, at microsecond precision.
double now_seconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

std::optional<std::string> json_column_text(const Value& v) {
    if (v.is_none()) return std::nullopt;
    json::DumpOptions opts;
    opts.ensure_ascii = false;
    opts.default_str = true;
    return json::dumps(v, opts);
}

// name and role come from the caller. created_at and base_url take the column defaults.
std::int64_t create_session(Connection& conn, const Value& name, const Value& role) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    auto& st = db.cached("INSERT INTO sessions (name, role) VALUES (?, ?)");
    sqlite::StatementUse use(st);
    bind_scalar(st, 1, name);
    bind_scalar(st, 2, role);
    st.run();
    std::int64_t id = db.last_insert_rowid();
    // commit_locked commits whatever transaction is open, so it also commits rows an earlier
    // insert left pending.
    conn.commit_locked();
    return id;
}

// JSON fields are serialised here, and the timestamp is the time of the insert. With commit false
// the row stays pending in the open transaction until a later commit.
std::int64_t insert_api_call(Connection& conn, std::int64_t session_id, std::int64_t seq, const CallFields& f,
                             bool commit) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    auto& st = db.cached(
        "INSERT INTO api_calls (session_id, seq, timestamp, method, scheme, host, path, query_params, "
        "request_content_type, request_headers, request_body, request_body_text, status_code, response_body, "
        "response_body_text, response_headers, content_type, duration_ms, test_id, actor) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id).bind_int(2, seq).bind_double(3, now_seconds());
    bind_scalar(st, 4, f.method);
    bind_scalar(st, 5, f.scheme);
    bind_scalar(st, 6, f.host);
    bind_scalar(st, 7, f.path);
    bind_json(st, 8, f.query_params);
    bind_scalar(st, 9, f.request_content_type);
    bind_json(st, 10, f.request_headers);
    bind_json(st, 11, f.request_body);
    bind_scalar(st, 12, f.request_body_text);
    bind_scalar(st, 13, f.status_code);
    bind_json(st, 14, f.response_body);
    bind_scalar(st, 15, f.response_body_text);
    bind_json(st, 16, f.response_headers);
    bind_scalar(st, 17, f.content_type);
    bind_scalar(st, 18, f.duration_ms);
    bind_scalar(st, 19, f.test_id);
    bind_scalar(st, 20, f.actor);
    st.run();
    std::int64_t id = db.last_insert_rowid();
    if (commit) conn.commit_locked();
    return id;
}

// Takes fields whose JSON columns are already text. The timestamp is the one in f when present,
// else now. Strings are bound without copies and stay alive in f until st.run() returns.
std::int64_t insert_api_call(Connection& conn, std::int64_t session_id, std::int64_t seq, const StoredCall& f,
                             bool commit) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    auto& st = db.cached(
        "INSERT INTO api_calls (session_id, seq, timestamp, method, scheme, host, path, query_params, "
        "request_content_type, request_headers, request_body, request_body_text, status_code, response_body, "
        "response_body_text, response_headers, content_type, duration_ms, test_id, actor) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id).bind_int(2, seq).bind_double(3, f.timestamp ? *f.timestamp : now_seconds());
    bind_scalar_static(st, 4, f.method);
    bind_scalar_static(st, 5, f.scheme);
    bind_scalar_static(st, 6, f.host);
    bind_scalar_static(st, 7, f.path);
    bind_json_text(st, 8, f.query_params);
    bind_scalar_static(st, 9, f.request_content_type);
    bind_json_text(st, 10, f.request_headers);
    bind_json_text(st, 11, f.request_body);
    bind_scalar_static(st, 12, f.request_body_text);
    bind_scalar(st, 13, f.status_code);
    bind_json_text(st, 14, f.response_body);
    bind_scalar_static(st, 15, f.response_body_text);
    bind_json_text(st, 16, f.response_headers);
    bind_scalar_static(st, 17, f.content_type);
    bind_scalar(st, 18, f.duration_ms);
    bind_scalar_static(st, 19, f.test_id);
    bind_scalar_static(st, 20, f.actor);
    st.run();
    std::int64_t id = db.last_insert_rowid();
    if (commit) conn.commit_locked();
    return id;
}

// Always commits, including any rows left pending before it.
void update_session_base_url(Connection& conn, std::int64_t session_id, const Value& base_url) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    {
        auto& st = db.cached("UPDATE sessions SET base_url = ? WHERE id = ?");
        sqlite::StatementUse use(st);
        bind_scalar(st, 1, base_url);
        st.bind_int(2, session_id);
        st.run();
    }
    conn.commit_locked();
}

// The outcome fields are bound as scalars. With commit false the row stays pending.
std::int64_t insert_test_outcome(Connection& conn, std::int64_t session_id, const Value& test_id, const Value& outcome,
                                 const Value& when_phase, const Value& duration_ms, const Value& longrepr,
                                 bool commit) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    std::int64_t id = 0;
    {
        auto& st = db.cached(
            "INSERT INTO test_outcomes (session_id, test_id, outcome, when_phase, duration_ms, longrepr) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        sqlite::StatementUse use(st);
        st.bind_int(1, session_id);
        bind_scalar(st, 2, test_id);
        bind_scalar(st, 3, outcome);
        bind_scalar(st, 4, when_phase);
        bind_scalar(st, 5, duration_ms);
        bind_scalar(st, 6, longrepr);
        st.run();
        id = db.last_insert_rowid();
    }
    if (commit) conn.commit_locked();
    return id;
}

// The count subquery runs per session, and a session without calls counts 0. Newest first;
// sessions with the same created_at come highest id first.
std::vector<SessionSummary> list_sessions(Connection& conn) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(
        "SELECT s.id, s.name, s.created_at, "
        "(SELECT count(*) FROM api_calls a WHERE a.session_id = s.id) AS call_count "
        "FROM sessions s ORDER BY s.created_at DESC, s.id DESC");
    sqlite::StatementUse use(st);
    std::vector<SessionSummary> out;
    while (st.step()) {
        SessionSummary s;
        s.id = column_id(st, 0);
        s.name = column_scalar(st, 1);
        s.created_at = column_scalar(st, 2);
        s.call_count = st.column_int(3);
        out.push_back(std::move(s));
    }
    return out;
}

// Only sessions whose name starts with "run-" are listed. A NULL name gives a NULL substr and
// never matches.
std::vector<SessionRow> list_run_sessions(Connection& conn) {
    auto g = conn.lock();
    // substr, not LIKE: the prefix is matched exactly, case included.
    auto& st = conn.db_locked().cached(
        "SELECT id, name, created_at, base_url, role FROM sessions "
        "WHERE substr(name, 1, 4) = 'run-' ORDER BY created_at DESC, id DESC");
    sqlite::StatementUse use(st);
    std::vector<SessionRow> out;
    while (st.step()) out.push_back(read_session(st));
    return out;
}

// An unknown id gives nullopt.
std::optional<SessionRow> get_session(Connection& conn, std::int64_t session_id) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached("SELECT id, name, created_at, base_url, role FROM sessions WHERE id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    if (!st.step()) return std::nullopt;
    return read_session(st);
}

// Calls with the same seq keep their insertion order through the id.
std::vector<RecordedCall> get_api_calls(Connection& conn, std::int64_t session_id) {
    return select_rows(conn, std::string("SELECT ") + kCallColumns + " FROM api_calls WHERE session_id = ? ORDER BY seq, id",
                       session_id, [](const sqlite::Statement& st) { return read_call(st); });
}

// Reads every column, with JSON columns parsed. An unknown id gives nullopt.
std::optional<RecordedCall> get_api_call(Connection& conn, std::int64_t call_id) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(std::string("SELECT ") + kCallColumns + " FROM api_calls WHERE id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, call_id);
    if (!st.step()) return std::nullopt;
    return read_call(st);
}

std::optional<RecordedCall> get_api_call_as_shown(Connection& conn, std::int64_t call_id) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(std::string("SELECT ") + kCallColumns + " FROM api_calls WHERE id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, call_id);
    if (!st.step()) return std::nullopt;
    // A body with its text stored is shown from the text: its parsed column is not read.
    constexpr int kRequestBody = 11, kRequestText = 12, kResponseBody = 14, kResponseText = 15;
    // Only non-empty text counts. An empty or NULL text column leaves its parsed body to be read.
    auto has_text = [&](int i) {
        return st.column_type(i) == sqlite::ColumnType::Text && !st.column_text_view(i).empty();
    };
    CallColumns unread = 0;
    if (has_text(kRequestText)) unread |= CallColumns{1} << kRequestBody;
    if (has_text(kResponseText)) unread |= CallColumns{1} << kResponseBody;
    // The request headers of a session repeat from call to call (a client sends the same
    // ones): a short text's parsed headers are kept per thread (a bounded table, emptied
    // when full). Values share their maps and copy one before a change, so a kept one
    // is never changed by its reader.
    constexpr int kRequestHeaders = 10;
    constexpr std::size_t kLongest = 2048, kEntries = 256;
    // Each thread has its own cache, so no lock guards it. Holding 256 entries, each key at most
    // 2048 bytes, it is emptied all at once when full.
    thread_local std::unordered_map<std::string, Value> known;
    std::optional<Value> headers;
    if (st.column_type(kRequestHeaders) == sqlite::ColumnType::Text) {
        const std::string_view text = st.column_text_view(kRequestHeaders);
        if (text.size() <= kLongest) {
            const std::string key(text);
            if (const auto it = known.find(key); it != known.end()) {
                headers = it->second;
            } else {
                headers = column_json(st, kRequestHeaders);
                if (known.size() >= kEntries) known.clear();
                known.emplace(key, *headers);
            }
            // Whether the headers came from the cache or were parsed just now, read_call must skip
            // the column, because they are set after it.
            unread |= CallColumns{1} << kRequestHeaders;
        }
    }
    // What the texts never show: when, how long, by which test and actor.
    for (const int i : {3, 18, 19, 20}) unread |= CallColumns{1} << i;
    // Fields marked unread come back as none, not as their stored values.
    RecordedCall c = read_call(st, kAllCallColumns, 0, unread);
    if (headers) c.fields.request_headers = std::move(*headers);
    return c;
}

// Selects only seven columns, so their indexes differ from the full layout: path is 4 and status
// 5. f runs while the connection's lock is held.
void for_each_call_outline(Connection& conn, std::int64_t session_id, const std::function<void(CallOutline&&)>& f) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(
        "SELECT id, session_id, seq, method, path, status_code, actor FROM api_calls "
        "WHERE session_id = ? ORDER BY seq, id");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    unsigned long long rows = 0;
    while (st.step()) {
        CallOutline c;
        c.id = column_id(st, 0);
        c.session_id = column_id(st, 1);
        c.seq = column_id(st, 2);
        c.method = column_scalar(st, 3);
        c.path = column_path(st, 4);
        c.status_code = column_status(st, 5);
        c.actor = column_scalar(st, 6);
        f(std::move(c));
        cancel::check_every(++rows, 64);  // the caller's Ctrl+C
    }
}

std::vector<CallOutline> get_call_outlines(Connection& conn, std::int64_t session_id) {
    std::vector<CallOutline> out;
    for_each_call_outline(conn, session_id, [&](CallOutline&& c) { out.push_back(std::move(c)); });
    return out;
}

// Every selected JSON column is parsed.
void for_each_api_call(Connection& conn, std::int64_t session_id, CallColumns columns,
                       const std::function<void(RecordedCall&&)>& f) {
    for_each_api_call(conn, session_id, columns, 0, f);
}

// Values that are not strings are returned unchanged. A string is parsed with json_of_text's
// fallback, so text that is not JSON stays text.
Value parse_json_column(const Value& stored) {
    if (!stored.is_str()) return stored;
    return json_of_text(stored.as_str());
}

void for_each_api_call(Connection& conn, std::int64_t session_id, CallColumns columns, CallColumns unparsed,
                       const std::function<void(RecordedCall&&)>& f) {
    // Columns left out are selected as NULL, so every row keeps the full layout.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < kCallKeys.size(); ++i) {
        if (i) sql += ", ";
        sql += (columns >> i) & 1 ? kCallKeys[i] : "NULL";
    }
    sql += " FROM api_calls WHERE session_id = ? ORDER BY seq, id";
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(sql);
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    unsigned long long rows = 0;
    while (st.step()) {
        f(read_call(st, columns, unparsed));
        cancel::check_every(++rows, 64);  // the caller's Ctrl+C (C37)
    }
}

// The number of calls of a session (caller holds the connection's lock).
std::size_t count_calls(Connection& conn, std::int64_t session_id) {
    auto& st = conn.db_locked().cached("SELECT count(*) FROM api_calls WHERE session_id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    return st.step() ? static_cast<std::size_t>(st.column_int(0)) : 0;
}

std::size_t count_api_calls(Connection& conn, std::int64_t session_id) {
    auto g = conn.lock();
    return count_calls(conn, session_id);
}

// Reads every call of the session, in seq and id order, into one FlatCalls, each row laid out as
// read_call_flat lays it out.
FlatCalls get_api_calls_flat(Connection& conn, std::int64_t session_id) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(std::string("SELECT ") + kCallColumns +
                                       " FROM api_calls WHERE session_id = ? ORDER BY seq, id");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    FlatCalls out;
    // Room for every row once the first ones show their size: the buffers
    // then grow once instead of being copied at each doubling.
    constexpr std::size_t kSample = 64;
    std::size_t rows = 0;
    while (st.step()) {
        read_call_flat(st, out);
        cancel::check_every(rows + 1, 64);  // the caller's Ctrl+C
        if (++rows == kSample) {
            // The count is taken only once, after the 64th row. A session of 64 rows or fewer
            // never pays for it.
            std::size_t total = count_calls(conn, session_id);
            if (total > kSample) {
                // An estimate, bounded: rows far larger than the first ones just grow the buffers again.
                constexpr double kMaxBytes = 128.0 * 1024 * 1024;
                // Grows each buffer in proportion to the rows left, plus 5%. With 1000 calls the
                // scale is 1000 / 64 * 1.05 = 16.40625, so 96,000 arena bytes after 64 rows
                // reserve 1,575,000.
                double scale = static_cast<double>(total) / kSample * 1.05;
                auto room = [&](std::size_t used, std::size_t item) {
                    // The cap is 128 MiB divided by the item size, so one buffer never reserves
                    // more than about 128 MiB from the estimate.
                    return static_cast<std::size_t>(std::min(used * scale, kMaxBytes / static_cast<double>(item)));
                };
                try {
                    // A failed reservation is only a missed hint: bad_alloc is dropped, and the
                    // buffers grow as they fill.
                    out.cells.reserve(room(out.cells.size(), sizeof(FlatCell)));
                    out.nodes.reserve(room(out.nodes.size(), sizeof(jsoncol::Node)));
                    out.arena.reserve(room(out.arena.size(), 1));
                } catch (const std::bad_alloc&) {
                }
            }
        }
    }
    return out;
}

// An unknown id gives an empty FlatCalls with no cells.
FlatCalls get_api_call_flat(Connection& conn, std::int64_t call_id) {
    auto g = conn.lock();
    auto& st = conn.db_locked().cached(std::string("SELECT ") + kCallColumns + " FROM api_calls WHERE id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, call_id);
    FlatCalls out;
    if (st.step()) read_call_flat(st, out);
    return out;
}

// Outcomes with a NULL or empty test_id are left out. The rest come in insertion order.
std::vector<TestOutcomeRow> get_test_outcomes(Connection& conn, std::int64_t session_id) {
    return select_rows(conn,
                       "SELECT session_id, test_id, outcome, when_phase, duration_ms, longrepr FROM test_outcomes "
                       "WHERE session_id = ? AND test_id IS NOT NULL AND test_id != '' ORDER BY id",
                       session_id, [](const sqlite::Statement& st) {
        TestOutcomeRow r;
        r.session_id = column_scalar(st, 0);
        r.test_id = column_scalar(st, 1);
        r.outcome = column_scalar(st, 2);
        r.when_phase = column_scalar(st, 3);
        r.duration_ms = column_scalar(st, 4);
        r.longrepr = column_scalar(st, 5);
        return r;
    });
}

std::vector<ParamLink> get_links_for_call(Connection& conn, std::int64_t call_id) {
    return select_rows(conn,
                       "SELECT target_call_id, source_call_id, target_location, target_field, source_field, "
                       "matched_value, confidence, is_confirmed FROM param_links WHERE target_call_id = ? ORDER BY id",
                       call_id, [](const sqlite::Statement& st) {
        ParamLink l;
        l.target_call_id = column_scalar(st, 0);
        l.source_call_id = column_scalar(st, 1);
        l.target_location = column_scalar(st, 2);
        l.target_field = column_scalar(st, 3);
        l.source_field = column_scalar(st, 4);
        // The matched value is parsed back from its JSON text, so the text "42" and the number 42
        // read back as they were stored.
        l.matched_value = column_json(st, 5);
        l.confidence = column_scalar(st, 6);
        l.is_confirmed = column_scalar(st, 7);
        return l;
    });
}

// Does not commit: the delete stays pending in the write transaction until the caller commits.
void clear_param_links(Connection& conn, std::int64_t session_id) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    auto& st = db.cached("DELETE FROM param_links WHERE session_id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    st.run();
}

// Does not commit either, so links cleared and inserted together commit as one transaction.
// is_confirmed takes the column default 0.
std::int64_t insert_param_link(Connection& conn, std::int64_t session_id, const ParamLink& l) {
    auto g = conn.lock();
    auto& db = conn.db_locked();
    WriteScope write(conn);
    auto& st = db.cached(
        "INSERT INTO param_links (session_id, target_call_id, source_call_id, target_location, target_field, "
        "source_field, matched_value, confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite::StatementUse use(st);
    st.bind_int(1, session_id);
    bind_scalar(st, 2, l.target_call_id);
    bind_scalar(st, 3, l.source_call_id);
    bind_scalar(st, 4, l.target_location);
    bind_scalar(st, 5, l.target_field);
    bind_scalar(st, 6, l.source_field);
    // The matched value keeps its kind: the text "42" and the number 42 differ.
    bind_json(st, 7, l.matched_value);
    bind_scalar(st, 8, l.confidence);
    st.run();
    return db.last_insert_rowid();
}

}  // namespace zorvat::recorder
