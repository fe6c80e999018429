#include "platform/unlinked_open.h"

#include "platform/posix/stat_status.h"
#include "platform/read_up_to.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void fail(int error, const QString& path) {
    throw FileSystemError(error, path, std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }

private:
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
};

struct stat statOf(int fd, const QString& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail(errno, path);
    return info;
}

class DescriptorFile final : public OpenFile {
public:
    DescriptorFile(Descriptor fd, QString path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
        , m_length(static_cast<qint64>(statOf(m_fd.get(), m_path).st_size)) {}

    // For a file whose length was just taken.
    DescriptorFile(Descriptor fd, QString path, qint64 length)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
        , m_length(length) {}

    qint64 length() const override { return m_length; }

    qint64 currentLength() const override {
        return static_cast<qint64>(statOf(m_fd.get(), m_path).st_size);
    }

    FileStatus status() const override { return detail::statusOfStat(statOf(m_fd.get(), m_path)); }

    QByteArray readAt(qint64 offset, qint64 count) override {
        if (offset < 0 || count < 0)
            fail(EINVAL, m_path);
        return readUpTo(count, [&](char* into, qint64 most, qint64 done) -> qint64 {
            for (;;) {
                const ssize_t got =
                    ::pread(m_fd.get(), into, static_cast<size_t>(most), offset + done);
                if (got >= 0)
                    return got;
                if (errno != EINTR)
                    fail(errno, m_path);
            }
        });
    }

private:
    Descriptor m_fd;
    QString m_path;
    qint64 m_length;
};

// The folders on the way to an entry are opened for lookups only: one that the user may search
// but not list (a home folder of mode 0711) still leads to what lies below it, as a plain open
// would. O_DIRECTORY and O_NOFOLLOW refuse anything else in its place as before.
#ifdef O_PATH
constexpr int onTheWay = O_PATH | O_DIRECTORY;
#else
constexpr int onTheWay = O_RDONLY | O_DIRECTORY;
#endif

Descriptor openAt(int folder, const QByteArray& name, int flags, const QString& path) {
    for (;;) {
        const int fd = ::openat(folder, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return Descriptor(fd);
        if (errno != EINTR)
            fail(errno, path);
    }
}

// The entry `name` of `folder` opened as `openAt` opens it, or none when there is no such entry.
Descriptor openIfThere(int folder, const QByteArray& name, int flags, const QString& path) {
    for (;;) {
        const int fd = ::openat(folder, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return Descriptor(fd);
        if (errno == ENOENT)
            return Descriptor();
        if (errno != EINTR)
            fail(errno, path);
    }
}

// The opened entry as a regular file to read: it was opened non-blocking (and with no other
// status flag), so that a FIFO put in the file's place cannot hold the open.
std::unique_ptr<OpenFile> regularFile(Descriptor file, const QString& path) {
    const struct stat info = statOf(file.get(), path);
    if (!S_ISREG(info.st_mode))
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
    if (::fcntl(file.get(), F_SETFL, 0) != 0)
        fail(errno, path);
    return std::make_unique<DescriptorFile>(std::move(file), path,
                                            static_cast<qint64>(info.st_size));
}

// One component of a path as the system calls take it: never empty, "." or "..", which would
// step where the checked path does not lead, nor holding a separator or a NUL.
QByteArray componentName(const QString& name, const QString& path) {
    const QByteArray native = QFile::encodeName(name);
    if (native.isEmpty() || native == "." || native == ".." || native.contains('/') ||
        native.contains('\0'))
        fail(EINVAL, path);
    return native;
}

// Entries are opened as the last component of their own walk, so O_NOFOLLOW refuses a link in
// their place.
class DescriptorFolder final : public OpenFolder {
public:
    DescriptorFolder(Descriptor fd, QString path)
        : m_fd(std::move(fd))
        , m_path(std::move(path)) {}

    std::unique_ptr<OpenFolder> openFolder(const QString& name) const override {
        const QString path = pathOf(name);
        Descriptor folder =
            openIfThere(m_fd.get(), componentName(name, path), O_RDONLY | O_DIRECTORY, path);
        if (folder.get() < 0)
            return nullptr;
        return std::make_unique<DescriptorFolder>(std::move(folder), path);
    }

    std::unique_ptr<OpenFile> openFile(const QString& name) const override {
        const QString path = pathOf(name);
        Descriptor file =
            openIfThere(m_fd.get(), componentName(name, path), O_RDONLY | O_NONBLOCK, path);
        if (file.get() < 0)
            return nullptr;
        return regularFile(std::move(file), path);
    }

    FileStatus entryStatus(const QString& name) const override {
        const QString path = pathOf(name);
        const QByteArray native = componentName(name, path);
        struct stat info {};
        if (::fstatat(m_fd.get(), native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return {};
            fail(errno, path);
        }
        return detail::statusOfStat(info);
    }

private:
    QString pathOf(const QString& name) const { return m_path + u'/' + name; }

    Descriptor m_fd;
    QString m_path;
};

} // namespace

std::unique_ptr<OpenFile> openWithoutLinks(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (!native.startsWith('/') || native.contains('\0'))
        fail(EINVAL, path);
    const QList<QByteArray> components = native.mid(1).split('/');
    Descriptor folder = openAt(AT_FDCWD, "/", onTheWay, path);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QByteArray& name = components[i];
        // Each component is opened as the last one of its own walk, so O_NOFOLLOW refuses a link
        // in its place; "." and ".." would step where the checked path does not lead.
        if (name.isEmpty() || name == "." || name == "..")
            fail(EINVAL, path);
        if (i + 1 < components.size()) {
            folder = openAt(folder.get(), name, onTheWay, path);
            continue;
        }
        // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
        Descriptor file = openAt(folder.get(), name, O_RDONLY | O_NONBLOCK, path);
        const struct stat info = statOf(file.get(), path);
        if (!S_ISREG(info.st_mode))
            fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
        const int flags = ::fcntl(file.get(), F_GETFL);
        if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            fail(errno, path);
        return std::make_unique<DescriptorFile>(std::move(file), path);
    }
    fail(EISDIR, path);
}

std::unique_ptr<OpenFolder> openFolderWithoutLinks(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (!native.startsWith('/') || native.contains('\0'))
        fail(EINVAL, path);
    // "/" itself is the one path whose components are all empty.
    const QList<QByteArray> components =
        native == "/" ? QList<QByteArray>() : native.mid(1).split('/');
    // The folder itself stays open for reading, as the folders opened by name from it are.
    const auto flagsAt = [&](qsizetype i) {
        return i + 1 < components.size() ? onTheWay : O_RDONLY | O_DIRECTORY;
    };
    Descriptor folder = openAt(AT_FDCWD, "/", flagsAt(-1), path);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QByteArray& name = components[i];
        if (name.isEmpty() || name == "." || name == "..")
            fail(EINVAL, path);
        folder = openAt(folder.get(), name, flagsAt(i), path);
    }
    return std::make_unique<DescriptorFolder>(std::move(folder), path);
}

} // namespace platform
