// The in-process recorder of a test run: numbers, stores and batch-commits the
// calls that the HTTP client hooks hand it, records test outcomes and keeps the
// run session's base URL, all under one lock per recorder. A call's row waits
// in memory (made ready by the recorder's own thread while the test goes on)
// until its batch is written in one short transaction, so SQLite's write lock
// is held only while a batch is written; the call that completes a batch
// returns once the batch is committed.
#pragma once

#include "zorvat/base/value.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/recorder/normalize.hpp"
#include "zorvat/recorder/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::wembler {

using recorder::Connection;
using recorder::StoredCall;

struct RecorderConfig {
    std::string db_path;
    std::string session_name;
    std::optional<std::string> role;             // none for a missing or empty role
    std::vector<std::string> filter_prefixes;
    std::vector<std::string> allowed_hosts;      // as normalize_allowed_hosts gives them
    bool include_browser_noise = false;
    std::int64_t commit_interval = 20;           // raised to at least 1
};

// A record for the host's logger (printf-style format and its arguments).
struct LogRecord {
    enum class Level { Info, Error };
    Level level = Level::Error;
    std::string format;
    std::vector<Value> args;
    std::exception_ptr error;      // the caught error, shown with its trace
    bool argument_error = false;   // the insert failed because its arguments could not be read
};

// One response as read from the client. The columns normalised from the raw
// parts below are made by normalise(), off the test's thread when the call is
// handed to the recorder's thread; a part already normalised is left empty.
struct PreparedCall {
    StoredCall fields;            // method ... actor, as the row stores them
    bool argument_error = false;  // reading the method or status code failed

    struct Body {
        std::optional<std::string> text;
        std::string content_type;
    };
    std::optional<std::string> query;                                  // -> query_params
    std::optional<recorder::HeaderList> request_headers, response_headers;
    std::optional<Body> request_body, response_body;                   // -> body and body text
};

// Fills the columns of `call` that wait for their raw parts.
void normalise(PreparedCall& call);

// Whether the stored form of a body text can be made without an error, so that
// it may wait: a text with fewer brackets than the JSON readers' nesting limits.
// (A deeper one can fail, and that failure belongs to the hook of its call.)
bool body_may_wait(const std::optional<std::string>& text);

struct RecordOutcome {
    std::vector<LogRecord> logs;
    std::exception_ptr error;     // an error that leaves the recording (the hook reports it)
};

// noctaff::BaseUrlTally with the same results, whose primary() costs the same
// however many hosts were seen: a recording that meets a new host on every
// call infers the base URL on every call, and the plain tally looks at every
// host each time. Hosts are kept by their narrowing class (third-party host,
// business calls, auth host), each class ordered best first.
class HostTally {
public:
    HostTally() = default;
    HostTally(const HostTally& other) { *this = other; }
    // The classes order indexes by this tally's own hosts: rebuilt, not copied.
    HostTally& operator=(const HostTally& other) {
        if (this == &other) return *this;
        hosts_ = other.hosts_;
        index_ = other.index_;
        any_ = other.any_;
        first_scheme_ = other.first_scheme_;
        first_host_ = other.first_host_;
        for (std::size_t c = 0; c < classes_.size(); ++c) {
            classes_[c].clear();
            classes_[c].insert(other.classes_[c].begin(), other.classes_[c].end());
        }
        return *this;
    }
    void add(const Value& call);  // TypeError unless a dict
    std::string primary() const;  // noctaff::infer_primary_base_url of every call added

private:
    struct Host {
        std::string host, scheme;  // scheme of the host's first call
        std::int64_t freq = 0, score = 0, business = 0, neg_length = 0;
        bool third_party = false, auth_host = false;
        // A call's score and whether it counts as business, by its path,
        // method and status code (see add).
        std::unordered_map<std::string, std::pair<std::int64_t, bool>> scored;
    };
    // Best first: the greater (business, score, freq, -length), then the first seen.
    struct Better {
        const std::vector<Host>* hosts;
        bool operator()(std::size_t a, std::size_t b) const;
    };
    std::size_t class_of(const Host& h) const {
        return (h.third_party ? 4 : 0) + (h.business > 0 ? 2 : 0) + (h.auth_host ? 1 : 0);
    }
    std::vector<Host> hosts_;  // first-seen order
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::set<std::size_t, Better>> classes_ =
        std::vector<std::set<std::size_t, Better>>(8, std::set<std::size_t, Better>(Better{&hosts_}));
    bool any_ = false;
    std::string first_scheme_, first_host_;  // raw texts of the first call, for a list without hosts
};

