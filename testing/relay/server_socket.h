#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace testing_relay {

// The server's end of one WebSocket (RFC 6455) on an accepted TCP descriptor: the upgrade, then
// frames read straight into their payload and unmasked there a word at a time, and frames sent
// as their header and the caller's payload, never copied on the way. Fragments are joined; pings
// are answered; a close is answered once and ends the TCP connection. A client that breaks the
// framing is closed with 1002 (1007 for text that is not UTF-8, 1009 for a message over
// `maxMessageBytes`). A plain GET is answered by `onPlainGet`, once, and the connection ends.
//
// Handlers run on the loop and may close, abort or schedule the deletion of the socket; the end
// (`onEnded`) is reported once, from the loop, after the descriptor is closed. Delete with
// deleteLater.
class ServerSocket : public QObject {
public:
    static constexpr std::uint64_t maxMessageBytes = std::uint64_t(256) << 20;
    // A larger message goes out in fragments of this size, as WebSocket libraries send them.
    static constexpr qsizetype outgoingFrameBytes = 512 * 1024;
    static constexpr qsizetype maxRequestBytes = 16 * 1024;
    // How long a closing socket waits for the client to end its side.
    static constexpr std::chrono::milliseconds closeGrace{2000};

    struct Handlers {
        // The upgrade request arrived; answer with acceptUpgrade or rejectUpgrade.
        std::function<void()> onRequest = {};
        // A text message: its text and the UTF-8 it came in.
        std::function<void(const QString&, const QByteArray&)> onText = {};
        std::function<void(const QByteArray&)> onBinary = {};
        std::function<void()> onEnded = {};
        // A GET without an upgrade: the whole answer to send before the connection ends; none
        // answers it as a broken upgrade (400).
        std::function<std::optional<QByteArray>()> onPlainGet = {};
    };

    ServerSocket(qintptr descriptor, QObject* parent);
    ~ServerSocket() override;
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    void setHandlers(Handlers handlers);

    // The request's target (path and query) once the request has arrived.
    QUrl requestUrl() const { return m_requestUrl; }
    // The code of the close heard or sent; 1006 for a connection that ended without one.
    int closeCode() const { return m_closeCode; }
    bool isOpen() const { return m_upgraded && !m_closeSent && m_fd >= 0; }

    void acceptUpgrade();
    // Answers the request with an HTTP error and ends the connection.
    void rejectUpgrade();

    void sendText(const QString& text);
    void sendBinary(const QByteArray& bytes);
    // Sends a close frame with `code` (and `reason`, cut to what a control frame holds) and ends
    // the connection once the client answers or goes away.
    void close(int code, const QString& reason = {});
    // Ends the TCP connection now, without a close frame.
    void abort();

private:
    struct Incoming {
        int opcode = 0;
        bool final = false;
        char mask[4]{};
        QByteArray payload;
        qsizetype filled = 0;
    };
    // Bytes `at` to `end` of a shared array (`end` -1: to its end).
    struct Chunk {
        QByteArray bytes;
        qsizetype at = 0;
        qsizetype end = -1;
        qsizetype stop() const { return end < 0 ? bytes.size() : end; }
    };

    void readable();
    // Reads what the socket has onto the end of `m_in`; gives recv's result.
    long readBuffered();
    void readRequest();
    void answerRequest(qsizetype end);
    void readFrames();
    void discardInput();
    // Takes the frames that lie whole in `m_in`, then the start of one that does not.
    void parseBuffered();
    // The header at `m_inAt`, checked; false while it is not all there or when it was refused.
    bool takeHeader();
    void frameDone(Incoming frame);
    void controlFrame(int opcode, const QByteArray& payload);
    void dataFrame(int opcode, bool final, QByteArray payload);
    void fail(int code);
    void queueFrame(int opcode, const QByteArray& payload);
    void flushWrites();
    void finishAfterWrites();
    void endNow();
    void reportEnd();
    // The result of a read that gave nothing: true to read again.
    bool readFailed(long result);
    bool alive() const { return m_fd >= 0; }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    Handlers m_handlers;
    QUrl m_requestUrl;
    QByteArray m_key;
    QByteArray m_in;
    qsizetype m_inAt = 0;
    // The payload of a frame whose bytes are still arriving, read straight into it.
    std::unique_ptr<Incoming> m_frame;
    // A fragmented message so far, and its opcode (0: none).
    QByteArray m_message;
    int m_messageOpcode = 0;
    std::deque<Chunk> m_out;
    bool m_requestRead = false;
    bool m_upgraded = false;
    bool m_closeSent = false;
    // Frames are no longer taken (what arrives is dropped); the write side shuts once what is
    // queued is written.
    bool m_finishing = false;
    // The write side is shut; the descriptor closes at the client's end or after the grace.
    bool m_shut = false;
    bool m_reported = false;
    int m_closeCode = 1006;
    QTimer m_grace;
};

} // namespace testing_relay
