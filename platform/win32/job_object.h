#pragma once

#include "platform/win32/unique_handle.h"

#include <windows.h>

namespace platform::win32 {

// Puts the process in a new job object whose processes all end when its last handle closes,
// and gives that handle. Throws SystemError when the job cannot be made or the process joined
// to it; the process is then left as it was.
UniqueHandle attachToKillOnCloseJob(DWORD processId);

// Lets a process that was created suspended run: resumes each of its threads. Throws
// SystemError when it has none that could be resumed.
void resumeProcess(DWORD processId);

} // namespace platform::win32
