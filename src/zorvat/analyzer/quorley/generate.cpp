// Writing a report file (data, optional run diff, page) and the report command.
#include "zorvat/analyzer/quorley/internal.hpp"
#include "zorvat/analyzer/quorley/quorley.hpp"

#include "zorvat/base/cancel.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/secret_known.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/recorder/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorvat::quorley {

namespace stdfs = std::filesystem;

namespace {

// The name of a report file: letters and numeric characters of any script,
// "-", "_" and "." stay, everything else becomes "_".
std::string sanitise(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t c = text::next_code_point(name, pos);
        if (c == U'-' || c == U'_' || c == U'.' || text::is_alnum(c)) text::append_utf8(out, c);
        else out.push_back('_');
    }
    return out;
}

// Memory freed in many small pieces stays in the allocator's arenas, where a large
// block that comes after (from mmap) cannot reuse it: handed back, the pages it
// held no longer add to the process's size.
void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

std::string default_output_path(const std::string& db_path, const Value& data) {
    std::error_code ec;
    stdfs::path db = stdfs::absolute(pathtext::to_fs(db_path), ec);
    stdfs::path resolved = stdfs::weakly_canonical(db, ec);
    if (ec) resolved = db;
    const Value* session = data.get("session");
    std::string name = session ? text_or_empty(*session, "name") : std::string();
    if (name.empty()) {
        const Value* id = session ? session->get("id") : nullptr;
        name = "session-" + (id ? str(*id) : std::string("None"));
    }
    return pathtext::from_fs(resolved.parent_path() / pathtext::to_fs("report-" + sanitise(name) + ".html"));
}

std::string generate_report(const std::string& db_path, std::int64_t session_id,
                            const std::optional<std::string>& output_path,
                            std::optional<std::int64_t> baseline_session_id, bool include_diff,
                            const DiffProvider& diff) {
    const std::string db = recorder::resolve_db_path(db_path);
    // What the gate masks anywhere in this report (a login's password, a token's answer)
    // is masked wherever it stands again on the page: a failure text, a test's name (D55).
    secrets::KnownValues known;
    std::optional<secrets::Learning> learning(std::in_place, known);
    Value data = recorder::with_connection(
        db, [&](recorder::Connection& conn) { return load_page_data(conn, session_id); });

    if (include_diff && baseline_session_id) {
        // A diff that cannot be made never fails the report: the page says why.
        Dict& d = data.as_dict_mut();
        try {
            d.set("diff", diff(db, *baseline_session_id, session_id));
        } catch (const std::exception& e) {
            d.set("diff_error", Value(std::string(e.what())));
        }
    }

    const bool given = output_path && !output_path->empty();
    // A given path is returned as the host's path objects write it.
    const std::string out = given ? pathtext::join(pathtext::split(*output_path)) : default_output_path(db, data);
    const stdfs::path target = pathtext::to_fs(out);
    if (!target.parent_path().empty()) fs::make_dirs(target.parent_path());
    // The page goes to a temporary file as it is made and replaces the old
    // report only once complete, so a failure leaves an old report whole.
    // The calls' rows are read again one at a time while their cards are
    // written, through a connection of their own held only for the rendering,
    // in one read transaction (a lookup on its own would take and drop the
    // file's lock each time).
    fs::AtomicTextWriter file(target);
    // The page is made once, into a scratch file, while the gate learns; then copied
    // to the report with what it learned masked (a value shown before the call that
    // masked it is read: cards go by outcome, not by time).
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> scratch(std::tmpfile(), &std::fclose);
    if (!scratch) throw OSError(errno, std::strerror(errno));
    recorder::with_connection(db, [&](recorder::Connection& conn) {
        conn.begin_read();
        RowTexts rows(conn);
        write_html(data, &rows, [&](std::string_view piece) {
            // A lone surrogate from a JSON escape has no UTF-8 form: it is
            // written as U+FFFD rather than failing the report. Pieces end
            // between characters, so each is checked on its own.
            const std::string fixed = text::is_valid_utf8(piece) ? std::string() : text::replace_invalid_utf8(piece);
            const std::string_view good = fixed.empty() ? piece : std::string_view(fixed);
            if (std::fwrite(good.data(), 1, good.size(), scratch.get()) != good.size())
                throw OSError(errno, std::strerror(errno));
        });
    });
    learning.reset();
    // The page's data is done with: its memory goes back before the known values' table is made.
    data = Value();
    release_free_memory();
    if (std::fflush(scratch.get()) != 0) throw OSError(errno, std::strerror(errno));
    std::rewind(scratch.get());
    secrets::KnownValues::Stream masked(known, secrets::KnownValues::Form::Html);
    std::string buffer(64 * 1024, '\0');  // the page is never held whole, here neither
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), scratch.get())) {
        cancel::check();
        file.write(masked.feed(std::string_view(buffer.data(), n)));
    }
    if (std::ferror(scratch.get())) throw OSError(errno, std::strerror(errno));
    file.write(masked.finish());
    file.commit();
    return out;
}

int run_command(const CommandOptions& options, std::ostream& out, std::ostream& err, const DiffProvider& diff,
                const std::function<void(const std::string& path)>& open_report) {
    std::int64_t session_id;
    if (options.session_id) {
        session_id = *options.session_id;
    } else {
        auto runs = recorder::with_connection(options.db, [](recorder::Connection& conn) {
            return recorder::list_run_sessions(conn);
        });
        if (runs.empty())
            throw CommandError("no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.", 2);
        session_id = runs.front().id;
    }
    const bool with_diff = options.include_diff && options.baseline_session_id.has_value();
    // A baseline asked for by number that is not in the database is a typo:
    // an error before anything is written, where a baseline without calls
    // still gives its warning card (C21).
    if (with_diff) {
        const bool recorded = recorder::with_connection(options.db, [&](recorder::Connection& conn) {
            return recorder::get_session(conn, *options.baseline_session_id).has_value();
        });
        if (!recorded)
            throw CommandError("baseline session #" + std::to_string(*options.baseline_session_id) + " not found in DB");
    }
    std::string path;
    try {
        path = generate_report(options.db, session_id, options.output, options.baseline_session_id, with_diff, diff);
    } catch (const ValueError& e) {
        throw CommandError(e.what());
    }
    // Either diff option alone embeds nothing: say so rather than leave the
    // user looking for a diff card that was never asked for in full.
    if (options.include_diff != options.baseline_session_id.has_value())
        err << (options.include_diff ? "Warning: diff not embedded: --include-diff needs --baseline-session-id\n"
                                     : "Warning: diff not embedded: --baseline-session-id needs --include-diff\n");
    out << "report: " << path << "\n";
    out.flush();
    if (options.open_browser) open_report(path);
    return 0;
}

}  // namespace zorvat::quorley
