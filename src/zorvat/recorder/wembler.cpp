#include "zorvat/recorder/wembler.hpp"

#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/recorder/json_columns.hpp"
#include "zorvat/recorder/normalize.hpp"

#include <algorithm>

namespace zorvat::wembler {


namespace {

LogRecord error_record(std::string format, std::vector<Value> args = {}) {
    LogRecord r;
    r.level = LogRecord::Level::Error;
    r.format = std::move(format);
    r.args = std::move(args);
    r.error = std::current_exception();
    return r;
}

std::string str_text_or_empty(const Value& v) { return v.is_str() ? v.as_str() : std::string(); }

}  // namespace

Recorder::Recorder(RecorderConfig config) : config_(std::move(config)) {
    if (config_.role && config_.role->empty()) config_.role.reset();
    config_.commit_interval = std::max<std::int64_t>(1, config_.commit_interval);
}

std::optional<std::int64_t> Recorder::session_id() const {
    std::int64_t id = session_id_.load();
    if (id == kNoSession) return std::nullopt;
    return id;
}

std::pair<std::int64_t, bool> Recorder::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto conn = conn_.load();
    if (auto id = session_id(); conn && id) return {*id, false};
    // A start retried after a failed session insert replaces the first
    // connection instead of leaving it open.
    if (conn) {
        conn_.store(nullptr);
        try {
            conn->close();
        } catch (const std::exception&) {
        }
    }
    conn = recorder::init_db(config_.db_path);
    conn_.store(conn);
    Value role = config_.role ? Value(*config_.role) : Value();
    std::int64_t id = recorder::create_session(*conn, Value(config_.session_name), role);
    session_id_.store(id);
    start_committer();
    return {id, true};
}

RecordOutcome Recorder::record(const PreparedCall& call) {
    RecordOutcome out;
    std::lock_guard<std::mutex> guard(mutex_);
    take_deferred(out.logs);
    auto conn = conn_.load();
    auto sid = session_id();
    if (!conn || !sid) return out;  // closed while this call was being prepared
    std::int64_t seq = ++seq_;
    const StoredCall& f = call.fields;
    if (call.argument_error) {
        // The binding holds the error that kept the arguments from being read.
        failures_.fetch_add(1);
        LogRecord r;
        r.format = "failed to insert wembler api_call row";
        r.argument_error = true;
        out.logs.push_back(std::move(r));
        return out;
    }
    try {
        recorder::insert_api_call(*conn, *sid, seq, f, false);
        if (uncommitted_++ == 0) {
            first_uncommitted_at_ = std::chrono::steady_clock::now();
            wake_.notify_one();
        }
    } catch (const std::exception&) {
        failures_.fetch_add(1);
        out.logs.push_back(error_record("failed to insert wembler api_call row"));
        return out;
    }
    if (uncommitted_ >= config_.commit_interval) {
        try {
            conn->commit();
            uncommitted_ = 0;
        } catch (const std::exception&) {
            failures_.fetch_add(1);
            out.logs.push_back(error_record("wembler batch commit failed"));
        }
    }
    try {
        Value summary_value;
        Dict summary;
        summary.reserve(5);
        summary.set("scheme", f.scheme);
        summary.set("host", f.host);
        summary.set("path", f.path);
        summary.set("method", f.method);
        summary.set("status_code", f.status_code);
        tally_.add(summary_value = Value(std::move(summary)));
        recorded_calls_.push_back(summary_value);

        std::pair<std::string, std::string> key{str_text_or_empty(f.scheme), str_text_or_empty(f.host)};
        if (seen_host_keys_.insert(key).second) {
            seen_order_.push_back(key);
            std::string inferred = tally_.primary();
            if (!inferred.empty() && inferred != current_base_url_) {
                current_base_url_ = inferred;
                try {
                    recorder::update_session_base_url(*conn, *sid, Value(inferred));
                    uncommitted_ = 0;
                } catch (const std::exception&) {
                    failures_.fetch_add(1);
                    out.logs.push_back(error_record("failed to update inferred base_url"));
                }
            }
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

std::vector<LogRecord> Recorder::record_test_outcome(const Value& test_id, const Value& outcome,
                                                     const Value& when_phase, const Value& duration_ms,
                                                     const Value& longrepr) {
    std::vector<LogRecord> logs;
    if (!recording()) return logs;
    std::lock_guard<std::mutex> guard(mutex_);
    take_deferred(logs);
    auto conn = conn_.load();
    auto sid = session_id();
    if (!conn || !sid) return logs;
    try {
        // The outcome goes through this connection: with call rows waiting
        // for their batch commit, a second writer would wait out the busy
        // time-out and fail.
        if (uncommitted_ > 0) {
            conn->commit();
            uncommitted_ = 0;
        }
        recorder::insert_test_outcome(*conn, *sid, test_id, outcome, when_phase, duration_ms, longrepr, true);
    } catch (const std::exception&) {
        failures_.fetch_add(1);
        logs.push_back(error_record("failed to record test outcome %s/%s", {test_id, when_phase}));
    }
    return logs;
}

std::vector<LogRecord> Recorder::close() {
    std::vector<LogRecord> logs;
    stop_committer();
    // Taking the lock waits for a recording in progress on another thread.
    std::lock_guard<std::mutex> guard(mutex_);
    take_deferred(logs);
    auto conn = conn_.load();
    if (!conn) return logs;
    if (uncommitted_ > 0) {
        try {
            conn->commit();
            uncommitted_ = 0;
        } catch (const std::exception&) {
            failures_.fetch_add(1);
            logs.push_back(error_record("final wembler commit failed"));
        }
    }
    try {
        conn->close();
    } catch (const std::exception&) {
        failures_.fetch_add(1);
        logs.push_back(error_record("failed to close wembler recorder DB"));
    }
    conn_.store(nullptr);
    // The short forms only fed the base-URL inference of this run.
    List().swap(recorded_calls_);
    return logs;
}

void Recorder::flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto conn = conn_.load();
    if (!conn || uncommitted_ == 0) return;
    try {
        conn->commit();
        uncommitted_ = 0;
    } catch (const std::exception&) {
        failures_.fetch_add(1);
    }
}

Recorder::~Recorder() {
    stop_committer();
    // A recorder dropped without close() still leaves its rows on disk.
    flush();
}

void Recorder::take_deferred(std::vector<LogRecord>& logs) {
    if (deferred_logs_.empty()) return;
    for (LogRecord& r : deferred_logs_) logs.push_back(std::move(r));
    deferred_logs_.clear();
}

// Called by start(), with mutex_ held.
void Recorder::start_committer() {
    if (committer_.joinable()) return;
    stopping_ = false;
    committer_ = std::thread([this] { committer_loop(); });
}

void Recorder::stop_committer() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (committer_.joinable() && committer_.get_id() != std::this_thread::get_id()) committer_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    if (committer_.joinable()) committer_.detach();  // only when called on the committer itself
}

void Recorder::committer_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (uncommitted_ == 0) {
            wake_.wait(lock, [this] { return stopping_ || uncommitted_ > 0; });
            continue;
        }
        const auto due = first_uncommitted_at_ + kCommitDelay;
        if (wake_.wait_until(lock, due, [this] { return stopping_ || uncommitted_ == 0; })) continue;
        auto conn = conn_.load();
        if (!conn) continue;
        try {
            conn->commit();
            uncommitted_ = 0;
        } catch (const std::exception&) {
            failures_.fetch_add(1);
            deferred_logs_.push_back(error_record("wembler batch commit failed"));
            first_uncommitted_at_ = std::chrono::steady_clock::now();  // next try after another delay
        }
    }
}

