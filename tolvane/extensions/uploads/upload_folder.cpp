/*
 * Prepares the on-disk home of uploads at initialisation and deletes single upload folders later.
 * Preparing makes the folders, proves them private, then reads each leftover upload folder before
 * deleting it, so that one that resists deletion can still be counted. Paths are proven private
 * ahead of the listing or deletion that relies on them. Refusals leave as ExtensionException,
 * failed system calls as FileSystemError.
 */
#include "tolvane/extensions/uploads/upload_folder.h"

#include "platform/file_system.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/private_path.h"
#include "tolvane/extensions/uploads/upload_codes.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <filesystem>
#include <system_error>

namespace tolvane::extensions::uploads {

namespace {

Q_LOGGING_CATEGORY(uploadFolderLog, "pelvaro.extensions.uploads.folder")

namespace stdfs = std::filesystem;

constexpr QStringView uploadPrefix = u"upload_";
constexpr qsizetype uuidLength = 36;

[[noreturn]] void capacity(const char* why) {
    throw ExtensionException(std::string(upload_codes::capacity), why);
}

// Where paths are made of char, the name goes through Qt's file-name encoding; where they are
// wide, it is passed as wide characters, so names outside the local code page survive.
stdfs::path native(const QString& path) {
    if constexpr (std::is_same_v<stdfs::path::value_type, char>)
        return stdfs::path(QFile::encodeName(path).toStdString());
    else
        return stdfs::path(path.toStdWString());
}

// A folder that already exists is no error here, since only `error` is looked at and not the
// returned bool. Without `parents`, a missing parent fails.
void makeFolder(const QString& path, bool parents) {
    std::error_code error;
    if (parents)
        stdfs::create_directories(native(path), error);
    else
        stdfs::create_directory(native(path), error);
    if (error)
        throw platform::FileSystemError(error.value(), path, "cannot create the folder");
}

struct FolderContent {
    std::int64_t bytes = 0;
    std::size_t files = 0;
};

FolderContent readUploadFolder(const QString& dataFolder, const QString& folder) {
    const auto& fileSystem = platform::hostFileSystem();
    files::verifyPrivatePathNow(dataFolder, folder);
    FolderContent content;
    // The listing is not recursive: a subfolder or link throws here, before the caller deletes
    // anything of this folder.
    for (const auto& entry : fileSystem.listFolder(folder)) {
        if (entry.type != platform::EntryType::file)
            capacity("an upload folder holds something other than files");
        content.bytes += fileSystem.status(QDir(folder).filePath(entry.name)).size;
        ++content.files;
    }
    return content;
}

} // namespace

bool isUploadFolderName(const QString& name) {
    if (name.size() != uploadPrefix.size() + uuidLength || !name.startsWith(uploadPrefix))
        return false;
    // Only the alphabet is checked, not where the dashes stand. Upper-case hex digits are refused.
    for (const QChar character : QStringView(name).mid(uploadPrefix.size())) {
        const char16_t unit = character.unicode();
        if (!((unit >= u'a' && unit <= u'f') || (unit >= u'0' && unit <= u'9') || unit == u'-'))
            return false;
    }
    return true;
}

UploadsFolder prepareUploadsFolder(const QString& dataFolder, std::size_t maxEntries) {
    const auto& fileSystem = platform::hostFileSystem();
    makeFolder(dataFolder, true);
    UploadsFolder result;
    result.realDataFolder = fileSystem.canonicalPath(dataFolder);
    result.path = QDir(result.realDataFolder).filePath(QStringLiteral("uploads"));
    if (fileSystem.entryType(result.path) == platform::EntryType::missing)
        makeFolder(result.path, false);
    files::verifyPrivatePathNow(dataFolder, result.realDataFolder);
    files::verifyPrivatePathNow(dataFolder, result.path);

    const auto entries = fileSystem.listFolder(result.path);
    // Counted before the first deletion, so an overfull folder is refused untouched. A stray entry
    // met in the loop below also throws, but after the folders listed ahead of it have gone.
    if (entries.size() > maxEntries)
        capacity("the uploads folder holds too many entries");
    for (const auto& entry : entries) {
        if (entry.type != platform::EntryType::folder || !isUploadFolderName(entry.name))
            capacity("the uploads folder holds a stray entry");
        const QString folder = QDir(result.path).filePath(entry.name);
        const FolderContent content = readUploadFolder(dataFolder, folder);
        std::error_code error;
        stdfs::remove_all(native(folder), error);
        if (error) {
            qCWarning(uploadFolderLog) << "cannot delete a stale upload folder:"
                                       << QString::fromStdString(error.message());
            // These totals were read before the attempt, so a folder deleted only in part still
            // counts in full.
            result.keptBytes += content.bytes;
            result.keptFiles += content.files;
            continue;
        }
        ++result.pruned;
    }
    return result;
}

void removeUploadFolder(const QString& dataFolder, const QString& folder) {
    // An upload aborted before its start frame has no folder yet, so a missing one is a normal
    // case.
    if (platform::hostFileSystem().entryType(folder) == platform::EntryType::missing)
        return;
    files::verifyPrivatePathNow(dataFolder, folder);
    std::error_code error;
    stdfs::remove_all(native(folder), error);
    if (error)
        throw platform::FileSystemError(error.value(), folder, "cannot delete the upload folder");
}

} // namespace tolvane::extensions::uploads
