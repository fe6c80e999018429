/*
 * Connects to a named pipe and carries bytes both ways between it and the event loop. Once the
 * pipe is open, a detached thread owns its handle and alternates between sending what `write` has
 * queued and reading what has arrived. The two sides meet in one shared block: the outbox and the
 * stop flag are used under its mutex, the open flag and the handlers on the loop's thread without
 * it. Bytes and the closing notice reach the loop as queued calls, so they keep the order in which
 * the thread posted them.
 */
#include "tolvane/codex/native_activity_pipe.h"

#include "platform/async/event_loop.h"
#include "platform/win32/named_pipe_client.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::codex {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(25);

using platform::win32::UniqueHandle;

// The pipe is polled from a thread of its own, so that no blocking call reaches the event loop;
// what it reads is handed to the loop through `anchor`, which lives as long as the loop's thread.
class WindowsActivityPipe final : public ActivityPipe {
public:
    WindowsActivityPipe(UniqueHandle pipe, Handlers handlers, const ActivityPipeOptions& options)
        : m_shared(std::make_shared<Shared>()) {
        m_shared->handlers = std::move(handlers);
        auto shared = m_shared;
        QObject* anchor = platform::loopAnchor();
        // With a chunk of zero every read would ask for zero bytes and waiting data would never
        // drain; one byte is the smallest size that makes progress.
        const std::size_t chunkBytes = options.readChunkBytes == 0 ? 1 : options.readChunkBytes;
        // Captures `shared` and not `this`, because the detached thread may outlive the object.
        // The lambda is mutable so that it can move the handle on into `run`.
        m_thread = std::thread([shared, anchor, chunkBytes, handle = std::move(pipe)]() mutable {
            run(shared, anchor, chunkBytes, std::move(handle));
        });
        m_thread.detach();
    }

    ~WindowsActivityPipe() override { close(); }

    void write(QByteArray bytes) override {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->stopped)
            m_shared->outbox.append(bytes);
    }

    // Does not wait for the thread, which sees `stopped` at the top of its next round and returns,
    // releasing the pipe handle. Unsent bytes are dropped, and `onClosed` is not called for a
    // close from this side.
    void close() override {
        m_shared->open = false; // read on the loop's thread only
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopped = true;
        m_shared->outbox.clear();
    }

private:
    struct Shared {
        std::mutex mutex;
        bool stopped = false; // guarded by mutex
        QByteArray outbox;    // guarded by mutex
        bool open = true;     // the loop's thread only
        Handlers handlers;    // the loop's thread only
    };

    static void deliver(const std::shared_ptr<Shared>& shared, QObject* anchor, QByteArray bytes,
                        bool closed) {
        QMetaObject::invokeMethod(
            anchor,
            [shared, bytes = std::move(bytes), closed] {
                // Calls queued before `close` can still arrive after it; they end here.
                if (!shared->open)
                    return;
                if (closed) {
                    shared->open = false;
                    auto onClosed = std::move(shared->handlers.onClosed);
                    shared->handlers = {};
                    if (onClosed)
                        onClosed();
                    return;
                }
                const auto onBytes = shared->handlers.onBytes;
                onBytes(bytes);
            },
            Qt::QueuedConnection);
    }

    static void run(std::shared_ptr<Shared> shared, QObject* anchor, std::size_t chunkBytes,
                    UniqueHandle pipe) {
        std::vector<char> buffer(chunkBytes);
        for (;;) {
            QByteArray outgoing;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stopped)
                    return;
                // The swap empties the outbox under the lock, so the write below can take its time
                // without holding up `write` on the loop's thread.
                outgoing.swap(shared->outbox);
            }
            if (!outgoing.isEmpty() && !platform::win32::writeAll(pipe.get(), outgoing.constData(),
                                                                  std::size_t(outgoing.size())))
                return deliver(shared, anchor, {}, true);
            const auto available = platform::win32::bytesWaiting(pipe.get());
            if (!available)
                return deliver(shared, anchor, {}, true);
            if (*available == 0) {
                std::this_thread::sleep_for(pollInterval);
                continue;
            }
            // Asks for no more than is already waiting, so the read need not wait for data. With
            // 10000 bytes waiting and a 4096-byte buffer, three rounds read 4096, 4096 and 1808
            // without sleeping in between.
            const auto wanted = DWORD(std::min<std::size_t>(*available, buffer.size()));
            const auto read = platform::win32::readSome(pipe.get(), buffer.data(), wanted);
            if (!read)
                return deliver(shared, anchor, {}, true);
            deliver(shared, anchor, QByteArray(buffer.data(), qsizetype(*read)), false);
        }
    }

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace

ActivityPipeOpening openActivityPipe(const std::string& path, ActivityPipe::Handlers handlers,
                                     const ActivityPipeOptions& options) {
    auto connection =
        platform::win32::openOwnUsersPipe(QString::fromStdString(path).toStdWString());
    switch (connection.status) {
    case platform::win32::PipeOpenStatus::opened:
        return {.status = ActivityPipeOpenStatus::opened,
                .pipe = std::make_unique<WindowsActivityPipe>(std::move(connection.pipe),
                                                              std::move(handlers), options)};
    case platform::win32::PipeOpenStatus::foreignServer:
        return {.status = ActivityPipeOpenStatus::foreignServer, .pipe = nullptr};
    case platform::win32::PipeOpenStatus::unavailable:
        break;
    }
    return {};
}

std::string defaultActivityPipePath() {
    return R"(\\.\pipe\codex-ipc)";
}

} // namespace tolvane::codex
