// The update and device dialogs as a person sees them, on a virtual X display (the suite runs
// under xvfb-run) with the update service, relay, phone and install helper stand-ins. Each step
// is photographed into the build's "screenshots" folder.
#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/connection_management.h"
#include "brismal/screens/update_dialog.h"
#include "platform/text.h"
#include "testing/phone/phone_sim.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/screens/photograph.h"
#include "tests/brismal/update_fixture.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

using brismal::DesktopUpdates;
using brismal_tests::photograph;
using testing_support::await;
using testing_support::spinUntil;
namespace texts = brismal::desktop_texts;
using platform::toQString;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// How many pixels of `image` are dark (text, the filled button), out of every pixel.
double darkShare(const QImage& image) {
    // Counted in 64 bits, and the divisor is at least 1, so an image without pixels gives 0 and no
    // division by zero.
    qint64 dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 96 ? 1 : 0;
    return static_cast<double>(dark) / std::max<qint64>(1, qint64(image.width()) * image.height());
}

// The dialog as drawn, with something on it: not blank, not one colour.
void expectDrawn(const QImage& image) {
    // A fatal failure in here leaves only this function; the test that called it runs on.
    ASSERT_FALSE(image.isNull());
    const double share = darkShare(image);
    // For a picture of 440 by 480, which is 211,200 pixels, the dark ones must number more than
    // 422 and fewer than 126,720. An all-light picture has a share of 0 and an all-dark one a
    // share of 1, so both fail.
    EXPECT_GT(share, 0.002);
    EXPECT_LT(share, 0.6);
}

// Adds a visible parent window to the runtime fixture. The dialogs open as its children, which is
// how the tests find them by object name.
class DialogScreensTest : public brismal_tests::DesktopRuntimeFixture {
protected:
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        // The photographs are grabbed from the screen, so a platform plugin that draws to no X
        // display would leave nothing to judge.
        ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s) << "run under xvfb-run";
        window.setWindowTitle(u"Pelvaro"_s);
        window.setGeometry(10, 10, 440, 480);
        // The style sheet below selects by this name, so its background stays off the dialogs,
        // which are children of the window and would otherwise inherit the rule.
        window.setObjectName(u"host"_s);
        window.setStyleSheet(u"#host { background: #F4F4F4; }"_s);
        window.show();
        ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
    }

    QWidget window;
};

} // namespace

TEST(DialogScreens, ChineseTextHasAFontThatDrawsIt) {
    // A missing font would not show in the pictures' dark share, since the boxes drawn in place of
    // characters are dark too. That is why the font is looked for by name.
    bool found = false;
    for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese))
        found = found || family.contains(u"WenQuanYi"_s, Qt::CaseInsensitive);
    EXPECT_TRUE(found) << "fonts-wqy-microhei is missing";
}

