/*
 * Creates or opens a named mutex, reading the last error before another system call can replace
 * it.
 */
#include "platform/win32/instance_mutex.h"

namespace platform::win32 {

InstanceMutex createInstanceMutex(const std::wstring& name) {
    UniqueHandle handle(::CreateMutexW(nullptr, TRUE, name.c_str()));
    const bool existed = handle && ::GetLastError() == ERROR_ALREADY_EXISTS;
    return {.handle = std::move(handle), .heldElsewhere = existed};
}

} // namespace platform::win32
