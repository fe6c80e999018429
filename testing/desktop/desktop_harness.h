#pragma once

#include "marquell/pairing_code.h"
#include "marquell/secret_key.h"
#include "marquell/service_endpoints.h"
#include "tolvane/codex/codex_rpc.h"
#include "tolvane/codex/combined_native_activity_source.h"
#include "tolvane/codex/legacy_owner_verifier.h"
#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"
#include "tolvane/session/session_service.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_desktop {

// A fresh desktop identity: a 32-byte server id in unpadded base64url and a NaCl box key pair.
struct DesktopIdentity {
    std::string serverId;
    marquell::SecretKey secretKey;
    // The raw 32-byte public key.
    std::string publicKey;

    static DesktopIdentity generate();
};

// Which relay a ws:// or wss:// address names. Plain ws is taken only for a loopback IP address
// and only as an acceptance run whose home is `acceptanceHome`; wss keeps its certificate and
// host-name checks. Throws std::invalid_argument for anything else.
marquell::ServiceEndpoints relayEndpoints(const QUrl& relay, const QString& acceptanceHome);

// Where the runtime looks for the Codex threads other programs run.
struct ActivitySettings {
    // The Codex home: the running app-server's control socket is
    // app-server-control/app-server-control.sock in it.
    QString codexHome;
    // The socket the Codex clients' activity pipe listens on.
    std::string pipePath = tolvane::codex::defaultActivityPipePath();
    tolvane::codex::NativeActivityObserverOptions observer = {};
    tolvane::codex::ProcessCodexRpcOptions shared =
        tolvane::codex::SharedCodexRpc::defaultOptions();
};

// The activity source the composition root makes: the pipe's observer and a shared client of
// the Codex home's control socket, combined. Starts nothing.
std::shared_ptr<tolvane::codex::CombinedNativeActivitySource>
makeActivitySource(const ActivitySettings& settings);

// The Codex home of this environment: CODEX_HOME when set, else .codex in the home folder.
QString defaultCodexHome();

// The legacy daemon's folder, "velmora" beside the data folder, when it exists; else none.
std::vector<QString> legacyFoldersBeside(const QString& dataFolder);

struct DesktopHarnessOptions {
    // The session service's data folder (sessions.json, runtime.lock).
    QString dataFolder;
    marquell::ServiceEndpoints endpoints = marquell::ServiceEndpoints::current();
    std::string hostName = "pelvaro-desktop";
    // Timing of the host; its endpoints are replaced by `endpoints`.
    tolvane::host::DesktopHostOptions hostOptions;
    // The main Codex client and the maker of per-project clients.
    std::shared_ptr<tolvane::codex::CodexRpc> codex;
    tolvane::session::SessionService::ProjectClientFactory projectClients;
    // The push API's origin and trust, the clocks and limits of the extensions.
    tolvane::extensions::RuntimeExtensionsOptions extensions;
    // The Codex threads other programs run (the service owns and closes it); none: a stand-in
    // that reports nothing.
    std::shared_ptr<tolvane::codex::NativeActivitySource> activity;
    // The owner check of legacy agents; none: the system's, for this machine's host name.
    std::shared_ptr<tolvane::codex::LegacyOwnerVerifier> legacyOwnerVerifier;
    marquell::PairingSettings pairing;
    // Called with a new pairing code each time the offer's pairing token changes (a revocation
    // renews it, as a pairing refresh does), so that the code shown is always the one that
    // pairs.
    std::function<void(const std::string& code)> onPairingCodeChanged;
};

// The runtime's core wired as the composition root wires it: an in-memory device registry, a
// session service over the given Codex client, activity source and legacy owner verifier, with
// the legacy folder beside the data folder, the runtime extensions over it (uploads, presence and
// push) and a desktop host on the given relay, with a fresh identity. Lives on the loop; await
// `close` before destroying it.
class DesktopHarness {
public:
    // Opens the registry, starts the session service and builds the extensions over it; the host
    // is made but not started.
    static QCoro::Task<std::shared_ptr<DesktopHarness>> create(DesktopHarnessOptions options);

    ~DesktopHarness();
    DesktopHarness(const DesktopHarness&) = delete;
    DesktopHarness& operator=(const DesktopHarness&) = delete;

    // DesktopHost::start: throws when the relay cannot be reached (see DesktopHost::start).
    QCoro::Task<void> start();
    // Closes the host, then the extensions, then the session service; each runs even when one
    // before failed, and the first failure is rethrown.
    QCoro::Task<void> close();

    // Revokes a device through the host (false for no such active device), then drops its
    // client's push registrations here and at the push API; failures of that are ignored.
    QCoro::Task<bool> revokeDevice(std::string deviceId);

    // The pairing code of the current offer link (a secret: show it, never log it).
    std::string pairingCode() const;

    tolvane::host::DesktopHost& host() { return *m_host; }
    tolvane::session::SessionService& service() { return *m_service; }
    tolvane::extensions::RuntimeExtensions& extensions() { return *m_extensions; }
    tolvane::host::DeviceAccessRegistry& registry() { return *m_registry; }
    const std::string& serverId() const { return m_serverId; }
    // Every change of the host's online flag, in order.
    const std::vector<bool>& onlineChanges() const { return m_onlineChanges; }

    struct PrivateTag {};
    explicit DesktopHarness(PrivateTag) {}

private:
    void registryChanged();

    marquell::PairingSettings m_pairing;
    std::function<void(const std::string& code)> m_onPairingCodeChanged;
    // The pairing token of the code last handed out (a secret: never logged).
    std::string m_shownPairingToken;
    std::string m_serverId;
    std::shared_ptr<tolvane::host::DeviceAccessRegistry> m_registry;
    // Destroyed after the service and the host, whose handlers reach it.
    std::shared_ptr<tolvane::extensions::RuntimeExtensions> m_extensions;
    std::unique_ptr<tolvane::session::SessionService> m_service;
    std::shared_ptr<tolvane::host::DesktopHost> m_host;
    std::vector<bool> m_onlineChanges;
    bool m_closed = false;
};

} // namespace testing_desktop
