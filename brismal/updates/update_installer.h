#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace brismal {

// What the install helper reports in its "phase" file.
enum class DesktopInstallerPhase { verifying, extracting, waiting };

enum class DesktopInstallerFailure { timeout, helperFailed, helperExited, launch };

std::string_view desktopInstallerFailureName(DesktopInstallerFailure failure);

// "Desktop installer preparation failed: " and the failure's name.
class DesktopInstallerException : public std::runtime_error {
public:
    explicit DesktopInstallerException(DesktopInstallerFailure failure);
    DesktopInstallerFailure failure() const { return m_failure; }

private:
    DesktopInstallerFailure m_failure;
};

struct DesktopInstallerOptions {
    // From the start of the helper until it is ready.
    std::chrono::milliseconds budget = std::chrono::seconds(60);
    // Between two looks at the helper's status files.
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100);
};

// How the install helper is run: the script's name in the install folder, the program's asset
// it is copied from, and the command line that runs it.
struct DesktopInstallerHelper {
    QString scriptName;
    QString asset;
    QString executable;
    QStringList arguments;
};

// The helper of this platform for the install folder's script and hand-off file: Windows
// PowerShell (under SystemRoot, else C:\Windows) running "install.ps1"; elsewhere Python
// running the stand-in "install.py", which speaks the same hand-off.
DesktopInstallerHelper desktopInstallerHelper(const QString& installFolder);

// The path of `script` in `folder` as Windows PowerShell's -File takes it (native separators).
// PowerShell reads that argument as a wildcard pattern, so a folder whose path holds "[" or "]"
// is named by its short form, `shortForm` of the existing folder (its 8.3 name, which cannot
// hold them); without one the path stays as it is.
QString
powerShellFileArgument(const QString& folder, const QString& script,
                       const std::function<std::optional<QString>(const QString&)>& shortForm);

// Starts the helper in `installFolder` and follows its status files until it reports "ready"
// while still running; each new phase goes to `onPhase`. On success the helper is left running
// on its own, to outlive this program. Fails with DesktopInstallerException (`helperFailed` for a
// "failed" file, `helperExited` when the helper ended, `timeout` past the budget, `launch` when
// it would not start), after writing "cancelled" into the folder.
QCoro::Task<void> prepareDesktopInstaller(QStringList arguments, QString executable,
                                          std::function<void(DesktopInstallerPhase)> onPhase,
                                          QString installFolder,
                                          DesktopInstallerOptions options = {});

} // namespace brismal
