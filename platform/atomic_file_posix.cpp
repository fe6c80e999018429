#include "platform/atomic_file.h"

#include "platform/file_system.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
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

// mkstemp replaces these with letters and digits.
constexpr std::string_view pendingSuffix = ".XXXXXX";

bool isPendingName(std::string_view name, std::string_view target) {
    if (name.size() != target.size() + pendingSuffix.size() || !name.starts_with(target) ||
        name[target.size()] != '.')
        return false;
    for (const char c : name.substr(target.size() + 1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// The pending file, open for writing, and its name.
std::pair<int, QByteArray> createPending(const QString& path, const QString& pendingPath) {
    if (pendingPath.isEmpty()) {
        // mkstemp creates the file exclusively with mode 0600, so no other user can ever open it.
        QByteArray pending =
            nativePath(path) + QByteArray(pendingSuffix.data(), qsizetype(pendingSuffix.size()));
        const int descriptor = ::mkstemp(pending.data());
        if (descriptor < 0)
            fail(errno, path, "cannot create a temporary file");
        return {descriptor, pending};
    }
    const QByteArray pending = nativePath(pendingPath);
    int descriptor;
    do {
        descriptor = ::open(pending.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        fail(errno, pendingPath, "cannot create");
    return {descriptor, pending};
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
    auto [open, pending] = createPending(path, how.pendingPath);
    const QString pendingPath =
        how.pendingPath.isEmpty() ? QFile::decodeName(pending) : how.pendingPath;
    try {
        writeAll(open, bytes, pendingPath);
        if (::fsync(open) != 0)
            fail(errno, pendingPath, "cannot flush");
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
    const QByteArray target = nativePath(QFileInfo(path).absoluteFilePath());
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash == 0 ? QByteArray("/") : target.left(slash);
    const QByteArray name = target.mid(slash + 1);
    QStringList removed;
    DIR* listing = ::opendir(folder.constData());
    if (!listing)
        return removed;
    // Collected first: removing entries while the folder is read may skip others.
    std::vector<QByteArray> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (isPendingName(entry->d_name, std::string_view(name.constData(), name.size())))
            found.push_back(target.left(slash + 1) + entry->d_name);
    }
    ::closedir(listing);
    for (const QByteArray& pending : found) {
        struct stat status {};
        if (::lstat(pending.constData(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (::unlink(pending.constData()) == 0)
            removed.append(QFile::decodeName(pending));
    }
    return removed;
}

} // namespace platform
