#pragma once

#include "testing/relay/server_socket.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocketProtocol>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_relay {

// How the stand-in is reached (plain ws on 127.0.0.1):
//
//   desktop control socket   /ws?serverId=S&role=server&v=2
//   desktop socket of one    /ws?serverId=S&role=server&v=2&connectionId=C
//   phone connection
//   phone                    /phone?serverId=S[&connectionId=C]
//
// A phone names the server id it wants to reach and may choose its connection id (it must be
// unused); otherwise the relay draws one. The relay tells the control socket of that server id
// about its phones: `{"type":"sync","connectionIds":[...]}` once after the control socket opens
// (every live phone connection of that server id, in joining order), then
// `{"type":"connected","connectionId":C}` and `{"type":"disconnected","connectionId":C}` as phones
// come and go. Announcements wait for the control socket's sync: a phone that joins while the
// sync is delayed or held appears in that sync, not in a `connected` before it.
//
// Frames are forwarded unchanged, text as text and binary as binary, between a phone and the
// desktop's socket for that phone's connection id; the phone's frames wait in order until that
// socket arrives. When either end of a connection goes away the other end is closed and the
// control socket (if any) hears `disconnected`. A newer control socket for the same server id
// replaces the older one, which is closed. Sockets whose path or query break these shapes are
// closed with code 1008 right after the upgrade and logged as refused.
//
// With a release manifest set, the stand-in is also the acceptance update service on the same
// port: a plain GET of "/updates/v1/desktop/windows" is answered 200 with the manifest. Any
// other request without an upgrade is answered 400, as without one.
enum class FrameDirection { PhoneToDesktop = 0, DesktopToPhone = 1 };

struct RelayFrame {
    bool binary = false;
    QString text;
    QByteArray bytes;

    static RelayFrame textFrame(QString text) { return {false, std::move(text), {}}; }
    static RelayFrame binaryFrame(QByteArray bytes) { return {true, {}, std::move(bytes)}; }
    bool operator==(const RelayFrame& other) const = default;
};

enum class SocketKind { Control, DesktopConnection, Phone };

struct RelayLogEntry {
    enum class Kind {
        ControlOpened, // detail: the request's path and query
        ControlClosed,
        ControlSent,     // frame: what the relay (or an injection) sent on the control socket
        ControlReceived, // frame: what the desktop sent on its control socket
        DesktopOpened,   // detail: the request's path and query
        DesktopClosed,
        PhoneJoined, // detail: the request's path and query
        PhoneLeft,
        Forwarded, // direction, frame; detail "replay" or "inject" when not plain traffic
        Refused,   // socket kind and the request's path and query in detail
    };
    Kind kind;
    QString serverId;
    QString connectionId;
    FrameDirection direction = FrameDirection::PhoneToDesktop;
    SocketKind socketKind = SocketKind::Control;
    RelayFrame frame;
    QString detail;
};

// What happens to the next sockets of one kind.
enum class Refusal {
    Accept,
    // Upgrade, then close at once with code 1008.
    CloseAfterUpgrade,
    // Upgrade, then drop the TCP connection without a close frame.
    AbortAfterUpgrade,
};

// How much of the traffic the stand-in remembers. A load run forwards far more than anyone reads
// back, so both records keep only the newest part: enough for a test to inspect what it just
// sent and to replay recent frames. The newest entry or frame is always kept, whatever its size.
struct RecordBounds {
    // The log: at most this many entries, whose frames weigh at most this much together (a text
    // frame weighs 2 bytes per character).
    std::size_t logEntries = 4096;
    std::size_t logBytes = 64u << 20;
    // Frames remembered for replay, per connection and direction.
    std::size_t replayFrames = 64;
    std::size_t replayBytes = 4u << 20;
};

