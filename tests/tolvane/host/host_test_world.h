#pragma once

// A loopback relay made of a QWebSocketServer, phones that speak the encrypted channel with
// libsodium directly, and a host wired to a scripted request handler.
#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/random.h"
#include "testing/test_main/await.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"
#include "tolvane/session/runtime_exception.h"

#include "tcp_window.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host_test {

using namespace std::chrono_literals;
namespace json = platform::json;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
using testing_support::stepLimit;
using testing_support::waitFor;

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The relay's side of one WebSocket the host opened.
struct RelayConnection {
    QWebSocket* socket = nullptr;
    QUrlQuery query;
    bool ended = false;
    int closeCode = -1;
    std::vector<QString> texts;
    std::vector<QByteArray> binaries;
};

class TestRelay {
public:
    TestRelay()
        : m_server(QStringLiteral("relay"), QWebSocketServer::NonSecureMode) {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            while (auto* socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }
    ~TestRelay() {
        for (auto& connection : m_connections) {
            QObject::disconnect(connection->socket, nullptr, nullptr, nullptr);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }

    int port() const { return m_server.serverPort(); }

    // Control connections in arrival order.
    std::vector<RelayConnection*> controls() const {
        std::vector<RelayConnection*> list;
        for (const auto& connection : m_connections) {
            if (!connection->query.hasQueryItem(QStringLiteral("connectionId")))
                list.push_back(connection.get());
        }
        return list;
    }
    RelayConnection* control() const {
        auto list = controls();
        return list.empty() ? nullptr : list.back();
    }
    RelayConnection* peer(const std::string& connectionId) const {
        for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
            if ((*it)->query.queryItemValue(QStringLiteral("connectionId")) == qs(connectionId))
                return it->get();
        }
        return nullptr;
    }
    std::size_t peerConnections() const { return m_connections.size() - controls().size(); }
    // Peer connections in arrival order.
    std::vector<RelayConnection*> peerSockets() const {
        std::vector<RelayConnection*> list;
        for (const auto& connection : m_connections) {
            if (connection->query.hasQueryItem(QStringLiteral("connectionId")))
                list.push_back(connection.get());
        }
        return list;
    }

    void sendControl(const json::object& message) {
        ASSERT_NE(control(), nullptr);
        control()->socket->sendTextMessage(qs(platform::dumpJson(message)));
    }
    void sendControlText(const QString& text) { control()->socket->sendTextMessage(text); }

    // Whether a new control connection should get a sync straight away, and whether it should
    // be dropped at once (a relay that is down).
    bool autoSync = true;
    bool dropControls = false;

private:
    void accept(QWebSocket* socket) {
        auto connection = std::make_unique<RelayConnection>();
        connection->socket = socket;
        connection->query = QUrlQuery(socket->requestUrl());
        RelayConnection* raw = connection.get();
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [raw](const QString& text) { raw->texts.push_back(text); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                         [raw](const QByteArray& bytes) { raw->binaries.push_back(bytes); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [raw] {
            raw->ended = true;
            raw->closeCode = raw->socket->closeCode();
        });
        const bool isControl = !connection->query.hasQueryItem(QStringLiteral("connectionId"));
        m_connections.push_back(std::move(connection));
        if (isControl && dropControls) {
            socket->abort();
            return;
        }
        if (isControl && autoSync)
            socket->sendTextMessage(QStringLiteral(R"({"type":"sync","connectionIds":[]})"));
    }

    QWebSocketServer m_server;
    std::vector<std::unique_ptr<RelayConnection>> m_connections;
};

// A TCP hop between the host and the relay that reads the host's frames as they pass, to see the
// close frames its sockets send (the relay's WebSocket library reports a close frame without a
// code as 1000, so only the bytes tell them apart), and that can stop taking what the host sends
// on one connection, as a phone that stops reading does at the end of the relay's buffers.
class WireTap {
public:
    WireTap() {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (auto* socket = m_server.nextPendingConnection())
                pipe(socket);
        });
    }
    int port() const { return m_server.serverPort(); }
    void setRelayPort(int port) { m_relayPort = port; }

    // From now on nothing more is read from the host's socket for this connection; the relay's
    // end of it may go, the host's stays.
    void stall(const QString& connectionId) {
        for (const auto& hop : m_hops) {
            if (hop->connectionId == connectionId) {
                hop->stalled = true;
                hop->host->setReadBufferSize(1);
            }
        }
    }

