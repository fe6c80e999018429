#include "brismal/secure_store_file.h"

#include "brismal/product_info.h"
#include "platform/file_system.h"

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

[[noreturn]] void fail(DWORD errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(
        int(errorNumber), path, std::string(what) + " (error " + std::to_string(errorNumber) + ")");
}

std::wstring nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(ERROR_INVALID_NAME, path, "invalid path");
    return QDir::toNativeSeparators(path).toStdWString();
}

// Folders made here inherit the roaming profile's access list, which admits only this user and
// the system.
void createFolders(const QString& path) {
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

} // namespace

QString defaultSecureStoreFolder() {
    PWSTR roaming = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
    if (FAILED(result)) {
        CoTaskMemFree(roaming);
        fail(DWORD(result), QString(), "no roaming application-data folder");
    }
    const QString base = QDir::fromNativeSeparators(QString::fromWCharArray(roaming));
    CoTaskMemFree(roaming);
    return base + QLatin1Char('/') + QString::fromUtf8(companyName) + QLatin1Char('/') +
           QString::fromUtf8(productName);
}

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    createFolders(QFileInfo(path).absolutePath());
    const QString pendingPath = path + QStringLiteral(".pending");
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

} // namespace brismal
