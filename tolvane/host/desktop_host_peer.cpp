// Peer lifecycle, the plain e2ee_hello exchange, the encrypted channel and the hello.
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/desktop_host_log.h"
#include "tolvane/host/peer_wire.h"
#include "tolvane/host/relay_socket.h"

#include "platform/base64.h"
#include "platform/text.h"

namespace tolvane::host {

namespace json = platform::json;

namespace {

constexpr std::string_view readyMessage = R"({"type":"e2ee_ready"})";

// JSON text can open with a brace or whitespace but never with bytes 16, 17 or 18, so the first
// byte alone tells an upload frame from a message. An empty plaintext counts as no upload and goes
// on to the JSON parser.
bool isUploadFrame(std::string_view plaintext) {
    if (plaintext.empty())
        return false;
    const auto first = static_cast<unsigned char>(plaintext.front());
    return first == 16 || first == 17 || first == 18;
}

json::object revokedMessage(std::string_view reason) {
    json::object payload;
    payload["reason"] = reason;
    json::object message;
    message["type"] = "connection.revoked";
    message["payload"] = std::move(payload);
    return message;
}

} // namespace

Peer::Peer(std::weak_ptr<PeerOwner> owner, std::string connectionId,
           std::shared_ptr<RelaySocket> socket)
    : m_owner(std::move(owner))
    , m_connectionId(std::move(connectionId))
    , m_socket(std::move(socket)) {}

Peer::~Peer() {
    // A finished close has already moved the socket out, so this acts only for a peer destroyed
    // without one. The future of the closing handshake is dropped here, so nobody waits for it.
    if (m_socket)
        RelaySocket::release(std::move(m_socket), std::nullopt);
}

// Needs the peer to be held by a shared_ptr already: before that weak_from_this gives an empty
// pointer and the callbacks would do nothing. They hold weak pointers because the peer owns both
// the timer and the socket, and strong ones would form a cycle.
void Peer::listen() {
    auto owner = this->owner();
    if (!owner)
        return;
    const PeerContext& context = owner->peerContext();
    std::weak_ptr<Peer> weak = weak_from_this();
    m_socket->setPingInterval(context.pingInterval);
    // The client id is set only after the registry has answered, so this one timeout spans the
    // plain handshake, the encrypted hello and the authorization together.
    m_helloTimer = std::make_unique<platform::OneShotTimer>(context.helloTimeout, [weak] {
        auto peer = weak.lock();
        if (peer && !peer->m_clientId) {
            qCInfo(desktopHostLog) << "peer sent no hello in time";
            peer->close();
        }
    });
    m_socket->listen(
        [weak](const QString& text) {
            if (auto peer = weak.lock())
                peer->enqueue(PeerFrame{false, text, {}});
        },
        [weak](const QByteArray& bytes) {
            if (auto peer = weak.lock())
                peer->enqueue(PeerFrame{true, {}, bytes});
        },
        [weak] {
            if (auto peer = weak.lock())
                peer->close();
        });
}

// Asks the registry on each call instead of caching the answer, so a revocation counts from the
// next check. It does not look at m_accepted, because the hello calls it before setting that flag.
bool Peer::authorized() const {
    if (m_closed || !m_clientId || !m_authorization)
        return false;
    auto owner = this->owner();
    return owner && owner->peerContext().registry->isAuthorized(*m_authorization);
}

platform::Future<void> Peer::deny(std::string reason) {
    if (!m_closed) {
        qCInfo(desktopHostLog).noquote()
            << "denying peer:" << QString::fromUtf8(reason.data(), qsizetype(reason.size()));
        // Must come before the close, which gives the socket away. A peer that is already closed
        // gets no second message.
        sendEncrypted(revokedMessage(reason));
    }
    return close();
}

platform::Future<void> Peer::close() {
    return m_closeRun.run([this] { return runClose(); });
}

QCoro::Task<void> Peer::runClose() {
    // Removing the peer from its owner may drop the last other reference, and the hook below can
    // suspend, so the coroutine keeps the peer alive itself.
    auto guard = shared_from_this();
    // Set before the first suspension, so that frames still arriving, and a hello waiting for the
    // registry, stop at their own checks.
    m_closed = true;
    m_helloTimer.reset();
    auto owner = this->owner();
    std::exception_ptr hookFailure;
    if (owner) {
        owner->removePeer(m_connectionId, this);
        if (m_accepted)
            owner->notifyClientsChanged();
        // With two open peers of one client, closing the first finds the second and skips the
        // hook; closing the second runs it. The test is on the client id, not on acceptance, so a
        // peer revoked right after its authorization also runs it.
        if (m_clientId && !owner->hasOtherOpenPeer(*m_clientId, this)) {
            try {
                auto hook = owner->clientClosed(*m_clientId);
                co_await std::move(hook);
            } catch (...) {
                // Kept until the socket is released and then rethrown to whoever awaits the close,
                // so a failing hook cannot leave the connection open.
                hookFailure = std::current_exception();
            }
        }
    }
    // A phone's socket is closed without a close code.
    auto ended = RelaySocket::release(std::move(m_socket), std::nullopt);
    m_socket.reset();
    if (owner)
        owner->socketClosing(std::move(ended));
    if (hookFailure)
        std::rethrow_exception(hookFailure);
}

// ---- receiving -------------------------------------------------------------------------------

QCoro::Task<void> Peer::receive(PeerFrame frame) {
    auto guard = shared_from_this();
    if (m_closed)
        co_return;
    // The box exists once the plain handshake has succeeded. From then on a text frame starting
    // with a brace can only be a repeat of that handshake, and everything else has to decrypt.
    if (!m_box) {
        handshake(frame);
        co_return;
    }
    if (!frame.binary && frame.text.startsWith(u'{')) {
        if (!repeatedHandshake(frame.text))
            close();
        co_return;
    }
    auto cipher = decodeCipher(frame);
    if (!cipher) {
        close();
        co_return;
    }
    // A view into the cipher bytes, which must stay alive until the frame is opened. The nonce is
    // copied out because it is remembered longer than the frame.
    const std::string_view sealed(cipher->constData(), static_cast<std::size_t>(cipher->size()));
    // A replayed frame is refused before it is opened.
    std::string nonce(sealed.substr(0, PeerBox::nonceBytes));
    if (m_seen.contains(nonce)) {
        qCInfo(desktopHostLog) << "peer reused a nonce";
        close();
        co_return;
    }
    // Both directions share the box key: one of our own frames, sent back, would open.
    if (m_box->sealedHere(sealed)) {
        qCInfo(desktopHostLog) << "peer sent back a frame of the desktop";
        close();
        co_return;
    }
    auto plaintext = m_box->open(sealed);
    if (!plaintext) {
        qCInfo(desktopHostLog) << "peer frame failed authentication";
        close();
        co_return;
    }
    // Recorded only after the frame has authenticated, so forged frames cannot push real nonces
    // out. The set answers lookups and the queue gives the age: with a limit of 3, a fourth nonce
    // removes the first from both.
    m_seen.insert(nonce);
    m_seenOrder.push_back(std::move(nonce));
    if (m_seenOrder.size() > peer_limits::seenNonces) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }

