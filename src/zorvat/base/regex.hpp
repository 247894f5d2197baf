// Regular expressions with the meaning of Python's `re` (PCRE2, UTF + Unicode
// classes, JIT), including Python's handling of empty matches in finditer,
// sub and split. Compile patterns once, never destroyed (see exit_gate.hpp):
// `static const re::Regex& kSeg = *new re::Regex(R"(\d+)");`
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::re {

enum Flags { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8, ASCII = 16 };

namespace detail {
// Code-unit traits: UTF-8 over std::string, or code points over std::u32string
// (positions are then code-point indices).
struct Utf8 {
    using string = std::string;
    using view = std::string_view;
};
struct Utf32 {
    using string = std::u32string;
    using view = std::u32string_view;
};
template <class T> struct Code;  // the compiled pattern and its variants
}  // namespace detail

template <class T>
class BasicMatch {
public:
    using string = typename T::string;
    using view = typename T::view;

    // Whether the group took part in the match (group 0 always does).
    bool matched(int group = 0) const;
    // The group's text; empty when it did not take part.
    string group(int group = 0) const;
    string group(std::string_view name) const;
    std::optional<string> opt_group(int group = 0) const;
    std::optional<string> opt_group(std::string_view name) const;
    // Offsets in code units of the subject; npos when the group did not take part.
    std::size_t start(int group = 0) const;
    std::size_t end(int group = 0) const;
    std::size_t start(std::string_view name) const { return start(group_index(name)); }
    std::size_t end(std::string_view name) const { return end(group_index(name)); }
    // Groups 1..n, as Python's Match.groups() (nullopt for None).
    std::vector<std::optional<string>> groups() const;
    int group_count() const;
    // The number of a named group; ValueError("no such group") when unknown.
    int group_index(std::string_view name) const;
    // Expands a Python replacement template (\1, \g<name>, \n ...) for this match.
    string expand(std::string_view repl) const;
    view subject() const { return subject_; }

private:
    template <class> friend class BasicRegex;
    BasicMatch(std::shared_ptr<const detail::Code<T>> code, view subject, std::vector<std::size_t> ovector)
        : code_(std::move(code)), subject_(subject), ov_(std::move(ovector)) {}
    void check(int group) const;

    std::shared_ptr<const detail::Code<T>> code_;
    view subject_;                // not owned: the subject must outlive the match
    std::vector<std::size_t> ov_; // start/end pairs
};

template <class T>
class BasicRegex {
public:
    using string = typename T::string;
    using view = typename T::view;
    using Match = BasicMatch<T>;
    using Replacer = std::function<string(const Match&)>;

    // Python pattern syntax (UTF-8 text for both widths). ValueError on a bad pattern.
    explicit BasicRegex(std::string_view pattern, int flags = 0);

    const std::string& pattern() const;
    int flags() const;
    int group_count() const;

    // The subject must outlive the returned matches (they refer into it).
    std::optional<Match> search(view s, std::size_t pos = 0) const;
    std::optional<Match> match(view s, std::size_t pos = 0) const;
    std::optional<Match> fullmatch(view s, std::size_t pos = 0) const;
    std::vector<Match> finditer(view s, std::size_t pos = 0) const;

    // Shorthands for bool(re.search(...)) and bool(re.fullmatch(...)).
    bool test(view s) const { return search(s).has_value(); }
    bool test_full(view s) const { return fullmatch(s).has_value(); }

    // Python's findall for patterns with at most one group: whole matches, or
    // group 1 ("" when it did not take part). With more groups: ValueError,
    // use findall_groups.
    std::vector<string> findall(view s) const;
    std::vector<std::vector<string>> findall_groups(view s) const;

    // count 0 replaces all. ValueError on a bad template.
    string sub(std::string_view repl, view s, int count = 0) const;
    string sub(const Replacer& repl, view s, int count = 0) const;
    // Python's re.split; groups of the pattern are put between the pieces
    // ("" for a group that did not take part). maxsplit 0 splits everywhere.
    std::vector<string> split(view s, int maxsplit = 0) const;

    // Rejecting temporaries keeps matches from pointing into freed text.
    template <class S> requires std::same_as<S, string>
    std::optional<Match> search(S&&, std::size_t = 0) const = delete;
    template <class S> requires std::same_as<S, string>
    std::optional<Match> match(S&&, std::size_t = 0) const = delete;
    template <class S> requires std::same_as<S, string>
    std::optional<Match> fullmatch(S&&, std::size_t = 0) const = delete;
    template <class S> requires std::same_as<S, string>
    std::vector<Match> finditer(S&&, std::size_t = 0) const = delete;

private:
    enum class Anchor { None, Start, Full };
    std::optional<Match> run(view s, std::size_t pos, Anchor anchor) const;
    template <class F> void each_match(view s, std::size_t pos, int limit, F&& f) const;

    std::shared_ptr<const detail::Code<T>> code_;
};

using Match = BasicMatch<detail::Utf8>;
using Regex = BasicRegex<detail::Utf8>;
// Over code points: positions are indices into the std::u32string.
using Match32 = BasicMatch<detail::Utf32>;
using Regex32 = BasicRegex<detail::Utf32>;

extern template class BasicMatch<detail::Utf8>;
extern template class BasicRegex<detail::Utf8>;
extern template class BasicMatch<detail::Utf32>;
extern template class BasicRegex<detail::Utf32>;

// Python's re.escape.
std::string escape(std::string_view s);

}  // namespace zorvat::re