class Recorder {
public:
    explicit Recorder(RecorderConfig config);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const RecorderConfig& config() const { return config_; }

    // Lock-free views, safe from any thread.
    std::shared_ptr<Connection> connection() const { return conn_.load(); }
    std::optional<std::int64_t> session_id() const;
    // A recorder of a forked child opens its own connection at its first write.
    bool recording() const { return (has_conn_.load() || reopen_.load()) && session_id().has_value(); }
    std::int64_t failure_count() const { return failures_.load(); }
    // Counts one failure; returns the new count (the first failure prints a notice).
    std::int64_t add_failure() { return failures_.fetch_add(1) + 1; }

    // Opens the store and creates the run session (once). Returns the session id
    // and whether it was created now. Errors reach the caller.
    std::pair<std::int64_t, bool> start();

    // Numbers one call and has it stored with its batch; keeps its summary and
    // the base URL. A call from a host already seen is handed to the
    // recorder's thread, which makes it ready while the test goes on; its row
    // waits in memory until its batch is written, and the failure of its
    // insert is counted and logged when the recorder is next looked at (the
    // next call, an outcome, close, the failure count). A call that completes
    // a batch has the thread write it at once and returns without waiting for
    // the commit. A call to a new host is written in its call.
    RecordOutcome record(PreparedCall&& call);
    // record() of a call that goes to the recorder's thread, when the lock is
    // free at once (so the caller need not let other threads run while it
    // waits); false, with `call` untouched, for any other call.
    bool try_hand_over(PreparedCall& call, RecordOutcome& out);

    // Waits until every numbered call is made ready and a due batch is
    // written, so that the state reads as if each call had been taken in its
    // call. Returns the log records of failures found since the last call.
    std::vector<LogRecord> settle();
    // settle(), then writes the rows that wait for their batch as well (not
    // again after a failed commit: the next call tries that again), so that
    // every failure of the calls so far is counted.
    std::vector<LogRecord> write_waiting();

    // Stores one test-phase outcome after the calls numbered before it: it
    // waits with them for their batch, which the recorder's thread writes, so
    // the test's thread never waits for a commit. Errors are counted and logged.
    std::vector<LogRecord> record_test_outcome(const Value& test_id, const Value& outcome, const Value& when_phase,
                                               const Value& duration_ms, const Value& longrepr);
    // record_test_outcome() of an outcome that waits for its batch, when the
    // lock is free at once (so the caller need not let other threads run while
    // it waits); false, with nothing done, for any other outcome.
    bool try_queue_outcome(const Value& test_id, const Value& outcome, const Value& when_phase,
                           const Value& duration_ms, const Value& longrepr, std::vector<LogRecord>& logs);

    // Commits the rest and releases the connection, after any recording in progress.
    std::vector<LogRecord> close();

    // Inserts and commits the waiting rows now (at interpreter exit, for a run
    // that never closed its recorder). Errors are counted.
    void flush();

    ~Recorder();

    // ---- fork ----
    // Before os.fork(): brings the recorder to rest for the child to copy,
    // without ever waiting for another writer of the database: no statement
    // of the recorder runs and no write transaction of it is open across the
    // fork, except a statement that waits for another writer's lock (it holds
    // none), which stays waiting until after the fork.
    void prepare_fork();
    // In the parent after the fork: lets the recorder go on.
    void after_fork_in_parent();
    // In the child: a recorder for the child's own calls, and this one given
    // up. The child owns none of this recorder's thread, lock, rows or
    // connection: they are never touched again (nor destroyed, which would
    // wait for a thread that does not exist there): the caller keeps this
    // recorder alive for the life of the child. The new recorder goes on with
    // the same session and numbering (seq stays unique in the session, see
    // write_batch), opens its own connection at its first write and writes
    // every row in its call, as a child may end with os._exit, which runs no
    // exit handlers.
    std::shared_ptr<Recorder> forked_child();

