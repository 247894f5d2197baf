#include "zorvat/recorder/wembler.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/common/noctaff.hpp"
#include "zorvat/recorder/json_columns.hpp"
#include "zorvat/recorder/normalize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

namespace zorvat::wembler {


namespace {

LogRecord error_record(std::string format, std::vector<Value> args = {},
                       std::exception_ptr error = std::current_exception()) {
    LogRecord r;
    r.level = LogRecord::Level::Error;
    r.format = std::move(format);
    r.args = std::move(args);
    r.error = std::move(error);
    return r;
}

std::string str_text_or_empty(const Value& v) { return v.is_str() ? v.as_str() : std::string(); }

const std::string& kNoText = *new std::string();

// A value the insert binds as it is: a status code of any other kind fails the
// insert, which then happens in its call so that the failure is reported there.
bool binds_as_is(const Value& v) {
    return v.is_none() || v.is_bool() || (v.is_int() && !v.is_big_int()) || v.is_float() || v.is_str() ||
           v.is_bytes();
}

// A call's five-key summary, which feeds the base-URL inference.
Value summary_of(const StoredCall& f) {
    Dict summary;
    summary.reserve(5);
    summary.set("scheme", f.scheme);
    summary.set("host", f.host);
    summary.set("path", f.path);
    summary.set("method", f.method);
    summary.set("status_code", f.status_code);
    return Value(std::move(summary));
}

// The greatest seq stored in the session (0 for none), inside the write transaction.
std::int64_t max_stored_seq(Connection& conn, std::int64_t sid) {
    auto guard = conn.lock();
    sqlite::Statement& st = conn.db_locked().cached("SELECT coalesce(max(seq), 0) FROM api_calls WHERE session_id = ?");
    sqlite::StatementUse use(st);
    st.bind_int(1, sid);
    return st.step() ? st.column_int(0) : 0;
}

}  // namespace

bool HostTally::Better::operator()(std::size_t a, std::size_t b) const {
    const Host &x = (*hosts)[a], &y = (*hosts)[b];
    auto key = [](const Host& h) { return std::make_tuple(h.business, h.score, h.freq, h.neg_length); };
    if (key(x) != key(y)) return key(x) > key(y);
    return a < b;
}

void HostTally::add(const Value& call) {
    if (!call.is_dict()) throw arg_type_error("call", "dict", type_name(call));
    const Dict& d = call.as_dict();
    if (!any_) {
        // Only the first call speaks when no call has a host; a present key keeps even a false value.
        any_ = true;
        auto raw_text = [&](std::string_view key, std::string_view fallback) {
            const Value* v = d.find(key);
            return v ? str(*v) : std::string(fallback);
        };
        first_scheme_ = raw_text("scheme", "http");
        first_host_ = raw_text("host", noctaff::kLoopbackHost);
    }
    std::string host = str_or(d.find("host"), "");
    if (host.empty()) return;
    const std::string path = str_or(d.find("path"), "");
    auto [it, fresh] = index_.try_emplace(host, hosts_.size());
    if (fresh) {
        // What never changes for a host is found once, not at every inference.
        Host h;
        h.scheme = str_or(d.find("scheme"), "http");
        h.third_party = noctaff::is_probable_third_party_host(host);
        h.auth_host = noctaff::looks_like_auth_host(host);
        h.neg_length = -static_cast<std::int64_t>(text::length(host));
        h.host = std::move(host);
        hosts_.push_back(std::move(h));
    } else {
        classes_[class_of(hosts_[it->second])].erase(it->second);
    }
    const std::size_t i = it->second;
    Host& h = hosts_[i];
    h.freq += 1;
    // A run calls a handful of endpoints over and over: the score of a call
    // summary (its five keys: nothing else can change the score) is found once
    // per path, method and status code of a host. The key keeps each value's
    // kind, so that 200 and "200" are told apart.
    static constexpr std::string_view kSummaryKeys[] = {"scheme", "host", "path", "method", "status_code"};
    bool summary = true;
    for (const auto& [k, v] : d) {
        (void)v;
        if (!k.is_str() || std::find(std::begin(kSummaryKeys), std::end(kSummaryKeys), k.as_str()) == std::end(kSummaryKeys)) {
            summary = false;
            break;
        }
    }
    auto kind_and_text = [&](std::string_view key) {
        const Value* v = d.find(key);
        if (!v) return std::string("-");
        char kind = v->is_none() ? 'n' : v->is_bool() ? 'b' : v->is_int() ? 'i' : v->is_float() ? 'f' : v->is_str() ? 's' : 'o';
        if (kind == 'o') summary = false;
        return kind + str(*v);
    };
    std::string key;
    if (summary) {
        key = kind_and_text("path");
        key.push_back('\0');
        key += kind_and_text("method");
        key.push_back('\0');
        key += kind_and_text("status_code");
    }
    std::pair<std::int64_t, bool> scored;
    auto known = summary ? h.scored.find(key) : h.scored.end();
    if (known != h.scored.end()) {
        scored = known->second;
    } else {
        scored = {noctaff::score_business_call(call), !noctaff::is_auth_only_path(path)};
        if (summary) {
            if (h.scored.size() >= 256) h.scored.clear();  // no endpoint is kept for long
            h.scored.emplace(std::move(key), scored);
        }
    }
    h.score += scored.first;
    if (scored.second) h.business += 1;
    classes_[class_of(h)].insert(i);
}

std::string HostTally::primary() const {
    if (!any_) return "";
    if (hosts_.empty()) return first_scheme_ + "://" + first_host_;
    // The classes left after each narrowing of BaseUrlTally (a narrowing that
    // would leave nothing keeps what it had): hosts that are not third-party,
    // then those with business calls, then not an auth host without them.
    unsigned pool = 0xFF;  // a bit per class
    auto narrow = [&](auto keep) {
        unsigned next = 0;
        for (std::size_t c = 0; c < 8; ++c)
            if ((pool >> c & 1) && !classes_[c].empty() && keep(c)) next |= 1u << c;
        if (next) pool = next;
    };
    narrow([](std::size_t c) { return (c & 4) == 0; });
    narrow([](std::size_t c) { return (c & 2) != 0; });
    narrow([](std::size_t c) { return !((c & 1) && !(c & 2)); });
    const Better better{&hosts_};
    std::optional<std::size_t> best;
    for (std::size_t c = 0; c < 8; ++c) {
        if (!(pool >> c & 1) || classes_[c].empty()) continue;
        const std::size_t top = *classes_[c].begin();
        if (!best || better(top, *best)) best = top;
    }
    return hosts_[*best].scheme + "://" + hosts_[*best].host;
}

// ---- database work and fork ----------------------------------------------------

namespace {
// The gate of the database work the calling thread is in (none: no such work).
thread_local void* t_work_gate = nullptr;
}  // namespace

class Recorder::DbWork {
public:
    // `holds_mutex`: the caller holds mutex_ (the recorder's state stays as
    // it is until the work ends).
    DbWork(Recorder& r, bool holds_mutex) : gate_(*r.fork_gate_), holds_(holds_mutex), outer_(t_work_gate) {
        std::unique_lock<std::mutex> lock(gate_.mu);
        if (holds_) gate_.holder_inside = true;
        gate_.cv.wait(lock, [this] { return !gate_.forking; });
        ++gate_.working;
        t_work_gate = &gate_;
    }
    ~DbWork() {
        t_work_gate = outer_;
        std::unique_lock<std::mutex> lock(gate_.mu);
        --gate_.working;
        gate_.cv.notify_all();
        // Back to the recorder's state only once a fork that reads it is done.
        gate_.cv.wait(lock, [this] { return !gate_.forking; });
        if (holds_) gate_.holder_inside = false;
    }
    DbWork(const DbWork&) = delete;
    DbWork& operator=(const DbWork&) = delete;

private:
    ForkGate& gate_;
    bool holds_;
    void* outer_;
};

void Recorder::adopt_connection(Connection& conn) {
    // SQLite's busy time-out, waited for in steps, with the waiting thread
    // out of the count of database work meanwhile: the wait holds no lock of
    // the database (a statement waits only to begin writing), so a fork may
    // go ahead; the thread comes back only once the fork is done.
    conn.busy_wait([gate = fork_gate_](int count) {
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};  // SQLite's own steps
        constexpr int kSteps = static_cast<int>(std::size(kDelays));
        int prior = 0;
        for (int i = 0; i < std::min(count, kSteps); ++i) prior += kDelays[i];
        if (count > kSteps) prior += (count - kSteps) * kDelays[kSteps - 1];
        int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
        delay = std::min(delay, Connection::kBusyTimeoutMs - prior);
        if (delay <= 0) return false;
        if (t_work_gate != gate.get()) {  // the connection used from outside the recorder's work
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(gate->mu);
            --gate->working;
        }
        gate->cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->cv.wait(lock, [&] { return !gate->forking; });
        ++gate->working;
        return true;
    });
}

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
    std::unique_lock<std::mutex> guard(mutex_);
    auto conn = conn_.load();
    if (auto id = session_id(); conn && id) return {*id, false};
    // A forked child goes on with its parent's session, on a connection of its own.
    if (auto id = session_id(); reopen_.load() && id) {
        std::vector<LogRecord> ignored;
        if (!ensure_connection_locked(ignored)) recorder::init_db(config_.db_path);  // raises the open's error
        return {*id, false};
    }
    // A start retried after a failed session insert replaces the first
    // connection instead of leaving it open.
    if (conn) {
        set_connection(nullptr);
        try {
            conn->close();
        } catch (const std::exception&) {
        }
    }
    conn = recorder::init_db(config_.db_path);
    adopt_connection(*conn);
    set_connection(conn);
    Value role = config_.role ? Value(*config_.role) : Value();
    std::int64_t id;
    {
        DbWork work(*this, true);
        id = recorder::create_session(*conn, Value(config_.session_name), role);
    }
    session_id_.store(id);
    conn->leave_checkpoints();  // to the thread, which checkpoints between batches
    start_committer();
    return {id, true};
}

