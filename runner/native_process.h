#pragma once

namespace runner {

// Readies the process before anything else runs. Windows: attaches to the parent's console (or
// makes one under a debugger) so that logs reach it, and makes the thread a single-threaded COM
// apartment. Elsewhere a program started from a terminal already has its streams.
void prepareNativeProcess();

} // namespace runner