Recorder::State Recorder::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    State s;
    s.seq = seq_;
    s.uncommitted = uncommitted_;
    s.current_base_url = current_base_url_;
    s.recorded_calls = recorded_calls_;
    s.seen_host_keys = seen_order_;
    return s;
}

std::pair<std::optional<std::string>, Value> stored_body(std::optional<std::string> text,
                                                         std::string_view content_type, bool request) {
    if (text && recorder::body_parses_as_json(*text, content_type, request)) {
        if (auto stored = recorder::jsoncol::canonical(*text)) {
            // A body of JSON null is stored as NULL, as a none body is.
            if (*stored == "null") stored.reset();
            return {std::move(stored), Value(std::move(*text))};
        }
    }
    auto [body, body_text] =
        request ? recorder::parse_request_body(text, content_type) : recorder::parse_response_body(text, content_type);
    return {recorder::json_column_text(body), std::move(body_text)};
}

std::optional<UrlParts> split_plain_url(std::string_view s) {
    std::size_t scheme_len = s.starts_with("http://") ? 4 : s.starts_with("https://") ? 5 : 0;
    if (!scheme_len) return std::nullopt;
    for (char c : s)
        if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
    std::size_t start = scheme_len + 3;
    std::size_t end = s.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view netloc = s.substr(start, end - start);
    std::size_t colon = netloc.find(':');
    std::string_view host = netloc.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return std::nullopt;
    }
    UrlParts out;
    if (colon != std::string_view::npos) {
        std::string_view digits = netloc.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        std::int64_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
        out.port = port;
    }
    std::string_view rest = s.substr(end);
    rest = rest.substr(0, rest.find('#'));
    std::size_t q = rest.find('?');
    std::string_view path = rest.substr(0, q);
    if (path.find(';') != std::string_view::npos) return std::nullopt;
    out.scheme.assign(s.substr(0, scheme_len));
    out.hostname = text::ascii_lower(host);
    out.path.assign(path);
    if (q != std::string_view::npos) out.query.assign(rest.substr(q + 1));
    return out;
}

std::optional<CallTarget> recorded_target(UrlParts parts, const RecorderConfig& config) {
    CallTarget t;
    t.scheme = parts.scheme.empty() ? std::string("http") : std::move(parts.scheme);
    t.path = parts.path.empty() ? std::string("/") : std::move(parts.path);
    t.host = recorder::host_with_port(parts.hostname, parts.port);
    if (!recorder::should_record(t.host, t.path, config.filter_prefixes, config.include_browser_noise,
                                 config.allowed_hosts))
        return std::nullopt;
    t.query = std::move(parts.query);
    return t;
}

std::string failure_summary(std::int64_t failures) {
    return "[zorvat] in-process recorder reported " + std::to_string(failures) +
           " error(s) during this run; some api_calls rows may be missing. Re-run with logging enabled (e.g. "
           "`pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n";
}

}  // namespace zorvat::wembler
