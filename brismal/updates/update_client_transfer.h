#pragma once

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "platform/http_answer.h"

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

// How a transfer's answer is read: platform::HttpAnswerReader with the head held to
// `maxHeadBytes` and the body to `maxBody`.
platform::HttpAnswerRules updateAnswerRules(qint64 maxBody);

// How many bytes a transfer may read from its connection next: while its head is unfinished, no
// more than the reader takes before it refuses the head; then a piece, while less than a piece of
// the body waits to be taken; none once the answer has ended.
qint64 updateReadRoom(const platform::HttpAnswerReader& reader, qint64 pieceBytes);

// One HTTP/1.1 GET (no proxy, no redirects, no decompression), read piece by piece through
// platform::HttpAnswerReader: no more than about two pieces of the body are ever held, and the
// body flows only as fast as it is taken. The answer's head is held to `maxHeadBytes`, its body
// to `maxBody` (past it the body ends early and `overLimit` says so). An https address is TLS
// with the certificate and host name checked; plain http is only for `plainAllowed` and a
// loopback IP address (the acceptance service), any other is refused with UpdateWebError "Plain
// http refused" before connecting. Every wait has a limit; a time-out, a head too large, an
// answer cut short of its length or last chunk, and a connection or TLS failure abort the
// exchange and fail with UpdateWebError. Belongs to the coroutine that made it.
class UpdateTransfer {
public:
    static constexpr qsizetype maxHeadBytes = platform::HttpAnswerRules::defaultMaxHeadBytes;

    struct Settings {
        QSslConfiguration tls;
        platform::Milliseconds connectTimeout;
        qint64 pieceBytes = 0;
        qint64 maxBody = 0;
        bool plainAllowed = false;
    };

    // `headers` go after Host, before "Accept-Encoding: identity" and "Connection: close".
    UpdateTransfer(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                   const Settings& settings);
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
    // The body went past `maxBody`: once nextPiece gave none, what it gave was not all of it.
    bool overLimit() const { return m_reader.overLimit(); }

private:
    void send();
    void pull();
    bool read(QByteArrayView bytes);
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
    platform::HttpAnswerReader m_reader;
    bool m_peerClosed = false;
};

} // namespace brismal
