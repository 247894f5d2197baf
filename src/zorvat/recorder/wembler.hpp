// The in-process recorder of a test run: numbers, stores and batch-commits the
// calls that the HTTP client hooks hand it, records test outcomes and keeps the
// run session's base URL, all under one lock per recorder.
#pragma once

#include "zorvat/base/value.hpp"
#include "zorvat/common/noctaff.hpp"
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

// One response, normalised before the lock is taken.
struct PreparedCall {
    StoredCall fields;            // method ... actor, as the row stores them
    bool argument_error = false;  // reading the method or status code failed
};

struct RecordOutcome {
    std::vector<LogRecord> logs;
    std::exception_ptr error;     // an error that leaves the recording (the hook reports it)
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
    bool recording() const { return connection() && session_id().has_value(); }
    std::int64_t failure_count() const { return failures_.load(); }
    // Counts one failure; returns the new count (the first failure prints a notice).
    std::int64_t add_failure() { return failures_.fetch_add(1) + 1; }

    // Opens the store and creates the run session (once). Returns the session id
    // and whether it was created now. Errors reach the caller.
    std::pair<std::int64_t, bool> start();

    // Numbers, inserts and commits one call; keeps its summary and the base URL.
    RecordOutcome record(const PreparedCall& call);

    // Commits the waiting rows, then stores one test-phase outcome. Errors are counted and logged.
    std::vector<LogRecord> record_test_outcome(const Value& test_id, const Value& outcome, const Value& when_phase,
                                               const Value& duration_ms, const Value& longrepr);

    // Commits the rest and releases the connection, after any recording in progress.
    std::vector<LogRecord> close();

    // Commits the waiting rows now (at interpreter exit, for a run that never
    // closed its recorder). Errors are counted.
    void flush();

    ~Recorder();

    struct State {
        std::int64_t seq = 0, uncommitted = 0;
        std::string current_base_url;
        List recorded_calls;
        std::vector<std::pair<std::string, std::string>> seen_host_keys;
    };
    State state() const;

private:
    static constexpr std::int64_t kNoSession = INT64_MIN;

    RecorderConfig config_;
    std::atomic<std::shared_ptr<Connection>> conn_;
    std::atomic<std::int64_t> session_id_{kNoSession};
    std::atomic<std::int64_t> failures_{0};

    // Waiting rows hold SQLite's write lock: they are committed after this
    // long even when no further call comes, so other writers never time out.
    static constexpr std::chrono::milliseconds kCommitDelay{1000};
    void start_committer();
    void take_deferred(std::vector<LogRecord>& logs);
    void stop_committer();
    void committer_loop();

    mutable std::mutex mutex_;   // waited for only without the host's interpreter lock
    std::int64_t seq_ = 0;
    std::int64_t uncommitted_ = 0;
    std::chrono::steady_clock::time_point first_uncommitted_at_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread committer_;
    std::vector<LogRecord> deferred_logs_;  // from the committer, handed out by the next call
    noctaff::BaseUrlTally tally_;
    List recorded_calls_;
    std::set<std::pair<std::string, std::string>> seen_host_keys_;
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

// parse_request_body / parse_response_body of a text with the parsed body in
// its stored form: (the body's JSON column text, none for NULL; the body text).
// A JSON text goes to its stored form in one pass, without a value between.
std::pair<std::optional<std::string>, Value> stored_body(std::optional<std::string> text,
                                                         std::string_view content_type, bool request);

// The session summary line of `close` when failures were counted.
std::string failure_summary(std::int64_t failures);

}  // namespace zorvat::wembler
