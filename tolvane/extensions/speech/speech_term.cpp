#include "tolvane/extensions/speech/speech_term.h"

#include <QList>

#include <algorithm>
#include <string_view>

namespace tolvane::extensions::speech {

namespace {

constexpr qsizetype maxCandidateUnits = 80;

struct KnownName {
    std::string_view key;
    const char16_t* display;
};

// The usual spelling of well-known names, by their lower-case form.
constexpr KnownName knownNames[] = {
    {"react", u"React"},
    {"vue", u"Vue"},
    {"fastapi", u"FastAPI"},
    {"pydantic", u"Pydantic"},
    {"uvicorn", u"Uvicorn"},
    {"next", u"Next.js"},
    {"nuxt", u"Nuxt"},
    {"serde", u"Serde"},
    {"tokio", u"Tokio"},
    {"pytest", u"pytest"},
    {"typescript", u"TypeScript"},
    {"javascript", u"JavaScript"},
    {"flutter", u"Flutter"},
    {"dart", u"Dart"},
    {"riverpod", u"Riverpod"},
    {"flutter_riverpod", u"Riverpod"},
};

std::optional<QString> knownName(std::string_view lower) {
    for (const KnownName& name : knownNames) {
        if (name.key == lower)
            return QString::fromUtf16(name.display);
    }
    return std::nullopt;
}

std::optional<QString> knownName(const QString& lower) {
    for (const KnownName& name : knownNames) {
        if (lower == QLatin1StringView(name.key.data(), qsizetype(name.key.size())))
            return QString::fromUtf16(name.display);
    }
    return std::nullopt;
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
QStringView unscoped(QStringView candidate) {
    QStringView text = candidate;
    if (text.startsWith(u'@')) {
        const qsizetype slash = text.indexOf(u'/');
        if (slash > 1)
            text = text.sliced(slash + 1);
    }
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0 && isWordOrDash(text.first(slash)) && isWordOrDash(text.sliced(slash + 1)))
        text = text.sliced(slash + 1);
    return text;
}

// A web address, an e-mail address, a path, a key and value, a long number or a secret's name,
// in any letter case (`lower` is the text in lower case).
bool looksRefused(const QString& lower) {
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
QString spaced(QStringView text) {
    QString out(text.size(), Qt::Uninitialized);
    QChar* into = out.data();
    qsizetype size = 0;
    bool inRun = false;
    for (const QChar c : text) {
        const bool separator = c == u'_' || c == u'-';
        if (!separator)
            into[size++] = c;
        else if (!inRun)
            into[size++] = u' ';
        inRun = separator;
    }
    out.truncate(size);
    return std::move(out).trimmed();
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

// The same for ASCII text, whose letters and digits are [A-Za-z] and [0-9].
bool wellShapedAscii(QStringView text) {
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (text.isEmpty() || !letter(text.front().unicode()))
        return false;
    return std::all_of(text.begin() + 1, text.end(), [&letter](QChar c) {
        const char16_t u = c.unicode();
        return letter(u) || (u >= u'0' && u <= u'9') || u == u' ' || u == u'.' || u == u'+' ||
               u == u'#';
    });
}

bool isAscii(QStringView text) {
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

// The checks of `looksRefused` on ASCII text already in lower case.
bool looksRefusedAscii(std::string_view lower) {
    auto has = [lower](std::string_view part) { return lower.find(part) != lower.npos; };
    if (has("http:") || has("https:"))
        return true;
    const std::size_t at = lower.find('@');
    if (at != lower.npos && lower.find('.', at + 1) != lower.npos)
        return true;
    int digits = 0;
    for (const char c : lower) {
        if (c == '\\' || c == '/' || c == ':' || c == '=')
            return true;
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits >= 8)
            return true;
    }
    if (has("token") || has("secret") || has("password") || has("credential"))
        return true;
    for (std::size_t api = lower.find("api"); api != lower.npos; api = lower.find("api", api + 1)) {
        const std::string_view after = lower.substr(api + 3);
        if (after.starts_with("key") || (after.size() > 1 && after.substr(1).starts_with("key")))
            return true;
    }
    return false;
}

// `speechTerm` for ASCII text (at most `maxCandidateUnits` long), without copies on the way.
std::optional<QString> asciiTerm(QStringView text) {
    char buffer[maxCandidateUnits];
    const auto size = static_cast<std::size_t>(text.size());
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<char>(text[static_cast<qsizetype>(i)].unicode());
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    const std::string_view lower(buffer, size);
    if (looksRefusedAscii(lower))
        return std::nullopt;
    std::optional<QString> known = knownName(lower);
    const QString display = known ? *std::move(known) : spaced(text);
    if (display.size() < 2 || !wellShapedAscii(display) || wordCount(display) >= 8 ||
        hexOnly(display))
        return std::nullopt;
    return display;
}

} // namespace

std::optional<QString> speechTerm(const QString& candidate) {
    // Thousands of candidates pass here per walk: the checks are written out rather than run as
    // patterns, and ASCII text, the common kind, is checked in place.
    if (candidate.size() > maxCandidateUnits)
        return std::nullopt;
    const QStringView text = unscoped(candidate);
    if (isAscii(text))
        return asciiTerm(text);
    const QString lower = text.toString().toLower();
    if (looksRefused(lower))
        return std::nullopt;
    std::optional<QString> known = knownName(lower);
    const QString display = known ? *std::move(known) : spaced(text);
    if (display.size() < 2)
        return std::nullopt;
    if (isAscii(display)) {
        if (!wellShapedAscii(display) || wordCount(display) >= 8)
            return std::nullopt;
    } else {
        const QList<uint> codePoints = display.toUcs4();
        if (!wellShaped(codePoints) || codePoints.size() >= 16)
            return std::nullopt;
    }
    if (hexOnly(display))
        return std::nullopt;
    return display;
}

} // namespace tolvane::extensions::speech
