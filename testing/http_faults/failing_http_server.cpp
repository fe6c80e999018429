/*
 * Takes a connection through one request and then spoils the answer in the way the mode says.
 * `accept` wires the socket's signals, `read` gathers head and body until the request is whole,
 * and `begin` asks the answer callback and starts the failure, which timers and write signals may
 * carry on. All of this needs a running event loop. `m_open` owns the state of the live
 * connections; the signal handlers hold plain pointers into it, so `forget` and `dropAll` cut the
 * signals before they remove an entry.
 */
#include "testing/http_faults/failing_http_server.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <stdexcept>

namespace testing_http {

namespace {

constexpr qsizetype maxRequestHead = 65'536;
constexpr qint64 maxRequestBody = 32 * 1024 * 1024;
// Header lines are written only while less than this waits to be sent, so that they flow as
// fast as the client reads them and no faster.
constexpr qint64 headerBacklog = 256 * 1024;
// How often a reset looks whether the client's kernel has taken the cut answer.
constexpr std::chrono::milliseconds acknowledgementPoll{1};

class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

// Trimming each line drops its carriage return. The first line needs three parts, as in "GET /x
// HTTP/1.1"; later lines without a name before a colon are skipped. Without Content-Length the
// body counts as empty; a value that is no number, is negative or exceeds 32 MiB rejects the
// request.
std::optional<FailingRequest> parseRequestHead(const QByteArray& head, qint64& bodyLength) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 3)
        return std::nullopt;
    FailingRequest request{.method = first[0], .target = first[1], .headers = {}, .body = {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    bool ok = true;
    const QByteArray length = request.header("Content-Length");
    bodyLength = length.isEmpty() ? 0 : length.toLongLong(&ok);
    if (!ok || bodyLength < 0 || bodyLength > maxRequestBody)
        return std::nullopt;
    return request;
}

} // namespace

namespace {

FailureMode modeOf(Failure failure) {
    FailureMode mode;
    mode.failure = failure;
    return mode;
}

} // namespace

FailureMode FailureMode::refuse() {
    return modeOf(Failure::refuse);
}

FailureMode FailureMode::resetAfter(qint64 bytes) {
    FailureMode mode = modeOf(Failure::resetAfter);
    mode.bytes = bytes;
    return mode;
}

FailureMode FailureMode::stallBeforeStatus() {
    return modeOf(Failure::stallBeforeStatus);
}

FailureMode FailureMode::stallMidBody() {
    return modeOf(Failure::stallMidBody);
}

FailureMode FailureMode::drip(std::chrono::milliseconds interval) {
    FailureMode mode = modeOf(Failure::drip);
    mode.interval = interval;
    return mode;
}

FailureMode FailureMode::headersWithoutEnd() {
    return modeOf(Failure::headersWithoutEnd);
}

FailureMode FailureMode::wrongName(QSslConfiguration otherName) {
    FailureMode mode = modeOf(Failure::wrongName);
    mode.otherName = std::move(otherName);
    return mode;
}

FailureMode FailureMode::interimAnswersFirst() {
    return modeOf(Failure::interimAnswersFirst);
}

std::string FailureMode::name() const {
    switch (failure) {
    case Failure::refuse:
        return "refuse";
    case Failure::resetAfter:
        return "reset after " + std::to_string(bytes) + " bytes";
    case Failure::stallBeforeStatus:
        return "stall before the status line";
    case Failure::stallMidBody:
        return "stall mid-body";
    case Failure::drip:
        return "drip one byte per " + std::to_string(interval.count()) + " ms";
    case Failure::headersWithoutEnd:
        return "headers without end";
    case Failure::wrongName:
        return "a certificate for another name";
    case Failure::interimAnswersFirst:
        return "interim answers first";
    }
    return "unknown";
}

// `bodyLength` counts only once `request` is set. `sent` is the drip's position in `answer`, and
// `headerLines` numbers the filler lines.
struct FailingHttpServer::Connection {
    QSslSocket* socket = nullptr;
    QByteArray buffer;
    std::optional<FailingRequest> request;
    qint64 bodyLength = 0;
    bool answering = false;
    // The server itself ends this connection: its end is not the client's doing.
    bool endingHere = false;
    QByteArray answer;
    qint64 sent = 0;
    qint64 headerLines = 0;
    // Owned here, not by the socket, so that it stops when the connection is forgotten.
    std::unique_ptr<QTimer> drip;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // The connection may be forgotten inside the timer's own signal.
    ~Connection() {
        if (drip) {
            drip->stop();
            drip.release()->deleteLater();
        }
    }
};

// `m_tls` reads `m_mode`, not the moved-from `mode`, which works because `m_mode` is declared
// first. Port 0 lets the system pick a free port; it is read before the close, since a closed
// QTcpServer reports port 0. Throws when it cannot listen.
FailingHttpServer::FailingHttpServer(const QSslConfiguration& serverTls, FailureMode mode,
                                     Answer answer)
    : m_mode(std::move(mode))
    , m_tls(m_mode.failure == Failure::wrongName ? m_mode.otherName : serverTls)
    , m_answer(std::move(answer)) {
    auto listener = std::make_unique<Listener>();
    listener->onConnection = [this](qintptr descriptor) { accept(descriptor); };
    m_server = std::move(listener);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the failing server cannot listen");
    m_port = m_server->serverPort();
    // A port that was just free and is closed again refuses connections.
    if (m_mode.failure == Failure::refuse)
        m_server->close();
}

// Sockets and their reset timers live on until the event loop deletes them; `dropAll` cuts the
// sockets' signals, and `m_alive` expires for the timers.
FailingHttpServer::~FailingHttpServer() {
    dropAll();
}

int FailingHttpServer::openConnections() const {
    return static_cast<int>(m_open.size());
}

void FailingHttpServer::dropAll() {
    while (!m_open.empty()) {
        QSslSocket* socket = m_open.back()->socket;
        m_open.back()->endingHere = true;
        // Without this, the abort would emit `disconnected`, and `forget` would erase the entry
        // that this loop still has to pop.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
        m_open.pop_back();
    }
}

void FailingHttpServer::accept(qintptr descriptor) {
    auto* socket = new QSslSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    socket->setSslConfiguration(m_tls);
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    // The pointer stays good when `m_open` grows, since the vector moves the owning pointers and
    // not the connections.
    Connection* state = connection.get();
    m_open.push_back(std::move(connection));
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, state] { read(*state); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [this, state] {
        if (m_mode.failure == Failure::headersWithoutEnd && state->answering)
            fillHeaders(*state);
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket,
                     [this, socket, state] { forget(socket, !state->endingHere); });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                     [this, socket, state](QAbstractSocket::SocketError) {
                         forget(socket, !state->endingHere);
                     });
    // A client that refuses the certificate ends the handshake; nothing else is wrong here.
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
                     [socket](const QList<QSslError>&) { socket->abort(); });
    socket->startServerEncryption();
}

