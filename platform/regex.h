#pragma once

#include <QRegularExpression>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegexOptions {
    bool caseInsensitive = false;
    // Makes \w, \d, \s, \b and the POSIX classes Unicode-aware. \p{L}-style classes work either
    // way; leave this off unless a pattern needs the wider classes, as it slows matching.
    bool unicodeProperties = false;
};

struct RegexMatch {
    // Byte offset and length of the whole match in the searched UTF-8 text.
    std::size_t position = 0;
    std::size_t length = 0;
    // groups[0] is the whole match; a group that took no part in the match is empty.
    std::vector<std::optional<std::string>> groups;
};

// A regular expression (PCRE2 through QRegularExpression) over UTF-8 text, with ECMAScript's
// reading of the pieces where the two differ and patterns tend to rely on it: "$" matches only at
// the very end (never before a final line break), and \uXXXX and \u{X...} name code points.
// Malformed UTF-8 in the searched text is read as U+FFFD. Matching that exceeds PCRE2's limits
// (runaway backtracking) counts as no match.
class Regex {
public:
    // Throws std::invalid_argument for a pattern that does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});

    // Whether the pattern matches anywhere in the text.
    bool search(std::string_view text) const;

    // Whether the pattern matches the whole text.
    bool fullMatch(std::string_view text) const;

    // The first match, if any.
    std::optional<RegexMatch> firstMatch(std::string_view text) const;

    // Every non-overlapping match replaced by what `replacement` returns for it (UTF-8).
    std::string replaceAll(std::string_view text,
                           const std::function<std::string(const RegexMatch&)>& replacement) const;

    // The number of capturing groups, and the index of a named one (-1 when there is none).
    int captureCount() const;
    int groupIndex(std::string_view name) const;

    const std::string& pattern() const { return m_pattern; }

private:
    std::string m_pattern;
    QRegularExpression m_expression;
    QRegularExpression m_anchored;
};

} // namespace platform
