#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tolvane::extensions::images {

// A connection that failed, timed out or spoke no HTTP/1.1.
class HttpsExchangeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsRequest {
    // Where the connection goes: an IP address (a connection pinned to an address checked
    // beforehand) or a host name.
    QString connectTo;
    quint16 port = 443;
    // The name the certificate must carry, also sent as the server name.
    QString peerName;
    QByteArray method = "GET";
    // The path and query.
    QByteArray target = "/";
    // Sent as they are, after Host; nothing else is added.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // None trusts the system's CAs; certificate and host-name checks are never turned off.
    std::optional<QSslConfiguration> tls;
    // The most body bytes kept; past them the exchange stops with `overLimit`.
    qint64 maxBody = 0;
    // Asked once the head arrived: whether to read the body at all.
    std::function<bool(int status, std::optional<qint64> declaredLength)> wantsBody;
    std::chrono::milliseconds connectTimeout{15000};
    // Connect, send and the whole answer.
    std::chrono::milliseconds timeout{15000};
};

struct HttpsResponse {
    int status = 0;
    std::optional<qint64> declaredLength;
    QByteArray body;
    // More than `maxBody` bytes of body arrived.
    bool overLimit = false;
};

// One HTTP/1.1 exchange over TLS with no proxy, no redirects and no decompression; the socket is
// destroyed as soon as it ends, fails or times out. The answer ends at its head for 204, 304 and
// a HEAD request, else at its declared length (bytes past it are dropped), its last chunk or the
// connection's end; a chunk larger than the room left below `maxBody` ends it with `overLimit`.
// Fails with HttpsExchangeError.
QCoro::Task<HttpsResponse> httpsExchange(HttpsRequest request);

} // namespace tolvane::extensions::images
