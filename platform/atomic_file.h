#pragma once

#include <QString>
#include <QStringList>

#include <string_view>

// Durable file replacement shared by the stores that keep their state in files. Blocking: run it
// on a worker thread. Every failure throws platform::FileSystemError.
namespace platform {

// Creates the folder `path` with every missing folder above it, private to this user (POSIX:
// mode 0700; Windows: the access list inherited from the parent). Throws when a part cannot be
// made or `path` names something other than a folder.
void createPrivateFolders(const QString& path);

// Makes the renames in `folder` durable. Tolerates a file system that cannot flush folders at
// all. Windows has nothing to do: the moves here are write-through.
void flushFolder(const QString& folder);

enum class FolderFlush {
    required,   // a failed flush of the folder fails the write
    bestEffort, // the file itself is whole either way; a failed flush is ignored
};

struct AtomicWrite {
    // The file the bytes go to before it is renamed over the target: created when missing, its old
    // content replaced, readable only by this user (POSIX: 0600). Empty: a name of the platform's
    // own beside the target (POSIX: a new file with a unique name, made exclusively; Windows: the
    // target's name and ".pending").
    QString pendingPath;
    FolderFlush folderFlush = FolderFlush::required;
};

// Replaces the file at `path` with `bytes` so that it holds either its old content or all of the
// new one: the bytes are written to the pending file, flushed to the disk, the pending file is
// renamed over `path` and the folder is flushed. On failure the pending file is removed; a
// required flush of the folder that fails throws too, with the new content in place but perhaps
// not surviving a crash. The folder must exist.
void replaceFileAtomically(const QString& path, std::string_view bytes,
                           const AtomicWrite& how = {});

// Removes the pending files that writes to `path` under the platform's own name (an empty
// AtomicWrite::pendingPath) left when they were cut off before their rename (POSIX: `path`, ".",
// then six letters or digits; Windows: `path` and ".pending"); only files, never a folder or a
// link. A write of `path` that runs meanwhile would lose its pending file: call it before this
// process writes there. Gives the paths removed; one that cannot be removed is left as it is.
QStringList removeAtomicWriteLeftovers(const QString& path);

} // namespace platform
