#pragma once

#include "marquell/secret_key.h"
#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/json.h"
#include "tolvane/host/device_access.h"
#include "tolvane/host/peer_box.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace tolvane::host {

class Peer;
class RelaySocket;

// Limits of one phone connection, fixed by the wire.
namespace peer_limits {
inline constexpr std::size_t maxHandshakeText = 2048;
inline constexpr std::size_t maxCipherText = 33'554'418;
inline constexpr std::size_t maxCipherBytes = 25'231'400;
inline constexpr std::size_t minCipherBytes = 40;
inline constexpr std::size_t seenNonces = 4096;
inline constexpr std::size_t maxClientId = 256;
inline constexpr std::size_t maxRequestId = 256;
inline constexpr std::size_t maxQueuedFrames = 128;
inline constexpr std::size_t maxQueuedBytes = 67'108'864;
// Past this many queued bytes the phone's socket stops reading until the queue is down to the
// second figure: the frames of an upload wait in the network, not all here.
inline constexpr std::size_t pauseReadingBytes = 1'048'576;
inline constexpr std::size_t resumeReadingBytes = 262'144;
inline constexpr std::size_t maxRequestBytes = 8'388'608;
inline constexpr std::size_t maxImageRequestBytes = 25'231'360;
inline constexpr std::size_t maxImageQuery = 25'165'824;
inline constexpr std::size_t maxBytesInFlight = 67'108'864;
inline constexpr std::size_t maxRequestsInFlight = 64;
inline constexpr std::size_t maxTimelineAgents = 64;
inline constexpr std::size_t maxOutgoingEnvelope = 25'165'824;
inline constexpr std::size_t maxOutgoingFrame = 33'554'418;
} // namespace peer_limits

// The session service's request entry: type, the whole message, the calling client id.
using RequestHandler = std::function<QCoro::Task<platform::json::object>(
    std::string type, platform::json::object message, std::string clientId)>;
// The extensions' upload-frame entry: the decrypted frame, the client id; a reply or none.
using BinaryFrameHandler = std::function<QCoro::Task<std::optional<platform::json::object>>(
    std::string frame, std::string clientId)>;

// What every peer of one host reads, built once by the host and owned by it.
struct PeerContext {
    std::shared_ptr<DeviceAccessRegistry> registry;
    // The desktop's half of every peer's box.
    marquell::SecretKey privateKey;
    std::string serverId;
    std::string hostName;
    std::chrono::milliseconds pingInterval{};
    std::chrono::milliseconds helloTimeout{};
    RequestHandler onRequest;
    // May be empty: upload frames then close the peer.
    BinaryFrameHandler onBinaryFrame;
};

// What a peer asks of the host that holds it. A peer reaches its owner only through a weak
// reference, so every call follows a successful lock.
class PeerOwner {
public:
    virtual const PeerContext& peerContext() const = 0;
    // Forgets `peer` under `connectionId` (unless another peer took that id meanwhile).
    virtual void removePeer(const std::string& connectionId, const Peer* peer) = 0;
    virtual bool hasOtherOpenPeer(const std::string& clientId, const Peer* except) const = 0;
    // A peer finished its hello, or an accepted one went.
    virtual void notifyClientsChanged() = 0;
    // The last connection of `clientId` closed; the hook's failure is the caller's.
    virtual QCoro::Task<void> clientClosed(std::string clientId) = 0;
    // A peer's socket is finishing its closing handshake; the host's close waits for it.
    virtual void socketClosing(platform::Future<void> ended) = 0;

protected:
    ~PeerOwner() = default;
};

struct PeerFrame {
    bool binary = false;
    QString text;
    QByteArray bytes;
};

