/*
 * Answers file reads over the relay with nothing between socket and disk. Each connection id the
 * control socket reports gets its own entry and its own data socket, whose text frames go to the
 * key handshake and whose binary frames go to the read path. The handshake must come first, since
 * it leaves the shared key that opens requests and seals answers. A read then runs from opened
 * frame to sent answer without suspending, and an exception in either handler closes just that
 * connection's socket.
 */
#include "bench/workspace_reads_floor.h"

#include "platform/async/detach.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/websocket_frames.h"
#include "tolvane/host/relay_socket.h"

#include <QFile>
#include <QLoggingCategory>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace workspace_reads {

namespace json = platform::json;

namespace {

Q_LOGGING_CATEGORY(floorLog, "pelvaro.bench.workspace_reads_floor")

const unsigned char* bytes(const char* data) {
    // libsodium takes unsigned bytes while the strings and Qt arrays hold char; this changes the
    // pointer type and copies nothing.
    return reinterpret_cast<const unsigned char*>(data);
}

// The rpc_response of a read, as the desktop answers it, with the file's base64 written in
// place: one buffer, sized before anything is written.
QByteArray answerPlaintext(const std::string& requestId, const std::string& cwd,
                           const std::string& path, const QByteArray& file) {
    // The literals put no quotes around the id and paths because appendJsonString writes them. The
    // content differs: head ends with its opening quote and tail starts with the closing one, so
    // the base64 goes between them unescaped, as its alphabet has no quote or backslash.
    std::string head = R"({"type":"session","message":{"type":"rpc_response","payload":{)";
    head += R"("requestId":)";
    platform::appendJsonString(head, requestId);
    head += R"(,"cwd":)";
    platform::appendJsonString(head, cwd);
    head += R"(,"path":)";
    platform::appendJsonString(head, path);
    head += R"(,"mode":"file","directory":null,"file":{"path":)";
    platform::appendJsonString(head, path);
    head += R"(,"content":")";
    std::string tail = R"(","encoding":"base64","mimeType":"application/octet-stream",)";
    tail += R"("mime":"application/octet-stream","size":)";
    // The size reported is that of the raw file, not of its longer base64 text.
    tail += std::to_string(file.size());
    tail += R"(,"kind":"binary"},"error":null}}})";

    const std::size_t base64 = platform::base64EncodedLength(std::size_t(file.size()));
    // Left uninitialized because the three writes below cover it exactly: head, then base64, then
    // tail. A change to one length must be matched in the offsets.
    QByteArray text(qsizetype(head.size() + base64 + tail.size()), Qt::Uninitialized);
    char* out = text.data();
    std::memcpy(out, head.data(), head.size());
    platform::base64EncodeTo(out + head.size(), std::string_view(file.constData(), file.size()));
    std::memcpy(out + head.size() + base64, tail.data(), tail.size());
    return text;
}

} // namespace

// One phone's socket and shared key. An empty boxKey means the handshake has not succeeded, and a
// null socket means the connect has not finished.
struct FloorReader::Connection {
    std::shared_ptr<tolvane::host::RelaySocket> socket;
    std::string boxKey;
};

FloorReader::FloorReader(QUrl relay, QString serverId)
    : m_publicKey(crypto_box_PUBLICKEYBYTES, '\0')
    , m_secretKey(crypto_box_SECRETKEYBYTES, '\0')
    , m_control(std::move(relay), std::move(serverId),
                {.connected = [this](const QString& id) { open(id); }, .disconnected = {}}) {
    // The key pair is made once per reader, so every phone seals to the same public key while each
    // connection derives its own shared key.
    if (crypto_box_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()),
                           reinterpret_cast<unsigned char*>(m_secretKey.data())) != 0)
        throw std::runtime_error("no key pair for the floor");
}

FloorReader::~FloorReader() {
    for (auto& [id, connection] : m_connections) {
        // The socket is still null if its connect has not completed.
        if (connection->socket)
            tolvane::host::RelaySocket::release(std::move(connection->socket), std::nullopt);
    }
    // Unlike a plain memset, this wipe is not optimized away before the string is freed.
    sodium_memzero(m_secretKey.data(), m_secretKey.size());
}

QCoro::Task<void> FloorReader::start(std::chrono::milliseconds timeout) {
    auto starting = m_control.start(timeout);
    co_await std::move(starting);
}

void FloorReader::open(const QString& connectionId) {
    // A repeated id keeps its existing entry; replacing it would destroy the Connection that a
    // running connect or the socket's handlers still point to.
    if (connectionId.isEmpty() || m_connections.contains(connectionId))
        return;
    auto& slot = m_connections[connectionId];
    slot = std::make_unique<Connection>();
    // The detached task holds a raw pointer. It survives later insertions because the map owns
    // each Connection through a unique_ptr and no entry is erased while the reader lives.
    platform::detach(connect(slot.get(), m_control.connectionUrl(connectionId)), floorLog,
                     "a floor socket");
}

