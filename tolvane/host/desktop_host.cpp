/*
 * Makes a desktop reachable for phones through a relay: a control connection announces the phones'
 * connections, and each one admitted gets a socket of its own, held by a Peer. Starting opens the
 * control socket and waits for its first sync; later control messages open, refuse or drop peers,
 * while events from the stream go out to the authorized ones. Losing the control connection closes
 * the peers and arms a retry, which starts again. A generation counter, raised at every control
 * attempt, loss and close, tells work resuming from an await that its connection is outdated.
 * Closing is final and waits for whatever is still opening or closing.
 */
#include "tolvane/host/desktop_host.h"

#include "marquell/velmora_transport.h"
#include "platform/async/detach.h"
#include "platform/random.h"
#include "platform/text.h"
#include "tolvane/host/desktop_host_log.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/peer_box.h"
#include "tolvane/host/relay_socket.h"

#include <algorithm>

namespace tolvane::host {

Q_LOGGING_CATEGORY(desktopHostLog, "pelvaro.host.desktop_host")

namespace json = platform::json;

namespace {

constexpr std::size_t maxControlText = 65'536;
// 65,536 UTF-16 units take at most three UTF-8 bytes each.
constexpr std::uint64_t maxControlMessageBytes = 3 * maxControlText;
constexpr std::uint64_t maxPeerMessageBytes = 33'554'432;
// A sync that lists more ids than this is malformed as a whole, not cut short.
constexpr std::size_t maxAnnounced = 64;
constexpr std::size_t maxConnectionId = 256;
// The control socket is closed with this code for any fault of its traffic.
constexpr int controlFaultCode = 1002;
constexpr int controlCloseCode = 1000;

// Turns a future into a task, the form in which controlOpen hands its wait to withTimeout.
QCoro::Task<void> awaitFuture(platform::Future<void> future) {
    co_await future;
}

// The control socket passes a close code for faults; phone sockets pass none and leave it unset.
RelaySocket::Options socketOptions(const DesktopHostOptions& options, std::uint64_t maxMessage,
                                   std::optional<int> faultCloseCode) {
    RelaySocket::Options socket;
    socket.connectTimeout = options.connectTimeout;
    socket.maxIncomingMessage = maxMessage;
    socket.faultCloseCode = faultCloseCode;
    socket.sslConfiguration = options.sslConfiguration;
    return socket;
}

struct ControlFrame {
    enum Kind { malformed, ignored, sync, connected, disconnected } kind = malformed;
    std::vector<std::string> ids;
};

// The frame starts out as malformed and gets another kind only after its members were read, so
// each early return reports a fault. An unknown or absent type is merely ignored, which lets the
// relay send messages this host doesn't know without losing the connection.
ControlFrame readControlFrame(const QString& text) {
    ControlFrame frame;
    // Measured before the conversion and parse, so an oversized text costs neither.
    if (static_cast<std::size_t>(text.size()) > maxControlText)
        return frame;
    json::object message;
    try {
        message = platform::parseJsonObject(platform::toUtf8(text),
                                            {.maxBytes = maxControlMessageBytes, .maxDepth = 64});
    } catch (const std::exception&) {
        return frame;
    }
    const auto* type = platform::jsonString(message, "type");
    if (type && *type == "sync") {
        const auto* ids = platform::jsonArray(message, "connectionIds");
        if (!ids || ids->size() > maxAnnounced)
            return frame;
        for (const auto& id : *ids) {
            if (!id.is_string())
                return frame;
            frame.ids.emplace_back(id.as_string());
        }
        frame.kind = ControlFrame::sync;
    } else if (type && *type == "connected") {
        const auto* id = platform::jsonString(message, "connectionId");
        if (!id)
            return frame;
        frame.ids.emplace_back(*id);
        frame.kind = ControlFrame::connected;
    } else if (type && *type == "disconnected") {
        const auto* id = platform::jsonString(message, "connectionId");
        // Unlike "connected", a "disconnected" without an id is no fault: there is simply nothing
        // to drop.
        frame.kind = id ? ControlFrame::disconnected : ControlFrame::ignored;
        if (id)
            frame.ids.emplace_back(*id);
    } else {
        frame.kind = ControlFrame::ignored;
    }
    return frame;
}

// Notifies only when the payload asks for it and the transform succeeded: `shouldNotify` true with
// a failed transform becomes false, and a missing payload or member also gives false. The event
// itself is left untouched, as other peers are still to get it.
json::object attentionCopy(const json::object& event, bool transformFailed) {
    json::object copy = event;
    const auto* payload = platform::jsonObject(event, "payload");
    json::object payloadCopy = payload ? *payload : json::object();
    const bool wanted = payload && platform::jsonBool(*payload, "shouldNotify").value_or(false);
    payloadCopy["shouldNotify"] = !transformFailed && wanted;
    copy["payload"] = std::move(payloadCopy);
    return copy;
}

} // namespace

std::shared_ptr<DesktopHost> DesktopHost::create(std::shared_ptr<DeviceAccessRegistry> registry,
                                                 EventStream& events, DesktopHostHandlers handlers,
                                                 DesktopHostIdentity identity,
                                                 DesktopHostOptions options) {
    auto host =
        std::make_shared<DesktopHost>(PrivateTag{}, std::move(registry), events,
                                      std::move(handlers), std::move(identity), std::move(options));
    // Has to wait until the shared_ptr exists: the listener takes weak_from_this, which is still
    // empty inside the constructor.
    host->installRegistryListener();
    return host;
}

// Members initialise in the order of their declaration, not of this list. The peer context reads
// `options` before it is moved into m_options, and m_endpoints reads m_options, so the
// declarations must keep that order.
DesktopHost::DesktopHost(PrivateTag, std::shared_ptr<DeviceAccessRegistry> registry,
                         EventStream& events, DesktopHostHandlers handlers,
                         DesktopHostIdentity identity, DesktopHostOptions options)
    : m_peerContext{.registry = std::move(registry),
                    .privateKey = std::move(identity.privateKey),
                    .serverId = std::move(identity.serverId),
                    .hostName = std::move(identity.hostName),
                    .pingInterval = options.pingInterval,
                    .helloTimeout = options.helloTimeout,
                    .onRequest = std::move(handlers.onRequest),
                    .onBinaryFrame = std::move(handlers.onBinaryFrame)}
    , m_events(&events)
    , m_onClientClosed(std::move(handlers.onClientClosed))
    , m_onClientsChanged(std::move(handlers.onClientsChanged))
    , m_onOnlineChanged(std::move(handlers.onOnlineChanged))
    , m_transformEvent(std::move(handlers.transformEvent))
    , m_options(std::move(options))
    , m_endpoints(m_options.endpoints ? *m_options.endpoints
                                      : marquell::ServiceEndpoints::current()) {}

DesktopHost::~DesktopHost() {
    if (m_subscription)
        m_subscription->cancel();
    // The ticket shows whether this host's listener is still the installed one. If somebody set
    // another since, restoring the previous one would throw theirs away.
    if (!m_closed && m_peerContext.registry->changeListenerTicket() == m_listenerTicket)
        m_peerContext.registry->setChangeListener(m_previousListener);
}

std::string DesktopHost::newServerId() {
    return platform::randomBase64Url(32);
}

// ---- start, control connection, retries ------------------------------------------------------

QCoro::Task<void> DesktopHost::start() {
    // Keeps the host alive while the coroutine is suspended, even if its owner lets go meanwhile;
    // the host's other coroutines do the same.
    auto guard = shared_from_this();
    if (m_closed)
        throw DesktopHostError(std::string(desktop_host_codes::closed));
    if (m_online)
        co_return;
    // Subscribes once for the host's life. A retry comes through here again, and a second
    // subscription would send every event twice.
    if (!m_subscription) {
        std::weak_ptr<DesktopHost> weak = weak_from_this();
        m_subscription = m_events->listen([weak](const Event& event) {
            if (auto host = weak.lock())
                host->broadcast(event);
        });
    }
    auto running = m_starting.run([this] { return controlOpen(); });
    co_await running;
}

QCoro::Task<void> DesktopHost::controlOpen() {
    auto guard = shared_from_this();
    m_retryTimer.reset();
    // Taken before the connect and compared after it. If this attempt got 5 and a close raised the
    // counter to 6 meanwhile, the fresh socket is released instead of becoming the control
    // connection.
    const std::uint64_t generation = ++m_generation;
    auto connecting =
        RelaySocket::connect(m_endpoints.relayUrl(m_peerContext.serverId),
                             socketOptions(m_options, maxControlMessageBytes, controlFaultCode));
    // A failed connect throws from here to the caller of start without arming a retry; loseControl
    // isn't involved, as there is no control socket yet.
    std::shared_ptr<RelaySocket> socket = co_await std::move(connecting);
    if (m_closed || generation != m_generation) {
        releaseSocket(std::move(socket), controlCloseCode);
        co_return;
    }

    m_control = socket;
    platform::Completion<void> firstSync;
    // Set before the handlers are installed, so the first sync finds it however early it comes.
    // The sync completes it; a lost connection or a close fails it.
    m_pendingSync = firstSync;
    // Serves only to tell sockets apart: the handlers compare it with m_control and never
    // dereference it. Capturing the shared_ptr instead would make the socket own itself through
    // its handlers.
    RelaySocket* raw = socket.get();
    std::weak_ptr<DesktopHost> weak = weak_from_this();
    socket->setPingInterval(m_options.pingInterval);
    socket->listen(
        [weak, raw](const QString& text) {
            if (auto host = weak.lock())
                host->controlMessage(raw, text);
        },
        [weak, raw](const QByteArray&) {
            if (auto host = weak.lock())
                host->controlMessage(raw, QString());
        },
        [weak, raw] {
            if (auto host = weak.lock())
                host->controlEnded(raw);
        });
    qCInfo(desktopHostLog) << "control connection up, waiting for the relay's sync";

    std::exception_ptr failure;
    try {
        auto waiting =
            platform::withTimeout(awaitFuture(firstSync.future()), m_options.syncTimeout, [] {
                return DesktopHostError(std::string(desktop_host_codes::syncTimeout));
            });
        co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After a timeout this takes the connection down and arms the retry. If the socket ended
        // by itself, controlEnded and this call both get here, and whichever is second finds that
        // m_control no longer matches and does nothing.
        loseControl(raw);
        releaseSocket(std::move(socket), controlCloseCode);
        std::rethrow_exception(failure);
    }
}

// Sorts a control message to the peer it concerns. Messages of a socket that is no longer the
// control socket are dropped, so a late one from an earlier connection can't open or close peers
// of the current one.
void DesktopHost::controlMessage(RelaySocket* socket, const QString& text) {
    // A control socket that is closing (after a malformed frame) is heard no more.
    if (m_closed || !m_control || socket != m_control.get() || !m_control->isOpen())
        return;
    // A binary frame arrives here as an empty text: malformed all the same.
    const ControlFrame frame = text.isEmpty() ? ControlFrame{} : readControlFrame(text);
    switch (frame.kind) {
    case ControlFrame::malformed:
        qCWarning(desktopHostLog) << "malformed control frame; closing the control connection";
        m_control->close(controlFaultCode);
        return;
    case ControlFrame::ignored:
        return;
    case ControlFrame::sync:
        // A sync only adds: ids already held, opening or being refused are skipped by announced,
        // and a peer missing from the list stays.
        for (const auto& id : frame.ids)
            announced(id, m_generation);
        // Set for the first sync of a connection only; later ones find it empty, and setOnline
        // ignores the repeated value.
        if (m_pendingSync) {
            m_pendingSync->complete();
            m_pendingSync.reset();
        }
        setOnline(true);
        return;
    case ControlFrame::connected:
        // There is an element to take: readControlFrame sets this kind and "disconnected" only
        // together with an id.
        announced(frame.ids.front(), m_generation);
        return;
    case ControlFrame::disconnected:
        dropPeer(frame.ids.front());
        return;
    }
}

// The end of a socket that was already replaced or given up changes nothing, since it no longer
// matches m_control.
void DesktopHost::controlEnded(RelaySocket* socket) {
    if (!m_control || socket != m_control.get())
        return;
    if (m_pendingSync) {
        m_pendingSync->fail(DesktopHostError(std::string(desktop_host_codes::relayUnavailable)));
        m_pendingSync.reset();
    }
    loseControl(socket);
}

// Tears down what hung on the control connection. The socket is taken out of m_control and the
// generation raised before any callback or peer close runs, so code that comes back here during
// the teardown returns at the first check.
void DesktopHost::loseControl(RelaySocket* socket) {
    if (!m_control || socket != m_control.get())
        return;
    auto control = std::move(m_control);
    m_control.reset();
    ++m_generation;
    if (m_pendingSync) {
        m_pendingSync->fail(DesktopHostError(std::string(desktop_host_codes::relayUnavailable)));
        m_pendingSync.reset();
    }
    qCInfo(desktopHostLog) << "control connection lost;" << m_peers.size() << "peers closed";
    setOnline(false);
    // Goes over a copy, because a closing peer may be taken out of m_peers through removePeer
    // while the loop runs.
    for (const auto& peer : peerSnapshot()) {
        if (!peer->isClosed())
            peer->close();
    }
    m_peers.clear();
    // Attempts still connecting aren't stopped here. Each finds its marker gone when it resumes
    // and releases its socket.
    m_pending.clear();
    releaseSocket(std::move(control), controlCloseCode);
    if (m_closed)
        return;
    scheduleRetry();
}

void DesktopHost::scheduleRetry() {
    if (m_closed || m_control)
        return;
    // The timer belongs to the host, so it holds it weakly; a strong reference would be a cycle.
    std::weak_ptr<DesktopHost> weak = weak_from_this();
    // Replacing the timer keeps at most one retry pending.
    m_retryTimer = std::make_unique<platform::OneShotTimer>(m_options.retryDelay, [weak] {
        if (auto host = weak.lock())
            platform::detach(host->retry(), desktopHostLog, "relay retry");
    });
}

QCoro::Task<void> DesktopHost::retry() {
    auto guard = shared_from_this();
    bool failed = false;
    try {
        auto starting = start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failed = true;
        qCInfo(desktopHostLog) << "relay retry failed:" << error.what();
    }
    // Needed above all for a failed connect, which armed nothing. After a sync timeout loseControl
    // has already armed a timer, and this one replaces it, so the delay starts anew.
    if (failed && !m_closed && !m_control)
        scheduleRetry();
}

// Decides what becomes of an announced connection: skipped if its id is unusable or already in
// hand, opened if there is room, otherwise refused. The work is detached because the control
// handler calling this can't wait for a connect.
void DesktopHost::announced(std::string connectionId, std::uint64_t generation) {
    // Counted in UTF-16 units, so a character outside the basic plane takes two: 128 of them make
    // 256 and pass, 129 make 258 and are skipped.
    const std::size_t length = platform::utf16Length(connectionId);
    if (length < 1 || length > maxConnectionId || m_closed || m_pending.contains(connectionId) ||
        m_refusing.contains(connectionId) || hasPeer(connectionId))
        return;
    // Connections still opening count as well, or a long sync could start more than the limit
    // before one of them is up. makeRoom is reached only when the limit is met, so no peer is
    // evicted while a place is free.
    if (m_peers.size() + m_pending.size() >= desktop_host_limits::maxConnections && !makeRoom()) {
        // Refusals take a socket each too, so their number is bounded separately.
        if (m_refusing.size() >= desktop_host_limits::maxRefusing) {
            qCInfo(desktopHostLog) << "no room for an announced connection; it is skipped";
            return;
        }
        platform::detach(refuse(std::move(connectionId)), desktopHostLog,
                         "refusing a phone connection");
        return;
    }
    platform::detach(openPeer(std::move(connectionId), generation), desktopHostLog,
                     "opening a phone connection");
}

bool DesktopHost::hasPeer(const std::string& connectionId) const {
    for (const auto& entry : m_peers) {
        if (entry.first == connectionId)
            return true;
    }
    return false;
}

// The peers are kept in the order they were opened, so the first still without a hello has
// waited longest. Connections still opening have had no chance to speak, and a hello the
// registry is answering may be a pairing whose token the phone would never receive: both stay.
bool DesktopHost::makeRoom() {
    for (auto entry = m_peers.begin(); entry != m_peers.end(); ++entry) {
        const auto& peer = entry->second;
        if (peer->isClosed() || peer->clientId() || peer->isAuthorizing())
            continue;
        // `peer` is a reference into the entry about to be erased, hence the copy. Erasing before
        // closing also means the host no longer counts the peer when its close runs.
        auto evicted = peer;
        m_peers.erase(entry);
        qCInfo(desktopHostLog) << "no room: closing the peer that waited longest for its hello";
        evicted->close();
        return true;
    }
    return false;
}

QCoro::Task<void> DesktopHost::openPeer(std::string connectionId, std::uint64_t generation) {
    auto guard = shared_from_this();
    // The marker stands for this one attempt. m_pending holds it by id, for the limit and for
    // duplicates; m_opening holds it until the attempt ends, so runClose can still wait for one
    // whose id was dropped.
    auto marker = std::make_shared<OpenAttempt>();
    m_pending[connectionId] = marker;
    m_opening.push_back(marker);

    std::shared_ptr<RelaySocket> socket;
    try {
        // The last argument lets runClose cut the connect short instead of sitting out its
        // timeout.
        auto connecting = RelaySocket::connect(
            m_endpoints.relayUrl(m_peerContext.serverId, connectionId),
            socketOptions(m_options, maxPeerMessageBytes, std::nullopt), marker->abandon.future());
        socket = co_await std::move(connecting);
    } catch (const std::exception& error) {
        qCInfo(desktopHostLog) << "peer connection failed:" << error.what();
    }

    const auto pending = m_pending.find(connectionId);
    // The id alone isn't enough. If it was dropped and announced again during the connect,
    // m_pending holds the newer attempt's marker; this older one must then release its socket and
    // leave the entry to the other.
    const bool stillOurs = pending != m_pending.end() && pending->second == marker;
    if (socket) {
        if (m_closed || generation != m_generation || !stillOurs) {
            releaseSocket(std::move(socket), std::nullopt);
        } else {
            auto peer = std::make_shared<Peer>(peerOwner(), connectionId, std::move(socket));
            // Added before it listens, so whatever its first message sets off already finds the
            // peer in the list.
            m_peers.emplace_back(connectionId, peer);
            peer->listen();
        }
    }
    if (stillOurs)
        m_pending.erase(pending);
    std::erase(m_opening, marker);
    // Must be reached on every path, which is why a failed connect is caught above: runClose waits
    // for it without a limit.
    marker->ended.complete();
}

// The relay has no message for "no room": the desktop's socket for the connection is opened and
// closed at once, as a peer's is, and the relay then closes the phone's end as it always does.
QCoro::Task<void> DesktopHost::refuse(std::string connectionId) {
    auto guard = shared_from_this();
    qCInfo(desktopHostLog) << "no room for an announced connection; refusing it";
    auto marker = std::make_shared<OpenAttempt>();
    // Kept apart from m_pending, so refusals take no place from real peers, yet a repeated
    // announcement of the same id is still skipped. Neither dropPeer nor loseControl touches this
    // entry; the refusal removes it itself.
    m_refusing[connectionId] = marker;
    m_opening.push_back(marker);
    try {
        auto connecting = RelaySocket::connect(
            m_endpoints.relayUrl(m_peerContext.serverId, connectionId),
            socketOptions(m_options, maxPeerMessageBytes, std::nullopt), marker->abandon.future());
        auto socket = co_await std::move(connecting);
        releaseSocket(std::move(socket), std::nullopt);
    } catch (const std::exception& error) {
        qCInfo(desktopHostLog) << "refused connection failed:" << error.what();
    }
    const auto refusing = m_refusing.find(connectionId);
    if (refusing != m_refusing.end() && refusing->second == marker)
        m_refusing.erase(refusing);
    std::erase(m_opening, marker);
    marker->ended.complete();
}

// Covers both stages of a connection. Erasing the pending entry makes a running openPeer release
// its socket, and an opened peer is removed from the list before it is closed.
void DesktopHost::dropPeer(const std::string& connectionId) {
    m_pending.erase(connectionId);
    for (auto entry = m_peers.begin(); entry != m_peers.end(); ++entry) {
        if (entry->first == connectionId) {
            auto peer = entry->second;
            m_peers.erase(entry);
            peer->close();
            break;
        }
    }
}

void DesktopHost::setOnline(bool online) {
    if (m_online == online)
        return;
    // Stored before the callback, so a callback that leads back here with the same value ends at
    // the check above.
    m_online = online;
    if (m_onOnlineChanged)
        m_onOnlineChanged(online);
}

// ---- close ----------------------------------------------------------------------------------

QCoro::Task<void> DesktopHost::close() {
    auto guard = shared_from_this();
    // The shutdown runs through m_closing, so runClose has this one caller and its steps aren't
    // started from elsewhere.
    auto closing = m_closing.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> DesktopHost::runClose() {
    auto guard = shared_from_this();
    // Comes first because the steps below run callbacks and suspend: from here on start throws,
    // and announcements, events and retries are turned away.
    m_closed = true;
    ++m_generation;
    m_retryTimer.reset();
    setOnline(false);
    if (m_peerContext.registry->changeListenerTicket() == m_listenerTicket)
        m_peerContext.registry->setChangeListener(m_previousListener);
    if (m_subscription)
        m_subscription->cancel();
    // Wakes a start that still waits for its first sync with "closed" rather than leaving it to
    // time out.
    if (m_pendingSync) {
        m_pendingSync->fail(DesktopHostError(std::string(desktop_host_codes::closed)));
        m_pendingSync.reset();
    }

    // A copy, since each attempt erases itself from m_opening as it ends. All are abandoned before
    // the first wait, so they wind down side by side.
    const auto opening = m_opening;
    for (const auto& attempt : opening)
        attempt->abandon.complete();
    for (const auto& attempt : opening) {
        const auto ended = attempt->ended.future();
        co_await ended.settled();
    }
    // Emptied first, so that every closing peer with a client id runs the client-close hook.
    auto peers = peerSnapshot();
    m_peers.clear();
    std::vector<platform::Future<void>> closing;
    closing.reserve(peers.size());
    // Every close is started before one is awaited, so a slow peer doesn't hold up the others.
    for (const auto& peer : peers)
        closing.push_back(peer->close());
    for (const auto& future : closing)
        co_await future.settled();

    auto control = std::move(m_control);
    m_control.reset();
    releaseSocket(std::move(control), controlCloseCode);
    // Last, so that it includes the sockets released by the steps above. The list is swapped out
    // because socketClosing may change the member while this loop is suspended.
    const auto closingSockets = std::exchange(m_socketsClosing, {});
    for (const auto& ended : closingSockets)
        co_await ended.settled();
    qCInfo(desktopHostLog) << "host closed";
}

// ---- registry, devices, pairing -------------------------------------------------------------

void DesktopHost::installRegistryListener() {
    // Puts this host in front of the listener already installed. While the host lives,
    // registryChanged calls that one; once it is gone, the lambda passes the call on, so the
    // earlier listener isn't cut off.
    m_previousListener = m_peerContext.registry->changeListener();
    std::weak_ptr<DesktopHost> weak = weak_from_this();
    auto previous = m_previousListener;
    m_listenerTicket = m_peerContext.registry->setChangeListener([weak, previous] {
        if (auto host = weak.lock()) {
            host->registryChanged();
        } else if (previous) {
            previous();
        }
    });
}

// Denies the peers whose device lost its access, then tells the previous listener and the
// clients-changed callback. Peers without a client id haven't finished their hello and are left
// alone.
void DesktopHost::registryChanged() {
    for (const auto& peer : peerSnapshot()) {
        if (!peer->clientId())
            continue;
        if (!peer->isClosed() && peer->authorization() && peer->authorized())
            continue;
        if (!peer->isClosed())
            peer->deny(std::string(device_access_codes::deviceRevoked));
    }
    // Held back so that a throwing listener can't keep the clients-changed callback from running;
    // the registry gets the exception afterwards.
    std::exception_ptr previousFailure;
    if (m_previousListener) {
        try {
            m_previousListener();
        } catch (...) {
            previousFailure = std::current_exception();
        }
    }
    // The composition root may have installed the clients-changed callback itself as the
    // registry's listener; it is then not called twice.
    const auto* previousTarget = m_previousListener.target<void (*)()>();
    // target finds plain function pointers only. Two lambdas, even equal ones, yield null here and
    // count as different, so both are called.
    const auto* clientsTarget = m_onClientsChanged.target<void (*)()>();
    const bool same = previousTarget && clientsTarget && *previousTarget == *clientsTarget;
    if (!same)
        notifyClientsChanged();
    if (previousFailure)
        std::rethrow_exception(previousFailure);
}

std::vector<DesktopDevice> DesktopHost::devices() const {
    std::vector<DesktopDevice> list;
    for (const auto& device : m_peerContext.registry->devices()) {
        bool connected = false;
        for (const auto& entry : m_peers) {
            const auto& peer = entry.second;
            // A device may have several peers; one that is open and still authorized is enough to
            // show it as connected.
            if (!peer->isClosed() && peer->authorization() &&
                peer->authorization()->deviceId == device.deviceId && peer->authorized()) {
                connected = true;
                break;
            }
        }
        list.push_back(DesktopDevice::from(device, connected));
    }
    return list;
}

QCoro::Task<bool> DesktopHost::revokeDevice(std::string deviceId) {
    auto guard = shared_from_this();
    // Gathered before the registry changes: its listener may deny and remove these peers during
    // the await, and this call should still wait for their denials.
    std::vector<std::shared_ptr<Peer>> holding;
    for (const auto& peer : peerSnapshot()) {
        if (peer->authorization() && peer->authorization()->deviceId == deviceId)
            holding.push_back(peer);
    }
    auto revoking = m_peerContext.registry->revokeDevice(deviceId);
    const bool revoked = co_await std::move(revoking);
    if (!revoked)
        co_return false;
    std::vector<platform::Future<void>> denials;
    for (const auto& peer : holding)
        denials.push_back(peer->deny(std::string(device_access_codes::deviceRevoked)));
    for (const auto& denial : denials)
        co_await denial.settled();
    co_return true;
}

QCoro::Task<void> DesktopHost::refreshPairing() {
    auto guard = shared_from_this();
    auto refreshing = m_peerContext.registry->refreshPairing();
    co_await std::move(refreshing);
}

std::string DesktopHost::pairingUrl() const {
    marquell::OfferContents offer;
    offer.serverId = m_peerContext.serverId;
    offer.daemonPublicKey = PeerBox::publicKey(m_peerContext.privateKey);
    offer.pairingToken = m_peerContext.registry->pairingToken();
    offer.relayEndpoint = m_endpoints.relayEndpoint();
    // A relay address with scheme "wss" gives true, "ws" gives false.
    offer.useTls = m_endpoints.relayAddress().scheme() == u"wss";
    return marquell::VelmoraOffer::formatLink(m_endpoints.origin(), offer);
}

// ---- broadcast and peer bookkeeping -----------------------------------------------------------

void DesktopHost::broadcast(const Event& event) {
    if (m_closed)
        return;
    const auto* type = platform::jsonString(event, "type");
    const auto* payload = platform::jsonObject(event, "payload");
    const json::string* agentId = payload ? platform::jsonString(*payload, "agentId") : nullptr;
    const bool replacement = type && *type == "agent.timeline.replacement";

    // A copy again, as denying or sending can close a peer and change m_peers. Replacement events
    // go only to peers subscribed to their agent; one without an `agentId` goes to all.
    for (const auto& peer : peerSnapshot()) {
        if (replacement && agentId && !peer->subscribedTo(std::string(*agentId)))
            continue;
        if (!peer->clientId())
            continue;
        if (peer->isClosed() || !peer->authorization() || !peer->authorized()) {
            peer->deny(std::string(device_access_codes::deviceRevoked));
            continue;
        }
        // Made afresh for each peer, since the transform depends on the client. If it throws, the
        // peer gets the original event, but an attention event then has its notification switched
        // off.
        std::optional<Event> transformed;
        bool transformFailed = false;
        if (m_transformEvent) {
            try {
                transformed = m_transformEvent(event, *peer->clientId());
            } catch (const std::exception& error) {
                transformFailed = true;
                qCWarning(desktopHostLog) << "event transform failed:" << error.what();
            }
        }
        const auto* transformedType =
            platform::jsonString(transformed ? *transformed : event, "type");
        if (transformedType && *transformedType == "agent_attention_required")
            transformed = attentionCopy(transformed ? *transformed : event, transformFailed);
        // Most events go to every peer untouched: they are sent without a copy.
        const Event& outgoing = transformed ? *transformed : event;
        // Read again because the assignment above may have replaced the object that
        // `transformedType` points into.
        const auto* outgoingType = platform::jsonString(outgoing, "type");
        // Checked a second time: the transform is foreign code and may have closed the peer or
        // changed its access.
        if (peer->isClosed() || !peer->hasBox() || !peer->clientId())
            continue;
        if (!peer->authorized()) {
            peer->deny(std::string(device_access_codes::deviceRevoked));
            continue;
        }
        // An event too large for the wire is dropped for this peer; the connection stays.
        if (peer->send(outgoing, Peer::Oversize::report) == Peer::SendOutcome::tooLarge) {
            qCWarning(desktopHostLog).noquote()
                << "dropped an event too large to send:"
                << (outgoingType ? QString::fromUtf8(outgoingType->data(),
                                                     static_cast<qsizetype>(outgoingType->size()))
                                 : QStringLiteral("(no type)"));
        }
    }
}

std::vector<std::shared_ptr<Peer>> DesktopHost::peerSnapshot() const {
    std::vector<std::shared_ptr<Peer>> peers;
    peers.reserve(m_peers.size());
    for (const auto& entry : m_peers)
        peers.push_back(entry.second);
    return peers;
}

void DesktopHost::removePeer(const std::string& connectionId, const Peer* peer) {
    for (auto entry = m_peers.begin(); entry != m_peers.end(); ++entry) {
        if (entry->first == connectionId) {
            // The id may by now belong to a newer peer; comparing the pointer keeps a late removal
            // from taking that one out.
            if (entry->second.get() == peer)
                m_peers.erase(entry);
            break;
        }
    }
}

bool DesktopHost::hasOtherOpenPeer(const std::string& clientId, const Peer* except) const {
    for (const auto& entry : m_peers) {
        const auto& peer = entry.second;
        // A peer before its hello has no client id and so never matches.
        if (peer.get() != except && !peer->isClosed() && peer->clientId() == clientId)
            return true;
    }
    return false;
}

std::weak_ptr<PeerOwner> DesktopHost::peerOwner() {
    // Shares the host's own count, so a peer holds its host no longer than before.
    return std::shared_ptr<PeerOwner>(shared_from_this(), static_cast<PeerOwner*>(this));
}

void DesktopHost::socketClosing(platform::Future<void> ended) {
    // Drops the finished entries at each call, so the list grows with the sockets still closing
    // and not with all those ever closed.
    std::erase_if(m_socketsClosing, [](const auto& closing) { return closing.isDone(); });
    if (!ended.isDone())
        m_socketsClosing.push_back(std::move(ended));
}

void DesktopHost::releaseSocket(std::shared_ptr<RelaySocket> socket, std::optional<int> code) {
    socketClosing(RelaySocket::release(std::move(socket), code));
}

QCoro::Task<void> DesktopHost::clientClosed(std::string clientId) {
    auto guard = shared_from_this();
    if (!m_onClientClosed)
        co_return;
    auto hook = m_onClientClosed(std::move(clientId));
    co_await std::move(hook);
}

void DesktopHost::notifyClientsChanged() {
    if (!m_onClientsChanged)
        return;
    // Swallowed here, so a faulty callback can't replace the previous listener's exception that
    // registryChanged is about to rethrow.
    try {
        m_onClientsChanged();
    } catch (...) {
        qCWarning(desktopHostLog) << "clients-changed callback failed";
    }
}

} // namespace tolvane::host
