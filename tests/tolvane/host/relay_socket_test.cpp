#include "tolvane/host/relay_socket.h"

#include "tcp_window.h"

#include "platform/async/shared_task.h"
#include "platform/random.h"
#include "platform/websocket_frames.h"
#include "testing/relay/upgrade_answer.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
using testing_support::waitFor;
using testing_tls::TestTls;
using tolvane::host::RelaySocket;
using tolvane::host::RelaySocketError;
using namespace Qt::StringLiterals;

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
                QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                 [this] { ++disconnections; });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()));
    }
    std::size_t connections() const { return m_sockets.size(); }

    // Connections the client ended.
    int disconnections = 0;

private:
    void read(QTcpSocket* socket) {
        const QByteArray data = socket->readAll();
        if (!m_upgrade || socket->property("upgraded").toBool())
            return;
        const QByteArray answer = testing_relay::upgradeAnswer(data);
        if (answer.isEmpty())
            return;
        socket->write(answer);
        socket->setProperty("upgraded", true);
    }

    bool m_upgrade;
    QTcpServer m_server;
    std::vector<QTcpSocket*> m_sockets;
};

// A TCP server that completes the upgrade and then lets the test speak raw WebSocket bytes; it
// reads the client's frames (masked, as a client sends them) and can stop reading altogether.
class RawServer {
public:
    RawServer() {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (auto* socket = m_server.nextPendingConnection()) {
                m_socket = socket;
                if (!reading)
                    socket->setReadBufferSize(1);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { read(); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                 [this] { disconnected = true; });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()));
    }
    void write(const QByteArray& bytes) { m_socket->write(bytes); }
    // Ends the TCP connection without a close frame, as a relay that goes away does.
    void drop() { m_socket->disconnectFromHost(); }
    // Bytes written that the network has not taken yet.
    qint64 unsent() const { return m_socket->bytesToWrite(); }
    // Ends the stream to the client as a relay that goes away does, but keeps reading, so that
    // `disconnected` tells when the client has taken the end and closed its side.
    void endStream() { ::shutdown(descriptor(), SHUT_WR); }
    int descriptor() const { return int(m_socket->socketDescriptor()); }

    // Whether the server takes what the client sends (set before the client connects).
    bool reading = true;
    bool upgraded = false;
    bool disconnected = false;
    // Payloads of the client's close frames; opcodes of every frame.
    std::vector<QByteArray> closes;
    std::size_t dataFrames = 0;

private:
    void read() {
        if (!reading && upgraded)
            return;
        m_buffer += m_socket->readAll();
        if (!upgraded) {
            const auto end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_socket->write(testing_relay::upgradeAnswer(m_buffer.left(end + 4)));
            m_buffer.remove(0, end + 4);
            upgraded = true;
        }
        while (takeFrame()) {
        }
    }
    bool takeFrame() {
        if (m_buffer.size() < 2)
            return false;
        const auto* head = reinterpret_cast<const unsigned char*>(m_buffer.constData());
        std::uint64_t length = head[1] & 0x7f;
        qsizetype at = 2;
        if (length == 126) {
            if (m_buffer.size() < 4)
                return false;
            length = (std::uint64_t(head[2]) << 8) | head[3];
            at = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return false;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | head[2 + i];
            at = 10;
        }
        if (m_buffer.size() < at + 4 + qsizetype(length))
            return false;
        const QByteArray mask = m_buffer.mid(at, 4);
        QByteArray payload = m_buffer.mid(at + 4, qsizetype(length));
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i & 3]);
        if ((head[0] & 0x0f) == 8)
            closes.push_back(payload);
        else if ((head[0] & 0x08) == 0)
            ++dataFrames;
        m_buffer.remove(0, at + 4 + qsizetype(length));
        return true;
    }

    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_buffer;
};

// The header of one unmasked frame from the server.
QByteArray frameHeader(int opcode, bool final, std::uint64_t length) {
    QByteArray header;
    header.append(char((final ? 0x80 : 0) | opcode));
    if (length < 126) {
        header.append(char(length));
    } else if (length <= 0xffff) {
        header.append(char(126));
        header.append(char(length >> 8));
        header.append(char(length & 0xff));
    } else {
        header.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((length >> shift) & 0xff));
    }
    return header;
}

QByteArray closePayload(int code) {
    QByteArray payload;
    payload.append(char(code >> 8));
    payload.append(char(code & 0xff));
    return payload;
}

