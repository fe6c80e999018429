#include "tolvane/extensions/speech/speech_term.h"

#include "platform/regex.h"
#include "platform/text.h"

#include <QHash>

namespace tolvane::extensions::speech {

namespace {

constexpr qsizetype maxCandidateUnits = 80;

const QHash<QString, QString>& displayNames() {
    static const QHash<QString, QString> names = {
        {QStringLiteral("react"), QStringLiteral("React")},
        {QStringLiteral("vue"), QStringLiteral("Vue")},
        {QStringLiteral("fastapi"), QStringLiteral("FastAPI")},
        {QStringLiteral("pydantic"), QStringLiteral("Pydantic")},
        {QStringLiteral("uvicorn"), QStringLiteral("Uvicorn")},
        {QStringLiteral("next"), QStringLiteral("Next.js")},
        {QStringLiteral("nuxt"), QStringLiteral("Nuxt")},
        {QStringLiteral("serde"), QStringLiteral("Serde")},
        {QStringLiteral("tokio"), QStringLiteral("Tokio")},
        {QStringLiteral("pytest"), QStringLiteral("pytest")},
        {QStringLiteral("typescript"), QStringLiteral("TypeScript")},
        {QStringLiteral("javascript"), QStringLiteral("JavaScript")},
        {QStringLiteral("flutter"), QStringLiteral("Flutter")},
        {QStringLiteral("dart"), QStringLiteral("Dart")},
        {QStringLiteral("riverpod"), QStringLiteral("Riverpod")},
        {QStringLiteral("flutter_riverpod"), QStringLiteral("Riverpod")},
    };
    return names;
}

// Built once per thread: the vocabulary is gathered on worker threads.
struct Patterns {
    platform::Regex scope{R"(^@[^/]+/)"};
    platform::Regex ownerAndName{R"(^[\w-]+/([\w-]+)$)"};
    platform::Regex refused{
        R"(https?:|@.*\.|[\\/:=]|\d{8}|token|secret|password|credential|api.?key)",
        {.caseInsensitive = true}};
    platform::Regex separators{R"([_-]+)"};
    platform::Regex shape{R"(^[\p{L}][\p{L}\p{N} .+#]*$)"};
    platform::Regex words{R"(\s+)"};
    platform::Regex hexOnly{R"(^[0-9a-f]{16,}$)", {.caseInsensitive = true}};
};

const Patterns& patterns() {
    thread_local const Patterns built;
    return built;
}

bool isAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

qsizetype codePoints(const QString& text) {
    return static_cast<qsizetype>(text.toUcs4().size());
}

qsizetype wordCount(const std::string& text, const platform::Regex& spaces) {
    qsizetype parts = 1;
    spaces.replaceAll(text, [&parts](const platform::RegexMatch&) {
        ++parts;
        return std::string(" ");
    });
    return parts;
}

} // namespace

std::optional<QString> speechTerm(const QString& candidate) {
    if (candidate.size() > maxCandidateUnits)
        return std::nullopt;
    const Patterns& p = patterns();
    std::string text = platform::toUtf8(candidate);
    if (const auto scope = p.scope.firstMatch(text))
        text.erase(0, scope->length);
    if (const auto owned = p.ownerAndName.firstMatch(text))
        text = *owned->groups[1];
    if (p.refused.search(text))
        return std::nullopt;

    const QString lower = platform::toQString(text).toLower();
    QString display;
    if (const auto known = displayNames().constFind(lower); known != displayNames().cend()) {
        display = *known;
    } else {
        auto space = [](const platform::RegexMatch&) { return std::string(" "); };
        display = platform::toQString(p.separators.replaceAll(text, space)).trimmed();
    }

    if (display.size() < 2)
        return std::nullopt;
    const std::string shown = platform::toUtf8(display);
    if (!p.shape.search(shown))
        return std::nullopt;
    if (isAscii(display) ? wordCount(shown, p.words) >= 8 : codePoints(display) >= 16)
        return std::nullopt;
    if (p.hexOnly.search(shown))
        return std::nullopt;
    return display;
}

} // namespace tolvane::extensions::speech