    // The tap's end of the host's socket for this connection: its window tells whether the host
    // takes what the relay sends it.
    std::optional<int> hostSocket(const QString& connectionId) const {
        for (const auto& hop : m_hops) {
            if (hop->connectionId == connectionId)
                return int(hop->host->socketDescriptor());
        }
        return std::nullopt;
    }

    // Payloads of the close frames the host sent, by the connection id of the socket ("" for
    // the control socket).
    std::map<QString, std::vector<QByteArray>> closes;

private:
    struct Hop {
        QTcpSocket* host;
        QTcpSocket* relay;
        QByteArray early;
        QByteArray seen;
        QString connectionId;
        bool upgraded = false;
        bool stalled = false;
    };

    void pipe(QTcpSocket* host) {
        auto hop = std::make_shared<Hop>();
        hop->host = host;
        hop->relay = new QTcpSocket(host);
        QObject::connect(hop->relay, &QTcpSocket::connected, host, [hop] {
            hop->relay->write(hop->early);
            hop->early.clear();
        });
        QObject::connect(host, &QTcpSocket::readyRead, host, [this, hop] {
            if (hop->stalled)
                return;
            const QByteArray bytes = hop->host->readAll();
            if (hop->relay->state() == QAbstractSocket::ConnectedState)
                hop->relay->write(bytes);
            else
                hop->early += bytes;
            hop->seen += bytes;
            read(*hop);
        });
        QObject::connect(hop->relay, &QTcpSocket::readyRead, host,
                         [hop] { hop->host->write(hop->relay->readAll()); });
        QObject::connect(host, &QTcpSocket::disconnected, host,
                         [hop] { hop->relay->disconnectFromHost(); });
        QObject::connect(hop->relay, &QTcpSocket::disconnected, host, [hop] {
            if (!hop->stalled)
                hop->host->disconnectFromHost();
        });
        hop->relay->connectToHost(QHostAddress::LocalHost, quint16(m_relayPort));
        m_hops.push_back(hop);
    }

    void read(Hop& hop) {
        if (!hop.upgraded) {
            const auto end = hop.seen.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray target = hop.seen.left(hop.seen.indexOf("\r\n")).split(' ').value(1);
            hop.connectionId = QUrlQuery(QUrl(QString::fromLatin1(target)))
                                   .queryItemValue(QStringLiteral("connectionId"));
            hop.seen.remove(0, end + 4);
            hop.upgraded = true;
        }
        while (hop.seen.size() >= 2) {
            const auto* head = reinterpret_cast<const unsigned char*>(hop.seen.constData());
            std::uint64_t length = head[1] & 0x7f;
            qsizetype at = 2;
            if (length >= 126) {
                const int extra = length == 126 ? 2 : 8;
                if (hop.seen.size() < 2 + extra)
                    return;
                length = 0;
                for (int i = 0; i < extra; ++i)
                    length = (length << 8) | head[2 + i];
                at = 2 + extra;
            }
            if (hop.seen.size() < at + 4 + qsizetype(length))
                return;
            if ((head[0] & 0x0f) == 8) {
                QByteArray payload = hop.seen.mid(at + 4, qsizetype(length));
                for (qsizetype i = 0; i < payload.size(); ++i)
                    payload[i] = char(payload[i] ^ hop.seen[at + (i & 3)]);
                closes[hop.connectionId].push_back(payload);
            }
            hop.seen.remove(0, at + 4 + qsizetype(length));
        }
    }

    QTcpServer m_server;
    int m_relayPort = 0;
    std::vector<std::shared_ptr<Hop>> m_hops;
};

// A phone on the far side of one peer connection; the relay forwards unchanged, so the phone
// speaks on the relay's end of the host's socket.
class TestPhone {
public:
    explicit TestPhone(RelayConnection* connection, bool binaryCiphertext = false)
        : m_connection(connection)
        , m_binary(binaryCiphertext) {
        platform::ensureSodium();
        crypto_box_keypair(m_public, m_secret);
        QObject::connect(connection->socket, &QWebSocket::textMessageReceived, m_context.get(),
                         [this](const QString& text) {
                             ++textFrames;
                             received(QByteArray(), text);
                         });
        QObject::connect(connection->socket, &QWebSocket::binaryMessageReceived, m_context.get(),
                         [this](const QByteArray& bytes) {
                             ++binaryFrames;
                             received(bytes, QString());
                         });
    }
    ~TestPhone() = default;
    TestPhone(const TestPhone&) = delete;

