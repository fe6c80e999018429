#include "brismal/app_main.h"

#include "brismal/screens/app_theme.h"
#include "brismal/screens/codex_companion_app.h"
#include "brismal/screens/home_page.h"
#include "brismal/shell/qt_tray_plugin.h"
#include "brismal/shell/qt_window_plugin.h"
#include "brismal/shell/startup_registration.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QLoggingCategory>
#include <QWidget>

namespace brismal {

namespace {
Q_LOGGING_CATEGORY(mainLog, "pelvaro.app.main")

constexpr QSize minimumWindowSize{400, 440};

QCoro::Task<ShellPreferences> loadPreferences() {
    auto loading = platform::outcomeOf<ShellPreferences>([] { return ShellPreferences::load(); });
    platform::Outcome<ShellPreferences> loaded = co_await std::move(loading);
    if (!loaded.failure)
        co_return std::move(*loaded.value);
    platform::logFailure(mainLog, "reading the shell preferences", loaded.failure);
    co_return ShellPreferences::unsaved(loaded.failure);
}
} // namespace

QCoro::Task<void> runApplication(AppHost& host, std::vector<std::string> arguments) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        applyLineTheme(*application);
        QApplication::setWindowIcon(QIcon(defaultTrayIconPath()));
    }
    QWidget& window = host.window();
    window.setWindowFlag(Qt::FramelessWindowHint, true);
    window.setMinimumSize(minimumWindowSize);

    ShellPreferences preferences = co_await loadPreferences();
    auto shell =
        CompanionShell::create(std::move(preferences), CompanionShell::shouldStartHidden(arguments),
                               {.window = std::make_unique<QtPluginWindow>(host),
                                .tray = std::make_unique<QtPluginTray>(),
                                .startup = makeSystemStartup()});
    // Named: g++ 12 takes the defaulted temporary's optional members for uninitialised.
    CompanionControllerOptions controllerOptions{};
    auto* app = new CodexCompanionApp(shell, std::move(controllerOptions));
    host.attachContent(app);
    app->homePage().start();
}

} // namespace brismal
