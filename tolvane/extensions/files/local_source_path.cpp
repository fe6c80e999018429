/*
 * Turns a plain path or a file URI into a local path, or throws. A URI is split and decoded first;
 * then both forms pass the same sourceKind test, so a URI gains no path that plain text is
 * refused.
 */
#include "tolvane/extensions/files/local_source_path.h"

#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"

#include <QUrl>

namespace tolvane::extensions::files {

namespace {

[[noreturn]] void forbidden() {
    throw ExtensionException("image_path_forbidden");
}

QString fromFileUri(const QString& text, const PathRules& rules) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !url.authority().isEmpty() || url.hasQuery() || url.hasFragment())
        forbidden();
    // Kept encoded so that "a%2Fb/c" splits into two segments, not three.
    QString encoded = url.path(QUrl::FullyEncoded);
    const bool rooted = encoded.startsWith(u'/');
    if (rooted)
        encoded.remove(0, 1);
    // Segments are decoded one by one, so that an escaped separator cannot pass for a real one.
    QStringList segments;
    for (const QString& segment : encoded.split(u'/')) {
        const QByteArray bytes = QByteArray::fromPercentEncoding(segment.toLatin1());
        // Looks at the decoded bytes, since "%00" gets past the U+0000 test on the raw text.
        if (!platform::isValidUtf8(std::string_view(bytes.constData(), bytes.size())) ||
            bytes.contains('\0'))
            forbidden();
        segments.append(QString::fromUtf8(bytes));
    }
    const std::optional<QString> path = rules.fromUriSegments(segments, rooted);
    if (!path || path->isEmpty())
        forbidden();
    return *path;
}

} // namespace

QString localSourcePath(const QString& text, const PathRules& rules) {
    if (text.isEmpty() || text.contains(QChar(0)))
        forbidden();
    const QString path = text.startsWith(u"file:") ? fromFileUri(text, rules) : text;
    if (rules.sourceKind(path) == SourceKind::forbidden)
        forbidden();
    return path;
}

} // namespace tolvane::extensions::files
