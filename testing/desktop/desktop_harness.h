#pragma once

#include "brismal/runtime/desktop_runtime.h"
#include "marquell/secret_key.h"
#include "marquell/service_endpoints.h"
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
};

// The Codex home of this environment: CODEX_HOME when set, else .codex in the home folder.
QString defaultCodexHome();

struct DesktopHarnessOptions {
    // The acceptance home: sessions.json, runtime.lock, uploads and, unless `runtime` names
    // others, the secure store, its key, the Codex home and the activity pipe.
    QString dataFolder;
    // The program's own composition with what a test injects: the relay's endpoints, the Codex
    // clients, the push API's and the object store's origins and trust, the clocks and limits.
    brismal::DesktopRuntimeOptions runtime;
};

// The desktop runtime as the program composes it, over the injected options, in an acceptance
// home of the test's own. Lives on the loop; await `close` before destroying it.
class DesktopHarness {
public:
    // Points the process at the acceptance home and makes the runtime; starts nothing.
    static QCoro::Task<std::shared_ptr<DesktopHarness>> create(DesktopHarnessOptions options);

    ~DesktopHarness();
    DesktopHarness(const DesktopHarness&) = delete;
    DesktopHarness& operator=(const DesktopHarness&) = delete;

    // DesktopRuntime::start: the identity, the registry, the session service, the extensions
    // and the relay host; throws what it throws.
    QCoro::Task<void> start();
    // DesktopRuntime::stop, then the environment as it was before `create`.
    QCoro::Task<void> close();

    // DesktopRuntime::revokeDevice.
    QCoro::Task<bool> revokeDevice(std::string deviceId);

    // The pairing code the program shows (a secret: show it, never log it).
    QCoro::Task<std::string> pairingCode();

    brismal::DesktopRuntime& runtime() { return *m_runtime; }
    // The runtime's parts, once started.
    tolvane::host::DesktopHost& host();
    tolvane::session::SessionService& service();
    tolvane::host::DeviceAccessRegistry& registry();
    // The server id of the offer link, once started.
    std::string serverId();
    // Every online change the runtime reported, in order.
    const std::vector<bool>& onlineChanges() const { return m_onlineChanges; }

    struct PrivateTag {};
    explicit DesktopHarness(PrivateTag) {}

private:
    void restoreEnvironment();

    std::shared_ptr<brismal::DesktopRuntime> m_runtime;
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_savedEnvironment;
    std::vector<bool> m_onlineChanges;
    bool m_closed = false;
};

} // namespace testing_desktop
