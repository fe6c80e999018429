#pragma once

#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/errors.h"
#include "platform/file_lock.h"
#include "platform/json.h"
#include "tolvane/session/session_store_maps.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A save that `load` would refuse to read back: session_store_too_large or
// session_store_invalid. Nothing was written, and the maps were set back to the last snapshot
// that was accepted, so memory and the file agree again.
class SessionStoreRefusedError : public SessionStoreFormatError {
    using SessionStoreFormatError::SessionStoreFormatError;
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
    // Settled (accepted) message receipts are pruned at each save, agent by agent, newest
    // first by the order they were first sent in. A phone re-sends a message only when it lost
    // the answer, so the latest few of each agent are kept whatever their age; a phone that was
    // away with a queue of messages re-sends within a day, so those younger than that are kept
    // too, up to a cap that keeps one busy agent from filling the file. Receipts still "sending"
    // or "unknown", and the answers of questions still pending, are never pruned.
    std::size_t receiptsKeptPerAgent = 16;
    std::chrono::milliseconds receiptRetention = std::chrono::hours(24);
    std::size_t maxReceiptsPerAgent = 256;
    // The time receipt ages are measured against. Empty: the system clock.
    std::function<QDateTime()> clock;
    // The wait before a failed write of the newest snapshot is tried again, until one holds; the
    // close writes a last time. The file must not keep, across a restart, a change that memory
    // no longer holds (an undone one) or lack one it does.
    std::chrono::milliseconds rewriteDelay = std::chrono::seconds(2);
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

    // Prunes settled receipts, encodes a snapshot of every map now and queues its write after
    // the writes before it; done when this write is. A failure reaches this caller only: later
    // saves still run. SessionStoreStateError session_store_not_open before a load or after
    // close (nothing written); SessionStoreRefusedError session_store_too_large or
    // session_store_invalid when the snapshot would be a file that `load` refuses: nothing is
    // written and, before save returns, every map is set back to the last accepted snapshot
    // (the loaded file, or the last save that was not refused), keeping only the agents' live
    // status, activeTurn and pendingPermissions; platform::FileSystemError when the write fails
    // (the file keeps its previous content). Never throws itself: every failure comes through
    // the future.
    platform::Future<void> save();

    // Told, inside a refused save, the agents whose records the set-back changed.
    using RestoreListener = std::function<void(const std::vector<std::string>& agentIds)>;
    void setRestoreListener(RestoreListener listener) { m_restoreListener = std::move(listener); }

    // Marks the store closed, waits for a load in flight and every save queued so far, writes
    // once more when the newest snapshot's write failed, and releases the lock. Memoised. Fails
    // only when unlocking fails (platform::FileSystemError); the lock file is closed all the same.
    // The maps keep their content.
    platform::Future<void> close();

    bool isLoaded() const noexcept { return m_loaded; }
    bool isClosed() const noexcept { return m_closed; }
    const QString& dataFolder() const noexcept { return m_dataFolder; }
    QString filePath() const;
    QString pendingFilePath() const;
    QString lockFilePath() const;

    // Agent id → agent record, in insertion order.
    OrderedMap<Record>& agents() noexcept { return m_state.agents; }
    const OrderedMap<Record>& agents() const noexcept { return m_state.agents; }
    // Project id → project record, in insertion order.
    OrderedMap<Record>& projects() noexcept { return m_state.projects; }
    const OrderedMap<Record>& projects() const noexcept { return m_state.projects; }
    // Creation key (client id ":" idempotency key) → agent id.
    OrderedMap<std::string>& creations() noexcept { return m_state.creations; }
    const OrderedMap<std::string>& creations() const noexcept { return m_state.creations; }
    // Agent id ":" message id → receipt {status, messageId, turnId}.
    OrderedMap<Record>& receipts() noexcept { return m_state.receipts; }
    const OrderedMap<Record>& receipts() const noexcept { return m_state.receipts; }
    // Fork key ("fork:" client id ":" idempotency key) → fork record.
    OrderedMap<Record>& forks() noexcept { return m_state.forks; }
    const OrderedMap<Record>& forks() const noexcept { return m_state.forks; }
    // Agent id ":" request id of asynchronous questions answered or dismissed.
    OrderedSet& resolvedQuestions() noexcept { return m_state.resolvedQuestions; }
    const OrderedSet& resolvedQuestions() const noexcept { return m_state.resolvedQuestions; }
    // Agent id ":" request id of asynchronous questions raised and not yet resolved.
    OrderedSet& pendingAsyncQuestions() noexcept { return m_state.pendingAsyncQuestions; }
    const OrderedSet& pendingAsyncQuestions() const noexcept {
        return m_state.pendingAsyncQuestions;
    }
    // Agent id → absolute path of the legacy folder it was imported from.
    OrderedMap<std::string>& legacyOrigins() noexcept { return m_state.legacyOrigins; }
    const OrderedMap<std::string>& legacyOrigins() const noexcept { return m_state.legacyOrigins; }

    // The JSON text that `save` would write now. Throws what `save` would fail with for a
    // snapshot that `load` refuses.
    std::string encode() const;

private:
    struct State {
        OrderedMap<Record> agents;
        OrderedMap<Record> projects;
        OrderedMap<std::string> creations;
        OrderedMap<Record> receipts;
        OrderedMap<Record> forks;
        OrderedSet resolvedQuestions;
        OrderedSet pendingAsyncQuestions;
        OrderedMap<std::string> legacyOrigins;
    };

    QCoro::Task<> runLoad();
    QCoro::Task<> runClose();
    // Encodes the state now and queues its write: `save` without its check of the store's state.
    platform::Future<void> queueSnapshot();
    QCoro::Task<> settleWrite(std::uint64_t snapshot, QCoro::Task<> write);
    // Writes the newest state again, once the wait after a failed write has passed.
    void rewrite();
    void populate(platform::json::value& document, State& into) const;
    void clearState() noexcept;
    void releaseOwnership();
    void pruneReceipts();
    void restoreAccepted();

    QString m_dataFolder;
    SessionStoreOptions m_options;
    State m_state;
    // The text of the last snapshot accepted: the file as loaded, then each save not refused.
    // None while the state is the empty one of a missing file.
    std::shared_ptr<const std::string> m_accepted;
    RestoreListener m_restoreListener;
    platform::SerialChain m_writes;
    platform::SharedOperation<void> m_loadInFlight;
    platform::Memo<void> m_close;
    // The size of the last snapshot, so the next one is written into one allocation.
    mutable std::size_t m_encodedSizeHint = 0;
    bool m_loaded = false;
    bool m_closed = false;
    // Snapshots queued so far; whether the newest one's write failed, so that the file lags
    // memory; the wait before the next try, while one is armed.
    std::uint64_t m_snapshots = 0;
    bool m_behind = false;
    std::unique_ptr<platform::OneShotTimer> m_rewrite;
    std::unique_ptr<platform::FileLock> m_lock;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::session
