#include "brismal/app_main.h"

#include "brismal/runtime/desktop_runtime.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/codex_companion_app.h"
#include "brismal/screens/home_page.h"
#include "brismal/screens/window_edges.h"
#include "brismal/shell/qt_tray_plugin.h"
#include "brismal/shell/qt_window_plugin.h"
#include "brismal/shell/startup_registration.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QLoggingCategory>
#include <QWidget>

namespace brismal {

namespace {
Q_LOGGING_CATEGORY(mainLog, "pelvaro.app.main")

constexpr QSize minimumWindowSize{400, 440};

// A registration that an acceptance run with an unusable home refuses: it must not fall back to
// the user's own.
class RefusedStartup final : public PluginStartup {
public:
    explicit RefusedStartup(std::exception_ptr failure)
        : m_failure(std::move(failure)) {}

    void setup(std::string, std::string, std::vector<std::string>) override {}
    QCoro::Task<bool> isEnabled() override {
        std::rethrow_exception(m_failure);
        co_return false;
    }
    QCoro::Task<bool> enable() override {
        std::rethrow_exception(m_failure);
        co_return false;
    }
    QCoro::Task<bool> disable() override {
        std::rethrow_exception(m_failure);
        co_return false;
    }

private:
    std::exception_ptr m_failure;
};

// Where the shell keeps its preferences and registers the program at sign-in: the user's own
// places, or, for an acceptance run, places inside its home only, so that trying the program out
// neither changes the user's settings nor starts the acceptance build at sign-in.
struct ShellPlaces {
    std::optional<CredentialStoreOptions> preferences;
    std::unique_ptr<PluginStartup> startup;
    std::exception_ptr failure;
};

ShellPlaces shellPlaces() {
    std::optional<QString> acceptance;
    try {
        acceptance = DesktopRuntime::acceptanceHome();
    } catch (const DesktopRuntimeException&) {
        const std::exception_ptr failure = std::current_exception();
        return {.preferences = std::nullopt,
                .startup = std::make_unique<RefusedStartup>(failure),
                .failure = failure};
    }
    if (!acceptance)
        return {.preferences = CredentialStoreOptions{},
                .startup = makeSystemStartup(),
                .failure = nullptr};
    const QDir home(*acceptance);
    return {.preferences = CredentialStoreOptions{.folder = home.filePath(QStringLiteral("shell")),
                                                  .fileName = QStringLiteral("preferences.bin")},
            .startup = makeAutostartEntry(home.filePath(QStringLiteral("autostart"))),
            .failure = nullptr};
}

QCoro::Task<ShellPreferences> loadPreferences(const ShellPlaces& places) {
    if (!places.preferences) {
        platform::logFailure(mainLog, "placing the shell preferences", places.failure);
        co_return ShellPreferences::unsaved(places.failure);
    }
    auto loading = platform::outcomeOf<ShellPreferences>(
        [options = *places.preferences] { return ShellPreferences::load(options); });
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
    // Without the system's frame its borders would not resize the window.
    WindowEdges::install(window);

    ShellPlaces places = shellPlaces();
    auto loading = loadPreferences(places);
    ShellPreferences preferences = co_await std::move(loading);
    auto shell =
        CompanionShell::create(std::move(preferences), CompanionShell::shouldStartHidden(arguments),
                               {.window = std::make_unique<QtPluginWindow>(host),
                                .tray = std::make_unique<QtPluginTray>(),
                                .startup = std::move(places.startup)});
    // Named: g++ 12 takes the defaulted temporary's optional members for uninitialised.
    CompanionControllerOptions controllerOptions{};
    DesktopRuntime::applyAcceptanceCodexLimits(controllerOptions.runtime.codex);
    auto* app = new CodexCompanionApp(shell, std::move(controllerOptions));
    host.attachContent(app);
    app->homePage().start();
}

} // namespace brismal
