/*
 * Lists the recorded sessions of a recordings database, either as readable JSON or as a
 * fixed-width table of id, name, call count and creation time. The sessions are read through one
 * connection and then handed to whichever printer the flag picks.
 */
#include "zorvat/analyzer/hobbart.hpp"

#include "zorvat/base/json.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/store.hpp"

namespace zorvat::hobbart {

namespace {

}  // namespace

int run(const std::string& db_path, bool as_json, std::ostream& out) {
    auto sessions = recorder::with_connection(db_path, [](recorder::Connection& conn) {
        return recorder::list_sessions(conn);
    });
    // JSON is chosen before the empty check, so an empty listing still goes out as JSON and never
    // prints the text message.
    if (as_json) {
        out << json::dumps(recorder::to_value_list(sessions), json::kReadable) << "\n";
        return 0;
    }
    if (sessions.empty()) {
        out << "No recording sessions found.\n";
        return 0;
    }
    out << text::rjust("ID", 4) << "  " << text::ljust("Name", 30) << "  " << text::rjust("Calls", 5)
        << "  Created At\n";
    out << std::string(70, '-') << "\n";
    for (const auto& s : sessions) {
        out << text::rjust(std::to_string(s.id), 4) << "  " << text::ljust(str(s.name), 30) << "  "
            << text::rjust(std::to_string(s.call_count), 5) << "  " << str(s.created_at) << "\n";
    }
    out.flush();
    return 0;
}

}  // namespace zorvat::hobbart
