/*
 * Plays a WebSocket relay on loopback between phones and desktops, with hooks to hold, reorder,
 * replay, inject and cut traffic. An accepted descriptor becomes a ServerSocket, which
 * acceptSocket() sorts by path and query into a phone, a control socket or a desktop connection
 * socket. A phone creates a Connection, the control socket is told its id, and the desktop opens a
 * second socket for that id. Frames then run through onFrame(), a queue per direction, flush() and
 * deliver(). When either end closes, endConnection() removes the connection, closes the other end
 * and tells the control socket.
 */
#include "testing/relay/relay_standin.h"

#include "marquell/service_constants.h"
#include "platform/json.h"
#include "platform/random.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_relay {

// Hands each accepted descriptor over as it is; the sockets speak WebSocket themselves.
class RelayStandIn::Listener : public QTcpServer {
public:
    // Has to be set before the server listens, because incomingConnection() calls it without a
    // check and an empty std::function throws.
    std::function<void(qintptr)> onSocket;

protected:
    // Overriding this keeps QTcpServer from making a QTcpSocket of its own, so the callback has to
    // take over the descriptor.
    void incomingConnection(qintptr descriptor) override { onSocket(descriptor); }
};

namespace {

// What a frame weighs in the records: its bytes, or 2 per character of text.
std::size_t frameWeight(const RelayFrame& frame) {
    // QString counts UTF-16 units of two bytes each: the text "ping" weighs 8, while the same four
    // letters as a binary frame weigh 4.
    return frame.binary ? std::size_t(frame.bytes.size()) : 2 * std::size_t(frame.text.size());
}

// The result indexes the per-direction members of a Connection (queue, held, history,
// historyBytes, forgotten), so the enum's values have to fit those arrays.
std::size_t index(FrameDirection direction) {
    return static_cast<std::size_t>(direction);
}

QString requestText(ServerSocket* socket) {
    const QUrl url = socket->requestUrl();
    QString text = url.path();
    if (url.hasQuery())
        text += u'?' + url.query(QUrl::FullyEncoded);
    return text;
}

void sendFrame(ServerSocket* socket, const RelayFrame& frame) {
    if (!socket)
        return;
    if (frame.binary)
        socket->sendBinary(frame.bytes);
    else
        socket->sendText(frame.text);
}

} // namespace

// m_sockets is a bare QObject that serves as parent of the ServerSockets. Through it the
// destructor also finds sockets that have left both tables but are not deleted yet.
RelayStandIn::RelayStandIn(RecordBounds bounds)
    : m_server(std::make_unique<Listener>())
    , m_sockets(std::make_unique<QObject>())
    , m_bounds(bounds) {
    m_server->onSocket = [this](qintptr descriptor) { onNewConnection(descriptor); };
}

// The order matters: close() cuts the live sockets and takes hold of the port, the remaining
// sockets lose their handlers before they are destroyed, and the held port is released last.
RelayStandIn::~RelayStandIn() {
    close();
    // Sockets still closing must not report into this object once it is gone.
    for (QObject* child : m_sockets->children())
        static_cast<ServerSocket*>(child)->setHandlers({});
    m_sockets.reset();
    m_server.reset();
    releaseHeldPort();
}

void RelayStandIn::listen(quint16 port) {
    // A port held since close() has to be let go first, or listening on it again would fail
    // because the address is in use.
    releaseHeldPort();
    if (!m_server->listen(QHostAddress::LocalHost, port))
        throw std::runtime_error("relay stand-in cannot listen: " +
                                 m_server->errorString().toStdString());
}

