#pragma once

#include "platform/async/timing.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class QTimer;

namespace tolvane::host {

// A failure to reach the relay: "relay_connect_failed", "relay_connect_timeout" or
// "relay_plain_refused" (plain ws to anything but a loopback address).
class RelaySocketError : public platform::CodedError {
public:
    using platform::CodedError::CodedError;
};

// One WebSocket to the relay. TLS (wss) always verifies the certificate chain and the host name;
// SSL errors are never ignored. Plain ws is allowed only to a loopback IP address, the acceptance
// relay. Frames are written in call order. Owned through a shared_ptr; callbacks run on the loop
// and may drop the last reference to the socket.
class RelaySocket {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(12)};
        // Largest message accepted from the relay; a larger one ends the connection.
        std::uint64_t maxIncomingMessage = 33'554'432;
        // How long a close waits for the relay's close reply before dropping the connection.
        std::chrono::milliseconds closeGrace{std::chrono::seconds(2)};
        // Extra trust for wss (a test CA); verification itself stays on.
        std::optional<QSslConfiguration> sslConfiguration;
    };

    using TextHandler = std::function<void(const QString&)>;
    using BinaryHandler = std::function<void(const QByteArray&)>;
    using EndHandler = std::function<void()>;

    // Connects within `options.connectTimeout`. Throws RelaySocketError.
    static QCoro::Task<std::shared_ptr<RelaySocket>> connect(QUrl url, Options options);

    ~RelaySocket();
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    // Starts delivering frames and the end of the connection (closed by either side, failed, or
    // a pong missed; reported once). Frames that arrived since the connect are delivered first,
    // from the loop, never inside this call.
    void listen(TextHandler onText, BinaryHandler onBinary, EndHandler onEnd);

    // Sends a ping every `interval`; a ping still unanswered when the next is due ends the
    // connection. Zero turns pinging off.
    void setPingInterval(std::chrono::milliseconds interval);

    // False when the socket is no longer open; nothing is written then.
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& bytes);

    // Starts the closing handshake with `code` (1000 when none is given); the connection is
    // dropped when the relay does not answer within the close grace. Idempotent.
    void close(std::optional<int> code = std::nullopt);

    bool isOpen() const;

    // Closes `socket` and keeps it alive until its closing handshake ends (or the close grace
    // runs out), so that the close frame reaches the relay; its handlers are dropped.
    static void release(std::shared_ptr<RelaySocket> socket,
                        std::optional<int> code = std::nullopt);

    struct PrivateTag {};
    RelaySocket(PrivateTag, Options options);

private:
    struct Frame {
        bool binary = false;
        QString text;
        QByteArray bytes;
    };

    void received(Frame frame);
    void deliver(Frame& frame);
    void flush();
    void ended();
    void pingDue();

    Options m_options;
    QWebSocket* m_socket;
    QTimer* m_pingTimer;
    std::unique_ptr<platform::OneShotTimer> m_closeTimer;
    TextHandler m_onText;
    BinaryHandler m_onBinary;
    EndHandler m_onEnd;
    std::vector<Frame> m_buffered;
    bool m_listening = false;
    bool m_flushPending = false;
    bool m_endPending = false;
    bool m_awaitingPong = false;
    bool m_closing = false;
    bool m_ended = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::host
