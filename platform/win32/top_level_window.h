#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace platform::win32 {

// The top-level window of the class `className` (any class when empty) titled `title`; null
// when there is none.
HWND findTopLevelWindow(const std::wstring& className, const std::wstring& title);

// Restores the window when it is minimised, else shows it, and makes it the foreground window.
void bringToFront(HWND window);

// Whether the user's apps use the dark theme: the DWORD AppsUseLightTheme under the current
// user's `personalizeKey` is 0; none when it cannot be read.
std::optional<bool> appsUseDarkTheme(const wchar_t* personalizeKey =
                                         L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\"
                                         L"Personalize");

// Draws the window's frame dark or light.
void setDarkFrame(HWND window, bool dark);

} // namespace platform::win32
