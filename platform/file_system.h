#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// What a path names. `link` is only reported when links are not followed.
enum class EntryType { missing, file, folder, link, other };

// A file-system operation failed for a reason other than the path not existing (access denied,
// a link loop, too many open files, an embedded NUL, ...). `errorNumber` is the native error.
class FileSystemError : public SystemError {
public:
    FileSystemError(int errorNumber, const QString& path, const std::string& what);

    const QString& path() const noexcept { return m_path; }

private:
    QString m_path;
};

struct FolderEntry {
    QString name;
    EntryType type; // without following links
};

using FileTime = std::chrono::system_clock::time_point;

// Which file an entry is, whatever names lead to it: device and inode here, volume serial and
// file index on Windows. Zero when unknown.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    bool operator==(const FileIdentity&) const = default;
};

// What a path leads to through its links, read in one go so that its parts belong together.
struct FileStatus {
    EntryType type = EntryType::missing; // never `link`
    qint64 size = 0;
    FileTime modified{};
    // The last change of the entry itself, content or attributes (POSIX ctime, NTFS ChangeTime):
    // unlike the modification time, no ordinary program can set it back.
    FileTime changed{};
    FileIdentity identity{};

    bool operator==(const FileStatus&) const = default;
};

// A file open for reading; closed when destroyed.
class OpenFile {
public:
    virtual ~OpenFile() = default;

    // The length when it was opened.
    virtual qint64 length() const = 0;

    // Reads at most `count` bytes at `offset`; fewer bytes mean the file ended there. Throws
    // FileSystemError.
    virtual QByteArray readAt(qint64 offset, qint64 count) = 0;

    // The length now, as the open file sees it: it follows the opened file whatever its name
    // leads to by now. Throws FileSystemError; the base throws "not supported", for stand-ins
    // made for walks that never ask.
    virtual qint64 currentLength() const;

    // The status of the opened file itself, its identity included, whatever its name leads to
    // by now. Throws FileSystemError; the base throws "not supported".
    virtual FileStatus status() const;
};

// A folder opened through real folders only (as `FileSystem::openWithoutLinks` opens a file),
// whose entries are opened by name relative to it: what they are does not depend on a folder
// above it turning into a link meanwhile, and no whole path is looked up again. Closed when
// destroyed.
class OpenFolder {
public:
    virtual ~OpenFolder() = default;

    // The folder `name` (one component: no separator, not "." or "..") in this one, when it is a
    // real folder; none when there is no such entry. A link, anything but a folder and every
    // other failure throw FileSystemError.
    virtual std::unique_ptr<OpenFolder> openFolder(const QString& name) const = 0;

    // The regular file `name` in this folder, open for reading; none when there is no such
    // entry. A link, a folder, anything but a regular file and every other failure throw
    // FileSystemError.
    virtual std::unique_ptr<OpenFile> openFile(const QString& name) const = 0;

    // The status of the entry `name` itself, a link not followed (it shows as `other`); type
    // `missing` when there is none. Throws FileSystemError.
    virtual FileStatus entryStatus(const QString& name) const = 0;
};

// The file-system operations the runtime needs, so that path walks can run on a prepared tree.
// Every operation throws FileSystemError on a failure; a missing path is a failure only where
// the operation needs the path to exist.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The type of the path itself: a link is reported as `link`.
    virtual EntryType entryType(const QString& path) const = 0;

    // The type of what the path leads to through its links; a dangling link is `missing`.
    virtual EntryType targetType(const QString& path) const = 0;

    // The absolute path with every link resolved and every `.`/`..` removed. Throws when the
    // path does not exist.
    virtual QString canonicalPath(const QString& path) const = 0;

    // The modification time of what the path leads to.
    virtual FileTime modificationTime(const QString& path) const = 0;

    // The status of what the path leads to through its links; a missing path or a dangling link
    // gives type `missing` and nothing else. The base throws FileSystemError ("not supported"),
    // for stand-ins made for walks that never ask.
    virtual FileStatus status(const QString& path) const;

    // The direct entries of a folder, without `.` and `..`, in the platform's order.
    virtual std::vector<FolderEntry> listFolder(const QString& path) const = 0;

    // The first `maxEntries` entries the platform lists, so that a huge folder costs no more than
    // that. The base lists the whole folder and keeps the first ones.
    virtual std::vector<FolderEntry> listFolderFirst(const QString& path,
                                                     std::size_t maxEntries) const;

    virtual std::unique_ptr<OpenFile> openForReading(const QString& path) const = 0;

    // Opens the regular file `path` names only through real folders: `path` is spelled without
    // links (a `canonicalPath`), and a link in any of its components at the moment of the open
    // fails with FileSystemError (`openWithoutLinks`, unlinked_open.h). The base throws "not
    // supported".
    virtual std::unique_ptr<OpenFile> openWithoutLinks(const QString& path) const;

    // The folder `path` names, opened through real folders only: `path` is spelled without links
    // (a `canonicalPath`), and a link in any of its components at the moment of the open fails
    // with FileSystemError, as does anything but a folder. None when this file system opens no
    // folders (the base, and the host on Windows): callers then check each path as they go.
    virtual std::unique_ptr<OpenFolder> openFolderWithoutLinks(const QString& path) const;
};

// The real file system of this machine.
const FileSystem& hostFileSystem();

} // namespace platform
