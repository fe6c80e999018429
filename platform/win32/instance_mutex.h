#pragma once

#include "platform/win32/unique_handle.h"

#include <string>

namespace platform::win32 {

struct InstanceMutex {
    // Empty when the mutex could not be made at all.
    UniqueHandle handle;
    // Another process made it first: an instance runs already.
    bool heldElsewhere = false;
};

// Creates the named mutex `name` ("Local\..." for this session), owned from the start, or opens
// the one another process made.
InstanceMutex createInstanceMutex(const std::wstring& name);

} // namespace platform::win32
