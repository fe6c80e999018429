#pragma once

#include <QString>

#include <string_view>

namespace brismal {

// The folder the secure store lives in unless told otherwise: on Windows the roaming
// application-data folder, then the company and product names; on POSIX the same two names in
// $XDG_DATA_HOME (or ~/.local/share). Throws platform::FileSystemError when there is no such
// folder for this user.
QString defaultSecureStoreFolder();

// Replaces the file at `path` with `bytes` so that it holds either its old content or all of
// the new one: the folders that are missing are made private to this user (POSIX: 0700), the
// bytes go to a new temporary file beside it that only this user can read (POSIX: created 0600),
// are flushed to the disk, and the temporary file is renamed over `path`. On failure the
// temporary file is removed and platform::FileSystemError is thrown. Blocking.
void replaceSecureStoreFile(const QString& path, std::string_view bytes);

} // namespace brismal
