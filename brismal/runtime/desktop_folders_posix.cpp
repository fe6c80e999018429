#include "brismal/runtime/desktop_folders.h"

#include <QDir>

namespace brismal {

QString localApplicationDataFolder() {
    // XDG ignores a relative XDG_DATA_HOME.
    const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    const QString home = userProfileFolder();
    if (home.isEmpty())
        return {};
    return QDir(home).filePath(QStringLiteral(".local/share"));
}

QString userProfileFolder() {
    // A relative HOME names no folder of its own.
    const QString home = qEnvironmentVariable("HOME");
    return QDir::isAbsolutePath(home) ? QDir::cleanPath(home) : QString();
}

} // namespace brismal
