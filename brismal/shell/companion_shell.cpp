/*
 * Connects the tray icon, the main window and the start at login to one controller for the life of
 * the program. Attaching registers the listeners and runs the set-up; after that, tray and window
 * events start detached coroutines whose failures go to the log. Closing the window either hides
 * it or quits, depending on a preference, and the tray menu leads to the same quit. Quitting first
 * shuts down the controller and removes the tray icon, then destroys the window.
 */
#include "brismal/shell/companion_shell.h"

#include "brismal/runtime/desktop_texts.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>

namespace brismal {

namespace {
Q_LOGGING_CATEGORY(shellLog, "pelvaro.app.companion_shell")

constexpr std::string_view showKey = "show";
constexpr std::string_view quitKey = "quit";

// The order matters: a click arrives as an index into this list, so show is 0, the separator 1 and
// quit 2.
std::vector<TrayMenuItem> trayMenu() {
    return {{.key = std::string(showKey), .label = std::string(desktop_texts::trayShow)},
            {.key = {}, .label = {}, .separator = true},
            {.key = std::string(quitKey), .label = std::string(desktop_texts::trayQuit)}};
}
} // namespace

QString defaultExecutablePath() {
    const QString path = QCoreApplication::applicationFilePath();
    // Links are resolved so that the real program file is named. The result is empty when the file
    // does not exist, and the unresolved path is used then.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return QDir::toNativeSeparators(resolved.isEmpty() ? path : resolved);
}

// The shell has to be owned by a shared_ptr, because its methods call shared_from_this().
// Constructing it touches no plugin; that begins with attach().
std::shared_ptr<CompanionShell> CompanionShell::create(ShellPreferences preferences,
                                                       bool startHidden, ShellPlugins plugins,
                                                       std::function<QString()> executablePath) {
    return std::make_shared<CompanionShell>(PrivateTag{}, std::move(preferences), startHidden,
                                            std::move(plugins), std::move(executablePath));
}

CompanionShell::CompanionShell(PrivateTag, ShellPreferences preferences, bool startHidden,
                               ShellPlugins plugins, std::function<QString()> executablePath)
    : m_preferences(std::move(preferences))
    , m_startHidden(startHidden)
    , m_plugins(std::move(plugins))
    , m_executablePath(std::move(executablePath)) {}

// Matches the whole argument at any position. syncStartupRegistration registers the program with
// this same argument, so a start at login comes up hidden.
bool CompanionShell::shouldStartHidden(const std::vector<std::string>& arguments) {
    return std::ranges::find(arguments, hiddenArgument) != arguments.end();
}

QCoro::Task<void> CompanionShell::attach(std::shared_ptr<CompanionController> controller) {
    if (m_attached)
        co_return;
    auto guard = shared_from_this();
    // Set before the first co_await, so a second call made while the set-up is still waiting
    // returns at once. The controller passed to that call is not taken.
    m_attached = true;
    m_controller = std::move(controller);
    // The listeners hold the shell weakly: being registered does not keep it alive, and an event
    // that arrives after its end is dropped.
    std::weak_ptr<CompanionShell> weak = weak_from_this();
    m_plugins.window->addListener([weak](WindowEvent event) {
        if (auto self = weak.lock())
            self->onWindowEvent(event);
    });
    m_plugins.tray->addListener([weak](const TrayEvent& event) {
        if (auto self = weak.lock())
            self->onTrayEvent(event);
    });
    // A set-up failure is logged and not passed on, so attaching completes even without a tray or
    // a startup registration.
    auto settingUp = platform::failureOf([this] { return setUp(); });
    const platform::Failure failure = co_await std::move(settingUp);
    if (!failure)
        co_return;
    platform::logFailure(shellLog, "the shell's set-up", failure.error);
    // Without a working tray a hidden program could not be reached at all.
    if (m_startHidden) {
        auto showing = platform::failureOf([this] { return m_plugins.window->show(); });
        co_await std::move(showing);
    }
}

// The first step that throws skips the rest. The startup registration comes last, so its failure
// leaves the tray, the menu and the close handling in place.
QCoro::Task<void> CompanionShell::setUp() {
    co_await m_plugins.tray->setIcon();
    co_await m_plugins.tray->setToolTip(std::string(desktop_texts::trayToolTip));
    // Kept as a member because onTrayEvent looks up clicked items in it.
    m_menu = trayMenu();
    co_await m_plugins.tray->setContextMenu(m_menu);
    co_await m_plugins.window->setPreventClose(true);
    if (m_startHidden)
        co_await m_plugins.window->hide();
    co_await syncStartupRegistration();
}

void CompanionShell::onTrayEvent(const TrayEvent& event) {
    switch (event.kind) {
    case TrayEvent::Kind::leftButtonDown:
        platform::detach(showMainWindow(), shellLog, "showing the window");
        return;
    case TrayEvent::Kind::rightButtonDown:
        platform::detach(m_plugins.tray->popUpContextMenu(), shellLog, "the tray menu");
        return;
    case TrayEvent::Kind::menuItemClick:
        // With three entries, indexes 0 to 2 pass. The separator passes too, but its empty key
        // matches no action.
        if (event.itemId >= 0 && event.itemId < static_cast<int>(m_menu.size()))
            platform::detach(handleTrayMenuItemClick(m_menu[event.itemId].key), shellLog,
                             "a tray menu item");
        return;
    // The press has already been acted on, so the release does nothing.
    case TrayEvent::Kind::leftButtonUp:
    case TrayEvent::Kind::rightButtonUp:
        return;
    }
}

void CompanionShell::onWindowEvent(WindowEvent event) {
    if (event == WindowEvent::closeRequested)
        onWindowClose();
}

// The key is taken by value because the coroutine may still be suspended after the caller's string
// is gone.
QCoro::Task<void> CompanionShell::handleTrayMenuItemClick(std::string key) {
    auto guard = shared_from_this();
    if (key == showKey)
        co_await showMainWindow();
    else if (key == quitKey)
        co_await quit();
}

QCoro::Task<void> CompanionShell::showMainWindow() {
    // Lives in the coroutine frame, so the shell and its plugins outlast each wait even if the
    // last outside owner lets go. The guards in the other coroutines do the same.
    auto guard = shared_from_this();
    co_await m_plugins.window->show();
    co_await m_plugins.window->focus();
}

void CompanionShell::onWindowClose() {
    platform::detach(handleWindowClose(), shellLog, "closing the window");
}

QCoro::Task<void> CompanionShell::handleWindowClose() {
    auto guard = shared_from_this();
    // Read at each close, so a changed preference applies to the next one. The window is still
    // there to hide because setUp() turned on close prevention.
    if (m_preferences.closeToTray())
        co_await m_plugins.window->hide();
    else
        co_await quit();
}

platform::Future<void> CompanionShell::quit() {
    return m_quit.run([self = shared_from_this()] { return self->runQuit(); });
}

// A failure while preparing is logged and goes no further. One from lifting the close prevention
// is kept until the window has been destroyed, and only then rethrown.
QCoro::Task<void> CompanionShell::runQuit() {
    auto guard = shared_from_this();
    auto preparing = platform::failureOf([this] { return prepareForTermination(); });
    const platform::Failure prepared = co_await std::move(preparing);
    if (prepared)
        platform::logFailure(shellLog, "preparing for termination", prepared.error);
    // Whatever failed above, the program ends.
    platform::Failures failures;
    auto allowing =
        platform::failureOf([this] { return m_plugins.window->setPreventClose(false); });
    failures.keep(co_await std::move(allowing));
    co_await m_plugins.window->destroy();
    failures.rethrow();
}

platform::Future<void> CompanionShell::prepareForTermination() {
    return m_termination.run([self = shared_from_this()] { return self->runPreparation(); });
}

// Each step runs even if an earlier one failed; the failures are collected and rethrown at the
// end.
QCoro::Task<void> CompanionShell::runPreparation() {
    auto guard = shared_from_this();
    platform::Failures failures;
    // Taken out of the member before the first wait, so a later pass finds null and cannot shut
    // the controller down twice. It is also null if attach() never ran, and only the tray and
    // window steps remain.
    if (auto controller = std::exchange(m_controller, nullptr)) {
        auto stopping = platform::failureOf([controller] { return controller->shutdown(); });
        failures.keep(co_await std::move(stopping));
        // Comes after shutdown() has finished, whether or not that succeeded.
        controller->dispose();
    }
    m_plugins.tray->removeListeners();
    auto removing = platform::failureOf([this] { return m_plugins.tray->destroy(); });
    failures.keep(co_await std::move(removing));
    m_plugins.window->removeListeners();
    failures.rethrow();
}

// The quotes keep a path such as C:\Program Files\x.exe together as one argument. The autostart
// entry strips this outer pair before applying its own quoting.
std::string CompanionShell::startupAppPath() const {
    return "\"" + m_executablePath().toStdString() + "\"";
}

QCoro::Task<void> CompanionShell::syncStartupRegistration() {
    auto guard = shared_from_this();
    PluginStartup& startup = *m_plugins.startup;
    // Has to come before isEnabled(): the autostart entry compares the stored command with the one
    // given here. An entry with an outdated path therefore counts as not enabled and is written
    // again.
    startup.setup(std::string(registrationName), startupAppPath(), {std::string(hiddenArgument)});
    const bool wanted = m_preferences.launchAtStartup();
    if (co_await startup.isEnabled() == wanted)
        co_return;
    const bool changed = wanted ? co_await startup.enable() : co_await startup.disable();
    // A reported success is not enough; the state is read back and must match the wish, or the
    // error below is thrown.
    if (changed && co_await startup.isEnabled() == wanted)
        co_return;
    throw ShellStateError(std::string(desktop_texts::startupNotEffective));
}

QCoro::Task<void> CompanionShell::setLaunchAtStartup(bool value) {
    auto guard = shared_from_this();
    const bool old = m_preferences.launchAtStartup();
    // Set before syncing, because syncStartupRegistration reads the wanted state from the
    // preferences.
    m_preferences.setLaunchAtStartup(value);
    // The exception is captured as a value because co_await is not allowed inside a catch block,
    // and restoring the old value below has to wait for a save.
    auto applying = platform::failureOf([this]() -> QCoro::Task<void> {
        co_await syncStartupRegistration();
        co_await m_preferences.save();
    });
    const platform::Failure failure = co_await std::move(applying);
    if (!failure)
        co_return;
    m_preferences.setLaunchAtStartup(old);
    co_await m_preferences.save();
    std::rethrow_exception(failure.error);
}

QCoro::Task<void> CompanionShell::setCloseToTray(bool value) {
    auto guard = shared_from_this();
    // Takes effect in memory at once, before the save has finished.
    m_preferences.setCloseToTray(value);
    co_await m_preferences.save();
}

} // namespace brismal
