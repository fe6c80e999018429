#include "tolvane/extensions/speech/speech_term.h"

#include "platform/text.h"

#include <QList>

#include <algorithm>
#include <string_view>

namespace tolvane::extensions::speech {

namespace {

constexpr qsizetype maxCandidateUnits = 80;

struct KnownName {
    std::string_view key;
    std::string_view display;
};

// The usual spelling of well-known names, by their lower-case form.
constexpr KnownName knownNames[] = {
    {"react", "React"},
    {"vue", "Vue"},
    {"fastapi", "FastAPI"},
    {"pydantic", "Pydantic"},
    {"uvicorn", "Uvicorn"},
    {"next", "Next.js"},
    {"nuxt", "Nuxt"},
    {"serde", "Serde"},
    {"tokio", "Tokio"},
    {"pytest", "pytest"},
    {"typescript", "TypeScript"},
    {"javascript", "JavaScript"},
    {"flutter", "Flutter"},
    {"dart", "Dart"},
    {"riverpod", "Riverpod"},
    {"flutter_riverpod", "Riverpod"},
};

std::optional<std::string_view> knownName(std::string_view lower) {
    for (const KnownName& name : knownNames) {
        if (name.key == lower)
            return name.display;
    }
    return std::nullopt;
}

std::optional<QString> knownName(const QString& lower) {
    for (const KnownName& name : knownNames) {
        if (lower == QLatin1StringView(name.key.data(), qsizetype(name.key.size())))
            return QString::fromLatin1(name.display.data(), qsizetype(name.display.size()));
    }
    return std::nullopt;
}

// One character of ASCII or UTF-16 text, for the checks that read both.
char16_t unit(QChar c) {
    return c.unicode();
}

char16_t unit(char c) {
    return static_cast<unsigned char>(c);
}

template <typename Text> bool isWordOrDash(const Text& text) {
    if (text.begin() == text.end())
        return false;
    return std::all_of(text.begin(), text.end(), [](auto c) {
        const char16_t u = unit(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               u == '_' || u == '-';
    });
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

// The same for UTF-8 text.
std::string_view unscoped(std::string_view candidate) {
    std::string_view text = candidate;
    if (text.starts_with('@')) {
        const std::size_t slash = text.find('/');
        if (slash != std::string_view::npos && slash > 1)
            text = text.substr(slash + 1);
    }
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos && isWordOrDash(text.substr(0, slash)) &&
        isWordOrDash(text.substr(slash + 1)))
        text = text.substr(slash + 1);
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
template <typename Text> bool wellShapedAscii(const Text& text) {
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (text.begin() == text.end() || !letter(unit(*text.begin())))
        return false;
    return std::all_of(text.begin() + 1, text.end(), [&letter](auto c) {
        const char16_t u = unit(c);
        return letter(u) || (u >= u'0' && u <= u'9') || u == u' ' || u == u'.' || u == u'+' ||
               u == u'#';
    });
}

template <typename Text> bool isAscii(const Text& text) {
    return std::all_of(text.begin(), text.end(), [](auto c) { return unit(c) <= 0x7f; });
}

// The parts between runs of spaces (the only white space a well-shaped form holds).
template <typename Text> std::size_t wordCount(const Text& text) {
    std::size_t parts = 1;
    for (auto c = text.begin(); c != text.end(); ++c)
        parts += c != text.begin() && unit(*c) == u' ' && unit(*(c - 1)) != u' ' ? 1 : 0;
    return parts;
}

template <typename Text> bool hexOnly(const Text& text) {
    return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](auto c) {
               const char16_t u = unit(c);
               return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
           });
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// What QString::trimmed takes away from ASCII text.
bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// `spaced` for ASCII text, written to `into` (as long as `text` at least).
std::string_view spacedAscii(std::string_view text, char* into) {
    std::size_t size = 0;
    bool inRun = false;
    for (const char c : text) {
        const bool separator = c == '_' || c == '-';
        if (!separator)
            into[size++] = c;
        else if (!inRun)
            into[size++] = ' ';
        inRun = separator;
    }
    std::string_view out(into, size);
    while (!out.empty() && isAsciiSpace(out.front()))
        out.remove_prefix(1);
    while (!out.empty() && isAsciiSpace(out.back()))
        out.remove_suffix(1);
    return out;
}

// The checks of `looksRefused` on ASCII text already in lower case, in one pass: each word is
// looked for where its first letter stands. "http:" and "https:" hold a ":", refused itself.
bool looksRefusedAscii(std::string_view lower) {
    auto at = [lower](std::size_t i, std::string_view part) {
        return i <= lower.size() && lower.substr(i).starts_with(part);
    };
    bool afterAt = false;
    int digits = 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = lower[i];
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '=':
            return true;
        case '@':
            afterAt = true;
            break;
        case '.':
            if (afterAt)
                return true;
            break;
        case 't':
            if (at(i, "token"))
                return true;
            break;
        case 's':
            if (at(i, "secret"))
                return true;
            break;
        case 'p':
            if (at(i, "password"))
                return true;
            break;
        case 'c':
            if (at(i, "credential"))
                return true;
            break;
        case 'a':
            // "api" and "key" with at most one character between them.
            if (at(i, "api") && (at(i + 3, "key") || at(i + 4, "key")))
                return true;
            break;
        default:
            break;
        }
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits >= 8)
            return true;
    }
    return false;
}

// The display form `speechTerm` gives for ASCII text (at most `maxCandidateUnits` long, its scope
// and owner dropped), in `into` unless it is a known name's.
std::optional<std::string_view> asciiTerm(std::string_view text, char* into) {
    char buffer[maxCandidateUnits];
    std::transform(text.begin(), text.end(), buffer, asciiLower);
    const std::string_view lower(buffer, text.size());
    if (looksRefusedAscii(lower))
        return std::nullopt;
    const std::optional<std::string_view> known = knownName(lower);
    const std::string_view display = known ? *known : spacedAscii(text, into);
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
    if (isAscii(text)) {
        char narrow[maxCandidateUnits];
        char spaced[maxCandidateUnits];
        std::transform(text.begin(), text.end(), narrow,
                       [](QChar c) { return static_cast<char>(c.unicode()); });
        const std::optional<std::string_view> display =
            asciiTerm(std::string_view(narrow, static_cast<std::size_t>(text.size())), spaced);
        if (!display)
            return std::nullopt;
        return QString::fromLatin1(display->data(), static_cast<qsizetype>(display->size()));
    }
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

std::optional<Utf8SpeechTerm> speechTermUtf8(std::string_view candidate) {
    if (!isAscii(candidate)) {
        // Other text reads as the QString it makes, whose letters and case are Unicode's.
        const std::optional<QString> display = speechTerm(platform::toQString(candidate));
        if (!display)
            return std::nullopt;
        return Utf8SpeechTerm{platform::toUtf8(*display), platform::toUtf8(display->toLower())};
    }
    // ASCII text, the common kind, is checked in its bytes: one byte per UTF-16 unit.
    if (candidate.size() > static_cast<std::size_t>(maxCandidateUnits))
        return std::nullopt;
    char spaced[maxCandidateUnits];
    const std::optional<std::string_view> display = asciiTerm(unscoped(candidate), spaced);
    if (!display)
        return std::nullopt;
    Utf8SpeechTerm term{std::string(*display), std::string(display->size(), '\0')};
    std::transform(display->begin(), display->end(), term.lower.begin(), asciiLower);
    return term;
}

} // namespace tolvane::extensions::speech
