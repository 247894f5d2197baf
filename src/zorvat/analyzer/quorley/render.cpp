// The report page: summary card, diff card, tests card with test and call cards,
// and the page shell around them. Every recorded value is escaped on its way in.
#include "zorvat/base/cancel.hpp"
#include "zorvat/analyzer/quorley/internal.hpp"
#include "zorvat/analyzer/quorley/quorley.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace zorvat::quorley {

namespace {

// The page is handed on in pieces of about this size (see write_html).
constexpr std::size_t kPieceSize = 256 * 1024;



// A count of OutcomeCounts: missing and null read as 0.
Value count_of(const Value& counts, std::string_view key) {
    // A present key holding null reads as 0 just as a missing key does, and the result is an
    // integer Value, so truthy() is false for it and the bar and the chips treat it as zero.
    const Value* v = counts.get(key);
    return v && !v->is_none() ? *v : Value(0);
}

// The decimal text of a number, or the printed form of anything else, escaped.
void append_value(std::string& out, const Value& v) { append_escaped(out, str(v)); }

// `v or 0` as text.
std::string or_zero(const Value& v) { return truthy(v) ? str(v) : std::string("0"); }

// A list or a tuple gives its items. Anything else, null included, gives one shared empty list.
// That list is allocated once and never deleted, so a reference to it stays valid for as long as
// the program runs.
const List& list_or_empty(const Value& v) {
    static const List& empty = *new List();
    return (v.is_list() || v.is_tuple()) ? v.as_list() : empty;
}

// Writes one call card. The pane texts come from `rows` only when a RowTexts is given and the call
// carries an integer `_row`. Otherwise both panes are built from the call's own value by
// build_request_raw and build_response_raw, which mask secrets and cut the texts to the preview
// length. The same status class (s2xx to s5xx, or unk) goes on the details element and on the
// status span.
void append_call(std::string& out, const Value& call, RowTexts* rows) {
    // A call read for the page carries the id its raw texts are read by.
    std::pair<std::string, std::string> raw;
    const Value* row = call.get("_row");
    if (rows && row && row->is_int()) raw = rows->raw_texts(row->as_int());
    else raw = {build_request_raw(call), build_response_raw(call)};
    const Value& status_v = call.get_or_none("status_code");
    const std::string status_cls = status_class(status_v);
    const std::string method = text_or_empty(call, "method");
    out += "\n<details class=\"call ";
    out += status_cls;
    out += "\">\n  <summary>\n    <span class=\"method m-";
    append_escaped(out, text::lower(method));
    out += "\">";
    append_escaped(out, method);
    out += "</span>\n    <span class=\"path\">";
    append_escaped(out, text_or_empty(call, "path"));
    out += "</span>\n    <span class=\"status ";
    out += status_cls;
    out += "\">";
    // A null status prints as the word None. Any other value prints by str, so a status stored as
    // text shows as it was stored.
    append_escaped(out, status_v.is_none() ? std::string("None") : str(status_v));
    out += "</span>\n    <span class=\"meta\">";
    // A missing, null or zero duration shows as "0 ms".
    append_escaped(out, or_zero(call.get_or_none("duration_ms")));
    out += " ms</span>\n  </summary>\n  <div class=\"call-body raw-panes\">\n    <div class=\"pane req\">\n"
           "      <div class=\"pane-label\">请求 Request</div>\n      <pre class=\"raw\">";
    // The raw texts hold headers and bodies as recorded, so they are escaped here; markup in a
    // body then shows as text and cannot close the pre element.
    append_escaped(out, raw.first);
    out += "</pre>\n    </div>\n    <div class=\"pane rsp\">\n      <div class=\"pane-label\">响应 Response</div>\n"
           "      <pre class=\"raw\">";
    append_escaped(out, raw.second);
    out += "</pre>\n    </div>\n  </div>\n</details>\n";
}

// Hands the page made so far to `write` once it holds a piece's worth. Called
// only after a card, which ends in markup: a piece never ends inside a character.
void hand_on(std::string& out, const PageWriter* write) {
    // Below kPieceSize nothing is written. Every piece except the last therefore holds at least
    // that much, and write_html flushes whatever is left. With no writer, as in render_html, the
    // page simply grows.
    if (write && out.size() >= kPieceSize) {
        (*write)(out);
        out.clear();
    }
}

// Writes one test card. With a writer, it can hand on the page between its calls as well as after
// the card.
void append_test(std::string& out, const Value& test, const Value& stats, RowTexts* rows,
                 const PageWriter* write = nullptr) {
    const Value& test_id = test.at("test_id");
    const Value& outcome = test.at("outcome");
    const List& calls = list_or_empty(test.get_or_none("calls"));
    const char* cls = outcome_class(outcome);
    const std::string id_text = truthy(test_id) ? str(test_id) : std::string();
    // The shown name is what follows the first "::". For example, "tests/test_a.py::test_login"
    // shows "test_login", and an id without "::" shows whole.
    std::size_t sep = id_text.find("::");
    const std::string name = sep == std::string::npos ? id_text : id_text.substr(sep + 2);
    // Only the texts "failed" and "error" open the card; a non-text outcome leaves it closed.
    const bool open = outcome.is_str() && (outcome.as_str() == "failed" || outcome.as_str() == "error");

    out += "\n<details class=\"test ";
    out += cls;
    out += "\" id=\"";
    append_escaped(out, text_or_empty(test, "_anchor"));
    out += "\"\n         data-outcome=\"";
    append_value(out, outcome);
    out += "\" data-search=\"";
    // The search attribute holds test_search_blob's lowered text of the id, methods, paths and
    // statuses.
    append_escaped(out, test_search_blob(test));
    out += "\"";
    if (open) out += " open";
    out += ">\n  <summary>\n    <span class=\"icon ";
    out += cls;
    out += "\">";
    out += outcome_icon(outcome);
    out += "</span>\n    <span class=\"test-name\">";
    append_escaped(out, name);
    out += "</span>\n    <span class=\"meta\">";
    // The count is of the calls list; a calls value that is no list or tuple counts as 0.
    out += std::to_string(calls.size());
    out += " 条请求 · ";
    append_escaped(out, or_zero(test.get_or_none("duration_ms")));
    out += " ms</span>\n  </summary>\n  <div class=\"test-body\">\n    ";
    const Value& longrepr = test.get_or_none("longrepr");
    if (truthy(longrepr)) {
        out += "<pre class=\"longrepr\">";
        // The failure text quotes response bodies, test source and pytest's
        // value dumps: it is masked by the panes' rule (docs/DECISIONS.md, D15).
        append_escaped(out, secrets::mask_text(str(longrepr)));
        out += "</pre>";
    }
    out += "\n    <div class=\"calls\">";
    // A test with no calls gets a hint, chosen from the run's stats, about why nothing was
    // recorded.
    if (calls.empty()) {
        out += empty_calls_hint(stats);
    } else {
        for (const Value& c : calls) {
            append_call(out, c, rows);
            hand_on(out, write);  // a test of many calls is handed on call by call
        }
    }
    out += "</div>\n  </div>\n</details>\n";
}

}  // namespace