// Both `disconnected` and `errorOccurred` can lead here for one ending. The first call cuts the
// signals and erases the entry, so the client is counted once. The connection's state is destroyed
// on return and must not be touched by the caller.
void FailingHttpServer::forget(QSslSocket* socket, bool byClient) {
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        if ((*it)->socket != socket)
            continue;
        if (byClient)
            ++m_endedByClient;
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->deleteLater();
        m_open.erase(it);
        return;
    }
}

// Runs as bytes arrive, in pieces of any size. The head is parsed once, at the blank line, and cut
// from the buffer; later calls only wait for the body. With Content-Length 10 and 4 bytes after
// the head, it returns and waits for 6 more. An abort may destroy the connection through `forget`,
// so a return must follow it.
void FailingHttpServer::read(Connection& connection) {
    if (connection.answering) {
        // A client may send more; this server answers one request per connection.
        connection.socket->readAll();
        return;
    }
    connection.buffer += connection.socket->readAll();
    if (!connection.request) {
        const qsizetype end = connection.buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (connection.buffer.size() > maxRequestHead)
                connection.socket->abort();
            return;
        }
        connection.request = parseRequestHead(connection.buffer.left(end), connection.bodyLength);
        connection.buffer.remove(0, end + 4);
        if (!connection.request) {
            connection.socket->abort();
            return;
        }
    }
    if (connection.buffer.size() < connection.bodyLength)
        return;
    connection.request->body = connection.buffer.left(connection.bodyLength);
    connection.buffer.clear();
    connection.answering = true;
    ++m_requests;
    const FailingRequest request = *connection.request;
    begin(connection, request);
}

