// Value-flow dependencies between the recorded calls of one session: which value
// a later request sent (query parameter, body field, numeric path segment) came
// from an earlier response, scored with explanation lines and stored as links.
#pragma once

#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/base/value.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::recorder {
class Connection;
struct ParamLink;
}

namespace zorvat::frandle {

// ---- value keys --------------------------------------------------------------

// The key a value is indexed under: numbers stay as they are; a string that
// reads as one finite number becomes that number (an integral one an int, at
// any size); anything else is returned unchanged. Never fails.
Value normalize_value(const Value& value);
// int(value), falling back to int(float(value)); 0 when neither reads.
Value coerce_int(const Value& value);
// The same, saturated to int64 (call ids and sequence numbers).
std::int64_t coerce_int64(const Value& value);
// float(value); 0.0 when it does not read or is too large.
double coerce_float(const Value& value);

// ---- business hosts ----------------------------------------------------------

inline constexpr std::array<std::string_view, 21> GENERIC_HOST_TOKENS = {
    "www", "api", "m", "cdn", "static", "assets", "upload", "files", "img", "images", "dev",
    "prod", "staging", "test", "internal", "com", "cn", "io", "net", "org", "co"};

// The significant name tokens of a host (sorted, distinct).
std::vector<std::string> host_tokens(std::string_view host);
bool same_business_cluster(std::string_view source_host, std::string_view target_host, std::string_view business_host);
// `call` is a RecordedCall map; `business_host` the lower-cased host[:port] of
// the session's base URL, possibly empty.
bool is_business_call(const Value& call, std::string_view business_host);

// ---- value index ---------------------------------------------------------------

// Every non-trivial leaf of the successful business calls' bodies, keyed by its
// normalised value. Occurrences of one key keep indexing order (calls in
// recording order), so the matching cuts them by sequence with a binary search.
// The index keeps its own copies of keys and paths, so a body may be freed as
// soon as its call is added; only an index that keeps leaves refers to them.
class ValueIndex {
public:
    struct Stamp {
        std::int64_t call_id = 0;
        std::int64_t call_seq = 0;
        double call_ts = 0.0;
    };
    struct Occurrence {
        std::uint32_t stamp;  // see stamp()
        std::uint32_t path;   // path id; see json_path()
    };

    // `keep_leaves`: leaves() gives every occurrence's leaf as recorded, so
    // the calls added must outlive the index.
    explicit ValueIndex(bool keep_leaves = false);
    ValueIndex(ValueIndex&&) noexcept;
    ValueIndex& operator=(ValueIndex&&) noexcept;
    ~ValueIndex();

    // Builds the index of `calls` (RecordedCall maps in recording order).
    static ValueIndex build(const List& calls, std::string_view business_host, bool keep_leaves = false);

    // Room for the stamps of `calls` calls, made once.
    void reserve_calls(std::size_t calls);

    // Indexes the bodies of the session's next call (a RecordedCall map), with
    // no business or status check; returns the call's stamp position.
    std::uint32_t add_call(const Value& call);

    // Building an index that comes from elsewhere (the Python form of the
    // index): keys are taken as given, not normalised. `finish` must follow
    // the last addition.
    std::size_t add_key(Value key);  // the key's slot
    void add_occurrence(std::size_t slot, Stamp stamp, std::string_view json_path);
    void finish();
    // The same, leaving out the occurrences of the calls whose stamp position
    // `keep` marks 0.
    void finish(const std::vector<char>& keep);

    std::size_t key_count() const;
    // The key as its first occurrence gives it (the first value normalised).
    Value key(std::size_t slot) const;
    std::span<const Occurrence> occurrences(std::size_t slot) const;
    // The leaves of occurrences(slot), when the index keeps leaves.
    std::span<const Value* const> leaves(std::size_t slot) const;
    const Stamp& stamp(const Occurrence& occ) const;
    std::string json_path(const Occurrence& occ) const;
    // The path begins with "req." (request-body leaves, or a response member so named).
    bool is_request_path(const Occurrence& occ) const;

