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
    // The file the bytes go to before it is renamed over the target, readable only by this user
    // (POSIX: 0600). Whatever stands at this name is removed first (a link itself, never what it
    // leads to; a folder stays and fails the write) and the file is made new, so that nothing is
    // ever written through a link or into another file. Empty: a name of pending_name.h's form
    // beside the target, made new for each write.
    QString pendingPath;
    FolderFlush folderFlush = FolderFlush::required;
};

// Replaces the file at `path` with `bytes` so that it holds either its old content or all of the
// new one: the bytes are written to the pending file, flushed to the disk, the pending file is
// renamed over `path` and the folder is flushed. The pending file is held from its creation to
// its rename (POSIX: an exclusive flock; Windows: a handle shared with no one), so that a removal
// of leftovers in any process passes it by. On failure the pending file is removed; a required
// flush of the folder that fails throws too, with the new content in place but perhaps not
// surviving a crash. The folder must exist.
void replaceFileAtomically(const QString& path, std::string_view bytes,
                           const AtomicWrite& how = {});

// Removes the pending files of pending_name.h's form that writes to `path` left when they were
// cut off before their rename: only regular files, never a folder or a link, and none that a
// write in flight holds, in this process or another, so it may run at any time. Gives the paths
// removed; one that cannot be removed is left as it is.
QStringList removeAtomicWriteLeftovers(const QString& path);

} // namespace platform