TEST(RelaySocket, PlainWebSocketOnlyToLoopback) {
    RelaySocket::Options options;
    options.connectTimeout = 1s;
    // Refused by the guard itself, before any name is looked up or any connection made: the
    // attempt has failed by the time connect returns. (A name that can never resolve, so that
    // even a guard that let it through would reach nothing.)
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"ws://relay.invalid/ws", "relay_plain_refused"},
        {"ws://relay.invalid:8080/ws?serverId=s", "relay_plain_refused"},
        {"ftp://127.0.0.1/", "relay_connect_failed"},
    };
    for (const auto& [url, code] : refused) {
        SCOPED_TRACE(url);
        auto attempt = RelaySocket::connect(QUrl(QString::fromLatin1(url)), options);
        EXPECT_TRUE(attempt.isReady());
        try {
            await(std::move(attempt));
            FAIL();
        } catch (const RelaySocketError& error) {
            EXPECT_EQ(error.code(), code);
        }
    }

    QWebSocketServer server(QStringLiteral("t"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        server.nextPendingConnection()->setParent(&server);
        ++accepted;
    });
    const QUrl loopback(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()));
    auto socket = await(RelaySocket::connect(loopback, options));
    EXPECT_TRUE(socket->isOpen());
    EXPECT_TRUE(spinUntil([&] { return accepted == 1; }));
}

TEST(RelaySocket, AFrameOverTheCapEndsTheConnectionAsItArrives) {
    struct Case {
        const char* name;
        std::optional<int> faultCode;
        // Frames the server sends; the last one breaks the cap of 1,000 bytes.
        std::vector<QByteArray> frames;
        std::size_t delivered;
    };
    // Announces 800 MiB and sends only the start of it.
    const QByteArray huge = frameHeader(2, true, 800ull << 20) + QByteArray(4096, 'x');
    const QByteArray exact = frameHeader(2, true, 1000) + QByteArray(1000, 'a');
    const std::vector<Case> cases = {
        {"a huge header, control code", 1002, {exact, huge}, 1},
        {"a huge header, no code", std::nullopt, {huge}, 0},
        {"one byte over", 1002, {exact, frameHeader(1, true, 1001) + QByteArray(1001, 'b')}, 1},
        {"fragments passing the cap together",
         1002,
         {frameHeader(2, false, 600) + QByteArray(600, 'c'),
          frameHeader(0, true, 401) + QByteArray(401, 'd')},
         0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawServer server;
        RelaySocket::Options options;
        options.maxIncomingMessage = 1000;
        options.faultCloseCode = test.faultCode;
        auto socket = await(RelaySocket::connect(server.url(), options));
        std::size_t delivered = 0;
        bool ended = false;
        socket->listen([&](const QString&) { ++delivered; },
                       [&](const QByteArray&) { ++delivered; }, [&] { ended = true; });
        for (const auto& frame : test.frames)
            server.write(frame);
        ASSERT_TRUE(spinUntil([&] { return server.disconnected && ended; }, 3s))
            << "the connection ends without waiting for the rest of the frame";
        EXPECT_EQ(delivered, test.delivered);
        ASSERT_EQ(server.closes.size(), 1u);
        EXPECT_EQ(server.closes.front(),
                  test.faultCode ? closePayload(*test.faultCode) : QByteArray());
    }
}

TEST(RelaySocket, UnsentBytesAreBoundedForAFarEndThatStopsReading) {
    constexpr std::uint64_t bound = 1 << 20;
    const QByteArray chunk(64 * 1024, 'z');
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "far end reads" : "far end stopped reading");
        RawServer server;
        server.reading = reading;
        RelaySocket::Options options;
        options.maxUnsentBytes = bound;
        auto socket = await(RelaySocket::connect(server.url(), options));
        bool ended = false;
        socket->listen([](const QString&) {}, [](const QByteArray&) {}, [&] { ended = true; });
        // 64 MiB in all: far more than the bound and than the kernel's buffers hold.
        int refusedAt = -1;
        for (int i = 0; i < 1024 && refusedAt < 0; ++i) {
            if (!socket->sendBinary(chunk)) {
                refusedAt = i;
                break;
            }
            EXPECT_LE(socket->unsentBytes(), bound);
            spinUntil([&] { return socket->unsentBytes() == 0; }, 20ms);
        }
        if (reading) {
            EXPECT_EQ(refusedAt, -1) << "what the network takes does not count";
            EXPECT_TRUE(spinUntil([&] { return server.dataFrames == 1024; }, 5s));
            EXPECT_FALSE(ended);
        } else {
            EXPECT_GT(refusedAt, 0);
            EXPECT_TRUE(spinUntil([&] { return ended; }, 3s));
            EXPECT_FALSE(socket->isOpen());
            EXPECT_FALSE(socket->sendBinary(chunk));
        }
    }
}

