#include "tolvane/extensions/speech/manifest_terms.h"

#include "platform/json.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::extensions::speech {

namespace {

namespace json = platform::json;

// The manifests' line rules, as plain scanners over the UTF-8 text: a walk reads thousands of
// lines, and every rule is a run of character classes that needs no backtracking. The classes are
// ASCII ones ("word" is [A-Za-z0-9_], "space" is [ \t\n\v\f\r]), so bytes of other characters
// never belong to them.

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isWordOrDash(char c) {
    return isWord(c) || c == '-';
}

// Word characters, "." and "-": a package name.
bool isNameChar(char c) {
    return isWord(c) || c == '.' || c == '-';
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Where the run of characters that `in` takes, starting at `from`, ends.
template <typename Class> std::size_t runEnd(std::string_view text, std::size_t from, Class in) {
    while (from < text.size() && in(text[from]))
        ++from;
    return from;
}

std::size_t skipSpace(std::string_view text, std::size_t from) {
    return runEnd(text, from, isSpace);
}

// Whether `text` holds `part` at `at`.
bool at(std::string_view text, std::size_t at, std::string_view part) {
    return at <= text.size() && text.substr(at).starts_with(part);
}

// A line as a UTF-8 decoder reads it at the start of a text: one leading byte-order mark is not
// part of it.
std::string_view withoutMark(std::string_view line) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    return line.starts_with(mark) ? line.substr(mark.size()) : line;
}

// Lines split at "\n", "\r\n" or "\r", found one at a time as a loop reads them.
class Lines {
public:
    explicit Lines(std::string_view text)
        : m_text(text) {}

    class Iterator {
    public:
        Iterator() = default;
        explicit Iterator(std::string_view text)
            : m_rest(text)
            , m_done(false) {
            ++*this;
        }

        std::string_view operator*() const { return m_line; }
        bool operator!=(const Iterator& other) const { return m_done != other.m_done; }

        Iterator& operator++() {
            if (m_last) {
                m_done = true;
                return *this;
            }
            std::size_t end = 0;
            while (end < m_rest.size() && m_rest[end] != '\n' && m_rest[end] != '\r')
                ++end;
            m_line = m_rest.substr(0, end);
            if (end == m_rest.size()) {
                m_last = true;
                return *this;
            }
            const bool crlf =
                m_rest[end] == '\r' && end + 1 < m_rest.size() && m_rest[end + 1] == '\n';
            m_rest.remove_prefix(end + (crlf ? 2 : 1));
            return *this;
        }

    private:
        std::string_view m_rest;
        std::string_view m_line;
        bool m_last = false;
        bool m_done = true;
    };