RecordOutcome Recorder::record(PreparedCall&& call) {
    RecordOutcome out;
    std::unique_lock<std::mutex> lock = take_turn();
    take_deferred(out.logs);
    ensure_connection_locked(out.logs);
    std::exception_ptr earlier_error = std::exchange(deferred_error_, nullptr);
    auto conn = conn_.load();
    auto sid = session_id();
    if (!conn || !sid) {
        out.error = earlier_error;
        return out;
    }
    std::int64_t seq = ++seq_;
    StoredCall& f = call.fields;
    if (call.argument_error) {
        // Counted and logged after the failures of the calls before it.
        settle_locked(lock, out.logs);
        // The binding holds the error that kept the arguments from being read.
        failures_.fetch_add(1);
        LogRecord r;
        r.format = "failed to insert wembler api_call row";
        r.argument_error = true;
        out.logs.push_back(std::move(r));
        out.error = earlier_error;
        return out;
    }
    if (!f.timestamp) f.timestamp = recorder::now_seconds();
    if (may_queue_locked(f)) {
        bool completes = completes_batch_locked();
        queue_call_locked(lock, seq, std::move(call), completes);
        out.error = earlier_error;
        return out;
    }
    std::pair<std::string, std::string> key{str_text_or_empty(f.scheme), str_text_or_empty(f.host)};
    // A new host needs its row stored for the base-URL inference, and a status
    // code the insert cannot bind fails it: both are written in their call,
    // with the rows that wait before them. Any other call waits for its batch.
    const bool write_now = !seen_host_keys_.contains(key) || !binds_as_is(f.status_code);
    const bool behind = queue_full_locked();
    settle_locked(lock, out.logs);
    std::vector<QueuedCall> calls;
    calls.push_back(QueuedCall{seq, std::move(call), std::chrono::steady_clock::now()});
    write_queued(lock, calls, out.logs, true, write_now ? Write::AllAgain : Write::WhenFull);
    // The thread is behind (its queue was full) and calls write their rows
    // themselves: such a call also checkpoints a long log, as the thread would
    // between its rounds, so the log keeps its bound while no call waits for a commit.
    if (behind && conn->wal_pages() >= conn->checkpoint_pages()) {
        DbWork work(*this, true);
        conn->checkpoint();
    }
    if (std::exception_ptr e = std::exchange(deferred_error_, nullptr)) earlier_error = e;
    // Not written yet, or its insert failed (counted and logged): no base-URL work.
    if (kept_seq_ != seq) {
        out.error = earlier_error;
        return out;
    }
    try {
        last_host_key_ = key;
        if (seen_host_keys_.insert(key).second) {
            seen_order_.push_back(key);
            std::string inferred = tally_.primary();
            if (!inferred.empty() && inferred != current_base_url_) {
                current_base_url_ = inferred;
                try {
                    DbWork work(*this, true);
                    recorder::update_session_base_url(*conn, *sid, Value(inferred));
                } catch (const std::exception&) {
                    failures_.fetch_add(1);
                    out.logs.push_back(error_record("failed to update inferred base_url"));
                }
            }
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    if (!out.error) out.error = earlier_error;
    return out;
}

// A call from a known host goes to the recorder's thread. A new host needs its
// row in place for the base-URL inference, and a status code the insert cannot
// bind fails it: both are written in their call, after the calls before them.
bool Recorder::may_queue_locked(const StoredCall& f) const {
    if (stopping_ || !committer_.joinable() || queue_full_locked() || !binds_as_is(f.status_code))
        return false;
    // With batches of one, each call would wait for the thread: waking it costs more than the insert.
    if (config_.commit_interval == 1) return false;
    const std::string& scheme = f.scheme.is_str() ? f.scheme.as_str() : kNoText;
    const std::string& host = f.host.is_str() ? f.host.as_str() : kNoText;
    if (host == last_host_key_.second && scheme == last_host_key_.first) return true;
    return seen_host_keys_.contains(std::pair<std::string, std::string>(scheme, host));
}

// An outcome waits for its batch like a call, when the thread is there to write
// it; one whose duration the insert cannot bind is written in its call, so
// that its failure is reported there.
bool Recorder::may_queue_outcome_locked(const OutcomeRow& row) const {
    return !stopping_ && committer_.joinable() && !queue_full_locked() && config_.commit_interval != 1 &&
           binds_as_is(row.duration_ms);
}

bool Recorder::ensure_connection_locked(std::vector<LogRecord>& logs) {
    if (!reopen_.load() || conn_.load()) return true;
    try {
        auto conn = recorder::init_db(config_.db_path);
        adopt_connection(*conn);
        set_connection(conn);
        reopen_.store(false);
        return true;
    } catch (const std::exception&) {
        // Tried again at the next call; this call's row is counted as not stored.
        logs.push_back(error_record("failed to open the recordings database in a forked process"));
        return false;
    }
}

// Whether the next call may complete a batch: its batch is committed, and so
// seen by other connections, when the call returns. Counting every waiting call
// as a row to be (a failed insert adds none) can only say so too early.
bool Recorder::completes_batch_locked() const {
    const auto waiting = static_cast<std::int64_t>(queued_.size() + in_flight_);
    return uncommitted_ + waiting + 1 >= config_.commit_interval;
}

namespace {

std::size_t text_bytes(const Value& v) { return v.is_str() ? v.as_str().size() : 0; }
std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }
std::size_t header_bytes(const std::optional<recorder::HeaderList>& headers) {
    std::size_t n = 0;
    if (headers)
        for (const auto& [k, v] : *headers) n += k.size() + v.size();
    return n;
}

}  // namespace

// About the bytes a queued row takes in memory and in the log: its texts.
std::size_t Recorder::row_bytes(const QueuedCall& queued) {
    constexpr std::size_t kRest = 256;  // the short columns
    if (const auto& o = queued.outcome) return kRest + text_bytes(o->test_id) + text_bytes(o->longrepr);
    const PreparedCall& c = queued.call;
    const StoredCall& f = c.fields;
    std::size_t n = kRest + text_bytes(c.query) + header_bytes(c.request_headers) + header_bytes(c.response_headers);
    if (c.request_body) n += 2 * text_bytes(c.request_body->text);  // its text and its parsed form
    if (c.response_body) n += 2 * text_bytes(c.response_body->text);
    return n + text_bytes(f.request_body) + text_bytes(f.request_body_text) + text_bytes(f.response_body) +
           text_bytes(f.response_body_text) + text_bytes(f.query_params) + text_bytes(f.request_headers) +
           text_bytes(f.response_headers);
}

void Recorder::queue_call_locked(std::unique_lock<std::mutex>& lock, std::int64_t seq, PreparedCall&& call,
                                 bool completes) {
    // Made in its place: a prepared call is a kilobyte of fields, moved once.
    QueuedCall& queued = queued_.emplace_back(seq, std::move(call), std::chrono::steady_clock::now());
    queued.bytes = row_bytes(queued);
    queued_bytes_ += queued.bytes;
    wake_after_queue_locked(lock, completes, queued_bytes_ - queued.bytes);
}

void Recorder::queue_locked(std::unique_lock<std::mutex>& lock, QueuedCall&& queued, bool completes) {
    queued.bytes = row_bytes(queued);
    queued_bytes_ += queued.bytes;
    queued_.push_back(std::move(queued));
    wake_after_queue_locked(lock, completes, queued_bytes_ - queued_.back().bytes);
}

void Recorder::wake_after_queue_locked(std::unique_lock<std::mutex>& lock, bool completes, std::size_t bytes_before) {
    // Whether a round waited before this row came.
    const bool round_waited = queued_.size() - 1 >= kRoundRows || bytes_before >= kRoundBytes;
    bool wake = std::exchange(idle_, false);
    // A call that completes a batch has the thread write it at its next look
    // (within kBatchLook, as rows wait); it does not wait for the commit, so
    // no call of the test costs a commit (other connections see the batch
    // moments later, or at the next settle). No call wakes the thread for a
    // batch: a wake-up costs the test's thread tens of microseconds on a
    // virtual machine (the woken thread is placed on its processor), more
    // than making the batch ready.
    if (completes) {
        hurry_ = true;
    } else if (!round_waited && round_waits_locked()) {
        wake = true;  // a round's worth waits (a batch larger than a round)
    }
    lock.unlock();
    if (wake) wake_.notify_one();
}

bool Recorder::try_hand_over(PreparedCall& call, RecordOutcome& out) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || settling_ || call.argument_error || !has_conn_.load() || !session_id() ||
        !may_queue_locked(call.fields))
        return false;
    take_deferred(out.logs);
    out.error = std::exchange(deferred_error_, nullptr);
    std::int64_t seq = ++seq_;
    if (!call.fields.timestamp) call.fields.timestamp = recorder::now_seconds();
    bool completes = completes_batch_locked();
    queue_call_locked(lock, seq, std::move(call), completes);
    return true;
}

