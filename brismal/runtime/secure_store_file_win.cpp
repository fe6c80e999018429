#include "brismal/runtime/secure_store_file.h"

#include "brismal/runtime/product_info.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/win32/known_folders.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <string>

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

std::string readAll(HANDLE handle, const QString& path) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size))
        fail(GetLastError(), path, "cannot inspect");
    std::string bytes;
    bytes.reserve(std::size_t(size.QuadPart));
    char chunk[1 << 16];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(handle, chunk, DWORD(sizeof chunk), &count, nullptr))
            fail(GetLastError(), path, "cannot read");
        if (count == 0)
            return bytes;
        bytes.append(chunk, count);
    }
}

} // namespace

std::optional<std::string> readSecureStoreFile(const QString& path) {
    const std::wstring native = nativePath(path);
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        // Windows says "path not found" also when a file stands where a folder of the path
        // should be: that is no missing store, but one that cannot be read.
        if (error == ERROR_PATH_NOT_FOUND) {
            const QString blocking = entryInPlaceOfFolder(path);
            if (blocking.isEmpty())
                return std::nullopt;
            fail(error, blocking, "a file stands where a folder of the secure store should be");
        }
        if (error == ERROR_ACCESS_DENIED && QFileInfo(path).isDir())
            fail(error, path, "a folder stands in the place of the secure store file");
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
        const QString aside = secureStoreAsideName(path, attempt);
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
    const auto roaming = platform::win32::roamingApplicationDataFolder();
    if (!roaming)
        fail(ERROR_PATH_NOT_FOUND, QString(), "no roaming application-data folder");
    const QString base = QDir::fromNativeSeparators(QString::fromStdWString(*roaming));
    return base + QLatin1Char('/') + QString::fromUtf8(companyName) + QLatin1Char('/') +
           QString::fromUtf8(productName);
}

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    // Folders made here inherit the roaming profile's access list, which admits only this user and
    // the system.
    platform::createPrivateFolders(QFileInfo(path).absolutePath());
    // Once renamed, the new file is what the next start reads: a failed flush of the folder must
    // not report the write as failed (a pairing so reported would come back after a restart).
    platform::replaceFileAtomically(
        path, bytes, {.pendingPath = {}, .folderFlush = platform::FolderFlush::bestEffort});
}

} // namespace brismal
