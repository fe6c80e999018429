/*
 * Builds a FileStatus from an open Windows handle. nativeStatus opens the path and passes the
 * handle to statusOfHandle, which combines three queries into type, size, times and identity. The
 * handle's owner closes it on every way out, exceptions included.
 */
#include "platform/file_system_native.h"
#include "platform/win32/handle_status.h"

#include <windows.h>

#include <string>

namespace platform::detail {

namespace {

// FILETIME-style ticks: 100 ns since 1601-01-01 UTC.
FileTime toFileTime(const LARGE_INTEGER& ticks) {
    // 134,774 days of 86,400 seconds, at ten million ticks a second. Smaller tick values give
    // times before 1970.
    constexpr long long kTicksFrom1601To1970 = 116'444'736'000'000'000LL;
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
    return FileTime(std::chrono::duration_cast<FileTime::duration>(
        Ticks(ticks.QuadPart - kTicksFrom1601To1970)));
}

// Owns the handle; copying is deleted because two owners would close it twice. The check is
// against INVALID_HANDLE_VALUE, not null, as that is how CreateFileW reports failure.
class Handle {
public:
    explicit Handle(HANDLE handle)
        : m_handle(handle) {}
    ~Handle() {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

[[noreturn]] void fail(DWORD error, const QString& path) {
    throw FileSystemError(static_cast<int>(error), path,
                          "file status unavailable (error " + std::to_string(error) + ")");
}

} // namespace

FileStatus nativeStatus(const std::filesystem::path& native, const QString& path) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links and junctions; backup semantics
    // let folders open too. Only attributes are read, so sharing stays wide open.
    Handle handle(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // These codes mean the path names nothing, so the default status, type missing, is
        // returned and nothing is thrown.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME)
            return {};
        fail(error, path);
    }
    return statusOfHandle(handle.get(), path);
}

FileStatus statusOfHandle(HANDLE handle, const QString& path) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION identity{};
    // The chain stops at the first query that fails, so GetLastError belongs to that one.
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandle(handle, &identity))
        fail(GetLastError(), path);
    FileStatus status;
    // Folders are sorted out first, because GetFileType reports them as disk files too.
    if (standard.Directory)
        status.type = EntryType::folder;
    else if (GetFileType(handle) == FILE_TYPE_DISK)
        status.type = EntryType::file;
    else
        status.type = EntryType::other;
    status.size = standard.Directory ? 0 : static_cast<qint64>(standard.EndOfFile.QuadPart);
    status.modified = toFileTime(basic.LastWriteTime);
    status.changed = toFileTime(basic.ChangeTime);
    // The two index halves form one 64-bit number: high 1 and low 2 give 4,294,967,298. The cast
    // must precede the shift, which would otherwise overflow 32 bits.
    status.identity = {identity.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) |
                           identity.nFileIndexLow};
    return status;
}

} // namespace platform::detail
