#include "tolvane/extensions/files/bounded_read.h"

#include "platform/async/worker.h"
#include "tolvane/extensions/extension_exception.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tolvane::extensions::files {

namespace {

[[noreturn]] void changed() {
    throw ExtensionException("image_changed");
}

// What a bounded read takes before it reads and proves after it read.
struct CheckedOpen {
    QString file;
    platform::FileStatus before;
    QString resolvedKey;
    std::unique_ptr<platform::OpenFile> opened;
};

CheckedOpen openChecked(const QString& path, qint64 maxBytes, bool allowEmpty,
                        const platform::FileSystem& fileSystem, const PathRules& rules) {
    using platform::EntryType;
    // Every step below looks the file up by name again: spelled without "..", they all reach the
    // same file, whatever a folder before a ".." turns into meanwhile.
    CheckedOpen checked;
    checked.file = rules.absolute(path);
    checked.before = fileSystem.status(checked.file);
    if (fileSystem.entryType(checked.file) != EntryType::file)
        throw ExtensionException("image_path_forbidden");
    const qint64 size = checked.before.size;
    if (checked.before.type != EntryType::file || size < (allowEmpty ? 0 : 1) || size > maxBytes)
        throw ExtensionException("image_too_large");
    checked.resolvedKey = rules.key(fileSystem.canonicalPath(checked.file));

    // Callers check where a path leads and then read it: opened with no link allowed on the way,
    // the file read is the one they checked, whatever a folder on the way turns into meanwhile;
    // and it must be the very file whose status was taken.
    checked.opened = fileSystem.openWithoutLinks(checked.file);
    if (checked.opened->length() != size || checked.opened->status() != checked.before)
        changed();
    return checked;
}

// `read` bytes were read, and nothing was left after them.
void proveUnchanged(const CheckedOpen& checked, qint64 read, const platform::FileSystem& fileSystem,
                    const PathRules& rules) {
    using platform::EntryType;
    const qint64 size = checked.before.size;
    const platform::FileStatus after = fileSystem.status(checked.file);
    if (read != size || checked.opened->currentLength() != size)
        changed();
    if (after.type != EntryType::file || after.size != size ||
        after.modified != checked.before.modified || after.changed != checked.before.changed)
        changed();
    if (rules.key(fileSystem.canonicalPath(checked.file)) != checked.resolvedKey)
        changed();
    if (fileSystem.entryType(checked.file) != EntryType::file)
        changed();
}

} // namespace

QByteArray readBoundedFileNow(const QString& path, qint64 maxBytes, bool allowEmpty,
                              const platform::FileSystem& fileSystem, const PathRules& rules) {
    // The open file closes on every way out of here.
    const CheckedOpen checked = openChecked(path, maxBytes, allowEmpty, fileSystem, rules);
    // One byte more than expected shows a file that grew since its status was taken.
    const QByteArray bytes = checked.opened->readAt(0, checked.before.size + 1);
    proveUnchanged(checked, bytes.size(), fileSystem, rules);
    return bytes;
}

qint64 readBoundedFileInBlocksNow(const QString& path, qint64 maxBytes, qint64 blockBytes,
                                  const std::function<void(QByteArrayView)>& consume,
                                  bool allowEmpty, const platform::FileSystem& fileSystem,
                                  const PathRules& rules) {
    if (blockBytes < 1)
        throw std::invalid_argument("a bounded read's blocks hold at least one byte");
    const CheckedOpen checked = openChecked(path, maxBytes, allowEmpty, fileSystem, rules);
    const qint64 size = checked.before.size;
    qint64 read = 0;
    while (read < size) {
        const QByteArray block = checked.opened->readAt(read, std::min(blockBytes, size - read));
        if (block.isEmpty())
            break;
        read += block.size();
        consume(block);
    }
    // One byte more than expected shows a file that grew since its status was taken.
    if (read == size && !checked.opened->readAt(size, 1).isEmpty())
        ++read;
    proveUnchanged(checked, read, fileSystem, rules);
    return read;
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
