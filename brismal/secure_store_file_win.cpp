/*
 * Does the same work with Win32 calls: reads, sets aside and replaces a single file, and finds its
 * default folder under the roaming profile. Paths travel as QString and become native wide strings
 * just before a system call. Errors are thrown with their Windows error number, except that a
 * missing file is returned as an empty optional. A replacement is written to a neighbouring file,
 * flushed, closed and then moved over the target, in that order.
 */
#include "brismal/secure_store_file.h"

#include "brismal/product_info.h"
#include "platform/file_system.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <utility>

namespace brismal {

namespace {

// Also receives failed HRESULTs: 0x80004005 is stored as the negative int -2147467259, while the
// message prints it unsigned, as 2147500037.
[[noreturn]] void fail(DWORD errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(
        int(errorNumber), path, std::string(what) + " (error " + std::to_string(errorNumber) + ")");
}

// c_str() would end at an embedded null and name a different file, so such a path is refused.
std::wstring nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(ERROR_INVALID_NAME, path, "invalid path");
    return QDir::toNativeSeparators(path).toStdWString();
}

// Folders made here inherit the roaming profile's access list, which admits only this user and
// the system.
void createFolders(const QString& path) {
    // cleanPath() removes "." and ".." parts first. "C:/a/b" then gives "C:", which is skipped,
    // followed by "C:\a" and "C:\a\b".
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
        // Read at once, because GetFileAttributesW below may replace it.
        const DWORD error = GetLastError();
        // Creating a folder that exists can be answered with access denied where the user may not
        // write to its parent. The attributes decide, so a plain file of that name is still an
        // error.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
        }
        fail(error, partial, "cannot create folder");
    }
}

// The stamp contains no colons, which Windows does not allow in file names.
QString asideName(const QString& path, int attempt) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'.'zzz'Z'"));
    QString name = path + QStringLiteral(".unreadable-") + stamp;
    if (attempt > 1)
        name += QLatin1Char('-') + QString::number(attempt);
    return name;
}

std::string readAll(HANDLE handle, const QString& path) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size))
        fail(GetLastError(), path, "cannot inspect");
    std::string bytes;
    // Only a reservation; the loop below decides how much is read.
    bytes.reserve(std::size_t(size.QuadPart));
    char chunk[1 << 16];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(handle, chunk, DWORD(sizeof chunk), &count, nullptr))
            fail(GetLastError(), path, "cannot read");
        // A successful read of zero bytes marks the end of the file.
        if (count == 0)
            return bytes;
        bytes.append(chunk, count);
    }
}

} // namespace

std::optional<std::string> readSecureStoreFile(const QString& path) {
    const std::wstring native = nativePath(path);
    // While this handle is open others may read the file too, but cannot open it for writing or
    // deletion.
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The second code is the answer when a folder on the way is missing, as before the first
        // save.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        fail(error, path, "cannot open");
    }
    try {
        std::string bytes = readAll(handle, path);
        CloseHandle(handle);
        return bytes;
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
}

QString moveSecureStoreFileAside(const QString& path) {
    const std::wstring source = nativePath(path);
    constexpr int attempts = 1000;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const QString aside = asideName(path, attempt);
        // The name and its stamp are made afresh for each attempt; only a name that is already
        // taken leads to another one.
        const std::wstring target = nativePath(aside);
        // Without MOVEFILE_REPLACE_EXISTING an existing name is refused, never replaced.
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
            return aside;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            fail(error, path, "cannot move aside");
    }
    fail(ERROR_ALREADY_EXISTS, path, "no free name to move it aside to");
}

QString defaultSecureStoreFolder() {
    PWSTR roaming = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
    if (FAILED(result)) {
        // The caller must free the string even when the call failed; freeing null does nothing.
        CoTaskMemFree(roaming);
        fail(DWORD(result), QString(), "no roaming application-data folder");
    }
    // Copied into a QString before the buffer is freed. Forward slashes are used from here on, and
    // nativePath turns them back.
    const QString base = QDir::fromNativeSeparators(QString::fromWCharArray(roaming));
    CoTaskMemFree(roaming);
    return base + QLatin1Char('/') + QString::fromUtf8(companyName) + QLatin1Char('/') +
           QString::fromUtf8(productName);
}

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    createFolders(QFileInfo(path).absolutePath());
    // The name is fixed, so a file left by a run that was cut off is overwritten by CREATE_ALWAYS
    // instead of piling up. Share mode 0 keeps other opens out while the handle is held.
    const QString pendingPath = path + QStringLiteral(".pending");
    const std::wstring pending = nativePath(pendingPath);
    const std::wstring target = nativePath(path);
    HANDLE handle = CreateFileW(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail(GetLastError(), pendingPath, "cannot create");
    try {
        while (!bytes.empty()) {
            // WriteFile counts in a DWORD, which can be narrower than size_t. With this cap, 3 GiB
            // are offered as three pieces of 1 GiB when each is taken whole.
            const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr))
                fail(GetLastError(), pendingPath, "cannot write");
            bytes.remove_prefix(written);
        }
        // The content must be on the disk before the move gives it the final name.
        if (!FlushFileBuffers(handle))
            fail(GetLastError(), pendingPath, "cannot flush");
        // The handle shares nothing, so the move below would be refused while it is open. Swapping
        // in the invalid value first keeps the handler from closing it twice.
        if (!CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE)))
            fail(GetLastError(), pendingPath, "cannot close");
        if (!MoveFileExW(pending.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            fail(GetLastError(), path, "cannot replace");
    } catch (...) {
        // Closed before the deletion, which the open handle would block.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        DeleteFileW(pending.c_str());
        throw;
    }
}

} // namespace brismal
