/*
 * Opens a named pipe as a client and keeps it only if its server runs as the current user, then
 * offers plain peek, read and write steps on it. The user check comes before the handle is handed
 * out, so no caller exchanges data with a foreign server.
 */
#include "platform/win32/named_pipe_client.h"

#include "platform/win32/user_identity.h"

#include <limits>

namespace platform::win32 {

bool pipeServerRunsAs(HANDLE pipe, PSID user) {
    ULONG serverPid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &serverPid) || serverPid == 0)
        return false;
    const UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
    if (!server)
        return false;
    auto theirs = processUser(server.get());
    return theirs && ::EqualSid(userSid(*theirs), user) != FALSE;
}

PipeConnection openOwnUsersPipe(const std::wstring& path) {
    // The identification level counts only together with SECURITY_SQOS_PRESENT.
    UniqueHandle pipe = ownHandle(
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe)
        return {};
    auto ours = processUser(::GetCurrentProcess());
    // Not knowing our own user also counts as a foreign server; the local handle then closes the
    // pipe.
    if (!ours || !pipeServerRunsAs(pipe.get(), userSid(*ours)))
        return {.status = PipeOpenStatus::foreignServer, .pipe = nullptr};
    return {.status = PipeOpenStatus::opened, .pipe = std::move(pipe)};
}

std::optional<DWORD> bytesWaiting(HANDLE pipe) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
        return std::nullopt;
    return available;
}

std::optional<DWORD> readSome(HANDLE pipe, char* into, DWORD capacity) {
    DWORD read = 0;
    // A read of zero bytes counts as the end, so a returned count is at least 1.
    if (!::ReadFile(pipe, into, capacity, &read, nullptr) || read == 0)
        return std::nullopt;
    return read;
}

bool writeAll(HANDLE pipe, const char* bytes, std::size_t count) {
    // A larger count would be cut short by the cast to DWORD.
    if (count > std::numeric_limits<DWORD>::max())
        return false;
    DWORD written = 0;
    return ::WriteFile(pipe, bytes, DWORD(count), &written, nullptr) && written == DWORD(count);
}

} // namespace platform::win32
