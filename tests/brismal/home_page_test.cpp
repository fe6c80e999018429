/*
 * Tests the companion's home page with a real controller over a fake shell, then the title bar and
 * the QR encoder alone. The page is built on first use and started by the test, so a test can
 * prepare the store beforehand or look at icons without any connection. Started tests spin the
 * event loop until the controller holds a code or fails, then check which parts of the page are
 * hidden. Looks are judged on pixels: icons are drawn to images and measured for contrast or
 * colour, and the pairing code is read back by a QR decoder.
 */
#include "brismal/screens/home_page.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/pairing_qr_code.h"
#include "brismal/screens/title_bar.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "testing/virtual_display/virtual_display.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/icon_pixels.h"
#include "tests/brismal/shell_fakes.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <cmath>

namespace brismal_tests {
namespace {

namespace json = platform::json;
namespace texts = brismal::desktop_texts;
using brismal::CompanionHomePage;
using platform::toQString;
using testing_support::await;
using testing_support::spinUntil;

// The relative luminance of a colour, as contrast ratios are reckoned.
double luminance(QRgb pixel) {
    // Undoes the gamma curve of one channel. Values up to 10 (10 / 255 is about 0.0392) take the
    // straight branch, 11 and above the power curve.
    const auto linear = [](int channel) {
        const double value = channel / 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0.
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) +
           0.0722 * linear(qBlue(pixel));
}

// The strongest contrast ratio between a pixel of `image` and `background`: a glyph that reads
// has its strokes at 3:1 at least.
double strongestContrast(const QImage& image, const QColor& background) {
    const double back = luminance(background.rgb());
    // The ratio of a colour to itself is 1, so an image with nothing drawn on it returns 1 and
    // fails a 3:1 check.
    double strongest = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The lighter of the two goes on top, so a light glyph on dark and a dark one on light
            // count alike. White on black gives 1.05 / 0.05 = 21.
            const double here = luminance(image.pixel(x, y));
            strongest =
                std::max(strongest, (std::max(here, back) + 0.05) / (std::min(here, back) + 0.05));
        }
    return strongest;
}

// `icon` drawn at `side` over `background`.
QImage iconOver(const QIcon& icon, int side, const QColor& background) {
    // The format has no alpha, so half-transparent edges are blended with the background and are
    // measured as the eye would see them.
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    icon.paint(&painter, image.rect());
    return image;
}

class HomePageTest : public DesktopRuntimeFixture {
protected:
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        // One record shared by the three fakes, which keeps it alive for as long as one of them
        // exists.
        auto calls = std::make_shared<ShellCalls>();
        m_shell = brismal::CompanionShell::create(await(brismal::ShellPreferences::load(options())),
                                                  false,
                                                  {.window = std::make_unique<FakeWindow>(calls),
                                                   .tray = std::make_unique<FakeTray>(calls),
                                                   .startup = std::make_unique<FakeStartup>(calls)},
                                                  [] { return QStringLiteral("/opt/brismal"); });
    }
    void TearDown() override {
        // A test may have built no page, or a page that has no controller yet. Otherwise the
        // runtime is shut down completely before the page goes and the base fixture follows.
        if (m_page && m_page->controller())
            await(m_page->controller()->shutdown());
        m_page.reset();
        DesktopRuntimeFixture::TearDown();
    }
    CompanionHomePage& page() {
        // Built at the first call, so a test can write to the store before a page exists. The same
        // page is returned from then on.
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
    // isHidden() looks at the widget's own state, so it works without the page being on screen,
    // where isVisible() would be false.
    bool shown(const char* name) { return !find<QWidget>(name)->isHidden(); }
    bool showsCode() {
        auto* controller = page().controller();
        // A code can be present while the controller is still busy, so both are asked. Before
        // there is a controller the answer is simply no.
        return controller && controller->pairingCode() && !controller->busy();
    }

    std::shared_ptr<brismal::CompanionShell> m_shell;
    std::unique_ptr<CompanionHomePage> m_page;
};

TEST_F(HomePageTest, TheFirstStartShowsProgressThenTheQrCodeOfThePairingCode) {
    page().start();
    // Compared straight after start(), before the event loop runs, so this is the page's very
    // first state.
    EXPECT_TRUE(shown("progress"));
    EXPECT_TRUE(shown("pairingPlaceholder"));
    EXPECT_FALSE(shown("statusMessage"));
    EXPECT_FALSE(shown("preparingPairingCode"));
    EXPECT_FALSE(shown("retryConnection"));
    EXPECT_FALSE(shown("pairingCard"));

    ASSERT_TRUE(spinUntil([&] { return showsCode(); }));
    // A copy, so the comparisons below keep to the code that was shown at this moment.
    const std::string code = *page().controller()->pairingCode();
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_TRUE(shown("pairingInfo"));
    EXPECT_FALSE(shown("pairingPlaceholder"));
    EXPECT_FALSE(shown("progress"));
    EXPECT_FALSE(shown("retryConnection"));
    EXPECT_EQ(find<brismal::PairingInfoCard>("pairingInfo")->code().toStdString(), code);
    auto* qr = find<brismal::PairingQrCode>("pairingQrCode");
    EXPECT_EQ(qr->size(), QSize(232, 232));
    // Reads the code back from the drawn widget, so size, margins and colours have to be good
    // enough for a decoder, not just the data.
    EXPECT_EQ(testing_display::decodeQr(qr->grab().toImage()).toStdString(), code);

    // A disconnect keeps the code on screen, with the retry button.
    m_relay.dropControl(QString::fromStdString(json::value_to<std::string>(
        await(store().read(brismal::DesktopRuntime::identityKey()))->at("serverId"))));
    // The controller learns of the drop through the event loop; the page is compared only after
    // that.
    ASSERT_TRUE(spinUntil([&] { return !page().controller()->online(); }));
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_TRUE(shown("retryConnection"));
    EXPECT_FALSE(shown("statusMessage"));
}

TEST_F(HomePageTest, AFailedStartShowsTheMessageAndRetryConnection) {
    // The key is proper base64 but holds 31 bytes, which the runtime refuses, so the start ends
    // with the message for an unreadable identity.
    const json::object broken{{"serverId", "server"},
                              {"privateKey", platform::base64Encode(std::string(31, 'k'))}};
    // Must be in the store before start(), which reads the identity.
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
    // Counts changes of the clipboard. The text and its secrecy marks have to arrive together:
    // setting them one after another would count as 2.
    int changes = 0;
    QObject::connect(clipboard, &QClipboard::dataChanged, &page(), [&] { ++changes; });

    auto* copy = find<QToolButton>("copyPairingCode");
    EXPECT_EQ(copy->toolTip(), toQString(texts::copyPairingCode));
    copy->click();
    EXPECT_FALSE(copy->isEnabled());
    // The button is disabled while the first copy runs, so this second click has no effect and the
    // count stays at 1.
    copy->click();
    // The notice appears when the copy has been checked, which makes it the sign that the work is
    // over.
    ASSERT_TRUE(spinUntil([&] { return !page().noticeText().isEmpty(); }));
    EXPECT_EQ(page().noticeText(), toQString(texts::copiedWholeCode));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(clipboard->text(), code);
    EXPECT_EQ(clipboard->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")), "secret");
    // Four zero bytes are a 32-bit 0, which tells Windows to leave the entry out of its clipboard
    // history.
    EXPECT_EQ(clipboard->mimeData()->data(QStringLiteral(
                  "application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"")),
              QByteArray(4, '\0'));
}

TEST_F(HomePageTest, ACodeThatChangesDuringTheCopyIsReportedAsNotWhollyCopied) {
    page().start();
    ASSERT_TRUE(spinUntil([&] { return showsCode(); }));
    // The copy is started but not awaited, so that the refresh below can change the code while it
    // is still running.
    auto copying = platform::share<void>(page().copyPairing());
    // The link is refreshed while the clipboard settles.
    auto refreshing = platform::share<void>(page().controller()->refreshPairing());
    await(copying);
    EXPECT_EQ(page().noticeText(), toQString(texts::copiedPartOfCode));
    // Lets the refresh end inside the test, so that it does not run on into the tear-down.
    await(refreshing);
}

TEST_F(HomePageTest, TheCopyButtonShowsACopyGlyphThatReadsOnThePanel) {
    auto* copy = find<QToolButton>("copyPairingCode");
    const QColor surface = brismal::lineScheme().surface;
    const QImage shown = iconOver(copy->icon(), 20, surface);
    // The style's stock icon for a detailed file list is drawn in the same way, so the two images
    // differ only if the glyphs do.
    EXPECT_NE(shown, iconOver(copy->style()->standardIcon(QStyle::SP_FileDialogDetailedView), 20,
                              surface));
    EXPECT_GE(strongestContrast(shown, surface), 3);
}

TEST_F(HomePageTest, TheRetryButtonShowsARefreshGlyphInItsTextColour) {
    auto* retry = find<QPushButton>("retryConnection");
    const int side = retry->iconSize().height();
    const IconPixels pixels = iconPixels(retry->icon(), side, brismal::lineScheme().onPrimary);
    // More than a twentieth of the square has to be covered, so an empty icon fails. With a side
    // of 20 that is 400 / 20, so at least 21 pixels.
    EXPECT_GT(pixels.drawn, side * side / 20);
    EXPECT_EQ(pixels.otherColour, 0);
}

TEST_F(HomePageTest, ThePlaceholderShowsALargeMutedIcon) {
    auto* placeholder = find<QWidget>("pairingPlaceholder");
    // Searched without a name: the first label found inside the placeholder is taken for the icon.
    auto* icon = placeholder->findChild<QLabel*>();
    ASSERT_NE(icon, nullptr);
    // In this format the colour is not multiplied by alpha, so soft edges can be compared with the
    // muted colour directly.
    const QImage image = icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_GE(std::min(image.width(), image.height()), 48);
    const QColor muted = brismal::lineScheme().muted;
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Faint edge pixels are skipped, because colour restored from a low alpha is too
            // coarse to compare. The tolerance of 8 covers the rounding in the rest.
            if (qAlpha(pixel) < 128)
                continue;
            ++drawn;
            ASSERT_LE(std::abs(qRed(pixel) - muted.red()), 8) << x << "," << y;
            ASSERT_LE(std::abs(qGreen(pixel) - muted.green()), 8) << x << "," << y;
            ASSERT_LE(std::abs(qBlue(pixel) - muted.blue()), 8) << x << "," << y;
        }
    // Guards against an empty picture, for which the loop checks nothing. At 48 by 48 the limit is
    // 2304 / 20 = 115.
    EXPECT_GT(drawn, image.width() * image.height() / 20);
}

TEST(AppTitleBar, TheCaptionGlyphsReadOnTheDarkBar) {
    QWidget window;
    // The window is its parent and deletes it.
    auto* bar = new brismal::AppTitleBar(QStringLiteral("Pelvaro"), {}, {}, &window);
    window.resize(440, 480);
    window.show();
    const QColor background = brismal::lineScheme().titleBar;
    const auto contrastOf = [&](const char* name) {
        auto* button = bar->findChild<QToolButton*>(QString::fromLatin1(name));
        EXPECT_NE(button, nullptr) << name;
        // Grabs the button's area from the bar, not the button alone, so the bar's own background
        // lies behind the glyph. A missing button gives 0, which fails the comparison.
        return button ? strongestContrast(bar->grab(button->geometry()).toImage(), background)
                      : 0.0;
    };
    for (const char* name : {"minimize", "maximize", "close"})
        EXPECT_GE(contrastOf(name), 3) << name;

    window.showMaximized();
    // The bar learns of the new window state through an event. Only then is the glyph looked up
    // under the name "restore".
    ASSERT_TRUE(spinUntil([&] { return bar->windowMaximized(); }));
    EXPECT_GE(contrastOf("restore"), 3);
}

// Lower-case letters are outside QR's alphanumeric set, so the data is stored as bytes. A side has
// 17 + 4 × version modules, hence 21 for version 1 and 25 for version 2.
TEST(PairingQrCode, LevelLInTheSmallestVersionThatHoldsTheData) {
    // Version 1 at level L holds 17 bytes: 21 modules a side; one byte more needs version 2.
    EXPECT_EQ(brismal::encodeQr(std::string(17, 'a')).width, 21);
    EXPECT_EQ(brismal::encodeQr(std::string(18, 'a')).width, 25);
}

} // namespace
} // namespace brismal_tests
