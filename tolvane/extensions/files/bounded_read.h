#pragma once

#include "platform/file_system.h"
#include "tolvane/extensions/files/path_rules.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

namespace tolvane::extensions::files {

// Reads a whole regular file of 1 (0 with `allowEmpty`) to `maxBytes` bytes and proves that it
// did not change under the read: the status before and after (size, modification and change
// time), the open file's length before and after, the number of bytes read, where the path's
// links lead and that the path itself is no link must all agree, and the opened file must be
// the one whose status was taken. A ".." in `path` is applied once, where the system applies it,
// before the first step. The file is opened through real folders only (`openWithoutLinks`):
// give a path whose links are resolved, as the checks before a read give it. Fails with
// ExtensionException "image_path_forbidden" (missing, a folder, a link or anything but a regular
// file), "image_too_large" (also for an empty file without `allowEmpty`) or "image_changed";
// file-system errors of open and read pass on, a link on the way at the open among them. The
// file is always closed. Runs on a worker thread: `fileSystem` and `rules` must outlive the
// call.
QCoro::Task<QByteArray>
readBoundedFile(QString path, qint64 maxBytes, bool allowEmpty = false,
                const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                const PathRules& rules = hostPathRules());

// The same, blocking the calling thread; for work that already runs on a worker.
QByteArray readBoundedFileNow(const QString& path, qint64 maxBytes, bool allowEmpty = false,
                              const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                              const PathRules& rules = hostPathRules());

// The same checks, with the file handed to `consume` in order, in pieces of at most
// `blockBytes`, instead of held whole; it gives the file's length. The checks that the file did
// not change run after the last piece, so whatever `consume` made of the pieces counts only when
// this returns. Blocking, for work that already runs on a worker; what `consume` throws passes
// on.
qint64
readBoundedFileInBlocksNow(const QString& path, qint64 maxBytes, qint64 blockBytes,
                           const std::function<void(QByteArrayView)>& consume,
                           bool allowEmpty = false,
                           const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                           const PathRules& rules = hostPathRules());

} // namespace tolvane::extensions::files
