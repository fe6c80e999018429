/*
 * Provides the real file system, using std::filesystem for types, listings and canonical paths,
 * QFile for reading, and separate platform functions for status and link-free opening. A QString
 * path goes through toNative before it reaches std::filesystem, and names come back through
 * fromNative. Failures leave as FileSystemError. The base-class defaults come first: they refuse,
 * return none, or fall back on listFolder.
 */
#include "platform/file_system.h"

#include "platform/file_system_native.h"
#include "platform/read_up_to.h"
#include "platform/unlinked_open.h"

#include <QFile>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>

namespace platform {

FileSystemError::FileSystemError(int errorNumber, const QString& path, const std::string& what)
    : SystemError(errorNumber, what + ": " + path.toStdString())
    , m_path(path) {}

namespace {

[[noreturn]] void notSupported(const QString& path) {
    const std::error_code error = std::make_error_code(std::errc::operation_not_supported);
    throw FileSystemError(error.value(), path, error.message());
}

} // namespace

qint64 OpenFile::currentLength() const {
    notSupported({});
}

FileStatus OpenFile::status() const {
    notSupported({});
}

FileStatus FileSystem::status(const QString& path) const {
    notSupported(path);
}

std::unique_ptr<OpenFile> FileSystem::openWithoutLinks(const QString& path) const {
    notSupported(path);
}

std::unique_ptr<OpenFolder> FileSystem::openFolderWithoutLinks(const QString&) const {
    return nullptr;
}

// This default calls listFolder, while the host's listFolder calls its own listFolderFirst. A
// class that builds listFolder on listFolderFirst must therefore override both, or the two call
// each other without end.
std::vector<FolderEntry> FileSystem::listFolderFirst(const QString& path,
                                                     std::size_t maxEntries) const {
    std::vector<FolderEntry> entries = listFolder(path);
    if (entries.size() > maxEntries)
        entries.resize(maxEntries);
    return entries;
}

namespace {

namespace stdfs = std::filesystem;

// The native path character is char on POSIX and wchar_t on Windows, which settles the conversion
// at compile time.
constexpr bool kNarrowPaths = std::is_same_v<stdfs::path::value_type, char>;

[[noreturn]] void fail(const std::error_code& error, const QString& path) {
    throw FileSystemError(error.value(), path, error.message());
}

stdfs::path toNative(const QString& path) {
    // The system calls take NUL-terminated names: an embedded NUL would silently name another
    // file.
    if (path.contains(QChar(0)))
        fail(std::make_error_code(std::errc::invalid_argument), path);
    try {
        // Outside a template the branch not taken must still compile, so both have to stay valid
        // on every platform.
        if constexpr (kNarrowPaths)
            return stdfs::path(QFile::encodeName(path).toStdString());
        else
            return stdfs::path(path.toStdWString());
    } catch (const std::exception&) {
        fail(std::make_error_code(std::errc::invalid_argument), path);
    }
}

QString fromNative(const stdfs::path& path) {
    if constexpr (kNarrowPaths)
        return QFile::decodeName(QByteArray::fromStdString(path.string()));
    else
        return QString::fromStdWString(path.wstring());
}

EntryType typeOf(stdfs::file_type type) {
    switch (type) {
    case stdfs::file_type::not_found:
        return EntryType::missing;
    case stdfs::file_type::regular:
        return EntryType::file;
    case stdfs::file_type::directory:
        return EntryType::folder;
    case stdfs::file_type::symlink:
        return EntryType::link;
    default:
        return EntryType::other;
    }
}

EntryType followedType(const stdfs::path& native, const QString& path) {
    std::error_code error;
    stdfs::file_status status = stdfs::status(native, error);
    // The type is tested before the error because a missing path can come with the error code set
    // too; the other order would turn "missing" into an exception.
    if (status.type() == stdfs::file_type::not_found)
        return EntryType::missing;
    if (error)
        fail(error, path);
    return typeOf(status.type());
}

EntryType ownType(const stdfs::path& native, const QString& path) {
    std::error_code error;
    stdfs::file_status status = stdfs::symlink_status(native, error);
    if (status.type() == stdfs::file_type::not_found)
        return EntryType::missing;
    if (error)
        fail(error, path);
    EntryType type = typeOf(status.type());
    if (type != EntryType::other)
        return type;
    // Reparse points other than symbolic links (junctions) show as "other" unfollowed but as a
    // folder or file when followed: they redirect like links, so callers must see them as such.
    EntryType followed = followedType(native, path);
    // A junction to a folder ends up as link. A FIFO stays other, and so does a redirection whose
    // target is gone, since following it gives missing.
    return followed == EntryType::file || followed == EntryType::folder ? EntryType::link
                                                                        : EntryType::other;
}

class HostOpenFile final : public OpenFile {
public:
    explicit HostOpenFile(const QString& path)
        : m_file(path) {}

