#pragma once

#include <windows.h>

#include <memory>

namespace platform::win32 {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};

// A kernel handle closed when it goes; empty for both of Win32's "no handle" values.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline UniqueHandle ownHandle(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

} // namespace platform::win32
