#pragma once

#include "brismal/screens/update_dialog.h"
#include "brismal/shell/companion_shell.h"
#include "brismal/updates/desktop_updates.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace brismal {

class SettingsSwitch;

// What the settings dialog reads and changes of the companion shell.
struct SettingsShell {
    std::function<bool()> launchAtStartup;
    std::function<bool()> closeToTray;
    // Fails when the registration did not take effect; the shell has put the old value back.
    std::function<QCoro::Task<void>(bool)> setLaunchAtStartup;
    // Fails when the preference could not be saved.
    std::function<QCoro::Task<void>(bool)> setCloseToTray;
    QuitAction quit;
};

// The shell's quit, for the update dialog.
QuitAction quitActionOf(std::shared_ptr<CompanionShell> shell);

// The settings dialog's view of the companion shell.
SettingsShell settingsShellOf(std::shared_ptr<CompanionShell> shell);

// The settings dialog: launch at startup, close to tray, and the running version with the way
// to the update dialog. A switch whose change does not take hold goes back and says so.
class SettingsDialog : public QDialog {
public:
    SettingsDialog(SettingsShell shell, std::shared_ptr<DesktopUpdates> updates,
                   QWidget* parent = nullptr);
    ~SettingsDialog() override;

private:
    void refreshVersion();
    void switchLaunchAtStartup(bool on);
    void switchCloseToTray(bool on);
    void openUpdates();
    static QCoro::Task<void> applyLaunchAtStartup(QPointer<SettingsDialog> dialog,
                                                  SettingsShell shell, bool on);
    static QCoro::Task<void> applyCloseToTray(QPointer<SettingsDialog> dialog, SettingsShell shell,
                                              bool on);

    SettingsShell m_shell;
    std::shared_ptr<DesktopUpdates> m_updates;
    std::uint64_t m_ticket = 0;

    SettingsSwitch* m_launch;
    SettingsSwitch* m_closeToTray;
    QLabel* m_launchError;
    QLabel* m_closeError;
    QLabel* m_version;
    QLabel* m_message;
    QPushButton* m_updatesButton;
};

// Shows the settings dialog over `context`'s window, modally and without a loop of its own; the
// future completes when it closes.
platform::Future<void> showSettingsDialog(QWidget* context, SettingsShell shell,
                                          std::shared_ptr<DesktopUpdates> updates);

} // namespace brismal
