#pragma once

#include <windows.h>

#include <optional>

namespace platform::win32 {

// Whether the user's apps use the dark theme: the DWORD AppsUseLightTheme under the current
// user's `personalizeKey` is 0; none when it cannot be read.
std::optional<bool> appsUseDarkTheme(const wchar_t* personalizeKey =
                                         L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\"
                                         L"Personalize");

// Draws the window's frame dark or light.
void setDarkFrame(HWND window, bool dark);

} // namespace platform::win32
