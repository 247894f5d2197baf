// The report data of one run session: tests from the outcome rows and from the
// calls' test ids, their outcomes, failure texts and calls, counts and statistics.
#include "zorvat/base/cancel.hpp"
#include "zorvat/analyzer/quorley/internal.hpp"
#include "zorvat/analyzer/quorley/quorley.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/recorder/store.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace zorvat::quorley {

namespace {

// Priority of a phase's outcome when one test's phases are combined (lower wins).
int phase_priority(std::string_view outcome) {
    if (outcome == "error") return 0;
    if (outcome == "failed") return 1;
    if (outcome == "skipped") return 2;
    if (outcome == "passed") return 3;
    return UNLISTED_RANK;
}

struct TestEntry {
    Value test_id;
    List phases;
    std::string outcome;
    Value calls;
    Value duration_ms{0};
    Value longrepr;
    bool from_calls = false;
    std::string sort_id;
};

}  // namespace

std::string pick_outcome(const Value& phases) {
    std::string result = "passed";
    // Starting at UNLISTED_RANK means a phase word outside the four listed ones can never win, so
    // phases holding only such words give "passed".
    int current = UNLISTED_RANK;
    if (!phases.is_list() && !phases.is_tuple()) return result;
    for (const Value& p : phases.as_list()) {
        const Value* o = p.get("outcome");
        // A missing or falsy outcome counts as passed. For example, phases [passed, failed,
        // skipped] give passed (3 < 99), then failed (1 < 3); skipped (2) does not beat 1, so the
        // result is "failed".
        std::string outcome = o && truthy(*o) ? str(*o) : std::string("passed");
        int prio = phase_priority(outcome);
        if (prio < current) {
            result = outcome;
            current = prio;
        }
    }
    return result;
}

Value pick_longrepr(const Value& phases) {
    if (!phases.is_list() && !phases.is_tuple()) return Value();
    for (const Value& p : phases.as_list()) {
        const Value* o = p.get("outcome");
        // Only failed or error phases supply the text, and the first of them with a truthy
        // longrepr wins; skipped phases' texts are ignored.
        if (!o || !o->is_str() || (o->as_str() != "failed" && o->as_str() != "error")) continue;
        const Value* text = p.get("longrepr");
        if (text && truthy(*text)) return *text;
    }
    return Value();
}

std::string module_of(std::string_view test_id) {
    // "tests/a.py::test_x" gives "tests/a.py"; an id without "::" is its own module, and an empty
    // id gives "(unknown)".
    std::size_t sep = test_id.find("::");
    if (sep != std::string_view::npos) return std::string(test_id.substr(0, sep));
    return test_id.empty() ? std::string("(unknown)") : std::string(test_id);
}

namespace {
// std::localtime shares one buffer. Never destroyed; replaced in a forked
// child, where a parent thread may have held it.
std::mutex* g_clock_mutex = new std::mutex();
}  // namespace

void forget_clock_after_fork() noexcept { g_clock_mutex = new std::mutex(); }

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    char buf[32];
    // The lock covers both localtime and strftime, because strftime reads the buffer that
    // localtime shares.
    std::lock_guard<std::mutex> lock(*g_clock_mutex);
    // The format yields 19 characters, which fit in buf; strftime would return 0 if they did not,
    // giving an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    return std::string(buf, n);
}