    bool ended() const { return m_connection->ended; }
    // The relay's socket of this phone's connection, in this process.
    std::optional<int> relaySocket() const {
        const QWebSocket& socket = *m_connection->socket;
        return loopbackSocket(socket.localPort(), socket.peerPort());
    }
    std::string publicKey() const {
        return std::string(reinterpret_cast<const char*>(m_public), 32);
    }

    json::object helloFrame() const {
        json::object capabilities;
        capabilities["binaryCiphertext"] = m_binary;
        json::object hello;
        hello["type"] = "e2ee_hello";
        hello["key"] = platform::base64Encode(publicKey(), true);
        hello["capabilities"] = capabilities;
        return hello;
    }

    void sendText(const QString& text) { m_connection->socket->sendTextMessage(text); }
    void sendBinary(const QByteArray& bytes) { m_connection->socket->sendBinaryMessage(bytes); }

    // The plain exchange; the desktop's public key comes from the host's pairing link.
    bool handshake(const std::string& desktopPublicKey) {
        m_desktopPublic = desktopPublicKey;
        const std::size_t before = plain.size();
        sendText(qs(platform::dumpJson(helloFrame())));
        return spinUntil([&] { return plain.size() > before || ended(); }, 5s) &&
               plain.size() > before && plain.back() == R"({"type":"e2ee_ready"})";
    }

    // Nonce followed by the box of `plaintext`.
    std::string seal(std::string_view plaintext) const {
        const std::string nonce = platform::randomBytes(crypto_box_NONCEBYTES);
        std::string box(crypto_box_MACBYTES + plaintext.size(), '\0');
        const int sealed = crypto_box_easy(
            reinterpret_cast<unsigned char*>(box.data()),
            reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
            reinterpret_cast<const unsigned char*>(nonce.data()),
            reinterpret_cast<const unsigned char*>(m_desktopPublic.data()), m_secret);
        EXPECT_EQ(sealed, 0);
        return nonce + box;
    }
    void sendFrame(const std::string& frame, bool binary) {
        if (binary)
            sendBinary(QByteArray(frame.data(), qsizetype(frame.size())));
        else
            sendText(qs(platform::base64Encode(frame, true)));
    }
    void sendSealed(std::string_view plaintext) { sendFrame(seal(plaintext), m_binary); }
    void sendObject(const json::object& object) { sendSealed(platform::dumpJson(object)); }
    void sendSession(const json::object& message) {
        json::object envelope;
        envelope["type"] = "session";
        envelope["message"] = message;
        sendObject(envelope);
    }

    json::object helloMessage(const std::string& clientId) const {
        json::object hello;
        hello["type"] = "hello";
        hello["clientId"] = clientId;
        hello["protocolVersion"] = 1;
        hello["clientPlatform"] = "android";
        return hello;
    }

    // Messages from the desktop (the inside of each session envelope), in arrival order.
    std::vector<json::object> messages;
    std::vector<std::string> plain;
    int textFrames = 0;
    int binaryFrames = 0;

