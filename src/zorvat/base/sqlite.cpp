/*
 * Wraps the SQLite C API so that every failure becomes a StoreError and every handle is freed by
 * its owner. A Database owns the connection, a map of cached Statements keyed by their SQL, and
 * the busy-wait function SQLite calls back into. Statements come from prepare (one statement per
 * text) or cached (prepared once and kept); a cached one is stepped and then reset through
 * StatementUse so its next user finds it rewound and unbound. close finalizes the cache before the
 * connection, and abandon lets go of both without touching SQLite.
 */
#include "zorvat/base/sqlite.hpp"

#include "zorvat/base/errors.hpp"

#include <sqlite3.h>

#include <climits>

namespace zorvat::sqlite {

namespace {

// Prefers the connection's own message over the generic text for the code. The file name of "main"
// becomes the error's location only when it is not empty, as for a memory database.
[[noreturn]] void fail(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    std::optional<std::string> where;
    if (file != nullptr && *file != '\0') where = file;
    throw StoreError(msg ? msg : "unknown SQLite error", std::move(where));
}

// A statement without a handle falls back to the generic message for rc.
[[noreturn]] void fail_stmt(sqlite3_stmt* s, int rc) { fail(s ? sqlite3_db_handle(s) : nullptr, rc); }

// Skips white space, "--" line comments and "/* */" block comments and ";".
bool only_trivia(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            std::size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return true;  // SQLite ignores an open comment at the end
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// SQLite takes byte counts as int, so anything over INT_MAX bytes is refused here rather than
// truncated by the cast.
int length_of(std::string_view v) {
    if (v.size() > static_cast<std::size_t>(INT_MAX)) throw StoreError("string or blob too big");
    return static_cast<int>(v.size());
}

}  // namespace

// ---- Statement -------------------------------------------------------------

void Statement::Finalize::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }

void Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) fail_stmt(stmt_.get(), rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

std::string Statement::parameter_name(int index) const {
    const char* n = sqlite3_bind_parameter_name(stmt_.get(), index);
    return n ? std::string(n) : std::string();
}

// Every bind goes through check_bind, so an index out of range or a misuse throws with the
// connection's message.
Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(stmt_.get(), index));
    return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
    return *this;
}