    Iterator begin() const { return Iterator(m_text); }
    Iterator end() const { return Iterator(); }

private:
    std::string_view m_text;
};

void jsonManifest(std::string_view text, const AddUtf8Term& add) {
    // The values live as long as this reading: one arena holds them all and is freed at once.
    unsigned char first[4096];
    json::monotonic_resource arena(first, sizeof first);
    json::value parsed(&arena);
    try {
        parsed = platform::parseJson(text, {.maxBytes = text.size() + 1, .maxDepth = 64}, &arena);
    } catch (const std::exception&) {
        return;
    }
    const json::object* root = parsed.if_object();
    if (!root)
        return;
    if (const json::string* name = platform::jsonString(*root, "name"))
        add(*name, projectNameWeight);
    static constexpr std::array<std::string_view, 6> sections = {
        "dependencies",         "devDependencies", "peerDependencies",
        "optionalDependencies", "require",         "require-dev"};
    for (std::string_view section : sections) {
        if (const json::object* names = platform::jsonObject(*root, section)) {
            for (const auto& member : *names)
                add(member.key(), dependencyWeight);
        }
    }
}

// "name: NAME" at the start of a line: NAME is made of word characters and "-".
std::optional<std::string_view> yamlName(std::string_view line) {
    if (!line.starts_with("name:"))
        return std::nullopt;
    const std::size_t start = skipSpace(line, 5);
    const std::size_t end = runEnd(line, start, isWordOrDash);
    if (end == start)
        return std::nullopt;
    return line.substr(start, end - start);
}

// "dependencies:" or "dev_dependencies:", then only space and maybe a comment.
bool yamlDependencySection(std::string_view line) {
    std::size_t rest;
    if (line.starts_with("dependencies:"))
        rest = 13;
    else if (line.starts_with("dev_dependencies:"))
        rest = 17;
    else
        return false;
    const std::size_t next = skipSpace(line, rest);
    return next == line.size() || line[next] == '#';
}

// "  NAME:" with exactly two spaces before NAME.
std::optional<std::string_view> yamlDependency(std::string_view line) {
    if (!line.starts_with("  "))
        return std::nullopt;
    const std::size_t end = runEnd(line, 2, isWordOrDash);
    if (end == 2 || end == line.size() || line[end] != ':')
        return std::nullopt;
    return line.substr(2, end - 2);
}

void pubspec(std::string_view text, const AddUtf8Term& add) {
    bool inDependencies = false;
    for (std::string_view line : Lines(text)) {
        if (const auto name = yamlName(line))
            add(*name, projectNameWeight);
        if (!line.empty() && !isSpace(line.front()))
            inDependencies = yamlDependencySection(line);
        if (inDependencies) {
            if (const auto dependency = yamlDependency(line))
                add(*dependency, dependencyWeight);
        }
    }
}

// A package name at the start of a line (after space), ended by "[", a version operator, ";",
// space or the line's end.
std::optional<std::string_view> requirement(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    const std::size_t end = runEnd(line, start, isNameChar);
    if (end == start)
        return std::nullopt;
    if (end < line.size() && !isSpace(line[end]) &&
        std::string_view("[<>=!~;").find(line[end]) == std::string_view::npos)
        return std::nullopt;
    return line.substr(start, end - start);
}

void requirements(std::string_view text, const AddUtf8Term& add) {
    for (std::string_view line : Lines(text)) {
        if (const auto name = requirement(withoutMark(line)))
            add(*name, dependencyWeight);
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The NAME of the first "dependencies.NAME]" in a section header, NAME made of word characters
// and "-".
std::optional<std::string> namedDependencySection(std::string_view header) {
    constexpr std::string_view prefix = "dependencies.";
    for (std::size_t found = header.find(prefix); found != std::string_view::npos;
         found = header.find(prefix, found + 1)) {
        const std::size_t start = found + prefix.size();
        const std::size_t end = runEnd(header, start, isWordOrDash);
        if (end > start && end < header.size() && header[end] == ']')
            return std::string(header.substr(start, end - start));
    }
    return std::nullopt;
}

// What the rules ask of the current section, found when it changes.
struct TomlSection {
    std::string header;
    bool dependencies = false;
    std::optional<std::string> named;
    bool package = false;
};

TomlSection tomlSection(std::string_view line) {
    TomlSection section;
    section.header = std::string(trimmed(line));
    const std::string_view header = section.header;
    section.dependencies = contains(header, "dependencies]") || contains(header, "dependencies.");
    if (section.dependencies)
        section.named = namedDependencySection(header);
    section.package = contains(header, "[project]") || contains(header, "[package]") ||
                      contains(header, "[tool.poetry]");
    return section;
}

bool opensSection(std::string_view line) {
    const auto first = std::find_if_not(line.begin(), line.end(), isSpace);
    return first != line.end() && *first == '[';
}

// Where an "=" stands after `from` and space, or npos.
std::size_t equalsAfter(std::string_view line, std::size_t from) {
    const std::size_t next = skipSpace(line, from);
    return next < line.size() && line[next] == '=' ? next : std::string_view::npos;
}

// "KEY =" at the start of a line (after space), KEY a package name.
std::optional<std::string_view> tomlKey(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    const std::size_t end = runEnd(line, start, isNameChar);
    if (end == start || equalsAfter(line, end) == std::string_view::npos)
        return std::nullopt;
    return line.substr(start, end - start);
}

bool namesTheProject(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    return at(line, start, "name") && equalsAfter(line, start + 4) != std::string_view::npos;
}

// The quoted text after the line's first "=" (and space), up to the next quote of either kind or
// the line's end.
std::optional<std::string_view> quotedValue(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const std::size_t quote = skipSpace(line, equals + 1);
    if (quote == line.size() || !isQuote(line[quote]))
        return std::nullopt;
    const std::size_t end = std::min(line.find_first_of("\"'", quote + 1), line.size());
    return line.substr(quote + 1, end - quote - 1);
}

// "= [" after `from` and space, with space around the "=".
bool opensArrayAfter(std::string_view line, std::size_t from) {
    const std::size_t equals = equalsAfter(line, from);
    if (equals == std::string_view::npos)
        return false;
    const std::size_t bracket = skipSpace(line, equals + 1);
    return bracket < line.size() && line[bracket] == '[';
}

constexpr std::array<std::string_view, 2> dependencyArrayKeys = {"dependencies",
                                                                 "optional-dependencies"};

// "dependencies = [" or "optional-dependencies = [" at the start of a line (after space).
bool opensDependencyArray(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    for (std::string_view key : dependencyArrayKeys) {
        if (at(line, start, key) && opensArrayAfter(line, start + key.size()))
            return true;
    }
    return false;
}

// "KEY = [" at the start of a line (after space), KEY made of word characters and "-".
bool opensNamedArray(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    const std::size_t end = runEnd(line, start, isWordOrDash);
    return end > start && opensArrayAfter(line, end);
}

// Every name that follows a quote and ends at "[", a version operator, ";", space or a quote;
// a quote that ends one name may open the next.
std::vector<std::string_view> quotedNames(std::string_view line) {
    std::vector<std::string_view> names;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!isQuote(line[i])) {
            ++i;
            continue;
        }
        const std::size_t end = runEnd(line, i + 1, isNameChar);
        if (end > i + 1 && end < line.size() &&
            (isSpace(line[end]) || isQuote(line[end]) ||
             std::string_view("[<>=!~;").find(line[end]) != std::string_view::npos)) {
            names.push_back(line.substr(i + 1, end - i - 1));
            i = end;
            continue;
        }
        ++i;
    }
    return names;
}

// Whether a "]" stands outside the line's quoted strings; a quote without its closing one quotes
// nothing.
bool closesOutsideQuotes(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (isQuote(line[i])) {
            const std::size_t close = line.find(line[i], i + 1);
            if (close != std::string_view::npos)
                i = close;
        } else if (line[i] == ']') {
            return true;
        }
    }
    return false;
}

