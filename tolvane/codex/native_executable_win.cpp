/*
 * Fixes the executable format at compile time for the Windows build.
 */
#include "tolvane/codex/native_executable.h"

namespace tolvane::codex {

ExecutablePlatform hostExecutablePlatform() {
    return ExecutablePlatform::Windows;
}

} // namespace tolvane::codex