// The session, counts, totals and generation time are read with at(). A missing or falsy stats
// becomes an empty map, so int_or_zero reads 0 from it.
std::string render_summary(const Value& data) {
    const Value& session = data.at("session");
    const Value& counts = data.at("counts");
    const Value& total_tests = data.at("total_tests");
    const Value& total_calls = data.at("total_calls");
    const Value& generated_at = data.at("generated_at");
    const Value* stats_p = data.get("stats");
    const Value stats = stats_p && truthy(*stats_p) ? *stats_p : Value(Dict{});

    const Value passed = count_of(counts, "passed"), failed = count_of(counts, "failed"),
                error = count_of(counts, "error"), skipped = count_of(counts, "skipped"),
                unknown = count_of(counts, "unknown");

    std::string bar;
    // Each outcome with a non-zero count gets a segment whose width is its share of total_tests,
    // to two decimals. For example, with 3 passed and 1 failed of 4 tests, pass is 75.00% and fail
    // is 25.00%.
    if (truthy(total_tests)) {
        const std::pair<const char*, const Value*> segs[] = {
            {"pass", &passed}, {"fail", &failed}, {"err", &error}, {"skip", &skipped}, {"unk", &unknown}};
        const double total = total_tests.as_float();
        for (const auto& [cls, count] : segs) {
            if (!truthy(*count)) continue;
            bar += fmt::format("<span class=\"bar-seg {}\" style=\"width:{:.2f}%\" title=\"{} ", cls,
                               count->as_float() * 100.0 / total, cls);
            append_value(bar, *count);
            bar += "\"></span>";
        }
    }
    // When there are no tests or every count is zero, a single full-width unk segment keeps the
    // bar from being empty.
    if (bar.empty()) bar = "<span class=\"bar-seg unk\" style=\"width:100%\"></span>";

    std::string out = "\n<div class=\"card summary\">\n  <div class=\"row top\">\n    <div>\n"
                      "      <div class=\"session-name\">";
    append_escaped(out, text_or_empty(session, "name"));
    out += "</div>\n      <div class=\"muted\">session #";
    append_value(out, session.get_or_none("id"));
    out += " · 创建于 ";
    append_escaped(out, text_or_empty(session, "created_at"));
    out += "</div>\n      <div class=\"muted\">base URL: ";
    const std::string base_url = text_or_empty(session, "base_url");
    append_escaped(out, base_url.empty() ? std::string("\u2014") : base_url);
    out += "</div>\n    </div>\n    <div class=\"muted right\">报告生成于 ";
    append_value(out, generated_at);
    out += "</div>\n  </div>\n  <div class=\"bar\">";
    out += bar;
    out += "</div>\n  <div class=\"counts\">\n";
    // The icon is looked up by the outcome word, not by the chip's class, so "pass" shows the icon
    // of "passed".
    auto chip = [&](const char* cls, const char* word, const Value& n, const char* label) {
        out += "    <span class=\"chip ";
        out += cls;
        out += "\">";
        out += outcome_icon(Value(word));
        out += " ";
        append_value(out, n);
        out += " ";
        out += label;
        out += "</span>\n";
    };
    chip("pass", "passed", passed, "通过");
    chip("fail", "failed", failed, "失败");
    chip("err", "error", error, "错误");
    chip("skip", "skipped", skipped, "跳过");
    out += "    ";
    // The four main chips always show, zeros included; the unknown chip shows only when some test
    // has no outcome.
    if (truthy(unknown)) {
        out += "<span class=\"chip unk\">? ";
        append_value(out, unknown);
        out += " 无 outcome</span>";
    }
    out += "\n    <span class=\"chip muted\">共 ";
    append_value(out, total_tests);
    out += " 个用例</span>\n    <span class=\"chip muted\">";
    append_value(out, total_calls);
    out += " 条 HTTP 请求</span>\n    <span class=\"chip muted\" title=\"有 HTTP 请求关联的用例数 / 总用例数\">";
    // This chip reads as the number of tests linked to calls over all tests, for example "7/10".
    append_value(out, int_or_zero(stats, "tests_with_calls"));
    out += "/";
    append_value(out, total_tests);
    out += " 用例有请求</span>\n    ";
    const Value orphans = int_or_zero(stats, "orphan_calls");
    // The orphan warning appears only when some recorded calls were bound to no test.
    if (truthy(orphans)) {
        out += "<span class=\"chip warn\" title=\"录到了但没绑到任何用例,通常是用例代码绕过了 api_session fixture\">⚠ ";
        append_value(out, orphans);
        out += " 条孤立请求</span>";
    }
    out += "\n  </div>\n</div>\n";
    return out;
}

