#include "tolvane/extensions/files/bounded_read.h"

#include "platform/async/worker.h"
#include "tolvane/extensions/extension_exception.h"

namespace tolvane::extensions::files {

namespace {

[[noreturn]] void changed() {
    throw ExtensionException("image_changed");
}

} // namespace

QByteArray readBoundedFileNow(const QString& path, qint64 maxBytes, bool allowEmpty,
                              const platform::FileSystem& fileSystem, const PathRules& rules) {
    using platform::EntryType;
    // Every step below looks the file up by name again: spelled without "..", they all reach the
    // same file, whatever a folder before a ".." turns into meanwhile.
    const QString file = rules.absolute(path);
    const platform::FileStatus before = fileSystem.status(file);
    if (fileSystem.entryType(file) != EntryType::file)
        throw ExtensionException("image_path_forbidden");
    const qint64 size = before.size;
    if (before.type != EntryType::file || size < (allowEmpty ? 0 : 1) || size > maxBytes)
        throw ExtensionException("image_too_large");
    const QString resolvedKey = rules.key(fileSystem.canonicalPath(file));

    // The open file closes on every way out of here. Callers check where a path leads and then
    // read it: opened with no link allowed on the way, the file read is the one they checked,
    // whatever a folder on the way turns into meanwhile; and it must be the very file whose
    // status was taken.
    const std::unique_ptr<platform::OpenFile> opened = fileSystem.openWithoutLinks(file);
    if (opened->length() != size || opened->status() != before)
        changed();
    // One byte more than expected shows a file that grew since its status was taken.
    const QByteArray bytes = opened->readAt(0, size + 1);
    const platform::FileStatus after = fileSystem.status(file);
    if (bytes.size() != size || opened->currentLength() != size)
        changed();
    if (after.type != EntryType::file || after.size != size || after.modified != before.modified ||
        after.changed != before.changed)
        changed();
    if (rules.key(fileSystem.canonicalPath(file)) != resolvedKey)
        changed();
    if (fileSystem.entryType(file) != EntryType::file)
        changed();
    return bytes;
}

QCoro::Task<QByteArray> readBoundedFile(QString path, qint64 maxBytes, bool allowEmpty,
                                        const platform::FileSystem& fileSystem,
                                        const PathRules& rules) {
    const platform::FileSystem* fs = &fileSystem;
    const PathRules* pathRules = &rules;
    auto work = [path = std::move(path), maxBytes, allowEmpty, fs, pathRules] {
        return readBoundedFileNow(path, maxBytes, allowEmpty, *fs, *pathRules);
    };
    co_return co_await platform::runOnWorker(std::move(work));
}

} // namespace tolvane::extensions::files
