#pragma once

#include <QString>

#include <string_view>

namespace tolvane::session {

// Creates the folder with any missing parents. Throws platform::FileSystemError.
void createSessionFolder(const QString& path);

// Writes `text` to `pendingPath` (created when missing, its old content replaced), flushes it to
// the disk and renames it over `finalPath`, so `finalPath` holds either its old content or all of
// `text`. On failure the pending file is removed and platform::FileSystemError is thrown.
// Blocking: runs on a worker thread.
void writeSessionFile(const QString& pendingPath, const QString& finalPath, std::string_view text);

} // namespace tolvane::session
