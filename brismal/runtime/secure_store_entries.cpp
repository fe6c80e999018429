#include "brismal/runtime/secure_store_entries.h"

#include "brismal/runtime/secure_store_file.h"
#include "platform/atomic_file.h"
#include "platform/data_protection.h"
#include "platform/file_system.h"

#include <QLoggingCategory>

#include <sodium.h>

namespace brismal {

namespace json = platform::json;

namespace {

Q_LOGGING_CATEGORY(secureStoreLog, "pelvaro.app.secure_store")

// The store file's plain text holds every secret of the program; it is wiped once used.
struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

// Keeps an unusable store file under a new name, so that whatever it still holds (the identity,
// the paired devices) can be recovered, and later reads find no file: an empty store.
void setAside(const QString& path, const char* why) {
    try {
        const QString aside = moveSecureStoreFileAside(path);
        qCWarning(secureStoreLog).nospace()
            << "the secure store is unusable (" << why << "); moved it to " << aside;
    } catch (const platform::FileSystemError& error) {
        qCWarning(secureStoreLog).nospace() << "the secure store is unusable (" << why
                                            << ") and cannot be moved aside: " << error.what();
    }
}

void saveEntries(const QString& path, const json::object& entries) {
    const WipedText plain{platform::dumpJson(entries)};
    replaceSecureStoreFile(path, platform::protectForCurrentUser(plain.text));
}

} // namespace

json::object loadSecureStoreEntries(const QString& path) {
    const std::optional<std::string> sealed = readSecureStoreFile(path);
    if (!sealed)
        return {};
    WipedText plain;
    try {
        plain.text = platform::unprotectForCurrentUser(*sealed);
    } catch (const platform::DataProtectionError& error) {
        // A key that could not be loaded says nothing of the file: it stays for the next try,
        // which would otherwise start over with a new identity and no paired phones.
        if (error.badData())
            setAside(path, "it cannot be decrypted");
        throw;
    }
    json::value parsed;
    try {
        parsed = platform::parseJson(plain.text);
    } catch (const platform::JsonParseError&) {
        setAside(path, "it is not JSON");
        throw SecureStoreFormatError(store_codes::invalidStore);
    }
    if (!parsed.is_object()) {
        setAside(path, "it holds no object");
        throw SecureStoreFormatError(store_codes::invalidStore);
    }
    json::object entries;
    for (auto& [key, value] : parsed.get_object()) {
        if (value.is_string())
            entries.emplace(key, std::move(value));
    }
    return entries;
}

void writeSecureStoreEntry(const QString& path, const std::string& key, const std::string& text) {
    json::object entries = loadSecureStoreEntries(path);
    platform::setMember(entries, key, json::string(text));
    saveEntries(path, entries);
}

void removeSecureStoreEntry(const QString& path, const std::string& key) {
    json::object entries = loadSecureStoreEntries(path);
    if (entries.erase(key) == 0)
        return;
    saveEntries(path, entries);
}

void removeSecureStoreLeftovers(const QString& path) {
    for (const QString& removed : platform::removeAtomicWriteLeftovers(path))
        qCInfo(secureStoreLog).nospace()
            << "removed " << removed << ", left by a write of the secure store that was cut off";
}

std::optional<json::object> readSecureStoreEntry(const QString& path, const std::string& key,
                                                 RecordCheck check) {
    json::object entries = loadSecureStoreEntries(path);
    const json::value* value = entries.if_contains(key);
    if (!value)
        return std::nullopt;
    try {
        return platform::parseJsonObject(value->get_string());
    } catch (const platform::JsonParseError&) {
    }
    if (check == RecordCheck::strict)
        throw SecureStoreFormatError(store_codes::invalidRecord);
    qCWarning(secureStoreLog) << "deleting a malformed secure record:"
                              << QString::fromStdString(key);
    entries.erase(key);
    saveEntries(path, entries);
    return std::nullopt;
}

} // namespace brismal
