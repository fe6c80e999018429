#pragma once

#include "marquell/secret_key.h"
#include "marquell/service_endpoints.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/device_access.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::host {

class RelaySocket;

// A failure of the host itself: "desktop_host_closed" (start after close), "relay_unavailable"
// (the control connection ended before the relay's first sync), "relay_sync_timeout".
class DesktopHostError : public platform::CodedError {
public:
    using platform::CodedError::CodedError;
};

namespace desktop_host_codes {
inline constexpr std::string_view closed = "desktop_host_closed";
inline constexpr std::string_view relayUnavailable = "relay_unavailable";
inline constexpr std::string_view syncTimeout = "relay_sync_timeout";
} // namespace desktop_host_codes

// How many phone connections the host holds at once.
namespace desktop_host_limits {
// Open and opening connections together. A connection announced while they are all taken
// closes the one that has waited longest without finishing its hello, so that sockets which
// never speak cannot keep out a phone that does.
inline constexpr std::size_t maxConnections = 64;
// Connections refused for room whose socket is still being opened to tell the relay so; past
// this many an announcement that finds no room is skipped (the relay may announce it again).
inline constexpr std::size_t maxRefusing = 64;
} // namespace desktop_host_limits

// Timing and reach of the host; the defaults are the production values.
struct DesktopHostOptions {
    // The relay (its address, the pairing link's origin); the process's endpoints when none.
    std::optional<marquell::ServiceEndpoints> endpoints;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(12)};
    std::chrono::milliseconds syncTimeout{std::chrono::seconds(12)};
    std::chrono::milliseconds pingInterval{std::chrono::seconds(20)};
    std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
    std::chrono::milliseconds helloTimeout{std::chrono::seconds(15)};
    // Extra trust for wss (a test CA); certificate and host-name checks stay on.
    std::optional<QSslConfiguration> sslConfiguration;
};

// Runs when the last connection of a client closes.
using ClientCloseHook = std::function<QCoro::Task<void>(std::string clientId)>;
// The copy of an event that goes to one client's connections; none sends the event as it is.
using EventTransformer = std::function<std::optional<platform::json::object>(
    const platform::json::object& event, const std::string& clientId)>;

// What the host calls out to. Only `onRequest` is required; the braces let callers leave the
// others out.
struct DesktopHostHandlers {
    RequestHandler onRequest{};
    BinaryFrameHandler onBinaryFrame{};
    ClientCloseHook onClientClosed{};
    std::function<void()> onClientsChanged{};
    std::function<void(bool online)> onOnlineChanged{};
    EventTransformer transformEvent{};
};

// Who the desktop is at the relay and to its phones.
struct DesktopHostIdentity {
    marquell::SecretKey privateKey;
    std::string serverId;
    // Shown to phones in the server info.
    std::string hostName;
};

// The desktop's presence at the relay: one control WebSocket on which the relay announces phone
// connections, and one WebSocket per announced connection, each an end-to-end encrypted peer that
// must authorize itself through the device registry before it may send requests or receive
// events. Everything runs on the loop; keep the host in the shared_ptr that `create` gives.
class DesktopHost : public std::enable_shared_from_this<DesktopHost>, private PeerOwner {
public:
    using Event = platform::json::object;
    using EventStream = platform::BroadcastStream<Event>;

    // Stores the arguments and wraps the registry's change listener; connects nothing.
    static std::shared_ptr<DesktopHost> create(std::shared_ptr<DeviceAccessRegistry> registry,
                                               EventStream& events, DesktopHostHandlers handlers,
                                               DesktopHostIdentity identity,
                                               DesktopHostOptions options = {});

    ~DesktopHost();
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    // Completes once the control connection is up and the relay's first sync arrived; concurrent
    // callers share one attempt. Throws DesktopHostError "desktop_host_closed" after close,
    // RelaySocketError when the relay cannot be reached in time, DesktopHostError
    // "relay_unavailable" or "relay_sync_timeout" when it connected but sent no sync; in the
    // last two cases a retry is already scheduled, as after every later loss of the relay.
    QCoro::Task<void> start();

    // Stops retries, closes every peer (each runs the client-close hook) and the control
    // connection, and restores the registry's listener. Idempotent.
    QCoro::Task<void> close();

    // The registry's devices, each marked connected while an open, authorized peer holds it.
    std::vector<DesktopDevice> devices() const;

