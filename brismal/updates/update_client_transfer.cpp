#include "brismal/updates/update_client_transfer.h"

#include "brismal/updates/update_client.h"
#include "platform/http_head.h"

#include <QNetworkProxy>
#include <QSslSocket>

namespace brismal {
namespace {

// A chunk-size line is a few hexadecimal digits and perhaps an extension.
constexpr qsizetype maxChunkLine = 1024;

std::optional<TransferHead> readHead(const QByteArray& head, bool& chunked) {
    const std::optional<platform::HttpHead> parsed = platform::parseHttpHead(head);
    if (!parsed)
        return std::nullopt;
    chunked = parsed->chunked;
    // A chunked body's length is in its chunks, whatever Content-Length says.
    return TransferHead{.status = parsed->status,
                        .contentLength = chunked ? std::nullopt : parsed->contentLength};
}

QByteArray requestHead(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(443) != 443)
        host += ':' + QByteArray::number(url.port(443));
    QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    return head + "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
}

} // namespace

UpdateTransfer::UpdateTransfer(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                               const QSslConfiguration& tls, platform::Milliseconds connectTimeout,
                               qint64 pieceBytes)
    : m_request(requestHead(url, headers))
    , m_pieceBytes(pieceBytes)
    , m_socket(std::make_unique<QSslSocket>()) {
    QSslSocket* socket = m_socket.get();
    socket->setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration checked = tls;
    checked.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(checked);
    // What TLS has decrypted waits in the socket up to a piece; past it the peer is held back.
    socket->setReadBufferSize(pieceBytes);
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
    m_connectTimer = std::make_unique<platform::OneShotTimer>(
        connectTimeout, [this] { failWith("Connection timed out"); });
    socket->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)), url.host());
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
    m_peerClosed = true;
    pull();
}

// Reads what the socket holds while there is room, and parses it.
void UpdateTransfer::pull() {
    bool progressed = true;
    while (progressed && m_socket && !m_failure && !m_ended) {
        progressed = false;
        // A head may take more than a piece, up to one byte past its bound.
        const qint64 room = m_head ? m_pieceBytes : maxHeadBytes + 1;
        if (m_raw.size() < room && m_body.size() < m_pieceBytes && m_socket->bytesAvailable() > 0) {
            m_raw += m_socket->read(room - m_raw.size());
            progressed = true;
        }
        if (!m_head) {
            if (!parseHead())
                continue;
            progressed = true;
            changed();
        }
        if (m_head && parseBody()) {
            progressed = true;
            changed();
        }
    }
    if (!m_socket || m_failure || m_ended || !m_peerClosed || m_socket->bytesAvailable() > 0)
        return;
    if (m_head && !m_chunked && !m_head->contentLength && m_raw.isEmpty()) {
        // Without a length or chunks, the body ends with the connection.
        m_ended = true;
        changed();
        return;
    }
    failWith("Connection closed early");
}

bool UpdateTransfer::parseHead() {
    const qsizetype end = m_raw.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_raw.size() > maxHeadBytes)
            failWith("Answer head too large");
        return false;
    }
    if (end > maxHeadBytes) {
        failWith("Answer head too large");
        return false;
    }
    m_head = readHead(m_raw.left(end), m_chunked);
    m_raw.remove(0, end + 4);
    if (!m_head) {
        failWith("Not an HTTP answer");
        return false;
    }
    return true;
}

// Moves body bytes from what was read to what waits to be taken; whether any moved or the body
// ended.
bool UpdateTransfer::parseBody() {
    if (!m_chunked) {
        if (m_raw.isEmpty())
            return false;
        qint64 take = m_raw.size();
        if (m_head->contentLength)
            take = std::min(take, *m_head->contentLength - m_received);
        m_body += m_raw.left(take);
        m_received += take;
        // Bytes past the declared length belong to no answer.
        m_raw.clear();
        if (m_head->contentLength && m_received >= *m_head->contentLength)
            m_ended = true;
        return true;
    }
    bool moved = false;
    while (!m_ended && !m_failure) {
        if (m_chunkLeft == 0) {
            const qsizetype lineEnd = m_raw.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_raw.size() > maxChunkLine)
                    failWith("Malformed chunk");
                return moved;
            }
            QByteArray size = m_raw.left(lineEnd);
            if (const qsizetype extension = size.indexOf(';'); extension >= 0)
                size.truncate(extension);
            bool ok = false;
            const qint64 chunk = size.trimmed().toLongLong(&ok, 16);
            if (!ok || chunk < 0) {
                failWith("Malformed chunk");
                return moved;
            }
            m_raw.remove(0, lineEnd + 2);
            if (chunk == 0) {
                m_ended = true;
                return true;
            }
            m_chunkLeft = chunk + 2;
        }
        if (m_raw.isEmpty())
            return moved;
        const qint64 taken = std::min<qint64>(m_chunkLeft, m_raw.size());
        // The chunk's data, without its closing line break.
        const qint64 data = std::max<qint64>(0, std::min(taken, m_chunkLeft - 2));
        m_body += m_raw.left(data);
        m_received += data;
        m_raw.remove(0, taken);
        m_chunkLeft -= taken;
        moved = true;
    }
    return moved;
}

QCoro::Task<TransferHead> UpdateTransfer::head(platform::Milliseconds limit) {
    while (!m_head) {
        if (m_failure)
            throw UpdateWebError(*m_failure);
        const platform::Milliseconds left = limit - m_since.elapsed();
        if (left <= platform::Milliseconds::zero())
            fail("No answer in time");
        auto wait = platform::sleepFor(left, changes());
        co_await std::move(wait);
    }
    co_return *m_head;
}

QCoro::Task<std::optional<QByteArray>> UpdateTransfer::nextPiece(platform::Milliseconds limit) {
    bool waited = false;
    while (m_body.isEmpty()) {
        if (m_failure)
            throw UpdateWebError(*m_failure);
        if (m_ended)
            co_return std::nullopt;
        // A wait that ran its whole length without a change is a stalled body.
        if (waited)
            fail("The transfer stalled");
        auto wait = platform::sleepFor(limit, changes());
        waited = co_await std::move(wait);
    }
    QByteArray piece = m_body.left(m_pieceBytes);
    m_body.remove(0, piece.size());
    // Room was made: what waits in the socket may come on.
    pull();
    co_return piece;
}

} // namespace brismal
