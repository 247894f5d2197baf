// Small RAII layer over the SQLite C API: a database handle, prepared statements
// with bind/step helpers and a per-handle statement cache. The only code that includes sqlite3.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zorvat::sqlite {

enum class ColumnType { Null, Integer, Float, Text, Blob };

struct OpenOptions {
    bool create = false;           // create a missing file (otherwise opening it fails)
    bool read_only = false;
    int busy_timeout_ms = 5000;    // how long a statement waits for another writer's lock
    // The handle serialises its own use. False when the owner already holds
    // its own lock around every use, which spares a lock per column read.
    bool serialized = true;
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    bool valid() const { return bool(stmt_); }

    // Parameters are 1-based, as in SQLite.
    int parameter_count() const;
    std::string parameter_name(int index) const;  // ":name" / "?NNN", empty for a bare "?"
    Statement& bind_null(int index);
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_double(int index, double value);
    Statement& bind_text(int index, std::string_view value);
    Statement& bind_blob(int index, std::string_view value);
    // Without a copy: the text must stay as it is until the statement is reset.
    Statement& bind_text_static(int index, std::string_view value);
    Statement& bind_opt_text(int index, const std::optional<std::string>& value);

    // One step: true when a row is ready, false when the statement is done.
    bool step();
    // Steps to the end (for statements without rows).
    void run();
    // Rewinds and clears every binding, ready for the next use.
    void reset();

    // True when the statement only reads (a SELECT, or BEGIN/COMMIT).
    bool readonly() const;
    std::string_view sql() const;

    // Columns of the current row, 0-based.
    int column_count() const;
    std::string column_name(int index) const;
    ColumnType column_type(int index) const;
    std::int64_t column_int(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::string column_blob(int index) const;
    // Views of the column's bytes, valid until the next step, reset or conversion.
    std::string_view column_text_view(int index) const;
    std::string_view column_blob_view(int index) const;

private:
    friend class Database;
    struct Finalize { void operator()(sqlite3_stmt*) const noexcept; };
    explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
    void check_bind(int rc) const;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Resets a cached statement when it goes out of scope, whatever happens.
class StatementUse {
public:
    explicit StatementUse(Statement& s) : s_(s) {}
    ~StatementUse() { s_.reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    Statement* operator->() { return &s_; }
    Statement& operator*() { return s_; }
private:
    Statement& s_;
};

class Database {
public:
    // Opens the file (UTF-8 path). Errors raise StoreError.
    Database(const std::string& path, const OpenOptions& options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool is_open() const { return bool(db_); }
    const std::string& path() const { return path_; }

    // Exactly one statement; trailing text other than white space, comments
    // and ";" is rejected, so a query text can never smuggle a second statement.
    Statement prepare(std::string_view sql) const;
    // A statement prepared once per handle and kept for reuse; use it through
    // StatementUse so it is reset after each use.
    Statement& cached(std::string_view sql);
    // Runs one statement without parameters or rows (PRAGMA, BEGIN, DDL).
    void exec(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool autocommit() const;   // false while a transaction is open
    std::string errmsg() const;
    // Whether the file this handle has open is no longer the one its path
    // names (deleted, renamed, replaced); false where the platform cannot tell.
    bool file_has_moved() const noexcept;
    // SQLite's `PRAGMA data_version`: changes when another connection, of
    // this process or another, commits to the database.
    std::int64_t data_version();
    // Abandons the handle without closing it: for a process that inherited
    // it (fork), where closing would touch the parent's locks and files.
    void abandon() noexcept;
    // After each commit the write-ahead log's size in pages is stored in
    // `pages` and no checkpoint is made: the owner checkpoints at its time.
    // `pages` must outlive the handle or the next watch_wal / auto_checkpoint.
    void watch_wal(std::atomic<std::int64_t>* pages);
    // SQLite's own checkpoint once the log holds `pages` pages after a commit.
    static constexpr int kDefaultCheckpointPages = 1000;  // SQLite's default
    void auto_checkpoint(int pages = kDefaultCheckpointPages);
    // A checkpoint that waits for no reader or writer; false when it failed.
    bool checkpoint() noexcept;
    // While another connection holds the lock a statement needs, SQLite calls
    // `wait` with the number of times it did so for this statement; true tries
    // again, false gives up ("database is locked"). In place of the busy
    // time-out; an empty function gives the time-out back.
    void busy_wait(std::function<bool(int)> wait);

    // Finalizes the cached statements and closes the handle. Safe to repeat.
    void close();

private:
    struct Close { void operator()(sqlite3*) const noexcept; };
    std::unique_ptr<sqlite3, Close> db_;
    std::string path_;
    std::map<std::string, Statement, std::less<>> cache_;
    std::function<bool(int)> busy_wait_;
    int busy_timeout_ms_ = 0;
};

}  // namespace zorvat::sqlite
