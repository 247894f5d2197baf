// The kept outlines of the last sessions converted (see session_cache.hpp).
#include "zorvat/analyzer/brennic/session_cache.hpp"

#include "zorvat/analyzer/brennic/internal.hpp"

#include "zorvat/base/pathtext.hpp"
#include "zorvat/recorder/store.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace zorvat::brennic::session_cache {

namespace {

namespace stdfs = std::filesystem;

// Few entries: a script converts the calls of one session, maybe of a few.
constexpr std::size_t kMaxSessions = 4;

struct State {
    std::mutex mutex;
    std::string key;                                 // the database file, absolute
    std::shared_ptr<recorder::Connection> conn;      // kept open: data_version is per connection
    std::int64_t version = 0;                        // data_version when the outlines were read
    std::map<std::vector<std::int64_t>, std::shared_ptr<const Outlines>> sessions;
};

// Never destroyed: a static's destructor would close the connection at exit
// in a forked child too; clear() closes it at the interpreter's exit instead.
State* g_state = new State;

// The file a path names, absolute, for telling databases apart; empty for
// what is not a plain file path (":memory:", a temporary database, a URI).
std::string file_key(const std::string& db_path) {
    if (db_path.empty() || db_path == ":memory:" || db_path.rfind("file:", 0) == 0) return {};
    std::error_code ec;
    stdfs::path p = stdfs::absolute(pathtext::to_fs(db_path), ec);
    if (ec) return {};
    stdfs::path canon = stdfs::weakly_canonical(p, ec);
    return pathtext::from_fs(ec ? p : canon);
}

std::shared_ptr<const Outlines> read_outlines(recorder::Connection& conn, const std::vector<std::int64_t>& ids) {
    std::vector<OutlineRow> calls;
    std::size_t rows = 0;
    for (auto sid : ids) rows += recorder::count_api_calls(conn, sid);
    calls.reserve(rows);
    for (auto sid : ids)
        recorder::for_each_call_outline(conn, sid, [&](recorder::CallOutline&& c) {
            OutlineRow r{c.id, c.session_id, c.seq, std::move(c.method), std::move(c.path), std::move(c.status_code),
                         std::move(c.actor)};
            // Recorders and imports write no path, or an empty one, for the root (with_root_path).
            if (r.path.is_none() || (r.path.is_str() && r.path.as_str().empty())) r.path = Value("/");
            calls.push_back(std::move(r));
        });
    return make_outlines(std::move(calls));
}

}  // namespace

Read read(const std::string& db_path, const std::vector<std::int64_t>& ids) {
    const std::string key = file_key(db_path);
    if (key.empty()) {
        auto conn = recorder::Connection::open_existing(db_path);
        auto outlines = read_outlines(*conn, ids);
        return {conn, outlines};
    }
    State& s = *g_state;
    std::lock_guard<std::mutex> guard(s.mutex);
    // The kept connection answers only for the file it has open: another
    // path, or the same path now naming another file, starts afresh.
    if (s.conn && (s.key != key || s.conn->file_has_moved())) {
        s.conn.reset();
        s.sessions.clear();
    }
    if (!s.conn) {
        auto conn = recorder::Connection::open_existing(db_path);
        s.version = conn->data_version();
        s.conn = std::move(conn);
        s.key = key;
    } else {
        // Read before the outlines: a commit landing in between is seen at
        // the next conversion, never missed.
        const std::int64_t now = s.conn->data_version();
        if (now != s.version) {
            s.sessions.clear();
            s.version = now;
        }
    }
    auto it = s.sessions.find(ids);
    if (it == s.sessions.end()) {
        if (s.sessions.size() >= kMaxSessions) s.sessions.clear();
        it = s.sessions.emplace(ids, read_outlines(*s.conn, ids)).first;
    }
    return {s.conn, it->second};
}

void clear() {
    std::shared_ptr<recorder::Connection> conn;
    {
        std::lock_guard<std::mutex> guard(g_state->mutex);
        conn = std::move(g_state->conn);
        g_state->sessions.clear();
        g_state->key.clear();
    }
    if (conn) {
        try {
            conn->close();
        } catch (...) {
        }
    }
}

void forget_after_fork() noexcept {
    // The old state stays allocated: its mutex may be held by a thread that
    // does not exist here, and its connection belongs to the parent.
    State* old = g_state;
    if (old->conn) old->conn->abandon();
    g_state = new State;
}

}  // namespace zorvat::brennic::session_cache
