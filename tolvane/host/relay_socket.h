#pragma once

#include "platform/async/completion.h"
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

class QTcpSocket;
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
//
// The WebSocket framing is our own, over a TCP (or TLS) socket, so that an incoming frame is
// judged by the length in its header, before any of its payload is kept, and so that the close
// frame says exactly what the owner wants (a chosen code, or none at all).
class RelaySocket {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(12)};
        // Largest frame, and largest message, accepted from the relay. A frame whose header
        // announces more (or that would make its message larger) ends the connection as it
        // arrives: none of its payload is read into memory.
        std::uint64_t maxIncomingMessage = 33'554'432;
        // The close code sent for a fault of the relay's traffic (a frame over the cap, broken
        // framing, a text frame that is not UTF-8); none sends a close frame without a code.
        std::optional<int> faultCloseCode = 1002;
        // Bytes written and not yet taken by the network. A write that would pass this ends the
        // connection at once (the far end is not reading; what is queued is dropped). Room for
        // two frames of the largest size the desktop sends (33,554,418 bytes plus a 14-byte
        // header make 32 MiB), so that a slow reader may fall one large answer behind.
        std::uint64_t maxUnsentBytes = 67'108'864;
        // How long a close waits for the relay's close reply before dropping the connection.
        std::chrono::milliseconds closeGrace{std::chrono::seconds(2)};
        // Extra trust for wss (a test CA); verification itself stays on.
        std::optional<QSslConfiguration> sslConfiguration;
    };

    using TextHandler = std::function<void(const QString&)>;
    using BinaryHandler = std::function<void(const QByteArray&)>;
    using EndHandler = std::function<void()>;
    using WrittenHandler = std::function<void()>;

    // Connects within `options.connectTimeout`. Throws RelaySocketError; "relay_connect_failed"
    // at once when `abandon` settles first.
    static QCoro::Task<std::shared_ptr<RelaySocket>>
    connect(QUrl url, Options options, std::optional<platform::Future<void>> abandon = {});

    ~RelaySocket();
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    // Starts delivering frames and the end of the connection (closed by either side, failed, or
    // a pong missed; reported once). Frames that arrived since the connect are delivered first,
    // from the loop, never inside this call.
    void listen(TextHandler onText, BinaryHandler onBinary, EndHandler onEnd);

    // Called each time the network takes written bytes, for a writer that paces itself by
    // unsentBytes(). The handler must not drop the last reference to the socket.
    void onWritten(WrittenHandler handler);

    // While paused, no frame is handed on and the socket takes little more from the network, so
    // that TCP holds the relay back; the end of the connection waits for the frames before it,
    // and no pong counts as missed. Closing resumes reading; a connection that is closing ends
    // without waiting for held frames.
    void pauseReading();
    void resumeReading();

    // Sends a ping every `interval`; a ping still unanswered when the next is due ends the
    // connection. Zero turns pinging off.
    void setPingInterval(std::chrono::milliseconds interval);

    // False when the socket is no longer open, or when the frame would pass the unsent-bytes
    // bound (the connection then ends); nothing is written then. Bytes handed over by move that
    // nobody else shares are masked where they lie and written without a copy, the faster with
    // room for the header before them (platform::websocket::framePayload).
    bool sendText(const QString& text);
    // A text frame of text that is ASCII already (base64), without a pass through QString.
    bool sendAsciiText(QByteArray text);
    bool sendBinary(QByteArray bytes);

    // Starts the closing handshake with `code`, or with a close frame that carries no code when
    // none is given; the connection is dropped when the relay does not answer within the close
    // grace. Idempotent.
    void close(std::optional<int> code);

    bool isOpen() const;
    // Bytes written and not yet taken by the network.
    std::uint64_t unsentBytes() const;

    // Closes `socket` as `close(code)` does and keeps it alive until its closing handshake ends
    // (or the close grace runs out, which ends it whatever its state), so that the close frame
    // reaches the relay; its handlers are dropped. The future completes once the connection has
    // ended, within the close grace.
    static platform::Future<void> release(std::shared_ptr<RelaySocket> socket,
                                          std::optional<int> code);
    // Released sockets whose closing handshake is still under way: a program that ends waits for
    // none (at most the close grace) so that no close is cut short.
    static std::size_t lingering() noexcept;

    struct PrivateTag {};
    RelaySocket(PrivateTag, Options options, bool secure);

private:
    struct Frame {
        bool binary = false;
        QString text;
        QByteArray bytes;
    };

    enum class Stage { connecting, upgrading, open, ended };

    // Connecting and the upgrade.
    void open(const QUrl& url);
    void transportUp();
    void transportEnded();
    void readUpgrade();
    // Frames of the open connection.
    void readFrames();
    // Reads from the socket for the frame at the front; false when nothing could be read.
    bool readIncoming(qint64 available);
    // The whole length of the frame at the front once its header is there (0 before, and for a
    // frame over the cap).
    qsizetype frontFrameBytes() const;
    bool takeFrame();
    void controlFrame(int opcode, const QByteArray& payload);
    void dataFrame(int opcode, bool final, QByteArray payload);
    void fault(const char* what);
    // The close grace, after which the connection is ended whatever its transport reports.
    void armCloseGrace();
    void finish();
    bool writeFrame(int opcode, QByteArray payload);
    void writeClose(std::optional<int> code);

    void received(Frame frame);
    void deliver(Frame& frame);
    void flush();
    void ended();
    void pingDue();

    Options m_options;
    QTcpSocket* m_socket;
    bool m_secure;
    Stage m_stage = Stage::connecting;
    std::function<void(bool)> m_onUpgrade;
    QString m_requestTarget;
    QString m_hostHeader;
    std::string m_acceptKey;
    QByteArray m_incoming;
    qsizetype m_incomingAt = 0;
    QByteArray m_message;
    int m_messageOpcode = 0;
    bool m_discarding = false;
    bool m_closeSent = false;
    QTimer* m_pingTimer;
    std::unique_ptr<platform::OneShotTimer> m_closeTimer;
    TextHandler m_onText;
    BinaryHandler m_onBinary;
    EndHandler m_onEnd;
    WrittenHandler m_onWritten;
    std::vector<Frame> m_buffered;
    bool m_listening = false;
    bool m_flushPending = false;
    bool m_endPending = false;
    bool m_readingPaused = false;
    // The connection ended while reading was paused: reported once the frames before it are.
    bool m_endAfterReading = false;
    bool m_awaitingPong = false;
    bool m_closing = false;
    bool m_ended = false;
    // Set by the first release; completes when the connection has ended.
    std::optional<platform::Completion<void>> m_released;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::host
