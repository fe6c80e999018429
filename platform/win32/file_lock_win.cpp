/*
 * Holds an exclusive lock on a whole file for as long as a lock object lives. Taking it opens or
 * creates the file and asks for the lock without waiting; the open handle then passes to the
 * object, which unlocks and closes it once. A lock held elsewhere gives null, while other failures
 * throw.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include <string>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void fail(DWORD errorNumber, const QString& path, const char* what) {
    throw FileSystemError(int(errorNumber), path,
                          std::string(what) + " (error " + std::to_string(errorNumber) + ")");
}

// An unlock must name the same range as its lock, so both start here at offset 0 and pass MAXDWORD
// for each half of the length.
OVERLAPPED wholeFileFromStart() {
    OVERLAPPED overlapped{};
    overlapped.Offset = 0;
    overlapped.OffsetHigh = 0;
    return overlapped;
}

class WinFileLock final : public FileLock {
public:
    WinFileLock(QString path, HANDLE handle)
        : FileLock(std::move(path))
        , m_handle(handle) {}
    ~WinFileLock() override {
        try {
            release();
        } catch (const FileSystemError&) {
            // Closing the handle has dropped the lock all the same.
        }
    }

    void release() override {
        if (m_handle == INVALID_HANDLE_VALUE)
            return;
        // The member is emptied before anything can throw, so a later release, such as the
        // destructor's, returns early instead of closing the handle twice.
        HANDLE handle = std::exchange(m_handle, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped = wholeFileFromStart();
        const BOOL unlocked = UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &overlapped);
        // Read before CloseHandle, which may replace the last error.
        const DWORD unlockError = unlocked ? ERROR_SUCCESS : GetLastError();
        CloseHandle(handle);
        if (!unlocked)
            fail(unlockError, path(), "cannot unlock");
    }

private:
    HANDLE m_handle;
};

} // namespace

std::unique_ptr<FileLock> tryLockFile(const QString& path) {
    // The native call stops at the first zero character, so a path of "a", zero, "b" would open
    // "a" instead.
    if (path.contains(QChar(0)))
        fail(ERROR_INVALID_NAME, path, "invalid path");
    const std::wstring native = path.toStdWString();
    // Appending only; others may read, write and delete so that the lock, not a sharing
    // violation, is what a second instance meets. Not inherited by child processes.
    HANDLE handle = CreateFileW(native.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail(GetLastError(), path, "cannot open");
    OVERLAPPED overlapped = wholeFileFromStart();
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &overlapped)) {
        const DWORD lockError = GetLastError();
        CloseHandle(handle);
        // Someone else holding the lock is an expected answer, told apart from real failures by
        // null.
        if (lockError == ERROR_LOCK_VIOLATION || lockError == ERROR_IO_PENDING)
            return nullptr;
        fail(lockError, path, "cannot lock");
    }
    return std::make_unique<WinFileLock>(path, handle);
}

} // namespace platform
