/*
 * Plays the phone's side of an encrypted relay connection, so that a test can drive the desktop as
 * a phone would. `connect` opens the socket, `handshake` exchanges plain JSON, and `hello` sends
 * the first encrypted message; `pair` runs the three in that order. Incoming frames pass from
 * `onText` or `onBinary` through `onCiphertext` to `onPlaintext`, which completes the waiting
 * request in `m_pending` or queues the message in `m_inbox`. Outgoing messages are sealed by
 * `encrypt` and sent by `write`. A breach of the protocol is recorded by `violation` and drops the
 * connection.
 */
#include "testing/phone/phone_sim.h"

#include "marquell/velmora_transport.h"
#include "platform/async/failures.h"
#include "platform/async/timing.h"
#include "platform/async/worker.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/websocket_frames.h"
#include "tolvane/host/relay_socket.h"

#include <QUrlQuery>

#include <sodium.h>

#include <limits>
#include <stdexcept>

namespace testing_phone {

namespace {

constexpr std::size_t nonceBytes = crypto_box_NONCEBYTES;
// An encrypted frame is the nonce (24 bytes), the tag (16) and the ciphertext, so 40 bytes is a
// frame with empty plaintext.
constexpr std::size_t minFrameBytes = crypto_box_NONCEBYTES + crypto_box_MACBYTES;

std::string toStd(const QByteArray& bytes) {
    return std::string(bytes.constData(), bytes.size());
}

QByteArray toBytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Sent unencrypted, since the desktop needs this public key before it can derive the shared one.
json::object e2eeHello(const std::string& keyText, bool binaryCiphertext) {
    json::object capabilities;
    capabilities["binaryCiphertext"] = binaryCiphertext;
    json::object message;
    message["type"] = "e2ee_hello";
    message["key"] = keyText;
    message["capabilities"] = std::move(capabilities);
    return message;
}

json::object helloMessage(const std::string& clientId, const std::optional<std::string>& platform,
                          const std::optional<std::string>& connectionToken,
                          const std::optional<std::string>& pairingToken) {
    json::object message;
    message["type"] = "hello";
    message["clientId"] = clientId;
    message["protocolVersion"] = 1;
    // At most one token is sent, and a connection token wins: once `helloWith` has stored one,
    // later hellos no longer offer the pairing token.
    if (connectionToken)
        message["connectionToken"] = *connectionToken;
    else if (pairingToken)
        message["pairingToken"] = *pairingToken;
    if (platform)
        message["clientPlatform"] = *platform;
    return message;
}

// The same wrapping that `onPlaintext` demands of incoming messages.
json::object sessionEnvelope(const json::object& message) {
    json::object envelope;
    envelope["type"] = "session";
    envelope["message"] = message;
    return envelope;
}

// A `type` or `requestId` among the members is skipped, so the arguments decide both and the id
// sent is the one the caller waits on.
json::object requestMessage(const std::string& type, const std::string& requestId,
                            const json::object& members) {
    json::object message;
    message["type"] = type;
    message["requestId"] = requestId;
    for (const auto& member : members)
        if (member.key() != "type" && member.key() != "requestId")
            message[member.key()] = member.value();
    return message;
}

// Gives an empty string when there is no such text member, so callers can compare without testing
// for presence first.
std::string textOf(const json::object& object, std::string_view key) {
    const auto* value = platform::jsonString(object, key);
    return value ? std::string(*value) : std::string();
}

// Wraps the future in a task, the form `answerOf` hands to `withTimeout`. Taken by value, the
// future lives in the coroutine's frame.
QCoro::Task<json::object> awaitAnswer(platform::Future<json::object> answer) {
    co_return co_await answer;
}

// The first byte of an upload frame says which of the three kinds it is.
constexpr char startKind = 16;
constexpr char dataKind = 17;
constexpr char finishKind = 18;

// The kind, one byte of length, then the id: a start frame for "u1" begins 16, 2, 'u', '1'. The
// single length byte is what limits the id to 255 bytes, and an empty id is refused.
QByteArray framePrefix(char kind, std::string_view requestId) {
    if (requestId.empty() || requestId.size() > 255)
        throw std::invalid_argument("an upload frame's request id has 1 to 255 bytes");
    QByteArray frame;
    frame.append(kind);
    frame.append(static_cast<char>(static_cast<unsigned char>(requestId.size())));
    frame.append(requestId.data(), qsizetype(requestId.size()));
    return frame;
}

} // namespace

PhoneUpload uploadOf(std::string fileName, std::string mimeType, QByteArray bytes) {
    PhoneUpload upload;
    upload.fileName = std::move(fileName);
    upload.mimeType = std::move(mimeType);
    // The size has to be taken before the bytes move into the lambda below.
    upload.size = bytes.size();
    upload.read = [bytes = std::move(bytes)](std::int64_t offset, std::int64_t count) {
        return bytes.mid(qsizetype(offset), qsizetype(count));
    };
    return upload;
}

// After the prefix come two bytes of header length, high byte first, then the JSON. A header of
// 300 bytes is written as 1, 44 (256 + 44), and two bytes can express no more than 65,535.
QByteArray uploadStartFrame(std::string_view requestId, const json::object& header) {
    const std::string text = platform::dumpJson(header);
    if (text.size() > 65'535)
        throw std::invalid_argument("a start header has at most 65,535 bytes");
    QByteArray frame = framePrefix(startKind, requestId);
    frame.append(static_cast<char>(static_cast<unsigned char>(text.size() >> 8)));
    frame.append(static_cast<char>(static_cast<unsigned char>(text.size() & 0xFF)));
    frame.append(text.data(), qsizetype(text.size()));
    return frame;
}

// The data carries no length of its own; it runs to the end of the frame.
QByteArray uploadDataFrame(std::string_view requestId, QByteArrayView data) {
    QByteArray frame = framePrefix(dataKind, requestId);
    frame.append(data);
    return frame;
}

QByteArray uploadFinishFrame(std::string_view requestId) {
    return framePrefix(finishKind, requestId);
}

json::object uploadBeginMembers(const PhoneUpload& upload) {
    json::object members;
    members["requestId"] = upload.requestId;
    members["fileName"] = upload.fileName;
    members["mimeType"] = upload.mimeType;
    members["size"] = upload.size;
    members["modifiedAt"] = upload.modifiedAt;
    return members;
}

json::object uploadHeader(const PhoneUpload& upload) {
    json::object header;
    header["mime"] = upload.mimeType;
    header["size"] = upload.size;
    header["encoding"] = "binary";
    header["modifiedAt"] = upload.modifiedAt;
    header["fileName"] = upload.fileName;
    // Applied last, so an extra with the name of a standard member replaces it.
    for (const auto& [key, value] : upload.headerExtras)
        header[key] = value;
    return header;
}

// Only scheme and endpoint; `connect` adds the path and the query.
QUrl PhoneOffer::relayBase() const {
    return QUrl(QString::fromStdString((useTls ? "wss://" : "ws://") + endpoint));
}

PhoneOffer decodeOffer(std::string_view codeOrLink, const marquell::PairingSettings& settings) {
    const std::string link = marquell::PairingCode::decode(codeOrLink, settings);
    const marquell::VelmoraOffer parsed =
        marquell::VelmoraOffer::parse(link, settings.publicRelayEndpoint);
    return PhoneOffer{parsed.serverId, parsed.daemonPublicKey, parsed.pairingToken, parsed.endpoint,
                      parsed.useTls};
}

// The item is queued before the wake completes, so a resumed `pop` finds it there.
void PhoneSimulator::Mailbox::push(json::object item) {
    items.push_back(std::move(item));
    wake.complete();
}

// Items already queued stay readable, because `pop` looks at `closed` only once the queue is
// empty.
void PhoneSimulator::Mailbox::close() {
    closed = true;
    wake.complete();
}

// Makes one key pair for the life of the object, so reconnecting keeps the same identity. The
// shared key is computed once here and used by `encrypt` and `onCiphertext` for each frame.
PhoneSimulator::PhoneSimulator(PhoneOffer offer, PhoneOptions options)
    : m_offer(std::move(offer))
    , m_options(std::move(options)) {
    platform::ensureSodium();
    if (m_offer.desktopPublicKey.size() != crypto_box_PUBLICKEYBYTES)
        throw std::invalid_argument("the desktop's public key has 32 bytes");
    if (m_options.clientId.empty())
        m_options.clientId = platform::randomBase64Url(16);
    std::string publicKey(crypto_box_PUBLICKEYBYTES, '\0');
    if (crypto_box_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                           m_secretKey.data()) != 0)
        throw std::runtime_error("cannot make the phone's key pair");
    m_publicKey = std::move(publicKey);
    if (crypto_box_beforenm(m_sharedKey.data(),
                            reinterpret_cast<const unsigned char*>(m_offer.desktopPublicKey.data()),
                            m_secretKey.data()) != 0)
        throw std::runtime_error("the desktop's public key is unusable");
}

// The socket's own end drops the connection without a closing handshake and reports nothing.
PhoneSimulator::~PhoneSimulator() = default;

std::string PhoneSimulator::publicKeyText() const {
    return platform::base64Encode(m_publicKey);
}

// Starts a fresh connection and clears what belonged to the last one: mailboxes, seen nonces,
// counters and the revocation reason. The connection token and the recorded violations are kept,
// so a later `hello` can use the token. On return the socket is open but `handshake` has still to
// run.
QCoro::Task<void> PhoneSimulator::connect(std::optional<QUrl> relayBase) {
    m_socket.reset();
    m_open = false;
    m_channel = false;
    m_closed = platform::Completion<void>();
    m_plain = Mailbox{};
    m_inbox = Mailbox{};
    m_seenNonces.clear();
    m_revokedReason.reset();
    m_binaryFrames = 0;
    m_textFrames = 0;

    QUrl url = relayBase.value_or(m_offer.relayBase());
    url.setPath(m_options.phonePath);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("serverId"), QString::fromStdString(m_offer.serverId));
    if (m_options.connectionId)
        query.addQueryItem(QStringLiteral("connectionId"), *m_options.connectionId);
    url.setQuery(query);