    struct State {
        std::int64_t seq = 0, uncommitted = 0;  // uncommitted: call and outcome rows waiting
        std::string current_base_url;
        List recorded_calls;
        std::vector<std::pair<std::string, std::string>> seen_host_keys;
    };
    State state() const;  // as it stands: settle() first to see every call written

private:
    static constexpr std::int64_t kNoSession = INT64_MIN;

    RecorderConfig config_;
    std::atomic<std::shared_ptr<Connection>> conn_;
    // Whether conn_ holds a connection: what each call asks, without the
    // shared pointer's lock and count (cache lines the recorder's thread uses too).
    std::atomic<bool> has_conn_{false};
    void set_connection(std::shared_ptr<Connection> conn) {
        const bool open = conn != nullptr;
        conn_.store(std::move(conn));
        has_conn_.store(open);
    }
    std::atomic<std::int64_t> session_id_{kNoSession};
    std::atomic<std::int64_t> failures_{0};

    // Waiting rows are written after this long even when no further call
    // comes, so that a paused run still leaves them on disk.
    static constexpr std::chrono::milliseconds kCommitDelay{1000};
    void start_committer();
    void take_deferred(std::vector<LogRecord>& logs);
    void stop_committer();
    void committer_loop();

    // A test phase's outcome, as the store takes it.
    struct OutcomeRow {
        Value test_id, outcome, when_phase, duration_ms, longrepr;
    };
    // A numbered call (or a test outcome, after the calls numbered before it)
    // whose insert waits for the recorder's thread.
    struct QueuedCall {
        std::int64_t seq;  // an outcome: the seq of the last call numbered before it
        PreparedCall call;
        std::chrono::steady_clock::time_point at;  // when it was numbered
        bool kept = false;                         // inserted once: its summary is kept (an outcome has none)
        std::optional<OutcomeRow> outcome;
        std::size_t bytes = 0;                     // about what the row takes (queue_locked)
    };
    // Calls handed to the thread at most: past this, the call that finds the
    // queue full inserts it (the thread is not getting the processor). Four
    // rounds, so that a test's thread that outruns one look never writes.
    static constexpr std::size_t kMaxQueued = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 4 << 20;  // ... and their rows' bytes
    // Rows the thread writes between checkpoints: a look's worth of a quick
    // run (about 150 rows in 100 ms), so that one transaction takes them all;
    // at most a megabyte of them, so that the log stays within its bound
    // (a checkpoint's length and a round) when the rows are large.
    static constexpr std::size_t kRoundRows = 256;
    static constexpr std::size_t kRoundBytes = 1 << 20;
    // A round that could not run (a call was settling) is tried again this soon.
    static constexpr std::chrono::milliseconds kGatherDelay{5};
    // While calls come, the thread looks this often whether one completed a
    // batch: no call wakes it for that (nor the first call after a batch). A
    // wake-up costs the test's thread more than the insert (the woken thread
    // takes its processor). Each look writes every waiting row in one
    // transaction, and a commit costs about as much as its rows (the begin,
    // and the pages every commit writes again: the tables' last pages, the
    // indexes, the sequence): a look every 20 ms (a commit every 20-30
    // calls) wrote about 40% more log pages per call than one every 100 ms,
    // and began five times as many transactions (R31). Calls that
    // wait are made ready only when their batch is due (see committer_loop).
    static constexpr std::chrono::milliseconds kBatchLook{100};
    // With nothing waiting, the thread sleeps until woken once no call came for this long.
    static constexpr std::chrono::milliseconds kIdleDelay{200};
    // The log is checkpointed once a commit leaves it as long as SQLite
    // would (Connection::checkpoint_pages), but by the thread: a checkpoint
    // takes milliseconds.