TEST_F(DialogScreensTest, AnUpdateIsFoundDownloadedVerifiedAndHandedToTheHelper) {
    // The installed release is 2.1.0 with "old" in its data file; the service below publishes
    // 2.2.0 with "new" in the same place, so the file's content tells later whether the
    // replacement took place.
    const QString installation = m_dir.filePath(u"installation"_s);
    brismal_tests::writeFile(installation + u"/data/app.txt"_s, "old");
    brismal_tests::writeFile(
        installation + u"/pelvaro-release.json"_s,
        R"({"platform":"windows","versionCode":2026100904,"versionName":"2.1.0"})");
    testing_update_service::UpdateServiceStandIn service(brismal_tests::updateTls().server(true));
    // The published program is a shell script that writes "restarted" beside itself. That file can
    // only appear once the new release is in place and has been started, and the script needs its
    // 0755 mode to be run at all.
    service.publish(
        {.versionName = "2.2.0",
         .versionCode = 2026120101,
         .notes = "连接更稳定，修复了若干问题。",
         .archive = brismal_tests::zipOf(
             {{.name = "brismal",
               .content = "#!/bin/sh\necho restarted > \"$(dirname \"$0\")/restarted\"\n",
               .mode = 0755},
              {.name = "data/app.txt", .content = "new"},
              {.name = "data/padding.bin", .content = std::string(600'000, 'p')}})});
    // Its process id is handed over as the program's own, so the test can let "the program" end
    // without ending itself.
    brismal_tests::StandInApplication application;
    brismal::DesktopUpdatesOptions options;
    options.client = {.endpoints = service.endpoints(),
                      .files = {.host = testing_update_service::UpdateServiceStandIn::host(),
                                .port = service.port()},
                      .tls = brismal_tests::updateTls().trusting(),
                      .pieceBytes = 16 * 1024};
    options.updatesFolder = m_dir.filePath(u"updates"_s);
    options.installationFolder = installation;
    options.processId = application.pid();
    const auto updates = DesktopUpdates::create(options);
    int quits = 0;

    await(updates->initialize());
    // The call returns with the dialog still open, and the test goes on to work its buttons. The
    // quit callback only counts and answers with a finished future, so nothing really quits here.
    auto closed = brismal::showDesktopUpdateDialog(
        &window,
        [&] {
            ++quits;
            return platform::completedFuture();
        },
        updates);
    auto* dialog = window.findChild<QDialog*>(u"update-dialog"_s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spinUntil([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->findChild<QLabel*>(u"update-release"_s)->text(), u"Pelvaro 2.2.0"_s);
    expectDrawn(photograph(dialog, u"update-1-found"_s));

    // One picture halfway through the download, as the bar fills.
    std::optional<int> halfway;
    // Added before the click that starts the download, so no progress is missed.
    updates->addListener([&] {
        if (!halfway && updates->downloading() && updates->progress() > 0.4 &&
            updates->progress() < 0.9) {
            // Set before the photograph, because taking one runs the event loop for a while and
            // more progress can come in meanwhile. Such a nested call finds `halfway` filled and
            // does nothing.
            halfway = dialog->findChild<QProgressBar*>(u"update-progress"_s)->value();
            expectDrawn(photograph(dialog, u"update-2-downloading"_s));
        }
    });
    dialog->findChild<QPushButton*>(u"update-primary"_s)->click();
    ASSERT_TRUE(spinUntil([&] { return updates->downloaded().has_value(); }, 30s));
    // Fails when no progress strictly between 0.4 and 0.9 was reported, for instance if the
    // download went from 0.3 straight to 1.
    ASSERT_TRUE(halfway.has_value());
    EXPECT_GT(*halfway, 0);
    EXPECT_EQ(dialog->findChild<QLabel*>(u"update-primary-label"_s)->text(),
              toQString(texts::restartAndInstall));
    expectDrawn(photograph(dialog, u"update-3-downloaded"_s));

    // The same button as before: its first click started the download, and now that its label has
    // changed it asks for confirmation.
    dialog->findChild<QPushButton*>(u"update-primary"_s)->click();
    // Looked up without waiting, so the confirmation has to be created within the click; only its
    // becoming visible may take longer.
    auto* confirmation = dialog->findChild<QDialog*>(u"confirmation"_s);
    ASSERT_NE(confirmation, nullptr);
    ASSERT_TRUE(spinUntil([&] { return confirmation->isVisible(); }));
    expectDrawn(photograph(confirmation, u"update-4-confirm"_s));
    confirmation->findChild<QPushButton*>(u"confirm-yes"_s)->click();
    ASSERT_TRUE(spinUntil([&] { return quits == 1; }, 30s)) << updates->message();
    EXPECT_EQ(updates->message(), std::string(texts::installReady));
    expectDrawn(photograph(dialog, u"update-5-ready"_s));

    // The program "quits"; the helper replaces the installation and starts it again.
    application.quit();
    // Waiting for this file first makes the next check sound, as the new program runs only after
    // the helper has put it there.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(installation + u"/restarted"_s); }, 20s));
    EXPECT_EQ(brismal_tests::readFile(installation + u"/data/app.txt"_s), "new");
    updates->dispose();
}

TEST_F(DialogScreensTest, APairedPhoneIsListedOnlineThenRevokedAndCutOff) {
    auto controller = brismal::CompanionController::create({.runtime = runtimeOptions()});
    await(controller->restore());
    ASSERT_TRUE(controller->pairingCode());
    testing_phone::PhoneOptions phoneOptions;
    phoneOptions.clientId = "screens-phone";
    // The platform decides the name the device is listed under, checked below as "iPhone / iPad
    // 1".
    phoneOptions.clientPlatform = "ios";
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(*controller->pairingCode()),
                                        phoneOptions);
    await(phone.pair(), 30s);

    auto closed = brismal::showConnectionManagementDialog(&window, controller);
    auto* dialog = window.findChild<QDialog*>(u"devices-dialog"_s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spinUntil(
        [&] {
            // Looked up on every pass, since the row may not be there yet or may be replaced while
            // the loop runs. Only the start of the text is compared, so whatever follows the
            // online wording is left open.
            auto* status = dialog->findChild<QLabel*>(u"device-status"_s);
            return dialog->isVisible() && status &&
                   status->text().startsWith(toQString(texts::deviceOnline));
        },
        20s));
    EXPECT_EQ(dialog->findChild<QLabel*>(u"device-name"_s)->text(), u"iPhone / iPad 1"_s);
    expectDrawn(photograph(dialog, u"devices-1-online"_s));

    // Asked for before the click, so the event cannot slip by while the confirmation is being
    // photographed. It is awaited only after the answer is given.
    auto revoked = platform::share(phone.nextEvent("connection.revoked"));
    dialog->findChild<QToolButton*>(u"device-revoke"_s)->click();
    auto* confirmation = dialog->findChild<QDialog*>(u"confirmation"_s);
    ASSERT_NE(confirmation, nullptr);
    ASSERT_TRUE(spinUntil([&] { return confirmation->isVisible(); }));
    expectDrawn(photograph(confirmation, u"devices-2-confirm"_s));
    confirmation->findChild<QPushButton*>(u"confirm-yes"_s)->click();

    // The phone is told the reason first, and then its connection closes.
    EXPECT_EQ(await(revoked, 20s).at("payload").at("reason"), "device_revoked");
    await(phone.closed(), 20s);
    EXPECT_FALSE(phone.isOpen());
    ASSERT_TRUE(
        spinUntil([&] { return dialog->findChild<QWidget*>(u"device-row"_s) == nullptr; }, 20s));
    EXPECT_TRUE(controller->devices().empty());
    expectDrawn(photograph(dialog, u"devices-3-revoked"_s));
    // The dialog goes while the controller it shows is still running, so it never sees the
    // shutdown. Deleting it also takes it off the window's children, so the window does not delete
    // it again.
    delete dialog;
    await(controller->shutdown());
}
