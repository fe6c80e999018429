/*
 * Sends each message a phone's connection delivers straight back, apart from the handshake, which
 * gets a fixed reply. The control link drives it: a reported connection id opens a socket of its
 * own to the relay, and the report of its end drops that socket. The map from id to socket owns
 * the sockets and decides which ids are live.
 */
#include "bench/phone_link_echo.h"

#include <QWebSocket>

namespace phone_link {

EchoPeer::EchoPeer(QUrl relay, QString serverId)
    : m_control(std::move(relay), std::move(serverId),
                {.connected = [this](const QString& id) { open(id); },
                 .disconnected = [this](const QString& id) { drop(id); }}) {}

EchoPeer::~EchoPeer() {
    // Sockets report their end into this object: silence them before they go.
    for (auto& [id, socket] : m_connections) {
        QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
        socket->abort();
    }
}

QCoro::Task<void> EchoPeer::start(std::chrono::milliseconds timeout) {
    auto starting = m_control.start(timeout);
    co_await std::move(starting);
}

void EchoPeer::drop(const QString& connectionId) {
    auto found = m_connections.find(connectionId);
    if (found == m_connections.end())
        return;
    // Ownership leaves the map first, because erasing the entry would otherwise delete the socket
    // at once; deleteLater() waits for the event loop, after any handler of the socket still
    // running.
    QWebSocket* socket = found->second.release();
    m_connections.erase(found);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

void EchoPeer::open(const QString& connectionId) {
    // A repeated id keeps its present socket, since replacing it would cut a live connection.
    if (connectionId.isEmpty() || m_connections.contains(connectionId))
        return;
    auto& socket = m_connections[connectionId];
    socket = std::make_unique<QWebSocket>();
    QWebSocket* raw = socket.get();
    // The phone's handshake is the only frame that gets another answer than itself.
    QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [this, raw](const QString& text) {
        if (text.startsWith(u'{') && text.contains(u"\"e2ee_hello\""))
            raw->sendTextMessage(QStringLiteral("{\"type\":\"e2ee_ready\"}"));
        else
            raw->sendTextMessage(text);
        ++m_echoed;
    });
    QObject::connect(raw, &QWebSocket::binaryMessageReceived, raw,
                     [this, raw](const QByteArray& bytes) {
                         raw->sendBinaryMessage(bytes);
                         ++m_echoed;
                     });
    // Opened last, so the handlers are in place before any message can arrive.
    raw->open(m_control.connectionUrl(connectionId));
}

} // namespace phone_link
