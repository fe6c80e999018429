#pragma once

#include "platform/win32/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform::win32 {

enum class PipeOpenStatus { opened, unavailable, foreignServer };

struct PipeConnection {
    PipeOpenStatus status = PipeOpenStatus::unavailable;
    UniqueHandle pipe; // set when opened
};

// Opens the client end of the named pipe at `path` for reading and writing, identification only
// (its server may learn who we are but never act as us), and keeps it only when the server's
// process runs as the current user: anyone who made the pipe first could speak for it otherwise.
PipeConnection openOwnUsersPipe(const std::wstring& path);

// Whether the process at the other end of `pipe` runs as `user`; false when that cannot be told.
bool pipeServerRunsAs(HANDLE pipe, PSID user);

// The bytes waiting in the pipe; none when it failed or closed. Never blocks.
std::optional<DWORD> bytesWaiting(HANDLE pipe);
// Reads up to `capacity` bytes, blocking until some come; none when the pipe failed or closed.
std::optional<DWORD> readSome(HANDLE pipe, char* into, DWORD capacity);
// Writes all of `bytes` in one call; false when the pipe failed or took fewer.
bool writeAll(HANDLE pipe, const char* bytes, std::size_t count);

} // namespace platform::win32
