/*
 * Checks the device dialog on two levels: the functions that turn a device into its name and
 * status line, and the real window over a controller. In the window tests a simulated phone pairs
 * through the relay of the base fixture, the controller takes up the change and the dialog
 * follows; the result is read from child widgets found by object name. A test with a phone
 * restores the controller first, because pairing needs its code. Changes arrive through the event
 * loop, so rows are awaited with spinUntil before they are examined.
 */
#include "brismal/screens/connection_management.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "platform/text.h"
#include "testing/phone/phone_sim.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/icon_pixels.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <chrono>

using brismal::CompanionController;
using brismal::ConnectionManagementDialog;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::host::DesktopDevice;
namespace texts = brismal::desktop_texts;
using platform::toQString;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

DesktopDevice device(std::optional<std::string> platform, std::int64_t number,
                     const QDateTime& lastConnected, bool connected) {
    DesktopDevice made;
    made.deviceId = "device";
    made.number = number;
    made.platform = std::move(platform);
    // Stored as milliseconds since the epoch. The tests give a local time and expect it back, so
    // 09:05 is shown as 09:05 in whatever time zone they run.
    made.lastConnectedAt =
        tolvane::host::DeviceTime(std::chrono::milliseconds(lastConnected.toMSecsSinceEpoch()));
    made.connected = connected;
    return made;
}

class ConnectionManagementTest : public brismal_tests::DesktopRuntimeFixture {
protected:
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        // Created but not restored, so a test can watch the dialog before, during and after the
        // first reading of the devices.
        controller =
            CompanionController::create({.retryDelay = 100ms, .runtime = runtimeOptions()});
    }
    void TearDown() override {
        // The dialog works on the controller and goes first; deleting null is harmless in a test
        // that opened none. The shutdown is awaited before the base fixture takes down what the
        // controller runs on.
        delete dialog;
        await(controller->shutdown());
        DesktopRuntimeFixture::TearDown();
    }

    ConnectionManagementDialog* open() {
        // The dialog has no parent, so TearDown() deletes it through this one pointer. A test may
        // therefore open only one.
        dialog = new ConnectionManagementDialog(controller);
        dialog->show();
        return dialog;
    }

    // A phone that pairs with the code the controller shows.
    std::unique_ptr<testing_phone::PhoneSimulator> pairPhone() {
        testing_phone::PhoneOptions options;
        options.clientId = "dialog-phone";
        options.timeout = 20s;
        // The pairing code is dereferenced without a check, so restore() must have been awaited
        // before.
        auto phone = std::make_unique<testing_phone::PhoneSimulator>(
            testing_phone::decodeOffer(*controller->pairingCode()), options);
        // Returns once the phone itself has paired. Controller and dialog may learn of it later,
        // so callers still wait for the row.
        await(phone->pair(), 30s);
        return phone;
    }

    QString shown(const char* name) const {
        auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
        // isVisibleTo() asks whether the label would show whenever the dialog does, whatever the
        // state of the window. A missing, a hidden and an empty label all give an empty string.
        // With several rows, the first matching label is read.
        return label && label->isVisibleTo(dialog) ? label->text() : QString();
    }
    QList<QWidget*> rows() const { return dialog->findChildren<QWidget*>(u"device-row"_s); }
    QDialog* confirmation() const { return dialog->findChild<QDialog*>(u"confirmation"_s); }

    std::shared_ptr<CompanionController> controller;
    ConnectionManagementDialog* dialog = nullptr;
};

} // namespace

