#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::codex {

// The local pipe Codex clients share, one connection of it. On Windows the named pipe
// `\\.\pipe\codex-ipc`; elsewhere a Unix-domain socket at a path of the settings.
class ActivityPipe {
public:
    struct Handlers {
        // A chunk of bytes the server sent, at most `ActivityPipeOptions::readChunkBytes` long.
        std::function<void(QByteArray)> onBytes;
        // The pipe closed or failed (a failed read or write); called once, never after close.
        std::function<void()> onClosed;
    };

    virtual ~ActivityPipe() = default;

    // Queues `bytes` for the server; never blocks. A failed write is reported as onClosed.
    virtual void write(QByteArray bytes) = 0;
    // Lets go of the pipe. No handler runs afterwards, even one whose event was already due.
    virtual void close() = 0;
};

struct ActivityPipeOptions {
    std::size_t readChunkBytes = 65'536;
};

enum class ActivityPipeOpenStatus {
    opened,
    // No server, or one that refused the connection (busy, gone).
    unavailable,
    // A server is there but runs as another user; it is not spoken to.
    foreignServer,
};

struct ActivityPipeOpening {
    ActivityPipeOpenStatus status = ActivityPipeOpenStatus::unavailable;
    std::unique_ptr<ActivityPipe> pipe; // set when opened
};

// Connects to the pipe at `path` and checks that its server runs as the current user before any
// byte of it is read. Handlers run on the calling thread's event loop, never inside this call.
ActivityPipeOpening openActivityPipe(const std::string& path, ActivityPipe::Handlers handlers,
                                     const ActivityPipeOptions& options = {});

// Where the pipe is on this system when the settings name no other place.
std::string defaultActivityPipePath();

} // namespace tolvane::codex
