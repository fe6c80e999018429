#include "tolvane/extensions/speech/manifest_terms.h"

#include "platform/json.h"
#include "platform/regex.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::extensions::speech {

namespace {

namespace json = platform::json;
using platform::Regex;

// Built once per thread: manifests are read on worker threads.
struct Patterns {
    Regex yamlName{R"(^name:\s*([\w-]+))"};
    Regex yamlSection{R"(^(?:dependencies|dev_dependencies):\s*(?:#.*)?$)"};
    Regex yamlDependency{R"(^  ([\w-]+):)"};
    Regex requirement{R"(^\s*([\w.-]+)(?:\[|[<>=!~;\s]|$))"};
    Regex dependencySection{R"(dependencies(?:\]|\.))"};
    Regex namedDependencySection{R"(dependencies\.([\w-]+)\])"};
    Regex tomlKey{R"(^\s*([\w.-]+)\s*=)"};
    Regex tomlName{R"(^\s*name\s*=)"};
    Regex packageSection{R"(\[(?:project|package|tool\.poetry)\])"};
    Regex nameValue{R"(^[^=]*=\s*["']([^"']*))"};
    Regex dependencyArray{R"(^\s*(?:dependencies|optional-dependencies)\s*=\s*\[)"};
    Regex optionalArray{R"(^\s*[\w-]+\s*=\s*\[)"};
    Regex quotedName{R"(["']([\w.-]+)(?=[\[<>=!~;\s"']))"};
    Regex quotedRun{R"("[^"\r\n]*"|'[^'\r\n]*')"};
    Regex requireBlock{R"(^require\s*\()"};
    Regex modulePath{R"(^\s*(?:require\s+|module\s+)?([\w.-]+/[\w./-]+)(?:\s+v\d|\s*$))"};
    Regex requireOrModule{R"(^(require|module)\s)"};
    Regex majorVersion{R"(^v\d+$)"};
    Regex fenced{R"(```[\s\S]*?```)"};
    Regex readmeSecret{R"(token|secret|password|credential|api.?key|-----BEGIN)",
                       {.caseInsensitive = true}};
    Regex codeSpan{"`([A-Za-z][A-Za-z0-9_.+#-]{1,59})`"};
};

const Patterns& patterns() {
    thread_local const Patterns built;
    return built;
}

// Lines split at "\n", "\r\n" or "\r".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Every match's first group, in order.
std::vector<std::string> allGroups(const Regex& pattern, std::string_view text) {
    std::vector<std::string> found;
    pattern.replaceAll(text, [&found](const platform::RegexMatch& match) {
        if (match.groups.size() > 1 && match.groups[1])
            found.push_back(*match.groups[1]);
        return std::string();
    });
    return found;
}

std::optional<std::string> group(const Regex& pattern, std::string_view text) {
    const auto match = pattern.firstMatch(text);
    if (!match || match->groups.size() < 2 || !match->groups[1])
        return std::nullopt;
    return *match->groups[1];
}

void addText(const AddTerm& add, std::string_view text, int weight) {
    add(platform::toQString(text), weight);
}

