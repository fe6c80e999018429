#include "brismal/runtime/secure_store.h"

#include "brismal/runtime/secure_store_entries.h"
#include "brismal/runtime/secure_store_file.h"
#include "platform/async/serial_chain.h"
#include "platform/async/worker.h"

#include <QDir>

#include <set>

namespace brismal {

namespace json = platform::json;

namespace {

// Shared by every CredentialStore, so that stores made in different places for one file still
// take turns with its read-modify-write cycles.
platform::KeyedLanes<QString>& storeLanes() {
    static platform::KeyedLanes<QString> lanes;
    return lanes;
}

// The files whose first cycle in this process has been queued; that cycle clears what cut-off
// writes left, passing by those in flight in other processes.
std::set<QString>& visitedFiles() {
    static std::set<QString> files;
    return files;
}

// Runs `work` on a worker thread once every earlier cycle on the same file has finished.
template <typename Work>
auto inTurn(const QString& path, Work work) -> QCoro::Task<std::invoke_result_t<Work>> {
    const bool first = visitedFiles().insert(path).second;
    auto action = [path, first, work = std::move(work)]() mutable {
        return platform::runOnWorker([path, first, work = std::move(work)]() mutable {
            if (first)
                removeSecureStoreLeftovers(path);
            return work();
        });
    };
    return storeLanes().run(path, std::move(action));
}

QString resolveFolder(const CredentialStoreOptions& options) {
    if (!options.folder.isEmpty())
        return options.folder;
    const QString named = qEnvironmentVariable(secureStoreFolderVariable);
    if (!named.isEmpty())
        return named;
    return defaultSecureStoreFolder();
}

} // namespace

CredentialStore::CredentialStore(CredentialStoreOptions options)
    : m_path(QDir::cleanPath(QDir(resolveFolder(options)).absoluteFilePath(options.fileName))) {}

QCoro::Task<void> CredentialStore::write(std::string key, const json::object& value) const {
    return inTurn(m_path, [path = m_path, key = std::move(key), text = platform::dumpJson(value)] {
        writeSecureStoreEntry(path, key, text);
    });
}

QCoro::Task<std::optional<json::object>> CredentialStore::read(std::string key,
                                                               RecordCheck check) const {
    return inTurn(m_path, [path = m_path, key = std::move(key), check] {
        return readSecureStoreEntry(path, key, check);
    });
}

QCoro::Task<void> CredentialStore::remove(std::string key) const {
    return inTurn(m_path,
                  [path = m_path, key = std::move(key)] { removeSecureStoreEntry(path, key); });
}

} // namespace brismal
