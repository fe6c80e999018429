/*
 * Builds the command line that runs the install script with Windows PowerShell, and supplies the
 * short-name lookup that powerShellFileArgument calls when the folder's path holds brackets.
 */
#include "brismal/updates/update_installer.h"

#include <QDir>

#include <windows.h>

#include <string>

namespace brismal {
namespace {

// The 8.3 form of an existing path; none where the volume keeps no short names.
std::optional<QString> shortPathOf(const QString& path) {
    const std::wstring wide = path.toStdWString();
    // With no buffer the call returns the size needed, the closing null included: 12 for
    // C:\PROGRA~1, which has 11 characters. Zero means failure, for instance because the path does
    // not exist.
    const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (needed == 0)
        return std::nullopt;
    std::wstring shortPath(needed, L'\0');
    const DWORD written = GetShortPathNameW(wide.c_str(), shortPath.data(), needed);
    // On success the count leaves out the null, so it is below the size asked for (11 against 12).
    // A count that is not below it means the name grew between the two calls and the buffer does
    // not hold it.
    if (written == 0 || written >= needed)
        return std::nullopt;
    shortPath.resize(written);
    return QString::fromStdWString(shortPath);
}

} // namespace

// The folder should exist before this is called, or the short-name lookup fails and a path with
// brackets is passed as it is. Only the script's path goes through that lookup; the -Config path
// keeps its long form.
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
                      QStringLiteral("-File"),
                      powerShellFileArgument(installFolder, script, shortPathOf),
                      QStringLiteral("-Config"),
                      QDir::toNativeSeparators(folder.filePath(QStringLiteral("install.json")))},
    };
}

} // namespace brismal
