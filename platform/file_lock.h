#pragma once

#include "platform/file_system.h"

#include <QString>

#include <memory>

namespace platform {

// An exclusive lock over a whole file, held by one open file. It conflicts with every other
// holder, in this process as in others, so a second lock on the same file fails even when the
// first holder is a neighbour inside the same program. Destroying the lock releases it.
class FileLock {
public:
    virtual ~FileLock() = default;

    // Unlocks and closes the file. The file is closed even when unlocking fails; that failure
    // is then thrown as FileSystemError. Calling it again does nothing.
    virtual void release() = 0;

    const QString& path() const noexcept { return m_path; }

protected:
    explicit FileLock(QString path)
        : m_path(std::move(path)) {}

private:
    QString m_path;
};

// Opens `path` for appending (creating it empty when missing) and locks it without waiting. Gives
// none when another holder has the lock; throws FileSystemError when the file cannot be opened or
// locked for any other reason. The file is never written.
std::unique_ptr<FileLock> tryLockFile(const QString& path);

} // namespace platform
