/*
 * Hands `main`'s arguments unchanged to the shared UTF-8 reader.
 */
#include "runner/command_line.h"

namespace runner {

std::vector<std::string> programArguments(int argc, const char* const* argv) {
    return entryArguments(argc, argv);
}

} // namespace runner
