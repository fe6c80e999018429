/*
 * Runs one HTTP GET over a socket of its own and hands the answer to coroutines. The constructor
 * connects, `send` writes the request once the connection is up, and the socket's signals lead to
 * `pull`, which feeds `m_reader`. `head` and then `nextPiece` look at the reader and otherwise
 * sleep until `changed` or a time limit. `pull` stops at a full piece and `nextPiece` starts it
 * again, so a slow caller holds the peer back. Failures meet in `failWith`, which keeps the first
 * text, drops the socket and wakes the waiters.
 */
#include "brismal/updates/update_client_transfer.h"

#include "brismal/updates/update_client.h"
#include "marquell/service_endpoints.h"

#include <QNetworkProxy>
#include <QSslSocket>

#include <algorithm>

namespace brismal {
namespace {

bool isPlain(const QUrl& url) {
    return url.scheme() == u"http";
}

int portOf(const QUrl& url) {
    return url.port(isPlain(url) ? 80 : 443);
}

// Plain http shows the request and the answer to anyone on the way: only the acceptance service
// on this machine may be reached so.
const QUrl& checked(const QUrl& url, bool plainAllowed) {
    // Plain http needs both the flag and a loopback host. With https the flag plays no part, and
    // any other scheme is refused with the same text.
    if (isPlain(url) ? !(plainAllowed && marquell::isLoopbackAddress(url.host()))
                     : url.scheme() != u"https")
        throw UpdateWebError("Plain http refused");
    return url;
}

QByteArray requestHead(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 host comes from QUrl without brackets, which the Host header needs to tell its
    // colons from the port's.
    if (host.contains(':'))
        host = '[' + host + ']';
    // Only an unusual port is named: with https, 8443 gives "host:8443" and 443 gives "host".
    if (portOf(url) != (isPlain(url) ? 80 : 443))
        host += ':' + QByteArray::number(portOf(url));
    QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    // Uncompressed, so that the bytes counted and hashed are the archive's own. One connection
    // serves one request, and the peer's close may mark the body's end.
    return head + "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
}

} // namespace

platform::HttpAnswerRules updateAnswerRules(qint64 maxBody) {
    return {.maxHeadBytes = UpdateTransfer::maxHeadBytes,
            .maxBody = maxBody,
            .headRequest = false,
            .wantsBody = {}};
}

// The room is a whole piece while less than one is held, so the reader can hold nearly two: with
// 256 KiB pieces and 200 KiB held, another 256 KiB may be read. Before the head is complete, its
// own limit caps the read.
qint64 updateReadRoom(const platform::HttpAnswerReader& reader, qint64 pieceBytes) {
    if (reader.done() || reader.bodyHeld() >= pieceBytes)
        return 0;
    if (!reader.head())
        return std::min<qint64>(pieceBytes, reader.headRoom());
    return pieceBytes;
}

UpdateTransfer::UpdateTransfer(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                               const Settings& settings)
    : m_request(requestHead(checked(url, settings.plainAllowed), headers))
    , m_pieceBytes(settings.pieceBytes)
    , m_socket(std::make_unique<QSslSocket>())
    , m_reader(updateAnswerRules(settings.maxBody)) {
    QSslSocket* socket = m_socket.get();
    socket->setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration tls = settings.tls;
    // Set over whatever configuration was given, so that none can turn the certificate check off.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    // What TLS has decrypted waits in the socket up to a piece; past it the peer is held back.
    socket->setReadBufferSize(m_pieceBytes);
    if (isPlain(url))
        QObject::connect(socket, &QSslSocket::connected, socket, [this] { send(); });
    else
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { send(); });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { pull(); });
    QObject::connect(socket, &QSslSocket::disconnected, socket, [this] { closedByPeer(); });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                     [this](QAbstractSocket::SocketError error) {
                         // A reset reads as the peer's close: what arrived decides.
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             closedByPeer();
                         else
                             failWith(m_socket->errorString().toStdString());
                     });
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
                     [this](const QList<QSslError>&) { failWith("Certificate refused"); });
    // Runs until `send`, so for https the TLS handshake counts too.
    m_connectTimer = std::make_unique<platform::OneShotTimer>(
        settings.connectTimeout, [this] { failWith("Connection timed out"); });
    const auto port = static_cast<quint16>(portOf(url));
    if (isPlain(url))
        socket->connectToHost(url.host(), port);
    else
        socket->connectToHostEncrypted(url.host(), port, url.host());
}

