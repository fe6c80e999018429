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

// Makes the running program's icon resource `resource` the icon of `window`'s class, at the
// system's large and small icon sizes, so that every window of the class shows it where it sets
// none of its own. False, and the class unchanged, when the program has no such icon.
bool useProgramIconForClass(HWND window, int resource);

} // namespace platform::win32
