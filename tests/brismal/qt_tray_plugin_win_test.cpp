// The tray's menu on the system's own windows. The click on the tray icon that asks for the menu
// takes the focus from the program, and the program may hear of that only on a later turn of its
// loop than the one that opens the menu.
#include "brismal/shell/qt_tray_plugin.h"

#include "testing/test_main/await.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <windows.h>

namespace {

using testing_support::await;
using testing_support::waitFor;

TEST(QtPluginTrayWin, AMenuAskedForAsTheFocusLeavesTheProgramStaysOpen) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("tray owner"));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }));
    brismal::QtPluginTray tray(QString(), [] { return true; });
    await(
        tray.setContextMenu({{.key = "show", .label = "Show"}, {.key = "quit", .label = "Quit"}}));
    QMenu* menu = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QMenu*>(widget))
            menu = found;
    }
    ASSERT_NE(menu, nullptr);
    bool closed = false;
    QObject::connect(menu, &QMenu::aboutToHide, [&] { closed = true; });

    // A window that is none of Qt's takes the focus, as the tray's icon does at the click, and
    // the menu is asked for on the same turn.
    const HWND icon =
        CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"tray icon", WS_POPUP | WS_VISIBLE, 0, 0, 40,
                        40, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(SetForegroundWindow(icon));
    await(tray.popUpContextMenu());
    // The menu ends up with the focus, or is closed by the program's loss of it.
    ASSERT_TRUE(waitFor([&] {
        return closed ||
               (menu->isVisible() && QGuiApplication::focusWindow() == menu->windowHandle());
    }));
    EXPECT_FALSE(closed);
    EXPECT_EQ(QApplication::activePopupWidget(), menu);
    menu->hide();
    DestroyWindow(icon);
}

} // namespace
