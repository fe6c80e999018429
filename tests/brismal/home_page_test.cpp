#include "brismal/screens/home_page.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/pairing_qr_code.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "testing/virtual_display/virtual_display.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/shell_fakes.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

namespace brismal_tests {
namespace {

namespace json = platform::json;
namespace texts = brismal::desktop_texts;
using brismal::CompanionHomePage;
using platform::toQString;
using testing_support::await;
using testing_support::spinUntil;

class HomePageTest : public DesktopRuntimeFixture {
protected:
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        auto calls = std::make_shared<ShellCalls>();
        m_shell = brismal::CompanionShell::create(await(brismal::ShellPreferences::load(options())),
                                                  false,
                                                  {.window = std::make_unique<FakeWindow>(calls),
                                                   .tray = std::make_unique<FakeTray>(calls),
                                                   .startup = std::make_unique<FakeStartup>(calls)},
                                                  [] { return QStringLiteral("/opt/brismal"); });
    }
    void TearDown() override {
        if (m_page)
            await(m_page->controller()->shutdown());
        m_page.reset();
        DesktopRuntimeFixture::TearDown();
    }
    CompanionHomePage& page() {
        if (!m_page)
            m_page = std::make_unique<CompanionHomePage>(
                m_shell,
                brismal::CompanionControllerOptions{.retryDelay = std::chrono::milliseconds(100),
                                                    .runtime = runtimeOptions()});
        return *m_page;
    }
    template <typename W> W* find(const char* name) {
        W* found = page().findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    bool shown(const char* name) { return !find<QWidget>(name)->isHidden(); }
    bool showsCode() {
        auto* controller = page().controller();
        return controller && controller->pairingCode() && !controller->busy();
    }

    std::shared_ptr<brismal::CompanionShell> m_shell;
    std::unique_ptr<CompanionHomePage> m_page;
};

TEST_F(HomePageTest, TheFirstStartShowsProgressThenTheQrCodeOfThePairingCode) {
    page().start();
    EXPECT_TRUE(shown("progress"));
    EXPECT_TRUE(shown("pairingPlaceholder"));
    EXPECT_FALSE(shown("statusMessage"));
    EXPECT_FALSE(shown("preparingPairingCode"));
    EXPECT_FALSE(shown("retryConnection"));
    EXPECT_FALSE(shown("pairingCard"));

    ASSERT_TRUE(spinUntil([&] { return showsCode(); }));
    const std::string code = *page().controller()->pairingCode();
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_TRUE(shown("pairingInfo"));
    EXPECT_FALSE(shown("pairingPlaceholder"));
    EXPECT_FALSE(shown("progress"));
    EXPECT_FALSE(shown("retryConnection"));
    EXPECT_EQ(find<brismal::PairingInfoCard>("pairingInfo")->code().toStdString(), code);
    auto* qr = find<brismal::PairingQrCode>("pairingQrCode");
    EXPECT_EQ(qr->size(), QSize(232, 232));
    EXPECT_EQ(testing_display::decodeQr(qr->grab().toImage()).toStdString(), code);

    // A disconnect keeps the code on screen, with the retry button.
    m_relay.dropControl(QString::fromStdString(json::value_to<std::string>(
        await(store().read(brismal::DesktopRuntime::identityKey()))->at("serverId"))));
    ASSERT_TRUE(spinUntil([&] { return !page().controller()->online(); }));
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_TRUE(shown("retryConnection"));
    EXPECT_FALSE(shown("statusMessage"));
}

TEST_F(HomePageTest, AFailedStartShowsTheMessageAndRetryConnection) {
    const json::object broken{{"serverId", "server"},
                              {"privateKey", platform::base64Encode(std::string(31, 'k'))}};
    await(store().write(brismal::DesktopRuntime::identityKey(), broken));
    page().start();
    ASSERT_TRUE(spinUntil([&] { return shown("retryConnection"); }));
    EXPECT_EQ(find<QLabel>("statusMessage")->text(), toQString(texts::identityUnreadable));
    EXPECT_TRUE(shown("statusMessage"));
    EXPECT_TRUE(shown("pairingPlaceholder"));
    EXPECT_FALSE(shown("preparingPairingCode"));
    // The button gives way to progress while the retry runs.
    find<QPushButton>("retryConnection")->click();
    EXPECT_TRUE(shown("progress"));
    EXPECT_FALSE(shown("retryConnection"));
}

TEST_F(HomePageTest, CopyingPutsTheWholeCodeOnTheClipboardOnceMarkedAsSecret) {
    page().start();
    ASSERT_TRUE(spinUntil([&] { return showsCode(); }));
    const QString code = QString::fromStdString(*page().controller()->pairingCode());
    QClipboard* clipboard = QGuiApplication::clipboard();
    int changes = 0;
    QObject::connect(clipboard, &QClipboard::dataChanged, &page(), [&] { ++changes; });

    auto* copy = find<QToolButton>("copyPairingCode");
    EXPECT_EQ(copy->toolTip(), toQString(texts::copyPairingCode));
    copy->click();
    EXPECT_FALSE(copy->isEnabled());
    copy->click();
    ASSERT_TRUE(spinUntil([&] { return !page().noticeText().isEmpty(); }));
    EXPECT_EQ(page().noticeText(), toQString(texts::copiedWholeCode));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(clipboard->text(), code);
    EXPECT_EQ(clipboard->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")), "secret");
    EXPECT_EQ(clipboard->mimeData()->data(QStringLiteral(
                  "application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"")),
              QByteArray(4, '\0'));
}

TEST_F(HomePageTest, ACodeThatChangesDuringTheCopyIsReportedAsNotWhollyCopied) {
    page().start();
    ASSERT_TRUE(spinUntil([&] { return showsCode(); }));
    auto copying = platform::share<void>(page().copyPairing());
    // The link is refreshed while the clipboard settles.
    auto refreshing = platform::share<void>(page().controller()->refreshPairing());
    await(copying);
    EXPECT_EQ(page().noticeText(), toQString(texts::copiedPartOfCode));
    await(refreshing);
}

TEST(PairingQrCode, LevelLInTheSmallestVersionThatHoldsTheData) {
    // Version 1 at level L holds 17 bytes: 21 modules a side; one byte more needs version 2.
    EXPECT_EQ(brismal::encodeQr(std::string(17, 'a')).width, 21);
    EXPECT_EQ(brismal::encodeQr(std::string(18, 'a')).width, 25);
}

} // namespace
} // namespace brismal_tests
