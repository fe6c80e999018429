#pragma once

#include <optional>
#include <string>

namespace platform::win32 {

// The user's roaming application-data folder, as the shell knows it; none when it has none.
std::optional<std::wstring> roamingApplicationDataFolder();

} // namespace platform::win32
