// The link view: one recorded call with the parameter links stored for it
// (each with its source call's method, path and actor) and the prior call
// the analysis documents would infer for it, as text or JSON.
#pragma once

#include "zorvat/analyzer/db_option.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace zorvat::quellot {

// The prior-call inference of the analysis documents: (target call, call id ->
// call of the target's session) to a DependencyPayload dict or None. Handed in
// by the caller, which loads the module that provides it only when it is used.
// The map is handed over: a caller that turns it into objects of its own may
// free each call as it goes, so the session is not held twice.
using PriorCallInference = std::function<Value(const Value& target, Value&& call_map)>;
// Whether the inference handed in is brennic's own, asked once the target is
// found: its map then holds only the calls it may pick (brennic::
// prior_call_candidates) and the links' source calls; another one (a stand-in
// a caller put in brennic's place) is handed the whole session's outline.
using OwnInference = std::function<bool()>;

// The LinksResult of one call id: `target` (None when the database has no such
// call), `param_links` (stored links with `source_method`, `source_path` and
// `source_actor` added) and `prior_call`. Reads through one connection,
// closed before the inference runs; writes nothing.
Value collect_links(const std::string& db_path, std::int64_t call_id, const PriorCallInference& infer_prior_call,
                    const OwnInference& own_inference = {});

// The text view of a LinksResult whose `target` is a call: lines joined by
// "\n", no final line break. TypeError when `result` or its target is not a dict.
std::string format_human(const Value& result);

struct CommandOptions {
    std::string db_path;
    std::int64_t call_id = 0;
    bool json = false;
};

inline cli::Command<CommandOptions> command_line() {
    return {.description = "按 call_id 展示单条调用的 param_links + prior_call 推断",
            // The files it reads and writes (C43; the options' own help texts stay as they are).
            .epilog = "Reads the call, its session and its stored parameter links from the recordings database "
                      "(--db). Writes nothing.",
            .options = {
                cli::db_option(&CommandOptions::db_path, cli::HelpLanguage::Chinese),
                {{.flags = {"--call-id"}, .help = "目标 call ID", .type = cli::Type::Int, .required = true},
                 &CommandOptions::call_id},
                {{.flags = {"--json"}, .help = "以 JSON 输出", .action = cli::Action::StoreTrue}, &CommandOptions::json},
            }};
}

// `zorvat analyze links`: 0, or 1 after "Call #N not found." on `err`.
int run_command(const CommandOptions& options, const PriorCallInference& infer_prior_call, std::ostream& out,
                std::ostream& err, const OwnInference& own_inference = {});

}  // namespace zorvat::quellot
