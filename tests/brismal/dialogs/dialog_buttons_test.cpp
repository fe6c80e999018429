// Every button of the dialogs takes its size from the theme: filled buttons at least 48 pixels
// high, text and icon buttons 40.
#include "brismal/screens/app_theme.h"
#include "brismal/screens/confirmation_dialog.h"
#include "brismal/screens/connection_management.h"
#include "brismal/screens/settings_dialog.h"
#include "brismal/screens/update_dialog.h"
#include "testing/phone/phone_sim.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/update_fixture.h"

#include <QDialog>
#include <QPushButton>
#include <QToolButton>

using testing_support::await;
using testing_support::spinUntil;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Gives each test a visible page to open its dialog over and an update state that SetUp() creates
// but does not initialise. The tests leave their dialogs open, and TearDown() removes them.
class DialogButtonsTest : public brismal_tests::DesktopRuntimeFixture {
protected:
    void SetUp() override {
        // Comes first, because the updates folder below lies in the directory of the base fixture.
        DesktopRuntimeFixture::SetUp();
        brismal::DesktopUpdatesOptions options;
        options.client = {.endpoints = service.endpoints(),
                          .files = {.host = testing_update_service::UpdateServiceStandIn::host(),
                                    .port = service.port()},
                          .tls = brismal_tests::updateTls().trusting()};
        options.updatesFolder = m_dir.filePath(u"updates"_s);
        updates = brismal::DesktopUpdates::create(options);
        page.resize(440, 480);
        page.show();
    }
    void TearDown() override {
        // The dialogs go first, while the update state that some of them were given is still
        // alive.
        for (QDialog* dialog : page.findChildren<QDialog*>())
            delete dialog;
        updates->dispose();
        DesktopRuntimeFixture::TearDown();
    }

    // The dialog named `name` over the page, once it is shown and laid out.
    QDialog* shown(const QString& name) {
        // Looked up again on every turn, as the dialog may not exist at first. After a time-out
        // the result of the last lookup is returned, which is null if nothing had that name;
        // expectThemeSizes() rejects null.
        QDialog* dialog = nullptr;
        EXPECT_TRUE(spinUntil([&] {
            dialog = page.findChild<QDialog*>(name);
            return dialog && dialog->isVisible();
        })) << name.toStdString();
        return dialog;
    }

    // Each push and tool button of `dialog` has a role of the theme and at least its height;
    // one that is hidden in this state would have it once shown.
    static void expectThemeSizes(QDialog* dialog) {
        ASSERT_NE(dialog, nullptr);
        const brismal::LineShape shape = brismal::lineShape();
        // A hidden button may never have been laid out, so its current height says nothing. Its
        // size hint tells the height it asks for.
        const auto height = [](const QWidget* button) {
            return button->isVisible() ? button->height() : button->sizeHint().height();
        };
        int checked = 0;
        for (const QPushButton* button : dialog->findChildren<QPushButton*>()) {
            const QString role = button->property("role").toString();
            const std::string name = button->objectName().toStdString();
            EXPECT_TRUE(role == u"filled"_s || role == u"text"_s) << name;
            // The limit depends on the role: a text button 44 pixels high passes, a filled one of
            // that height fails.
            EXPECT_GE(height(button),
                      role == u"filled"_s ? shape.filledButtonHeight : shape.compactButtonHeight)
                << name;
            ++checked;
        }
        for (const QToolButton* button : dialog->findChildren<QToolButton*>()) {
            const std::string name = button->objectName().toStdString();
            EXPECT_EQ(button->property("role").toString(), u"icon"_s) << name;
            EXPECT_GE(height(button), shape.compactButtonHeight) << name;
            // Icon buttons are held to the same minimum in width, so their area is at least 40 by
            // 40 pixels.
            const int width = button->isVisible() ? button->width() : button->sizeHint().width();
            EXPECT_GE(width, shape.compactButtonHeight) << name;
            ++checked;
        }
        // Without this, a dialog in which no button was found would pass unexamined.
        EXPECT_GT(checked, 0);
    }

    // Declared before updates and so destroyed after it. The page is declared last and goes first.
    testing_update_service::UpdateServiceStandIn service{brismal_tests::updateTls().server(true)};
    std::shared_ptr<brismal::DesktopUpdates> updates;
    QWidget page;
};

} // namespace

TEST_F(DialogButtonsTest, TheUpdateDialog) {
    // The result is held but never awaited, since it belongs to the closing of the dialog and the
    // test examines it while open.
    auto closed = brismal::showDesktopUpdateDialog(
        &page, [] { return platform::completedFuture(); }, updates);
    expectThemeSizes(shown(u"update-dialog"_s));
}

TEST_F(DialogButtonsTest, TheConfirmation) {
    auto answer = brismal::askConfirmation(
        &page, {.title = u"撤销设备？"_s, .text = u"撤销"_s, .no = u"取消"_s, .yes = u"撤销"_s});
    expectThemeSizes(shown(u"confirmation"_s));
}

TEST_F(DialogButtonsTest, TheSettingsDialog) {
    // Fixed answers and setters that do nothing, so no real start-up or tray setting is read or
    // changed.
    const brismal::SettingsShell shell{
        .launchAtStartup = [] { return false; },
        .closeToTray = [] { return true; },
        .setLaunchAtStartup = [](bool) -> QCoro::Task<void> { co_return; },
        .setCloseToTray = [](bool) -> QCoro::Task<void> { co_return; },
        .quit = [] { return platform::completedFuture(); },
    };
    auto closed = brismal::showSettingsDialog(&page, shell, updates);
    expectThemeSizes(shown(u"settings-dialog"_s));
}

TEST_F(DialogButtonsTest, TheDeviceDialogWithADevice) {
    auto controller = brismal::CompanionController::create({.runtime = runtimeOptions()});
    await(controller->restore());
    // The code is dereferenced just below, so the test stops here if there is none.
    ASSERT_TRUE(controller->pairingCode());
    testing_phone::PhoneOptions phoneOptions;
    phoneOptions.clientId = "buttons-phone";
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(*controller->pairingCode()),
                                        phoneOptions);
    await(phone.pair(), 30s);
    auto closed = brismal::showConnectionManagementDialog(&page, controller);
    QDialog* dialog = shown(u"devices-dialog"_s);
    // The row of the paired phone can arrive after the dialog is shown. Without this wait its
    // revoke button might be missing from the check.
    ASSERT_TRUE(spinUntil([&] { return dialog->findChild<QToolButton*>(u"device-revoke"_s); }));
    expectThemeSizes(dialog);
    // Deleted here and not left to TearDown(), because the controller it shows belongs to this
    // test and is shut down next. The page no longer lists it afterwards, so it is not deleted
    // twice.
    delete dialog;
    await(controller->shutdown());
}
