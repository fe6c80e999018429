/*
 * Checks the reading of the light or dark theme from a registry value, and the giving of the
 * program's own icon to a window class. The icon test registers a class of its own, reads the icon
 * handles back from it and has pixelsOf() copy each picture into memory, where a few chosen pixels
 * show that it is the right picture at the right size.
 */
#include "platform/win32/top_level_window.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelvaro::win32_tests {
namespace {

TEST(TopLevelWindow, theAppsThemeIsReadFromItsDword) {
    const std::wstring key = L"Software\\Pelvaro Tests\\" + uniqueName(L"theme-");
    // Writes the same four bytes whatever the type, so the REG_BINARY case below differs from the
    // dark one in its type alone and must still give nullopt.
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

// The size, depth and pixels of an icon's colour image, read back through a 32-bit DIB.
struct IconPixels {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    // Top-down rows of BGRA.
    std::vector<unsigned char> bgra;

    // A pixel takes four bytes, row after row: at(2, 1) in an image 32 wide starts at byte (32 +
    // 2) * 4 = 136. Byte 1 is green and byte 3 alpha. The point must lie inside a filled image.
    const unsigned char* at(int x, int y) const { return &bgra[size_t(y * width + x) * 4]; }
};

// A failure leaves the sizes at 0 and bgra empty, so a caller has to check the width before it
// uses at().
IconPixels pixelsOf(HICON icon) {
    IconPixels pixels;
    // GetIconInfo makes two new bitmaps that the caller owns, hence the DeleteObject calls at the
    // end.
    ICONINFO info{};
    if (!icon || !::GetIconInfo(icon, &info))
        return pixels;
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    pixels.width = bitmap.bmWidth;
    pixels.height = bitmap.bmHeight;
    // Taken from the bitmap itself, since the copy made below is 32-bit whatever the source was.
    pixels.bitsPerPixel = bitmap.bmBitsPixel;
    BITMAPINFO wanted{};
    wanted.bmiHeader.biSize = sizeof wanted.bmiHeader;
    wanted.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for top-down rows; with a positive one the bottom row would come
    // first and at() would read the picture upside down.
    wanted.bmiHeader.biHeight = -bitmap.bmHeight;
    wanted.bmiHeader.biPlanes = 1;
    wanted.bmiHeader.biBitCount = 32;
    wanted.bmiHeader.biCompression = BI_RGB;
    // Rows of 32-bit pixels need no padding, so a 32 by 32 icon takes 4,096 bytes.
    pixels.bgra.resize(size_t(bitmap.bmWidth) * bitmap.bmHeight * 4);
    HDC screen = ::GetDC(nullptr);
    ::GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.bgra.data(), &wanted,
                DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return pixels;
}

TEST(TopLevelWindow, theProgramsIconBecomesItsWindowClasssIconAtBothSizes) {
    const std::wstring className = uniqueName(L"pelvaro-icon-");
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    ASSERT_NE(::RegisterClassExW(&windowClass), 0);
    const HWND window =
        ::CreateWindowExW(0, className.c_str(), L"icon", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                          nullptr, nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(::GetClassLongPtrW(window, GCLP_HICON), 0);

    // The program has no icon of that number: the class stays as it was.
    EXPECT_FALSE(platform::win32::useProgramIconForClass(window, 4242));
    EXPECT_EQ(::GetClassLongPtrW(window, GCLP_HICON), 0);

    ASSERT_TRUE(platform::win32::useProgramIconForClass(window, 101));
    struct Expected {
        int index;
        int size;
    };
    for (const Expected expected : {Expected{GCLP_HICON, ::GetSystemMetrics(SM_CXICON)},
                                    Expected{GCLP_HICONSM, ::GetSystemMetrics(SM_CXSMICON)}}) {
        const IconPixels icon =
            pixelsOf(reinterpret_cast<HICON>(::GetClassLongPtrW(window, expected.index)));
        ASSERT_EQ(icon.width, expected.size) << expected.index;
        EXPECT_EQ(icon.height, expected.size);
        EXPECT_EQ(icon.bitsPerPixel, 32);
        // The program's picture, a light phone on a dark rounded square: outside the square's
        // rounded corner it is (nearly) transparent, the phone's side is light, its screen dark.
        const int unit = expected.size / 16;
        // The points scale with the icon. At 32 pixels the unit is 2, which gives (11, 16) for the
        // phone's side and (16, 14) for its screen; at 16 pixels they are (5, 8) and (8, 7).
        EXPECT_LT(icon.at(0, 0)[3], 16) << expected.size;
        EXPECT_GT(icon.at(5 * unit + unit / 2, 8 * unit)[1], 200) << expected.size;
        EXPECT_LT(icon.at(8 * unit, 7 * unit)[1], 60) << expected.size;
        EXPECT_EQ(icon.at(8 * unit, 7 * unit)[3], 255) << expected.size;
    }
    ::DestroyWindow(window);
    ::UnregisterClassW(className.c_str(), windowClass.hInstance);
}

} // namespace
} // namespace pelvaro::win32_tests
