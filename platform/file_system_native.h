#pragma once

#include "platform/file_system.h"

#include <filesystem>

// The pieces of the host file system that the standard library does not offer, one source per
// operating system.
namespace platform::detail {

// The status of what `native` leads to through its links; `path` names it in errors.
FileStatus nativeStatus(const std::filesystem::path& native, const QString& path);

} // namespace platform::detail
