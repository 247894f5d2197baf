// Pieces of the run report that the module exposes for its tests and that the
// report's own files share; no other module includes this header.
#pragma once

#include "zorvat/base/value.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat::recorder {
class Connection;
struct CallFields;
}

namespace zorvat::quorley {

inline constexpr std::size_t BODY_PREVIEW_LIMIT = 4096;
inline constexpr std::size_t SHORT_LIMIT = 200;

// ---- outcome tables and escaping ------------------------------------------------
struct OutcomeInfo {
    const char* word;
    const char* icon;
    const char* css_class;
    int rank;
};
// passed, failed, error, skipped (the words with an icon and a class).
const std::vector<OutcomeInfo>& outcome_table();
inline constexpr int UNKNOWN_RANK = 3;    // "unknown" ranks but has no icon or class
inline constexpr int UNLISTED_RANK = 99;
const char* outcome_icon(const Value& outcome);   // "?" when not in the table
const char* outcome_class(const Value& outcome);  // "unk" when not in the table
int outcome_rank(const Value& outcome);

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;
std::string html_escape(std::string_view s);
void append_escaped(std::string& out, std::string_view s);

// ---- values --------------------------------------------------------------------
// d.get(key) or "" as text.
std::string text_or_empty(const Value& d, std::string_view key);
// int(d.get(key) or 0)
Value int_or_zero(const Value& d, std::string_view key);
// a + b of two numbers (durations, counts): int while both are ints and the
// sum fits, else float; TypeError for anything else.
Value add_numbers(const Value& a, const Value& b);

// ---- report data (data.cpp) ------------------------------------------------------
std::string pick_outcome(const Value& phases);
Value pick_longrepr(const Value& phases);
std::string module_of(std::string_view test_id);
// Builds the ReportData from the three store reads (sorted, anchored, counted).
Value build_report_data(Value session, List outcomes, List calls, std::string generated_at);
std::string local_timestamp();
// In a forked child (reset_after_fork): the clock's lock starts afresh.
void forget_clock_after_fork() noexcept;
// Where the page takes a call's raw texts from when its data was read by
// load_page_data: the call's row, read again by id while its card is
// written, so a session's bodies are never all in memory at once.
class RowTexts {
public:
    explicit RowTexts(recorder::Connection& conn) : conn_(conn) {}
    // (raw request, raw response) of the call with this id.
    std::pair<std::string, std::string> raw_texts(std::int64_t call_id);

private:
    recorder::Connection& conn_;
};
// The ReportData as generate_report renders it: the same page as from
// load_report_data, each call holding only the fields its card and the
// search show, and `_row`, the id its raw texts are read by.
Value load_page_data(recorder::Connection& conn, std::int64_t session_id);

// ---- call texts (raw.cpp) --------------------------------------------------------
std::string build_request_raw(const Value& call);
std::string build_response_raw(const Value& call);
// The same two texts (request, response) from a call's fields as the store read them.
std::pair<std::string, std::string> raw_texts_of(const recorder::CallFields& fields);
std::string format_query_string(const Value& query_params);
// Values of secret headers are masked.
std::vector<std::string> header_lines(const Value& headers);
bool has_header(const Value& headers, std::string_view target_name);
std::string coerce_body_text(const Value& text_field, const Value& json_field);
std::string truncate(std::string text);
std::string status_reason(const Value& code);
std::string status_class(const Value& status);
std::string short_text(const Value& value, std::size_t limit = SHORT_LIMIT);
struct Reason {
    int code;
    const char* text;
};
const std::vector<Reason>& reasons();

// ---- rendering (render.cpp) -------------------------------------------------------
extern const char* const HTML_TEMPLATE;
extern const char* const CSS;
extern const char* const JS;
std::string render_summary(const Value& data);
std::string render_diff(const Value& diff);
std::string render_tests(const Value& tests, const Value& stats, const Value& counts);
std::string render_test_toolbar(const Value& counts);
std::string test_search_blob(const Value& test);
std::string render_test(const Value& test, const Value& stats);
std::string render_call(const Value& call);
std::string empty_calls_hint(const Value& stats);
// The page with each call's raw texts read through `rows` (see load_page_data).
std::string render_html(const Value& data, RowTexts* rows);
// The same page handed to `write` in pieces as it is made (each ends between
// two characters), so the whole page is never in memory at once.
using PageWriter = std::function<void(std::string_view piece)>;
void write_html(const Value& data, RowTexts* rows, const PageWriter& write);

}  // namespace zorvat::quorley
