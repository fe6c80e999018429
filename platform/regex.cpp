/*
 * Adapts UTF-8 callers and ECMAScript-style patterns to QRegularExpression, which works on UTF-16.
 * The constructor translates a pattern once and compiles it twice, plain for searching and
 * replacing and anchored for whole-text matches. Each matching call converts its text to UTF-16,
 * and results go back through toMatch, which turns unit positions into byte offsets with an
 * OffsetTracker. The tracker only moves forward, so matches must be handed to it in text order.
 */
#include "platform/regex.h"

#include "platform/text.h"

#include <QRegularExpressionMatch>
#include <QRegularExpressionMatchIterator>
#include <QStringView>

#include <stdexcept>

namespace platform {

namespace {

bool isHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Rewrites the ECMAScript pieces that PCRE2 reads differently; everything else passes unchanged.
// Character classes are followed by PCRE2's own rules, since PCRE2 parses the result.
QString translatePattern(const QString& pattern) {
    QString out;
    out.reserve(pattern.size() + 8);
    bool inClass = false;
    const qsizetype size = pattern.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = pattern[i];
        if (c == u'\\' && i + 1 < size) {
            const QChar next = pattern[i + 1];
            if (next == u'u' && i + 2 < size && pattern[i + 2] == u'{') {
                const qsizetype close = pattern.indexOf(u'}', i + 3);
                if (close > i + 3) {
                    out += QStringLiteral("\\x{") + pattern.mid(i + 3, close - i - 3) + u'}';
                    i = close;
                    continue;
                }
            } else if (next == u'u' && i + 5 < size && isHexDigit(pattern[i + 2]) &&
                       isHexDigit(pattern[i + 3]) && isHexDigit(pattern[i + 4]) &&
                       isHexDigit(pattern[i + 5])) {
                out += QStringLiteral("\\x{") + pattern.mid(i + 2, 4) + u'}';
                i += 5;
                continue;
            }
            // Any other escape is copied as a pair, so its second character is never taken for
            // syntax: `\$` stays a literal dollar and `\[` opens no class. In `\\$` the two
            // backslashes go together and the dollar is still translated.
            out += c;
            out += next;
            ++i;
            continue;
        }
        if (inClass) {
            if (c == u'[' && i + 1 < size && pattern[i + 1] == u':') {
                // A POSIX class such as [:alpha:] ends with ":]", not with the class.
                const qsizetype close = pattern.indexOf(QStringLiteral(":]"), i + 2);
                // Without this jump the first "]" of `[[:alpha:]$]` would end the class here, and
                // the "$" after it, a plain member, would be rewritten.
                if (close > 0) {
                    out += pattern.mid(i, close + 2 - i);
                    i = close + 1;
                    continue;
                }
            }
            if (c == u']')
                inClass = false;
            out += c;
            continue;
        }
        if (c == u'[') {
            inClass = true;
            out += c;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i + 1 < size && pattern[i + 1] == u'^') {
                out += u'^';
                ++i;
            }
            if (i + 1 < size && pattern[i + 1] == u']') {
                out += u']';
                ++i;
            }
            continue;
        }
        if (c == u'$') {
            // PCRE2's "$" also matches before a final newline, which would let "abc\n" pass a
            // check written as ^[a-z]+$.
            out += QStringLiteral("\\z");
            continue;
        }
        out += c;
    }
    return out;
}

QRegularExpression compile(const QString& pattern, RegexOptions options) {
    QRegularExpression::PatternOptions flags = QRegularExpression::NoPatternOption;
    if (options.caseInsensitive)
        flags |= QRegularExpression::CaseInsensitiveOption;
    if (options.unicodeProperties)
        flags |= QRegularExpression::UseUnicodePropertiesOption;
    QRegularExpression expression(pattern, flags);
    if (!expression.isValid()) {
        throw std::invalid_argument("invalid regular expression at offset " +
                                    std::to_string(expression.patternErrorOffset()) + ": " +
                                    expression.errorString().toStdString());
    }
    // Compiles now, so that the first match does not bear the cost.
    expression.optimize();
    return expression;
}