void Recorder::keep_summary_locked(Value summary) {
    tally_.add(summary);
    recorded_calls_.push_back(std::move(summary));
}

bool Recorder::write_queued(std::unique_lock<std::mutex>& lock, std::vector<QueuedCall>& calls,
                            std::vector<LogRecord>& logs, bool held, Write when, const char* commit_failure,
                            std::exception_ptr* commit_error) {
    auto conn = conn_.load();
    auto sid = session_id();
    if (!conn || !sid) {  // only close() drops the connection, after settling
        calls.clear();
        return false;
    }
    // The waiting rows as the calls find them; the thread owns them until it
    // takes the lock again, so no one else changes them meanwhile.
    std::vector<QueuedCall> batch;
    batch.swap(ready_);
    bool commit_failed = commit_failed_;
    auto first_at = first_uncommitted_at_;
    const bool new_calls = !calls.empty();
    if (!held) lock.unlock();
    for (QueuedCall& queued : calls) {
        try {
            if (!queued.outcome) normalise(queued.call);
        } catch (const std::exception&) {
            failures_.fetch_add(1);
            logs.push_back(error_record("failed to insert wembler api_call row"));
            continue;
        }
        if (batch.empty()) first_at = queued.at;
        batch.push_back(std::move(queued));
    }
    // Let go before the lock is taken again: the test's calls wait for no destructor.
    calls.clear();
    // A failed commit is tried again by the next call, or after another delay.
    const bool again = !commit_failed || new_calls;
    const bool full = static_cast<std::int64_t>(batch.size()) >= config_.commit_interval;
    const auto now = std::chrono::steady_clock::now();
    bool write = false;
    switch (when) {
        case Write::WhenFull: write = again && full; break;
        case Write::WhenFullOrLate: write = (again && full) || (!batch.empty() && now >= first_at + kCommitDelay); break;
        case Write::All: write = again && !batch.empty(); break;
        case Write::AllAgain: write = !batch.empty(); break;
    }
    Summaries summaries;
    std::exception_ptr summary_error;
    bool failed = false;
    if (write) {
        DbWork work(*this, held);
        if (write_batch(*conn, *sid, batch, logs, summaries, summary_error, commit_failure, commit_error)) {
            commit_failed = false;
        } else {
            commit_failed = failed = true;
            first_at = now;
        }
    }
    if (!held) lock.lock();
    ready_ = std::move(batch);
    uncommitted_ = static_cast<std::int64_t>(ready_.size());
    commit_failed_ = commit_failed;
    first_uncommitted_at_ = first_at;
    for (auto& [seq, summary] : summaries) {
        try {
            keep_summary_locked(std::move(summary));
            kept_seq_ = std::max(kept_seq_, seq);
        } catch (...) {
            if (!summary_error) summary_error = std::current_exception();
        }
    }
    if (summary_error && !deferred_error_) deferred_error_ = summary_error;
    // Rows that wait are written after kCommitDelay by the thread, which may sleep.
    if (!ready_.empty() && std::exchange(idle_, false)) wake_.notify_one();
    return failed;
}