TEST(DeviceRows, NamesFollowThePlatformAndTheStatusShowsTheLastConnectionLocally) {
    // Month, day and hour have one digit, so the expected 01/03/2027 09:05 proves the leading
    // zeros and that the month stands before the day.
    const QDateTime morning(QDate(2027, 1, 3), QTime(9, 5));
    struct Case {
        std::optional<std::string> platform;
        QString name;
    };
    // The number of the device ends each name. An unknown platform and a missing one both fall
    // back to the plain word for a phone.
    const std::vector<Case> cases = {
        {"android", u"Android 手机 3"_s},  {"ios", u"iPhone / iPad 3"_s},
        {"ohos", u"OpenHarmony 手机 3"_s}, {"windows", u"Windows 客户端 3"_s},
        {"macos", u"macOS 客户端 3"_s},    {"linux", u"Linux 客户端 3"_s},
        {"symbian", u"手机 3"_s},          {std::nullopt, u"手机 3"_s},
    };
    for (const Case& item : cases)
        EXPECT_EQ(brismal::deviceName(device(item.platform, 3, morning, true)), item.name);
    EXPECT_EQ(brismal::deviceStatus(device("ios", 1, morning, true)), u"在线 · 01/03/2027 09:05"_s);
    EXPECT_EQ(brismal::deviceStatus(device("ios", 1, morning, false)),
              u"离线 · 01/03/2027 09:05"_s);
}

TEST_F(ConnectionManagementTest, WithoutDevicesTheListSaysWhetherItIsStillReading) {
    open();
    // Started but not awaited. The expectations before the await do not run the event loop, so
    // they see the dialog while the controller is still busy.
    auto restoring = platform::share(controller->restore());
    EXPECT_TRUE(controller->busy());
    // The same label carries both texts: that the devices are being read, and later that there are
    // none.
    EXPECT_EQ(shown("devices-empty"), toQString(texts::readingDevices));
    EXPECT_FALSE(dialog->findChild<QPushButton*>(u"devices-refresh"_s)->isEnabled());
    await(restoring);
    EXPECT_EQ(shown("devices-count"), u"已配对设备（0）"_s);
    EXPECT_EQ(shown("devices-empty"), toQString(texts::noPairedDevices));
    EXPECT_TRUE(dialog->findChild<QPushButton*>(u"devices-refresh"_s)->isEnabled());
}

TEST_F(ConnectionManagementTest, APairedPhoneIsListedOnlineAndRevokedAfterOneConfirmation) {
    await(controller->restore());
    auto phone = pairPhone();
    open();
    // The row may appear before the phone counts as connected, so both are awaited together.
    ASSERT_TRUE(spinUntil(
        [&] { return rows().size() == 1 && shown("device-status").startsWith(u"在线"_s); }));
    EXPECT_EQ(shown("devices-count"), u"已配对设备（1）"_s);
    EXPECT_EQ(shown("device-name"), u"Android 手机 1"_s);

    auto* revoke = dialog->findChild<QToolButton*>(u"device-revoke"_s);
    ASSERT_NE(revoke, nullptr);
    EXPECT_EQ(revoke->toolTip(), toQString(texts::revokeDevice));
    revoke->click();
    // The second click comes while the question is still open and must not open another one.
    revoke->click();
    EXPECT_EQ(dialog->findChildren<QDialog*>(u"confirmation"_s).size(), 1);
    EXPECT_EQ(confirmation()->findChild<QLabel*>(u"confirm-text"_s)->text(),
              u"撤销「Android 手机 1」后，需要重新扫码连接。"_s);
    // Listening starts before the confirmation, so the event cannot slip by in between.
    auto revoked = platform::share(phone->nextEvent("connection.revoked"));
    confirmation()->findChild<QPushButton*>(u"confirm-yes"_s)->click();
    // The revocation renews the pairing code, which the controller reloads before it is idle.
    ASSERT_TRUE(spinUntil([&] { return rows().isEmpty() && !controller->busy(); }, 20s));
    EXPECT_EQ(await(revoked, 20s).at("payload").at("reason"), "device_revoked");
    EXPECT_TRUE(dialog->pending().empty());
    EXPECT_EQ(shown("devices-empty"), toQString(texts::noPairedDevices));
    // A hidden notice also reads as empty, so this covers both no notice and one without text.
    EXPECT_EQ(shown("devices-notice"), u""_s);
}

