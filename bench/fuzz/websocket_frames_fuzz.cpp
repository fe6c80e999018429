// The relay's side of the WebSocket: the framing the relay socket and the shared app-server
// client both read. The first byte picks what the rest is:
//   0: a frame header and an upgrade answer's header block for the shared readers, and a payload
//      that must come back from a masked frame as it went in;
//   1: what a relay on loopback sends after a good upgrade answer, read by a real RelaySocket;
//   2: the relay's whole answer to the upgrade, frames and all.
// The relay ends its connection once it has sent the bytes.
#include "platform/websocket_frames.h"
#include "testing/relay/upgrade_answer.h"
#include "testing/test_main/await.h"
#include "tolvane/host/relay_socket.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

namespace ws = platform::websocket;
using tolvane::host::RelaySocket;

constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::uint64_t maxMessage = 4'096;

void readShared(QByteArrayView bytes) {
    if (const auto header = ws::readFrameHeader(bytes)) {
        const int lengthBytes = header->size - 2 - (header->masked ? 4 : 0);
        if (header->opcode < 0 || header->opcode > 15 ||
            (lengthBytes != 0 && lengthBytes != 2 && lengthBytes != 8) ||
            bytes.size() < header->size - (header->masked ? 4 : 0))
            std::abort();
    }
    if (ws::upgradeAccepted(bytes, sampleAccept) &&
        !QByteArrayView(bytes).contains(QByteArrayView(sampleAccept.data(), sampleAccept.size())))
        std::abort();
    const QByteArray frame = ws::maskedFrame(ws::binary, bytes);
    const auto header = ws::readFrameHeader(frame);
    if (!header || !header->final || !header->masked || header->opcode != ws::binary ||
        !header->shortestLength || header->length != std::uint64_t(bytes.size()) ||
        header->size + bytes.size() != frame.size())
        std::abort();
    QByteArray payload = frame.sliced(header->size);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(payload[i] ^ frame[header->size - 4 + (i & 3)]);
    if (payload != bytes)
        std::abort();
}

// A relay on loopback that answers each connection's upgrade with `answer` (the good one when
// empty), then sends `frames` and ends the connection.
class Relay {
public:
    Relay() {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            std::abort();
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { read(socket); });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/desktop").arg(m_server.serverPort()));
    }
    void prepare(QByteArray answer, QByteArray frames) {
        m_answer = std::move(answer);
        m_frames = std::move(frames);
    }

private:
    void read(QTcpSocket* socket) {
        const QByteArray request = socket->readAll();
        if (socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        socket->write(m_answer.isEmpty() ? testing_relay::upgradeAnswer(request) : m_answer);
        socket->write(m_frames);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QByteArray m_answer;
    QByteArray m_frames;
};

void readAsRelaySocket(Relay& relay, QByteArray answer, QByteArray frames) {
    const qsizetype sent = answer.size() + frames.size();
    relay.prepare(std::move(answer), std::move(frames));
    RelaySocket::Options options;
    options.maxIncomingMessage = maxMessage;
    std::shared_ptr<RelaySocket> socket;
    try {
        socket = testing_support::await(RelaySocket::connect(relay.url(), options));
    } catch (const tolvane::host::RelaySocketError&) {
        return;
    }
    bool ended = false;
    qsizetype delivered = 0;
    socket->listen(
        [&](const QString& text) {
            delivered += text.toUtf8().size();
            if (std::uint64_t(text.size()) > maxMessage)
                std::abort();
        },
        [&](const QByteArray& bytes) {
            delivered += bytes.size();
            if (std::uint64_t(bytes.size()) > maxMessage)
                std::abort();
        },
        [&] { ended = true; });
    if (!testing_support::waitFor([&] { return ended; }) || delivered > sent)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    qputenv("QT_LOGGING_RULES", "pelvaro.*=false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static Relay relay;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        readShared(rest);
        break;
    case 1:
        readAsRelaySocket(relay, {}, rest);
        break;
    default:
        // An empty answer would be taken for the good one.
        readAsRelaySocket(relay, rest.isEmpty() ? QByteArray("\r\n\r\n") : rest, {});
        break;
    }
    return 0;
}
