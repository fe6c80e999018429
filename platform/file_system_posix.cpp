/*
 * Builds a FileStatus from POSIX stat data. nativeStatus looks the path up, following links, and
 * statusOfStat does the conversion on its own, so it also works on a stat result obtained another
 * way.
 */
#include "platform/file_system_native.h"
#include "platform/posix/stat_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform::detail {

namespace {

FileTime toFileTime(const timespec& time) {
    // Times before 1970 work too: -1 s with 500,000,000 ns gives half a second before the epoch.
    // The clock's tick may be coarser than a nanosecond, hence the cast.
    const auto sinceEpoch =
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(sinceEpoch));
}

} // namespace

FileStatus nativeStatus(const std::filesystem::path& native, const QString& path) {
    struct stat info {};
    if (::stat(native.c_str(), &info) != 0) {
        // Saved at once, before a later call can change errno.
        const int error = errno;
        // A component that is a file ("a/file/x") means the path names nothing, as for
        // std::filesystem::status.
        if (error == ENOENT || error == ENOTDIR)
            return {};
        throw FileSystemError(error, path, std::strerror(error));
    }
    return statusOfStat(info);
}

FileStatus statusOfStat(const struct stat& info) {
    FileStatus status;
    if (S_ISREG(info.st_mode))
        status.type = EntryType::file;
    else if (S_ISDIR(info.st_mode))
        status.type = EntryType::folder;
    else
        status.type = EntryType::other;
    status.size = static_cast<qint64>(info.st_size);
    status.modified = toFileTime(info.st_mtim);
    status.changed = toFileTime(info.st_ctim);
    status.identity = {static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
    return status;
}

} // namespace platform::detail