bool Recorder::write_batch(Connection& conn, std::int64_t sid, std::vector<QueuedCall>& batch,
                           std::vector<LogRecord>& logs, Summaries& summaries, std::exception_ptr& summary_error,
                           const char* commit_failure, std::exception_ptr* commit_error) {
    // Called from a handler only: the error is the one being handled.
    auto give_up = [&] {
        try {
            conn.rollback();
        } catch (const std::exception&) {
        }
        // Logged, not counted: the rows wait and are written again, and only
        // rows that are really lost count as errors (close counts those).
        if (commit_failure) {
            logs.push_back(error_record(commit_failure));
        } else if (commit_error) {
            *commit_error = std::current_exception();
        }
        return false;
    };
    // Each round that SQLite gives up (a row whose insert ends the whole
    // transaction) leaves that row out and writes the others again at once:
    // bounded, as every round drops a row.
    for (;;) {
        try {
            conn.begin();
        } catch (const std::exception&) {
            return give_up();
        }
        // Seq numbers stay unique in the session when another process writes
        // into it too (a forked child and its parent number from the same
        // point): a batch whose first number was stored meanwhile moves above
        // the numbers stored, and so does every later number of this process.
        for (const QueuedCall& queued : batch) {
            if (queued.outcome) continue;
            try {
                const std::int64_t stored = max_stored_seq(conn, sid);
                const std::int64_t first = queued.seq + seq_shift_.load();
                if (first <= stored) seq_shift_.fetch_add(stored + 1 - first);
            } catch (const std::exception&) {
                return give_up();
            }
            break;
        }
        const std::int64_t shift = seq_shift_.load();
        std::size_t kept = 0;
        bool given_up = false;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            QueuedCall& queued = batch[i];
            try {
                if (const auto& o = queued.outcome)
                    recorder::insert_test_outcome(conn, sid, o->test_id, o->outcome, o->when_phase, o->duration_ms,
                                                  o->longrepr, false);
                else
                    recorder::insert_api_call(conn, sid, queued.seq + shift, queued.call.fields, false);
            } catch (const std::exception&) {
                failures_.fetch_add(1);
                if (const auto& o = queued.outcome)
                    logs.push_back(error_record("failed to record test outcome %s/%s", {o->test_id, o->when_phase}));
                else
                    logs.push_back(error_record("failed to insert wembler api_call row"));
                bool open = false;
                try {
                    open = conn.in_transaction();
                } catch (const std::exception&) {
                }
                if (!open) {
                    // SQLite gave the whole transaction up (a full disk, an I/O
                    // error, a trigger): the rows before this one wait again with
                    // the rest (what lies between them was moved forward or left out).
                    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept),
                                batch.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    given_up = true;
                    break;
                }
                continue;  // this row is left out
            }
            if (!queued.kept) {
                try {
                    summaries.emplace_back(queued.seq, summary_of(queued.call.fields));
                    queued.kept = true;
                } catch (...) {
                    if (!summary_error) summary_error = std::current_exception();
                }
            }
            if (kept != i) batch[kept] = std::move(queued);
            ++kept;
        }
        if (given_up) {
            try {
                conn.rollback();
            } catch (const std::exception&) {
            }
            if (batch.empty()) return true;
            continue;
        }
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
        try {
            conn.commit();
        } catch (const std::exception&) {
            return give_up();
        }
        batch.clear();
        return true;
    }
}

