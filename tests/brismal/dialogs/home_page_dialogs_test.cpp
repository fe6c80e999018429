// The home page's ways into the dialogs, over a real shell and controller: the title bar's
// "设置" and "设备", the update notice, and what the settings dialog does through the shell.
#include "brismal/screens/home_page.h"

#include "brismal/runtime/desktop_texts.h"
#include "platform/text.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/update_fixture.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

using brismal::CompanionHomePage;
using brismal::CompanionShell;
using testing_support::await;
using testing_support::spinUntil;
namespace texts = brismal::desktop_texts;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Completes each call at once without effect and drops the listener it is given, so no window
// event reaches the shell during these tests.
class QuietWindow : public brismal::PluginWindow {
public:
    QCoro::Task<void> show() override { co_return; }
    QCoro::Task<void> hide() override { co_return; }
    QCoro::Task<void> focus() override { co_return; }
    QCoro::Task<void> destroy() override { co_return; }
    QCoro::Task<void> setPreventClose(bool) override { co_return; }
    void addListener(Listener) override {}
    void removeListeners() override {}
};

// Accepts the icon, tip and menu without keeping them. The shell can set up its tray as usual, but
// no tray click can come back to it.
class QuietTray : public brismal::PluginTray {
public:
    QCoro::Task<void> setIcon() override { co_return; }
    QCoro::Task<void> setToolTip(std::string) override { co_return; }
    QCoro::Task<void> setContextMenu(std::vector<brismal::TrayMenuItem>) override { co_return; }
    QCoro::Task<void> popUpContextMenu() override { co_return; }
    QCoro::Task<void> destroy() override { co_return; }
    void addListener(Listener) override {}
    void removeListeners() override {}
};

// A registration the system refuses to change.
class RefusingStartup : public brismal::PluginStartup {
public:
    void setup(std::string, std::string, std::vector<std::string>) override {}
    // Stays false whatever was asked before. enable() answers false too, so an attempt to switch
    // the registration on fails both by its own result and by a later look at the state.
    QCoro::Task<bool> isEnabled() override { co_return false; }
    QCoro::Task<bool> enable() override { co_return false; }
    QCoro::Task<bool> disable() override { co_return true; }
};

// Joins a real shell, controller and page to fakes at the edges. The fakes are chosen so that both
// preference changes fail: saving throws, and the startup registration refuses.
class HomePageDialogsTest : public brismal_tests::DesktopRuntimeFixture {
protected:
    void SetUp() override {
        // runtimeOptions() and m_dir, both used below, belong to the base fixture, so its set-up
        // goes first.
        DesktopRuntimeFixture::SetUp();
        // A store that cannot be written: every save of a preference fails.
        auto preferences = brismal::ShellPreferences::unsaved(
            std::make_exception_ptr(std::runtime_error("the store cannot be written")));
        // Agrees with RefusingStartup::isEnabled(), so the dialog's launch switch starts off and
        // the test can try to turn it on.
        preferences.setLaunchAtStartup(false);
        // The shell takes ownership of the three fakes; the fixture keeps no pointer to them and
        // sees their effect only through the shell and the page.
        shell = CompanionShell::create(std::move(preferences), false,
                                       {.window = std::make_unique<QuietWindow>(),
                                        .tray = std::make_unique<QuietTray>(),
                                        .startup = std::make_unique<RefusingStartup>()});
        brismal::DesktopUpdatesOptions updates;
        // Endpoints, file host, port and trusted certificate all come from the same local service,
        // so both the check and a download are answered by it.
        updates.client = {.endpoints = service.endpoints(),
                          .files = {.host = testing_update_service::UpdateServiceStandIn::host(),
                                    .port = service.port()},
                          .tls = brismal_tests::updateTls().trusting()};
        updates.updatesFolder = m_dir.filePath(QStringLiteral("updates"));
        page = std::make_unique<CompanionHomePage>(
            shell, brismal::CompanionControllerOptions{.runtime = runtimeOptions()}, updates);
        page->resize(440, 480);
        page->show();
        page->start();
    }
    void TearDown() override {
        // The controller is reached through the page, so shutdown has to begin while the page
        // exists. Its result is held apart and awaited after the page is destroyed, but before the
        // base fixture takes down what the runtime uses.
        auto* controller = page->controller();
        auto stopping = controller->shutdown();
        page.reset();
        await(stopping);
        DesktopRuntimeFixture::TearDown();
    }

