// The home page as a person sees it, on a virtual X display (the suite runs under xvfb-run) with
// the program's theme, at the smallest window the program allows and at the size it opens with.
// Each state is photographed into the build's "screenshots" folder; the tray's menu is popped up
// in a tray of the display's own.
#include "brismal/screens/app_theme.h"
#include "brismal/screens/codex_companion_app.h"
#include "brismal/screens/home_page.h"
#include "brismal/shell/qt_tray_plugin.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/screens/photograph.h"
#include "tests/brismal/shell_fakes.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>

using brismal_tests::photograph;
using testing_support::await;
using testing_support::spinUntil;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
namespace json = platform::json;

namespace {

// `widget`'s rectangle in the coordinates of `page`.
QRect rectIn(const QWidget* widget, const QWidget* page) {
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
}

// Whether `widget` is drawn whole: inside `page` and not cut by the viewport it scrolls in.
bool wholeInside(const QWidget* widget, const QWidget* page) {
    QRect visible = page->rect();
    for (const QWidget* parent = widget->parentWidget(); parent && parent != page;
         parent = parent->parentWidget())
        visible &= rectIn(parent, page);
    return visible.contains(rectIn(widget, page));
}

class HomeScreensTest : public brismal_tests::DesktopRuntimeFixture {
protected:
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s) << "run under xvfb-run";
        brismal::applyLineTheme(*qApp);
        auto calls = std::make_shared<brismal_tests::ShellCalls>();
        m_shell = brismal::CompanionShell::create(
            await(brismal::ShellPreferences::load(options())), false,
            {.window = std::make_unique<brismal_tests::FakeWindow>(calls),
             .tray = std::make_unique<brismal_tests::FakeTray>(calls),
             .startup = std::make_unique<brismal_tests::FakeStartup>(calls)},
            [] { return u"/opt/brismal"_s; });
    }
    void TearDown() override {
        if (m_app)
            await(m_app->homePage().controller()->shutdown());
        m_app.reset();
        DesktopRuntimeFixture::TearDown();
    }

    // The program's window at `size`, as the runner opens it: frameless, 400 by 440 at least.
    brismal::CompanionHomePage& open(QSize size) {
        // No retry of its own while a test looks: an offline page stays as it is drawn.
        m_app = std::make_unique<brismal::CodexCompanionApp>(
            m_shell,
            brismal::CompanionControllerOptions{.retryDelay = 1h, .runtime = runtimeOptions()});
        m_app->setWindowFlag(Qt::FramelessWindowHint, true);
        m_app->setWindowTitle(u"Pelvaro"_s);
        m_app->setMinimumSize(400, 440);
        m_app->setGeometry(10, 10, size.width(), size.height());
        m_app->show();
        EXPECT_TRUE(spinUntil([&] { return m_app->isVisible(); }));
        m_app->homePage().start();
        return m_app->homePage();
    }
    // Waits for the code, then cuts the relay off for good: the code stays, with "重试连接".
    void showCodeWhileOffline() {
        auto* controller = m_app->homePage().controller();
        ASSERT_TRUE(spinUntil([&] { return controller->pairingCode() && !controller->busy(); }));
        const auto identity = await(store().read(brismal::DesktopRuntime::identityKey()));
        m_relay.setRefusal(testing_relay::SocketKind::Control,
                           testing_relay::Refusal::CloseAfterUpgrade);
        m_relay.dropControl(
            QString::fromStdString(json::value_to<std::string>(identity->at("serverId"))));
        ASSERT_TRUE(spinUntil([&] { return !controller->online() && !controller->busy(); }));
        ASSERT_TRUE(controller->pairingCode());
    }
    template <typename W> W* find(const char* name) {
        W* found = m_app->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::shared_ptr<brismal::CompanionShell> m_shell;
    std::unique_ptr<brismal::CodexCompanionApp> m_app;
};

class HomeScreensAtSize : public HomeScreensTest, public ::testing::WithParamInterface<QSize> {};