std::unique_lock<std::mutex> Recorder::take_turn() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return !settling_; });
    return lock;
}

bool Recorder::settle_locked(std::unique_lock<std::mutex>& lock, std::vector<LogRecord>& logs, Write when,
                             const char* commit_failure, std::exception_ptr* commit_error) {
    if (writing_ || checkpointing_) {
        // The lock is let go while the thread ends its round: until then no
        // other call may number, write or close, or rows would be written out
        // of order or after the connection is gone. Its checkpoint is waited
        // for here too, not on the connection inside database work: a
        // checkpoint waiting there behind a write that waits for another
        // writer would hold a fork (which keeps that write waiting) for ever.
        settling_ = true;
        settled_.wait(lock, [this] { return !writing_ && !checkpointing_; });
        settling_ = false;
        settled_.notify_all();
    }
    if (queued_.empty() && ready_.empty()) return false;
    queued_bytes_ = 0;  // write_queued empties queued_
    return write_queued(lock, queued_, logs, true, when, commit_failure, commit_error);
}

std::vector<LogRecord> Recorder::settle() {
    std::vector<LogRecord> logs;
    std::unique_lock<std::mutex> lock = take_turn();
    settle_locked(lock, logs);
    take_deferred(logs);
    return logs;
}

std::vector<LogRecord> Recorder::write_waiting() {
    std::vector<LogRecord> logs;
    std::unique_lock<std::mutex> lock = take_turn();
    take_deferred(logs);
    settle_locked(lock, logs, Write::All);
    take_deferred(logs);
    return logs;
}

