// `zorvat analyze convert` after option parsing: the session list, then env.yaml
// generation, the document on standard output, or the document saved to a file.
#include "zorvat/analyzer/brennic/output.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"
#include "zorvat/base/yaml.hpp"

namespace zorvat::brennic {

std::optional<std::vector<std::int64_t>> parse_sessions(std::string_view value) {
    std::vector<std::int64_t> ids;
    for (const auto& piece : text::split(value, ",")) {
        const std::string item = text::strip(piece);
        if (item.empty()) continue;
        try {
            Value n = py_int(item);
            if (n.is_big_int()) return std::nullopt;
            ids.push_back(n.as_int());
        } catch (const ValueError&) {
            return std::nullopt;
        }
    }
    return ids;
}

int run_convert_command(const ConvertCommandOptions& options, const ConvertCommandServices& services,
                        std::ostream& out, std::ostream& err) {
    CommandSessions sessions;
    if (options.sessions && !options.sessions->empty()) {
        auto parsed = parse_sessions(*options.sessions);
        if (!parsed) throw CommandError("--sessions expects comma-separated integers, e.g. 5,6,7", 2);
        sessions.session_ids = std::move(*parsed);
    }
    if (options.session_id)
        sessions.session_id = options.session_id;
    else if (sessions.session_ids && !sessions.session_ids->empty())
        sessions.session_id = sessions.session_ids->front();

    try {
        if (options.gen_env && !options.gen_env->empty()) {
            // Merged into when it exists: one that is not YAML, or not a
            // mapping, is refused first (C22, E37).
            yaml::load_mergeable_file(pathtext::to_fs(*options.gen_env));
            // The target is not used here, but one that names no recorded call
            // is a mistake: said before anything is written (C21).
            if (services.target_recorded && !services.target_recorded(options, sessions))
                throw ValueError("Target API call not found.");
            const GeneratedEnv env = services.generate_env_yaml(options, sessions);
            if (env.warning) {
                err << *env.warning << "\n";
                err.flush();
            }
            out << "env.yaml written to: " << env.path << "\n";
            out.flush();
            return 0;
        }
        // A named env.yaml that cannot be read stops the conversion instead of
        // silently turning its test_strategy switches back to the defaults (C22).
        yaml::load_file(pathtext::to_fs(options.env_yaml));
        if (options.stdout_) {
            const Value document = services.convert_to_analysis_json(options, sessions);
            out << json::dumps(document, json::kReadable) << "\n";
            out.flush();
            return 0;
        }
        const SavedDocument saved = services.convert_and_save(options, sessions);
        if (saved.kept) out << *saved.kept << "\n";
        else out << "Written to: " << saved.path << "\n";
        out.flush();
        return 0;
    } catch (const ValueError& e) {
        if (e.source_file) throw;  // a broken file: its own line names file, line and column
        throw CommandError(e.what());
    }
}

}  // namespace zorvat::brennic