// The desktop's own WebSocket client carries the floor's frames too: the cheapest framing at
// hand, so that the floor holds no cost of a slower one.
QCoro::Task<void> FloorReader::connect(Connection* connection, QUrl url) {
    auto connecting = tolvane::host::RelaySocket::connect(std::move(url), {});
    connection->socket = co_await std::move(connecting);
    // A fault ends this phone's connection, and the phone's wait for its answer with it.
    auto guarded = [connection](auto step) {
        try {
            step();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "workspace reads floor: %s\n", error.what());
            connection->socket->close(std::nullopt);
        }
    };
    connection->socket->listen(
        [this, connection, guarded](const QString& text) {
            guarded([&] { handshake(*connection, text); });
        },
        [this, connection, guarded](const QByteArray& frame) {
            guarded([&] { answer(*connection, frame); });
        },
        [] {});
}

void FloorReader::handshake(Connection& connection, const QString& text) {
    const json::object hello = platform::parseJsonObject(platform::toUtf8(text));
    const auto* key = platform::jsonString(hello, "key");
    // A missing key becomes an empty string, which the length test below rejects before libsodium
    // reads 32 bytes from it.
    const std::string phoneKey = key ? platform::base64Decode(*key) : std::string();
    std::string boxKey(crypto_box_BEFORENMBYTES, '\0');
    if (phoneKey.size() != crypto_box_PUBLICKEYBYTES ||
        crypto_box_beforenm(reinterpret_cast<unsigned char*>(boxKey.data()), bytes(phoneKey.data()),
                            bytes(m_secretKey.data())) != 0)
        throw std::runtime_error("the floor's phone sent no usable key");
    // Stored before the ready message goes out, so the key is in place for the first sealed
    // request.
    connection.boxKey = std::move(boxKey);
    connection.socket->sendText(QStringLiteral("{\"type\":\"e2ee_ready\"}"));
}

void FloorReader::answer(Connection& connection, const QByteArray& frame) {
    constexpr std::size_t nonceBytes = crypto_box_NONCEBYTES;
    // A frame is a 24-byte nonce, a 16-byte tag and the ciphertext. Without the length test the
    // unsigned subtraction below would wrap for frames under 40 bytes; a 100-byte frame gives 60
    // bytes of plaintext.
    if (connection.boxKey.empty() || std::size_t(frame.size()) < nonceBytes + crypto_box_MACBYTES)
        throw std::runtime_error("the floor got a frame before the handshake");
    std::string plaintext(std::size_t(frame.size()) - nonceBytes - crypto_box_MACBYTES, '\0');
    if (crypto_box_open_easy_afternm(
            reinterpret_cast<unsigned char*>(plaintext.data()),
            bytes(frame.constData() + nonceBytes), std::size_t(frame.size()) - nonceBytes,
            bytes(frame.constData()), bytes(connection.boxKey.data())) != 0)
        throw std::runtime_error("a phone frame that does not open at the floor");
    const json::object envelope = platform::parseJsonObject(plaintext);
    // A missing member or one of another type throws here, which ends the connection through the
    // guard set up in connect.
    const json::object& message = envelope.at("message").as_object();
    const std::string requestId(message.at("requestId").as_string());
    const std::string cwd(message.at("cwd").as_string());
    const std::string path(message.at("path").as_string());

    QFile file(platform::toQString(cwd) + u'/' + platform::toQString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the floor cannot read " + path);
    const QByteArray answerText = answerPlaintext(requestId, cwd, path, file.readAll());

    // Sealed into room for the frame's header: the socket frames it where it lies.
    QByteArray sealed = platform::websocket::framePayload(
        qsizetype(nonceBytes + crypto_box_MACBYTES) + answerText.size());
    // The nonce fills the first 24 bytes and is drawn afresh for each answer, because repeating
    // one under the same key would break the encryption. Sealing then writes the tag and
    // ciphertext right behind it.
    randombytes_buf(sealed.data(), nonceBytes);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    if (crypto_box_easy_afternm(out + nonceBytes, bytes(answerText.constData()),
                                std::size_t(answerText.size()), out,
                                bytes(connection.boxKey.data())) != 0)
        throw std::runtime_error("the floor cannot seal");
    if (!connection.socket->sendBinary(std::move(sealed)))
        throw std::runtime_error("the floor's frame was not written");
    // Counts just the answers the socket accepted; every failure above throws before reaching it.
    ++m_served;
}

} // namespace workspace_reads