void RelayStandIn::close() {
    // QPointers, because aborting one socket may run handlers, and a socket deleted meanwhile then
    // reads as null in the loop below.
    std::vector<QPointer<ServerSocket>> sockets;
    // Both tables are emptied before the first abort. The end handler of a phone or desktop socket
    // then finds no connection and returns without a record or an announcement; that of a control
    // socket still records ControlClosed.
    for (auto& [id, control] : std::exchange(m_controls, {}))
        sockets.push_back(control.socket);
    for (auto& [id, connection] : std::exchange(m_connections, {})) {
        sockets.push_back(connection.phone);
        sockets.push_back(connection.desktop);
    }
    for (const auto& socket : sockets) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    // Read before closing, since serverPort() returns 0 once the server no longer listens. For the
    // same reason a second close() sees 0 and leaves the port held by the first one alone.
    const quint16 port = m_server->serverPort();
    m_server->close();
    if (port != 0)
        holdPort(port);
}

// Binds the port without listening on it, so that connecting to it fails while other programs are
// kept from taking it before the next listen(). This is best effort: when the socket cannot be
// made or bound, the method returns quietly and no port is held.
void RelayStandIn::holdPort(quint16 port) {
    releaseHeldPort();
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR first: a socket bound with it could share the port with another one.
    auto bound = [&] {
        return ::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    const int reuse = 1;
    // The second attempt is for a port whose old connections are still in TIME_WAIT, which Linux
    // lets a socket bind only with SO_REUSEADDR.
    if (bound() ||
        (::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 && bound()))
        m_heldPort = held;
    else
        ::close(held);
}

void RelayStandIn::releaseHeldPort() {
    // The member is reset in the same step, so one descriptor is not closed twice.
    if (m_heldPort >= 0)
        ::close(std::exchange(m_heldPort, -1));
}

quint16 RelayStandIn::port() const {
    return m_server->serverPort();
}

QUrl RelayStandIn::baseUrl() const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port()));
}

std::string RelayStandIn::endpoint() const {
    return "127.0.0.1:" + std::to_string(port());
}

QUrl RelayStandIn::phoneUrl(const QString& serverId,
                            const std::optional<QString>& connectionId) const {
    QUrl url = baseUrl();
    url.setPath(QStringLiteral("/phone"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("serverId"), serverId);
    if (connectionId)
        query.addQueryItem(QStringLiteral("connectionId"), *connectionId);
    url.setQuery(query);
    return url;
}

QUrl RelayStandIn::controlUrl(const QString& serverId) const {
    QUrl url = baseUrl();
    url.setPath(QStringLiteral("/ws"));
    // The order of these items is part of the protocol here: acceptSocket() compares the names as
    // a list and refuses another order.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("serverId"), serverId);
    query.addQueryItem(QStringLiteral("role"), QStringLiteral("server"));
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("2"));
    url.setQuery(query);
    return url;
}

QUrl RelayStandIn::desktopConnectionUrl(const QString& serverId,
                                        const QString& connectionId) const {
    QUrl url = controlUrl(serverId);
    QUrlQuery query(url);
    // Appended last, the place where acceptSocket() expects it; its presence turns a control URL
    // into one for a single connection.
    query.addQueryItem(QStringLiteral("connectionId"), connectionId);
    url.setQuery(query);
    return url;
}

bool RelayStandIn::hasControl(const QString& serverId) const {
    auto found = m_controls.find(serverId);
    return found != m_controls.end() && found->second.socket;
}

QStringList RelayStandIn::connectionIds(const QString& serverId) const {
    std::vector<const Connection*> live;
    for (const auto& [id, connection] : m_connections)
        if (connection.serverId == serverId)
            live.push_back(&connection);
    // The table is keyed by id, so the joining order is restored from the sequence numbers that
    // joinPhone() gives out, oldest first.
    std::sort(live.begin(), live.end(),
              [](const Connection* a, const Connection* b) { return a->sequence < b->sequence; });
    QStringList ids;
    for (const auto* connection : live)
        ids.append(connection->id);
    return ids;
}

bool RelayStandIn::hasDesktopSocket(const QString& connectionId) const {
    const auto* connection = find(connectionId);
    return connection && connection->desktop;
}