    // Has to succeed before any other method is used. It is apart from the constructor and records
    // the length once, so length() keeps its value while the file grows.
    void open() {
        // Cleared so that a failure which sets no errno reports 0 and not a number left over from
        // an earlier call.
        errno = 0;
        if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw FileSystemError(errno, m_file.fileName(), m_file.errorString().toStdString());
        m_length = m_file.size();
    }

    qint64 length() const override { return m_length; }

    qint64 currentLength() const override {
        // An open QFile asks the open descriptor, not the name, for its size.
        errno = 0;
        const qint64 size = m_file.size();
        if (m_file.error() != QFileDevice::NoError)
            throw FileSystemError(errno, m_file.fileName(), m_file.errorString().toStdString());
        return size;
    }

    // Seeks once, then reads on from there. The position belongs to m_file, so calls on the same
    // object must not overlap.
    QByteArray readAt(qint64 offset, qint64 count) override {
        if (offset < 0 || count < 0)
            fail(std::make_error_code(std::errc::invalid_argument), m_file.fileName());
        errno = 0;
        if (!m_file.seek(offset))
            throw FileSystemError(errno, m_file.fileName(), m_file.errorString().toStdString());
        // Each read moves the position on by what it got, so the callback needs no offset and
        // ignores its third argument. A negative result is an error, unlike 0, and must not be
        // passed on as a count.
        return readUpTo(count, [this](char* into, qint64 most, qint64) {
            const qint64 got = m_file.read(into, most);
            if (got < 0)
                throw FileSystemError(errno, m_file.fileName(), m_file.errorString().toStdString());
            return got;
        });
    }

private:
    QFile m_file;
    qint64 m_length = 0;
};

class HostFileSystem final : public FileSystem {
public:
    EntryType entryType(const QString& path) const override {
        return ownType(toNative(path), path);
    }

    EntryType targetType(const QString& path) const override {
        return followedType(toNative(path), path);
    }

    QString canonicalPath(const QString& path) const override {
        std::error_code error;
        stdfs::path resolved = stdfs::canonical(toNative(path), error);
        if (error)
            fail(error, path);
        return fromNative(resolved);
    }

    FileTime modificationTime(const QString& path) const override {
        // The system's own status: the standard library of mingw-w64 gives times before 1970 as
        // the present.
        const FileStatus found = status(path);
        // Without this check a missing path would give the default time, the clock's epoch, as if
        // it were a real one.
        if (found.type == EntryType::missing)
            fail(std::make_error_code(std::errc::no_such_file_or_directory), path);
        return found.modified;
    }

    FileStatus status(const QString& path) const override {
        return detail::nativeStatus(toNative(path), path);
    }

    std::vector<FolderEntry> listFolder(const QString& path) const override {
        // The largest size_t is a bound no folder reaches, so one loop serves both listings.
        return listFolderFirst(path, std::numeric_limits<std::size_t>::max());
    }

    std::vector<FolderEntry> listFolderFirst(const QString& path,
                                             std::size_t maxEntries) const override {
        std::error_code error;
        // Opening comes before the limit is looked at, so a folder that cannot be opened fails
        // even when maxEntries is 0.
        stdfs::directory_iterator it(toNative(path), error);
        if (error)
            fail(error, path);
        std::vector<FolderEntry> entries;
        // A failed increment makes the iterator equal to the end, so the loop stops as if the
        // folder were finished; only the check after it tells the two apart. The increment also
        // runs after the last entry taken: with a limit of 2 in a folder of five, the iterator
        // moves to the third entry, and an error there fails the call.
        for (; it != stdfs::directory_iterator() && entries.size() < maxEntries;
             it.increment(error)) {
            const stdfs::path& entry = it->path();
            QString name = fromNative(entry.filename());
            // An entry deleted since it was listed is kept with type missing and does not fail the
            // listing.
            entries.push_back({name, ownType(entry, fromNative(entry))});
        }
        if (error)
            fail(error, path);
        return entries;
    }

    std::unique_ptr<OpenFile> openForReading(const QString& path) const override {
        // Opening a FIFO or device would block or have side effects: only regular files open.
        EntryType type = targetType(path);
        if (type == EntryType::missing)
            fail(std::make_error_code(std::errc::no_such_file_or_directory), path);
        // The two refusals carry different numbers, so a caller can tell a folder from a device or
        // FIFO.
        if (type != EntryType::file)
            fail(std::make_error_code(type == EntryType::folder ? std::errc::is_a_directory
                                                                : std::errc::invalid_argument),
                 path);
        auto file = std::make_unique<HostOpenFile>(path);
        file->open();
        return file;
    }

    std::unique_ptr<OpenFile> openWithoutLinks(const QString& path) const override {
        // The qualification matters: the plain name would find this member again and recurse
        // without end.
        return platform::openWithoutLinks(path);
    }

    std::unique_ptr<OpenFolder> openFolderWithoutLinks(const QString& path) const override {
        return platform::openFolderWithoutLinks(path);
    }
};

} // namespace

const FileSystem& hostFileSystem() {
    // Created on first use, which C++ makes thread-safe. It has no data members, so one instance
    // can serve all callers.
    static const HostFileSystem instance;
    return instance;
}

} // namespace platform