TEST_P(HomeScreensAtSize, TheCodeTheCopyButtonAndRetryConnectionAreDrawnWhole) {
    const QSize size = GetParam();
    brismal::CompanionHomePage& page = open(size);
    showCodeWhileOffline();
    auto* retry = find<QPushButton>("retryConnection");
    ASSERT_TRUE(spinUntil([&] { return retry->isVisible(); }));
    const QString tag = u"%1x%2"_s.arg(size.width()).arg(size.height());
    photograph(m_app.get(), u"home-offline-"_s + tag);

    for (const char* name :
         {"pairingCard", "pairingQrCode", "pairingInfo", "copyPairingCode", "retryConnection"}) {
        auto* widget = find<QWidget>(name);
        ASSERT_TRUE(widget->isVisible()) << name;
        EXPECT_TRUE(wholeInside(widget, &page))
            << name << " at " << tag.toStdString() << ": " << rectIn(widget, &page).bottom()
            << " in a page of " << page.height();
    }
}

TEST_P(HomeScreensAtSize, TheCopyNoticeLeavesTheCodeRowInSight) {
    const QSize size = GetParam();
    brismal::CompanionHomePage& page = open(size);
    showCodeWhileOffline();
    find<QToolButton>("copyPairingCode")->click();
    auto* notice = find<QLabel>("notice");
    ASSERT_TRUE(spinUntil([&] { return notice->isVisible(); }));
    const QString tag = u"%1x%2"_s.arg(size.width()).arg(size.height());
    photograph(m_app.get(), u"home-copied-"_s + tag);

    const QRect noticeRect = rectIn(notice, &page);
    EXPECT_TRUE(page.rect().contains(noticeRect));
    for (const char* name : {"pairingInfo", "pairingQrCode"})
        EXPECT_FALSE(noticeRect.intersects(rectIn(find<QWidget>(name), &page)))
            << name << " at " << tag.toStdString();
}

INSTANTIATE_TEST_SUITE_P(MinimumAndOpeningSize, HomeScreensAtSize,
                         ::testing::Values(QSize(400, 440), QSize(440, 480)));

// A tray of this display's own (trayer), for as long as it lives.
class DisplayTray {
public:
    DisplayTray() {
        m_process.start(u"trayer"_s, {u"--edge"_s, u"bottom"_s, u"--align"_s, u"right"_s,
                                      u"--widthtype"_s, u"pixel"_s, u"--width"_s, u"120"_s});
    }
    ~DisplayTray() {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool up() const {
        return spinUntil(
            [&] {
                return m_process.state() == QProcess::Running &&
                       QSystemTrayIcon::isSystemTrayAvailable();
            },
            20s);
    }

private:
    QProcess m_process;
};

TEST(TrayScreens, TheTraysMenuHasTheThemesRoundedCorners) {
    ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s) << "run under xvfb-run";
    DisplayTray tray;
    ASSERT_TRUE(tray.up());
    brismal::QtPluginTray plugin(QStringLiteral(PELVARO_TRAY_ICON));
    await(plugin.setIcon());
    await(plugin.setContextMenu({{.key = "show", .label = "显示窗口"},
                                 {.key = "", .label = "", .separator = true},
                                 {.key = "quit", .label = "退出"}}));
    await(plugin.popUpContextMenu());
    QMenu* menu = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QMenu*>(widget); found && found->isVisible())
                menu = found;
        return menu != nullptr;
    }));
    spinUntil([] { return false; }, 1s);
    photograph(menu, u"tray-menu"_s);

    // What the menu draws of itself: nothing in its corners, its surface within.
    const QImage image = menu->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.save(QStringLiteral(PELVARO_SCREENSHOTS "/tray-menu-drawn.png"));
    const int right = image.width() - 1;
    const int bottom = image.height() - 1;
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom), QPoint(1, 1)})
        EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // Radius 8: at 8 pixels in from a corner along its diagonal the menu is drawn.
    EXPECT_EQ(qAlpha(image.pixel(8, 8)), 255);
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    menu->hide();
    await(plugin.destroy());
}

} // namespace