// Counts issue kinds across every endpoint's calls, with a kind-less issue counted under "?". Only
// calls that have issues get a row. Because the map keeps its keys ordered, two "status" issues
// and one "schema" issue give the chips "schema · 1" then "status · 2".
std::string render_diff(const Value& diff) {
    // Kinds in ascending order of their text, each with its number of issues.
    std::map<std::string, std::int64_t> kinds;
    std::string issue_rows, missing_rows;
    for (const Value& ep : list_or_empty(diff.get_or_none("endpoints_with_issues"))) {
        for (const Value& call : list_or_empty(ep.get_or_none("calls"))) {
            const List& issues = list_or_empty(call.get_or_none("issues"));
            for (const Value& issue : issues) {
                const Value* kind = issue.get("kind");
                ++kinds[kind ? str(*kind) : std::string("?")];
            }
            if (issues.empty()) continue;
            issue_rows += "<tr><td><code>";
            append_escaped(issue_rows, text_or_empty(call, "method"));
            issue_rows += "</code></td><td><code>";
            append_escaped(issue_rows, text_or_empty(call, "path"));
            issue_rows += "</code></td><td>";
            append_value(issue_rows, call.get_or_none("status_code"));
            issue_rows += "</td><td><ul class=\"issues\">";
            for (const Value& issue : issues) {
                issue_rows += "<li><strong>";
                append_value(issue_rows, issue.get_or_none("kind"));
                issue_rows += "</strong>: <code>";
                // The detail is shown in its short form: a map or list as JSON, anything else by
                // str, cut with an ellipsis past the limit.
                append_escaped(issue_rows, short_text(issue.get_or_none("detail")));
                issue_rows += "</code></li>";
            }
            issue_rows += "</ul></td></tr>";
        }
    }
    const List& missing = list_or_empty(diff.get_or_none("missing_in_run"));
    for (const Value& m : missing) {
        missing_rows += "<tr class=\"missing\"><td><code>";
        append_escaped(missing_rows, text_or_empty(m, "method"));
        missing_rows += "</code></td><td><code>";
        append_escaped(missing_rows, text_or_empty(m, "path_template"));
        missing_rows += "</code></td><td colspan=\"2\">baseline-only (";
        // The number is the length of baseline_call_ids; a missing list shows "0 call(s)".
        missing_rows += std::to_string(list_or_empty(m.get_or_none("baseline_call_ids")).size());
        missing_rows += " call(s))</td></tr>";
    }

    std::string chips;
    for (const auto& [kind, n] : kinds) {
        chips += "<span class=\"chip warn\">";
        append_escaped(chips, kind);
        chips += " · " + std::to_string(n) + "</span>";
    }
    // With no issues but some baseline-only endpoints, the "no issues" chip and the missing_in_run
    // chip both show.
    if (chips.empty()) chips = "<span class=\"chip muted\">no issues</span>";
    if (!missing.empty()) chips += "<span class=\"chip warn\">missing_in_run · " + std::to_string(missing.size()) + "</span>";

    std::string table;
    // The table is left out entirely when there are neither issue rows nor missing rows.
    if (!issue_rows.empty() || !missing_rows.empty()) {
        table = "<table class=\"diff-table\"><thead><tr><th>method</th><th>path</th><th>status</th><th>issues</th>"
                "</tr></thead><tbody>" +
                issue_rows + missing_rows + "</tbody></table>";
    }

    std::string out = "\n<div class=\"card diff\">\n  <details>\n    <summary>\n"
                      "      <span class=\"section-title\">与基线对比</span>\n      <span class=\"muted\">baseline #";
    append_value(out, diff.get_or_none("baseline_session_id"));
    out += " ↔ run #";
    append_value(out, diff.get_or_none("run_session_id"));
    out += "</span>\n      <span class=\"counts inline\">" + chips + "</span>\n    </summary>\n    " + table +
           "\n  </details>\n</div>\n";
    return out;
}