// A writer that paces itself by unsentBytes() waits on the written handler: it is told each time
// the network takes bytes, the last time with nothing left, over TCP and over TLS alike.
TEST(RelaySocket, TheWrittenHandlerHearsTheNetworkTakeEverything) {
    TestTls tls;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        RawServer plain;
        QWebSocketServer tlsServer(QStringLiteral("t"), QWebSocketServer::SecureMode);
        tlsServer.setSslConfiguration(tls.server(true));
        ASSERT_TRUE(tlsServer.listen(QHostAddress::LocalHost, 0));
        qsizetype tlsReceived = 0;
        QObject::connect(&tlsServer, &QWebSocketServer::newConnection, &tlsServer, [&] {
            QWebSocket* far = tlsServer.nextPendingConnection();
            far->setParent(&tlsServer);
            QObject::connect(far, &QWebSocket::binaryMessageReceived, far,
                             [&](const QByteArray& message) { tlsReceived += message.size(); });
        });
        RelaySocket::Options options;
        options.connectTimeout = 5s;
        options.sslConfiguration = tls.trusting();
        const QUrl url =
            secure ? QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(tlsServer.serverPort()))
                   : plain.url();
        auto socket = await(RelaySocket::connect(url, options));
        socket->listen([](const QString&) {}, [](const QByteArray&) {}, [] {});
        int calls = 0;
        std::optional<std::uint64_t> unsentAtLastCall;
        socket->onWritten([&] {
            ++calls;
            unsentAtLastCall = socket->unsentBytes();
        });
        const QByteArray payload(8 << 20, 'w');
        ASSERT_TRUE(socket->sendBinary(payload));
        // Nothing is taken before the loop runs.
        ASSERT_GT(socket->unsentBytes(), 0u);
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(spinUntil([&] { return unsentAtLastCall == std::uint64_t(0); }, 20s))
            << calls << " calls, " << socket->unsentBytes() << " bytes unsent";
        if (secure)
            EXPECT_TRUE(spinUntil([&] { return tlsReceived == payload.size(); }, 20s));
        else
            EXPECT_TRUE(spinUntil([&] { return plain.dataFrames == 1; }, 20s));
    }
}

TEST(RelaySocket, CloseSendsTheCodeOrNone) {
    for (const std::optional<int> code : {std::optional<int>(1002), std::optional<int>()}) {
        SCOPED_TRACE(code ? "with a code" : "without a code");
        RawServer server;
        auto socket = await(RelaySocket::connect(server.url(), {}));
        socket->close(code);
        ASSERT_TRUE(spinUntil([&] { return server.closes.size() == 1; }));
        EXPECT_EQ(server.closes.front(), code ? closePayload(*code) : QByteArray());
    }
}

