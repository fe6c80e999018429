/*
 * Answers two questions about the system: whether a process is alive and when it started, and
 * whether the current user owns a path. Both keep "cannot tell" apart from a definite answer.
 */
#include "platform/win32/process_queries.h"

#include "platform/win32/unique_handle.h"
#include "platform/win32/user_identity.h"

#include <windows.h>

#include <aclapi.h>

namespace platform::win32 {

namespace {

// The largest value a DWORD holds, so the later cast cannot turn one id into another.
constexpr std::int64_t maxPid = 4'294'967'295;
constexpr std::int64_t ticksPerMilli = 10'000;
// FILETIME counts 100-nanosecond ticks from 1601: 116,444,736,000,000,000 ticks / 10,000 is
// 11,644,473,600,000 ms, and subtracting this gives 0, the start of 1970.
constexpr std::int64_t millisFrom1601To1970 = 11'644'473'600'000;

struct LocalMemory {
    PSECURITY_DESCRIPTOR value = nullptr;
    ~LocalMemory() {
        if (value)
            ::LocalFree(value);
    }
};

} // namespace

ProcessInspection inspectProcess(std::int64_t pid) {
    if (pid <= 0 || pid > maxPid)
        return {};
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
    if (!process) {
        // The system reports an id without a process as an invalid parameter; other errors, such
        // as denied access, prove nothing about it.
        return {.state = ::GetLastError() == ERROR_INVALID_PARAMETER ? ProcessState::absent
                                                                     : ProcessState::unknown,
                .creationMillis = std::nullopt};
    }
    DWORD exitCode = 0;
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetExitCodeProcess(process.get(), &exitCode) ||
        !::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
        return {};
    const auto ticks =
        std::int64_t((std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
    // An exited process can still be opened while someone holds a handle to it, so the exit code
    // decides.
    return {.state = exitCode == STILL_ACTIVE ? ProcessState::alive : ProcessState::absent,
            .creationMillis = ticks / ticksPerMilli - millisFrom1601To1970};
}

std::optional<bool> ownedByCurrentUser(const std::wstring& path) {
    auto user = processUser(::GetCurrentProcess());
    if (!user)
        return std::nullopt;
    PSID owner = nullptr;
    // The owner points into this descriptor's memory, which must therefore live until the
    // comparison is done.
    LocalMemory descriptor;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &descriptor.value) != ERROR_SUCCESS)
        return std::nullopt;
    if (!owner)
        return false;
    return ::EqualSid(owner, userSid(*user)) != FALSE;
}

} // namespace platform::win32
