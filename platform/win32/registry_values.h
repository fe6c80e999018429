#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace platform::win32 {

// The "Path" value of `subKey` under `root` as it is stored, a string or an expandable string
// whose %NAME% parts are left for the caller to expand, up to its first NUL; none when it
// cannot be read, holds no more than 1 byte or more than 65,536 bytes.
std::optional<std::wstring> readRawPathValue(HKEY root, const wchar_t* subKey);

} // namespace platform::win32
