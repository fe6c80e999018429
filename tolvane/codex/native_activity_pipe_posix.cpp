/*
 * Connects to a Unix-domain stream socket, checks the peer's uid and wraps the descriptor in a
 * pipe driven by two Qt socket notifiers. The read notifier passes chunks to onBytes, while
 * write() only queues bytes that the write notifier sends when the socket has room. Both work on a
 * shared State that can outlive the pipe object while a handler runs. Every ending goes through
 * shut(), which closes the descriptor once and marks it with -1.
 */
#include "tolvane/codex/native_activity_pipe.h"

#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::codex {

namespace {

// Only a server of our own user may feed the activity rows: anyone else who creates the socket
// first would otherwise speak for every Codex client of this desktop.
bool serverIsOurs(int fd) {
    // SO_PEERCRED is answered by the kernel, not by the peer. A failed query or an unexpected size
    // counts as foreign.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials))
        return false;
    return credentials.uid == ::geteuid();
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps room for the terminating zero, which the zeroed address supplies. With Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused rather than cut to another path.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A local stream socket connects at once or not at all; a full backlog (EAGAIN) counts as
    // a busy pipe.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class PosixActivityPipe final : public ActivityPipe {
public:
    PosixActivityPipe(int fd, Handlers handlers, const ActivityPipeOptions& options)
        : m_state(std::make_shared<State>()) {
        m_state->fd = fd;
        m_state->handlers = std::move(handlers);
        // At least one byte, because a recv of length zero returns 0 and readable() would take
        // that for a closed connection.
        m_state->chunkBytes = options.readChunkBytes == 0 ? 1 : options.readChunkBytes;
        m_state->reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        m_state->writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // A socket with room is writable nearly all the time, so an enabled notifier with nothing
        // queued would keep waking the loop.
        m_state->writer->setEnabled(false);
        // The state owns the notifiers and they own these lambdas; a strong pointer here would
        // form a cycle that keeps the state alive. The lock holds it for the length of one call.
        std::weak_ptr<State> weak = m_state;
        QObject::connect(m_state->reader.get(), &QSocketNotifier::activated, [weak] {
            if (auto state = weak.lock())
                state->readable();
        });
        QObject::connect(m_state->writer.get(), &QSocketNotifier::activated, [weak] {
            if (auto state = weak.lock())
                state->writable();
        });
    }

    ~PosixActivityPipe() override { close(); }

    void write(QByteArray bytes) override {
        if (m_state->fd < 0)
            return;
        // Appended behind whatever is still unsent, so frames leave in the order written, even
        // when one goes out in pieces.
        m_state->pending.append(bytes);
        m_state->writer->setEnabled(true);
    }

    void close() override { m_state->shut(); }

private:
    struct State {
        int fd = -1;
        Handlers handlers;
        std::size_t chunkBytes = 0;
        std::unique_ptr<QSocketNotifier> reader;
        std::unique_ptr<QSocketNotifier> writer;
        QByteArray pending;

        // The handler that runs may destroy the pipe; whoever called holds this state alive.
        void readable() {
            QByteArray chunk(qsizetype(chunkBytes), Qt::Uninitialized);
            const auto count = ::recv(fd, chunk.data(), chunkBytes, 0);
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            // Zero means the server ended the stream, a negative count a real error; both end the
            // pipe.
            if (count <= 0)
                return lost();
            chunk.truncate(qsizetype(count));
            // A copy: the handler may close the pipe, which drops the handlers it runs from.
            const auto onBytes = handlers.onBytes;
            onBytes(std::move(chunk));
        }

        void writable() {
            while (!pending.isEmpty()) {
                const auto count =
                    ::send(fd, pending.constData(), std::size_t(pending.size()), MSG_NOSIGNAL);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (count <= 0)
                    return lost();
                // A send may take only part: of 100 queued bytes with 60 accepted, 40 remain for
                // the next round.
                pending.remove(0, qsizetype(count));
            }
            writer->setEnabled(false);
        }

        void lost() {
            // Moved out first, since shut() empties the handlers. Calling it last lets the handler
            // destroy the pipe, and with the handlers gone it cannot run twice.
            auto onClosed = std::move(handlers.onClosed);
            shut();
            if (onClosed)
                onClosed();
        }

        void shut() {
            if (fd < 0)
                return;
            handlers = {};
            pending.clear();
            // A notifier may be the one whose signal runs now; it goes once the loop is back.
            for (auto* notifier : {reader.release(), writer.release()}) {
                // Disabled before the descriptor is closed, as the system may give the same number
                // to the next file opened.
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
            ::close(fd);
            fd = -1;
        }
    };

    std::shared_ptr<State> m_state;
};

} // namespace

ActivityPipeOpening openActivityPipe(const std::string& path, ActivityPipe::Handlers handlers,
                                     const ActivityPipeOptions& options) {
    const int fd = connectTo(path);
    if (fd < 0)
        return {};
    if (!serverIsOurs(fd)) {
        ::close(fd);
        return {.status = ActivityPipeOpenStatus::foreignServer, .pipe = nullptr};
    }
    // The descriptor now belongs to the pipe, which closes it at the latest in its destructor.
    return {.status = ActivityPipeOpenStatus::opened,
            .pipe = std::make_unique<PosixActivityPipe>(fd, std::move(handlers), options)};
}

std::string defaultActivityPipePath() {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Falls back to the temporary folder when the system names no runtime folder.
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("codex-ipc")).toStdString();
}

} // namespace tolvane::codex