// The UTF-8 byte count of UTF-16 text, as toUtf8 would write it.
std::size_t utf8Length(QStringView text) {
    std::size_t bytes = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size &&
                   QChar::isLowSurrogate(text[i + 1].unicode())) {
            // A surrogate pair is one code point of four bytes, so both units are consumed
            // together; U+1F600 takes two units and four bytes.
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Walks the matches of one text and keeps the UTF-8 offset of the last one, so that offsets cost
// only the distance between matches.
class OffsetTracker {
public:
    explicit OffsetTracker(const QString& text)
        : m_text(text) {}

    // `unit` must not lie before the one given last, because only the stretch between them is
    // measured. For the digits of "é1é2" the units 1 and 3 give bytes 2 and 5: the second call
    // adds just the three bytes of "1é".
    std::size_t bytesAt(qsizetype unit) {
        m_bytes += utf8Length(QStringView(m_text).mid(m_unit, unit - m_unit));
        m_unit = unit;
        return m_bytes;
    }

private:
    // Held by reference, so the converted text must outlive the tracker; callers keep it in a
    // local declared before it.
    const QString& m_text;
    qsizetype m_unit = 0;
    std::size_t m_bytes = 0;
};

RegexMatch toMatch(const QRegularExpressionMatch& match, OffsetTracker& offsets) {
    RegexMatch out;
    out.position = offsets.bytesAt(match.capturedStart(0));
    out.length = utf8Length(match.capturedView(0));
    const int last = match.lastCapturedIndex();
    // Sized by the pattern, not by the match, so every group index is valid. `(a)|(b)` on "a" has
    // 1 as its last captured index but still gives three entries, the third empty.
    out.groups.resize(static_cast<std::size_t>(match.regularExpression().captureCount() + 1));
    for (int i = 0; i <= last; ++i) {
        if (match.hasCaptured(i))
            out.groups[static_cast<std::size_t>(i)] = toUtf8(match.captured(i));
    }
    return out;
}

} // namespace

Regex::Regex(std::string_view pattern, RegexOptions options)
    : m_pattern(pattern) {
    const QString translated = translatePattern(toQString(pattern));
    m_expression = compile(translated, options);
    // The anchored form wraps the pattern in a non-capturing group. This makes the engine try
    // further alternatives until one spans the text: `a|ab` accepts "ab", though a plain search
    // would stop at "a".
    m_anchored = compile(QRegularExpression::anchoredPattern(translated), options);
}

bool Regex::search(std::string_view text) const {
    return m_expression.match(toQString(text)).hasMatch();
}

bool Regex::fullMatch(std::string_view text) const {
    return m_anchored.match(toQString(text)).hasMatch();
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    const QString subject = toQString(text);
    const QRegularExpressionMatch match = m_expression.match(subject);
    if (!match.hasMatch())
        return std::nullopt;
    OffsetTracker offsets(subject);
    return toMatch(match, offsets);
}

std::string
Regex::replaceAll(std::string_view text,
                  const std::function<std::string(const RegexMatch&)>& replacement) const {
    const QString subject = toQString(text);
    QRegularExpressionMatchIterator matches = m_expression.globalMatch(subject);
    // Even unchanged text has been through UTF-16, so malformed bytes come back as U+FFFD here
    // too.
    if (!matches.hasNext())
        return toUtf8(subject);
    OffsetTracker offsets(subject);
    QString out;
    out.reserve(subject.size());
    // `copied` is the unit up to which the subject is already in `out`. Replacing the digits of
    // "a1b2" moves it from 0 to 2 to 4, adding "a" and then "b" ahead of the replacements.
    qsizetype copied = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const qsizetype start = match.capturedStart(0);
        out += QStringView(subject).mid(copied, start - copied);
        // The callback's result is inserted literally; a group reference such as `\1` in it is not
        // expanded.
        out += toQString(replacement(toMatch(match, offsets)));
        copied = match.capturedEnd(0);
    }
    out += QStringView(subject).mid(copied);
    return toUtf8(out);
}

int Regex::captureCount() const {
    return m_expression.captureCount();
}

int Regex::groupIndex(std::string_view name) const {
    const QString wanted = toQString(name);
    const QStringList names = m_expression.namedCaptureGroups();
    // The list is indexed by group number and unnamed groups have empty entries. Entry 0 is the
    // whole match, so the search starts at 1: `(\d+)(?<unit>px)` gives 2 for "unit".
    for (qsizetype i = 1; i < names.size(); ++i) {
        if (names[i] == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace platform
