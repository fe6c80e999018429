#pragma once

#include <QString>

#include <QStringList>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace testing_stored {

// Gives this process a mount namespace of its own in which a tmpfs of `bytes` bytes, mode 0700,
// lies at `folder` (made when missing): a small disk that fills up, gone with the process. As
// root the namespace alone suffices; otherwise (or when root lacks the right) a user namespace
// that maps this user to root gives it. Call it first thing in main: a user namespace cannot be
// entered once a thread runs. Gives "" when the tmpfs is in place, else why it is not.
std::string mountPrivateTmpfs(const QString& folder, std::size_t bytes);

// Fills the file system that holds `folder` with the file `folder`/`name` until a write fails
// for want of space; gives the file's path. Throws std::runtime_error for any other failure.
QString fillUp(const QString& folder, const QString& name = QStringLiteral("filler"));

// The "--full-disk FOLDER" mode of a writer's main: when the arguments ask for it, mounts a tmpfs
// of `bytes` at FOLDER, makes the application object and runs `steps`, which print what each
// step did; gives the exit code: 0, or 3 when there is no tmpfs (the reason printed). None when
// the arguments ask for something else.
std::optional<int> fullDiskMode(int argc, char** argv, std::size_t bytes,
                                const std::function<void(const QString& folder)>& steps);

// Prints "names: " and the names in `folder`, hidden ones too, which a full-disk test reads to
// see that a failed write left nothing behind.
void printEntryNames(const QString& folder);

// Runs `program` in its "--full-disk" mode over `folder` and gives the lines it printed. A
// writer that cannot have its tmpfs, or that fails, fails the test with what it printed.
QStringList fullDiskSteps(const QString& program, const QString& folder);

} // namespace testing_stored
