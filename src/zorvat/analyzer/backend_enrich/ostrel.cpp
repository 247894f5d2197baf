// Lexical helpers over Java source text (skeleton; filled in step by step).
#include "zorvat/analyzer/backend_enrich/ostrel.hpp"

namespace zorvat::ostrel {

bool is_skipped_dir(std::string_view name) {
    if (!name.empty() && name[0] == '.') return true;
    for (std::string_view s : SKIP_DIRS)
        if (s == name) return true;
    return false;
}

struct JavaFileWalker::State {
    std::filesystem::path root;
};
JavaFileWalker::JavaFileWalker(const std::filesystem::path& root, const std::optional<std::vector<std::string>>&,
                               std::function<void()>)
    : state_(std::make_unique<State>()) { state_->root = root; }
JavaFileWalker::~JavaFileWalker() = default;
JavaFileWalker::JavaFileWalker(JavaFileWalker&&) noexcept = default;
JavaFileWalker& JavaFileWalker::operator=(JavaFileWalker&&) noexcept = default;
std::optional<std::filesystem::path> JavaFileWalker::next() { return std::nullopt; }
const std::filesystem::path& JavaFileWalker::root() const { return state_->root; }

std::filesystem::path resolve_root(const std::filesystem::path& root) { return root; }
std::filesystem::path pathlib_join(const std::filesystem::path& a, std::string_view b) { return a / b; }
Text read_text(const std::filesystem::path&) { return {}; }
Text decode_source(std::string_view) { return {}; }
std::optional<Text> decode_utf8_strict(std::string_view) { return std::nullopt; }
std::optional<Text> decode_gbk(std::string_view) { return std::nullopt; }
Text strip_comments(TextView text) { return Text(text); }
Text find_package(TextView) { return {}; }

std::size_t _string_end(TextView text, std::size_t) { return text.size() - 1; }
std::size_t _char_end(TextView text, std::size_t) { return text.size() - 1; }
std::pair<Text, std::size_t> parse_string_literal(TextView text, std::size_t) { return {Text(), text.size()}; }
std::ptrdiff_t find_balanced(TextView, std::size_t) { return -1; }

std::vector<AnnotationHit> find_annotations(TextView, const NameSet*) { return {}; }
const Text* AnnotationArgs::get(TextView key) const {
    for (const auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}
void AnnotationArgs::set(Text key, Text value) {
    for (auto& [k, v] : items)
        if (k == key) { v = std::move(value); return; }
    items.emplace_back(std::move(key), std::move(value));
}
std::vector<Text> split_annotation_args(TextView) { return {}; }
AnnotationArgs parse_annotation_args(TextView) { return {}; }
std::optional<std::pair<Text, Text>> _split_assignment(TextView) { return std::nullopt; }
std::optional<Text> decode_string_value(TextView) { return std::nullopt; }
std::optional<std::vector<Text>> decode_array_value(TextView) { return std::nullopt; }
Text strip_annotations(TextView text) { return Text(text); }
std::optional<Text> parse_class_ref(TextView) { return std::nullopt; }

std::optional<ClassDecl> find_class_decl(TextView) { return std::nullopt; }
std::ptrdiff_t _find_class_body_open(TextView, std::size_t) { return -1; }
std::pair<Text, Text> _split_extends_implements(TextView) { return {}; }
std::optional<DeclMatch> search_class_decl(TextView, std::size_t) { return std::nullopt; }
std::optional<DeclMatch> match_class_decl_at(TextView, std::size_t) { return std::nullopt; }
std::optional<ClassDecl> complete_class_decl(TextView, const DeclMatch&) { return std::nullopt; }

}  // namespace zorvat::ostrel
