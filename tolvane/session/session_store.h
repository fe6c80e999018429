#pragma once

#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "platform/errors.h"
#include "platform/file_lock.h"
#include "platform/json.h"
#include "tolvane/session/session_store_maps.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::session {

// The store was used in a state that does not allow it: session_store_closed,
// session_store_not_open.
class SessionStoreStateError : public platform::CodedError {
    using platform::CodedError::CodedError;
};

// The data folder or its file cannot be used: runtime_home_in_use, session_store_too_large,
// session_store_invalid.
class SessionStoreFormatError : public platform::CodedError {
    using platform::CodedError::CodedError;
};

// A member of sessions.json that must be a list is something else. Carries no code.
class SessionStoreTypeError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace store_codes {
inline constexpr std::string_view closed = "session_store_closed";
inline constexpr std::string_view notOpen = "session_store_not_open";
inline constexpr std::string_view homeInUse = "runtime_home_in_use";
inline constexpr std::string_view tooLarge = "session_store_too_large";
inline constexpr std::string_view invalid = "session_store_invalid";
} // namespace store_codes

struct SessionStoreOptions {
    // The longest sessions.json that is read, and so the longest that is written.
    std::int64_t maxFileBytes = 16'777'216;
    // The deepest nesting of arrays and objects that is read, and so the deepest written; the
    // file's own object counts as one.
    std::size_t maxDepth = 64;
    // Writes one snapshot: `text` to the pending path, flushed, then renamed over the final
    // path. Runs on a worker thread, one at a time; a failure is thrown. Empty: the real writer
    // (writeSessionFile). Tests wrap it to inject failures.
    std::function<void(const QString& pendingPath, const QString& finalPath,
                       const std::string& text)>
        writer;
};

// The persistent state of the session service: sessions.json in the data folder, guarded by an
// exclusive lock on runtime.lock. The maps are the live state: the service reads and changes
// them in place and then calls `save`, which writes a snapshot of all of them. They are never
// replaced, so references to them stay valid for the store's life.
//
// Runs on the loop thread. The owner awaits `close` before destroying the store.
class SessionStore {
public:
    using Record = platform::json::object;

    explicit SessionStore(QString dataFolder, SessionStoreOptions options = {});
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Takes the lock and reads sessions.json; a missing file loads an empty state. Shared while
    // it runs; done at once once loaded. Fails with SessionStoreStateError session_store_closed
    // after close; SessionStoreFormatError runtime_home_in_use when another holder (in this
    // process or another) has the lock, session_store_too_large above maxFileBytes,
    // session_store_invalid when the value is not an object with version 1;
    // platform::JsonParseError for text that is not JSON; SessionStoreTypeError when agents,
    // projects, resolvedQuestions or pendingAsyncQuestions is neither absent, null nor a list;
    // platform::FileSystemError when the folder or a file cannot be used. After a failure the
    // maps are empty, the lock is released and `load` may be tried again.
    platform::Future<void> load();

    // Encodes a snapshot of every map now and queues its write after the writes before it; done
    // when this write is. A failure reaches this caller only: later saves still run.
    // SessionStoreStateError session_store_not_open before a load or after close (nothing
    // written); SessionStoreFormatError session_store_too_large or session_store_invalid when the
    // snapshot would be a file that `load` refuses (nothing written, the file keeps its content);
    // platform::FileSystemError when the write fails (the file keeps its previous content).
    // Never throws itself: every failure comes through the future.
    platform::Future<void> save();

    // Marks the store closed, waits for a load in flight and every save queued so far, and
    // releases the lock. Memoised. Fails only when unlocking fails (platform::FileSystemError);
    // the lock file is closed all the same. The maps keep their content.
    platform::Future<void> close();

    bool isLoaded() const noexcept { return m_loaded; }
    bool isClosed() const noexcept { return m_closed; }
    const QString& dataFolder() const noexcept { return m_dataFolder; }
    QString filePath() const;
    QString pendingFilePath() const;
    QString lockFilePath() const;

    // Agent id → agent record, in insertion order.
    OrderedMap<Record>& agents() noexcept { return m_agents; }
    const OrderedMap<Record>& agents() const noexcept { return m_agents; }
    // Project id → project record, in insertion order.
    OrderedMap<Record>& projects() noexcept { return m_projects; }
    const OrderedMap<Record>& projects() const noexcept { return m_projects; }
    // Creation key (client id ":" idempotency key) → agent id.
    OrderedMap<std::string>& creations() noexcept { return m_creations; }
    const OrderedMap<std::string>& creations() const noexcept { return m_creations; }
    // Agent id ":" message id → receipt {status, messageId, turnId}.
    OrderedMap<Record>& receipts() noexcept { return m_receipts; }
    const OrderedMap<Record>& receipts() const noexcept { return m_receipts; }
    // Fork key ("fork:" client id ":" idempotency key) → fork record.
    OrderedMap<Record>& forks() noexcept { return m_forks; }
    const OrderedMap<Record>& forks() const noexcept { return m_forks; }
    // Agent id ":" request id of asynchronous questions answered or dismissed.
    OrderedSet& resolvedQuestions() noexcept { return m_resolvedQuestions; }
    const OrderedSet& resolvedQuestions() const noexcept { return m_resolvedQuestions; }
    // Agent id ":" request id of asynchronous questions raised and not yet resolved.
    OrderedSet& pendingAsyncQuestions() noexcept { return m_pendingAsyncQuestions; }
    const OrderedSet& pendingAsyncQuestions() const noexcept { return m_pendingAsyncQuestions; }
    // Agent id → absolute path of the legacy folder it was imported from.
    OrderedMap<std::string>& legacyOrigins() noexcept { return m_legacyOrigins; }
    const OrderedMap<std::string>& legacyOrigins() const noexcept { return m_legacyOrigins; }

    // The JSON text that `save` would write now. Throws what `save` would fail with for a
    // snapshot that `load` refuses.
    std::string encode() const;

private:
    QCoro::Task<> runLoad();
    QCoro::Task<> runClose();
    void populate(platform::json::value& document);
    void clearState() noexcept;
    void releaseOwnership();

    QString m_dataFolder;
    SessionStoreOptions m_options;
    OrderedMap<Record> m_agents;
    OrderedMap<Record> m_projects;
    OrderedMap<std::string> m_creations;
    OrderedMap<Record> m_receipts;
    OrderedMap<Record> m_forks;
    OrderedSet m_resolvedQuestions;
    OrderedSet m_pendingAsyncQuestions;
    OrderedMap<std::string> m_legacyOrigins;
    platform::SerialChain m_writes;
    platform::SharedOperation<void> m_loadInFlight;
    platform::Memo<void> m_close;
    // The size of the last snapshot, so the next one is written into one allocation.
    mutable std::size_t m_encodedSizeHint = 0;
    bool m_loaded = false;
    bool m_closed = false;
    std::unique_ptr<platform::FileLock> m_lock;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::session
