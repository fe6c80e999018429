#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// The uploads folder on disk. These block: run them on a worker.
namespace tolvane::extensions::uploads {

struct UploadsFolder {
    // The data folder with its links resolved, and its `uploads`.
    QString realDataFolder;
    QString path;
    // What the folder still holds after the stale upload folders were deleted (those that could
    // not be deleted keep counting).
    std::int64_t keptBytes = 0;
    std::size_t keptFiles = 0;
    std::size_t pruned = 0;
};

// Whether `name` has the form of an upload's folder, "upload_" followed by 36 of [a-f0-9-].
bool isUploadFolderName(const QString& name);

// Makes the data folder (with parents) and its `uploads` (without), proves both private, and
// deletes every upload folder in it: finished uploads live in memory only, so what an earlier run
// left can never be named again. Fails with ExtensionException "attachment_capacity" for more
// than `maxEntries` entries, an entry that is not a real folder named like an upload's, or an
// upload folder holding anything but regular files; "attachment_forbidden" for a path that is
// not private; file-system errors pass on.
UploadsFolder prepareUploadsFolder(const QString& dataFolder, std::size_t maxEntries);

// Deletes an upload's folder and what it holds, after proving it private below `dataFolder`;
// nothing when it is missing. Throws ExtensionException "attachment_forbidden" or
// FileSystemError.
void removeUploadFolder(const QString& dataFolder, const QString& folder);

} // namespace tolvane::extensions::uploads
