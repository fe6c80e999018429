#pragma once

#include "platform/file_system.h"

#include <QString>

#include <memory>

namespace platform {

// Opens the regular file at `path` for reading only when every component of the path, from its
// root on, is a real folder and the last one a regular file, as they stand at the moment of the
// open: a link (or junction) anywhere on the way, also one that is there only while the file
// opens, fails with FileSystemError, as do a missing entry, a folder and anything but a regular
// file. `path` is absolute and spelled without links, `.` or `..` (a `canonicalPath`). Here the
// folders are opened one by one without following links, for search only (a folder the user may
// pass through but not list leads on); on Windows the opened handle's final path must name `path`.
std::unique_ptr<OpenFile> openWithoutLinks(const QString& path);

// Opens the folder at `path` the same way, through real folders only, for opening its entries by
// name relative to it (`OpenFolder`). Here each folder is opened without following links, the
// last one too and for reading, those on the way for search only; on Windows none is opened (the
// result is empty) and callers check by path.
std::unique_ptr<OpenFolder> openFolderWithoutLinks(const QString& path);

} // namespace platform
