/*
 * Creates the data folder and replaces a file in it through POSIX calls, turning a failed call
 * into an exception that carries its errno. A write goes to the pending path first and takes the
 * final name only once its bytes are flushed and the descriptor is closed. Both entry points pass
 * paths through nativePath before any system call.
 */
#include "tolvane/session/session_store_file.h"

#include "platform/file_system.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::session {

namespace {

[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(errorNumber, path,
                                    std::string(what) + ": " + std::strerror(errorNumber));
}

// A NUL would end the C string early, so the system calls would act on a shorter path than the one
// given.
QByteArray nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    return QFile::encodeName(path);
}

// write may take only part of the text: if 4 of 10 bytes go out, the next round starts at byte 4
// with 6 left. An interrupted call is repeated from the same place.
void writeAll(int descriptor, std::string_view text, const QString& path) {
    const char* next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, path, "cannot write");
        }
        next += written;
        left -= std::size_t(written);
    }
}

void syncFolderOf(const QByteArray& file) {
    // Makes the rename itself durable; a folder that cannot be synced still holds a whole file.
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absolutePath());
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

void createSessionFolder(const QString& path) {
    const QByteArray native = nativePath(path);
    QByteArray partial;
    const QList<QByteArray> segments = native.split('/');
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            partial += '/';
        partial += segments[i];
        if (segments[i].isEmpty())
            continue;
        // An existing entry passes here even when it is a plain file; the stat below catches that
        // for the last segment.
        if (::mkdir(partial.constData(), 0700) == 0 || errno == EEXIST)
            continue;
        fail(errno, QFile::decodeName(partial), "cannot create folder");
    }
    struct stat status;
    if (::stat(native.constData(), &status) != 0)
        fail(errno, path, "cannot inspect folder");
    if (!S_ISDIR(status.st_mode))
        fail(ENOTDIR, path, "not a folder");
}

void writeSessionFile(const QString& pendingPath, const QString& finalPath, std::string_view text) {
    const QByteArray pending = nativePath(pendingPath);
    const QByteArray target = nativePath(finalPath);
    int descriptor;
    do {
        descriptor = ::open(pending.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        fail(errno, pendingPath, "cannot create");
    try {
        writeAll(descriptor, text, pendingPath);
        if (::fsync(descriptor) != 0)
            fail(errno, pendingPath, "cannot flush");
        // The descriptor becomes -1 before close runs, so the handler below cannot close the same
        // number twice, which by then another thread may own.
        const int closed = ::close(std::exchange(descriptor, -1));
        if (closed != 0)
            fail(errno, pendingPath, "cannot close");
        if (::rename(pending.constData(), target.constData()) != 0)
            fail(errno, finalPath, "cannot replace");
    } catch (...) {
        if (descriptor >= 0)
            ::close(descriptor);
        ::unlink(pending.constData());
        throw;
    }
    // Stands outside the try because the new content is already in place and there is no pending
    // file left to remove.
    syncFolderOf(target);
}

} // namespace tolvane::session
