/*
 * Drives the settings dialog against a fake shell, which holds the two preferences in plain
 * fields, and a real DesktopUpdates that talks to a local update service. A click on a switch runs
 * one of the fake's setters, which notes the request, waits briefly, then succeeds or throws. The
 * tests therefore look twice: right after the click, when the switch has already moved, and after
 * the setter has ended, when it stays or flips back. Starting values are put in the fake before
 * open(), because the dialog takes its switches from them. The last test follows the version
 * button into the update dialog.
 */
#include "brismal/screens/settings_dialog.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/settings_dialog_switch.h"
#include "platform/text.h"
#include "tests/brismal/update_fixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

using brismal::DesktopUpdates;
using brismal::SettingsDialog;
using brismal::SettingsShell;
using testing_support::await;
using testing_support::spinUntil;
namespace texts = brismal::desktop_texts;
using platform::toQString;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// A shell whose two preferences live here and whose setters fail when told to.
struct FakeShell {
    bool launchAtStartup = true;
    bool closeToTray = true;
    bool refuseLaunch = false;
    bool refuseSave = false;
    // Requests in the order they arrive, noted before a setter can throw, so a value that is taken
    // back shows up as a further entry.
    std::vector<bool> launchCalls;
    std::vector<bool> closeCalls;
    int quits = 0;

    SettingsShell shell() {
        // The functions capture this object, so it must outlive the dialog that calls them; the
        // fixture's destructor deletes the dialog first.
        return {
            .launchAtStartup = [this] { return launchAtStartup; },
            .closeToTray = [this] { return closeToTray; },
            .setLaunchAtStartup = [this](bool on) -> QCoro::Task<void> {
                launchCalls.push_back(on);
                // Leaves a gap between the click and its outcome, in which a test can see the
                // switch already moved.
                co_await platform::sleepFor(20ms);
                if (refuseLaunch)
                    throw std::runtime_error("开机自启动注册未生效");
                // Reached only when the registration was not refused, so after a failure the old
                // value still stands and nothing has to be undone.
                launchAtStartup = on;
            },
            .setCloseToTray = [this](bool on) -> QCoro::Task<void> {
                closeCalls.push_back(on);
                closeToTray = on; // as the shell does, before it saves
                co_await platform::sleepFor(20ms);
                // Throws after the value has changed, so the dialog must call again to restore it.
                // That second call throws as well while refuseSave is set, but by then closeToTray
                // is back to its old value.
                if (refuseSave)
                    throw std::runtime_error("the store cannot be written");
            },
            .quit =
                [this] {
                    ++quits;
                    return platform::completedFuture();
                },
        };
    }
};

class SettingsDialogTest : public ::testing::Test {
protected:
    SettingsDialogTest() {
        brismal::DesktopUpdatesOptions options;
        options.client = {.endpoints = service.endpoints(),
                          .files = {.host = testing_update_service::UpdateServiceStandIn::host(),
                                    .port = service.port()},
                          .tls = brismal_tests::updateTls().trusting()};
        options.updatesFolder = m_dir.filePath(QStringLiteral("updates"));
        updates = DesktopUpdates::create(options);
    }
    // The dialog uses both the updates and the fake's functions, so it goes first. Deleting is
    // harmless when a test never opened one, as the pointer starts null.
    ~SettingsDialogTest() override {
        delete dialog;
        updates->dispose();
    }

    SettingsDialog* open() {
        // Has no parent, so the fixture owns it. Call this once per test, since the destructor
        // deletes only the dialog last stored.
        dialog = new SettingsDialog(fake.shell(), updates);
        dialog->show();
        return dialog;
    }

