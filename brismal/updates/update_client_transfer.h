#pragma once

#include "platform/async/completion.h"
#include "platform/async/timing.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

class QSslSocket;

namespace brismal {

struct TransferHead {
    int status = 0;
    std::optional<qint64> contentLength = std::nullopt;
};

// One HTTP/1.1 GET over TLS (no proxy, no redirects, no decompression), read piece by piece:
// no more than about two pieces of the body are ever held, and the body flows only as fast as it
// is taken. The answer's head is held to `maxHeadBytes`. Every wait has a limit; a time-out, a
// head too large, an answer cut short of its length or last chunk, and a connection or TLS
// failure abort the exchange and fail with UpdateWebError. Belongs to the coroutine that made it.
class UpdateTransfer {
public:
    static constexpr qsizetype maxHeadBytes = 65'536;

    // `headers` go after Host, before "Accept-Encoding: identity" and "Connection: close".
    UpdateTransfer(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                   const QSslConfiguration& tls, platform::Milliseconds connectTimeout,
                   qint64 pieceBytes);
    ~UpdateTransfer();
    UpdateTransfer(const UpdateTransfer&) = delete;
    UpdateTransfer& operator=(const UpdateTransfer&) = delete;

    // The status and content length, within `limit` of the request.
    QCoro::Task<TransferHead> head(platform::Milliseconds limit);
    // The next bytes of the body (at most a piece), none once it has ended; `limit` bounds the
    // wait for them.
    QCoro::Task<std::optional<QByteArray>> nextPiece(platform::Milliseconds limit);
    // Ends the exchange at once; a wait in progress fails.
    void abort();

private:
    void send();
    void pull();
    bool parseHead();
    bool parseBody();
    void closedByPeer();
    void failWith(const std::string& text);
    [[noreturn]] void fail(const std::string& text);
    void drop();
    platform::Future<void> changes() const { return m_change.future(); }
    void changed();

    QByteArray m_request;
    qint64 m_pieceBytes;
    std::unique_ptr<QSslSocket> m_socket;
    std::unique_ptr<platform::OneShotTimer> m_connectTimer;
    platform::Stopwatch m_since;
    platform::Completion<void> m_change;
    std::optional<std::string> m_failure;
    // Bytes read and not yet parsed, and the body's bytes not yet taken.
    QByteArray m_raw;
    QByteArray m_body;
    std::optional<TransferHead> m_head;
    bool m_chunked = false;
    // Of the chunk being read, with its closing line break.
    qint64 m_chunkLeft = 0;
    qint64 m_received = 0;
    bool m_ended = false;
    bool m_peerClosed = false;
};

} // namespace brismal
