#pragma once

#include "marquell/pairing_code.h"
#include "marquell/secret_key.h"
#include "platform/async/completion.h"
#include "platform/errors.h"
#include "platform/json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {
class RelaySocket;
}

namespace testing_phone {

namespace json = platform::json;

// What a phone reads from a pairing code or offer link.
struct PhoneOffer {
    std::string serverId;
    // The desktop's X25519 public key, 32 raw bytes.
    std::string desktopPublicKey;
    std::optional<std::string> pairingToken;
    std::string endpoint;
    bool useTls = true;

    // "wss://endpoint" or "ws://endpoint".
    QUrl relayBase() const;
};

// Decodes a pairing code (with the same key-text setting as the desktop) or a bare offer link.
// Throws marquell::RelayException "invalid_velmora_offer".
PhoneOffer decodeOffer(std::string_view codeOrLink, const marquell::PairingSettings& settings = {});

// Codes: the `code` of an `rpc_error`; "connection_revoked" (the reason is in the message text);
// "phone_closed"; "phone_timeout"; "phone_connect_failed"; "phone_protocol_violation".
class PhoneError : public platform::CodedError {
public:
    explicit PhoneError(std::string code, const std::string& message = {})
        : platform::CodedError(std::move(code), message) {}
};

struct PhoneOptions {
    // A fresh random id when empty.
    std::string clientId;
    std::optional<std::string> clientPlatform = std::string("android");
    // Asked of the desktop in `e2ee_hello`: binary frames rather than base64 text.
    bool binaryCiphertext = true;
    // How the phone sends its own encrypted frames.
    bool sendBinary = true;
    // Every single wait: connect, e2ee_ready, status, an answer, the next message.
    std::chrono::milliseconds timeout{10000};
    // How phones join the relay stand-in (see testing/relay/relay_standin.h).
    QString phonePath = QStringLiteral("/phone");
    // Asked of the relay; it draws one when none.
    std::optional<QString> connectionId;
    // Takes a session message that carries a waiting request's own `requestId` as its answer:
    // a peer that sends the phone's frames back unchanged (a transport baseline without a
    // desktop) then answers every request with the request itself.
    bool echoedAnswers = false;
};

// One file a phone uploads. Its bytes come from `read` (offset, count → at most count bytes), so
// that a large file streams from where it lies.
struct PhoneUpload {
    // A fresh one when empty.
    std::string requestId;
    std::string fileName;
    std::string mimeType;
    std::int64_t size = 0;
    std::string modifiedAt = "2026-01-01T00:00:00Z";
    std::function<QByteArray(std::int64_t offset, std::int64_t count)> read;
    // Data bytes per frame, 1 to 262,144.
    std::int64_t frameBytes = 262'144;
    // Frame bytes that may wait unwritten in the phone's socket before it reads and sends more.
    std::int64_t window = 1'048'576;
    // Members a later phone may add to the start frame's header, after the five it always sends.
    json::object headerExtras;
};

// The upload of bytes held in memory.
PhoneUpload uploadOf(std::string fileName, std::string mimeType, QByteArray bytes);

// The binary upload frames as a phone builds them: kind (16 start, 17 data, 18 finish), the
// request id's length in one byte, the request id; then for a start frame the header's length
// (16 bits, big-endian) and the header, for a data frame the data. `requestId` must have 1 to 255
// bytes and a header at most 65,535; otherwise std::invalid_argument.
QByteArray uploadStartFrame(std::string_view requestId, const json::object& header);
QByteArray uploadDataFrame(std::string_view requestId, QByteArrayView data);
QByteArray uploadFinishFrame(std::string_view requestId);
// The members of the "file.upload.request" and of the start frame's header for `upload`.
json::object uploadBeginMembers(const PhoneUpload& upload);
json::object uploadHeader(const PhoneUpload& upload);

// A phone on the relay: one connection at a time, reconnectable. The connection token that a
// pairing hands out is kept and presented by the next hello. Frames from the desktop are checked
// as the desktop checks the phone's (layout, authentication, no reused nonce); any fault is
// recorded as a violation and closes the connection. Single-threaded; keep the object alive while
// its tasks run.
class PhoneSimulator {
public:
    explicit PhoneSimulator(PhoneOffer offer, PhoneOptions options = {});
    ~PhoneSimulator();
    PhoneSimulator(const PhoneSimulator&) = delete;
    PhoneSimulator& operator=(const PhoneSimulator&) = delete;