std::size_t RelayStandIn::queuedFrames(const QString& connectionId,
                                       FrameDirection direction) const {
    const auto* connection = find(connectionId);
    return connection ? connection->queue[index(direction)].size() : 0;
}

void RelayStandIn::setSyncDelay(std::chrono::milliseconds delay) {
    m_syncDelay = delay;
}

// A hold stops the sync that follows the opening of a control socket, including a delayed one
// whose timer runs out during the hold. Lifting the hold sends nothing by itself; a socket that
// missed its sync needs sendSync(), which ignores the hold.
void RelayStandIn::setSyncHeld(bool held) {
    m_syncHeld = held;
}

void RelayStandIn::sendSync(const QString& serverId) {
    auto found = m_controls.find(serverId);
    if (found != m_controls.end() && found->second.socket)
        sendSyncTo(serverId, found->second.socket);
}

// Replaces the earlier rule for that kind together with what was left of its count. Without a
// count the rule applies until it is changed.
void RelayStandIn::setRefusal(SocketKind kind, Refusal refusal, std::optional<int> count) {
    m_refusals[kind] = RefusalRule{refusal, count};
}

void RelayStandIn::setRejectUpgrades(bool reject) {
    m_rejectUpgrades = reject;
}

void RelayStandIn::pauseAccepting() {
    m_server->pauseAccepting();
}

void RelayStandIn::resumeAccepting() {
    m_server->resumeAccepting();
}

void RelayStandIn::dropControl(const QString& serverId, std::optional<int> code) {
    auto found = m_controls.find(serverId);
    if (found != m_controls.end())
        drop(found->second.socket, code);
}

// Only the socket is touched here. The connection leaves the table when the socket's end handler
// runs, and that closes the phone's end as well.
void RelayStandIn::dropDesktopSocket(const QString& connectionId, std::optional<int> code) {
    if (auto* connection = find(connectionId))
        drop(connection->desktop, code);
}

void RelayStandIn::dropPhone(const QString& connectionId, std::optional<int> code) {
    if (auto* connection = find(connectionId))
        drop(connection->phone, code);
}

void RelayStandIn::injectControl(const QString& serverId, const RelayFrame& frame) {
    auto found = m_controls.find(serverId);
    if (found == m_controls.end() || !found->second.socket)
        return;
    // Unlike announce(), this does not ask whether a sync has been sent, so a test can put a
    // message ahead of the first sync.
    record({RelayLogEntry::Kind::ControlSent,
            serverId,
            {},
            {},
            SocketKind::Control,
            frame,
            QStringLiteral("inject")});
    sendFrame(found->second.socket, frame);
}

// The frame goes straight to deliver(): it overtakes queued frames, passes a hold and is not added
// to the history, so positions for replayFrame() do not count it. When the receiving end has no
// socket, it is lost.
void RelayStandIn::injectFrame(const QString& connectionId, FrameDirection direction,
                               const RelayFrame& frame) {
    if (auto* connection = find(connectionId))
        deliver(*connection, direction, frame, QStringLiteral("inject"));
}

void RelayStandIn::setFramesHeld(const QString& connectionId, FrameDirection direction, bool held) {
    auto* connection = find(connectionId);
    if (!connection)
        return;
    connection->held[index(direction)] = held;
    // Lifting a hold has to flush, or the waiting frames would stay until another one arrived.
    if (!held)
        flush(*connection, direction);
}

// The order lists queue positions in the sequence to send them. With A, B and C queued, {2, 0}
// sends C and then A and discards B, and {0, 0} sends A twice. Positions past the end are skipped,
// and an empty order keeps the queue as it is.
void RelayStandIn::releaseFrames(const QString& connectionId, FrameDirection direction,
                                 const std::vector<std::size_t>& order) {
    auto* connection = find(connectionId);
    if (!connection)
        return;
    auto& queue = connection->queue[index(direction)];
    if (!order.empty()) {
        std::deque<RelayFrame> reordered;
        for (std::size_t position : order)
            if (position < queue.size())
                reordered.push_back(queue[position]);
        queue = std::move(reordered);
    }
    // Cleared before the flush, which returns at once while the direction is held. If the target
    // has no socket yet, the new order stays queued for it.
    connection->held[index(direction)] = false;
    flush(*connection, direction);
}

