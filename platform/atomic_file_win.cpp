/*
 * Replaces a file's content on Windows through a pending file that is written in full and then put
 * in the target's place, and removes pending files left by writes that were cut off.
 * replaceFileAtomically settles the pending name, a fixed one from the caller or a random one
 * tried again while taken, and leaves the file work to the win32 helpers. These report the step
 * that failed with its error code, which check turns into a FileSystemError. No state is kept
 * between calls.
 */
#include "platform/atomic_file.h"

#include "platform/file_system.h"
#include "platform/pending_name.h"
#include "platform/random.h"
#include "platform/win32/pending_file.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <windows.h>

#include <string>

namespace platform {

namespace {

[[noreturn]] void fail(DWORD errorNumber, const QString& path, const char* what) {
    throw FileSystemError(int(errorNumber), path,
                          std::string(what) + " (error " + std::to_string(errorNumber) + ")");
}

std::wstring nativePath(const QString& path) {
    // Windows calls read the name up to its first NUL, so a path with one inside would silently
    // name another, shorter path.
    if (path.contains(QChar(0)))
        fail(ERROR_INVALID_NAME, path, "invalid path");
    return QDir::toNativeSeparators(path).toStdWString();
}

// A new name of pending_name.h's form beside `path`.
QString uniquePendingPath(const QString& path) {
    const QFileInfo target(path);
    // For "notes.txt" the name is ".notes.txt", then the marker, then the random characters.
    // removeAtomicWriteLeftovers searches by the same file name, so a change of this form must be
    // made there too.
    QString name = QLatin1Char('.') + target.fileName() +
                   QLatin1String(pendingMarker.data(), qsizetype(pendingMarker.size()));
    // The remainder keeps the index inside the alphabet whatever the byte.
    for (const char byte : randomBytes(pendingRandomLength))
        name += QLatin1Char(
            pendingRandomAlphabet[static_cast<unsigned char>(byte) % pendingRandomAlphabet.size()]);
    return target.dir().filePath(name);
}

// Throws the failure of a write through `pendingPath` to `path`, if there was one.
void check(const win32::PendingWriteFailure& failure, const QString& pendingPath,
           const QString& path) {
    using Step = win32::PendingWriteFailure::Step;
    // No case falls through, as fail does not return. A failed replace is reported against the
    // target, the earlier steps against the pending file.
    switch (failure.step) {
    case Step::none:
        return;
    case Step::create:
        fail(failure.error, pendingPath, "cannot create");
    case Step::write:
        fail(failure.error, pendingPath, "cannot write");
    case Step::flush:
        fail(failure.error, pendingPath, "cannot flush");
    case Step::replace:
        fail(failure.error, path, "cannot replace");
    }
}

bool nameTaken(const win32::PendingWriteFailure& failure) {
    // The step counts as well as the code: the same error from a later step is a real failure, and
    // another name would not help.
    return failure.step == win32::PendingWriteFailure::Step::create &&
           (failure.error == ERROR_FILE_EXISTS || failure.error == ERROR_ALREADY_EXISTS);
}

} // namespace

// Folders made here inherit the parent's access list; under the user's profile that admits only
// this user and the system.
void createPrivateFolders(const QString& path) {
    // cleanPath resolves "." and ".." and doubled separators, so the segments can be made one
    // after another. "C:/a/b" leads to "C:\a" and then "C:\a\b".
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    const QStringList segments = native.split(QLatin1Char('\\'));
    QString partial;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            partial += QLatin1Char('\\');
        partial += segments[i];
        // Skip the drive ("C:") and the empty parts of a "\\server\share" prefix.
        if (segments[i].isEmpty() || (i == 0 && segments[i].endsWith(QLatin1Char(':'))))
            continue;
        const std::wstring wide = nativePath(partial);
        if (CreateDirectoryW(wide.c_str(), nullptr))
            continue;
        // Read at once, since GetFileAttributesW below may overwrite the last error.
        const DWORD error = GetLastError();
        // Either error can come from a folder that already exists, so the attributes decide. A
        // plain file of that name still fails, with the first error.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
        }
        fail(error, partial, "cannot create folder");
    }
}

void flushFolder(const QString&) {
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
}

void replaceFileAtomically(const QString& path, std::string_view bytes, const AtomicWrite& how) {
    const std::wstring target = nativePath(path);
    if (!how.pendingPath.isEmpty()) {
        const std::wstring pending = nativePath(how.pendingPath);
        // A fixed name cannot be exchanged for another, so whatever stands there has to go before
        // the exclusive creation.
        if (const DWORD error = win32::removeEntry(pending); error != ERROR_SUCCESS)
            fail(error, how.pendingPath, "cannot create");
        check(win32::replaceThroughPendingFile(pending, target, bytes), how.pendingPath, path);
        return;
    }
    // A name taken is another write's (or chance's): the next one is free.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString pendingPath = uniquePendingPath(path);
        const win32::PendingWriteFailure failure =
            win32::replaceThroughPendingFile(nativePath(pendingPath), target, bytes);
        // Success and every failure but a taken name end the loop here; check returns for the
        // first and throws for the others.
        if (!nameTaken(failure)) {
            check(failure, pendingPath, path);
            return;
        }
    }
    fail(ERROR_FILE_EXISTS, path, "cannot create a temporary file");
}

QStringList removeAtomicWriteLeftovers(const QString& path) {
    const QFileInfo target(path);
    QStringList removed;
    // The helper gives bare names, which are joined to the absolute folder for the caller.
    for (const std::wstring& name : win32::removeUnheldPendingFiles(
             nativePath(target.absolutePath()), target.fileName().toStdWString()))
        removed.append(target.absoluteDir().filePath(QString::fromStdWString(name)));
    return removed;
}

} // namespace platform
