#pragma once

#include "brismal/runtime/pairing_presentation.h"
#include "brismal/runtime/secure_store.h"
#include "marquell/pairing_code.h"
#include "marquell/service_endpoints.h"
#include "platform/async/completion.h"
#include "platform/async/failures.h"
#include "platform/async/shared_task.h"
#include "tolvane/codex/codex_rpc.h"
#include "tolvane/codex/legacy_owner_verifier.h"
#include "tolvane/codex/native_activity_observer.h"
#include "tolvane/codex/native_activity_source.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/codex/shared_codex_rpc.h"
#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"
#include "tolvane/session/session_service.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brismal {

// A failure the desktop user reads: its message is the status line, as it stands.
class DesktopRuntimeException : public std::runtime_error {
public:
    explicit DesktopRuntimeException(std::string_view message)
        : std::runtime_error(std::string(message)) {}
};

// What the runtime tells its controller.
struct DesktopRuntimeCallbacks {
    // The relay host went offline.
    std::function<void()> onExit{};
    // The relay host is online (again).
    std::function<void()> onOnline{};
    // The paired devices or their connections changed.
    std::function<void()> onDevicesChanged{};
};

// Where the runtime reaches out; the defaults are the program's own.
struct DesktopRuntimeOptions {
    marquell::PairingSettings pairing;
    CredentialStoreOptions store;
    // The relay and the maker's services; none: ServiceEndpoints::current().
    std::optional<marquell::ServiceEndpoints> endpoints;
    // Timing of the relay host (its endpoints are replaced by `endpoints`).
    tolvane::host::DesktopHostOptions host;
    tolvane::extensions::RuntimeExtensionsOptions extensions;
    // Reported to phones; none: this computer's host name.
    std::optional<std::string> hostName;
    // None: CODEX_HOME, else .codex in the user's profile, else .codex in the data folder.
    std::optional<QString> codexHome;
    // The Codex clients' activity pipe; none: the platform's place.
    std::optional<std::string> activityPipePath;
    // Codex's working folder; none: the data folder.
    std::optional<QString> codexWorkingFolder;
    // The main and the per-project Codex clients' limits and environment.
    tolvane::codex::ProcessCodexRpcOptions codex;
    // Makes each Codex client for its working folder in place of a ProcessCodexRpc over `codex`:
    // for a desktop over a Codex of a test's own.
    std::function<std::unique_ptr<tolvane::codex::CodexRpc>(QString folder)> codexClients;
    // The client of a running app-server's control socket, and the activity pipe's observer.
    tolvane::codex::ProcessCodexRpcOptions sharedCodex =
        tolvane::codex::SharedCodexRpc::defaultOptions();
    tolvane::codex::NativeActivityObserverOptions activityObserver;
    tolvane::session::SessionStoreOptions sessionStore;
};

// The composition root of the desktop: turns the stored identity into the running agent link,
// session service, runtime extensions and relay host, and serves the screens with the online
// state, the paired devices and the pairing code. Lives on the loop in the shared_ptr `create`
// gives; await `stop` before dropping it.
class DesktopRuntime : public std::enable_shared_from_this<DesktopRuntime> {
public:
    static std::shared_ptr<DesktopRuntime> create(DesktopRuntimeCallbacks callbacks,
                                                  DesktopRuntimeOptions options = {});
    ~DesktopRuntime();
    DesktopRuntime(const DesktopRuntime&) = delete;
    DesktopRuntime& operator=(const DesktopRuntime&) = delete;

    // Starts, or reconnects the relay host once built; callers share one run while it runs.
    // Fails with DesktopRuntimeException for what the user should read ("桌面服务已关闭" after
    // stop, the identity, registry and acceptance-home messages), with the failure of the step
    // otherwise (writing the identity, the data folder, the session service, the relay). A
    // failure after the subsystems were built closes host, extensions and service, in that order.
    platform::Future<void> start();
    // Once: marks the runtime closed, waits for a pending start, then closes host, extensions and
    // service (each even when the one before failed; the first failure is passed on).
    platform::Future<void> stop();

