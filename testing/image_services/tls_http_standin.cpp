/*
 * Accepts loopback connections, runs TLS on them and turns the decrypted bytes into whole requests
 * for one handler. Each socket keeps its own parse state between reads: first the head is awaited,
 * then the body, then the request is recorded and the handler's bytes are written. While a failure
 * is set, a second server on another port uses the same handler, and the first one goes on
 * listening.
 */
#include "testing/image_services/tls_http_standin.h"

#include <QSslSocket>
#include <QTcpServer>

#include <stdexcept>

namespace testing_images {

namespace {

// Limits what is buffered while the head's closing blank line has not arrived; bodies are not held
// to it.
constexpr qsizetype maxHead = 65'536;

// Speaks TLS on a socket the plain server accepted.
class TlsServer : public QTcpServer {
public:
    // Must be set before the server listens, since each incoming connection calls it
    // unconditionally.
    std::function<void(qintptr)> onConnection;

protected:
    // Replaces the default, which would wrap the descriptor in a plain QTcpSocket; here the
    // callback takes it over for a QSslSocket.
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

// What one socket has read so far. `request` is set from the parsed head until its body is
// complete, so a later read does not look for the head again.
struct Connection {
    QByteArray buffer;
    std::optional<StandInRequest> request;
    qint64 bodyLength = 0;
};

// Lines are split at the line feed and trimmed, which drops the carriage return. A first line with
// fewer than three parts gives no request; a missing or non-numeric Content-Length gives a body
// length of 0.
std::optional<StandInRequest> parseHead(const QByteArray& head, qint64& bodyLength) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 3)
        return std::nullopt;
    StandInRequest request{.method = first[0], .target = first[1], .headers = {}, .body = {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    bodyLength = request.header("Content-Length").toLongLong();
    return request;
}

} // namespace

TlsHttpStandIn::TlsHttpStandIn(const QSslConfiguration& serverTls, Handler handler)
    : m_tls(serverTls)
    , m_handler(std::move(handler)) {
    auto server = std::make_unique<TlsServer>();
    server->onConnection = [this](qintptr descriptor) {
        auto* socket = new QSslSocket(m_server.get());
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_tls);
        auto state = std::make_shared<Connection>();
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, state] {
            state->buffer += socket->readAll();
            if (!state->request) {
                const qsizetype end = state->buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (state->buffer.size() > maxHead)
                        socket->abort();
                    return;
                }
                state->request = parseHead(state->buffer.left(end), state->bodyLength);
                state->buffer.remove(0, end + 4);
                if (!state->request) {
                    socket->abort();
                    return;
                }
            }
            if (state->buffer.size() < state->bodyLength)
                return;
            state->request->body = state->buffer.left(state->bodyLength);
            m_requests.push_back(*state->request);
            socket->write(m_handler(*state->request));
            state->buffer.remove(0, state->bodyLength);
            state->request.reset();
            // Closing this way still sends the bytes already written, which `abort` would discard.
            if (!m_keepOpen)
                socket->disconnectFromHost();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::sslErrors, socket,
                         [socket](const QList<QSslError>&) { socket->abort(); });
        socket->startServerEncryption();
    };
    // The member is set before listening because the connection callback makes it the parent of
    // each socket.
    m_server = std::move(server);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the stand-in cannot listen");
    m_port = m_server->serverPort();
}

// Defined here because the header only declares QTcpServer, and deleting it needs the full type.
TlsHttpStandIn::~TlsHttpStandIn() = default;

void TlsHttpStandIn::fail(testing_http::FailureMode mode) {
    // The first server and `m_port` stay as they are, so `recover` brings back the earlier port.
    m_failing = std::make_unique<testing_http::FailingHttpServer>(
        m_tls, std::move(mode), [this](const testing_http::FailingRequest& request) {
            return m_handler(StandInRequest{.method = request.method,
                                            .target = request.target,
                                            .headers = request.headers,
                                            .body = request.body});
        });
}

QByteArray httpAnswer(int status, const QByteArray& body, const QByteArray& contentType) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Stand-in\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray httpRedirect(int status, const QByteArray& location) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Stand-in\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace testing_images
