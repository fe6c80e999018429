#include "tolvane/extensions/speech/speech_term.h"

#include <QHash>
#include <QList>

#include <algorithm>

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

bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool isWordOrDash(QStringView text) {
    if (text.isEmpty())
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return isWordChar(c) || c == u'-'; });
}

// Without its package scope ("@scope/"), and of "owner/name" only the name.
QString unscoped(const QString& candidate) {
    QStringView text = candidate;
    if (text.startsWith(u'@')) {
        const qsizetype slash = text.indexOf(u'/');
        if (slash > 1)
            text = text.sliced(slash + 1);
    }
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0 && isWordOrDash(text.first(slash)) && isWordOrDash(text.sliced(slash + 1)))
        text = text.sliced(slash + 1);
    return text.toString();
}

// A web address, an e-mail address, a path, a key and value, a long number or a secret's name,
// in any letter case.
bool looksRefused(const QString& text) {
    const QString lower = text.toLower();
    if (lower.contains(u"http:") || lower.contains(u"https:"))
        return true;
    const qsizetype at = lower.indexOf(u'@');
    if (at >= 0 && lower.indexOf(u'.', at + 1) >= 0)
        return true;
    int digits = 0;
    for (const QChar c : lower) {
        if (c == u'\\' || c == u'/' || c == u':' || c == u'=')
            return true;
        digits = (c >= u'0' && c <= u'9') ? digits + 1 : 0;
        if (digits >= 8)
            return true;
    }
    for (const char16_t* word : {u"token", u"secret", u"password", u"credential"}) {
        if (lower.contains(QStringView(word)))
            return true;
    }
    // "api" and "key" with at most one character between them.
    for (qsizetype api = lower.indexOf(u"api"); api >= 0; api = lower.indexOf(u"api", api + 1)) {
        const QStringView after = QStringView(lower).sliced(api + 3);
        if (after.startsWith(u"key") || (after.size() > 1 && after.sliced(1).startsWith(u"key")))
            return true;
    }
    return false;
}

// "_" and "-" runs become one space; no surrounding white space.
QString spaced(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (const QChar c : text) {
        const bool separator = c == u'_' || c == u'-';
        if (!separator)
            out += c;
        else if (!inRun)
            out += u' ';
        inRun = separator;
    }
    return out.trimmed();
}

// "^[\p{L}][\p{L}\p{N} .+#]*$", by code points.
bool wellShaped(const QList<uint>& codePoints) {
    if (codePoints.isEmpty() || !QChar::isLetter(codePoints.front()))
        return false;
    return std::all_of(codePoints.begin() + 1, codePoints.end(), [](uint c) {
        return QChar::isLetter(c) || QChar::isNumber(c) || c == ' ' || c == '.' || c == '+' ||
               c == '#';
    });
}

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0x7f; });
}

// The parts between runs of spaces (the only white space a well-shaped form holds).
qsizetype wordCount(const QString& text) {
    qsizetype parts = 1;
    for (qsizetype i = 1; i < text.size(); ++i)
        parts += text[i] == u' ' && text[i - 1] != u' ' ? 1 : 0;
    return parts;
}

bool hexOnly(const QString& text) {
    return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
           });
}

} // namespace

std::optional<QString> speechTerm(const QString& candidate) {
    // Thousands of candidates pass here per walk: the checks are written out rather than run as
    // patterns.
    if (candidate.size() > maxCandidateUnits)
        return std::nullopt;
    const QString text = unscoped(candidate);
    if (looksRefused(text))
        return std::nullopt;
    const auto known = displayNames().constFind(text.toLower());
    const QString display = known != displayNames().cend() ? *known : spaced(text);
    if (display.size() < 2)
        return std::nullopt;
    const QList<uint> codePoints = display.toUcs4();
    if (!wellShaped(codePoints))
        return std::nullopt;
    if (isAscii(display) ? wordCount(display) >= 8 : codePoints.size() >= 16)
        return std::nullopt;
    if (hexOnly(display))
        return std::nullopt;
    return display;
}

} // namespace tolvane::extensions::speech
