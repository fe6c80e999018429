#include "platform/atomic_file.h"

#include "platform/file_system.h"

#include <QDir>
#include <QStringList>

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void fail(DWORD errorNumber, const QString& path, const char* what) {
    throw FileSystemError(int(errorNumber), path,
                          std::string(what) + " (error " + std::to_string(errorNumber) + ")");
}

std::wstring nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(ERROR_INVALID_NAME, path, "invalid path");
    return QDir::toNativeSeparators(path).toStdWString();
}

QString defaultPendingPath(const QString& path) {
    return path + QStringLiteral(".pending");
}

} // namespace

// Folders made here inherit the parent's access list; under the user's profile that admits only
// this user and the system.
void createPrivateFolders(const QString& path) {
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    const QStringList segments = native.split(QLatin1Char('\\'));
    QString partial;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            partial += QLatin1Char('\\');
        partial += segments[i];
        // Skip the drive ("C:") and the empty parts of a "\\server\share" prefix.
        if (segments[i].isEmpty() || (i == 0 && segments[i].endsWith(QLatin1Char(':'))))
            continue;
        const std::wstring wide = nativePath(partial);
        if (CreateDirectoryW(wide.c_str(), nullptr))
            continue;
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
        }
        fail(error, partial, "cannot create folder");
    }
}

void flushFolder(const QString&) {
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
}

void replaceFileAtomically(const QString& path, std::string_view bytes, const AtomicWrite& how) {
    const QString pendingPath =
        how.pendingPath.isEmpty() ? defaultPendingPath(path) : how.pendingPath;
    const std::wstring pending = nativePath(pendingPath);
    const std::wstring target = nativePath(path);
    HANDLE handle = CreateFileW(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail(GetLastError(), pendingPath, "cannot create");
    try {
        while (!bytes.empty()) {
            const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr))
                fail(GetLastError(), pendingPath, "cannot write");
            bytes.remove_prefix(written);
        }
        if (!FlushFileBuffers(handle))
            fail(GetLastError(), pendingPath, "cannot flush");
        if (!CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE)))
            fail(GetLastError(), pendingPath, "cannot close");
        if (!MoveFileExW(pending.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            fail(GetLastError(), path, "cannot replace");
    } catch (...) {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        DeleteFileW(pending.c_str());
        throw;
    }
}

QStringList removeAtomicWriteLeftovers(const QString& path) {
    const QString pendingPath = defaultPendingPath(path);
    const std::wstring pending = nativePath(pendingPath);
    const DWORD attributes = GetFileAttributesW(pending.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return {};
    if (!DeleteFileW(pending.c_str()))
        return {};
    return {pendingPath};
}

} // namespace platform
