#include "runner/native_process.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <io.h>

namespace runner {

namespace {

// A GUI program has no standard streams; a console it gained gets them, while a stream the
// parent redirected stays where it points.
void reopenOnConsole(FILE* stream) {
    if (_fileno(stream) >= 0)
        return;
    if (!std::freopen("CONOUT$", "w", stream))
        return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
}

} // namespace

NativeProcess::NativeProcess() {
    const bool console =
        ::AttachConsole(ATTACH_PARENT_PROCESS) || (::IsDebuggerPresent() && ::AllocConsole());
    if (console) {
        reopenOnConsole(stdout);
        reopenOnConsole(stderr);
    }
    // The shell's dialogs and notifications want a single-threaded apartment. An apartment the
    // thread already had (S_FALSE) still counts this start; one of another kind does not.
    m_inApartment = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

NativeProcess::~NativeProcess() {
    if (m_inApartment)
        ::CoUninitialize();
}

} // namespace runner
