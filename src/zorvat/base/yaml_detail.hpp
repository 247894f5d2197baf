// Internals shared by the YAML loader and dumper: PyYAML's implicit resolvers
// and its error-message layout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvat::yaml::detail {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

struct Mark {
    std::size_t line = 0, column = 0;
    bool set = false;
};

// The source as code points with line starts, so that marks (line, column)
// can be shown with PyYAML's snippet and caret.
class Source {
public:
    explicit Source(std::u32string text);
    std::size_t pointer(std::size_t line, std::size_t column) const;
    Mark clamp(Mark m) const;
    // The mark (line, column) of a position in the text.
    Mark mark_at(std::size_t pointer) const;
    const std::u32string& text() const { return text_; }
private:
    std::u32string text_;
    std::vector<std::size_t> line_starts_;
};


// "context\n  in "<unicode string>", line L, column C:\n    snippet\n    ^\nproblem\n..."
std::string marked_message(const Source& src, const std::string* context, Mark context_mark,
                           const std::string* problem, Mark problem_mark);

}  // namespace zorvat::yaml::detail
