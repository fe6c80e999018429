#include "brismal/secure_store_file.h"

#include "brismal/product_info.h"
#include "platform/file_system.h"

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

[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw platform::FileSystemError(errorNumber, path,
                                    std::string(what) + ": " + std::strerror(errorNumber));
}

QByteArray nativePath(const QString& path) {
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    return QFile::encodeName(path);
}

void createPrivateFolders(const QByteArray& folder) {
    QByteArray partial;
    const QList<QByteArray> segments = folder.split('/');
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
    if (::stat(folder.constData(), &status) != 0)
        fail(errno, QFile::decodeName(folder), "cannot inspect folder");
    if (!S_ISDIR(status.st_mode))
        fail(ENOTDIR, QFile::decodeName(folder), "not a folder");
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

void syncFolder(const QByteArray& folder) {
    // Makes the rename itself durable; a folder that cannot be synced still holds a whole file.
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

QString defaultSecureStoreFolder() {
    QString base;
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

void replaceSecureStoreFile(const QString& path, std::string_view bytes) {
    const QByteArray target = nativePath(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    createPrivateFolders(folder);
    // mkstemp creates the file exclusively with mode 0600, so no other user can ever open it.
    QByteArray pending = target + ".XXXXXX";
    const int descriptor = ::mkstemp(pending.data());
    if (descriptor < 0)
        fail(errno, path, "cannot create a temporary file");
    const QString pendingPath = QFile::decodeName(pending);
    int open = descriptor;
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
    syncFolder(folder);
}

} // namespace brismal
