#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace brismal {

// The folder the secure store lives in unless told otherwise: on Windows the roaming
// application-data folder, then the company and product names; on POSIX the same two names in
// $XDG_DATA_HOME (or ~/.local/share). Throws platform::FileSystemError when there is no such
// folder for this user.
QString defaultSecureStoreFolder();

// The bytes of the file at `path`; none only when there is no such file (nor its folder). Any
// other failure (no permission, an I/O error, a folder in its place, a file where one of its
// folders should be) throws platform::FileSystemError naming what is in the way, so that a file
// that could not be read is never taken for an empty store and written over. Blocking.
std::optional<std::string> readSecureStoreFile(const QString& path);

// Moves the file at `path` aside to a name of its own in the same folder, and gives that path:
// the file's name, ".unreadable-", the UTC time, and "-2", "-3", ... when that name is taken. An
// earlier file is never replaced. Throws platform::FileSystemError when the file cannot be
// moved; it then stays where it was. Blocking.
QString moveSecureStoreFileAside(const QString& path);

// The nearest folder above `path` that is something else (a file, say), which makes the path
// unreachable; empty when there is none. Blocking.
QString entryInPlaceOfFolder(const QString& path);

// The name moveSecureStoreFileAside tries on its `attempt`th try (from 1), with the UTC time now.
QString secureStoreAsideName(const QString& path, int attempt);

// Replaces the file at `path` with `bytes` so that it holds either its old content or all of
// the new one: the folders that are missing are made private to this user (POSIX: 0700), the
// bytes go to a new temporary file beside it that only this user can read (POSIX: created 0600),
// are flushed to the disk, the temporary file is renamed over `path` and the folder is flushed so
// that the rename survives a crash. On failure the temporary file is removed and
// platform::FileSystemError is thrown. Once the rename is done the write has succeeded: a failed
// flush of the folder is not reported, as the new content is what the next read finds (a crash
// may still bring the old one back). Blocking.
void replaceSecureStoreFile(const QString& path, std::string_view bytes);

} // namespace brismal