    template <typename W> W* part(const char* name) {
        auto* found = dialog->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QAbstractButton* launchSwitch() { return part<QAbstractButton>("pref-launch-at-startup"); }
    QAbstractButton* traySwitch() { return part<QAbstractButton>("pref-close-to-tray"); }
    // Gives an empty string for a hidden label as well as for a blank one, so comparing with an
    // empty text means that the user sees no message.
    QString shown(const char* name) {
        auto* label = part<QLabel>(name);
        return label->isVisibleTo(dialog) ? label->text() : QString();
    }

    testing_update_service::UpdateServiceStandIn service{brismal_tests::updateTls().server(true)};
    std::shared_ptr<DesktopUpdates> updates;
    FakeShell fake;
    SettingsDialog* dialog = nullptr;

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SettingsDialogTest, TheSwitchesShowTheShellsPreferencesAndChangeThem) {
    fake.launchAtStartup = false;
    open();
    EXPECT_FALSE(launchSwitch()->isChecked());
    EXPECT_TRUE(traySwitch()->isChecked());
    launchSwitch()->click();
    // Checked without spinning the event loop: the switch must move on the click itself, ahead of
    // the 20 ms the setter takes.
    EXPECT_TRUE(launchSwitch()->isChecked());
    traySwitch()->click();
    EXPECT_FALSE(traySwitch()->isChecked());
    ASSERT_TRUE(spinUntil([&] { return fake.launchAtStartup && !fake.closeToTray; }));
    // closeToTray changes before its setter sleeps, so the wait above can end while that call is
    // still running. 60 ms outlasts the setter's 20 ms, giving a late error or flip back time to
    // appear.
    testing_support::spinFor(60ms);
    EXPECT_TRUE(launchSwitch()->isChecked());
    EXPECT_FALSE(traySwitch()->isChecked());
    EXPECT_EQ(shown("settings-launch-error"), u""_s);
    EXPECT_EQ(shown("settings-close-error"), u""_s);
}

TEST_F(SettingsDialogTest, ALaunchRegistrationThatDoesNotTakeEffectFlipsTheSwitchBack) {
    fake.launchAtStartup = false;
    fake.refuseLaunch = true;
    open();
    launchSwitch()->click();
    EXPECT_TRUE(launchSwitch()->isChecked());
    ASSERT_TRUE(spinUntil([&] { return !shown("settings-launch-error").isEmpty(); }));
    EXPECT_EQ(shown("settings-launch-error"), toQString(texts::launchAtStartupFailed));
    EXPECT_FALSE(launchSwitch()->isChecked());

    // The next try clears the message first.
    fake.refuseLaunch = false;
    launchSwitch()->click();
    // Read directly after the click, so the old message has to vanish when the new attempt starts,
    // not when it succeeds.
    EXPECT_EQ(shown("settings-launch-error"), u""_s);
    EXPECT_TRUE(spinUntil([&] { return fake.launchAtStartup; }));
}

TEST_F(SettingsDialogTest, AFailedSaveOfCloseToTrayFlipsTheSwitchBackAndSaysSo) {
    fake.refuseSave = true;
    open();
    traySwitch()->click();
    EXPECT_FALSE(traySwitch()->isChecked());
    ASSERT_TRUE(spinUntil([&] { return !shown("settings-close-error").isEmpty(); }));
    EXPECT_EQ(shown("settings-close-error"), toQString(texts::closeToTrayFailed));
    EXPECT_TRUE(traySwitch()->isChecked());
    // The shell is given the old value back, so the window still closes to the tray.
    EXPECT_EQ(fake.closeCalls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(fake.closeToTray);
}

TEST_F(SettingsDialogTest, TheVersionButtonReadsTheVersionAndOpensTheUpdateDialogAtOnce) {
    open();
    // Nothing has asked the updates for the installed version yet, so the label still holds its
    // waiting text.
    EXPECT_EQ(shown("settings-version"), toQString(texts::readingVersion));
    auto* button = part<QPushButton>("settings-updates");
    EXPECT_EQ(button->text(), toQString(texts::checkForUpdates));
    button->click();
    // The dialog must be there before the service can have answered, hence no wait between the
    // click and this look.
    EXPECT_NE(dialog->findChild<QDialog*>(QStringLiteral("update-dialog")), nullptr);
    // A known release alone does not end the wait; the check must also be over before the final
    // texts are compared.
    ASSERT_TRUE(spinUntil([&] { return updates->release().has_value() && !updates->checking(); }));
    EXPECT_EQ(shown("settings-version"), u"当前版本 2.1.0 (2026100904)"_s);
    EXPECT_EQ(shown("settings-message"), u"发现新版本 2.2.0"_s);
    EXPECT_EQ(button->text(), toQString(texts::viewUpdate));
}