bool RelayStandIn::replayFrame(const QString& connectionId, FrameDirection direction,
                               std::size_t position) {
    auto* connection = find(connectionId);
    if (!connection)
        return false;
    const auto& history = connection->history[index(direction)];
    // Positions count from the first frame sent on from the queue in this direction, including
    // those dropped from the history. With 3 forgotten and 5 kept, positions 3 to 7 can be
    // replayed, and position 4 is history[1].
    const std::size_t forgotten = connection->forgotten[index(direction)];
    if (position < forgotten || position - forgotten >= history.size())
        return false;
    // A copy, so that the frame does not point into the history while deliver() calls the log
    // listener.
    const RelayFrame frame = history[position - forgotten];
    deliver(*connection, direction, frame, QStringLiteral("replay"));
    return true;
}

// Returns copies, oldest first, so later records do not disturb the caller. Entries that the
// record bounds have pushed out are no longer among them.
std::vector<RelayLogEntry> RelayStandIn::log(RelayLogEntry::Kind kind) const {
    std::vector<RelayLogEntry> entries;
    for (const auto& entry : m_log)
        if (entry.kind == kind)
            entries.push_back(entry);
    return entries;
}

void RelayStandIn::setLogListener(std::function<void(const RelayLogEntry&)> listener) {
    m_logListener = std::move(listener);
}

// These handlers serve a socket until it has a role; openControl(), openDesktop() and joinPhone()
// then replace them. A refused socket keeps them, and its onEnded still deletes it.
void RelayStandIn::onNewConnection(qintptr descriptor) {
    auto* socket = new ServerSocket(descriptor, m_sockets.get());
    socket->setHandlers(
        {.onRequest = [this, socket] { onRequest(socket); },
         .onEnded = [socket] { socket->deleteLater(); },
         .onPlainGet = [this, socket] { return plainAnswer(socket->requestUrl()); }});
}

std::optional<QByteArray> RelayStandIn::plainAnswer(const QUrl& url) const {
    // Plain HTTP is answered for the update manifest path alone, and only while a manifest is set.
    if (!m_releaseManifest || url.path().toStdString() != marquell::service::updateManifestPath)
        return std::nullopt;
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(m_releaseManifest->size()) + "\r\nConnection: close\r\n\r\n" +
           *m_releaseManifest;
}

// setRejectUpgrades() acts here, before a WebSocket exists. The refusals in acceptSocket() come
// after the upgrade, so they end an open WebSocket.
void RelayStandIn::onRequest(ServerSocket* socket) {
    if (m_rejectUpgrades)
        return socket->rejectUpgrade();
    socket->acceptUpgrade();
    acceptSocket(socket);
}

