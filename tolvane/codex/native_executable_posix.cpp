#include "tolvane/codex/native_executable.h"

#include <QSysInfo>

namespace tolvane::codex {

// One POSIX build serves Linux and macOS; the kernel tells them apart.
ExecutablePlatform hostExecutablePlatform() {
    static const ExecutablePlatform platform =
        QSysInfo::kernelType() == u"darwin" ? ExecutablePlatform::MacOs : ExecutablePlatform::Linux;
    return platform;
}

} // namespace tolvane::codex
