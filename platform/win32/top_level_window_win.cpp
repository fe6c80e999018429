#include "platform/win32/top_level_window.h"

#include <dwmapi.h>

namespace platform::win32 {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE, which older headers lack.
constexpr DWORD immersiveDarkMode = 20;

} // namespace

std::optional<bool> appsUseDarkTheme(const wchar_t* personalizeKey) {
    DWORD light = 0;
    DWORD size = sizeof light;
    if (::RegGetValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD,
                       nullptr, &light, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return light == 0;
}

void setDarkFrame(HWND window, bool dark) {
    const BOOL value = dark ? TRUE : FALSE;
    ::DwmSetWindowAttribute(window, immersiveDarkMode, &value, sizeof value);
}

} // namespace platform::win32