void RelayStandIn::acceptSocket(ServerSocket* socket) {
    const QUrl url = socket->requestUrl();
    const QUrlQuery query(url);
    const QString serverId = query.queryItemValue(QStringLiteral("serverId"), QUrl::FullyDecoded);
    // Presence and value are read apart, because a phone may leave the id out to get a generated
    // one, while an id that is present but empty is refused.
    const bool hasConnectionId = query.hasQueryItem(QStringLiteral("connectionId"));
    const QString connectionId =
        query.queryItemValue(QStringLiteral("connectionId"), QUrl::FullyDecoded);

    if (url.path() == u"/phone") {
        if (serverId.isEmpty() || (hasConnectionId && connectionId.isEmpty()))
            return refuse(socket, SocketKind::Phone, QStringLiteral("bad phone query"));
        // The hook is asked only after the query has passed, so a malformed request does not use
        // up one of a counted rule's refusals.
        if (applyRefusal(socket, SocketKind::Phone))
            return;
        joinPhone(socket, serverId,
                  hasConnectionId ? std::optional<QString>(connectionId) : std::nullopt);
        return;
    }

    // The connection id alone tells the desktop's two kinds of socket apart. The kind is worked
    // out before the path is checked, so that a refusal for an unknown path is logged with it.
    const SocketKind kind = hasConnectionId ? SocketKind::DesktopConnection : SocketKind::Control;
    if (url.path() != u"/ws")
        return refuse(socket, kind, QStringLiteral("unknown path"));
    // The desktop's query has exactly these names in this order.
    QStringList names;
    for (const auto& item : query.queryItems())
        names.append(item.first);
    QStringList expected{QStringLiteral("serverId"), QStringLiteral("role"), QStringLiteral("v")};
    if (hasConnectionId)
        expected.append(QStringLiteral("connectionId"));
    // Comparing whole lists also refuses repeated and additional names: a second "v" fails even
    // when both values are right.
    if (names != expected || serverId.isEmpty() ||
        query.queryItemValue(QStringLiteral("role")) != u"server" ||
        query.queryItemValue(QStringLiteral("v")) != u"2" ||
        (hasConnectionId && connectionId.isEmpty()))
        return refuse(socket, kind, QStringLiteral("bad desktop query"));
    if (applyRefusal(socket, kind))
        return;
    if (hasConnectionId)
        openDesktop(socket, serverId, connectionId);
    else
        openControl(socket, serverId);
}

// Returns true when the socket has been turned away and the caller must stop. With a count of 2,
// the next two sockets of this kind are refused as the count goes to 1 and 0; the third finds 0
// and is accepted. The used-up rule stays in the table without effect.
bool RelayStandIn::applyRefusal(ServerSocket* socket, SocketKind kind) {
    auto found = m_refusals.find(kind);
    if (found == m_refusals.end() || found->second.refusal == Refusal::Accept)
        return false;
    RefusalRule& rule = found->second;
    if (rule.remaining) {
        if (*rule.remaining <= 0)
            return false;
        --*rule.remaining;
    }
    record({RelayLogEntry::Kind::Refused,
            {},
            {},
            {},
            kind,
            {},
            QStringLiteral("hook: ") + requestText(socket)});
    if (rule.refusal == Refusal::AbortAfterUpgrade)
        drop(socket, std::nullopt);
    else
        drop(socket, QWebSocketProtocol::CloseCodePolicyViolated);
    return true;
}

// The log entry carries the path and query as well, while the closing socket is given the bare
// reason.
void RelayStandIn::refuse(ServerSocket* socket, SocketKind kind, const QString& reason) {
    record({RelayLogEntry::Kind::Refused,
            {},
            {},
            {},
            kind,
            {},
            reason + QStringLiteral(": ") + requestText(socket)});
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
}