UpdateTransfer::~UpdateTransfer() {
    m_connectTimer.reset();
    drop();
}

void UpdateTransfer::changed() {
    m_change.complete();
    m_change = platform::Completion<void>();
}

void UpdateTransfer::send() {
    m_connectTimer.reset();
    m_socket->write(m_request);
}

void UpdateTransfer::drop() {
    if (!m_socket)
        return;
    // Disconnected first: `abort` can emit `disconnected`, which would lead back into
    // `closedByPeer`.
    QObject::disconnect(m_socket.get(), nullptr, nullptr, nullptr);
    m_socket->abort();
    // This may run inside one of the socket's own signals.
    m_socket.release()->deleteLater();
}

void UpdateTransfer::failWith(const std::string& text) {
    if (!m_failure)
        m_failure = text;
    m_connectTimer.reset();
    drop();
    changed();
}

void UpdateTransfer::fail(const std::string& text) {
    failWith(text);
    throw UpdateWebError(*m_failure);
}

void UpdateTransfer::abort() {
    failWith("Transfer aborted");
}

void UpdateTransfer::closedByPeer() {
    // Bytes may still wait in the socket, so the answer is not ended here; `pull` does that once
    // they are read.
    m_peerClosed = true;
    pull();
}

// Reads what the socket holds while there is room, and parses it.
void UpdateTransfer::pull() {
    while (m_socket && !m_failure) {
        const qint64 room = updateReadRoom(m_reader, m_pieceBytes);
        if (room <= 0 || m_socket->bytesAvailable() <= 0)
            break;
        if (!read(m_socket->read(room)))
            return;
    }
    // The reader is told of the end only when the peer has closed and the socket is empty. With a
    // full piece still held, that waits for a later `pull`.
    if (!m_socket || m_failure || m_reader.done() || !m_peerClosed ||
        m_socket->bytesAvailable() > 0)
        return;
    try {
        m_reader.end();
    } catch (const platform::HttpAnswerError& error) {
        failWith(error.what());
        return;
    }
    changed();
}

// Whether the bytes were an answer's; waiters hear of a head, body bytes and the end, not of
// framing alone, so that a body that drips framing still stalls.
bool UpdateTransfer::read(QByteArrayView bytes) {
    const bool hadHead = m_reader.head().has_value();
    const qsizetype held = m_reader.bodyHeld();
    const bool wasDone = m_reader.done();
    try {
        m_reader.consume(bytes);
    } catch (const platform::HttpAnswerError& error) {
        failWith(error.what());
        return false;
    }
    if (m_reader.head().has_value() != hadHead || m_reader.bodyHeld() != held ||
        m_reader.done() != wasDone)
        changed();
    return true;
}

QCoro::Task<TransferHead> UpdateTransfer::head(platform::Milliseconds limit) {
    // A head already parsed is given even after a failure, which then comes out of `nextPiece`.
    while (!m_reader.head()) {
        if (m_failure)
            throw UpdateWebError(*m_failure);
        // Counted from `m_since`, not from the last change: with a limit of 20 s and 15 s gone,
        // the wait lasts 5 s at most.
        const platform::Milliseconds left = limit - m_since.elapsed();
        if (left <= platform::Milliseconds::zero())
            fail("No answer in time");
        auto wait = platform::sleepFor(left, changes());
        co_await std::move(wait);
    }
    co_return TransferHead{.status = m_reader.head()->status,
                           .contentLength = m_reader.head()->contentLength};
}

QCoro::Task<std::optional<QByteArray>> UpdateTransfer::nextPiece(platform::Milliseconds limit) {
    bool waited = false;
    // Held bytes go out before a failure is thrown, and a failure comes before the normal end.
    while (m_reader.bodyHeld() == 0) {
        if (m_failure)
            throw UpdateWebError(*m_failure);
        if (m_reader.done())
            co_return std::nullopt;
        // A wait that ran its whole length without a change is a stalled body.
        if (waited)
            fail("The transfer stalled");
        // The limit starts anew at each change, so it bounds a pause and not the whole body.
        auto wait = platform::sleepFor(limit, changes());
        waited = co_await std::move(wait);
    }
    QByteArray piece = m_reader.takeBody(m_pieceBytes);
    // Room was made: what waits in the socket may come on.
    pull();
    co_return piece;
}

} // namespace brismal