// The fail button counts failed and error together; each count is read with count_of, so a missing
// count reads as 0.
std::string render_test_toolbar(const Value& counts) {
    std::string out = "\n<div class=\"toolbar\">\n"
                      "  <input type=\"search\" id=\"search-input\" class=\"search-input\"\n"
                      "         placeholder=\"搜索用例名 / 接口路径 / 状态码…\" autocomplete=\"off\" />\n"
                      "  <div class=\"filter-btns\">\n"
                      "    <button type=\"button\" class=\"filter-btn active\" data-filter=\"all\">全部</button>\n"
                      "    <button type=\"button\" class=\"filter-btn\" data-filter=\"fail\">失败 ";
    append_value(out, add_numbers(count_of(counts, "failed"), count_of(counts, "error")));
    out += "</button>\n    <button type=\"button\" class=\"filter-btn\" data-filter=\"pass\">通过 ";
    append_value(out, count_of(counts, "passed"));
    out += "</button>\n    <button type=\"button\" class=\"filter-btn\" data-filter=\"skip\">跳过 ";
    append_value(out, count_of(counts, "skipped"));
    out += "</button>\n  </div>\n</div>\n";
    return out;
}

// The whole blob is lowered, so "GET /Users 404" is found as "get /users 404". A missing or null
// status adds nothing.
std::string test_search_blob(const Value& test) {
    std::string blob = text_or_empty(test, "test_id");
    for (const Value& c : list_or_empty(test.get_or_none("calls"))) {
        cancel::check();  // the caller's Ctrl+C, between calls
        blob.push_back(' ');
        blob += text_or_empty(c, "method");
        blob.push_back(' ');
        blob += text_or_empty(c, "path");
        const Value* status = c.get("status_code");
        if (status && !status->is_none()) {
            blob.push_back(' ');
            blob += str(*status);
        }
    }
    return text::lower(blob);
}

