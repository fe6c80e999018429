/*
 * Checks the fake pipe server against bytes that a plain local socket sends and receives. A frame
 * is a prefix of four bytes with the text's length, followed by the JSON text. Client and server
 * share one process and one event loop, so a test has to spin the loop before either side sees
 * what the other did. One test covers the handshake and the record of received messages, the other
 * what the test sends and the dropping of the client.
 */
#include "testing/codex_pipe/fake_pipe_server.h"

#include "testing/test_main/await.h"

#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::spinUntil;
namespace json = platform::json;
namespace wire = codex_pipe;

namespace {

// A client that speaks the frames by hand, so that the stand-in is checked against the wire
// itself and not against the observer's own framing.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        m_socket.connectToServer(QString::fromStdString(path));
        // Connecting the slot after connectToServer() loses nothing, because the loop that reports
        // incoming data has not run in between.
        QObject::connect(&m_socket, &QLocalSocket::readyRead,
                         [this] { m_bytes += m_socket.readAll(); });
    }
    bool connected() {
        return spinUntil([&] { return m_socket.state() == QLocalSocket::ConnectedState; });
    }
    void write(const QByteArray& bytes) { m_socket.write(bytes); }
    // Returned by reference, so a condition polled by spinUntil() sees the buffer grow.
    QByteArray& bytes() { return m_bytes; }
    QLocalSocket& socket() { return m_socket; }

private:
    QLocalSocket m_socket;
    QByteArray m_bytes;
};

} // namespace

TEST(CodexPipeStandIn, AnswersTheHandshakeInFramesAndRecordsWhatClientsSend) {
    QTemporaryDir dir;
    wire::FakePipeServer server(dir.filePath(QStringLiteral("ipc")).toStdString(),
                                {.clientId = "c-7"});
    RawClient client(server.path());
    ASSERT_TRUE(client.connected());
    const QByteArray request =
        R"({"type":"request","requestId":"ab","sourceClientId":"uninitialized","version":0,"method":"initialize","params":{}})";
    // Split inside the length prefix and inside the text.
    const auto bytes = wire::frame(std::string_view(request.constData(), request.size()));
    // Half of the four prefix bytes. The flush and the wait make them travel alone instead of
    // joining the next write.
    client.write(bytes.left(2));
    client.socket().flush();
    ASSERT_TRUE(spinUntil([&] { return server.accepted() == 1; }));
    // Bytes 2 to 21: the other half of the prefix and the first 18 bytes of text. The remainder
    // starts at 22.
    client.write(bytes.mid(2, 20));
    client.socket().flush();
    testing_support::spinFor(std::chrono::milliseconds(5));
    client.write(bytes.mid(22));

    const QByteArray answer =
        R"({"type":"response","requestId":"ab","method":"initialize","resultType":"success","result":{"clientId":"c-7"}})";
    ASSERT_TRUE(spinUntil([&] { return client.bytes().size() >= answer.size() + 4; }));
    EXPECT_EQ(client.bytes(), wire::lengthPrefix(std::uint32_t(answer.size())) + answer);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.receivedOf("request", "initialize").size(), 1u);
    EXPECT_FALSE(server.sawMalformed());

    // Valid JSON, but not an object, so it counts as malformed. The connection survives it, and
    // the next frame is still read.
    client.write(wire::frame("[1]"));
    client.write(wire::frame(platform::dumpJson(wire::followingChanged("me", "t1"))));
    // One socket keeps its order, so once this later message is counted the malformed one has been
    // handled and needs no wait of its own.
    ASSERT_TRUE(spinUntil([&] { return server.followsOf("t1") == 1; }));
    EXPECT_TRUE(server.sawMalformed());
}

TEST(CodexPipeStandIn, SendsWhatTheTestScriptsAndDropsTheClient) {
    QTemporaryDir dir;
    wire::FakePipeServer server(dir.filePath(QStringLiteral("ipc")).toStdString(),
                                {.answerHandshake = false});
    RawClient client(server.path());
    ASSERT_TRUE(client.connected());
    // The client can be connected before the server has taken the connection, and send() needs a
    // client to write to.
    ASSERT_TRUE(spinUntil([&] { return server.hasClient(); }));
    server.send(wire::snapshot("app", "t1", 2, {{"id", "t1"}}));
    // A frame of length zero: four zero bytes with no text after them.
    server.sendRaw(wire::lengthPrefix(0));
    const auto text = platform::dumpJson(wire::snapshot("app", "t1", 2, {{"id", "t1"}}));
    EXPECT_EQ(
        text,
        R"({"type":"broadcast","method":"thread-stream-state-changed","sourceClientId":"app",)"
        R"("version":11,"params":{"conversationId":"t1","hostId":"local",)"
        R"("change":{"type":"snapshot","revision":2,"conversationState":{"id":"t1"}}}})");
    const auto expected = wire::frame(text) + QByteArray(4, '\0');
    ASSERT_TRUE(spinUntil([&] { return client.bytes().size() >= expected.size(); }));
    EXPECT_EQ(client.bytes(), expected);

    server.dropClient();
    // The server forgets the client at once, while the client learns of it only through the loop.
    EXPECT_FALSE(server.hasClient());
    EXPECT_TRUE(
        spinUntil([&] { return client.socket().state() == QLocalSocket::UnconnectedState; }));
}
