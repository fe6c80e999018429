/*
 * Works out what the platform versions of the store file need to know about its path: which name
 * to move it to, and whether something other than a folder blocks the way to it.
 */
#include "brismal/runtime/secure_store_file.h"

#include "platform/file_system.h"

#include <QDateTime>
#include <QFileInfo>

namespace brismal {

QString secureStoreAsideName(const QString& path, int attempt) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'.'zzz'Z'"));
    QString name = path + QStringLiteral(".unreadable-") + stamp;
    if (attempt > 1)
        name += QLatin1Char('-') + QString::number(attempt);
    return name;
}

QString entryInPlaceOfFolder(const QString& path) {
    QString folder = QFileInfo(path).absolutePath();
    for (;;) {
        platform::EntryType type = platform::EntryType::missing;
        try {
            type = platform::hostFileSystem().targetType(folder);
        } catch (const platform::FileSystemError&) {
            // Not to be inspected: nothing is known to be in the way.
            return {};
        }
        // The nearest thing that exists decides: once it is a folder, everything above it must be
        // one too.
        if (type == platform::EntryType::folder)
            return {};
        if (type != platform::EntryType::missing)
            return folder;
        const QString parent = QFileInfo(folder).path();
        // The root is its own parent; without this test the climb would never end.
        if (parent == folder)
            return {};
        folder = parent;
    }
}

} // namespace brismal