TEST_F(ConnectionManagementTest, CancellingKeepsTheDeviceAndOfflineTheRefreshIsDisabled) {
    await(controller->restore());
    auto phone = pairPhone();
    open();
    ASSERT_TRUE(spinUntil([&] { return rows().size() == 1; }));
    dialog->findChild<QToolButton*>(u"device-revoke"_s)->click();
    confirmation()->findChild<QPushButton*>(u"confirm-no"_s)->click();
    // A device stays in pending() until its question is answered and dealt with. Only then does an
    // unchanged list prove that cancelling did nothing.
    ASSERT_TRUE(spinUntil([&] { return dialog->pending().empty(); }));
    EXPECT_EQ(rows().size(), 1);
    EXPECT_EQ(controller->devices().size(), 1u);

    m_relay.close();
    // The controller notices the closed relay only with some delay. From then on refreshing is
    // disabled, while revoking still has to work.
    ASSERT_TRUE(spinUntil([&] { return !controller->online(); }, 20s));
    EXPECT_FALSE(dialog->findChild<QPushButton*>(u"devices-refresh"_s)->isEnabled());
    // Revoking offline changes the registry directly.
    dialog->findChild<QToolButton*>(u"device-revoke"_s)->click();
    confirmation()->findChild<QPushButton*>(u"confirm-yes"_s)->click();
    ASSERT_TRUE(spinUntil([&] { return rows().isEmpty(); }, 20s));
    EXPECT_TRUE(controller->devices().empty());
}

TEST_F(ConnectionManagementTest, TheRefreshActionShowsARefreshGlyphInItsTextColour) {
    auto* refresh = open()->findChild<QPushButton*>(u"devices-refresh"_s);
    ASSERT_NE(refresh, nullptr);
    const int side = refresh->iconSize().height();
    const brismal_tests::IconPixels pixels =
        brismal_tests::iconPixels(refresh->icon(), side, brismal::lineScheme().primary);
    // More than a twentieth of the square must be drawn: with a side of 20 that is 400 / 20 = 20,
    // so at least 21 pixels. This rules out an empty icon without fixing its shape.
    EXPECT_GT(pixels.drawn, side * side / 20);
    EXPECT_EQ(pixels.otherColour, 0);
}

TEST_F(ConnectionManagementTest, EachRowShowsADeviceGlyphAndARevokeGlyphInItsTextColour) {
    await(controller->restore());
    auto phone = pairPhone();
    open();
    ASSERT_TRUE(spinUntil([&] { return rows().size() == 1; }));
    QPixmap device;
    // The glyph is the label that has a pixmap; labels that show text have a null one.
    for (const QLabel* label : rows().first()->findChildren<QLabel*>())
        if (!label->pixmap().isNull())
            device = label->pixmap();
    ASSERT_FALSE(device.isNull());
    auto* revoke = dialog->findChild<QToolButton*>(u"device-revoke"_s);
    ASSERT_NE(revoke, nullptr);
    const int side = revoke->iconSize().height();
    const QColor colour = brismal::lineScheme().primary;
    struct Case {
        const char* what;
        brismal_tests::IconPixels pixels;
        int area;
    };
    // The device glyph is a pixmap and the revoke glyph an icon, so they are measured by different
    // helpers but held to the same two rules, each against its own area.
    const std::vector<Case> cases = {
        {"device", brismal_tests::imagePixels(device.toImage(), colour),
         device.width() * device.height()},
        {"revoke", brismal_tests::iconPixels(revoke->icon(), side, colour), side * side},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_GT(item.pixels.drawn, item.area / 20);
        EXPECT_EQ(item.pixels.otherColour, 0);
    }
}

TEST_F(ConnectionManagementTest, AFailedRefreshLeavesANotice) {
    await(controller->restore());
    open();
    const QString away = storeFolder() + QStringLiteral(".away");
    // The folder is moved away and a plain file takes its name, so the refresh can neither read
    // the store nor create it anew.
    ASSERT_TRUE(QDir().rename(storeFolder(), away));
    {
        // The inner block closes the file before the refresh begins.
        QFile blocker(storeFolder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    dialog->findChild<QPushButton*>(u"devices-refresh"_s)->click();
    ASSERT_TRUE(spinUntil([&] { return !shown("devices-notice").isEmpty(); }, 20s));
    EXPECT_EQ(shown("devices-notice"), toQString(texts::refreshPairingFailed));
    // The file has to go before the folder can take its name back, and the store must be in place
    // again before TearDown() shuts the controller down.
    ASSERT_TRUE(QFile::remove(storeFolder()));
    ASSERT_TRUE(QDir().rename(away, storeFolder()));
}