TEST(RelaySocket, SecureWebSocketChecksTheCertificateAndTheName) {
    TestTls tls;
    struct Case {
        const char* name;
        bool loopbackCertificate;
        bool trusted;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"trusted, for 127.0.0.1", true, true, true},
        {"untrusted", true, false, false},
        {"trusted, for another name", false, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        QWebSocketServer server(QStringLiteral("t"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(tls.server(test.loopbackCertificate));
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QWebSocket* far = nullptr;
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
            far = server.nextPendingConnection();
            far->setParent(&server);
            QObject::connect(far, &QWebSocket::textMessageReceived, far,
                             [&](const QString& text) { far->sendTextMessage(text + u'!'); });
        });
        RelaySocket::Options options;
        options.connectTimeout = 5s;
        if (test.trusted)
            options.sslConfiguration = tls.trusting();
        const QUrl url(QStringLiteral("wss://127.0.0.1:%1/ws?serverId=s").arg(server.serverPort()));
        if (!test.connects) {
            try {
                await(RelaySocket::connect(url, options));
                FAIL();
            } catch (const RelaySocketError& error) {
                EXPECT_EQ(error.code(), "relay_connect_failed");
            }
            continue;
        }
        auto socket = await(RelaySocket::connect(url, options));
        std::vector<QString> got;
        socket->listen([&](const QString& text) { got.push_back(text); }, [](const QByteArray&) {},
                       [] {});
        EXPECT_TRUE(socket->sendText(QStringLiteral("ping")));
        ASSERT_TRUE(spinUntil([&] { return !got.empty(); }));
        EXPECT_EQ(got.front(), u"ping!");
        ASSERT_NE(far, nullptr);
        EXPECT_EQ(far->requestUrl().query(), QStringLiteral("serverId=s"));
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

// What a closing host does with an open still waiting for its upgrade: it ends at once, not at
// the connect time-out, so nothing outlives the host.
TEST(RelaySocket, AnAbandonedConnectGivesUpAtOnce) {
    DeafServer server(false);
    RelaySocket::Options options;
    options.connectTimeout = 60s;
    platform::Completion<void> abandon;
    auto attempt = RelaySocket::connect(server.url(), options, abandon.future());
    ASSERT_TRUE(spinUntil([&] { return server.connections() == 1; }));
    EXPECT_FALSE(attempt.isReady());
    abandon.complete();
    // From the loop, and at once: far sooner than the time-out.
    EXPECT_TRUE(spinUntil([&] { return attempt.isReady(); }, 1s));
    try {
        await(std::move(attempt));
        FAIL();
    } catch (const RelaySocketError& error) {
        EXPECT_EQ(error.code(), "relay_connect_failed");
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

// However the relay's bytes are split, each frame arrives whole and in order: large frames back
// to back in one write, fragments of a message, and a large frame dribbled in pieces from a
// header cut after its first byte on.
TEST(RelaySocket, FramesArriveIntactHoweverTheirBytesAreSplit) {
    RawServer server;
    auto socket = await(RelaySocket::connect(server.url(), {}));
    std::vector<QByteArray> got;
    socket->listen([&](const QString& text) { got.push_back(text.toUtf8()); },
                   [&](const QByteArray& bytes) { got.push_back(bytes); }, [] {});
    const QByteArray large = QByteArray::fromStdString(platform::randomBytes(300'000));
    const QByteArray tail = QByteArray::fromStdString(platform::randomBytes(70'000));
    server.write(frameHeader(2, true, std::uint64_t(large.size())) + large +
                 frameHeader(1, true, 2) + "hi" + frameHeader(2, false, 3) + "abc" +
                 frameHeader(0, true, std::uint64_t(tail.size())) + tail);
    ASSERT_TRUE(spinUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got[0], large);
    EXPECT_EQ(got[1], "hi");
    EXPECT_EQ(got[2], "abc" + tail);

    const QByteArray dribbled = frameHeader(2, true, std::uint64_t(large.size())) + large;
    const std::vector<qsizetype> cuts = {1, 6, 65'537, 200'000, dribbled.size()};
    qsizetype at = 0;
    for (const qsizetype cut : cuts) {
        server.write(dribbled.mid(at, cut - at));
        at = cut;
        spinFor(5ms);
    }
    ASSERT_TRUE(spinUntil([&] { return got.size() == 4; }));
    EXPECT_EQ(got[3], large);
}

// A relay that goes away without a close frame ends the connection at once, with no pings to
// notice it, and what it sent just before arrives first.
TEST(RelaySocket, AFarEndThatDropsTheConnectionEndsIt) {
    RawServer server;
    auto socket = await(RelaySocket::connect(server.url(), {}));
    std::vector<QByteArray> got;
    bool ended = false;
    socket->listen([&](const QString& text) { got.push_back(text.toUtf8()); },
                   [&](const QByteArray& bytes) { got.push_back(bytes); }, [&] { ended = true; });
    server.write(frameHeader(1, true, 4) + "last");
    server.drop();
    ASSERT_TRUE(waitFor([&] { return ended; }));
    EXPECT_EQ(got, (std::vector<QByteArray>{"last"}));
    EXPECT_FALSE(socket->isOpen());
}

// Paused, the socket hands on nothing and leaves the relay's bytes in the network; the end that
// comes meanwhile waits for the frames before it; resumed, everything arrives in order.
TEST(RelaySocket, PausedReadingHoldsTheRelayBackAndTheEndWaitsForTheFrames) {
    RawServer server;
    auto socket = await(RelaySocket::connect(server.url(), {}));
    std::vector<QByteArray> got;
    std::optional<std::size_t> endedAfter;
    socket->listen([&](const QString& text) { got.push_back(text.toUtf8()); },
                   [&](const QByteArray& bytes) {
                       got.push_back(bytes);
                       socket->pauseReading();
                   },
                   [&] { endedAfter = got.size(); });
    const QByteArray large = QByteArray::fromStdString(platform::randomBytes(1'048'576));
    for (int i = 0; i < 48; ++i)
        server.write(frameHeader(2, true, std::uint64_t(large.size())) + large);
    server.write(frameHeader(1, true, 4) + "last");
    ASSERT_TRUE(waitFor([&] { return !got.empty(); }));
    // The network takes what its buffers hold, and then the socket's window closes.
    ASSERT_TRUE(host_test::farEndStopsReading(server.descriptor()));
    EXPECT_GT(server.unsent(), 0);
    EXPECT_EQ(got.size(), 1u);

    for (std::size_t delivered = 1; delivered < 48; ++delivered) {
        socket->resumeReading();
        ASSERT_TRUE(waitFor([&] { return got.size() > delivered; }));
    }
    // The relay's end reaches the socket while the text frame before it waits: the socket closes
    // its side as it takes the end.
    server.endStream();
    ASSERT_TRUE(waitFor([&] { return server.disconnected; }));
    EXPECT_FALSE(endedAfter.has_value()) << "the frames before the end come first";
    socket->resumeReading();
    ASSERT_TRUE(waitFor([&] { return endedAfter.has_value(); }));
    EXPECT_EQ(*endedAfter, 49u);
    ASSERT_EQ(got.size(), 49u);
    EXPECT_TRUE(
        std::all_of(got.begin(), got.end() - 1, [&](const QByteArray& b) { return b == large; }));
    EXPECT_EQ(got.back(), "last");
}

// A far end that stops reading is dropped while the owner holds reading paused: the connection
// ends all the same, whether the owner waits for its end, closes it or releases it. The close
// grace lies past every wait of the test, so an end it sees is the drop's own.
TEST(RelaySocket, AConnectionDroppedWhileReadingIsPausedEnds) {
    enum class Then { wait, close, release };
    const std::vector<std::pair<const char*, Then>> cases = {
        {"the owner waits for the end", Then::wait},
        {"the owner closes it", Then::close},
        {"the owner releases it", Then::release},
    };
    for (const auto& [name, then] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(testing_support::waitFor([] { return RelaySocket::lingering() == 0; }));
        RawServer server;
        server.reading = false;
        RelaySocket::Options options;
        options.maxUnsentBytes = 1 << 20;
        options.closeGrace = 2 * testing_support::stepLimit;
        auto socket = await(RelaySocket::connect(server.url(), options));
        int ends = 0;
        socket->listen([](const QString&) {}, [](const QByteArray&) {}, [&] { ++ends; });
        socket->pauseReading();
        const QByteArray chunk(64 * 1024, 'z');
        bool refused = false;
        for (int i = 0; i < 1024 && !refused; ++i)
            refused = !socket->sendBinary(chunk);
        ASSERT_TRUE(refused) << "the far end took everything";
        std::optional<platform::Future<void>> released;
        if (then == Then::close)
            socket->close(std::nullopt);
        else if (then == Then::release)
            released = RelaySocket::release(std::move(socket), std::nullopt);
        if (released) {
            EXPECT_TRUE(testing_support::waitFor([&] { return released->isDone(); }));
            EXPECT_TRUE(testing_support::waitFor([] { return RelaySocket::lingering() == 0; }));
        } else {
            EXPECT_TRUE(testing_support::waitFor([&] { return ends > 0; }));
            EXPECT_EQ(ends, 1);
            EXPECT_FALSE(socket->isOpen());
        }
    }
}

// A pong cannot arrive while reading is paused: none counts as missed until reading resumes.
TEST(RelaySocket, NoPongIsMissedWhileReadingIsPaused) {
    DeafServer server(true);
    auto socket = await(RelaySocket::connect(server.url(), {}));
    bool ended = false;
    socket->listen([](const QString&) {}, [](const QByteArray&) {}, [&] { ended = true; });
    socket->pauseReading();
    constexpr auto interval = 30ms;
    socket->setPingInterval(interval);
    // A timer of the same interval, started after the socket's, counts the rounds of its ping
    // timer: ten of them send a ping and find its pong missing many times over.
    int rounds = 0;
    QTimer counter;
    QObject::connect(&counter, &QTimer::timeout, [&] { ++rounds; });
    counter.start(interval);
    ASSERT_TRUE(waitFor([&] { return rounds >= 10; }));
    // A pong counted as missed would have ended the connection; the socket tells of that end
    // only once reading resumes, the relay at once.
    EXPECT_EQ(server.disconnections, 0);
    socket->resumeReading();
    EXPECT_TRUE(waitFor([&] { return ended && server.disconnections == 1; }));
}

// Frames are masked where their bytes lie when handed over: the far end reads each payload as
// it was given (with room before it, without, shared with the caller, as ASCII text), and the
// caller's own copy of a shared payload stays as it was.
TEST(RelaySocket, PayloadsHandedOverArriveIntactAndSharedOnesStayTheCallers) {
    QWebSocketServer server(QStringLiteral("t"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<QByteArray> binaries;
    std::vector<QString> texts;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        QWebSocket* far = server.nextPendingConnection();
        far->setParent(&server);
        QObject::connect(far, &QWebSocket::binaryMessageReceived, far,
                         [&](const QByteArray& bytes) { binaries.push_back(bytes); });
        QObject::connect(far, &QWebSocket::textMessageReceived, far,
                         [&](const QString& text) { texts.push_back(text); });
    });
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()));
    auto socket = await(RelaySocket::connect(url, {}));
    socket->listen([](const QString&) {}, [](const QByteArray&) {}, [] {});

    QByteArray expected(300'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < expected.size(); ++i)
        expected[i] = char(i * 31 + 7);
    QByteArray roomy = platform::websocket::framePayload(expected.size());
    std::copy(expected.begin(), expected.end(), roomy.begin());
    QByteArray tight = expected;
    tight.detach();
    const QByteArray kept = expected;
    EXPECT_TRUE(socket->sendBinary(std::move(roomy)));
    EXPECT_TRUE(socket->sendBinary(std::move(tight)));
    EXPECT_TRUE(socket->sendBinary(kept));
    EXPECT_TRUE(socket->sendAsciiText(QByteArray("Zm9vYmFy")));
    ASSERT_TRUE(spinUntil([&] { return binaries.size() == 3 && texts.size() == 1; }));
    for (const QByteArray& bytes : binaries)
        EXPECT_TRUE(bytes == expected);
    EXPECT_EQ(texts.front(), QStringLiteral("Zm9vYmFy"));
    EXPECT_TRUE(kept == expected) << "the caller's shared bytes were masked";
    for (qsizetype i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], char(i * 31 + 7)) << i;
}

} // namespace

// The owner may drop one socket by more than one path; the first release keeps it, and its end
// is still heard once, by every release.
TEST(RelaySocket, ASocketReleasedTwiceEndsOnce) {
    ASSERT_TRUE(spinUntil([] { return RelaySocket::lingering() == 0; }, 10s));
    DeafServer server(true);
    RelaySocket::Options options;
    options.closeGrace = 100ms;
    auto socket = await(RelaySocket::connect(server.url(), options));
    auto same = socket;
    const auto first = RelaySocket::release(std::move(socket), 1000);
    const auto second = RelaySocket::release(std::move(same), 1000);
    EXPECT_TRUE(spinUntil([&] { return first.isDone() && second.isDone(); }, 5s));
    EXPECT_TRUE(spinUntil([] { return RelaySocket::lingering() == 0; }, 5s));
}

// The relay's close is answered, and the connection then waits for what is still unsent; a far
// end that reads nothing would hold a released socket for ever without the close grace.
TEST(RelaySocket, AReleasedSocketThatIsAlreadyClosingEndsWithinTheCloseGrace) {
    ASSERT_TRUE(spinUntil([] { return RelaySocket::lingering() == 0; }, 10s));
    RawServer server;
    server.reading = false;
    RelaySocket::Options options;
    options.closeGrace = 100ms;
    auto socket = await(RelaySocket::connect(server.url(), options));
    bool ended = false;
    socket->listen({}, {}, [&] { ended = true; });
    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 40 && socket->sendBinary(chunk); ++i) {
    }
    ASSERT_GT(socket->unsentBytes(), 0u);
    server.write(frameHeader(8, true, 2) + closePayload(1000));
    ASSERT_TRUE(spinUntil([&] { return !socket->isOpen(); }, 5s));
    ASSERT_FALSE(ended) << "the unsent bytes must still hold the connection";
    const auto over = RelaySocket::release(std::move(socket), std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return over.isDone(); }, 5s));
    EXPECT_TRUE(spinUntil([] { return RelaySocket::lingering() == 0; }, 5s));
}
