/*
 * Keeps environment variables as an ordered list of name and value pairs and builds the PATH that
 * a search for Codex uses. Entries are written by exact name but looked up without regard to case,
 * last entry first, so a later spelling hides an earlier one. resolveCodexSearchEnvironment puts
 * the registry's values ahead of the given PATH and leaves one PATH entry in place of all
 * spellings.
 */
#include "tolvane/codex/codex_environment.h"

#include "platform/regex.h"
#include "tolvane/codex/windows_search_path.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QSet>

#include <algorithm>

namespace tolvane::codex {

// An empty value in the last matching entry ends the search: with Path=a followed by an empty PATH
// the result is nullopt, not "a".
std::optional<QString> environmentValue(const CodexEnvironment& environment, const QString& name) {
    for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            return it->second.isEmpty() ? std::nullopt : std::optional<QString>(it->second);
    }
    return std::nullopt;
}

// A replaced entry keeps its position, so setting "Path" while a later "PATH" exists does not
// change what environmentValue returns.
void setEnvironmentValue(CodexEnvironment& environment, const QString& name, QString value) {
    for (auto& [key, old] : environment) {
        if (key == name) {
            old = std::move(value);
            return;
        }
    }
    environment.emplace_back(name, std::move(value));
}

CodexEnvironment overlayEnvironment(CodexEnvironment base, const CodexEnvironment& overlay) {
    for (const auto& [name, value] : overlay)
        setEnvironmentValue(base, name, value);
    return base;
}

CodexEnvironment systemCodexEnvironment() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    CodexEnvironment environment;
    for (const QString& name : system.keys())
        environment.emplace_back(name, system.value(name));
    return environment;
}

QChar hostSearchPathSeparator() {
    return QDir::listSeparator();
}

namespace {

// An unknown or empty variable leaves its %NAME% text as it stands.
QString expandReferences(const QString& value, const CodexEnvironment& environment) {
    static const platform::Regex reference("%([^%]+)%");
    return QString::fromStdString(
        reference.replaceAll(value.toStdString(), [&](const platform::RegexMatch& match) {
            const std::optional<QString> replacement =
                environmentValue(environment, QString::fromStdString(*match.groups[1]));
            return replacement ? replacement->toStdString() : *match.groups[0];
        }));
}

} // namespace

QCoro::Task<CodexEnvironment> resolveCodexSearchEnvironment(CodexEnvironment environment,
                                                            SearchPathReader reader,
                                                            QChar separator) {
    const QStringList registryValues = reader ? reader() : readWindowsSearchPaths();
    QStringList pieces;
    for (const QString& value : registryValues)
        pieces.append(expandReferences(value, environment));
    pieces.append(environmentValue(environment, QStringLiteral("PATH")).value_or(QString()));
    const QString joined = pieces.join(separator);
    // Returning here leaves the original entries alone, even several spellings of PATH.
    if (joined.isEmpty() || joined.contains(QChar(0)))
        co_return environment;

    QStringList parts;
    QSet<QString> seen;
    for (const QString& part : joined.split(separator, Qt::SkipEmptyParts)) {
        if (!seen.contains(part)) {
            seen.insert(part);
            parts.append(part);
        }
    }
    // All spellings go, since a leftover "Path" would give the result two search paths.
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const auto& entry) {
                                         return entry.first.compare(QStringLiteral("PATH"),
                                                                    Qt::CaseInsensitive) == 0;
                                     }),
                      environment.end());
    // The first of several equal parts keeps its place: "a;;b;a" becomes "a;b".
    environment.emplace_back(QStringLiteral("PATH"), parts.join(separator));
    co_return environment;
}

} // namespace tolvane::codex