    // Number of distinct calls whose response (not request) holds each key.
    std::vector<std::int64_t> frequency() const;

    // The storage, for the matching in the same module.
    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// ---- links ---------------------------------------------------------------------

struct Link {
    std::int64_t target_call_id = 0;
    std::int64_t source_call_id = 0;
    std::string target_location;  // "query_param", "body_field" or "path_segment"
    std::string target_field;
    std::string source_field;
    Value matched_value;          // the target's value as recorded
    double confidence = 0.0;      // rounded to two decimals
    std::optional<std::vector<std::string>> explain;  // only when asked for

    // The record the store keeps (one key list for both).
    recorder::ParamLink stored() const;
    // The link map, keys in record order; `_explain` last when present.
    Dict to_dict() const;
};

// id (through coerce_int64) -> the RecordedCall map; a later call replaces an earlier one.
using CallMap = std::unordered_map<std::int64_t, const Value*>;
CallMap build_call_map(const List& calls);

bool field_name_related(std::string_view target, std::string_view source);
bool is_pagination_param(std::string_view field, const Value& value);

// (score, explanation lines). A missing source call is passed as an empty map.
std::pair<double, std::vector<std::string>> compute_confidence(std::string_view target_field,
                                                               std::string_view source_field, const Value& value,
                                                               std::int64_t value_count, const Value& target_call,
                                                               const Value& source_call,
                                                               std::string_view business_host);

struct MatchInput {
    const ValueIndex& index;
    const std::vector<std::int64_t>& freq;  // by slot
    double freq_threshold;
    const CallMap& call_map;
    double time_window_seconds;
    bool explain;
    std::string_view business_host;
    // When set, gives the source call by id instead of call_map (a reader
    // that keeps its calls in another form builds the few fields read).
    std::function<Value(std::int64_t)> source_call = {};
};

// The links whose target is `call`, in target order, at most one per target.
std::vector<Link> match_call_params(const Value& call, const MatchInput& in);

// ---- detection run -----------------------------------------------------------------

// A link is kept from this confidence on; a value in at least this share of a
// session's calls is too common to link.
inline constexpr double DEFAULT_CONFIDENCE_THRESHOLD = 0.5;
inline constexpr double DEFAULT_HIGH_FREQ_THRESHOLD = 0.5;
// Seconds between a value's source and its use; 0: no limit.
inline constexpr std::int64_t DEFAULT_TIME_WINDOW_SECONDS = 0;

struct DetectOptions {
    double confidence_threshold = DEFAULT_CONFIDENCE_THRESHOLD;
    double high_freq_threshold = DEFAULT_HIGH_FREQ_THRESHOLD;
    double time_window_seconds = DEFAULT_TIME_WINDOW_SECONDS;
    bool interactive = false;
    bool explain = false;
};

// The business host of a base URL: its network location, lower-cased; empty
// when the URL has none.
std::string business_host_of(std::string_view base_url);

// A stored session read as the detection reads it (each response body indexed
// and dropped with its row), with the links that pass the confidence filter;
// nothing is stored. For a reader that needs the links without replacing the
// ones a user reviewed; one that only counts them leaves `keep_links` off and
// holds none.
struct SessionLinks {
    std::size_t call_count = 0;
    std::string primary_base_url;  // infer_primary_base_url of the session's calls
    std::size_t link_count = 0;
    std::vector<Link> links;       // empty unless kept
};
SessionLinks find_session_links(recorder::Connection& conn, std::int64_t session_id, const DetectOptions& options,
                                bool keep_links = true);

// One line of the console without its line end; nullopt at end of input.
using LineReader = std::function<std::optional<std::string>()>;

// The console review: accept, reject or stop at each link. Returns the
// positions of the accepted links. End of input raises RuntimeError unless the
// reader raises first.
std::vector<std::size_t> review_links(const std::vector<Link>& links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line);
// The review applied: the accepted links, each with confidence 1.0.
std::vector<Link> interactive_confirm(std::vector<Link> links, const CallMap& call_map, std::ostream& out,
                                      const LineReader& read_line);

struct Console {
    std::ostream& out;      // the review
    std::ostream& err;      // the "has no API calls" notice
    LineReader read_line;   // answers of the review
};

// Links gathered in a compact form: a session can have several times as many
// links as calls, and their location and field names repeat from link to link
// (kept once each).
class LinkList {
public:
    void add(Link&& l);
    std::size_t size() const { return links_.size(); }
    bool empty() const { return links_.empty(); }
    // Each link in the order added, built one at a time.
    void for_each(const std::function<void(const Link&)>& f) const;
    // The links in the order added. The deque frees each block as it is
    // emptied, so the two forms never hold every link at once.
    std::vector<Link> take();

private:
    struct Compact {
        std::int64_t target_call_id = 0, source_call_id = 0;
        double confidence = 0.0;
        std::uint32_t target_location = 0, target_field = 0, source_field = 0;
        Value matched_value;
        std::unique_ptr<std::vector<std::string>> explain;
    };
    // The link an entry stands for; an entry given as an rvalue gives up its value and explanation.
    template <class C>
    Link link_of(C&& c) const;
    std::uint32_t name_of(std::string&& name);