    // Opens a phone socket at `relayBase` (default: the offer's endpoint) + phonePath with the
    // offer's server id. Throws PhoneError "phone_connect_failed".
    QCoro::Task<void> connect(std::optional<QUrl> relayBase = std::nullopt);
    // Sends `e2ee_hello` and waits for `e2ee_ready`.
    QCoro::Task<void> handshake();
    // Sends the hello (connection token when one is held, else the offer's pairing token) and
    // answers the `server_info` payload; keeps a `connectionToken` found there. Throws
    // PhoneError "connection_revoked" when denied.
    QCoro::Task<json::object> hello();
    // The same with a hello message of the caller's making.
    QCoro::Task<json::object> helloWith(json::object message);
    // connect, handshake, hello.
    QCoro::Task<json::object> pair(std::optional<QUrl> relayBase = std::nullopt);

    // Sends a request with a fresh request id (unless `members` has one) and answers the
    // `rpc_response` payload (or, with `echoedAnswers`, the echoed request); throws PhoneError
    // with the code of an `rpc_error`.
    QCoro::Task<json::object> request(std::string type, json::object members = {});
    // Sends one session message as given, without waiting.
    void sendMessage(const json::object& message);
    // The next session message that no `request` call is waiting for (events, status,
    // `connection.revoked`, `file.upload.response`, answers to sendMessage).
    QCoro::Task<json::object> nextMessage();
    // The next message of that type; earlier ones of other types are dropped.
    QCoro::Task<json::object> nextEvent(std::string type);

    // Uploads a file: the "file.upload.request", then the start frame, data frames and the
    // finish frame, without waiting for the begin (the desktop holds the frames behind it), and
    // answers the `file` of the `file.upload.response`. Throws PhoneError with the begin's
    // `rpc_error` code or the response's `error`, "phone_timeout" when no answer comes.
    QCoro::Task<json::object> upload(PhoneUpload upload);
    // Sends one upload frame, encrypted, in the connection's frame form.
    void sendUploadFrame(const QByteArray& frame);

    // Raw traffic, for tests of the desktop's checks.
    void sendPlainText(const QString& text);
    void sendEncrypted(const QByteArray& plaintext, std::optional<bool> binary = std::nullopt);
    // A nonce (fresh unless given) and the box of `plaintext`.
    QByteArray encrypt(const QByteArray& plaintext,
                       std::optional<QByteArray> nonce = std::nullopt) const;
    void sendRawText(const QString& text);
    void sendRawBinary(const QByteArray& bytes);

    void close();
    // Completes when the current connection has ended.
    QCoro::Task<void> closed();

    bool isOpen() const { return m_open; }
    const std::optional<std::string>& connectionToken() const { return m_connectionToken; }
    void setConnectionToken(std::optional<std::string> token) {
        m_connectionToken = std::move(token);
    }
    const std::string& clientId() const { return m_options.clientId; }
    const PhoneOffer& offer() const { return m_offer; }
    // Standard base64 with padding.
    std::string publicKeyText() const;
    const std::optional<std::string>& revokedReason() const { return m_revokedReason; }
    const std::vector<std::string>& violations() const { return m_violations; }
    // Encrypted frames received on the current connection, by form.
    int binaryFramesReceived() const { return m_binaryFrames; }
    int textFramesReceived() const { return m_textFrames; }

private:
    struct Mailbox {
        std::deque<json::object> items;
        platform::Completion<void> wake;
        bool closed = false;
        void push(json::object item);
        void close();
    };

    QCoro::Task<json::object> pop(Mailbox& mailbox);
    // The answer to `requestId` within the time-out; one that fails or comes late leaves nothing
    // pending.
    QCoro::Task<json::object> answerOf(std::string requestId,
                                       platform::Completion<json::object> answer);
    void onText(const QString& text);
    void onBinary(const QByteArray& bytes);
    void onCiphertext(const QByteArray& frame);
    void onPlaintext(const QByteArray& plaintext);
    void onDisconnected();
    void violation(std::string reason);
    void write(QByteArray frame, bool binary);
    QCoro::Task<void> drainTo(std::int64_t unwritten);

    PhoneOffer m_offer;
    PhoneOptions m_options;
    marquell::SecretKey m_secretKey;
    std::string m_publicKey;
    marquell::SecretKey m_sharedKey;

    std::shared_ptr<tolvane::host::RelaySocket> m_socket;
    bool m_open = false;
    bool m_channel = false;
    platform::Completion<void> m_closed;
    Mailbox m_plain;
    Mailbox m_inbox;
    std::map<std::string, platform::Completion<json::object>> m_pending;
    std::set<std::string> m_seenNonces;
    std::optional<std::string> m_connectionToken;
    std::optional<std::string> m_revokedReason;
    std::vector<std::string> m_violations;
    std::uint64_t m_nextRequest = 0;
    int m_binaryFrames = 0;
    int m_textFrames = 0;
    // Completes when the network takes written bytes, for the upload's window.
    platform::Completion<void> m_written;
};

} // namespace testing_phone
