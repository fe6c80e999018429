#pragma once

#include "platform/errors.h"
#include "platform/json.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace brismal {

namespace store_codes {
// A strict read found a value that is not a JSON object.
inline constexpr std::string_view invalidRecord = "invalid_secure_record";
// The store file opened but held no JSON object; it has been moved aside.
inline constexpr std::string_view invalidStore = "invalid_secure_store";
// A stored pairing presentation of another version, without a text code, or of another prefix.
inline constexpr std::string_view invalidPairingPresentation = "invalid_pairing_presentation";
} // namespace store_codes

// A stored record or the store file has the wrong format. Carries its code only, never a value.
class SecureStoreFormatError : public platform::CodedError {
public:
    explicit SecureStoreFormatError(std::string_view code)
        : platform::CodedError(std::string(code)) {}
};

// The environment variable that names the store's folder instead of the default one.
inline constexpr const char* secureStoreFolderVariable = "PELVARO_SECURE_STORE_DIR";

struct CredentialStoreOptions {
    // Empty: the folder named by PELVARO_SECURE_STORE_DIR, else defaultSecureStoreFolder().
    QString folder;
    QString fileName = QStringLiteral("secure_store.bin");
};

// How a read treats a value that is not a JSON object.
enum class RecordCheck {
    // The entry is deleted and the read gives none.
    forgiving,
    // The read fails with SecureStoreFormatError "invalid_secure_record"; the entry stays.
    strict,
};

// The program's one way into its secure key-value store: one file holding a JSON object of text
// values, encrypted as a whole for the current user (platform/data_protection.h). Every change
// reads the whole file and writes it again; these cycles run one at a time per file, across all
// CredentialStore objects, so that writes to different keys issued at once are all kept.
// Store objects hold no state but the path: make one wherever it is needed.
//
// Reading the file: only a missing file is an empty store; a file that cannot be read fails the
// operation with platform::FileSystemError and stays as it is, and so does one whose key cannot
// be had (platform::DataProtectionError, not badData()). A file whose bytes do not open under the
// key (platform::DataProtectionError, badData()), are not JSON or hold no object
// (SecureStoreFormatError "invalid_secure_store") is moved aside in its folder
// (secure_store_file.h), the log naming the new file, and that operation fails; later ones find
// an empty store. Entries whose value is not
// text are dropped. Writing replaces the file atomically and fails with platform::FileSystemError
// or platform::DataProtectionError. The work runs on a worker thread; values are never logged.
class CredentialStore {
public:
    // Throws platform::FileSystemError when no folder is given or named and this user has no
    // default one.
    explicit CredentialStore(CredentialStoreOptions options = {});

    // Stores `value` as its JSON text under `key`.
    QCoro::Task<void> write(std::string key, const platform::json::object& value) const;

    // The object stored under `key`; none when there is no entry, or when a forgiving read
    // found a value that is not an object (the entry is then deleted).
    QCoro::Task<std::optional<platform::json::object>>
    read(std::string key, RecordCheck check = RecordCheck::forgiving) const;

    // Removes `key`; the file is rewritten only when the entry existed.
    QCoro::Task<void> remove(std::string key) const;

    // The store file (its folder resolved when the store was made).
    const QString& filePath() const { return m_path; }

private:
    QString m_path;
};

} // namespace brismal