    // Checked again for every frame, as the device may have been revoked since the last one.
    // Before acceptance there is no authorization to check, and the hello has to get through.
    if (m_accepted && !authorized()) {
        deny(std::string(device_access_codes::deviceRevoked));
        co_return;
    }
    if (isUploadFrame(*plaintext)) {
        if (!m_accepted) {
            close();
            co_return;
        }
        auto uploading = uploadFrame(std::move(*plaintext));
        co_await std::move(uploading);
        co_return;
    }
    json::object message;
    bool parsed = true;
    try {
        // The limit is one byte above the text's own length, 201 for 200 bytes, so size is never
        // the reason for a refusal here.
        message = platform::parseJsonObject(*plaintext, {.maxBytes = plaintext->size() + 1});
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        close();
        co_return;
    }
    if (!m_accepted) {
        auto greeting = hello(std::move(message));
        co_await std::move(greeting);
        co_return;
    }
    auto handling = envelope(std::move(message), plaintext->size());
    co_await std::move(handling);
}

void Peer::handshake(const PeerFrame& frame) {
    auto owner = this->owner();
    // A binary frame or a vanished owner also ends up as no request, so past the next check the
    // owner is known to be set.
    auto request = frame.binary || !owner ? std::nullopt : readHandshake(frame.text);
    if (!request) {
        close();
        return;
    }
    auto box = PeerBox::make(owner->peerContext().privateKey, request->key);
    if (!box) {
        qCInfo(desktopHostLog) << "peer offered an unusable key";
        close();
        return;
    }
    // Switches later frames to the encrypted path; the ready answer below still goes out in plain
    // text.
    m_box.emplace(std::move(*box));
    m_phoneKeyText = platform::base64Encode(request->key, true);
    m_binaryCiphertext = request->binaryCiphertext;
    if (!m_socket->sendText(QString::fromLatin1(readyMessage.data(), readyMessage.size())))
        close();
}