// With no RowTexts, each call's panes are built from the call's own value; with no writer, the
// whole card stays in the returned text.
std::string render_test(const Value& test, const Value& stats) {
    std::string out;
    append_test(out, test, stats, nullptr);
    return out;
}

std::string render_call(const Value& call) {
    std::string out;
    append_call(out, call, nullptr);
    return out;
}

// The cases are tried in order: nothing was recorded at all; calls were recorded but none was
// bound, with a positive orphan count; other tests were linked to calls; anything else. For
// example, total 10, bound 0 and orphan 10 give the second lead, naming 10 calls. The lead and
// items are put into the page as markup, not escaped.
std::string empty_calls_hint(const Value& stats) {
    const Value total = int_or_zero(stats, "total_calls"), bound = int_or_zero(stats, "bound_calls"),
                orphan = int_or_zero(stats, "orphan_calls"), linked = int_or_zero(stats, "tests_with_calls");
    // A big integer counts as positive unless it is negative; any other value must be an int above
    // 0.
    auto positive = [](const Value& v) { return v.is_big_int() ? !v.as_big_int().negative() : v.as_int() > 0; };
    std::string lead;
    std::vector<std::string> items;
    if (!truthy(total)) {
        lead = "本次 run 整轮一条请求都没录到。最可能的原因(请按顺序排查):";
        items = {"<b>录制开关没开</b>: 确认 <code>api_tests/env.yaml</code> 里 <code>record.enabled: true</code>",
                 "<b>conftest 是老版本</b>: 跑 <code>zorvat upgrade --dir api_tests</code> 同步最新 conftest;老 "
                 "conftest 没有 in-process recorder 不会写 api_calls 表",
                 "<b>用例真的没发请求</b>: 比如纯断言、用了 mock"};
    } else if (!truthy(bound) && positive(orphan)) {
        lead = "本次 run 录到了 <b>" + str(orphan) +
               "</b> 条请求,但都没绑到任何用例(<code>test_id</code> 全为空)。最可能的原因:";
        items = {"<b>用例代码绕过了 <code>api_session</code> fixture</b>: 比如直接 <code>requests.get(...)</code>、模块顶层 "
                 "<code>requests.Session()</code>、用了 <code>httpx</code> / <code>aiohttp</code> / 子进程发请求 — "
                 "WemblerRecorder 只 hook conftest <code>_new_session()</code> 创建的 session",
                 "<b>conftest 是老版本</b>: 0.4.20 以前 conftest 不会写 <code>test_id</code> 列。跑 <code>zorvat upgrade "
                 "--dir api_tests</code> 升级"};
    } else if (positive(linked)) {
        lead = "本次 run 录到 <b>" + str(total) + "</b> 条请求,其中 <b>" + str(linked) +
               "</b> 个用例正常关联到了请求,**唯独这一条没有**。最可能的原因(限当前这条用例):";
        items = {"<b>用例代码本身没发请求</b>(纯断言、跳过、用了 mock 数据)",
                 "<b>用例发请求时绕过了 <code>api_session</code> fixture</b>(直接 <code>requests.get</code> / 用了 "
                 "<code>httpx</code> / <code>aiohttp</code> / 子进程)",
                 "<b>请求只在 session-scoped fixture 里发了一次</b>,已经记到首个用到该 fixture 的用例下,后续用例复用不会重发"};
    } else {
        lead = "无法确切定位原因。可按这几条逐项排查:";
        items = {"用例代码是否走 <code>api_session</code> / <code>unauth_session</code> fixture 发请求",
                 "用例是否真的发了请求(可能是纯断言)", "是否用了 <code>httpx</code> / <code>aiohttp</code> / 子进程",
                 "<code>conftest.py</code> 是否需要升级: <code>zorvat upgrade --dir api_tests</code>"};
    }
    std::string out = "<div class=\"empty-calls\"><div class=\"empty-title\">该用例下没有录到任何 HTTP 请求</div>"
                      "<div class=\"empty-hint\">" +
                      lead + "</div><ul class=\"empty-list\">";
    for (const auto& item : items) out += "<li>" + item + "</li>";
    out += "</ul></div>";
    return out;
}

