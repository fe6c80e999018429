#pragma once

#include <QString>

#include <memory>

class QMimeData;

namespace brismal {

// `text` as clipboard data that clipboard histories and monitors leave out where the platform
// has such a mark: Windows' ExcludeClipboardContentFromMonitorProcessing and
// CanIncludeInClipboardHistory = 0, and the password-manager hint that Linux clipboard managers
// honour. Other platforms ignore the formats they do not know.
std::unique_ptr<QMimeData> secretTextMimeData(const QString& text);

} // namespace brismal
