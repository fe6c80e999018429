#include "tolvane/host/relay_socket.h"

#include "marquell/service_endpoints.h"
#include "platform/async/completion.h"
#include "platform/async/event_loop.h"

#include <QLoggingCategory>
#include <QTimer>
#include <QWebSocket>

namespace tolvane::host {

Q_LOGGING_CATEGORY(relaySocketLog, "pelvaro.host.relay_socket")

namespace {

enum class ConnectOutcome { connected, failed, timedOut };

} // namespace

RelaySocket::RelaySocket(PrivateTag, Options options)
    : m_options(std::move(options))
    , m_socket(new QWebSocket)
    , m_pingTimer(new QTimer) {
    m_socket->setMaxAllowedIncomingMessageSize(m_options.maxIncomingMessage);
    if (m_options.sslConfiguration)
        m_socket->setSslConfiguration(*m_options.sslConfiguration);
    // Frames are captured from the first moment: the relay may speak right after the upgrade,
    // before the owner has attached its handlers.
    QObject::connect(m_socket, &QWebSocket::textMessageReceived, m_socket,
                     [this](const QString& text) {
                         received(Frame{false, text, {}});
                     });
    QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, m_socket,
                     [this](const QByteArray& bytes) {
                         received(Frame{true, {}, bytes});
                     });
    QObject::connect(m_socket, &QWebSocket::pong, m_socket,
                     [this](quint64, const QByteArray&) { m_awaitingPong = false; });
    QObject::connect(m_pingTimer, &QTimer::timeout, m_pingTimer, [this] { pingDue(); });
}

