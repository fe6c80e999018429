// The window's frame follows the apps' theme on Windows: a follower that lives as long as the
// window answers the system's notice of a changed setting.
#include "runner/system_theme.h"

#include "testing/test_main/await.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

namespace {

TEST(SystemThemeWin, AWindowFollowsTheThemeUntilItEnds) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("theme follower"));
    const auto before = window->findChildren<QObject*>().size();
    runner::followSystemTheme(*window);
    EXPECT_EQ(window->findChildren<QObject*>().size(), before + 1);
    const auto handle = reinterpret_cast<HWND>(window->winId());
    ASSERT_TRUE(IsWindow(handle));
    // The notice reaches the follower through the loop's native filter, which applies the theme.
    SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    testing_support::spinFor(std::chrono::milliseconds(50));
    window.reset();
    EXPECT_FALSE(IsWindow(handle));
    // With the window gone its follower is gone from the filters too: a notice to every window
    // reaches no follower of a window that is no more.
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                        reinterpret_cast<LPARAM>(L"ImmersiveColorSet"), SMTO_ABORTIFHUNG, 2000,
                        nullptr);
    testing_support::spinFor(std::chrono::milliseconds(50));
}

} // namespace
