// Lexical helpers over Java source text: finding and reading source files,
// comment stripping, literals, balanced brackets, annotations, type declarations.
//
// Text is code points (std::u32string): every position taken or returned is a
// code-point index into the text the function was given. Closing positions of
// literals and brackets are inclusive; the end of an AnnotationHit is exclusive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvat::ostrel {

using Text = std::u32string;
using TextView = std::u32string_view;

// ---- files -------------------------------------------------------------------
// Directory names the walk never enters (besides every name beginning with ".").
inline constexpr std::string_view SKIP_DIRS[] = {
    "target", "build", "out", "node_modules", ".git", ".idea", ".gradle", ".mvn",
    "bin", "generated", "generated-sources", "test", "tests"};
bool is_skipped_dir(std::string_view name);

// A directory that is a Java source root (src/<set>/java): below it every
// folder is a package and none is skipped by name.
bool is_source_root(const std::filesystem::path& dir);

// The lazy walk of iter_java_files: the root made absolute with links resolved,
// then each base (the root, or root / each non-empty module root in order)
// top-down in directory-listing order; a directory's regular .java files before
// its sub-directories; skipped directories (above a source root only),
// unlistable ones and links to directories are not entered. Missing bases give
// nothing. A module root that is absolute or leads outside the repository is
// not walked: on_refused, when set, is told (module root, why) in its turn.
class JavaFileWalker {
public:
    using RefusedRoot = std::function<void(const std::string& module_root, const std::string& problem)>;
    // check_interrupt, when set, is called now and then during long listings
    // and may throw to abandon the walk.
    JavaFileWalker(const std::filesystem::path& root,
                   const std::optional<std::vector<std::string>>& module_roots = std::nullopt,
                   std::function<void()> check_interrupt = {}, RefusedRoot on_refused = {});
    ~JavaFileWalker();
    JavaFileWalker(JavaFileWalker&&) noexcept;
    JavaFileWalker& operator=(JavaFileWalker&&) noexcept;
    // The next file path; nullopt when the walk is over.
    std::optional<std::filesystem::path> next();
    // The resolved root every yielded path begins with (without absolute module roots).
    const std::filesystem::path& root() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Path(root).resolve(): absolute, links resolved as far as the path exists.
std::filesystem::path resolve_root(const std::filesystem::path& root);
// Path(a) / b as pathlib joins: empty and "." segments of `b` are dropped
// (".." stays), an absolute `b` replaces `a`.
std::filesystem::path pathlib_join(const std::filesystem::path& a, std::string_view b);

// Whole file decoded as UTF-8, else GBK, else Latin-1 (a BOM stays as U+FEFF).
// OSError of the read as the host reports it.
Text read_text(const std::filesystem::path& path);
// The decoding of read_text over bytes already read.
Text decode_source(std::string_view bytes);
// Strict decoding; nullopt when any byte sequence is refused (UTF-8: text::to_u32_strict).
std::optional<Text> decode_gbk(std::string_view bytes);  // exactly as CPython's "gbk"

Text strip_comments(TextView text);
// Group 1 of the first "^\s*package\s+([\w.]+)\s*;" (multi-line); empty when none.
Text find_package(TextView text);

// ---- literals and brackets -------------------------------------------------
// Preconditions: text[start] is '"' (resp. '\''); callers test it. The result is
// the closing quote's position, or text.size() - 1 when the literal is not closed.
// Three quotes open a text block, which ends at the last quote of its closing three.
std::size_t _string_end(TextView text, std::size_t start);
std::size_t _char_end(TextView text, std::size_t start);
// The decoded value and the position after the closing quote (text.size() when
// not closed). ValueError "expected '\"' at offset N, got 'c'" when no '"' at start.
std::pair<Text, std::size_t> parse_string_literal(TextView text, std::size_t start = 0);
// The closer balancing the "(", "{" or "[" at open_at, or -1.
std::ptrdiff_t find_balanced(TextView text, std::size_t open_at);

// ---- annotations -------------------------------------------------------------
struct AnnotationHit {
    Text simple_name;   // last segment of the dotted name, whitespace removed
    Text raw_args;      // between the parentheses, as written; empty without them
    std::size_t start;  // the "@"
    std::size_t end;    // after ")" or after the name (exclusive)
    bool operator==(const AnnotationHit&) const = default;
};
using NameSet = std::unordered_set<Text>;
// Hits in text order; with `names`, only those whose simple name is in it.
std::vector<AnnotationHit> find_annotations(TextView text, const NameSet* names = nullptr);

// Parsed annotation arguments: key to raw value text, keys in first-insertion order.
struct AnnotationArgs {
    std::vector<std::pair<Text, Text>> items;
    const Text* get(TextView key) const;
    void set(Text key, Text value);  // a present key keeps its place
    bool operator==(const AnnotationArgs&) const = default;
};
std::vector<Text> split_annotation_args(TextView args);
AnnotationArgs parse_annotation_args(TextView args);
std::optional<std::pair<Text, Text>> _split_assignment(TextView part);
std::optional<Text> decode_string_value(TextView raw);
std::optional<std::vector<Text>> decode_array_value(TextView raw);
Text strip_annotations(TextView text);
std::optional<Text> parse_class_ref(TextView raw);

// ---- type declarations -------------------------------------------------------
struct ClassDecl {
    Text kind;   // "class", "interface", "enum" or "@interface"
    Text name;
    Text extends;
    Text implements;
    std::size_t body_open_idx;   // the "{"
    std::size_t body_close_idx;  // the matching "}"
    bool operator==(const ClassDecl&) const = default;
};
std::optional<ClassDecl> find_class_decl(TextView text);
std::ptrdiff_t _find_class_body_open(TextView text, std::size_t start);
std::pair<Text, Text> _split_extends_implements(TextView rest);

// The first match of the declaration pattern at or after `from`, searched in
// text.substr(from) (so `from` counts as a word boundary); positions relative
// to `text`. For scanners that try many start positions in one text.
struct DeclMatch {
    std::size_t start;     // where the match begins
    std::size_t name_end;  // just after the name
    Text kind;
    Text name;
};
std::optional<DeclMatch> search_class_decl(TextView text, std::size_t from);
// The first match at or after `from` with word boundaries judged on the whole
// text (only position 0 counts as a start).
std::optional<DeclMatch> search_class_decl_in(TextView text, std::size_t from);
// The declaration matched exactly at `at` (anchored, `at` counting as a word boundary).
std::optional<DeclMatch> match_class_decl_at(TextView text, std::size_t at);
// find_class_decl's body and header steps for a match found in `text`.
std::optional<ClassDecl> complete_class_decl(TextView text, const DeclMatch& m);

}  // namespace zorvat::ostrel
