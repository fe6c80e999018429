/*
 * Builds the clipboard data for a secret: the plain text plus marker formats. Qt's Windows MIME
 * spelling carries a native format's name in `value`, and each such format here holds a four-byte
 * zero.
 */
#include "brismal/screens/secret_clipboard.h"

#include <QMimeData>

namespace brismal {

std::unique_ptr<QMimeData> secretTextMimeData(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    data->setData(QStringLiteral("application/x-qt-windows-mime;"
                                 "value=\"ExcludeClipboardContentFromMonitorProcessing\""),
                  QByteArray(4, '\0'));
    data->setData(
        QStringLiteral("application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\""),
        QByteArray(4, '\0'));
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    return data;
}

} // namespace brismal
