// The secure store's file as it is found on disk, read as the store reads it: the first byte says
// whether the rest is the file itself (bit 0 clear) or the text sealed under this user's key (set),
// and whether the entry is read strictly (bit 1). A file that cannot be used must be moved aside
// and a read afterwards find an empty store; one that can must take a write and give it back.
#include "brismal/runtime/secure_store_entries.h"
#include "platform/data_protection.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

QTemporaryDir& root() {
    static QTemporaryDir folder;
    return folder;
}

void writeFile(const QString& path, std::string_view bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        std::abort();
}

qsizetype entriesIn(const QDir& folder) {
    return qsizetype(folder.entryList(QDir::Files | QDir::Hidden).size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!root().isValid())
        std::abort();
    qputenv(platform::protectionKeyFolderVariable, root().filePath(QStringLiteral("key")).toUtf8());
    qputenv("QT_LOGGING_RULES", "pelvaro.*=false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool sealed = (data[0] & 1) != 0;
    const auto check =
        (data[0] & 2) != 0 ? brismal::RecordCheck::strict : brismal::RecordCheck::forgiving;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    QDir folder(root().filePath(QStringLiteral("store")));
    folder.removeRecursively();
    if (!folder.mkpath(QStringLiteral(".")))
        std::abort();
    const QString path = folder.filePath(QStringLiteral("secure_store.bin"));
    writeFile(path, sealed ? platform::protectForCurrentUser(rest) : std::string(rest));

    bool unusable = false;
    try {
        (void)brismal::readSecureStoreEntry(path, "identity", check);
    } catch (const brismal::SecureStoreFormatError& error) {
        unusable = error.code() == brismal::store_codes::invalidStore;
    } catch (const platform::DataProtectionError& error) {
        if (!error.badData())
            std::abort();
        unusable = true;
    }
    if (unusable && (QFile::exists(path) || entriesIn(folder) != 1 ||
                     !brismal::loadSecureStoreEntries(path).empty()))
        std::abort();
    // Whatever the file held, a write is kept and read back as it was written.
    brismal::writeSecureStoreEntry(path, "fuzz", R"({"a":1})");
    const auto back = brismal::readSecureStoreEntry(path, "fuzz", brismal::RecordCheck::strict);
    if (!back || platform::dumpJson(*back) != R"({"a":1})")
        std::abort();
    return 0;
}
