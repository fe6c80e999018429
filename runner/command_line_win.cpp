/*
 * Ignores `main`'s arguments and asks the platform layer for them instead.
 */
#include "runner/command_line.h"

#include "platform/win32/command_line.h"

namespace runner {

std::vector<std::string> programArguments(int, const char* const*) {
    return platform::win32::programArguments();
}

} // namespace runner
