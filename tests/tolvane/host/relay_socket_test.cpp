#include "tolvane/host/relay_socket.h"

#include "platform/async/shared_task.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "testing/test_main/await.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
using tolvane::host::RelaySocket;
using tolvane::host::RelaySocketError;

namespace {

// A TCP server that completes the WebSocket upgrade (or not) and then ignores every frame:
// no pongs, no close replies.
class DeafServer {
public:
    explicit DeafServer(bool upgrade)
        : m_upgrade(upgrade) {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (auto* socket = m_server.nextPendingConnection()) {
                m_sockets.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { read(socket); });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()));
    }

private:
    void read(QTcpSocket* socket) {
        const QByteArray data = socket->readAll();
        if (!m_upgrade || socket->property("upgraded").toBool())
            return;
        const int at = data.indexOf("Sec-WebSocket-Key:");
        if (at < 0)
            return;
        const int end = data.indexOf("\r\n", at);
        const QByteArray key = data.mid(at + 18, end - at - 18).trimmed();
        const std::string accept = platform::base64Encode(
            platform::sha1(key.toStdString() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), true);
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                      QByteArray::fromStdString(accept) + "\r\n\r\n");
        socket->setProperty("upgraded", true);
    }

    bool m_upgrade;
    QTcpServer m_server;
    std::vector<QTcpSocket*> m_sockets;
};

TEST(RelaySocket, PlainWebSocketOnlyToLoopback) {
    RelaySocket::Options options;
    options.connectTimeout = 1s;
    for (const char* url : {"ws://example.com/ws", "ws://localhost:1/ws", "ftp://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        try {
            await(RelaySocket::connect(QUrl(QString::fromLatin1(url)), options));
            FAIL();
        } catch (const RelaySocketError& error) {
            EXPECT_TRUE(error.code() == "relay_plain_refused" ||
                        error.code() == "relay_connect_failed");
        }
    }
}

TEST(RelaySocket, ConnectTimesOutWhenTheUpgradeNeverComes) {
    DeafServer server(false);
    RelaySocket::Options options;
    options.connectTimeout = 300ms;
    try {
        await(RelaySocket::connect(server.url(), options));
        FAIL();
    } catch (const RelaySocketError& error) {
        EXPECT_EQ(error.code(), "relay_connect_timeout");
    }
}

TEST(RelaySocket, AMissedPongEndsTheConnection) {
    DeafServer server(true);
    RelaySocket::Options options;
    auto socket = await(RelaySocket::connect(server.url(), options));
    bool ended = false;
    socket->listen([](const QString&) {}, [](const QByteArray&) {}, [&] { ended = true; });
    socket->setPingInterval(100ms);
    EXPECT_TRUE(spinUntil([&] { return ended; }, 3s));
    EXPECT_FALSE(socket->isOpen());
}

TEST(RelaySocket, FramesInOrderPongsKeepItOpenAndCloseSendsTheCode) {
    QWebSocketServer server(QStringLiteral("t"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QWebSocket* far = nullptr;
    std::vector<QString> seen;
    int farCloseCode = -1;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        far = server.nextPendingConnection();
        far->setParent(&server);
        // Spoken right after the upgrade, before the client attached its handlers.
        far->sendTextMessage(QStringLiteral("early"));
        far->sendBinaryMessage(QByteArray("bin"));
        QObject::connect(far, &QWebSocket::textMessageReceived, far,
                         [&](const QString& text) { seen.push_back(text); });
        QObject::connect(far, &QWebSocket::disconnected, far,
                         [&] { farCloseCode = far->closeCode(); });
    });
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()));
    auto socket = await(RelaySocket::connect(url, {}));
    std::vector<QString> got;
    bool ended = false;
    socket->listen([&](const QString& text) { got.push_back(text); },
                   [&](const QByteArray& bytes) { got.push_back(QString::fromLatin1(bytes)); },
                   [&] { ended = true; });
    socket->setPingInterval(50ms);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(socket->sendText(QString::number(i)));
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 50 && got.size() == 2; }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen[i], QString::number(i));
    EXPECT_EQ(got, (std::vector<QString>{QStringLiteral("early"), QStringLiteral("bin")}));
    spinFor(300ms);
    EXPECT_FALSE(ended) << "answered pings keep the connection";

    socket->close(1002);
    EXPECT_FALSE(socket->sendText(QStringLiteral("late")));
    ASSERT_TRUE(spinUntil([&] { return ended && farCloseCode != -1; }));
    EXPECT_EQ(farCloseCode, 1002);
}

} // namespace