    bool queue_full_locked() const { return queued_.size() >= kMaxQueued || queued_bytes_ >= kMaxQueuedBytes; }
    bool round_waits_locked() const { return queued_.size() >= kRoundRows || queued_bytes_ >= kRoundBytes; }
    bool may_queue_locked(const StoredCall& f) const;
    bool may_queue_outcome_locked(const OutcomeRow& row) const;
    // A forked child's recorder: its connection, opened at its first write.
    bool ensure_connection_locked(std::vector<LogRecord>& logs);
    bool completes_batch_locked() const;
    static std::size_t row_bytes(const QueuedCall& queued);
    void queue_locked(std::unique_lock<std::mutex>& lock, QueuedCall&& queued, bool completes);  // unlocks
    void queue_call_locked(std::unique_lock<std::mutex>& lock, std::int64_t seq, PreparedCall&& call,
                           bool completes);  // unlocks
    void wake_after_queue_locked(std::unique_lock<std::mutex>& lock, bool completes, std::size_t bytes_before);
    void keep_summary_locked(Value summary);

    // When the waiting rows are written.
    enum class Write {
        WhenFull,        // a whole batch waits
        WhenFullOrLate,  // ... or the first row waited kCommitDelay (also after a failed commit)
        All,             // every waiting row, unless the last commit failed and no call came since
        AllAgain,        // every waiting row, also after a failed commit
    };
    // A summary kept for a row inserted for the first time, by seq.
    using Summaries = std::vector<std::pair<std::int64_t, Value>>;
    // Makes `calls` (numbered, in seq order) ready and adds them to the
    // waiting rows, then writes the waiting rows when `when` says so; the
    // rows written get their summaries under the lock afterwards. `held`
    // tells whether mutex_ is held (settle) or not (the thread, which owns the
    // writes meanwhile). `commit_failure`: the log text of a failed commit
    // (none: the caller reports it). Returns whether a write failed to commit.
    // `calls` is left empty, its capacity kept for the next round.
    // `commit_error` takes the error of a failed commit the caller reports.
    bool write_queued(std::unique_lock<std::mutex>& lock, std::vector<QueuedCall>& calls, std::vector<LogRecord>& logs,
                      bool held, Write when, const char* commit_failure = "wembler batch commit failed",
                      std::exception_ptr* commit_error = nullptr);
    // Writes `batch` in one transaction (BEGIN IMMEDIATE, the inserts,
    // COMMIT). A row whose insert fails is counted, logged and left out (its
    // seq stays used; when its failure ended the transaction the others are
    // written again at once); when the transaction cannot be begun or
    // committed it is rolled back and `batch` keeps the rows, to be written again.
    // Touches no state but the failure count. Returns whether it committed.
    bool write_batch(Connection& conn, std::int64_t sid, std::vector<QueuedCall>& batch, std::vector<LogRecord>& logs,
                     Summaries& summaries, std::exception_ptr& summary_error, const char* commit_failure,
                     std::exception_ptr* commit_error);
    // mutex_, once no call waits in settle_locked for the thread's round.
    std::unique_lock<std::mutex> take_turn();
    // With mutex_ held: waits for the thread's round, then makes ready what
    // is left and writes the waiting rows as `when` says.
    bool settle_locked(std::unique_lock<std::mutex>& lock, std::vector<LogRecord>& logs,
                       Write when = Write::WhenFull, const char* commit_failure = "wembler batch commit failed",
                       std::exception_ptr* commit_error = nullptr);

    // Database work on the recorder's behalf, for prepare_fork. A thread in
    // such work touches none of the recorder's state; while it waits for
    // another writer's lock (in the connection's busy wait) it does not count
    // as working, and while a fork is prepared it neither starts nor ends
    // such work nor comes back from that wait.
    struct ForkGate {
        std::mutex mu;
        std::condition_variable cv;
        int working = 0;             // threads in database work, not waiting for another writer
        bool forking = false;        // from prepare_fork until after the fork
        bool holder_inside = false;  // the thread holding mutex_ is in database work
    };
    class DbWork;
    std::shared_ptr<ForkGate> fork_gate_ = std::make_shared<ForkGate>();
    // The recorder's connections wait for another writer through this (SQLite's
    // busy time-out otherwise).
    void adopt_connection(Connection& conn);

