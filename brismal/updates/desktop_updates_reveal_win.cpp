/*
 * Turns the path's slashes into backslashes, since Explorer does not take Qt's forward slashes
 * after "/select,".
 */
#include "brismal/updates/desktop_updates.h"

#include <QDir>

namespace brismal {

platform::ProcessSpec revealDownloadCommand(const QString& archive) {
    platform::ProcessSpec spec;
    spec.program = QStringLiteral("explorer.exe");
    spec.arguments = {QStringLiteral("/select,"), QDir::toNativeSeparators(archive)};
    return spec;
}

} // namespace brismal
