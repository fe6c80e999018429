/*
 * Clicks the quit item of a real Qt tray menu and checks that the menu outlives the handling of
 * its own click. The fixture builds a shell over the real tray, while a fake window and a fake
 * startup record their calls in a shared list. The test opens the menu, sends it mouse events, and
 * then runs the event loop until the window and the menu are gone.
 */
#include "brismal/runtime/desktop_texts.h"
#include "brismal/shell/companion_shell.h"
#include "brismal/shell/qt_tray_plugin.h"
#include "platform/text.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/shell_fakes.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

namespace brismal_tests {
namespace {

using brismal::CompanionShell;
using brismal::ShellPreferences;
using testing_support::await;
using testing_support::spinUntil;

class QtPluginTrayTest : public DesktopRuntimeFixture {
protected:
    // The icon file has to exist before makeShell() passes its path to the tray.
    void SetUp() override {
        DesktopRuntimeFixture::SetUp();
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::black);
        ASSERT_TRUE(image.save(m_iconPath));
    }
    // A shell over the Qt tray (on a platform that is told it has one) and fakes for the rest.
    std::shared_ptr<CompanionShell> makeShell() {
        auto tray = std::make_unique<brismal::QtPluginTray>(m_iconPath, [] { return true; });
        // The raw pointers are taken before ownership moves to the shell, and are usable only
        // while it keeps these objects.
        m_tray = tray.get();
        auto window = std::make_unique<FakeWindow>(m_calls);
        m_window = window.get();
        return CompanionShell::create(await(ShellPreferences::load(options())), false,
                                      {.window = std::move(window),
                                       .tray = std::move(tray),
                                       .startup = std::make_unique<FakeStartup>(m_calls)},
                                      [] { return QStringLiteral("/opt/Pelvaro/brismal"); });
    }
    // Presses and releases the left button on `action` as a person would.
    static void click(QMenu& menu, QAction* action) {
        // The events go to the middle of the item's own rectangle. sendEvent() delivers them
        // directly, so whatever the click triggers at once has run before click() returns.
        const QPointF at = menu.actionGeometry(action).center();
        const QPointF global = menu.mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&menu, &press);
        // The last button argument is the state after the event, so it is empty on release.
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&menu, &release);
    }

    QString m_iconPath = m_dir.filePath(QStringLiteral("icon.png"));
    std::shared_ptr<ShellCalls> m_calls = std::make_shared<ShellCalls>();
    brismal::QtPluginTray* m_tray = nullptr;
    FakeWindow* m_window = nullptr;
};

TEST_F(QtPluginTrayTest, TheQuitItemOfTheRealMenuQuitsWithoutDeletingTheMenuInsideItsOwnClick) {
    auto shell = makeShell();
    await(shell->attach(nullptr));
    await(m_tray->popUpContextMenu());
    // The guarded pointer turns null when the menu is deleted, which the test later waits for.
    QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* quit = nullptr;
    // Found by its text, so the position of the item in the menu does not matter.
    for (QAction* action : menu->actions()) {
        if (action->text() == platform::toQString(brismal::desktop_texts::trayQuit))
            quit = action;
    }
    ASSERT_NE(quit, nullptr);

    // Without a controller nothing waits, so the whole quit runs inside the click.
    bool insideClick = false;
    bool deletedInsideClick = false;
    // Copies the flag at the moment of deletion: true if it happens during click(), false if it
    // comes later from the event loop.
    QObject::connect(menu, &QObject::destroyed, [&] { deletedInsideClick = insideClick; });
    insideClick = true;
    click(*menu, quit);
    insideClick = false;

    EXPECT_TRUE(spinUntil([&] { return m_window->destroyed; }));
    EXPECT_TRUE(m_calls->contains("window.allowClose"));
    // The menu must still be deleted in the end; otherwise the next check would pass for a menu
    // that was merely leaked.
    EXPECT_TRUE(spinUntil([&] { return menu.isNull(); }));
    EXPECT_FALSE(deletedInsideClick);
    // Asking again changes nothing.
    await(shell->quit());
    // One destroy in total, counting both the click and the second request.
    EXPECT_EQ(m_calls->count("window.destroy"), 1);
}

} // namespace
} // namespace brismal_tests
