#pragma once

#include "platform/file_system.h"

#include <windows.h>

namespace platform::detail {

// The status of what an open handle names, its identity included; `path` names it in errors.
FileStatus statusOfHandle(HANDLE handle, const QString& path);

} // namespace platform::detail