// A loopback relay for tests and acceptance runs; see the shapes above. Single-threaded: lives
// on the loop of the thread that made it.
class RelayStandIn {
public:
    explicit RelayStandIn(RecordBounds bounds = {});
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port). Throws std::runtime_error when it cannot.
    void listen(quint16 port = 0);
    // Closes every socket and stops listening. The port stays bound, without listening, until
    // the next listen or the end: connections to it are refused, and no other test's server on
    // this machine takes it in the meantime.
    void close();

    quint16 port() const;
    // "ws://127.0.0.1:port"
    QUrl baseUrl() const;
    // "127.0.0.1:port", as an offer's relay endpoint carries it (with useTls false).
    std::string endpoint() const;
    QUrl phoneUrl(const QString& serverId,
                  const std::optional<QString>& connectionId = std::nullopt) const;
    QUrl controlUrl(const QString& serverId) const;
    QUrl desktopConnectionUrl(const QString& serverId, const QString& connectionId) const;

    bool hasControl(const QString& serverId) const;
    // The live phone connections of a server id, in joining order.
    QStringList connectionIds(const QString& serverId) const;
    bool hasDesktopSocket(const QString& connectionId) const;
    // Frames waiting in one direction of a connection (for its desktop socket or held).
    std::size_t queuedFrames(const QString& connectionId, FrameDirection direction) const;

    // --- hooks ---

    // Waits this long after a control socket opens before sending its sync.
    void setSyncDelay(std::chrono::milliseconds delay);
    // While held, opened control sockets get no sync until sendSync.
    void setSyncHeld(bool held);
    // Sends a sync for the current phones to the control socket of `serverId` now.
    void sendSync(const QString& serverId);

    // Applies `refusal` to the next `count` sockets of `kind` (all of them when count is none).
    void setRefusal(SocketKind kind, Refusal refusal, std::optional<int> count = std::nullopt);
    // Refuses every upgrade with an HTTP error, before any socket exists.
    void setRejectUpgrades(bool reject);
    // The bytes the update manifest's path answers from now on; none: the path is not served.
    void setReleaseManifest(std::optional<QByteArray> manifest) {
        m_releaseManifest = std::move(manifest);
    }
    // Stops taking TCP connections (they wait in the backlog) / takes them again.
    void pauseAccepting();
    void resumeAccepting();

    // Closes a socket with `code` (a number: application codes such as 4001 are not in Qt's list),
    // or drops its TCP connection without a close frame when none.
    void dropControl(const QString& serverId, std::optional<int> code = std::nullopt);
    void dropDesktopSocket(const QString& connectionId, std::optional<int> code = std::nullopt);
    void dropPhone(const QString& connectionId, std::optional<int> code = std::nullopt);

    // Sends a raw frame on the control socket of `serverId` (anything, malformed included).
    void injectControl(const QString& serverId, const RelayFrame& frame);
    // Sends a raw frame to one end of a connection, bypassing the queue.
    void injectFrame(const QString& connectionId, FrameDirection direction,
                     const RelayFrame& frame);
    // While held, frames of that direction queue up instead of being forwarded.
    void setFramesHeld(const QString& connectionId, FrameDirection direction, bool held);
    // Forwards the queued frames of one direction in `order` (indices into the queue; frames not
    // named are dropped; empty: arrival order) and stops holding that direction.
    void releaseFrames(const QString& connectionId, FrameDirection direction,
                       const std::vector<std::size_t>& order = {});
    // Sends again the `index`-th frame forwarded in that direction (counted from the first).
    // False when there is none, or when it is no longer remembered.
    bool replayFrame(const QString& connectionId, FrameDirection direction, std::size_t index);

    // The newest entries, oldest first, within the record bounds.
    const std::deque<RelayLogEntry>& log() const { return m_log; }
    std::vector<RelayLogEntry> log(RelayLogEntry::Kind kind) const;
    void clearLog() {
        m_log.clear();
        m_logBytes = 0;
    }
    // Called after each log entry is added.
    void setLogListener(std::function<void(const RelayLogEntry&)> listener);

private:
    struct Connection {
        QString id;
        QString serverId;
        std::uint64_t sequence = 0;
        QPointer<ServerSocket> phone;
        QPointer<ServerSocket> desktop;
        std::array<std::deque<RelayFrame>, 2> queue;
        std::array<bool, 2> held{false, false};
        // The newest forwarded frames, and how many older ones were forgotten.
        std::array<std::deque<RelayFrame>, 2> history;
        std::array<std::size_t, 2> forgotten{0, 0};
        std::array<std::size_t, 2> historyBytes{0, 0};
    };
    struct Control {
        QPointer<ServerSocket> socket;
        bool synced = false;
    };
    struct RefusalRule {
        Refusal refusal = Refusal::Accept;
        std::optional<int> remaining;
    };

    void onNewConnection(qintptr descriptor);
    void onRequest(ServerSocket* socket);
    std::optional<QByteArray> plainAnswer(const QUrl& url) const;
    void acceptSocket(ServerSocket* socket);
    bool applyRefusal(ServerSocket* socket, SocketKind kind);
    void refuse(ServerSocket* socket, SocketKind kind, const QString& reason);
    void openControl(ServerSocket* socket, const QString& serverId);
    void openDesktop(ServerSocket* socket, const QString& serverId, const QString& connectionId);
    void joinPhone(ServerSocket* socket, const QString& serverId,
                   std::optional<QString> connectionId);
    void sendSyncTo(const QString& serverId, ServerSocket* socket);
    void announce(const QString& serverId, const char* type, const QString& connectionId);
    void sendControlText(const QString& serverId, ServerSocket* socket, const QString& text);
    // What a phone's or a desktop's connection socket hears goes on to the other end.
    ServerSocket::Handlers forwarding(const QString& connectionId, FrameDirection direction,
                                      std::function<void()> ended);
    void onFrame(const QString& connectionId, FrameDirection direction, RelayFrame frame);
    void flush(Connection& connection, FrameDirection direction);
    void deliver(Connection& connection, FrameDirection direction, const RelayFrame& frame,
                 const QString& detail);
    void endConnection(const QString& connectionId);
    void record(RelayLogEntry entry);
    void remember(Connection& connection, FrameDirection direction, const RelayFrame& frame);
    Connection* find(const QString& connectionId);
    const Connection* find(const QString& connectionId) const;
    static void drop(ServerSocket* socket, std::optional<int> code);

    void holdPort(quint16 port);
    void releaseHeldPort();

    class Listener;
    std::unique_ptr<Listener> m_server;
    // The parent of every socket, and nothing else.
    std::unique_ptr<QObject> m_sockets;
    // A socket bound to the closed server's port, not listening; -1 when none.
    int m_heldPort = -1;
    std::map<QString, Control> m_controls;
    std::map<QString, Connection> m_connections;
    std::map<SocketKind, RefusalRule> m_refusals;
    RecordBounds m_bounds;
    std::deque<RelayLogEntry> m_log;
    std::size_t m_logBytes = 0;
    std::function<void(const RelayLogEntry&)> m_logListener;
    std::chrono::milliseconds m_syncDelay{0};
    bool m_syncHeld = false;
    bool m_rejectUpgrades = false;
    std::optional<QByteArray> m_releaseManifest;
    std::uint64_t m_sequence = 0;
};

} // namespace testing_relay