    tolvane::host::RelaySocket::Options options;
    options.connectTimeout = m_options.timeout;
    // A phone takes whatever the desktop sends and queues whatever its caller writes; the
    // upload paces itself by its window.
    options.maxIncomingMessage = std::numeric_limits<std::int32_t>::max() - 1;
    options.maxUnsentBytes = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<tolvane::host::RelaySocket> socket;
    try {
        socket = co_await tolvane::host::RelaySocket::connect(url, std::move(options));
    } catch (const tolvane::host::RelaySocketError&) {
        // Callers see failures as PhoneError codes, so the socket's own error type is translated
        // here.
        throw PhoneError("phone_connect_failed");
    }
    m_socket = socket;
    // The end callback compares this address only to tell which socket ended: the end of one
    // already replaced or dropped must not close the current connection.
    tolvane::host::RelaySocket* raw = socket.get();
    socket->listen([this](const QString& text) { onText(text); },
                   [this](const QByteArray& bytes) { onBinary(bytes); },
                   [this, raw] {
                       if (m_socket.get() == raw)
                           onDisconnected();
                   });
    // Wakes `drainTo`, which waits for unsent bytes to shrink.
    socket->onWritten([this] { m_written.complete(); });
    m_open = true;
}

// Sends the phone's key and waits for the desktop's answer in the plain mailbox. The answer must
// hold `type` and nothing else; any further member counts as a violation.
QCoro::Task<void> PhoneSimulator::handshake() {
    sendPlainText(QString::fromStdString(
        platform::dumpJson(e2eeHello(publicKeyText(), m_options.binaryCiphertext))));
    json::object ready = co_await pop(m_plain);
    if (textOf(ready, "type") != "e2ee_ready" || ready.size() != 1) {
        violation("expected e2ee_ready");
        throw PhoneError("phone_protocol_violation");
    }
    // From here on ciphertext is accepted; before this, `onText` and `onBinary` treat it as a
    // violation.
    m_channel = true;
}