// Lets a phone that missed the ready answer ask again before its hello is accepted. Key and binary
// mode must match the first handshake, and the existing box and its seen nonces stay in use.
bool Peer::repeatedHandshake(const QString& text) {
    if (m_clientId || m_accepted)
        return false;
    const auto request = readHandshake(text);
    if (!request || request->keyText != m_phoneKeyText ||
        request->binaryCiphertext != m_binaryCiphertext)
        return false;
    return m_socket->sendText(QString::fromLatin1(readyMessage.data(), readyMessage.size()));
}

// A binary frame is handed on as it came, shared rather than copied: upload data frames are
// large and arrive back to back.
std::optional<QByteArray> Peer::decodeCipher(const PeerFrame& frame) {
    if (frame.binary) {
        const auto size = static_cast<std::size_t>(frame.bytes.size());
        if (size < peer_limits::minCipherBytes || size > peer_limits::maxCipherBytes)
            return std::nullopt;
        return frame.bytes;
    }
    auto cipher = readCipherFrame(false, frame.text, {});
    if (!cipher)
        return std::nullopt;
    return QByteArray::fromStdString(*cipher);
}

// ---- hello -----------------------------------------------------------------------------------

QCoro::Task<void> Peer::hello(json::object hello) {
    auto guard = shared_from_this();
    auto request = readHello(hello);
    if (!request) {
        close();
        co_return;
    }
    if (request->tokenNotText) {
        deny(std::string(device_access_codes::authorizationRequired));
        co_return;
    }
    std::optional<std::string> connectionToken = std::move(request->connectionToken);
    std::optional<std::string> pairingToken = std::move(request->pairingToken);
    std::optional<std::string> platformName = std::move(request->clientPlatform);
    const std::string id = request->clientId;

    auto owner = this->owner();
    if (!owner) {
        close();
        co_return;
    }
    auto registry = owner->peerContext().registry;
    // Dropped before the wait, so that a slow authorization does not keep the host alive; the
    // registry pointer was copied out first.
    owner.reset();

    std::optional<DeviceAuthorization> authorization;
    std::string refusal;
    bool failed = false;
    m_authorizing = true;
    try {
        auto authorizing = registry->authorize(id, std::move(connectionToken),
                                               std::move(pairingToken), std::move(platformName));
        authorization = co_await std::move(authorizing);
    } catch (const DeviceAccessException& error) {
        // A refusal by the registry is told to the phone by its code, while any other failure is
        // only logged and closes the connection without a reason.
        refusal = error.code();
    } catch (const std::exception& error) {
        failed = true;
        qCWarning(desktopHostLog) << "device authorization failed:" << error.what();
    }
    m_authorizing = false;
    // The hello timer or a lost socket may have closed the peer during the wait; the result is
    // then discarded.
    if (m_closed)
        co_return;
    if (!refusal.empty()) {
        deny(refusal);
        co_return;
    }
    if (failed || !authorization) {
        close();
        co_return;
    }
    // A newly issued token is taken out before the authorization is stored, so the peer keeps it
    // only long enough to send it in the server info.
    const std::optional<std::string> newToken = authorization->connectionToken;
    authorization->connectionToken.reset();
    m_authorization = std::move(authorization);
    m_clientId = id;
    // Catches a revocation that happened during the wait. Both the client id and the authorization
    // must be set first, or this would always fail.
    if (!authorized()) {
        deny(std::string(device_access_codes::deviceRevoked));
        co_return;
    }
    m_accepted = true;
    m_helloTimer.reset();
    qCInfo(desktopHostLog) << "peer authorized" << (newToken ? "(new pairing)" : "");
    send(serverInfo(newToken));
    if (auto owner = this->owner())
        owner->notifyClientsChanged();
}

json::object Peer::serverInfo(const std::optional<std::string>& connectionToken) const {
    auto owner = this->owner();
    json::object info;
    info["status"] = "server_info";
    info["serverId"] = owner ? owner->peerContext().serverId : std::string();
    info["hostname"] = owner ? owner->peerContext().hostName : std::string();
    info["platform"] = "windows";
    info["runtime"] = "vesk-v2";
    info["protocolVersion"] = 1;
    info["deviceAuthorization"] = "credential-v1";
    // Present only when the authorization issued a token; otherwise the field is left out
    // entirely, not sent empty.
    if (connectionToken)
        info["connectionToken"] = *connectionToken;
    json::object message;
    message["type"] = "status";
    message["payload"] = std::move(info);
    return message;
}

} // namespace tolvane::host
