/*
 * Asks the shell for the roaming folder and copies the path before freeing the shell's buffer,
 * which must be freed even after a failure.
 */
#include "platform/win32/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace platform::win32 {

std::optional<std::wstring> roamingApplicationDataFolder() {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    std::optional<std::wstring> found;
    if (SUCCEEDED(result) && folder && *folder)
        found = std::wstring(folder);
    ::CoTaskMemFree(folder);
    return found;
}

} // namespace platform::win32
