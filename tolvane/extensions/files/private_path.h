#pragma once

#include "platform/file_system.h"
#include "tolvane/extensions/files/path_rules.h"

#include <QCoroTask>
#include <QString>

namespace tolvane::extensions::files {

// Proves that `target` lies at or below `root` and is reached through real folders only: every
// component below the root's real path must be a folder (the last one a regular file when `file`
// holds) that is neither a link nor a junction nor another name of an entry, also when it leads
// back inside the root. A ".." in `target` counts where the system applies it (under POSIX, in
// the folder that the links before it lead to). A target equal to the root passes. Gives the
// path it proved: the real root and the names walked below it, without links, "." or "..";
// open that path rather than `target`, so that a ".." cannot lead the open elsewhere. Fails with
// ExtensionException "attachment_forbidden"; errors of resolving the root and other file-system
// errors pass on. Runs on a worker thread: `fileSystem` and `rules` must outlive the call.
QCoro::Task<QString>
verifyPrivatePath(QString root, QString target, bool file = false,
                  const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                  const PathRules& rules = hostPathRules());

// The same, blocking the calling thread; for work that already runs on a worker.
QString verifyPrivatePathNow(const QString& root, const QString& target, bool file = false,
                             const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                             const PathRules& rules = hostPathRules());

} // namespace tolvane::extensions::files