std::vector<LogRecord> Recorder::record_test_outcome(const Value& test_id, const Value& outcome,
                                                     const Value& when_phase, const Value& duration_ms,
                                                     const Value& longrepr) {
    std::vector<LogRecord> logs;
    if (!recording()) return logs;
    std::unique_lock<std::mutex> lock = take_turn();
    take_deferred(logs);
    ensure_connection_locked(logs);
    if (!conn_.load() || !session_id()) return logs;
    // After the calls numbered before it, in the same queue: the outcome never
    // comes before the calls of its test phase.
    QueuedCall queued{seq_, PreparedCall{}, std::chrono::steady_clock::now(), true,
                      OutcomeRow{test_id, outcome, when_phase, duration_ms, longrepr}};
    if (may_queue_outcome_locked(*queued.outcome)) {
        // Never waits for the batch: a test phase costs no commit on the test's thread.
        queue_locked(lock, std::move(queued), false);
        return logs;
    }
    settle_locked(lock, logs);
    std::vector<QueuedCall> one;
    one.push_back(std::move(queued));
    write_queued(lock, one, logs, true, Write::AllAgain);
    take_deferred(logs);
    return logs;
}

bool Recorder::try_queue_outcome(const Value& test_id, const Value& outcome, const Value& when_phase,
                                 const Value& duration_ms, const Value& longrepr, std::vector<LogRecord>& logs) {
    if (!recording()) return false;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // A forked child's recorder (reopen_) opens its connection in record_test_outcome.
    if (!lock.owns_lock() || settling_ || reopen_.load() || !has_conn_.load() || !session_id()) return false;
    QueuedCall queued{seq_, PreparedCall{}, std::chrono::steady_clock::now(), true,
                      OutcomeRow{test_id, outcome, when_phase, duration_ms, longrepr}};
    if (!may_queue_outcome_locked(*queued.outcome)) return false;
    take_deferred(logs);
    queue_locked(lock, std::move(queued), false);
    return true;
}

std::vector<LogRecord> Recorder::close() {
    std::vector<LogRecord> logs;
    reopen_.store(false);
    stop_committer();
    // Taking the lock waits for a recording in progress on another thread.
    std::unique_lock<std::mutex> lock = take_turn();
    take_deferred(logs);
    settle_locked(lock, logs, Write::AllAgain, "final wembler commit failed");
    // A summary the thread failed to keep, with no call left to report it.
    if (std::exchange(deferred_error_, nullptr)) failures_.fetch_add(1);
    auto conn = conn_.load();
    if (!conn) return logs;
    // Rows whose final commit failed are lost with the connection: each counts.
    failures_.fetch_add(static_cast<std::int64_t>(ready_.size()));
    ready_.clear();
    uncommitted_ = 0;
    try {
        conn->close();
    } catch (const std::exception&) {
        failures_.fetch_add(1);
        logs.push_back(error_record("failed to close wembler recorder DB"));
    }
    set_connection(nullptr);
    reopen_.store(false);
    // The short forms only fed the base-URL inference of this run.
    List().swap(recorded_calls_);
    return logs;
}

void Recorder::flush() {
    if (abandoned_.load()) return;
    std::unique_lock<std::mutex> lock = take_turn();
    settle_locked(lock, deferred_logs_, Write::AllAgain);
}

Recorder::~Recorder() {
    if (abandoned_.load()) return;  // never destroyed in a forked child: kept alive on purpose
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
    // The committer itself only detaches (it may run this while another
    // thread, holding the lock, waits for it to end).
    std::unique_lock<std::mutex> stopping(stop_mu_, std::defer_lock);
    if (committer_.get_id() != std::this_thread::get_id()) stopping.lock();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (committer_.joinable() && committer_.get_id() != std::this_thread::get_id()) committer_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    if (committer_.joinable()) committer_.detach();  // only when called on the committer itself
    // With no thread left to checkpoint the log, its commits do it again.
    if (auto conn = conn_.load()) conn->checkpoint_on_commit();
}