    const json::object* find(std::string_view type, std::string_view requestId = {}) const {
        for (const auto& message : messages) {
            if (platform::jsonString(message, "type") == nullptr ||
                *platform::jsonString(message, "type") != type)
                continue;
            if (requestId.empty())
                return &message;
            const auto* payload = platform::jsonObject(message, "payload");
            const auto* id = payload ? platform::jsonString(*payload, "requestId") : nullptr;
            if (id && *id == requestId)
                return &message;
        }
        return nullptr;
    }
    const json::object* waitFor(std::string_view type, std::string_view requestId = {},
                                std::chrono::milliseconds deadline = 5s) {
        spinUntil([&] { return find(type, requestId) != nullptr || ended(); }, deadline);
        return find(type, requestId);
    }

private:
    void received(const QByteArray& bytes, const QString& text) {
        std::string frame;
        if (m_desktopPublic.empty() || text.startsWith(u'{')) {
            plain.push_back(text.toStdString());
            return;
        }
        frame =
            bytes.isNull() ? platform::base64Decode(text.toStdString(), true) : bytes.toStdString();
        if (frame.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES)
            return;
        std::string opened(frame.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
        if (crypto_box_open_easy(
                reinterpret_cast<unsigned char*>(opened.data()),
                reinterpret_cast<const unsigned char*>(frame.data()) + crypto_box_NONCEBYTES,
                frame.size() - crypto_box_NONCEBYTES,
                reinterpret_cast<const unsigned char*>(frame.data()),
                reinterpret_cast<const unsigned char*>(m_desktopPublic.data()), m_secret) != 0) {
            ADD_FAILURE() << "a desktop frame did not open";
            return;
        }
        auto envelope = platform::parseJsonObject(opened);
        messages.push_back(envelope.at("message").as_object());
    }

    // Owns the phone's connections to the relay socket, which outlives the phone.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    RelayConnection* m_connection;
    bool m_binary;
    unsigned char m_public[crypto_box_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_box_SECRETKEYBYTES];
    std::string m_desktopPublic;
};

struct World;
inline QCoro::Task<json::object> handleRequest(World* world, std::string type, json::object message,
                                               std::string clientId);
inline QCoro::Task<void> closeClient(World* world, std::string clientId);

// A host on a loopback relay with a scripted request handler:
//   "echo"  answers {echo: message.value};  "hold" waits until `release()`;
//   "fail_runtime" throws a RuntimeException "agent_not_found"; "fail_plain" a plain error;
//   "big" answers a text of message.size bytes; "file.upload.request" holds like "hold" and
//   answers {pending: true}.
struct World {
    TestRelay relay;
    std::shared_ptr<tolvane::host::DeviceAccessRegistry> registry;
    platform::BroadcastStream<json::object> events;
    std::shared_ptr<tolvane::host::DesktopHost> host;
    std::string desktopPublic;
    std::vector<std::pair<std::string, std::string>> dispatched; // type, client id
    std::vector<std::string> closedClients;
    std::vector<bool> onlineChanges;
    int clientsChanged = 0;
    int held = 0;
    platform::Completion<void> gate;
    std::function<json::object(const json::object&, const std::string&)> transformer;
    int nextConnection = 0;

    explicit World(tolvane::host::DesktopHostOptions options = fastOptions(0)) {
        registry = await(tolvane::host::DeviceAccessRegistry::open(
            [](json::object) -> QCoro::Task<void> { co_return; }, std::nullopt));
        std::string secret = platform::randomBytes(32);
        unsigned char pub[32];
        crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char*>(secret.data()));
        desktopPublic.assign(reinterpret_cast<const char*>(pub), 32);
        if (!options.endpoints)
            options.endpoints = marquell::ServiceEndpoints::fromAcceptancePort(
                relay.port(), QStringLiteral("acceptance-home"));
        host = tolvane::host::DesktopHost::create(
            registry, events,
            {.onRequest =
                 [this](std::string type, json::object message, std::string clientId) {
                     return handleRequest(this, std::move(type), std::move(message),
                                          std::move(clientId));
                 },
             .onBinaryFrame = [this](std::string frame,
                                     std::string) -> QCoro::Task<std::optional<json::object>> {
                 dispatched.emplace_back("binary", std::to_string(frame.size()));
                 json::object reply;
                 reply["bytes"] = frame.size();
                 co_return reply;
             },
             .onClientClosed =
                 [this](std::string clientId) { return closeClient(this, std::move(clientId)); },
             .onClientsChanged = [this] { ++clientsChanged; },
             .onOnlineChanged = [this](bool online) { onlineChanges.push_back(online); },
             .transformEvent = [this](const json::object& event,
                                      const std::string& clientId) -> std::optional<json::object> {
                 if (!transformer)
                     return std::nullopt;
                 return transformer(event, clientId);
             }},
            {.privateKey = marquell::SecretKey(secret),
             .serverId = "server-under-test",
             .hostName = "test-desktop"},
            std::move(options));
    }
    ~World() {
        try {
            await(host->close(), 10s);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "host close failed: " << error.what();
        }
    }

    // Retries without the production pause; every bound that a test does not wait for is
    // generous, as frames of many MiB on a loaded machine keep the loop busy for seconds (a
    // missed pong would drop the relay). The tests of a bound set a short one.
    static tolvane::host::DesktopHostOptions fastOptions(int) {
        tolvane::host::DesktopHostOptions options;
        options.connectTimeout = 60s;
        options.syncTimeout = 60s;
        options.pingInterval = 600s;
        options.retryDelay = 200ms;
        options.helloTimeout = 60s;
        return options;
    }