QCoro::Task<json::object> PhoneSimulator::hello() {
    json::object message = helloMessage(m_options.clientId, m_options.clientPlatform,
                                        m_connectionToken, m_offer.pairingToken);
    co_return co_await helloWith(std::move(message));
}

// Sends the given hello and reads the inbox until the server info arrives. Other messages that
// come first are discarded, and a revocation ends the wait with its reason.
QCoro::Task<json::object> PhoneSimulator::helloWith(json::object message) {
    sendEncrypted(toBytes(platform::dumpJson(message)));
    for (;;) {
        json::object reply = co_await pop(m_inbox);
        const std::string type = textOf(reply, "type");
        const auto* payload = platform::jsonObject(reply, "payload");
        if (type == "connection.revoked")
            throw PhoneError("connection_revoked", payload ? textOf(*payload, "reason") : "");
        if (type != "status" || !payload || textOf(*payload, "status") != "server_info")
            continue;
        json::object info = *payload;
        // Kept for the next connection, where `helloMessage` prefers it to the pairing token.
        if (const auto* token = platform::jsonString(info, "connectionToken"))
            m_connectionToken = std::string(*token);
        co_return info;
    }
}

QCoro::Task<json::object> PhoneSimulator::pair(std::optional<QUrl> relayBase) {
    co_await connect(std::move(relayBase));
    co_await handshake();
    co_return co_await hello();
}