void jsonManifest(std::string_view text, const AddTerm& add) {
    json::value parsed;
    try {
        parsed = platform::parseJson(text, {.maxBytes = text.size() + 1, .maxDepth = 64});
    } catch (const std::exception&) {
        return;
    }
    const json::object* root = parsed.if_object();
    if (!root)
        return;
    if (const json::string* name = platform::jsonString(*root, "name"))
        addText(add, *name, projectNameWeight);
    static constexpr std::array<std::string_view, 6> sections = {
        "dependencies",         "devDependencies", "peerDependencies",
        "optionalDependencies", "require",         "require-dev"};
    for (std::string_view section : sections) {
        if (const json::object* names = platform::jsonObject(*root, section)) {
            for (const auto& member : *names)
                addText(add, member.key(), dependencyWeight);
        }
    }
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The line rules below test cheap necessary conditions first: most lines meet no pattern, and a
// manifest walk reads thousands of lines.
void pubspec(std::string_view text, const AddTerm& add) {
    const Patterns& p = patterns();
    bool inDependencies = false;
    for (std::string_view line : splitLines(text)) {
        if (line.starts_with("name:")) {
            if (const auto name = group(p.yamlName, line))
                addText(add, *name, projectNameWeight);
        }
        if (!line.empty() && !isSpace(line.front()))
            inDependencies =
                (line.starts_with("dependencies:") || line.starts_with("dev_dependencies:")) &&
                p.yamlSection.search(line);
        if (inDependencies && line.size() > 2 && line.starts_with("  ") &&
            (isWord(line[2]) || line[2] == '-')) {
            if (const auto dependency = group(p.yamlDependency, line))
                addText(add, *dependency, dependencyWeight);
        }
    }
}

void requirements(std::string_view text, const AddTerm& add) {
    for (std::string_view line : splitLines(text)) {
        if (const auto name = group(patterns().requirement, line))
            addText(add, *name, dependencyWeight);
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// What the rules ask of the current section, found when it changes.
struct TomlSection {
    std::string header;
    bool dependencies = false;
    std::optional<std::string> named;
    bool package = false;
};

TomlSection tomlSection(std::string_view line) {
    const Patterns& p = patterns();
    TomlSection section;
    section.header = std::string(trimmed(line));
    section.dependencies = p.dependencySection.search(section.header);
    if (section.dependencies)
        section.named = group(p.namedDependencySection, section.header);
    section.package = p.packageSection.search(section.header);
    return section;
}

bool opensSection(std::string_view line) {
    const auto first = std::find_if_not(line.begin(), line.end(), isSpace);
    return first != line.end() && *first == '[';
}

// Cargo.toml and pyproject.toml share one reading.
void toml(std::string_view text, const AddTerm& add) {
    const Patterns& p = patterns();
    constexpr std::string_view optionalSection = "[project.optional-dependencies]";
    TomlSection section;
    bool inArray = false;
    for (std::string_view line : splitLines(text)) {
        if (opensSection(line)) {
            section = tomlSection(line);
            inArray = false;
        }
        if (section.dependencies) {
            if (section.named) {
                addText(add, *section.named, dependencyWeight);
            } else if (section.header != optionalSection && contains(line, "=")) {
                if (const auto key = group(p.tomlKey, line))
                    addText(add, *key, dependencyWeight);
            }
        }
        if (section.package && contains(line, "name") && p.tomlName.search(line)) {
            if (const auto value = group(p.nameValue, line))
                addText(add, *value, projectNameWeight);
        }
        if (contains(line, "[") &&
            ((contains(line, "dependencies") && p.dependencyArray.search(line)) ||
             (section.header == optionalSection && p.optionalArray.search(line))))
            inArray = true;
        if (inArray) {
            if (contains(line, "\"") || contains(line, "'")) {
                for (const std::string& name : allGroups(p.quotedName, line))
                    addText(add, name, dependencyWeight);
            }
            auto drop = [](const platform::RegexMatch&) { return std::string(); };
            if (contains(line, "]") &&
                p.quotedRun.replaceAll(line, drop).find(']') != std::string::npos)
                inArray = false;
        }
    }
}

void goModule(std::string_view text, const AddTerm& add) {
    const Patterns& p = patterns();
    bool inRequire = false;
    for (std::string_view line : splitLines(text)) {
        if (line.starts_with("require") && p.requireBlock.search(line)) {
            inRequire = true;
            continue;
        }
        if (line.starts_with(')'))
            inRequire = false;
        const auto path = contains(line, "/") ? group(p.modulePath, line) : std::nullopt;
        if (!path)
            continue;
        if (!inRequire && !p.requireOrModule.search(line))
            continue;
        std::string last;
        std::size_t start = 0;
        while (start <= path->size()) {
            std::size_t end = path->find('/', start);
            if (end == std::string::npos)
                end = path->size();
            const std::string segment = path->substr(start, end - start);
            if (!p.majorVersion.search(segment))
                last = segment;
            start = end + 1;
        }
        if (!last.empty())
            addText(add, last, dependencyWeight);
    }
}

void readme(std::string_view text, const AddTerm& add) {
    const Patterns& p = patterns();
    auto drop = [](const platform::RegexMatch&) { return std::string(); };
    const std::string unfenced = p.fenced.replaceAll(text, drop);
    // "\r?\n": a lone "\r" stays inside its line.
    std::string_view rest = unfenced;
    for (;;) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!p.readmeSecret.search(line)) {
            for (const std::string& span : allGroups(p.codeSpan, line))
                addText(add, span, readmeSpanWeight);
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

} // namespace

void manifestTerms(std::string_view name, std::string_view text, const AddTerm& add) {
    if (name == "package.json" || name == "composer.json")
        jsonManifest(text, add);
    else if (name == "pubspec.yaml")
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
