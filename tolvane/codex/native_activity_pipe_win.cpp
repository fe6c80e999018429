#include "tolvane/codex/native_activity_pipe.h"

#include "platform/async/event_loop.h"

#include <QMetaObject>
#include <QObject>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::codex {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(25);

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::vector<BYTE> tokenUser(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

std::vector<BYTE> processUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    UniqueHandle owned(token);
    return tokenUser(token);
}

// Only a server of our own user may feed the activity rows: anyone else who creates the pipe
// first would otherwise speak for every Codex client of this desktop.
bool serverIsOurs(HANDLE pipe) {
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverPid) || serverPid == 0)
        return false;
    UniqueHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
    if (!server)
        return false;
    const auto theirs = processUser(server.get());
    const auto ours = processUser(GetCurrentProcess());
    if (theirs.empty() || ours.empty())
        return false;
    const auto* theirSid = reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid;
    const auto* ourSid = reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid;
    return EqualSid(const_cast<PSID>(theirSid), const_cast<PSID>(ourSid)) != FALSE;
}

// The pipe is polled from a thread of its own, so that no blocking call reaches the event loop;
// what it reads is handed to the loop through `anchor`, which lives as long as the loop's thread.
class WindowsActivityPipe final : public ActivityPipe {
public:
    WindowsActivityPipe(UniqueHandle pipe, Handlers handlers, const ActivityPipeOptions& options)
        : m_shared(std::make_shared<Shared>()) {
        m_shared->handlers = std::move(handlers);
        auto shared = m_shared;
        QObject* anchor = platform::loopAnchor();
        const std::size_t chunkBytes = options.readChunkBytes == 0 ? 1 : options.readChunkBytes;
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
                outgoing.swap(shared->outbox);
            }
            if (!outgoing.isEmpty()) {
                DWORD written = 0;
                if (!WriteFile(pipe.get(), outgoing.constData(), DWORD(outgoing.size()), &written,
                               nullptr) ||
                    written != DWORD(outgoing.size()))
                    return deliver(shared, anchor, {}, true);
            }
            DWORD available = 0;
            if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr))
                return deliver(shared, anchor, {}, true);
            if (available == 0) {
                std::this_thread::sleep_for(pollInterval);
                continue;
            }
            DWORD read = 0;
            const DWORD wanted = DWORD(std::min<std::size_t>(available, buffer.size()));
            if (!ReadFile(pipe.get(), buffer.data(), wanted, &read, nullptr) || read == 0)
                return deliver(shared, anchor, {}, true);
            deliver(shared, anchor, QByteArray(buffer.data(), qsizetype(read)), false);
        }
    }

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace

ActivityPipeOpening openActivityPipe(const std::string& path, ActivityPipe::Handlers handlers,
                                     const ActivityPipeOptions& options) {
    const auto wide = QString::fromStdString(path).toStdWString();
    // Identification only: a server may learn who we are but never act as us.
    UniqueHandle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
    if (pipe.get() == INVALID_HANDLE_VALUE) {
        pipe.release();
        return {};
    }
    if (!serverIsOurs(pipe.get()))
        return {.status = ActivityPipeOpenStatus::foreignServer, .pipe = nullptr};
    return {.status = ActivityPipeOpenStatus::opened,
            .pipe = std::make_unique<WindowsActivityPipe>(std::move(pipe), std::move(handlers),
                                                          options)};
}

std::string defaultActivityPipePath() {
    return R"(\\.\pipe\codex-ipc)";
}

} // namespace tolvane::codex