Value build_report_data(Value session, List outcomes, List calls, std::string generated_at) {
    // Calls grouped by test id ("" for calls outside any test), groups in order of first appearance.
    Dict groups;
    // bound counts calls with a truthy test id; the stats report total minus bound as orphan
    // calls.
    std::int64_t bound = 0;
    unsigned long long seen = 0;
    for (Value& c : calls) {
        // Checks for cancellation once every 64 calls.
        cancel::check_every(++seen, 64);  // the caller's Ctrl+C
        const Value* tid = c.get("test_id");
        // A falsy test id files the call under "", the group of calls outside any test.
        Value key = tid && truthy(*tid) ? *tid : Value("");
        if (tid && truthy(*tid)) ++bound;
        Value* slot = groups.find_mut(key);
        if (!slot) {
            groups.set(key, Value(List{}));
            // The pointer is looked up again after set, because the new slot exists only once it
            // has been inserted.
            slot = groups.find_mut(key);
        }
        slot->as_list_mut().push_back(c);
    }

    std::vector<TestEntry> tests;
    Dict index;  // test id -> position in `tests`
    for (Value& row : outcomes) {
        const Value* tid = row.get("test_id");
        // A row without test_id gets a null id, so all such rows join one test.
        Value id = tid ? *tid : Value();
        const Value* pos = index.find(id);
        if (!pos) {
            // index maps each id to its position, so repeated ids add phases to the same entry and
            // tests keep the order in which they first appear.
            index.set(id, Value(static_cast<std::int64_t>(tests.size())));
            tests.push_back(TestEntry{.test_id = id});
            pos = index.find(id);
        }
        tests[static_cast<std::size_t>(pos->as_int())].phases.push_back(std::move(row));
    }
    for (TestEntry& t : tests) {
        Value phases(t.phases);
        t.outcome = pick_outcome(phases);
        const Value* group = groups.find(t.test_id);
        t.calls = group ? *group : Value(List{});
        for (const Value& p : t.phases) {
            const Value* d = p.get("duration_ms");
            // Falsy durations are skipped; the others are summed through add_numbers, so 12 + 3.5
            // gives 15.5 as a float.
            if (d && truthy(*d)) t.duration_ms = add_numbers(t.duration_ms, *d);
        }
        t.longrepr = pick_longrepr(phases);
    }
    for (const auto& [key, group] : groups) {
        // Skips the "" group of orphan calls and ids that already have outcome rows; each
        // remaining id becomes an "unknown" test with no phases.
        if (!truthy(key) || index.contains(key)) continue;
        index.set(key, Value(static_cast<std::int64_t>(tests.size())));
        tests.push_back(TestEntry{.test_id = key, .outcome = "unknown", .calls = group, .from_calls = true});
    }

    Dict counts{{"passed", 0}, {"failed", 0}, {"error", 0}, {"skipped", 0}, {"unknown", 0}};
    std::int64_t with_calls = 0;
    for (TestEntry& t : tests) {
        // Only these five keys are counted; an outcome outside them would not be counted.
        if (Value* n = counts.find_mut(std::string_view(t.outcome))) *n = Value(n->as_int() + 1);
        if (!t.calls.as_list().empty()) ++with_calls;
        t.sort_id = str(t.test_id);
    }

    std::vector<std::size_t> order(tests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<int> ranks(tests.size());
    // Ranks are computed once, so the sort orders by rank (error, failed, skipped, unknown,
    // passed) and then by the id's text; stable_sort keeps equal pairs in place.
    for (std::size_t i = 0; i < tests.size(); ++i) ranks[i] = outcome_rank(Value(tests[i].outcome));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (ranks[a] != ranks[b]) return ranks[a] < ranks[b];
        return tests[a].sort_id < tests[b].sort_id;
    });

    List sorted;
    sorted.reserve(tests.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        TestEntry& t = tests[order[n]];
        Dict d;
        d.reserve(7);
        d.set("test_id", std::move(t.test_id));
        if (t.from_calls) {
            d.set("outcome", Value(std::move(t.outcome)));
            d.set("phases", Value(List{}));
        } else {
            d.set("phases", Value(std::move(t.phases)));
            d.set("outcome", Value(std::move(t.outcome)));
        }
        d.set("calls", std::move(t.calls));
        d.set("duration_ms", std::move(t.duration_ms));
        d.set("longrepr", std::move(t.longrepr));
        // The anchor comes from the sorted position, so the first test shown is "test-0".
        d.set("_anchor", Value("test-" + std::to_string(n)));
        sorted.push_back(Value(std::move(d)));
    }

    const auto total_calls = static_cast<std::int64_t>(calls.size());
    const auto total_tests = static_cast<std::int64_t>(sorted.size());
    // For example, 10 calls with 7 bound give 3 orphan calls, and 5 tests of which 4 have calls
    // give 1 without.
    Dict stats{{"total_calls", total_calls},          {"bound_calls", bound},
               {"orphan_calls", total_calls - bound}, {"tests_total", total_tests},
               {"tests_with_calls", with_calls},      {"tests_without_calls", total_tests - with_calls}};

    Dict data;
    data.set("session", std::move(session));
    data.set("tests", Value(std::move(sorted)));
    data.set("counts", Value(std::move(counts)));
    data.set("stats", Value(std::move(stats)));
    data.set("total_calls", total_calls);
    data.set("total_tests", total_tests);
    data.set("generated_at", Value(std::move(generated_at)));
    return Value(std::move(data));
}