    mutable std::mutex mutex_;   // waited for only without the host's interpreter lock
    std::int64_t seq_ = 0;
    std::int64_t uncommitted_ = 0;          // rows waiting for their batch (ready_, or the thread's hands)
    std::int64_t kept_seq_ = 0;             // the last call whose row was inserted and its summary kept
    std::chrono::steady_clock::time_point first_uncommitted_at_;
    bool commit_failed_ = false;            // the last batch commit failed: the next call tries again
    std::condition_variable wake_;
    std::condition_variable settled_;       // the thread finished a round of writes
    bool stopping_ = false;
    bool idle_ = false;                     // the thread waits for a call to be handed to it
    bool writing_ = false;                  // the thread writes calls it took off queued_
    bool checkpointing_ = false;            // the thread checkpoints the log without the lock
    std::unique_lock<std::mutex> fork_lock_;  // held from prepare_fork to after the fork
    // Added to every stored seq: raised when another process of the session
    // (a forked child, or its parent) stored numbers this one gave out. Only
    // the writer of a batch changes it; writes never overlap.
    std::atomic<std::int64_t> seq_shift_{0};
    std::atomic<bool> reopen_{false};       // a forked child's recorder whose connection is not open yet
    std::atomic<bool> abandoned_{false};    // the parent's recorder in a forked child: never touched again
    std::size_t in_flight_ = 0;             // how many: not yet counted in uncommitted_
    bool hurry_ = false;                    // a call completed a batch: write the queue now
    bool settling_ = false;                 // a call waits for that round to end (settle_locked)
    std::thread committer_;
    // Held across stopping the thread: close() in the program's thread and
    // the exit handler's close of the same recorder joined it both, and the
    // second join aborted the process at exit (C32).
    std::mutex stop_mu_;
    std::vector<QueuedCall> queued_;        // numbered, not yet made ready, in seq order
    std::size_t queued_bytes_ = 0;          // the bytes of queued_'s rows
    std::vector<QueuedCall> ready_;         // ready, waiting for their batch to be written, in seq order
    std::vector<QueuedCall> spare_;         // emptied by the thread: queued_'s next storage
    std::vector<LogRecord> deferred_logs_;  // from the thread, handed out by the next call
    std::exception_ptr deferred_error_;     // keeping a summary failed on the thread: for the next call
    HostTally tally_;
    List recorded_calls_;
    std::set<std::pair<std::string, std::string>> seen_host_keys_;
    std::pair<std::string, std::string> last_host_key_;  // seen: most calls go to the host of the one before
    std::vector<std::pair<std::string, std::string>> seen_order_;
    std::string current_base_url_;
};

// The parts of a request URL that the recorder reads, as the host's urlparse
// gives them (`hostname` lower-cased).
struct UrlParts {
    std::string scheme, hostname, path, query;
    std::optional<std::int64_t> port;
};

// A plain http(s) URL (printable ASCII, a host name of letters, digits, dots,
// hyphens and underscores, a decimal port in range, no ";" parameters) split
// with exactly urlparse's results; nullopt for every other URL, which the
// binding hands to the host's urlparse.
std::optional<UrlParts> split_plain_url(std::string_view url);

// Where a call to `parts` is stored: scheme (default "http"), host with its
// port, path (default "/") and query; nullopt when the recorder's filters
// (prefixes, browser noise, allowed hosts) leave the call out.
struct CallTarget {
    std::string scheme, host, path, query;
};
std::optional<CallTarget> recorded_target(UrlParts parts, const RecorderConfig& config);

// Where the calls to plain http(s) URLs go, by the URL's part before "?" or
// "#" (a test calls a handful of endpoints over and over): split_plain_url and
// recorded_target are made once per part. Not safe for concurrent use.
class TargetCache {
public:
    // recorded_target of split_plain_url(url): nullopt when split_plain_url
    // refuses the URL (the host's parser decides then); an empty target when
    // the recorder's filters leave the call out.
    std::optional<std::optional<CallTarget>> find(std::string_view url, const RecorderConfig& config);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static constexpr std::size_t kMaxEntries = 256;  // then it starts again: no URL part is kept for long
    std::unordered_map<std::string, std::optional<CallTarget>, Hash, std::equal_to<>> targets_;
};

// parse_request_body / parse_response_body of a text with the parsed body in
// its stored form: (the body's JSON column text, none for NULL; the body text).
// A JSON text goes to its stored form in one pass, without a value between.
std::pair<std::optional<std::string>, Value> stored_body(std::optional<std::string> text,
                                                         std::string_view content_type, bool request);

// The session summary line of `close` when failures were counted.
std::string failure_summary(std::int64_t failures);

}  // namespace zorvat::wembler
