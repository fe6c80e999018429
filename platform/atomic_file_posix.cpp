#include "platform/atomic_file.h"

#include "platform/file_system.h"
#include "platform/pending_name.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw FileSystemError(errorNumber, path, std::string(what) + ": " + std::strerror(errorNumber));
}

QByteArray nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    return QFile::encodeName(path);
}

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

// The folder part of `target` with its slash, and its last name.
std::pair<QByteArray, QByteArray> splitPath(const QByteArray& target) {
    const qsizetype slash = target.lastIndexOf('/');
    return {target.left(slash + 1), target.mid(slash + 1)};
}

bool sameEntry(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A pending file made new, open for writing and locked. A write holds this lock from just after
// the creation to after its rename, so that a removal of leftovers, which takes the lock too,
// never removes a write in flight; one that took the lock in the instant before the write did
// and removed the file leaves the write to find its name gone and make another.
struct PendingFile {
    int descriptor = -1;
    // A second descriptor of the same open file, which keeps the lock while the first is closed
    // (its failure is a write's failure) and the file renamed.
    int lock = -1;
    QByteArray name;

    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (descriptor >= 0)
            ::close(descriptor);
        if (lock >= 0)
            ::close(lock);
    }
};

// Creates the file at `name` (a template of mkostemp when `unique`) exclusively with mode 0600:
// nothing already at the name, a link least of all, is opened or written through. Gives -1 with
// errno set when it cannot.
int createExclusively(QByteArray& name, bool unique) {
    if (unique)
        return ::mkostemp(name.data(), O_CLOEXEC);
    int descriptor;
    do {
        descriptor =
            ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

void lockPending(PendingFile& pending, const QString& path) {
    pending.lock = ::fcntl(pending.descriptor, F_DUPFD_CLOEXEC, 0);
    if (pending.lock < 0)
        fail(errno, path, "cannot lock");
    while (::flock(pending.lock, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // A file system without such locks: a removal cannot take one either and leaves the
        // file, so the write goes on without.
        ::close(std::exchange(pending.lock, -1));
        return;
    }
}

// Whether the pending file still stands at its name, now that it is locked.
bool stillNamed(const PendingFile& pending, const QString& path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(pending.descriptor, &opened) != 0)
        fail(errno, path, "cannot inspect");
    if (::lstat(pending.name.constData(), &named) != 0) {
        if (errno == ENOENT)
            return false;
        fail(errno, path, "cannot inspect");
    }
    return sameEntry(opened, named);
}

// The pending file of a write of `path`: under the form of pending_name.h, or at `pendingPath`,
// where whatever stands is removed first (a link itself, never what it leads to).
void createPending(const QString& path, const QString& pendingPath, PendingFile& pending) {
    const bool unique = pendingPath.isEmpty();
    const auto [folder, name] = splitPath(nativePath(path));
    const QByteArray wanted = unique ? folder + '.' + name +
                                           QByteArray(pendingMarker.data(), pendingMarker.size()) +
                                           QByteArray(qsizetype(pendingRandomLength), 'X')
                                     : nativePath(pendingPath);
    const QString shown = unique ? path : pendingPath;
    // Each round lost to a removal of leftovers is a rare race; a few are plenty.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!unique && ::unlink(wanted.constData()) != 0 && errno != ENOENT)
            fail(errno, pendingPath, "cannot create");
        pending.name = wanted;
        pending.descriptor = createExclusively(pending.name, unique);
        if (pending.descriptor < 0)
            fail(errno, shown, unique ? "cannot create a temporary file" : "cannot create");
        try {
            lockPending(pending, shown);
            if (stillNamed(pending, shown))
                return;
        } catch (...) {
            ::unlink(pending.name.constData());
            throw;
        }
        ::close(std::exchange(pending.descriptor, -1));
        ::close(std::exchange(pending.lock, -1));
    }
    fail(ENOENT, shown, "cannot keep a temporary file");
}

// Removes the regular file `candidate` unless a write holds its lock: taken here as well, a
// write can neither be in flight in it nor begin one.
bool removeUnheld(const QByteArray& candidate) {
    // O_NONBLOCK: a FIFO of that name would hold the open forever.
    const int descriptor =
        ::open(candidate.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat opened {};
    struct stat named {};
    const bool removed = ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
                         // A write that renamed it into place meanwhile has left the name.
                         ::lstat(candidate.constData(), &named) == 0 && sameEntry(opened, named) &&
                         ::unlink(candidate.constData()) == 0;
    ::close(descriptor);
    return removed;
}

} // namespace

void createPrivateFolders(const QString& path) {
    const QByteArray native = nativePath(path);
    QByteArray partial;
    const QList<QByteArray> segments = native.split('/');
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            partial += '/';
        partial += segments[i];
        if (segments[i].isEmpty())
            continue;
        if (::mkdir(partial.constData(), 0700) == 0 || errno == EEXIST)
            continue;
        fail(errno, QFile::decodeName(partial), "cannot create folder");
    }
    struct stat status {};
    if (::stat(native.constData(), &status) != 0)
        fail(errno, path, "cannot inspect folder");
    if (!S_ISDIR(status.st_mode))
        fail(ENOTDIR, path, "not a folder");
}

void flushFolder(const QString& folder) {
    const QByteArray native = nativePath(folder);
    const int descriptor = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        fail(errno, folder, "cannot open folder to flush it");
    const int result = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    // EINVAL: a file system that cannot flush folders at all; the file itself was flushed.
    if (result != 0 && error != EINVAL)
        fail(error, folder, "cannot flush folder");
}

void replaceFileAtomically(const QString& path, std::string_view bytes, const AtomicWrite& how) {
    const QByteArray target = nativePath(path);
    PendingFile pending;
    createPending(path, how.pendingPath, pending);
    const QString pendingPath =
        how.pendingPath.isEmpty() ? QFile::decodeName(pending.name) : how.pendingPath;
    try {
        writeAll(pending.descriptor, bytes, pendingPath);
        if (::fsync(pending.descriptor) != 0)
            fail(errno, pendingPath, "cannot flush");
        if (::close(std::exchange(pending.descriptor, -1)) != 0)
            fail(errno, pendingPath, "cannot close");
        if (::rename(pending.name.constData(), target.constData()) != 0)
            fail(errno, path, "cannot replace");
    } catch (...) {
        // Still locked, the name is this write's own.
        ::unlink(pending.name.constData());
        throw;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (how.folderFlush == FolderFlush::required) {
        flushFolder(folder);
        return;
    }
    try {
        flushFolder(folder);
    } catch (const FileSystemError&) {
        // The rename may not survive a crash, but the file under either name is whole.
    }
}

QStringList removeAtomicWriteLeftovers(const QString& path) {
    const auto [folder, name] = splitPath(nativePath(QFileInfo(path).absoluteFilePath()));
    QStringList removed;
    DIR* listing = ::opendir(folder.constData());
    if (!listing)
        return removed;
    // Collected first: removing entries while the folder is read may skip others.
    std::vector<QByteArray> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (isPendingName(std::string_view(entry->d_name),
                          std::string_view(name.constData(), std::size_t(name.size()))))
            found.push_back(folder + entry->d_name);
    }
    ::closedir(listing);
    for (const QByteArray& pending : found) {
        if (removeUnheld(pending))
            removed.append(QFile::decodeName(pending));
    }
    return removed;
}

} // namespace platform