    // False when the registry has no such active device; otherwise its peers are told
    // "device_revoked" and closed before this completes, and the pairing token is renewed as
    // by `refreshPairing`: whoever shows the pairing code must show the new one.
    QCoro::Task<bool> revokeDevice(std::string deviceId);

    // A fresh pairing token; the pairing link and code made before no longer pair.
    QCoro::Task<void> refreshPairing();

    // The offer link with the current pairing token (a secret: never logged).
    std::string pairingUrl() const;

    // 32 random bytes, unpadded base64url.
    static std::string newServerId();

    bool online() const { return m_online; }
    bool closed() const { return m_closed; }
    std::size_t peerCount() const { return m_peers.size(); }

    struct PrivateTag {};
    DesktopHost(PrivateTag, std::shared_ptr<DeviceAccessRegistry> registry, EventStream& events,
                DesktopHostHandlers handlers, DesktopHostIdentity identity,
                DesktopHostOptions options);

private:
    // Control connection.
    QCoro::Task<void> controlOpen();
    void controlMessage(RelaySocket* socket, const QString& text);
    void controlEnded(RelaySocket* socket);
    void loseControl(RelaySocket* socket);
    void scheduleRetry();
    QCoro::Task<void> retry();
    void announced(std::string connectionId, std::uint64_t generation);
    bool hasPeer(const std::string& connectionId) const;
    bool makeRoom();
    QCoro::Task<void> openPeer(std::string connectionId, std::uint64_t generation);
    QCoro::Task<void> refuse(std::string connectionId);
    void dropPeer(const std::string& connectionId);
    void setOnline(bool online);

    // Peers and the registry.
    void installRegistryListener();
    void registryChanged();
    void broadcast(const Event& event);
    std::vector<std::shared_ptr<Peer>> peerSnapshot() const;
    QCoro::Task<void> runClose();

    // What the peers ask of their host.
    std::weak_ptr<PeerOwner> peerOwner();
    const PeerContext& peerContext() const override { return m_peerContext; }
    void removePeer(const std::string& connectionId, const Peer* peer) override;
    bool hasOtherOpenPeer(const std::string& clientId, const Peer* except) const override;
    void notifyClientsChanged() override;
    QCoro::Task<void> clientClosed(std::string clientId) override;
    void socketClosing(platform::Future<void> ended) override;
    // Closes `socket` and keeps its end for the host's close to wait for.
    void releaseSocket(std::shared_ptr<RelaySocket> socket, std::optional<int> code);

    // Holds the registry, the key and the request handlers that the host reads as well.
    PeerContext m_peerContext;
    EventStream* m_events;
    ClientCloseHook m_onClientClosed;
    std::function<void()> m_onClientsChanged;
    std::function<void(bool online)> m_onOnlineChanged;
    EventTransformer m_transformEvent;
    DesktopHostOptions m_options;
    marquell::ServiceEndpoints m_endpoints;

    std::vector<std::pair<std::string, std::shared_ptr<Peer>>> m_peers;
    // One peer open: close abandons it while it connects, then waits for it to end, so that
    // nothing of it outlives the host.
    struct OpenAttempt {
        platform::Completion<void> abandon;
        platform::Completion<void> ended;
    };
    std::map<std::string, std::shared_ptr<OpenAttempt>> m_pending;
    // Every open still running, also those that a loss of control took out of the pending ones.
    std::vector<std::shared_ptr<OpenAttempt>> m_opening;
    // Connections refused for room, while their socket opens only to be closed again.
    std::map<std::string, std::shared_ptr<OpenAttempt>> m_refusing;
    // Released sockets still in their closing handshake: each ends within its close grace, and
    // the host's close ends after them, so that none is left behind when the program ends.
    std::vector<platform::Future<void>> m_socketsClosing;
    std::optional<platform::Subscription> m_subscription;
    std::shared_ptr<RelaySocket> m_control;
    std::optional<platform::Completion<void>> m_pendingSync;
    platform::SharedOperation<void> m_starting;
    platform::Memo<void> m_closing;
    std::unique_ptr<platform::OneShotTimer> m_retryTimer;
    bool m_closed = false;
    bool m_online = false;
    std::uint64_t m_generation = 0;
    std::uint64_t m_listenerTicket = 0;
    DeviceAccessRegistry::ChangeListener m_previousListener;
};

} // namespace tolvane::host
