#include "brismal/updates/update_installer.h"

#include <QDir>

namespace brismal {

// Windows PowerShell's place is taken by Debian's Python running a helper that speaks the same
// hand-off.
DesktopInstallerHelper desktopInstallerHelper(const QString& installFolder) {
    const QDir folder(installFolder);
    const QString script = QStringLiteral("install.py");
    return {
        .scriptName = script,
        .asset = QStringLiteral(":/brismal/assets/updates/install.py"),
        .executable = QStringLiteral("/usr/bin/python3"),
        .arguments = {folder.filePath(script), QStringLiteral("-Config"),
                      folder.filePath(QStringLiteral("install.json"))},
    };
}

} // namespace brismal