// The recorder's thread: writes the calls handed to it in rounds, and commits
// waiting rows at the latest kCommitDelay after the first of them. A round
// runs only when a batch is due (a call completed it, a round's worth of rows
// waits, or the first waiting row is kCommitDelay old): between
// two tests the thread's code and data have left the processor's caches, and
// each round pays for bringing them back, so a batch is made ready in one or
// two rounds rather than a few calls at a time.
void Recorder::committer_loop() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    auto last_call = clock::now();
    while (!stopping_) {
        auto now = clock::now();
        if (!queued_.empty()) last_call = now;
        if (queued_.empty() && ready_.empty() && now - last_call >= kIdleDelay) {
            // Nothing waits and no call came for a while: sleep until one is handed over.
            idle_ = true;
            wake_.wait(lock, [this] { return stopping_ || !idle_; });
            idle_ = false;
            last_call = clock::now();
            continue;
        }
        // When the oldest waiting row is to be written at the latest.
        auto deadline = [this]() -> std::optional<clock::time_point> {
            if (!ready_.empty()) return first_uncommitted_at_ + kCommitDelay;
            if (!queued_.empty()) return queued_.front().at + kCommitDelay;
            return std::nullopt;
        };
        const std::optional<clock::time_point> oldest = deadline();
        const bool due = oldest && now >= *oldest;
        const bool round = due || (!queued_.empty() && (hurry_ || round_waits_locked()));
        // Answered by this round, or by the call that waits for the thread and
        // writes the queue itself: either way no reason to come back at once.
        hurry_ = false;
        // A call that waits for this round to end writes what came since itself.
        if (round && !settling_) {
            std::vector<LogRecord> logs;
            writing_ = true;
            std::vector<QueuedCall> calls;
            // A round writes at most kRoundRows rows and about kRoundBytes, so
            // that the checkpoint between rounds bounds the log however fast
            // the calls come.
            std::size_t take = 0, bytes = 0;
            while (take < queued_.size() && take < kRoundRows && (take == 0 || bytes + queued_[take].bytes <= kRoundBytes))
                bytes += queued_[take++].bytes;
            if (take == queued_.size()) {
                calls.swap(queued_);
                queued_.swap(spare_);
            } else {
                const auto cut = queued_.begin() + static_cast<std::ptrdiff_t>(take);
                calls.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(cut));
                queued_.erase(queued_.begin(), cut);
            }
            queued_bytes_ -= bytes;
            in_flight_ = calls.size();
            write_queued(lock, calls, logs, false, Write::WhenFullOrLate);
            if (calls.capacity() > spare_.capacity()) spare_.swap(calls);
            in_flight_ = 0;
            writing_ = false;
            for (LogRecord& r : logs) deferred_logs_.push_back(std::move(r));
            settled_.notify_all();
        }
        // Between batches (no transaction is ever left open between them),
        // so that the next write starts the log from its beginning again.
        // Meanwhile the calls go on; only one that writes in its call waits,
        // for the connection.
        if (auto conn = conn_.load(); conn && conn->wal_pages() >= conn->checkpoint_pages()) {
            checkpointing_ = true;
            lock.unlock();
            {
                DbWork work(*this, false);
                conn->checkpoint();
            }
            lock.lock();
            checkpointing_ = false;
            settled_.notify_all();
        }
        // Rows that wait sleep until their deadline. While calls come, the
        // thread also looks every kBatchLook whether one completed a batch
        // (no call wakes it for that); once none came for kIdleDelay it sleeps
        // until the next one wakes it (above). A round that could not run (a
        // call was settling) is tried again soon.
        std::optional<clock::time_point> wake_at = deadline();
        if (!queued_.empty() || now - last_call < kIdleDelay)
            wake_at = wake_at ? std::min(*wake_at, now + kBatchLook) : now + kBatchLook;
        else if (!wake_at)
            wake_at = now + kIdleDelay;
        if (*wake_at <= now || (round && settling_)) wake_at = now + kGatherDelay;
        wake_.wait_until(lock, *wake_at,
                         [this] { return stopping_ || hurry_ || (round_waits_locked() && !settling_); });
    }
}

void Recorder::prepare_fork() {
    // No statement of the recorder may be cut by the fork and no write
    // transaction of it be open: the child's SQLite would take the parent's
    // locks for its own and never get them. A statement waiting for another
    // writer holds none, and the fork does not wait for it (that could take
    // the whole busy time-out, while another tool writes). The state the
    // child copies must be at rest: mutex_ is free (then taken here), or its
    // holder is in database work, which keeps off the state until the fork is done.
    ForkGate& gate = *fork_gate_;
    std::unique_lock<std::mutex> lock(gate.mu);
    gate.forking = true;
    for (;;) {
        if (gate.working == 0) {
            if (!fork_lock_.owns_lock()) fork_lock_ = std::unique_lock<std::mutex>(mutex_, std::try_to_lock);
            if (fork_lock_.owns_lock() || gate.holder_inside) break;
        }
        // mutex_ is let go without a signal here: looked at again shortly.
        gate.cv.wait_for(lock, std::chrono::microseconds(200));
    }
}