    void start() { await(host->start(), 10s); }

    void release() {
        gate.complete();
        gate = platform::Completion<void>();
    }

    // Announces a connection and gives the phone on its far side.
    std::unique_ptr<TestPhone> connect(bool binary = false) {
        const std::string id = "conn-" + std::to_string(++nextConnection);
        json::object connected;
        connected["type"] = "connected";
        connected["connectionId"] = id;
        relay.sendControl(connected);
        // The host's socket keeps what arrives before its peer listens, so the phone may
        // speak as soon as the relay has the connection.
        if (!spinUntil([&] { return relay.peer(id) != nullptr; }, 5s))
            return nullptr;
        return std::make_unique<TestPhone>(relay.peer(id), binary);
    }

    // A phone through the handshake and a pairing hello; the connection token it was given.
    std::unique_ptr<TestPhone> pair(const std::string& clientId, std::string* token = nullptr,
                                    bool binary = false) {
        return pairPhone(connect(binary), clientId, token);
    }

    // Pairs the phone on the far side of a connection the host has already opened.
    std::unique_ptr<TestPhone> pairOn(const std::string& connectionId,
                                      const std::string& clientId) {
        auto* connection = relay.peer(connectionId);
        if (!connection)
            return nullptr;
        return pairPhone(std::make_unique<TestPhone>(connection), clientId, nullptr);
    }

    std::unique_ptr<TestPhone> pairPhone(std::unique_ptr<TestPhone> phone,
                                         const std::string& clientId, std::string* token) {
        if (!phone || !phone->handshake(desktopPublic))
            return nullptr;
        auto hello = phone->helloMessage(clientId);
        hello["pairingToken"] = registry->pairingToken();
        phone->sendObject(hello);
        const auto* status = phone->waitFor("status");
        if (!status)
            return nullptr;
        if (token) {
            const auto& payload = status->at("payload").as_object();
            *token = std::string(payload.at("connectionToken").as_string());
        }
        return phone;
    }

    // An "echo" round trip; true when the answer came back.
    bool echo(TestPhone& phone, const std::string& requestId) {
        json::object request;
        request["type"] = "echo";
        request["requestId"] = requestId;
        request["value"] = requestId;
        phone.sendSession(request);
        return phone.waitFor("rpc_response", requestId) != nullptr;
    }

    std::size_t dispatchedFor(const std::string& clientId) const {
        std::size_t count = 0;
        for (const auto& entry : dispatched)
            count += entry.second == clientId;
        return count;
    }
};

inline QCoro::Task<json::object> handleRequest(World* world, std::string type, json::object message,
                                               std::string clientId) {
    world->dispatched.emplace_back(type, clientId);
    json::object result;
    if (type == "hold" || type == "file.upload.request") {
        ++world->held;
        auto released = world->gate.future();
        co_await released;
        --world->held;
        if (type == "file.upload.request")
            result["pending"] = true;
        co_return result;
    }
    if (type == "fail_runtime")
        throw tolvane::session::RuntimeException("agent_not_found");
    if (type == "fail_plain")
        throw std::runtime_error("secret detail");
    if (type == "big") {
        const auto size = platform::jsonInteger(message, "size").value_or(0);
        result["blob"] = std::string(static_cast<std::size_t>(size), 'x');
        co_return result;
    }
    if (const auto* value = message.if_contains("value"))
        result["echo"] = *value;
    co_return result;
}

inline QCoro::Task<void> closeClient(World* world, std::string clientId) {
    world->closedClients.push_back(std::move(clientId));
    co_return;
}

// A started world whose host reaches the relay through a tap.
struct TappedWorld {
    WireTap tap;
    World world{tappedOptions(tap)};

    TappedWorld() {
        tap.setRelayPort(world.relay.port());
        world.start();
    }

private:
    static tolvane::host::DesktopHostOptions tappedOptions(const WireTap& tap) {
        auto options = World::fastOptions(0);
        options.endpoints =
            marquell::ServiceEndpoints::fromAcceptancePort(tap.port(), QStringLiteral("home"));
        return options;
    }
};

} // namespace host_test
