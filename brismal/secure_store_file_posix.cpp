/*
 * Reads, sets aside and replaces a single file with plain POSIX calls, and works out the folder it
 * lives in by default. Errors are thrown through one helper that wraps an errno value, so a
 * missing file is the only problem a reader gets back as a value. A replacement runs in a fixed
 * order: folders, temporary file, flush, rename, flush of the folder. Setting a file aside gives
 * it a second name before the first is removed, then flushes the folder too. Nothing is kept
 * between calls.
 */
#include "brismal/secure_store_file.h"

#include "brismal/product_info.h"
#include "platform/file_system.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace brismal {

namespace {

// Never returns, so a function that must return a value may end in a call to it, as
// moveSecureStoreFileAside does.
[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(errorNumber, path,
                                    std::string(what) + ": " + std::strerror(errorNumber));
}

QByteArray nativePath(const QString& path) {
    // System calls stop at the first null character, so a path holding one would silently act on
    // the shorter name before it.
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    return QFile::encodeName(path);
}

// Builds the path up one segment at a time: "/a/b" splits into "", "a" and "b", so "/a" is made
// first and then "/a/b". The empty segment before the leading slash is skipped.
void createPrivateFolders(const QByteArray& folder) {
    QByteArray partial;
    const QList<QByteArray> segments = folder.split('/');
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            partial += '/';
        partial += segments[i];
        if (segments[i].isEmpty())
            continue;
        // EEXIST also covers a folder that another process made a moment earlier. A folder that
        // was already there keeps its mode.
        if (::mkdir(partial.constData(), 0700) == 0 || errno == EEXIST)
            continue;
        fail(errno, QFile::decodeName(partial), "cannot create folder");
    }
    // mkdir() answers EEXIST for a plain file of that name as well, so the last segment still has
    // to prove that it is a folder. stat() follows links, so a link to a folder passes.
    struct stat status {};
    if (::stat(folder.constData(), &status) != 0)
        fail(errno, QFile::decodeName(folder), "cannot inspect folder");
    if (!S_ISDIR(status.st_mode))
        fail(ENOTDIR, QFile::decodeName(folder), "not a folder");
}

// write() may take fewer bytes than it was offered: if 4 of 10 are taken, the next turn offers the
// remaining 6. A call interrupted by a signal before it wrote anything is repeated.
void writeAll(int descriptor, std::string_view bytes, const QString& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, path, "cannot write");
        }
        bytes.remove_prefix(std::size_t(written));
    }
}

// Makes a rename in `folder` durable.
void syncFolder(const QByteArray& folder) {
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        fail(errno, QFile::decodeName(folder), "cannot open folder to flush it");
    const int result = ::fsync(descriptor);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    // EINVAL: a file system that cannot flush folders at all; the file itself was flushed.
    if (result != 0 && error != EINVAL)
        fail(error, QFile::decodeName(folder), "cannot flush folder");
}

// The size only reserves memory; reading goes on until read() returns 0, so a file that grows
// meanwhile is still read to its end.
std::string readAll(int descriptor, const QString& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        fail(errno, path, "cannot inspect");
    // Opening a folder read-only succeeds, so the kind is checked here, on the same descriptor
    // that is then read.
    if (!S_ISREG(status.st_mode))
        fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path, "not a file");
    std::string bytes;
    bytes.reserve(std::size_t(status.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, path, "cannot read");
        }
        if (count == 0)
            return bytes;
        bytes.append(chunk, std::size_t(count));
    }
}

// The first attempt has no number and the second ends in "-2". The stamp is taken anew on each
// attempt.
QString asideName(const QString& path, int attempt) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'.'zzz'Z'"));
    QString name = path + QStringLiteral(".unreadable-") + stamp;
    if (attempt > 1)
        name += QLatin1Char('-') + QString::number(attempt);
    return name;
}

} // namespace

QString defaultSecureStoreFolder() {
    QString base;
    // A relative or empty value counts as unset, so the choice falls to HOME: "/home/u" gives
    // "/home/u/.local/share" as the base.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = QFile::decodeName(data);
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = QFile::decodeName(home) + QStringLiteral("/.local/share");
    } else {
        fail(ENOENT, QString(), "no data folder for this user");
    }
    return base + QLatin1Char('/') + QString::fromUtf8(companyName) + QLatin1Char('/') +
           QString::fromUtf8(productName);
}

// Only ENOENT gives nullopt. An empty file gives an empty string, so callers can tell the two
// apart.
std::optional<std::string> readSecureStoreFile(const QString& path) {
    const int descriptor = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno, path, "cannot open");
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

// Between link() and unlink() both names lead to the same file, so its content has a name at every
// moment. The new name is in the same folder because hard links cannot cross file systems.
QString moveSecureStoreFileAside(const QString& path) {
    const QByteArray source = nativePath(path);
    // link() refuses a name that exists, which rename() would silently replace.
    constexpr int attempts = 1000;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const QString aside = asideName(path, attempt);
        const QByteArray target = nativePath(aside);
        if (::link(source.constData(), target.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            fail(errno, path, "cannot move aside");
        }
        // If the old name cannot be removed, the new one is taken back, leaving the file where it
        // was. The first error is saved because the second unlink() may change errno.
        if (::unlink(source.constData()) != 0) {
            const int error = errno;
            ::unlink(target.constData());
            fail(error, path, "cannot move aside");
        }
        try {
            syncFolder(QFile::encodeName(QFileInfo(path).absolutePath()));
        } catch (const platform::FileSystemError&) {
            // Not durable: after a crash the file is back under its name and is moved aside again.
        }
        return aside;
    }
    fail(EEXIST, path, "no free name to move it aside to");
}

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    // Encoded before any folder is made, so an invalid path fails without leaving a trace.
    const QByteArray target = nativePath(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    createPrivateFolders(folder);
    // mkstemp creates the file exclusively with mode 0600, so no other user can ever open it.
    QByteArray pending = target + ".XXXXXX";
    // mkstemp() writes the chosen letters over the six X's, so from here on `pending` holds the
    // real name.
    const int descriptor = ::mkstemp(pending.data());
    if (descriptor < 0)
        fail(errno, path, "cannot create a temporary file");
    const QString pendingPath = QFile::decodeName(pending);
    // The descriptor that still has to be closed, or -1 once close() has been called.
    int open = descriptor;
    try {
        writeAll(open, bytes, pendingPath);
        // Flushed before the rename; otherwise a crash could leave the final name pointing at
        // incomplete content.
        if (::fsync(open) != 0)
            fail(errno, pendingPath, "cannot flush");
        // Set to -1 even if close() fails, so the handler never closes the number again, when it
        // might already belong to another file.
        if (::close(std::exchange(open, -1)) != 0)
            fail(errno, pendingPath, "cannot close");
        if (::rename(pending.constData(), target.constData()) != 0)
            fail(errno, path, "cannot replace");
    } catch (...) {
        if (open >= 0)
            ::close(open);
        ::unlink(pending.constData());
        throw;
    }
    // Outside the try block because the temporary name is gone by now. If this throws, the new
    // content is already in place under `path`.
    syncFolder(folder);
}

} // namespace brismal