void Recorder::after_fork_in_parent() {
    if (fork_lock_.owns_lock()) fork_lock_.unlock();
    fork_lock_ = std::unique_lock<std::mutex>();
    {
        std::lock_guard<std::mutex> lock(fork_gate_->mu);
        fork_gate_->forking = false;
    }
    fork_gate_->cv.notify_all();
}

std::shared_ptr<Recorder> Recorder::forked_child() {
    // Only this thread exists in the child, and prepare_fork brought the state
    // to rest: it is read as the parent left it. The parent's rows waiting
    // for their batch stay the parent's: none is copied. Nothing of this
    // recorder (its locks, its connection) is released or used again.
    abandoned_.store(true);
    RecorderConfig cfg = config_;
    cfg.commit_interval = 1;  // each row written in its call: os._exit runs no exit handler
    auto child = std::make_shared<Recorder>(std::move(cfg));
    child->session_id_.store(session_id_.load());
    child->failures_.store(failures_.load());
    child->reopen_.store(conn_.load() != nullptr || reopen_.load());
    child->seq_ = seq_;
    child->seq_shift_.store(seq_shift_.load());
    child->kept_seq_ = kept_seq_;
    child->tally_ = tally_;
    child->recorded_calls_ = recorded_calls_;
    child->seen_host_keys_ = seen_host_keys_;
    child->last_host_key_ = last_host_key_;
    child->seen_order_ = seen_order_;
    child->current_base_url_ = current_base_url_;
    return child;
}

Recorder::State Recorder::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    State s;
    s.seq = seq_ + seq_shift_.load();
    s.uncommitted = uncommitted_;
    s.current_base_url = current_base_url_;
    s.recorded_calls = recorded_calls_;
    s.seen_host_keys = seen_order_;
    return s;
}

void normalise(PreparedCall& call) {
    StoredCall& f = call.fields;
    if (call.query) {
        f.query_params = recorder::stored_query_params(*call.query);
        call.query.reset();
    }
    if (call.request_headers) {
        f.request_headers = recorder::stored_request_headers(*call.request_headers);
        call.request_headers.reset();
    }
    if (call.request_body) {
        std::tie(f.request_body, f.request_body_text) =
            stored_body(std::move(call.request_body->text), call.request_body->content_type, true);
        call.request_body.reset();
    }
    if (call.response_body) {
        std::tie(f.response_body, f.response_body_text) =
            stored_body(std::move(call.response_body->text), call.response_body->content_type, false);
        call.response_body.reset();
    }
    if (call.response_headers) {
        f.response_headers = recorder::stored_response_headers(*call.response_headers);
        call.response_headers.reset();
    }
}

bool body_may_wait(const std::optional<std::string>& text) {
    // Past the column writer's depth the value reader takes over, and that one
    // can fail (at 1000 levels); each level opens a bracket.
    constexpr std::size_t kFewerBrackets = recorder::jsoncol::kMaxDepth;
    if (!text || text->size() < kFewerBrackets) return true;
    // Eight bytes at a time: '[' and '{' differ only in the 0x20 bit, so a
    // bracket is a byte that ORed with 0x20 gives '{'.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kLow = 0x7F * kOnes;
    const char* p = text->data();
    const std::size_t n = text->size();
    std::size_t brackets = 0, i = 0;
    while (i + 8 <= n) {
        for (std::size_t stop = std::min(n, i + 512); i + 8 <= stop; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            std::uint64_t y = (w | (0x20 * kOnes)) ^ ('{' * kOnes);            // a bracket's byte is now 0
            brackets += std::popcount(~(((y & kLow) + kLow) | y | kLow));      // the high bit of each 0 byte
        }
        if (brackets >= kFewerBrackets) return false;
    }
    for (; i < n; ++i) brackets += (p[i] | 0x20) == '{';
    return brackets < kFewerBrackets;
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

std::optional<std::optional<CallTarget>> TargetCache::find(std::string_view url, const RecorderConfig& config) {
    // The first "?" or "#" (find_first_of calls memchr once per character).
    std::size_t cut = 0;
    while (cut < url.size() && url[cut] != '?' && url[cut] != '#') ++cut;
    const std::string_view base = url.substr(0, cut), rest = url.substr(cut);
    auto it = targets_.find(base);
    if (it == targets_.end()) {
        // What split_plain_url refuses in the base, it refuses with any rest.
        auto parts = split_plain_url(base);
        if (!parts) return std::nullopt;
        if (targets_.size() >= kMaxEntries) targets_.clear();
        it = targets_.emplace(std::string(base), recorded_target(std::move(*parts), config)).first;
    }
    // The rest as split_plain_url takes it: printable, no backslash; the query
    // runs from "?" to "#".
    for (char c : rest)
        if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
    std::optional<CallTarget> target = it->second;
    if (target && rest.starts_with('?')) target->query.assign(rest.substr(1, rest.find('#') - 1));
    return target;
}

std::string failure_summary(std::int64_t failures) {
    return "[zorvat] in-process recorder reported " + std::to_string(failures) +
           " error(s) during this run; some api_calls rows may be missing. Re-run with logging enabled (e.g. "
           "`pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n";
}

}  // namespace zorvat::wembler