// Sends a request and returns its answer, or throws PhoneError on an error reply, a timeout or a
// closed connection. An id given in the members is used as it is; otherwise one is made from a
// counter shared with `upload`, so a request and then an upload get "r1" and "u2".
QCoro::Task<json::object> PhoneSimulator::request(std::string type, json::object members) {
    std::string requestId = textOf(members, "requestId");
    if (requestId.empty())
        requestId = "r" + std::to_string(++m_nextRequest);
    if (!m_open)
        throw PhoneError("phone_closed");
    platform::Completion<json::object> answer;
    // Registered before sending, so that an answer has a waiter however soon it comes. A second
    // request under an id still in use takes the first one's place.
    m_pending[requestId] = answer;
    sendMessage(requestMessage(type, requestId, members));
    auto answered = answerOf(requestId, answer);
    json::object result = co_await std::move(answered);
    co_return result;
}

QCoro::Task<json::object> PhoneSimulator::answerOf(std::string requestId,
                                                   platform::Completion<json::object> answer) {
    const std::chrono::milliseconds limit = m_options.timeout;
    auto waiting = awaitAnswer(answer.future());
    auto onTimeout = [] { return PhoneError("phone_timeout"); };
    try {
        json::object result = co_await platform::withTimeout(std::move(waiting), limit, onTimeout);
        co_return result;
    } catch (...) {
        auto pending = m_pending.find(requestId);
        // The id may by now belong to a newer request, whose entry has to stay; so the entry is
        // removed only if it is this very answer.
        if (pending != m_pending.end() && pending->second.future().sameAs(answer.future()))
            m_pending.erase(pending);
        // The wait for the answer ends too; left pending, nothing would ever resume or free it.
        answer.fail(PhoneError("phone_timeout"));
        throw;
    }
}