// Cargo.toml and pyproject.toml share one reading.
void toml(std::string_view text, const AddUtf8Term& add) {
    constexpr std::string_view optionalSection = "[project.optional-dependencies]";
    TomlSection section;
    bool inArray = false;
    for (std::string_view raw : Lines(text)) {
        if (opensSection(raw)) {
            section = tomlSection(raw);
            inArray = false;
        }
        const std::string_view line = withoutMark(raw);
        if (section.dependencies) {
            if (section.named) {
                add(*section.named, dependencyWeight);
            } else if (section.header != optionalSection) {
                if (const auto key = tomlKey(line))
                    add(*key, dependencyWeight);
            }
        }
        if (section.package && namesTheProject(line)) {
            if (const auto value = quotedValue(line))
                add(*value, projectNameWeight);
        }
        if (opensDependencyArray(line) ||
            (section.header == optionalSection && opensNamedArray(line)))
            inArray = true;
        if (inArray) {
            for (std::string_view name : quotedNames(line))
                add(name, dependencyWeight);
            if (closesOutsideQuotes(line))
                inArray = false;
        }
    }
}

constexpr std::array<std::string_view, 2> goKeywords = {"require", "module"};

// "require (" at the start of a line.
bool opensRequireBlock(std::string_view line) {
    if (!line.starts_with("require"))
        return false;
    const std::size_t next = skipSpace(line, 7);
    return next < line.size() && line[next] == '(';
}

// A module path ("host/path...") at `from`, followed by space and a "v" with a digit, or by
// nothing but space.
std::optional<std::string_view> modulePathAt(std::string_view line, std::size_t from) {
    const std::size_t slash = runEnd(line, from, isNameChar);
    if (slash == from || slash == line.size() || line[slash] != '/')
        return std::nullopt;
    const std::size_t end =
        runEnd(line, slash + 1, [](char c) { return isNameChar(c) || c == '/'; });
    if (end == slash + 1)
        return std::nullopt;
    const std::size_t next = skipSpace(line, end);
    const bool version = next > end && at(line, next, "v") && next + 1 < line.size() &&
                         line[next + 1] >= '0' && line[next + 1] <= '9';
    if (next != line.size() && !version)
        return std::nullopt;
    return line.substr(from, end - from);
}

// The module path of a line, maybe after "require" or "module" and space.
std::optional<std::string_view> modulePath(std::string_view line) {
    const std::size_t start = skipSpace(line, 0);
    for (std::string_view keyword : goKeywords) {
        if (!at(line, start, keyword))
            continue;
        const std::size_t path = skipSpace(line, start + keyword.size());
        if (path > start + keyword.size()) {
            if (const auto found = modulePathAt(line, path))
                return found;
        }
    }
    return modulePathAt(line, start);
}

bool startsWithKeyword(std::string_view line) {
    for (std::string_view keyword : goKeywords) {
        if (line.starts_with(keyword) && line.size() > keyword.size() &&
            isSpace(line[keyword.size()]))
            return true;
    }
    return false;
}

