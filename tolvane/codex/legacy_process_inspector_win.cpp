// The legacy owner queries through the process and security APIs of Windows.
#include "tolvane/codex/legacy_process_inspector.h"

#include <QTimeZone>

#include <windows.h>

#include <aclapi.h>

#include <cstddef>
#include <vector>

namespace tolvane::codex {

namespace {

constexpr std::int64_t maxPid = 4'294'967'295;
constexpr DWORD maxTokenBytes = 65'536;
constexpr DWORD stillActive = 259;
constexpr qint64 epochOffsetMillis = 11'644'473'600'000;

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value)
            CloseHandle(value);
    }
};

struct Descriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    ~Descriptor() {
        if (value)
            LocalFree(value);
    }
};

} // namespace

QCoro::Task<LegacyProcessInspection> SystemLegacyProcessInspector::inspect(std::int64_t pid) {
    if (pid <= 0 || pid > maxPid)
        co_return LegacyProcessInspection{};
    Handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid))};
    if (!process.value) {
        const DWORD error = GetLastError();
        co_return LegacyProcessInspection{error == ERROR_INVALID_PARAMETER
                                              ? LegacyProcessState::absent
                                              : LegacyProcessState::unknown,
                                          std::nullopt};
    }
    DWORD exitCode = 0;
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetExitCodeProcess(process.value, &exitCode) ||
        !GetProcessTimes(process.value, &creation, &exit, &kernel, &user))
        co_return LegacyProcessInspection{};
    const qint64 ticks =
        qint64((std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
    const QDateTime created =
        QDateTime::fromMSecsSinceEpoch(ticks / 10'000 - epochOffsetMillis, QTimeZone::utc());
    co_return LegacyProcessInspection{
        exitCode == stillActive ? LegacyProcessState::alive : LegacyProcessState::absent, created};
}

QCoro::Task<std::optional<bool>>
SystemLegacyProcessInspector::directoryOwnedByCurrentUser(QString folder) {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) {
        token.value = nullptr;
        co_return std::nullopt;
    }
    DWORD size = 0;
    GetTokenInformation(token.value, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > maxTokenBytes)
        co_return std::nullopt;
    std::vector<std::byte> buffer(size);
    if (!GetTokenInformation(token.value, TokenUser, buffer.data(), size, &size))
        co_return std::nullopt;
    const auto* tokenUser = reinterpret_cast<const TOKEN_USER*>(buffer.data());

    PSID owner = nullptr;
    Descriptor descriptor;
    const std::wstring path = folder.toStdWString();
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor.value) != ERROR_SUCCESS)
        co_return std::nullopt;
    if (!owner)
        co_return false;
    co_return EqualSid(owner, tokenUser->User.Sid) != FALSE;
}

std::shared_ptr<LegacyProcessInspector> systemLegacyProcessInspector() {
    return std::make_shared<SystemLegacyProcessInspector>();
}

} // namespace tolvane::codex