namespace {

// Tests are grouped by module_of their id, in order of first appearance. Each group keeps its
// lowest outcome_rank and how many of its tests did not pass, and both are used to order the
// groups.
void append_tests(std::string& out, const Value& tests, const Value& stats, const Value& counts,
                  RowTexts* rows, const PageWriter* write = nullptr) {
    const List& all = list_or_empty(tests);
    // Groups by module, in order of first appearance, then sorted.
    struct Group {
        std::string module;
        std::vector<const Value*> tests;
        int best_rank = UNLISTED_RANK;
        std::int64_t not_passed = 0;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_name;
    struct Keyed {
        int rank;
        std::string id;
    };
    std::map<const Value*, Keyed> keys;
    for (const Value& t : all) {
        const Value& id = t.at("test_id");
        const Value& outcome = t.at("outcome");
        std::string id_text = str(id);
        // A falsy id is grouped under module_of the empty text.
        std::string module = module_of(truthy(id) ? id_text : std::string());
        auto [it, fresh] = by_name.emplace(module, groups.size());
        if (fresh) groups.push_back(Group{module, {}, UNLISTED_RANK, 0});
        Group& g = groups[it->second];
        int rank = outcome_rank(outcome);
        g.tests.push_back(&t);
        g.best_rank = std::min(g.best_rank, rank);
        // Anything other than the text "passed" counts, including skipped and a missing outcome.
        if (!(outcome.is_str() && outcome.as_str() == "passed")) ++g.not_passed;
        // The rank and id text are kept by the test's address, so the per-group sort does not
        // recompute them; the addresses stay valid because `all` is not changed.
        keys[&t] = Keyed{rank, std::move(id_text)};
    }
    // Worst outcome first, then more tests that did not pass, then the name.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.best_rank != b.best_rank) return a.best_rank < b.best_rank;
        if (a.not_passed != b.not_passed) return a.not_passed > b.not_passed;
        return a.module < b.module;
    });

    out += "<div class=\"card tests\">\n<div class=\"row top\"><div class=\"section-title\">用例结果</div>";
    out += render_test_toolbar(counts);
    out += "</div>";
    // With no tests, a notice shows below the toolbar and no module follows.
    if (all.empty()) {
        out += "\n<div class=\"muted\">本次 session 没有任何用例记录。请确认 env.yaml 里 <code>record.enabled: "
               "true</code>,并已跑过 pytest。</div>";
    }
    for (Group& g : groups) {
        // Within a group, tests sort by rank and then by id text. The sort is stable, so equal
        // keys keep their input order.
        std::stable_sort(g.tests.begin(), g.tests.end(), [&](const Value* a, const Value* b) {
            const Keyed& ka = keys[a];
            const Keyed& kb = keys[b];
            if (ka.rank != kb.rank) return ka.rank < kb.rank;
            return ka.id < kb.id;
        });
        out += "\n<div class=\"module\"><div class=\"module-name\">";
        append_escaped(out, g.module);
        out += "</div>";
        for (const Value* t : g.tests) {
            out += "\n";
            append_test(out, *t, stats, rows, write);
            // A hand-on follows each whole test card, so a piece ends on complete markup.
            hand_on(out, write);
        }
        out += "\n</div>";
    }
    out += "\n</div>";
}

