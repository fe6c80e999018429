#include "platform/file_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void fail(int errorNumber, const QString& path, const char* what) {
    throw FileSystemError(errorNumber, path, std::string(what) + ": " + std::strerror(errorNumber));
}

bool heldElsewhere(int errorNumber) {
    return errorNumber == EWOULDBLOCK || errorNumber == EAGAIN || errorNumber == EACCES;
}

// Locks that belong to the open file rather than to the process: classic fcntl locks would let
// a second lock in this process succeed, and closing any descriptor of the file would drop them.
// Open-file-description locks where the system has them, flock otherwise (also per open file).
int lockWholeFile(int descriptor, bool lock) {
#ifdef F_OFD_SETLK
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = lock ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0; // to the end, however far the file grows
    return ::fcntl(descriptor, F_OFD_SETLK, &range);
#else
    return ::flock(descriptor, lock ? (LOCK_EX | LOCK_NB) : LOCK_UN);
#endif
}

class PosixFileLock final : public FileLock {
public:
    PosixFileLock(QString path, int descriptor)
        : FileLock(std::move(path))
        , m_descriptor(descriptor) {}
    ~PosixFileLock() override {
        try {
            release();
        } catch (const FileSystemError&) {
            // Closing the descriptor has dropped the lock all the same.
        }
    }

    void release() override {
        if (m_descriptor < 0)
            return;
        const int descriptor = std::exchange(m_descriptor, -1);
        const int unlocked = lockWholeFile(descriptor, false);
        const int unlockError = errno;
        ::close(descriptor);
        if (unlocked != 0)
            fail(unlockError, path(), "cannot unlock");
    }

private:
    int m_descriptor;
};

} // namespace

std::unique_ptr<FileLock> tryLockFile(const QString& path) {
    if (path.contains(QChar(0)))
        fail(EINVAL, path, "invalid path");
    const QByteArray native = QFile::encodeName(path);
    // Close-on-exec: a child process started later must not share the open file, or the lock
    // would outlive our own release.
    int descriptor;
    do {
        descriptor = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        fail(errno, path, "cannot open");
    if (lockWholeFile(descriptor, true) != 0) {
        const int lockError = errno;
        ::close(descriptor);
        if (heldElsewhere(lockError))
            return nullptr;
        fail(lockError, path, "cannot lock");
    }
    return std::make_unique<PosixFileLock>(path, descriptor);
}

} // namespace platform
