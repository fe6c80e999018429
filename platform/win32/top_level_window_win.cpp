/*
 * Reads the user's app theme from the registry, and gives a native window a dark or light frame
 * and its class the program's icons. The functions share no state.
 */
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
    // The type filter makes a value that is not a DWORD fail, so `light` is judged only after a
    // real read: 0 gives true, 1 gives false.
    if (::RegGetValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD,
                       nullptr, &light, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return light == 0;
}

void setDarkFrame(HWND window, bool dark) {
    // The attribute takes a 4-byte BOOL, not a C++ bool. The call's result is ignored, so a
    // Windows that does not know the attribute leaves the frame as it was.
    const BOOL value = dark ? TRUE : FALSE;
    ::DwmSetWindowAttribute(window, immersiveDarkMode, &value, sizeof value);
}

bool useProgramIconForClass(HWND window, int resource) {
    const HINSTANCE program = ::GetModuleHandleW(nullptr);
    auto load = [&](int width, int height) {
        // Shared: the class keeps the icons for as long as the program runs.
        return static_cast<HICON>(::LoadImageW(program, MAKEINTRESOURCEW(resource), IMAGE_ICON,
                                               width, height, LR_SHARED));
    };
    const HICON large = load(::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON));
    const HICON small = load(::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON));
    // Checked before the class is touched, so that it never ends up with just one of its icons
    // replaced.
    if (!large || !small)
        return false;
    ::SetClassLongPtrW(window, GCLP_HICON, reinterpret_cast<LONG_PTR>(large));
    ::SetClassLongPtrW(window, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(small));
    return true;
}

} // namespace platform::win32