// One phone connection: the plain e2ee_hello exchange, the encrypted channel with its replay
// window, the hello with its device authorization, then session requests, answers, upload frames
// and events. Faults close the connection without a word; only a denial tells the phone why.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    enum class SendOutcome { sent, skipped, tooLarge, failed };
    // What an outgoing message over the size limits does: close the peer, or only report it.
    enum class Oversize { close, report };

    Peer(std::weak_ptr<PeerOwner> owner, std::string connectionId,
         std::shared_ptr<RelaySocket> socket);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void listen();

    // Open, with a client id and an authorization that the registry still accepts.
    bool authorized() const;
    // Sends `connection.revoked` with `reason` while open, then closes.
    platform::Future<void> deny(std::string reason);
    platform::Future<void> close();

    bool isClosed() const { return m_closed; }
    // The hello arrived and waits for the registry's answer.
    bool isAuthorizing() const { return m_authorizing; }
    bool hasBox() const { return m_box.has_value(); }
    const std::optional<std::string>& clientId() const { return m_clientId; }
    const std::optional<DeviceAuthorization>& authorization() const { return m_authorization; }
    bool subscribedTo(const std::string& agentId) const {
        return m_timelineSubscription.contains(agentId);
    }

    // A session message through the channel, when the peer is open, has its channel and a
    // client id; a peer no longer authorized is denied instead. A message handed over by move
    // is let go as soon as it is written out, before its frame is sealed.
    SendOutcome send(const platform::json::object& message, Oversize oversize = Oversize::close);
    SendOutcome send(platform::json::object&& message, Oversize oversize = Oversize::close);
    // The encrypted write itself, without the authorization check.
    SendOutcome sendEncrypted(const platform::json::object& message,
                              Oversize oversize = Oversize::close);
    SendOutcome sendEncrypted(platform::json::object&& message,
                              Oversize oversize = Oversize::close);

private:
    std::shared_ptr<PeerOwner> owner() const { return m_owner.lock(); }

    // Receive queue.
    void enqueue(PeerFrame frame);
    QCoro::Task<void> processQueued(PeerFrame frame, std::size_t weight);
    QCoro::Task<void> receive(PeerFrame frame);

    // Handshake and hello.
    void handshake(const PeerFrame& frame);
    bool repeatedHandshake(const QString& text);
    std::optional<QByteArray> decodeCipher(const PeerFrame& frame);
    QCoro::Task<void> hello(platform::json::object hello);
    platform::json::object serverInfo(const std::optional<std::string>& connectionToken) const;

    // Requests.
    QCoro::Task<void> uploadFrame(std::string plaintext);
    QCoro::Task<void> envelope(platform::json::object envelope, std::size_t plaintextBytes);
    QCoro::Task<void> dispatch(std::string type, platform::json::object message,
                               std::optional<std::string> requestId, std::size_t size);
    void refuse(const std::optional<std::string>& requestId, std::string_view code);

    // Sending: whether a session message may go out now (denies a peer no longer authorized);
    // the envelope's text (none after a failure, which closes the peer); its seal and write.
    bool maySend();
    std::optional<std::string> envelopeText(const platform::json::object& message);
    SendOutcome sealAndWrite(std::string plaintext, Oversize oversize);

    QCoro::Task<void> runClose();

    std::weak_ptr<PeerOwner> m_owner;
    std::string m_connectionId;
    std::shared_ptr<RelaySocket> m_socket;
    std::optional<PeerBox> m_box;
    std::string m_phoneKeyText;
    std::optional<std::string> m_clientId;
    std::optional<DeviceAuthorization> m_authorization;
    bool m_accepted = false;
    bool m_authorizing = false;
    bool m_binaryCiphertext = false;
    bool m_closed = false;
    platform::Memo<void> m_closeRun;
    std::set<std::string, std::less<>> m_timelineSubscription;
    std::deque<std::string> m_seenOrder;
    std::unordered_set<std::string> m_seen;
    std::set<std::string, std::less<>> m_requestIdsInFlight;
    platform::SerialChain m_receiveChain;
    std::unique_ptr<platform::OneShotTimer> m_helloTimer;
    std::size_t m_queuedFrames = 0;
    std::size_t m_queuedBytes = 0;
    std::size_t m_requestsInFlight = 0;
    std::size_t m_bytesInFlight = 0;
};

} // namespace tolvane::host
