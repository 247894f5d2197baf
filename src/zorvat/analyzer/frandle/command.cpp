// `zorvat analyze deps`: the detection run and its text or JSON output.
#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/cancel.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/recorder/store.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <ostream>

namespace zorvat::frandle {

// A link as the command shows it: a password, token or key matched between two
// fields is masked, in the value and in the explanation lines that quote it.
Link shown_link(const Link& l) {
    Link shown = l;
    // A JWT is masked whatever the fields are called.
    const bool jwt = l.matched_value.is_str() && secrets::has_jwt(l.matched_value.as_str());
    if (!jwt && !secrets::is_secret_field(l.source_field) && !secrets::is_secret_field(l.target_field)) return shown;
    shown.matched_value = Value(std::string(secrets::kMasked));
    if (shown.explain) {
        for (std::string& line : *shown.explain) {
            for (std::string_view head : {"low_entropy_value(", "short_int("}) {
                if (line.rfind(head, 0) != 0) continue;
                const std::size_t close = line.find(") \u2192 ");
                if (close != std::string::npos)
                    line = std::string(head) + std::string(secrets::kMasked) + line.substr(close);
            }
        }
    }
    return shown;
}

namespace {

// json.dumps(links, indent=2, ...) written link by link: each link's own text
// indented one level further, which is how the list lays it out (a line end
// in that text is always one of the layout's: a string escapes its own).
// Building the list of every link as values first, then its text, held the
// session's links three times over (7x the rows' bytes on small calls).
void write_json(const LinkList& links, std::ostream& out) {
    if (links.empty()) {
        out << "[]\n";
        out.flush();
        return;
    }
    out << "[";
    std::size_t written = 0;
    links.for_each([&](const Link& link) {
        if (written % 512 == 0) {
            out.flush();  // as the text output: never the whole text held
            cancel::check();
        }
        out << (written++ ? ",\n  " : "\n  ");
        const std::string text = json::dumps(Value(shown_link(link).to_dict()), json::kReadable);
        std::size_t from = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
            out.write(text.data() + from, static_cast<std::streamsize>(nl + 1 - from));
            out << "  ";
            from = nl + 1;
        }
        out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
    });
    out << "\n]\n";
    out.flush();
}

// The numbers the detection can use, checked before anything is read: a value
// outside its range is a usage error, not a run that quietly keeps no link (C21).
void check_ranges(const DetectOptions& d) {
    auto outside = [](double v, double low, std::optional<double> high) {
        return std::isnan(v) || v < low || (high && v > *high);
    };
    auto refuse = [](const char* option, double v, const char* range) {
        throw CommandError(fmt::format("argument {}: {} is out of range; give a number {}", option, float_repr(v),
                                       range),
                           2);
    };
    if (outside(d.confidence_threshold, 0.0, 1.0)) refuse("--threshold/-t", d.confidence_threshold, "from 0 to 1");
    if (outside(d.high_freq_threshold, 0.0, 1.0))
        refuse("--high-freq-threshold", d.high_freq_threshold, "from 0 to 1");
    if (outside(d.time_window_seconds, 0.0, std::nullopt))
        refuse("--time-window", d.time_window_seconds, "of seconds from 0 (0: no window)");
}

}  // namespace

int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err, const LineReader& read_line) {
    check_ranges(options.detect);
    // A session that does not exist is a mistake (a typo), not an empty
    // result; one that exists without calls keeps its notice and status 0 (C21).
    const bool recorded = recorder::with_connection(options.db_path, [&](recorder::Connection& conn) {
        return recorder::get_session(conn, options.session_id).has_value();
    });
    if (!recorded) throw CommandError(fmt::format("session #{} not found in DB", options.session_id));
    Console console{options.json ? err : out, err, read_line};
    // The links are shown before they are stored: a Ctrl+C while the output
    // waits for its reader (a pager) stores nothing (C37).
    auto show = [&](const LinkList& links) {
        if (options.json) {
            write_json(links, out);
            return;
        }
        if (links.empty()) {
            out << "No parameter links detected.\n";
            out.flush();
            return;
        }
        out << "\nDetected " << links.size() << " parameter links:\n\n";
        std::size_t shown = 0;
        links.for_each([&](const Link& link) {
            // Written out as it goes: a session's links as one text would be held
            // three times over on the way to the console.
            if (++shown % 512 == 0) {
                out.flush();
                cancel::check();
            }
            const Link l = shown_link(link);
            out << "  [" << fmt::format("{:.2f}", l.confidence) << "] call#" << l.source_call_id << ":" << l.source_field
                << " → call#" << l.target_call_id << ":" << l.target_field << " = " << str(l.matched_value) << "\n";
            if (options.detect.explain && l.explain && !l.explain->empty())
                out << "          " << join_lines(*l.explain) << "\n";
        });
        out.flush();
    };
    detect_dependency_list(options.db_path, options.session_id, options.detect, console, show);
    return 0;
}

}  // namespace zorvat::frandle