RelaySocket::~RelaySocket() {
    *m_alive = false;
    m_pingTimer->stop();
    m_pingTimer->deleteLater();
    QObject::disconnect(m_socket, nullptr, nullptr, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
}

QCoro::Task<std::shared_ptr<RelaySocket>> RelaySocket::connect(QUrl url, Options options) {
    const QString scheme = url.scheme();
    if (scheme == u"ws") {
        // Plain WebSocket carries the handshake in the clear: only the loopback acceptance relay.
        if (!marquell::isLoopbackAddress(url.host()))
            throw RelaySocketError("relay_plain_refused");
    } else if (scheme != u"wss") {
        throw RelaySocketError("relay_connect_failed");
    }

    auto socket = std::make_shared<RelaySocket>(PrivateTag{}, std::move(options));
    platform::Completion<ConnectOutcome> outcome;
    auto onConnected =
        QObject::connect(socket->m_socket, &QWebSocket::connected, socket->m_socket,
                         [outcome]() mutable { outcome.complete(ConnectOutcome::connected); });
    auto onDisconnected =
        QObject::connect(socket->m_socket, &QWebSocket::disconnected, socket->m_socket,
                         [outcome]() mutable { outcome.complete(ConnectOutcome::failed); });
    platform::OneShotTimer timer(socket->m_options.connectTimeout, [outcome]() mutable {
        outcome.complete(ConnectOutcome::timedOut);
    });
    socket->m_socket->open(url);

    auto waiting = outcome.future();
    const ConnectOutcome result = co_await waiting;
    timer.cancel();
    QObject::disconnect(onConnected);
    QObject::disconnect(onDisconnected);

    if (result == ConnectOutcome::connected &&
        socket->m_socket->state() != QAbstractSocket::ConnectedState) {
        // Connected, then lost before this resumed.
        throw RelaySocketError("relay_connect_failed");
    }
    if (result == ConnectOutcome::timedOut)
        throw RelaySocketError("relay_connect_timeout");
    if (result == ConnectOutcome::failed)
        throw RelaySocketError("relay_connect_failed");

    RelaySocket* raw = socket.get();
    QObject::connect(raw->m_socket, &QWebSocket::disconnected, raw->m_socket,
                     [raw] { raw->ended(); });
    co_return socket;
}

void RelaySocket::listen(TextHandler onText, BinaryHandler onBinary, EndHandler onEnd) {
    m_onText = std::move(onText);
    m_onBinary = std::move(onBinary);
    m_onEnd = std::move(onEnd);
    if (m_socket->state() != QAbstractSocket::ConnectedState && !m_ended)
        ended();
    m_listening = true;
    if (m_buffered.empty() && !m_endPending)
        return;
    m_flushPending = true;
    platform::post([alive = std::weak_ptr<bool>(m_alive), this] {
        auto living = alive.lock();
        if (living && *living)
            flush();
    });
}

void RelaySocket::received(Frame frame) {
    if (m_ended)
        return;
    if (!m_listening || m_flushPending) {
        m_buffered.push_back(std::move(frame));
        return;
    }
    deliver(frame);
}

void RelaySocket::deliver(Frame& frame) {
    if (frame.binary) {
        if (m_onBinary)
            m_onBinary(frame.bytes);
    } else if (m_onText) {
        m_onText(frame.text);
    }
}

void RelaySocket::flush() {
    // A handler may drop the last reference to this socket: check after every delivery.
    const std::weak_ptr<bool> alive = m_alive;
    while (!m_buffered.empty()) {
        Frame frame = std::move(m_buffered.front());
        m_buffered.erase(m_buffered.begin());
        deliver(frame);
        auto living = alive.lock();
        if (!living || !*living)
            return;
    }
    m_flushPending = false;
    if (m_endPending) {
        m_endPending = false;
        auto handler = std::move(m_onEnd);
        m_onEnd = nullptr;
        if (handler)
            handler();
    }
}

void RelaySocket::ended() {
    if (m_ended)
        return;
    m_ended = true;
    m_pingTimer->stop();
    m_closeTimer.reset();
    if (!m_listening || m_flushPending) {
        m_endPending = true;
        return;
    }
    // The handler may hold the last reference to this socket: nothing is touched after it.
    auto handler = std::move(m_onEnd);
    m_onEnd = nullptr;
    if (handler)
        handler();
}

void RelaySocket::setPingInterval(std::chrono::milliseconds interval) {
    m_awaitingPong = false;
    if (interval.count() <= 0) {
        m_pingTimer->stop();
        return;
    }
    m_pingTimer->start(interval);
}

void RelaySocket::pingDue() {
    if (m_ended)
        return;
    if (m_awaitingPong) {
        qCInfo(relaySocketLog) << "relay missed a pong; dropping the connection";
        m_socket->abort();
        return;
    }
    m_awaitingPong = true;
    m_socket->ping();
}

bool RelaySocket::sendText(const QString& text) {
    if (!isOpen())
        return false;
    m_socket->sendTextMessage(text);
    return true;
}

bool RelaySocket::sendBinary(const QByteArray& bytes) {
    if (!isOpen())
        return false;
    m_socket->sendBinaryMessage(bytes);
    return true;
}

void RelaySocket::close(std::optional<int> code) {
    if (m_closing || m_ended)
        return;
    m_closing = true;
    m_pingTimer->stop();
    // Closing may report the end at once, and the end handler may drop this socket.
    const auto alive = m_alive;
    m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code.value_or(1000)));
    if (!*alive || m_ended)
        return;
    QWebSocket* socket = m_socket;
    m_closeTimer = std::make_unique<platform::OneShotTimer>(m_options.closeGrace,
                                                            [socket] { socket->abort(); });
}

void RelaySocket::release(std::shared_ptr<RelaySocket> socket, std::optional<int> code) {
    if (!socket)
        return;
    RelaySocket* raw = socket.get();
    raw->m_onText = nullptr;
    raw->m_onBinary = nullptr;
    raw->m_buffered.clear();
    if (raw->m_ended) {
        // Already over: the owner's reference is the only one left to drop.
        return;
    }
    raw->m_listening = true;
    raw->m_flushPending = false;
    raw->m_endPending = false;
    // The end handler holds the socket until the closing handshake is over.
    raw->m_onEnd = [keep = std::move(socket)] {};
    raw->close(code);
}

bool RelaySocket::isOpen() const {
    return !m_ended && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

} // namespace tolvane::host