void RelayStandIn::openControl(ServerSocket* socket, const QString& serverId) {
    Control& control = m_controls[serverId];
    QPointer<ServerSocket> previous = control.socket;
    // The entry is overwritten before the previous socket is closed, so that socket's end handler
    // sees a different socket here and leaves the entry alone. The false marks the new socket as
    // not synced, which keeps announce() quiet for now.
    control = Control{socket, false};
    record({RelayLogEntry::Kind::ControlOpened,
            serverId,
            {},
            {},
            SocketKind::Control,
            {},
            requestText(socket)});
    if (previous)
        previous->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("replaced"));

    // What a desktop says on its control socket is recorded and goes no further; nothing is
    // answered or forwarded.
    auto received = [this, serverId](RelayFrame frame) {
        record({RelayLogEntry::Kind::ControlReceived,
                serverId,
                {},
                {},
                SocketKind::Control,
                std::move(frame),
                {}});
    };
    socket->setHandlers(
        {.onText = [received](const QString& text,
                              const QByteArray&) { received(RelayFrame::textFrame(text)); },
         .onBinary =
             [received](const QByteArray& bytes) { received(RelayFrame::binaryFrame(bytes)); },
         .onEnded =
             [this, serverId, socket] {
                 // deleteLater() leaves the object alive until control returns to the event loop,
                 // so closeCode() can still be read below.
                 socket->deleteLater();
                 record({RelayLogEntry::Kind::ControlClosed,
                         serverId,
                         {},
                         {},
                         SocketKind::Control,
                         {},
                         QString::number(socket->closeCode())});
                 auto found = m_controls.find(serverId);
                 // After a replacement the entry belongs to the newer socket, and erasing it would
                 // cut the server off from announcements.
                 if (found != m_controls.end() && found->second.socket == socket)
                     m_controls.erase(found);
             }});

    if (m_syncHeld)
        return;
    if (m_syncDelay.count() <= 0) {
        sendSyncTo(serverId, socket);
        return;
    }
    // With socket as the context object, Qt drops the call if the socket is destroyed before the
    // delay is over. The hold is checked when the timer fires, not when it starts.
    QTimer::singleShot(m_syncDelay, socket, [this, serverId, socket] {
        if (!m_syncHeld)
            sendSyncTo(serverId, socket);
    });
}

// The connection must have been opened by a phone under the same server id. A second desktop
// socket is refused and does not replace the first, unlike a second control socket.
void RelayStandIn::openDesktop(ServerSocket* socket, const QString& serverId,
                               const QString& connectionId) {
    Connection* connection = find(connectionId);
    if (!connection || connection->serverId != serverId)
        return refuse(socket, SocketKind::DesktopConnection, QStringLiteral("no such connection"));
    if (connection->desktop)
        return refuse(socket, SocketKind::DesktopConnection,
                      QStringLiteral("connection already has its desktop socket"));
    connection->desktop = socket;
    record({RelayLogEntry::Kind::DesktopOpened,
            serverId,
            connectionId,
            {},
            SocketKind::DesktopConnection,
            {},
            requestText(socket)});

    socket->setHandlers(forwarding(connectionId, FrameDirection::DesktopToPhone,
                                   [this, serverId, connectionId, socket] {
                                       socket->deleteLater();
                                       auto* current = find(connectionId);
                                       // endConnection() takes the entry out before it closes the
                                       // other end, so that end's handler stops here. Thus only
                                       // the end that went first is recorded, and the connection
                                       // is ended once.
                                       if (!current || current->desktop != socket)
                                           return;
                                       record({RelayLogEntry::Kind::DesktopClosed,
                                               serverId,
                                               connectionId,
                                               {},
                                               SocketKind::DesktopConnection,
                                               {},
                                               QString::number(socket->closeCode())});
                                       endConnection(connectionId);
                                   }));
    // Frames that the phone sent before this socket existed have waited in the queue and go out
    // now, in order, unless that direction is held.
    flush(*connection, FrameDirection::PhoneToDesktop);
}

// An id chosen by the phone is refused while a live connection has it, whichever server that
// belongs to, because the table is keyed by connection id alone.
void RelayStandIn::joinPhone(ServerSocket* socket, const QString& serverId,
                             std::optional<QString> chosenId) {
    QString connectionId;
    if (chosenId) {
        if (find(*chosenId))
            return refuse(socket, SocketKind::Phone, QStringLiteral("connection id in use"));
        connectionId = *chosenId;
    } else {
        // A generated id is drawn again until no live connection has it.
        do {
            connectionId = QString::fromStdString(platform::randomBase64Url(12));
        } while (find(connectionId));
    }
    Connection& connection = m_connections[connectionId];
    connection.id = connectionId;
    connection.serverId = serverId;
    connection.sequence = ++m_sequence;
    connection.phone = socket;
    record({RelayLogEntry::Kind::PhoneJoined,
            serverId,
            connectionId,
            {},
            SocketKind::Phone,
            {},
            requestText(socket)});

    socket->setHandlers(forwarding(connectionId, FrameDirection::PhoneToDesktop,
                                   [this, serverId, connectionId, socket] {
                                       socket->deleteLater();
                                       auto* current = find(connectionId);
                                       if (!current || current->phone != socket)
                                           return;
                                       record({RelayLogEntry::Kind::PhoneLeft,
                                               serverId,
                                               connectionId,
                                               {},
                                               SocketKind::Phone,
                                               {},
                                               QString::number(socket->closeCode())});
                                       endConnection(connectionId);
                                   }));
    // Called once the entry and the handlers are in place, so a desktop that reacts to the message
    // finds the connection.
    announce(serverId, "connected", connectionId);
}

