#include "tolvane/extensions/files/safe_file_name.h"

#include <QRegularExpression>

namespace tolvane::extensions::files {

namespace {

constexpr qsizetype kMaxNameBytes = 255;

bool isForbidden(QChar c) {
    const char16_t u = c.unicode();
    if (u <= 0x1F || (u >= 0x7F && u <= 0x9F))
        return true;
    return QStringView(u"\\/:*?\"<>|").contains(c);
}

bool isDeviceName(const QString& name) {
    static const QRegularExpression device(
        // Windows counts the superscript digits one to three as port numbers too.
        QStringLiteral("^(?:CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|(?:COM|LPT)[1-9\u00B9\u00B2\u00B3])"
                       "(?:\\.|$)"),
        QRegularExpression::CaseInsensitiveOption);
    return device.match(name).hasMatch();
}

// Windows drops trailing dots and spaces when it creates a file, so a name ending in them would
// not be the name the file gets.
QString withoutTrailingDotsAndSpaces(const QString& name) {
    qsizetype end = name.size();
    while (end > 0 && (name[end - 1] == u'.' || name[end - 1] == u' '))
        --end;
    return end == name.size() ? name : name.left(end) + u'_';
}

qsizetype utf8Bytes(const QString& text) {
    return text.toUtf8().size();
}

// UTF-8 bytes of the code point at `i`, and how many UTF-16 units it takes.
std::pair<qsizetype, qsizetype> codePointAt(const QString& text, qsizetype i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {4, 2};
    const char16_t u = c.unicode();
    if (u < 0x80)
        return {1, 1};
    if (u < 0x800)
        return {2, 1};
    return {3, 1}; // an unpaired surrogate is written as U+FFFD, also three bytes
}

// Drops the last code point of a non-empty text.
QString withoutLastCodePoint(const QString& text) {
    const qsizetype n = text.size();
    if (n >= 2 && text[n - 1].isLowSurrogate() && text[n - 2].isHighSurrogate())
        return text.left(n - 2);
    return text.left(n - 1);
}

} // namespace

QString safeFileName(const QString& name) {
    const qsizetype slash = std::max(name.lastIndexOf(u'\\'), name.lastIndexOf(u'/'));
    QString result = name.mid(slash + 1);
    for (QChar& c : result) {
        if (isForbidden(c))
            c = u'_';
    }
    result = result.trimmed();
    if (result.isEmpty() || result == u"." || result == u"..")
        result = QStringLiteral("upload");
    if (isDeviceName(result))
        result.prepend(u'_');
    result = withoutTrailingDotsAndSpaces(result);
    if (utf8Bytes(result) <= kMaxNameBytes)
        return result;

    const qsizetype dot = result.lastIndexOf(u'.');
    QString extension = dot > 0 ? result.mid(dot) : QString();
    qsizetype total = utf8Bytes(extension);
    if (total >= kMaxNameBytes) {
        extension.clear();
        total = 0;
    }
    const QString rest = extension.isEmpty() ? result : result.left(dot);
    qsizetype kept = 0;
    while (kept < rest.size()) {
        const auto [bytes, units] = codePointAt(rest, kept);
        if (total + bytes > kMaxNameBytes)
            break;
        total += bytes;
        kept += units;
    }
    QString stem = rest.left(kept);
    if (extension.isEmpty())
        // The cut may end on a dot or space that sat inside the name.
        return withoutTrailingDotsAndSpaces(stem);
    // A cut just before the extension may leave a device name ("CON" + ".txt").
    if (isDeviceName(stem + extension))
        stem = u'_' + withoutLastCodePoint(stem);
    return stem + extension;
}

} // namespace tolvane::extensions::files
