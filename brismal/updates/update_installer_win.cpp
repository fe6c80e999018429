#include "brismal/updates/update_installer.h"

#include <QDir>

namespace brismal {

DesktopInstallerHelper desktopInstallerHelper(const QString& installFolder) {
    QString systemRoot = qEnvironmentVariable("SystemRoot");
    if (systemRoot.isEmpty())
        systemRoot = QStringLiteral("C:\\Windows");
    const QDir folder(installFolder);
    const QString script = QStringLiteral("install.ps1");
    return {
        .scriptName = script,
        .asset = QStringLiteral(":/brismal/assets/updates/install.ps1"),
        .executable = QDir::toNativeSeparators(
            QDir(systemRoot)
                .filePath(QStringLiteral("System32/WindowsPowerShell/v1.0/powershell.exe"))),
        .arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                      QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"),
                      QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                      QStringLiteral("-File"), QDir::toNativeSeparators(folder.filePath(script)),
                      QStringLiteral("-Config"),
                      QDir::toNativeSeparators(folder.filePath(QStringLiteral("install.json")))},
    };
}

} // namespace brismal