void RelayStandIn::sendSyncTo(const QString& serverId, ServerSocket* socket) {
    auto found = m_controls.find(serverId);
    // A delayed sync can come due after its socket was replaced or has gone; it is then dropped,
    // as the newer socket gets its own.
    if (found == m_controls.end() || found->second.socket != socket)
        return;
    // From here on announce() may speak to this socket. With the phones c1 and then c2 connected,
    // the message has the type "sync" and the connectionIds ["c1","c2"].
    found->second.synced = true;
    platform::json::array ids;
    for (const QString& id : connectionIds(serverId))
        ids.emplace_back(id.toStdString());
    platform::json::object sync;
    sync["type"] = "sync";
    sync["connectionIds"] = std::move(ids);
    sendControlText(serverId, socket, QString::fromStdString(platform::dumpJson(sync)));
}

// Before the first sync a message is dropped, not stored. Nothing is lost by that: the sync lists
// the connections alive at that time, so a phone that joined earlier is in it and one that has
// left is not.
void RelayStandIn::announce(const QString& serverId, const char* type,
                            const QString& connectionId) {
    auto found = m_controls.find(serverId);
    if (found == m_controls.end() || !found->second.socket || !found->second.synced)
        return;
    platform::json::object message;
    message["type"] = type;
    message["connectionId"] = connectionId.toStdString();
    sendControlText(serverId, found->second.socket,
                    QString::fromStdString(platform::dumpJson(message)));
}

void RelayStandIn::sendControlText(const QString& serverId, ServerSocket* socket,
                                   const QString& text) {
    record({RelayLogEntry::Kind::ControlSent,
            serverId,
            {},
            {},
            SocketKind::Control,
            RelayFrame::textFrame(text),
            {}});
    socket->sendText(text);
}

// The handlers keep the connection id and not a reference, because the Connection can be gone when
// a frame arrives; onFrame() looks it up afresh.
ServerSocket::Handlers RelayStandIn::forwarding(const QString& connectionId,
                                                FrameDirection direction,
                                                std::function<void()> ended) {
    return {.onText =
                [this, connectionId, direction](const QString& text, const QByteArray&) {
                    onFrame(connectionId, direction, RelayFrame::textFrame(text));
                },
            .onBinary =
                [this, connectionId, direction](const QByteArray& bytes) {
                    onFrame(connectionId, direction, RelayFrame::binaryFrame(bytes));
                },
            .onEnded = std::move(ended)};
}

void RelayStandIn::onFrame(const QString& connectionId, FrameDirection direction,
                           RelayFrame frame) {
    auto* connection = find(connectionId);
    if (!connection)
        return;
    // A frame enters the queue even when nothing is held, so it cannot overtake frames that are
    // already waiting.
    connection->queue[index(direction)].push_back(std::move(frame));
    flush(*connection, direction);
}

void RelayStandIn::flush(Connection& connection, FrameDirection direction) {
    auto& queue = connection.queue[index(direction)];
    ServerSocket* target =
        direction == FrameDirection::PhoneToDesktop ? connection.desktop : connection.phone;
    // Not an error: the frames stay queued until the hold is lifted or the missing desktop socket
    // opens, and both call flush() again.
    if (connection.held[index(direction)] || !target)
        return;
    while (!queue.empty()) {
        RelayFrame frame = std::move(queue.front());
        queue.pop_front();
        // A frame enters the history when it leaves the queue, not when it arrives, so replay
        // positions follow the sending order, including one changed by releaseFrames().
        remember(connection, direction, frame);
        deliver(connection, direction, frame, {});
    }
}