    std::deque<Compact> links_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> positions_;
};

// Reads the session, finds and filters its links, reviews them when asked,
// replaces the session's stored links with them and returns what it stored.
LinkList detect_dependency_list(const std::string& db_path, std::int64_t session_id, const DetectOptions& options,
                                Console& console);
// The same, as Link records.
std::vector<Link> detect_dependencies(const std::string& db_path, std::int64_t session_id,
                                      const DetectOptions& options, Console& console);

// ---- command -----------------------------------------------------------------------

struct CommandOptions {
    std::string db_path;
    std::int64_t session_id = 0;
    DetectOptions detect;
    bool json = false;
};

inline cli::Command<CommandOptions> command_line() {
    using O = CommandOptions;
    using D = DetectOptions;
    return {.description = "检测 API 调用间的参数依赖关系",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the session's calls from the recordings database (--db) and stores the links found "
                      "there as the session's parameter links, replacing those stored before (analyze convert "
                      "reads them). Writes no file.",
            .options = {
                cli::db_option(&O::db_path, cli::HelpLanguage::Chinese),
                {{.flags = {"--session-id", "-s"}, .help = "Session ID", .type = cli::Type::Int, .required = true},
                 &O::session_id},
                {{.flags = {"--threshold", "-t"}, .help = "置信度阈值", .type = cli::Type::Float,
                  .default_value = DEFAULT_CONFIDENCE_THRESHOLD},
                 {&O::detect, &D::confidence_threshold}},
                {{.flags = {"--high-freq-threshold"}, .help = "高频值过滤阈值（比例，0~1）", .type = cli::Type::Float,
                  .default_value = DEFAULT_HIGH_FREQ_THRESHOLD},
                 {&O::detect, &D::high_freq_threshold}},
                {{.flags = {"--time-window"}, .help = "依赖时间窗（秒），0 表示不限制", .type = cli::Type::Float,
                  .default_value = DEFAULT_TIME_WINDOW_SECONDS},
                 {&O::detect, &D::time_window_seconds}},
                {{.flags = {"--interactive", "-i"}, .help = "交互式确认", .action = cli::Action::StoreTrue},
                 {&O::detect, &D::interactive}},
                {{.flags = {"--explain"}, .help = "打印每条依赖的置信度计算细节", .action = cli::Action::StoreTrue},
                 {&O::detect, &D::explain}},
                {{.flags = {"--json"}, .help = "以 JSON 格式输出结果", .action = cli::Action::StoreTrue}, &O::json},
            }};
}

// `zorvat analyze deps`: runs the detection and prints the links as text or
// JSON. With JSON output the review talks on `err`, so `out` stays one document.
int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err, const LineReader& read_line);

}  // namespace zorvat::frandle