namespace {

// The calls as the page reads them: the fields the cards and the search show
// and the id their raw texts are read by later (RowTexts), so no body of the
// session is held while the page is built.
List page_calls(recorder::Connection& conn, std::int64_t session_id) {
    static constexpr recorder::CallColumns kColumns =
        recorder::call_columns({"id", "method", "path", "status_code", "duration_ms", "test_id"});
    List calls;
    recorder::for_each_api_call(conn, session_id, kColumns, [&](recorder::RecordedCall&& row) {
        recorder::CallFields& f = row.fields;
        Dict d;
        d.reserve(6);
        d.set("method", std::move(f.method));
        // The card shows the path: a token standing in it (/reset/eyJ...) is masked.
        d.set("path", f.path.is_str() ? Value(secrets::mask_url(f.path.as_str())) : std::move(f.path));
        d.set("status_code", std::move(f.status_code));
        d.set("duration_ms", std::move(f.duration_ms));
        d.set("test_id", std::move(f.test_id));
        // _row is the id that RowTexts::raw_texts later reads this call's raw texts by.
        d.set("_row", Value(row.id));
        calls.push_back(Value(std::move(d)));
    });
    return calls;
}

}  // namespace

std::pair<std::string, std::string> RowTexts::raw_texts(std::int64_t call_id) {
    std::optional<recorder::RecordedCall> row = recorder::get_api_call_as_shown(conn_, call_id);
    // When the row is no longer found, both raw texts are built from an empty call.
    if (!row) return {build_request_raw(Value(Dict{})), build_response_raw(Value(Dict{}))};
    return raw_texts_of(row->fields);
}

namespace {

Value load(recorder::Connection& conn, std::int64_t session_id, bool for_page) {
    std::optional<recorder::SessionRow> session = recorder::get_session(conn, session_id);
    // A missing session is a ValueError, which run_command turns into a CommandError.
    if (!session) throw ValueError("session #" + std::to_string(session_id) + " not found in DB");
    std::vector<recorder::TestOutcomeRow> rows = recorder::get_test_outcomes(conn, session_id);
    List outcome_values, call_values;
    outcome_values.reserve(rows.size());
    for (const auto& r : rows) outcome_values.push_back(r.to_value());
    // Destroys the store rows once converted, so they and their values are not both held while the
    // calls are read.
    rows.clear();
    // The page reads only the fields the cards show (page_calls); otherwise every call is
    // converted whole.
    if (for_page) {
        call_values = page_calls(conn, session_id);
    } else {
        std::vector<recorder::RecordedCall> calls = recorder::get_api_calls(conn, session_id);
        call_values.reserve(calls.size());
        for (const auto& c : calls) call_values.push_back(c.to_value());
    }
    return build_report_data(session->to_value(), std::move(outcome_values), std::move(call_values),
                             local_timestamp());
}

}  // namespace

Value load_report_data(recorder::Connection& conn, std::int64_t session_id) { return load(conn, session_id, false); }

Value load_page_data(recorder::Connection& conn, std::int64_t session_id) { return load(conn, session_id, true); }

}  // namespace zorvat::quorley