// Room for the page: the cards grow with the bodies (indentation, escaped quotes).
std::size_t estimated_size(const Value& tests) {
    // The estimate starts at 64 KiB and adds 1 KiB per test and 1.5 KiB per call, plus twice each
    // body text up to the preview limit. For example, one test with one call whose 1000-byte
    // response text is within the limit gives 65536 + 1024 + 1536 + 2000 = 70096.
    std::size_t size = 64 * 1024;
    for (const Value& t : list_or_empty(tests)) {
        cancel::check();
        size += 1024;
        for (const Value& c : list_or_empty(t.get_or_none("calls"))) {
            size += 1536;
            // A call read for the page brings its texts only as its card is
            // written: room for both panes at their longest (untouched room
            // costs no memory), so the page is never copied while it grows.
            if (c.get("_row")) size += 2 * (BODY_PREVIEW_LIMIT + BODY_PREVIEW_LIMIT / 4);
            for (const char* key : {"request_body_text", "response_body_text"}) {
                const Value* text = c.get(key);
                if (text && text->is_str()) size += std::min<std::size_t>(text->as_str().size(), BODY_PREVIEW_LIMIT) * 2;
            }
        }
    }
    return size;
}

}  // namespace

std::string render_tests(const Value& tests, const Value& stats, const Value& counts) {
    std::string out;
    append_tests(out, tests, stats, counts, nullptr);
    return out;
}

std::string render_html(const Value& data) { return render_html(data, nullptr); }

namespace {

// The page into `page`; with `write`, handed on in pieces as it grows, the
// rest left in `page`.
void render_into(std::string& page, const Value& data, RowTexts* rows, const PageWriter* write) {
    const Value& session = data.at("session");
    const Value& tests = data.at("tests");
    const Value& counts = data.at("counts");

    const Value& name = session.get_or_none("name");
    // When the session name is falsy, the title falls back to the session id.
    std::string title = "zorvat report \u2014 " + (truthy(name) ? str(name) : str(session.get_or_none("id")));

    // The body's pieces, joined by line feeds: summary, diff or its warning, tests.
    auto append_body = [&](std::string& page) {
        page += render_summary(data);
        page.push_back('\n');
        // A diff is shown in preference to diff_error; with neither, nothing stands between the
        // summary and the tests.
        if (const Value* diff = data.get("diff")) {
            page += render_diff(*diff);
            page.push_back('\n');
        } else if (const Value* error = data.get("diff_error")) {
            page += "<div class=\"card warn\">diff embedding failed: ";
            append_escaped(page, str(*error));
            page += "</div>\n";
        }
        const Value* stats = data.get("stats");
        // The stats fall back to an empty map, as in render_summary, so the empty-calls hint reads
        // zeros.
        append_tests(page, tests, stats && truthy(*stats) ? *stats : Value(Dict{}), counts, rows, write);
    };

    // Placeholders are filled in one pass over the template, so nothing put in
    // is ever taken for a placeholder.
    std::string_view tmpl = HTML_TEMPLATE;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        // Each "{" opens a slot, and the text up to the next "}" is its name. The title is
        // escaped, while CSS and JS go in as they are and are never scanned for slots.
        std::size_t open = tmpl.find('{', pos);
        if (open == std::string_view::npos) {
            page.append(tmpl.substr(pos));
            break;
        }
        page.append(tmpl.substr(pos, open - pos));
        std::size_t close = tmpl.find('}', open);
        std::string_view slot = tmpl.substr(open + 1, close - open - 1);
        if (slot == "title") {
            append_escaped(page, title);
        } else if (slot == "css") {
            page += CSS;
        } else if (slot == "js") {
            page += JS;
        } else {  // body
            // Any other slot name gets the body. While the body is written, append_tests may hand
            // earlier parts of the page to the writer.
            append_body(page);
        }
        pos = close + 1;
    }
}

}  // namespace

// The page is reserved up front from estimated_size, so it is not copied as it grows, and with no
// writer the whole page is returned at once.
std::string render_html(const Value& data, RowTexts* rows) {
    std::string page;
    page.reserve(estimated_size(data.at("tests")));
    render_into(page, data, rows, nullptr);
    return page;
}

// The buffer reserves a piece plus 64 KiB, because hand_on writes only once a card has pushed it
// past kPieceSize. What follows the last hand-on, including the template's tail, is written here,
// and an empty remainder is not written.
void write_html(const Value& data, RowTexts* rows, const PageWriter& write) {
    std::string piece;
    piece.reserve(kPieceSize + 64 * 1024);
    render_into(piece, data, rows, &write);
    if (!piece.empty()) write(piece);
}

}  // namespace zorvat::quorley
