#pragma once

#include <optional>
#include <string>

namespace platform::win32 {

// The string `name` ("ProductVersion", "CompanyName", ...) of the version resource of the
// program or library at `path`, in the resource's first language; none when the file has no
// version resource or no such string.
std::optional<std::wstring> versionString(const std::wstring& path, const std::wstring& name);

// The path of the running program.
std::wstring currentProgramPath();

} // namespace platform::win32