Statement& Statement::bind_double(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_.get(), index, value));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
    check_bind(sqlite3_bind_text(stmt_.get(), index, value.data(), length_of(value), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_text_static(int index, std::string_view value) {
    check_bind(sqlite3_bind_text(stmt_.get(), index, value.data(), length_of(value), SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view value) {
    check_bind(sqlite3_bind_blob(stmt_.get(), index, value.data(), length_of(value), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

// Any code other than ROW or DONE, such as a busy or constraint failure, throws; the statement
// then needs a reset before its next use.
bool Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail_stmt(stmt_.get(), rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // A default-built or moved-from Statement holds no handle, so resetting it does nothing.
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    // Rewinding alone keeps the old values bound; clearing them sets every parameter back to NULL.
    sqlite3_clear_bindings(stmt_.get());
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }

std::string_view Statement::sql() const {
    const char* s = sqlite3_sql(stmt_.get());
    return s ? std::string_view(s) : std::string_view();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_.get(), index);
    return n ? std::string(n) : std::string();
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_.get(), index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_.get(), index); }

std::string Statement::column_text(int index) const {
    // The text is fetched before its byte count so the count describes the text form. A NULL
    // column gives a null pointer and so an empty string.
    const unsigned char* p = sqlite3_column_text(stmt_.get(), index);
    int n = sqlite3_column_bytes(stmt_.get(), index);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::column_blob(int index) const {
    // An empty blob also comes back as a null pointer, which likewise gives an empty string.
    const void* p = sqlite3_column_blob(stmt_.get(), index);
    int n = sqlite3_column_bytes(stmt_.get(), index);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string_view Statement::column_text_view(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_.get(), index);
    int n = sqlite3_column_bytes(stmt_.get(), index);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view Statement::column_blob_view(int index) const {
    const void* p = sqlite3_column_blob(stmt_.get(), index);
    int n = sqlite3_column_bytes(stmt_.get(), index);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// ---- Database --------------------------------------------------------------

void Database::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Database::Database(const std::string& path, const OpenOptions& options) : path_(path) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    // Callers add their own locks for transactions that span several statements.
    flags |= options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is taken before rc is checked, since SQLite may hand one back even when the open
    // fails; the message is copied before that handle is closed.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db_.reset();
        throw StoreError(msg + ": " + path, path);
    }
    // Only primary result codes are returned, which keeps comparisons with SQLITE_ROW and
    // SQLITE_DONE exact.
    sqlite3_extended_result_codes(raw, 0);
    // Kept so that busy_wait with an empty function can restore this time-out.
    busy_timeout_ms_ = options.busy_timeout_ms;
    sqlite3_busy_timeout(raw, options.busy_timeout_ms);
}

Database::~Database() { close(); }

Statement Database::prepare(std::string_view sql) const {
    if (!db_) throw StoreError("Cannot operate on a closed database.");
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), length_of(sql), &s, &tail);
    // Wrapping the handle first means it is finalized when either of the checks below throws.
    Statement st(s);
    if (rc != SQLITE_OK) fail(db_.get(), rc);
    std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
    if (!only_trivia(rest)) throw StoreError("You can only execute one statement at a time.");
    // Text that holds only white space or comments prepares without error but yields no handle:
    // "-- nothing" ends here.
    if (!s) throw StoreError("empty SQL statement");
    return st;
}

Statement& Database::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    // The map's std::less<> lets a string_view look up a key without a copy, and map nodes do not
    // move, so the reference returned stays valid until close.
    if (it == cache_.end()) it = cache_.emplace(std::string(sql), prepare(sql)).first;
    return it->second;
}

void Database::exec(std::string_view sql) {
    Statement s = prepare(sql);
    s.run();
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

bool Database::autocommit() const { return !db_ || sqlite3_get_autocommit(db_.get()) != 0; }

std::string Database::errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "closed"; }

bool Database::file_has_moved() const noexcept {
    // A closed handle counts as moved. When the file control call itself fails, the answer is
    // false, in line with the header's "cannot tell".
    if (!db_) return true;
    int moved = 0;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
    return moved != 0;
}

std::int64_t Database::data_version() {
    // StatementUse rewinds the cached statement on every exit, including the throw when no row
    // comes back.
    Statement& st = cached("PRAGMA data_version");
    StatementUse use(st);
    if (!st.step()) fail(db_.get(), SQLITE_ERROR);
    return st.column_int(0);
}

void Database::abandon() noexcept {
    // The statements and the handle stay allocated: finalizing them is the
    // owning process's business.
    for (auto& entry : cache_) (void)entry.second.stmt_.release();
    (void)db_.release();
}

namespace {
int note_wal_pages(void* pages, sqlite3*, const char*, int n) {
    // Returning SQLITE_OK from this hook tells SQLite the commit went through.
    static_cast<std::atomic<std::int64_t>*>(pages)->store(n, std::memory_order_relaxed);
    return SQLITE_OK;
}
}  // namespace

namespace {
int call_busy_wait(void* wait, int count) {
    try {
        return (*static_cast<std::function<bool(int)>*>(wait))(count) ? 1 : 0;
    } catch (...) {
        return 0;  // SQLite's C frames are no place for an exception
    }
}
}  // namespace

// The function lives in a member and SQLite holds its address, which Database's lack of copying
// keeps fixed. A closed handle only stores it.
void Database::busy_wait(std::function<bool(int)> wait) {
    busy_wait_ = std::move(wait);
    if (!db_) return;
    // Installing a busy handler replaces the time-out and setting a time-out replaces the handler,
    // so exactly one of the two is active.
    if (busy_wait_) sqlite3_busy_handler(db_.get(), call_busy_wait, &busy_wait_);
    else sqlite3_busy_timeout(db_.get(), busy_timeout_ms_);
}

void Database::watch_wal(std::atomic<std::int64_t>* pages) {
    if (db_) sqlite3_wal_hook(db_.get(), note_wal_pages, pages);
}

void Database::auto_checkpoint(int pages) {
    if (db_) sqlite3_wal_autocheckpoint(db_.get(), pages);
}

bool Database::checkpoint() noexcept {
    // A passive checkpoint copies what it can without waiting on locks held by other connections.
    return db_ && sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

void Database::close() {
    // Finalizing the cached statements first lets sqlite3_close_v2 free the connection at once
    // instead of waiting on statements still open.
    cache_.clear();
    db_.reset();
}

}  // namespace zorvat::sqlite