// "v" and digits only: a major version segment.
bool majorVersion(std::string_view segment) {
    return segment.size() > 1 && segment.front() == 'v' &&
           std::all_of(segment.begin() + 1, segment.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void goModule(std::string_view text, const AddUtf8Term& add) {
    bool inRequire = false;
    for (std::string_view raw : Lines(text)) {
        if (opensRequireBlock(raw)) {
            inRequire = true;
            continue;
        }
        if (raw.starts_with(')'))
            inRequire = false;
        const std::string_view line = withoutMark(raw);
        const auto path = contains(line, "/") ? modulePath(line) : std::nullopt;
        if (!path)
            continue;
        if (!inRequire && !startsWithKeyword(line))
            continue;
        std::string_view last;
        std::size_t start = 0;
        while (start <= path->size()) {
            std::size_t end = path->find('/', start);
            if (end == std::string_view::npos)
                end = path->size();
            const std::string_view segment = path->substr(start, end - start);
            if (!majorVersion(segment))
                last = segment;
            start = end + 1;
        }
        if (!last.empty())
            add(last, dependencyWeight);
    }
}

// The text without its fenced blocks, each from a run of three backticks to the next such run; an
// opening run that none closes is kept, with all that follows it.
std::string unfenced(std::string_view text) {
    constexpr std::string_view fence = "```";
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (;;) {
        const std::size_t open = text.find(fence, done);
        const std::size_t close =
            open == std::string_view::npos ? open : text.find(fence, open + fence.size());
        if (close == std::string_view::npos)
            break;
        out.append(text.substr(done, open - done));
        done = close + fence.size();
    }
    out.append(text.substr(done));
    return out;
}

// The line's characters in lower case, one byte each: matching ignores case as Unicode folds
// it, so KELVIN SIGN reads as "k" and LONG S as "s"; every other character outside ASCII becomes
// one byte that no word holds.
std::string folded(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const std::string_view character = line.substr(i, length);
        out += character == "\u212A" ? 'k' : character == "\u017F" ? 's' : '\x80';
        i += length;
    }
    return out;
}

// Whether a README line names a secret: token, secret, password, credential, "api" and "key"
// with at most one character between them, or a PEM block's opening, in any letter case.
bool namesSecret(std::string_view line) {
    const std::string lower = folded(line);
    const std::string_view text = lower;
    for (std::string_view word : {"token", "secret", "password", "credential", "-----begin"}) {
        if (contains(text, word))
            return true;
    }
    for (std::size_t api = text.find("api"); api != std::string_view::npos;
         api = text.find("api", api + 1)) {
        if (at(text, api + 3, "key") || at(text, api + 4, "key"))
            return true;
    }
    return false;
}

bool isSpanChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '#' || c == '-';
}

// The inline code spans of a line: a backtick, an ASCII letter, 1 to 59 more letters, digits or
// "_.+#-", and a backtick.
std::vector<std::string_view> codeSpans(std::string_view line) {
    std::vector<std::string_view> spans;
    std::size_t i = 0;
    while (i + 1 < line.size()) {
        const char first = line[i + 1];
        if (line[i] == '`' && ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
            const std::size_t end = runEnd(line, i + 2, isSpanChar);
            const std::size_t more = end - (i + 2);
            if (more >= 1 && more <= 59 && end < line.size() && line[end] == '`') {
                spans.push_back(line.substr(i + 1, end - i - 1));
                i = end + 1;
                continue;
            }
        }
        ++i;
    }
    return spans;
}

void readme(std::string_view text, const AddUtf8Term& add) {
    const std::string rest = unfenced(text);
    // "\r?\n": a lone "\r" stays inside its line.
    std::string_view remaining = rest;
    for (;;) {
        const std::size_t end = remaining.find('\n');
        std::string_view line = remaining.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!namesSecret(line)) {
            for (std::string_view span : codeSpans(line))
                add(span, readmeSpanWeight);
        }
        if (end == std::string_view::npos)
            break;
        remaining.remove_prefix(end + 1);
    }
}

} // namespace

void manifestTerms(std::string_view name, std::string_view text, const AddTerm& add) {
    manifestTermsUtf8(name, text, [&add](std::string_view candidate, int weight) {
        add(platform::toQString(candidate), weight);
    });
}

void manifestTermsUtf8(std::string_view name, std::string_view text, const AddUtf8Term& add) {
    if (name == "package.json" || name == "composer.json") {
        jsonManifest(text, add);
        return;
    }
    // The line rules read characters: malformed UTF-8 reads as U+FFFD.
    std::string decoded;
    if (!platform::isValidUtf8(text)) {
        decoded = platform::decodeUtf8Lossy(text);
        text = decoded;
    }
    if (name == "pubspec.yaml")
        pubspec(text, add);
    else if (name == "requirements.txt")
        requirements(text, add);
    else if (name == "Cargo.toml" || name == "pyproject.toml")
        toml(text, add);
    else if (name == "go.mod")
        goModule(text, add);
    else if (platform::toQString(name).toLower() == QStringLiteral("readme.md"))
        readme(text, add);
}

} // namespace tolvane::extensions::speech