void FailingHttpServer::begin(Connection& connection, const FailingRequest& request) {
    QSslSocket* socket = connection.socket;
    connection.answer = m_answer(request);
    const auto write = [this, socket](const QByteArray& bytes) {
        m_bytesSent += bytes.size();
        socket->write(bytes);
    };
    switch (m_mode.failure) {
    case Failure::refuse:
    case Failure::stallBeforeStatus:
        // The connection stays open and silent. In refuse mode the listener is closed, so no
        // request comes this far.
        return;
    case Failure::wrongName:
        write(connection.answer);
        // Set before the disconnect, whose signal may come at once and asks this flag who ended
        // the connection. QSslSocket sends the pending bytes before it closes.
        connection.endingHere = true;
        socket->disconnectFromHost();
        return;
    case Failure::interimAnswersFirst:
        write("HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 103 Early Hints\r\nLink: </hint>; rel=preload\r\n\r\n" +
              connection.answer);
        connection.endingHere = true;
        socket->disconnectFromHost();
        return;
    case Failure::resetAfter:
        write(connection.answer.left(m_mode.bytes));
        resetWhenFlushed(connection);
        return;
    case Failure::stallMidBody: {
        const qsizetype headEnd = connection.answer.indexOf("\r\n\r\n");
        const qsizetype bodyStart = headEnd < 0 ? connection.answer.size() : headEnd + 4;
        const qsizetype body = connection.answer.size() - bodyStart;
        // A head of 40 bytes with a body of 11 sends 45: the half rounds down. An answer without a
        // blank line counts as all head and is sent whole.
        write(connection.answer.left(bodyStart + body / 2));
        return;
    }
    case Failure::drip: {
        connection.drip = std::make_unique<QTimer>();
        QTimer* timer = connection.drip.get();
        timer->setInterval(m_mode.interval);
        // One byte goes out per tick, the first after a full interval, and the tick after the last
        // byte closes. At 1000 ms, a 3-byte answer takes 3 seconds and the close comes at 4. The
        // reference to the connection holds because its destructor stops the timer.
        QObject::connect(timer, &QTimer::timeout, timer, [&connection, timer, write] {
            if (connection.sent >= connection.answer.size()) {
                timer->stop();
                connection.endingHere = true;
                connection.socket->disconnectFromHost();
                return;
            }
            write(connection.answer.mid(connection.sent, 1));
            ++connection.sent;
        });
        timer->start();
        return;
    }
    case Failure::headersWithoutEnd: {
        const qsizetype lineEnd = connection.answer.indexOf("\r\n");
        write(lineEnd < 0 ? QByteArrayLiteral("HTTP/1.1 200 OK\r\n")
                          : connection.answer.left(lineEnd + 2));
        fillHeaders(connection);
        return;
    }
    }
}

// Writes until the backlog is reached, then returns; `encryptedBytesWritten` calls it again as
// bytes leave. The first line is 62 bytes: 12 of name, 48 of filler, 2 of line end. Both plain and
// encrypted bytes still waiting count. `m_bytesSent` covers all connections, so they share the
// limit of endless header bytes.
void FailingHttpServer::fillHeaders(Connection& connection) {
    QSslSocket* socket = connection.socket;
    static const QByteArray filler(48, 'h');
    while (socket->bytesToWrite() + socket->encryptedBytesToWrite() < headerBacklog &&
           m_bytesSent < maxEndlessHeaderBytes) {
        QByteArray line = "X-Filler-" + QByteArray::number(++connection.headerLines) + ": ";
        line += filler;
        line += "\r\n";
        m_bytesSent += line.size();
        socket->write(line);
    }
}

// Works in three stages: wait until the socket's own buffers are empty, wait until the kernel's
// send queue is acknowledged, then reset. An earlier reset could throw away bytes still on their
// way, and the client would see less than `bytes`.
void FailingHttpServer::resetWhenFlushed(Connection& connection) {
    QSslSocket* socket = connection.socket;
    const auto resetNow = [this, socket, alive = std::weak_ptr<bool>(m_alive)] {
        // The server may be gone while the socket waits for its deletion.
        if (alive.expired())
            return;
        for (const auto& open : m_open) {
            if (open->socket != socket)
                continue;
            open->endingHere = true;
            // No lingering: closing sends a reset instead of an orderly end.
            const linger abortive{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &abortive, sizeof abortive);
            socket->abort();
            // The abort's own signal may already have removed the entry; then this finds nothing.
            // The loop must not go on after it, as `m_open` has changed.
            forget(socket, false);
            return;
        }
    };
    // Once the client has acknowledged every byte, the cut answer lies in its receive buffer,
    // which the reset does not take away: the client reads it whatever the machine's load.
    const auto resetOnceAcknowledged = [socket, resetNow] {
        auto* poll = new QTimer(socket);
        poll->setInterval(acknowledgementPoll);
        QObject::connect(poll, &QTimer::timeout, socket, [socket, poll, resetNow] {
            int unacknowledged = 0;
            // TIOCOUTQ gives the bytes in the send queue not yet acknowledged. If the call fails,
            // as for a socket already closed, polling ends too and the lookup in `resetNow`
            // decides.
            if (::ioctl(static_cast<int>(socket->socketDescriptor()), TIOCOUTQ, &unacknowledged) ==
                    0 &&
                unacknowledged > 0)
                return;
            poll->stop();
            resetNow();
        });
        poll->start();
    };
    const auto whenFlushed = [socket, resetOnceAcknowledged] {
        if (socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0)
            resetOnceAcknowledged();
    };
    // With nothing left to write, as for a cut after 0 bytes, `encryptedBytesWritten` might never
    // come to start the wait.
    if (socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0) {
        resetOnceAcknowledged();
        return;
    }
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, whenFlushed);
}

} // namespace testing_http