// Sends the begin request, a start frame, the data frames in file order and a finish frame, then
// waits for the answer and returns its `file` object. Sealing runs on workers ahead of the
// sending, while reading the source and writing to the socket stay in this coroutine.
QCoro::Task<json::object> PhoneSimulator::upload(PhoneUpload upload) {
    if (upload.requestId.empty())
        upload.requestId = "u" + std::to_string(++m_nextRequest);
    if (!m_open)
        throw PhoneError("phone_closed");
    if (!upload.read || upload.frameBytes < 1)
        throw std::invalid_argument("an upload needs its bytes and a frame size");
    const std::string requestId = upload.requestId;
    // The begin's rpc_error and the finish's file.upload.response both name the request id.
    platform::Completion<json::object> answer;
    m_pending[requestId] = answer;
    sendMessage(requestMessage("file.upload.request", requestId, uploadBeginMembers(upload)));
    sendUploadFrame(uploadStartFrame(requestId, uploadHeader(upload)));
    // A phone frames and seals on its own processor: the next frame is made on a worker while
    // this one travels, so that the phone's work neither counts as the desktop's nor holds up a
    // relay stand-in on this thread.
    const auto seal = [this, &requestId](const QByteArray& data) {
        return platform::runOnWorker(
            [this, requestId, data] { return encrypt(uploadDataFrame(requestId, data)); });
    };
    // As many frames sealed ahead as the window holds.
    const std::size_t ahead = static_cast<std::size_t>(
        std::max<std::int64_t>(1, upload.window / std::max<std::int64_t>(1, upload.frameBytes)));
    std::int64_t readUpTo = 0;
    std::deque<QCoro::Task<QByteArray>> next;
    // Fills the queue up to `ahead` frames. A window of 1000 with frames of 300 allows 3, and a
    // window smaller than one frame still allows 1, without which nothing would be sent.
    const auto sealAhead = [&] {
        while (readUpTo < upload.size && next.size() < ahead) {
            const QByteArray data =
                upload.read(readUpTo, std::min(upload.frameBytes, upload.size - readUpTo));
            // Without this an empty read would leave `readUpTo` where it is and the loop would
            // never end.
            if (data.isEmpty())
                throw std::runtime_error("the upload's source ended early");
            // Advances by what was really read, so after a short read the next frame starts at the
            // right byte.
            readUpTo += data.size();
            // Tasks are queued in file order and taken from the front, so the frames go out in
            // order even if a later one is sealed first.
            next.push_back(seal(data));
        }
    };
    // Stored instead of thrown, because the queued tasks must be awaited first and `co_await` is
    // not allowed inside a catch block.
    std::exception_ptr failure;
    try {
        sealAhead();
    } catch (...) {
        failure = std::current_exception();
    }
    while (!next.empty() && !failure) {
        auto sealing = std::move(next.front());
        next.pop_front();
        QByteArray sealed = co_await std::move(sealing);
        // An answer before the end, such as a refusal, makes the remaining data pointless. The
        // loop stops and the answer is dealt with at the end as usual.
        if (answer.future().isDone())
            break;
        try {
            // Refilled before this frame is written, so the workers are busy while it travels.
            sealAhead();
            write(std::move(sealed), m_options.sendBinary);
            auto draining = drainTo(upload.window);
            co_await std::move(draining);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The workers' sealing uses this object: it ends before the upload goes on or fails.
    for (auto& sealing : next) {
        auto ending = platform::failureOf(std::move(sealing));
        co_await std::move(ending);
    }
    if (failure)
        std::rethrow_exception(failure);
    sendUploadFrame(uploadFinishFrame(requestId));

    auto answered = answerOf(requestId, answer);
    json::object reply = co_await std::move(answered);
    // An upload can also fail through an ordinary response that carries an `error` text, which is
    // turned into an exception here.
    if (const auto* error = platform::jsonString(reply, "error"))
        throw PhoneError(std::string(*error));
    const auto* file = platform::jsonObject(reply, "file");
    if (!file)
        throw PhoneError("phone_protocol_violation", "an upload's answer without its file");
    co_return *file;
}

// Waits until at most `unwritten` bytes are unsent: with a limit of 1000, 1200 waits and exactly
// 1000 returns. It also returns quietly when the connection ends, leaving the failed answer to
// report that. The timeout covers the whole wait, not each step.
QCoro::Task<void> PhoneSimulator::drainTo(std::int64_t unwritten) {
    const platform::Stopwatch watch;
    while (m_open && m_socket && m_socket->unsentBytes() > std::uint64_t(unwritten)) {
        const auto left = m_options.timeout - watch.elapsed();
        if (left.count() <= 0)
            throw PhoneError("phone_timeout");
        // A completion that is already done would end the next sleep at once, so it is replaced
        // before waiting again.
        if (m_written.isDone())
            m_written = platform::Completion<void>();
        auto written = m_written.future();
        co_await platform::sleepFor(left, written);
    }
}

// Upload frames are encrypted as they are, without the JSON session envelope that `sendMessage`
// adds.
void PhoneSimulator::sendUploadFrame(const QByteArray& frame) {
    sendEncrypted(frame);
}

void PhoneSimulator::sendMessage(const json::object& message) {
    sendEncrypted(toBytes(platform::dumpJson(sessionEnvelope(message))));
}

QCoro::Task<json::object> PhoneSimulator::nextMessage() {
    co_return co_await pop(m_inbox);
}

// Messages of other types taken on the way are lost to later calls. The timeout starts afresh with
// each message, so steady traffic can stretch the wait beyond it.
QCoro::Task<json::object> PhoneSimulator::nextEvent(std::string type) {
    for (;;) {
        json::object message = co_await pop(m_inbox);
        if (textOf(message, "type") == type)
            co_return message;
    }
}

// Takes the oldest item, waiting up to the timeout for one. The queue is tested again after each
// wake, since a wake means only that something changed: an item came, the mailbox closed, or the
// time ran out.
QCoro::Task<json::object> PhoneSimulator::pop(Mailbox& mailbox) {
    const platform::Stopwatch watch;
    while (mailbox.items.empty()) {
        if (mailbox.closed)
            throw PhoneError("phone_closed");
        const auto left = m_options.timeout - watch.elapsed();
        if (left.count() <= 0)
            throw PhoneError("phone_timeout");
        if (mailbox.wake.isDone())
            mailbox.wake = platform::Completion<void>();
        auto wake = mailbox.wake.future();
        co_await platform::sleepFor(left, wake);
    }
    json::object item = std::move(mailbox.items.front());
    mailbox.items.pop_front();
    co_return item;
}

void PhoneSimulator::sendPlainText(const QString& text) {
    sendRawText(text);
}

// Returns the nonce followed by the tag and ciphertext, so 100 bytes of plaintext make a frame of
// 140. A caller may supply the nonce, for instance to repeat one; otherwise it is random. The
// method changes no member, which lets `upload` run it on several workers at once.
QByteArray PhoneSimulator::encrypt(const QByteArray& plaintext,
                                   std::optional<QByteArray> nonce) const {
    const QByteArray n = nonce.value_or(toBytes(platform::randomBytes(nonceBytes)));
    if (static_cast<std::size_t>(n.size()) != nonceBytes)
        throw std::invalid_argument("a nonce has 24 bytes");
    // Room for the frame header in front, so that the frame is masked where it lies.
    QByteArray frame =
        platform::websocket::framePayload(static_cast<qsizetype>(minFrameBytes) + plaintext.size());
    auto* out = reinterpret_cast<unsigned char*>(frame.data());
    // The nonce travels in the clear at the front, because the receiver needs it to open the box.
    std::copy(n.begin(), n.end(), frame.begin());
    if (crypto_box_easy_afternm(
            out + nonceBytes, reinterpret_cast<const unsigned char*>(plaintext.constData()),
            static_cast<unsigned long long>(plaintext.size()),
            reinterpret_cast<const unsigned char*>(n.constData()), m_sharedKey.data()) != 0)
        throw std::runtime_error("encryption failed");
    return frame;
}

void PhoneSimulator::sendEncrypted(const QByteArray& plaintext, std::optional<bool> binary) {
    write(encrypt(plaintext), binary.value_or(m_options.sendBinary));
}

// Does nothing when the connection is closed; a waiting request learns of that from
// `onDisconnected`. Ciphertext that is not sent as binary goes out as base64 text.
void PhoneSimulator::write(QByteArray frame, bool binary) {
    if (!m_socket || !m_open)
        return;
    if (binary)
        m_socket->sendBinary(std::move(frame));
    else
        m_socket->sendAsciiText(toBytes(platform::base64Encode(toStd(frame))));
}

// Sends the text as given, with no envelope or encryption, so a test can also send what a correct
// phone would not.
void PhoneSimulator::sendRawText(const QString& text) {
    if (m_socket && m_open)
        m_socket->sendText(text);
}

void PhoneSimulator::sendRawBinary(const QByteArray& bytes) {
    if (m_socket && m_open)
        m_socket->sendBinary(bytes);
}

// Only starts the closing. `m_open` stays true and waiters stay pending until the socket reports
// its end.
void PhoneSimulator::close() {
    if (m_socket && m_open)
        m_socket->close(1000);
}

// Waits for the end of the current connection with no timeout of its own. `connect` installs a new
// completion, so each connection has its own end.
QCoro::Task<void> PhoneSimulator::closed() {
    auto done = m_closed.future();
    co_await done;
}

void PhoneSimulator::onText(const QString& text) {
    // The brace is not in the base64 alphabet, so the first character is enough to tell plain JSON
    // from ciphertext.
    if (text.startsWith(u'{')) {
        try {
            m_plain.push(platform::parseJsonObject(text.toStdString()));
        } catch (const std::exception&) {
            violation("plain frame is not a JSON object");
        }
        return;
    }
    if (!m_channel)
        return violation("ciphertext before e2ee_ready");
    std::string frame;
    try {
        frame = platform::base64Decode(text.toStdString());
    } catch (const platform::Base64Error&) {
        return violation("text frame is not standard base64");
    }
    ++m_textFrames;
    onCiphertext(toBytes(frame));
}

void PhoneSimulator::onBinary(const QByteArray& bytes) {
    if (!m_channel)
        return violation("ciphertext before e2ee_ready");
    ++m_binaryFrames;
    onCiphertext(bytes);
}

// Checks length, then nonce, then the seal. The length test comes first because the subtraction
// below would go negative for a frame under 40 bytes.
void PhoneSimulator::onCiphertext(const QByteArray& bytes) {
    if (static_cast<std::size_t>(bytes.size()) < minFrameBytes)
        return violation("frame shorter than nonce and tag");
    const std::string nonce = toStd(bytes.left(nonceBytes));
    // Each nonce may occur once per connection; `connect` empties the set.
    if (!m_seenNonces.insert(nonce).second)
        return violation("reused nonce");
    QByteArray plaintext(bytes.size() - static_cast<qsizetype>(minFrameBytes), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    // The nonce is read from the start of the frame, and the sealed part, tag first, begins right
    // after it.
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(plaintext.data()),
                                     in + nonceBytes,
                                     static_cast<unsigned long long>(bytes.size()) - nonceBytes, in,
                                     m_sharedKey.data()) != 0)
        return violation("box does not open");
    onPlaintext(plaintext);
}

// Unwraps the session envelope and routes the message: to the request whose id it names, or
// otherwise to the inbox. An answer whose id nobody waits on also lands in the inbox.
void PhoneSimulator::onPlaintext(const QByteArray& plaintext) {
    json::object envelope;
    try {
        envelope = platform::parseJsonObject(toStd(plaintext));
    } catch (const std::exception&) {
        return violation("plaintext is not a JSON object");
    }
    const auto* message = platform::jsonObject(envelope, "message");
    if (textOf(envelope, "type") != "session" || !message)
        return violation("plaintext is not a session envelope");
    const std::string type = textOf(*message, "type");
    const auto* payload = platform::jsonObject(*message, "payload");
    // Noted but not consumed: the message goes on to the inbox, where `helloWith` looks for it.
    if (type == "connection.revoked" && payload)
        m_revokedReason = textOf(*payload, "reason");
    // In this mode the id stands in the message itself rather than its payload, and the waiter
    // gets the whole message.
    if (m_options.echoedAnswers) {
        auto pending = m_pending.find(textOf(*message, "requestId"));
        if (pending != m_pending.end()) {
            // Copied and erased before completing, since the resumed waiter may change `m_pending`
            // and make the iterator invalid.
            auto answer = pending->second;
            m_pending.erase(pending);
            answer.complete(*message);
            return;
        }
    }
    if ((type == "rpc_response" || type == "rpc_error" || type == "file.upload.response") &&
        payload) {
        auto pending = m_pending.find(textOf(*payload, "requestId"));
        if (pending != m_pending.end()) {
            auto answer = pending->second;
            m_pending.erase(pending);
            if (type != "rpc_error")
                answer.complete(*payload);
            else
                answer.fail(PhoneError(textOf(*payload, "code")));
            return;
        }
    }
    m_inbox.push(*message);
}

// Ends everything that waits on this connection. The flags drop first, so a waiter resumed below
// already sees it as closed and cannot send on it.
void PhoneSimulator::onDisconnected() {
    m_open = false;
    m_channel = false;
    m_plain.close();
    m_inbox.close();
    // The map is emptied before the loop because a failed waiter looks itself up there and may
    // erase, which would disturb an iteration over the live map.
    for (auto& [id, answer] : std::exchange(m_pending, {}))
        answer.fail(PhoneError("phone_closed"));
    m_closed.complete();
}

// Records the reason even if no socket is left. Taking the socket out of `m_socket` first makes
// its own end callback find a different pointer, so `onDisconnected` runs once.
void PhoneSimulator::violation(std::string reason) {
    m_violations.push_back(std::move(reason));
    // Dropped at once, without a closing handshake: nothing more of a faulty peer is read.
    if (auto socket = std::exchange(m_socket, nullptr))
        onDisconnected();
}

} // namespace testing_phone
