// The system's error numbers, apart from the C runtime's errno values, which Windows numbers
// differently (its ERROR_TOO_MANY_OPEN_FILES is errno's EINTR).
#include "platform/errors.h"
#include "platform/process_native.h"

#include <windows.h>

namespace platform {

bool isDescriptorExhaustion(int errorNumber) {
    return errorNumber == ERROR_TOO_MANY_OPEN_FILES;
}

namespace native {

int startFailureError(bool) {
    // CreateProcess and CreatePipe leave their reason here; Qt's warning text is in the user's
    // language and errno is not theirs.
    return int(::GetLastError());
}

int brokenPipeError() {
    return ERROR_BROKEN_PIPE;
}

} // namespace native

} // namespace platform
