// What one relay connection can make the desktop hold: a frame announced far over the cap and
// streamed as fast as the connection takes it, a frame just within the cap for comparison, and
// writes to a far end that has stopped reading. Prints the resident memory each one added.
#include "bench/phone_link_support.h"
#include "platform/async/timing.h"
#include "testing/relay/upgrade_answer.h"
#include "testing/test_main/await.h"
#include "tolvane/host/relay_socket.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace std::chrono_literals;
using phone_link::residentKiB;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::host::RelaySocket;

namespace {

// Upgrades one client, then sends one binary frame of `announced` bytes, paced so that this
// side never holds more than a few MiB; or, when `announced` is zero, never reads again.
class StreamingServer {
public:
    // Listens and wires the socket's signals. Everything after that is driven by them: `read()`
    // answers the upgrade, then `pump()` runs once directly and again whenever some written bytes
    // have left the buffer.
    explicit StreamingServer(std::uint64_t announced)
        : m_announced(announced) {
        // Port 0 lets the system choose a free port, which `url()` reads back, so the server has
        // to be listening before a client asks for its address.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            m_socket = m_server.nextPendingConnection();
            QObject::connect(m_socket, &QTcpSocket::readyRead, m_socket, [this] { read(); });
            QObject::connect(m_socket, &QTcpSocket::bytesWritten, m_socket, [this] { pump(); });
            QObject::connect(m_socket, &QTcpSocket::disconnected, m_socket,
                             [this] { disconnected = true; });
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()));
    }
    // Payload bytes handed to the socket, without the frame header; some may still wait in its
    // write buffer.
    std::uint64_t sent = 0;
    bool disconnected = false;

private:
    void read() {
        if (m_upgraded) {
            if (m_announced != 0)
                m_socket->readAll();
            return;
        }
        // A read buffer of one byte keeps Qt from draining the kernel's buffer, so the client's
        // writes back up over TCP; 0 means no limit. The request itself has already been buffered
        // by now.
        m_socket->setReadBufferSize(m_announced == 0 ? 1 : 0);
        const QByteArray request = m_socket->readAll();
        m_socket->write(testing_relay::upgradeAnswer(request));
        m_upgraded = true;
        if (m_announced == 0)
            return;
        QByteArray header(1, char(0x82));
        header.append(char(127));
        // The length follows the 127 marker as eight bytes, highest first: 800 MiB is 0x32000000
        // and goes out as 00 00 00 00 32 00 00 00.
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((m_announced >> shift) & 0xff));
        m_socket->write(header);
        pump();
    }
    // Adds 1 MiB chunks while less than 2 MiB is waiting, so the buffer stays under 3 MiB. Both
    // ends share this process, and an unpaced 800 MiB would swamp the figure being measured. The
    // last chunk is cut so that `sent` ends exactly at `m_announced`.
    void pump() {
        static const QByteArray chunk(1 << 20, 'x');
        while (m_upgraded && m_announced != 0 && sent < m_announced && !disconnected &&
               m_socket->state() == QAbstractSocket::ConnectedState &&
               m_socket->bytesToWrite() < (2 << 20)) {
            const auto size = qsizetype(std::min<std::uint64_t>(chunk.size(), m_announced - sent));
            m_socket->write(chunk.constData(), size);
            sent += std::uint64_t(size);
        }
    }

    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    std::uint64_t m_announced;
    bool m_upgraded = false;
};

// The peak is sampled inside the wait's condition, so it follows memory while the frame is
// streaming. A refusal counts as finished only when the server has seen the disconnect too, since
// `sent` can still grow until then.
void incoming(const char* name, std::uint64_t announced) {
    StreamingServer server(announced);
    const long before = residentKiB();
    long peak = before;
    platform::Stopwatch watch;
    bool ended = false;
    std::size_t messages = 0;
    std::shared_ptr<RelaySocket> socket;
    try {
        // The frame may follow the upgrade answer so closely that the connect itself fails.
        socket = await(RelaySocket::connect(server.url(), {}), 10s);
        socket->listen([](const QString&) {}, [&](const QByteArray&) { ++messages; },
                       [&] { ended = true; });
    } catch (const tolvane::host::RelaySocketError&) {
        ended = true;
    }
    spinUntil(
        [&] {
            peak = std::max(peak, residentKiB());
            return (ended && server.disconnected) || messages > 0;
        },
        120s);
    std::printf("%-44s %8.1f MiB sent, %s after %6lld ms, resident +%ld MiB at most\n", name,
                double(server.sent) / (1 << 20), ended ? "refused" : "delivered",
                static_cast<long long>(watch.elapsed().count()), (peak - before) / 1024);
}

void stalled() {
    StreamingServer server(0);
    RelaySocket::Options options;
    auto socket = await(RelaySocket::connect(server.url(), options), 10s);
    bool ended = false;
    socket->listen([](const QString&) {}, [](const QByteArray&) {}, [&] { ended = true; });
    // Allocated before the baseline is read, so this buffer is not counted as memory the socket
    // added.
    const QByteArray chunk(8 << 20, 'y');
    const long before = residentKiB();
    long peak = before;
    std::uint64_t written = 0;
    std::uint64_t mostUnsent = 0;
    // At most 64 writes of 8 MiB, 512 MiB in all; the loop ends sooner when `sendBinary` turns one
    // down.
    for (int i = 0; i < 64 && socket->sendBinary(chunk); ++i) {
        written += std::uint64_t(chunk.size());
        mostUnsent = std::max(mostUnsent, socket->unsentBytes());
        // The condition is never met on purpose: this only gives the event loop 5 ms to move data
        // between writes.
        spinUntil([] { return false; }, 5ms);
        peak = std::max(peak, residentKiB());
    }
    spinUntil([&] { return ended; }, 10s);
    std::printf("%-44s %8.1f MiB taken, at most %.1f MiB unsent (bound %.1f), %s, resident "
                "+%ld MiB at most\n",
                "writes to a far end that stopped reading", double(written) / (1 << 20),
                double(mostUnsent) / (1 << 20), double(options.maxUnsentBytes) / (1 << 20),
                ended ? "dropped" : "still open", (peak - before) / 1024);
}

} // namespace

// The cases run one after another in the same process, and each reads its own baseline first. The
// 32 MiB is plain text, not read from the socket.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("One relay connection, incoming cap 32 MiB\n");
    incoming("a frame announcing 800 MiB", 800ull << 20);
    incoming("a frame of 30 MiB (within the cap)", 30ull << 20);
    stalled();
    return 0;
}
