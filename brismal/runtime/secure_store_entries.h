#pragma once

#include "brismal/runtime/secure_store.h"
#include "platform/json.h"

#include <QString>

#include <optional>
#include <string>

namespace brismal {

// The blocking steps of CredentialStore's cycles on the store file at `path`, failing as that
// class describes (an unusable file is moved aside first).

// The entries of the store file, every value a text. Only a missing file is an empty store: a
// file that could not be read must fail the operation, or the next write would replace it.
platform::json::object loadSecureStoreEntries(const QString& path);

// Stores the JSON text `text` under `key`.
void writeSecureStoreEntry(const QString& path, const std::string& key, const std::string& text);

// Removes `key`, rewriting the file only when the entry existed.
void removeSecureStoreEntry(const QString& path, const std::string& key);

// Removes, and logs, the temporary files that writes of the store file cut off by a kill or a
// crash left beside it; those of writes in flight, here or in another process, stay.
void removeSecureStoreLeftovers(const QString& path);

// The object stored under `key`, as CredentialStore::read gives it.
std::optional<platform::json::object>
readSecureStoreEntry(const QString& path, const std::string& key, RecordCheck check);

} // namespace brismal
