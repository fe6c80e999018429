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
};

// The real file system of this machine.
const FileSystem& hostFileSystem();

} // namespace platform
