#include "platform/win32/top_level_window.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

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
