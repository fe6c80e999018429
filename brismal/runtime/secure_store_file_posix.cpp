/*
 * Reads, moves aside and replaces the secure store file with POSIX calls, throwing
 * platform::FileSystemError with the errno value on failure. Paths are checked for null characters
 * before the system sees them. A read gives none only for ENOENT, since callers take none for an
 * empty store and may then write a new file over the path. Moving aside and replacing both end
 * with a flush of the folder, and both count as done even when that flush fails.
 */
#include "brismal/runtime/secure_store_file.h"

#include "brismal/runtime/desktop_folders.h"
#include "brismal/runtime/product_info.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brismal {

namespace {

[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(errorNumber, path,
                                    std::string(what) + ": " + std::strerror(errorNumber));
}

QByteArray nativePath(const QString& path) {
    // A C string ends at its first null character, so a path such as "a", null, "b" would reach
    // the system as "a" and name another file.
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    return QFile::encodeName(path);
}

std::string readAll(int descriptor, const QString& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        fail(errno, path, "cannot inspect");
    // open() for reading succeeds on a folder, so the descriptor has to be inspected before the
    // first read.
    if (S_ISDIR(status.st_mode))
        fail(EISDIR, path, "a folder stands in the place of the secure store file");
    if (!S_ISREG(status.st_mode))
        fail(EINVAL, path, "the secure store is no regular file");
    std::string bytes;
    // The size only saves reallocations. The loop below reads until the end of the file, so a file
    // that grew or shrank since fstat() is still read to its end.
    bytes.reserve(std::size_t(status.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0) {
            // A signal came before any byte was read. Nothing is lost, so the same read is made
            // again.
            if (errno == EINTR)
                continue;
            fail(errno, path, "cannot read");
        }
        if (count == 0)
            return bytes;
        bytes.append(chunk, std::size_t(count));
    }
}

} // namespace

QString defaultSecureStoreFolder() {
    const QString company = companyLocalFolder();
    // No path can be named here, so the error carries an empty one.
    if (company.isEmpty())
        fail(ENOENT, QString(), "no data folder for this user");
    return QDir(company).filePath(platform::toQString(productName));
}

std::optional<std::string> readSecureStoreFile(const QString& path) {
    const int descriptor = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // Kept at once, because the calls below may change errno.
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        // Some part of the path is no folder. The error names that part when the search finds it,
        // else the store file itself.
        if (error == ENOTDIR) {
            const QString blocking = entryInPlaceOfFolder(path);
            if (!blocking.isEmpty())
                fail(error, blocking, "a file stands where a folder of the secure store should be");
        }
        fail(error, path, "cannot open");
    }
    try {
        std::string bytes = readAll(descriptor, path);
        ::close(descriptor);
        return bytes;
    } catch (...) {
        ::close(descriptor);
        throw;
    }
}

QString moveSecureStoreFileAside(const QString& path) {
    const QByteArray source = nativePath(path);
    // link() refuses a name that exists, which rename() would silently replace.
    constexpr int attempts = 1000;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const QString aside = secureStoreAsideName(path, attempt);
        const QByteArray target = nativePath(aside);
        // The file has both names until unlink() below, so a crash between the two calls leaves
        // its content reachable.
        if (::link(source.constData(), target.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            fail(errno, path, "cannot move aside");
        }
        if (::unlink(source.constData()) != 0) {
            // The error is kept before the second unlink() can overwrite errno. Taking back the
            // new name leaves the file under its old one, as the caller is told by the exception.
            const int error = errno;
            ::unlink(target.constData());
            fail(error, path, "cannot move aside");
        }
        try {
            platform::flushFolder(QFileInfo(path).absolutePath());
        } catch (const platform::FileSystemError&) {
            // Not durable: after a crash the file is back under its name and is moved aside again.
        }
        return aside;
    }
    fail(EEXIST, path, "no free name to move it aside to");
}

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    // Checked before any folder is made, so that an invalid path leaves nothing behind.
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    platform::createPrivateFolders(QFileInfo(path).absolutePath());
    // Once renamed, the new file is what the next start reads: a failed flush of the folder must
    // not report the write as failed (a pairing so reported would come back after a restart).
    platform::replaceFileAtomically(
        path, bytes, {.pendingPath = {}, .folderFlush = platform::FolderFlush::bestEffort});
}

} // namespace brismal
