#pragma once

#include "platform/file_system.h"

#include <QString>

#include <optional>

namespace tolvane::codex {

// Whose executable format a file must have.
enum class ExecutablePlatform { Windows, MacOs, Linux };

// The format of this build's own platform.
ExecutablePlatform hostExecutablePlatform();

// The link-resolved path of `path` when it names a native executable of `platform` (PE, Mach-O
// thin or universal, ELF), or none: for an empty or overlong path, a script extension on the path
// or on its resolved form, anything that is not a regular file, a wrong or damaged header, and
// any file-system failure. Only small bounded pieces of the file are read, and it is always
// closed. Failures other than file-system ones are passed on.
std::optional<QString>
nativeExecutablePath(const QString& path, ExecutablePlatform platform = hostExecutablePlatform(),
                     const platform::FileSystem& fileSystem = platform::hostFileSystem());

} // namespace tolvane::codex
