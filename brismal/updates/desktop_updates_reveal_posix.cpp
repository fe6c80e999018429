#include "brismal/updates/desktop_updates.h"

#include <QFileInfo>

namespace brismal {

// File managers here cannot be told to select a file: the archive's folder is opened.
platform::ProcessSpec revealDownloadCommand(const QString& archive) {
    platform::ProcessSpec spec;
    spec.program = QStringLiteral("xdg-open");
    spec.arguments = {QFileInfo(archive).absolutePath()};
    return spec;
}

} // namespace brismal
