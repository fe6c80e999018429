#include "platform/win32/top_level_window.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

// A top-level window of a class of the test's own, not shown.
class TestWindow {
public:
    TestWindow(const std::wstring& className, const std::wstring& title)
        : m_className(className) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = m_className.c_str();
        ::RegisterClassW(&windowClass);
        m_window =
            ::CreateWindowExW(0, m_className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10,
                              200, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
    }
    ~TestWindow() {
        ::DestroyWindow(m_window);
        ::UnregisterClassW(m_className.c_str(), ::GetModuleHandleW(nullptr));
    }
    HWND handle() const { return m_window; }

private:
    std::wstring m_className;
    HWND m_window = nullptr;
};

TEST(TopLevelWindow, isFoundByClassAndTitleAndBroughtBackFromTheTaskbar) {
    const std::wstring className = uniqueName(L"PelvaroTestWindow");
    const std::wstring title = L"Pelvaro " + uniqueName(L"");
    TestWindow window(className, title);
    ASSERT_TRUE(window.handle()) << "no window (error " << ::GetLastError() << ")";

    EXPECT_EQ(platform::win32::findTopLevelWindow(className, title), window.handle());
    EXPECT_EQ(platform::win32::findTopLevelWindow(L"", title), window.handle());
    EXPECT_EQ(platform::win32::findTopLevelWindow(className + L"x", title), nullptr);
    EXPECT_EQ(platform::win32::findTopLevelWindow(className, title + L" 2"), nullptr);

    ::ShowWindow(window.handle(), SW_MINIMIZE);
    ASSERT_TRUE(::IsIconic(window.handle()));
    platform::win32::bringToFront(window.handle());
    EXPECT_FALSE(::IsIconic(window.handle()));
    EXPECT_TRUE(::IsWindowVisible(window.handle()));
}

TEST(TopLevelWindow, theAppsThemeIsReadFromItsDword) {
    const std::wstring key = L"Software\\Pelvaro Tests\\" + uniqueName(L"theme-");
    auto set = [&](DWORD type, DWORD value) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"AppsUseLightTheme", type,
                                    &value, sizeof value),
                  ERROR_SUCCESS);
    };
    EXPECT_EQ(platform::win32::appsUseDarkTheme(key.c_str()), std::nullopt);
    set(REG_DWORD, 0);
    EXPECT_EQ(platform::win32::appsUseDarkTheme(key.c_str()), true);
    set(REG_DWORD, 1);
    EXPECT_EQ(platform::win32::appsUseDarkTheme(key.c_str()), false);
    set(REG_BINARY, 0);
    EXPECT_EQ(platform::win32::appsUseDarkTheme(key.c_str()), std::nullopt);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

} // namespace
} // namespace pelvaro::win32_tests
