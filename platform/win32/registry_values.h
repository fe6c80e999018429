#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::win32 {

// A registry value as it is stored (an expandable string with its %NAME% parts unexpanded).
struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;

    // The string it holds, up to its first NUL.
    std::wstring text() const;
};

inline constexpr DWORD maxRegistryValueBytes = 65'536;

// Reads the value `name` of `subKey` under `root`, of at most maxRegistryValueBytes; the
// registry's status when it cannot (ERROR_FILE_NOT_FOUND when the value or its key is not there).
LSTATUS readRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name,
                          RegistryValue& value);

// The "Path" value of `subKey` under `root` as it is stored, a string or an expandable string
// whose %NAME% parts are left for the caller to expand, up to its first NUL; none when it
// cannot be read, holds no more than 1 byte or more than 65,536 bytes.
std::optional<std::wstring> readRawPathValue(HKEY root, const wchar_t* subKey);

} // namespace platform::win32