    bool online() const;
    // The host's devices, else the registry's (none connected), else none.
    std::vector<tolvane::host::DesktopDevice> devices() const;
    // False when no such active device (or no registry); a revoked device's push registrations
    // are dropped afterwards, failures of that ignored.
    QCoro::Task<bool> revokeDevice(std::string deviceId);
    // Renews the pairing token and gives the new code; "连接尚未就绪，请稍后重试" unless online.
    QCoro::Task<std::string> refreshPairingCode();
    // The code of the current pairing link, the same one for the same link across restarts.
    QCoro::Task<std::string> loadPairingCode(bool replace = false);
    // Whether the pairing link moved on (a revocation or a refresh renewed its token) since the
    // last code was given, so that code pairs no more.
    bool pairingLinkChanged() const;

    // The data folder: the acceptance home, else the production home.
    static QString home();
    // PELVARO_ACCEPTANCE_HOME, checked and normalised; none when unset or empty.
    static std::optional<QString> acceptanceHome();
    static QString productionHome();
    static std::string identityKey();
    // For an acceptance run only: PELVARO_ACCEPTANCE_CODEX_START_MS, a whole number of
    // milliseconds from 1 to 600,000, becomes every limit of finding, probing and greeting Codex,
    // and the least time-out of each response. Anything else leaves `codex` as it is.
    static void applyAcceptanceCodexLimits(tolvane::codex::ProcessCodexRpcOptions& codex);
    static constexpr std::string_view acceptanceCodexStartVariable =
        "PELVARO_ACCEPTANCE_CODEX_START_MS";

    bool closed() const { return m_closed; }
    // Whether a start runs.
    bool starting() const { return m_start.running(); }
    // The built subsystems, for the program's own wiring and tests; null until built.
    tolvane::host::DesktopHost* host() const { return m_host.get(); }
    tolvane::session::SessionService* service() const { return m_service.get(); }
    tolvane::host::DeviceAccessRegistry* registry() const { return m_registry.get(); }

    struct PrivateTag {};
    DesktopRuntime(PrivateTag, DesktopRuntimeCallbacks callbacks, DesktopRuntimeOptions options);

private:
    struct Identity {
        std::string serverId;
        marquell::SecretKey privateKey;
    };

    QCoro::Task<void> runStart();
    QCoro::Task<void> runStop();
    QCoro::Task<Identity> loadIdentity();
    QCoro::Task<void> openRegistry();
    QCoro::Task<void> buildAndStart(Identity identity, QString dataFolder);
    void buildService(const QString& dataFolder, const std::vector<QString>& legacyFolders);
    void buildOverService(Identity identity, const QString& dataFolder,
                          const std::vector<QString>& legacyFolders);
    QCoro::Task<void> closeAll(platform::Failures& failures);
    QCoro::Task<void> closeBuilt();
    bool hostReady() const;
    const CredentialStore& store();
    // Logs why `record` cannot be had from the store, naming the store's file.
    void logUnreadable(const char* record, const std::string& cause) const;
    void logUnreadable(const char* record, const std::exception_ptr& failure) const;

    DesktopRuntimeCallbacks m_callbacks;
    DesktopRuntimeOptions m_options;
    // Made at first use: a store without a folder fails the read that needs it.
    std::optional<CredentialStore> m_store;
    std::shared_ptr<tolvane::host::DeviceAccessRegistry> m_registry;
    std::unique_ptr<tolvane::session::SessionService> m_service;
    std::shared_ptr<tolvane::extensions::RuntimeExtensions> m_extensions;
    std::shared_ptr<tolvane::host::DesktopHost> m_host;
    std::unique_ptr<PairingPresentation> m_pairing;
    platform::SharedOperation<void> m_start;
    platform::Memo<void> m_stop;
    bool m_closed = false;
};

} // namespace brismal