    // The title bar's buttons share one object name, so the visible label tells them apart.
    // ADD_FAILURE is used because an ASSERT macro cannot stand in a function that returns a value.
    QPushButton* titleBarButton(std::string_view label) const {
        for (auto* button : page->findChildren<QPushButton*>(u"titleBarButton"_s))
            if (button->text() == platform::toQString(label))
                return button;
        ADD_FAILURE() << "no title bar button " << label;
        return nullptr;
    }
    QDialog* dialogNamed(const QString& name) const { return page->findChild<QDialog*>(name); }

    // Built with the fixture object, so it already has a port when SetUp() asks for it, and
    // destroyed after the shell and page declared below it.
    testing_update_service::UpdateServiceStandIn service{brismal_tests::updateTls().server(true)};
    std::shared_ptr<CompanionShell> shell;
    std::unique_ptr<CompanionHomePage> page;
};

} // namespace

TEST_F(HomePageDialogsTest, TheNoticeUnderTheTitleBarLeadsToTheUpdateDialog) {
    auto* link = page->findChild<QPushButton*>(u"update-notice-link"_s);
    ASSERT_NE(link, nullptr);
    // The link appears only once the check begun by start() has found a release. By then the
    // release is known, so the dialog can be read right after the click without another wait.
    ASSERT_TRUE(spinUntil([&] { return link->isVisible(); }));
    link->click();
    QDialog* dialog = dialogNamed(u"update-dialog"_s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(u"update-release"_s)->text(), u"Pelvaro 2.2.0"_s);
}

TEST_F(HomePageDialogsTest, TheTitleBarOpensTheDeviceDialog) {
    // Waits for the connection with a longer limit than the default, because the whole runtime has
    // to start first.
    ASSERT_TRUE(spinUntil([&] { return page->controller()->online(); }, 20s));
    titleBarButton(texts::devicesAction)->click();
    QDialog* dialog = dialogNamed(u"devices-dialog"_s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(u"devices-count"_s)->text(), u"已配对设备（0）"_s);
}

TEST_F(HomePageDialogsTest, SettingsChangesThatTheShellCannotKeepAreTakenBack) {
    titleBarButton(texts::settingsAction)->click();
    QDialog* dialog = dialogNamed(u"settings-dialog"_s);
    ASSERT_NE(dialog, nullptr);
    auto* tray = dialog->findChild<QAbstractButton*>(u"pref-close-to-tray"_s);
    auto* launch = dialog->findChild<QAbstractButton*>(u"pref-launch-at-startup"_s);
    // SetUp() sets only the launch preference; close to tray is on here because the unsaved
    // preferences start that way.
    EXPECT_TRUE(tray->isChecked());
    EXPECT_FALSE(launch->isChecked());

    tray->click();
    auto* trayError = dialog->findChild<QLabel*>(u"settings-close-error"_s);
    // isVisibleTo() asks whether the label would show with its dialog, so the answer does not
    // depend on the dialog being on screen.
    ASSERT_TRUE(spinUntil([&] { return trayError->isVisibleTo(dialog); }));
    EXPECT_EQ(trayError->text(), platform::toQString(texts::closeToTrayFailed));
    EXPECT_TRUE(tray->isChecked());
    // The switch and the shell are checked separately: a switch that merely jumps back while the
    // shell keeps the new value would fail here.
    EXPECT_TRUE(shell->preferences().closeToTray());

    launch->click();
    auto* launchError = dialog->findChild<QLabel*>(u"settings-launch-error"_s);
    ASSERT_TRUE(spinUntil([&] { return launchError->isVisibleTo(dialog); }));
    EXPECT_EQ(launchError->text(), platform::toQString(texts::launchAtStartupFailed));
    EXPECT_FALSE(launch->isChecked());
    EXPECT_FALSE(shell->preferences().launchAtStartup());
}