void RelayStandIn::deliver(Connection& connection, FrameDirection direction,
                           const RelayFrame& frame, const QString& detail) {
    ServerSocket* target =
        direction == FrameDirection::PhoneToDesktop ? connection.desktop : connection.phone;
    if (!target)
        return;
    // The entry names SocketKind::Phone for both directions, so the direction field is the one to
    // read. The detail is empty for ordinary traffic and "inject" or "replay" for frames that a
    // test added.
    record({RelayLogEntry::Kind::Forwarded, connection.serverId, connection.id, direction,
            SocketKind::Phone, frame, detail});
    sendFrame(target, frame);
}

// Frames still queued or held are discarded with the connection. An unknown id is ignored, so a
// repeated call does nothing.
void RelayStandIn::endConnection(const QString& connectionId) {
    auto found = m_connections.find(connectionId);
    if (found == m_connections.end())
        return;
    // Out of the table first: closing the other end reports back into this object.
    Connection connection = std::move(found->second);
    m_connections.erase(found);
    if (connection.phone)
        connection.phone->close(QWebSocketProtocol::CloseCodeNormal);
    if (connection.desktop)
        connection.desktop->close(QWebSocketProtocol::CloseCodeNormal);
    // The id is free again by now, and a sync sent from here on no longer lists it.
    announce(connection.serverId, "disconnected", connectionId);
}

// Drops the oldest entries until both bounds hold, but keeps the newest even if it alone is too
// heavy, so back() below is valid. With a limit of 10 bytes and two frames of 6, the total of 12
// removes the first and leaves 6.
void RelayStandIn::record(RelayLogEntry entry) {
    m_logBytes += frameWeight(entry.frame);
    m_log.push_back(std::move(entry));
    while (m_log.size() > 1 &&
           (m_log.size() > m_bounds.logEntries || m_logBytes > m_bounds.logBytes)) {
        m_logBytes -= frameWeight(m_log.front().frame);
        m_log.pop_front();
    }
    if (m_logListener)
        m_logListener(m_log.back());
}

// Each dropped frame raises forgotten by one, so a frame's position, forgotten plus its index,
// does not change. With room for two frames, A, B and C leave B and C with one forgotten, and C is
// still at position 2. The newest frame stays even when it alone is over the byte bound.
void RelayStandIn::remember(Connection& connection, FrameDirection direction,
                            const RelayFrame& frame) {
    const auto side = index(direction);
    auto& history = connection.history[side];
    auto& bytes = connection.historyBytes[side];
    history.push_back(frame);
    bytes += frameWeight(frame);
    while (history.size() > 1 &&
           (history.size() > m_bounds.replayFrames || bytes > m_bounds.replayBytes)) {
        bytes -= frameWeight(history.front());
        history.pop_front();
        ++connection.forgotten[side];
    }
}

// The pointer is good only while the connection stays in the table, which is why handlers call
// this anew each time and do not keep the result.
RelayStandIn::Connection* RelayStandIn::find(const QString& connectionId) {
    auto found = m_connections.find(connectionId);
    return found == m_connections.end() ? nullptr : &found->second;
}

const RelayStandIn::Connection* RelayStandIn::find(const QString& connectionId) const {
    auto found = m_connections.find(connectionId);
    return found == m_connections.end() ? nullptr : &found->second;
}

// Without a code the socket is aborted and not closed. A null socket is ignored, so
// dropDesktopSocket() may be called before the desktop has arrived.
void RelayStandIn::drop(ServerSocket* socket, std::optional<int> code) {
    if (!socket)
        return;
    if (code)
        socket->close(*code);
    else
        socket->abort();
}

} // namespace testing_relay
