#pragma once

#include "brismal/runtime/companion_controller.h"
#include "brismal/runtime/shell_preferences.h"
#include "brismal/shell/shell_plugins.h"
#include "platform/async/completion.h"
#include "platform/async/shared_task.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brismal {

// The shell's state is not what it must be (a launch-at-startup registration that did not take).
class ShellStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ShellPlugins {
    std::unique_ptr<PluginWindow> window;
    std::unique_ptr<PluginTray> tray;
    std::unique_ptr<PluginStartup> startup;
};

// The resolved path of the running program.
QString defaultExecutablePath();

// The desktop shell around the main window: the tray icon and its menu, close to tray, launch at
// startup (kept in step with the preference and checked), and the one way to quit. Lives on the
// loop in the shared_ptr `create` gives; its coroutines hold it while they run.
class CompanionShell : public std::enable_shared_from_this<CompanionShell> {
public:
    // The name the registration and the tray go by.
    static constexpr std::string_view registrationName = "Pelvaro";
    static constexpr std::string_view hiddenArgument = "--hidden";

    static std::shared_ptr<CompanionShell>
    create(ShellPreferences preferences, bool startHidden, ShellPlugins plugins,
           std::function<QString()> executablePath = defaultExecutablePath);

    // True when one argument is exactly "--hidden".
    static bool shouldStartHidden(const std::vector<std::string>& arguments);

    // Only the first call acts: listens to the window and the tray, sets the tray up, prevents
    // closing, hides a hidden start and synchronises the startup registration. Never fails: a
    // failing step ends the set-up there, and a hidden start is then shown.
    QCoro::Task<void> attach(std::shared_ptr<CompanionController> controller);
    QCoro::Task<void> showMainWindow();
    QCoro::Task<void> handleTrayMenuItemClick(std::string key);
    // The window's close request (closing is prevented); handled without waiting.
    void onWindowClose();
    // Hides the window when close to tray is on, else quits.
    QCoro::Task<void> handleWindowClose();
    // Once: prepares for termination, then lets the window close and destroys it, even when the
    // preparation failed. The same future for every call.
    platform::Future<void> quit();
    // Once: shuts the controller down, removes the tray icon and stops listening; each step runs
    // even when one before failed, the first failure is passed on.
    platform::Future<void> prepareForTermination();
    // Makes the registration match `launchAtStartup`; fails with ShellStateError
    // "开机自启动注册未生效" when the change did not take, or with the system's own failure.
    QCoro::Task<void> syncStartupRegistration();
    // Sets and saves the preference once the registration followed it; on failure the old value
    // is set and saved again and the failure passed on.
    QCoro::Task<void> setLaunchAtStartup(bool value);
    // Sets the preference and saves it; a failing save is passed on, the new value kept.
    QCoro::Task<void> setCloseToTray(bool value);
    // The program's path in double quotes.
    std::string startupAppPath() const;

    const ShellPreferences& preferences() const { return m_preferences; }
    bool startHidden() const { return m_startHidden; }

    struct PrivateTag {};
    CompanionShell(PrivateTag, ShellPreferences preferences, bool startHidden, ShellPlugins plugins,
                   std::function<QString()> executablePath);

private:
    QCoro::Task<void> setUp();
    QCoro::Task<void> runQuit();
    QCoro::Task<void> runPreparation();
    void onTrayEvent(const TrayEvent& event);
    void onWindowEvent(WindowEvent event);

    ShellPreferences m_preferences;
    bool m_startHidden;
    ShellPlugins m_plugins;
    std::function<QString()> m_executablePath;
    std::vector<TrayMenuItem> m_menu;
    std::shared_ptr<CompanionController> m_controller;
    bool m_attached = false;
    platform::Memo<void> m_termination;
    platform::Memo<void> m_quit;
};

} // namespace brismal
