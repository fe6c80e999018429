#include "testing/desktop/desktop_harness.h"

#include "platform/async/failures.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/text.h"
#include "testing/session_fakes/session_fakes.h"
#include "tolvane/extensions/runtime_extensions_wiring.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <sodium.h>

#include <stdexcept>

namespace testing_desktop {

namespace json = platform::json;
using tolvane::extensions::RuntimeExtensions;

namespace {} // namespace

DesktopIdentity DesktopIdentity::generate() {
    platform::ensureSodium();
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];
    if (crypto_box_keypair(publicKey, secretKey) != 0)
        throw std::runtime_error("could not make a key pair");
    DesktopIdentity identity{
        tolvane::host::DesktopHost::newServerId(),
        marquell::SecretKey(
            std::string_view(reinterpret_cast<const char*>(secretKey), sizeof secretKey)),
        std::string(reinterpret_cast<const char*>(publicKey), sizeof publicKey)};
    sodium_memzero(secretKey, sizeof secretKey);
    return identity;
}

marquell::ServiceEndpoints relayEndpoints(const QUrl& relay, const QString& acceptanceHome) {
    const bool plainAddress = relay.isValid() && !relay.host().isEmpty() &&
                              relay.userInfo().isEmpty() &&
                              (relay.path().isEmpty() || relay.path() == u"/") &&
                              !relay.hasQuery() && !relay.hasFragment();
    const bool secure = relay.scheme() == u"wss";
    if (!plainAddress || (!secure && (relay.scheme() != u"ws" || relay.port() < 0)))
        throw std::invalid_argument(
            "the relay must be given as ws://HOST:PORT or wss://HOST[:PORT]");
    if (secure) {
        marquell::ServiceSettings settings;
        settings.host = platform::toUtf8(relay.host());
        return marquell::ServiceEndpoints::secure(settings, relay.port(443));
    }
    // The rules of acceptance runs refuse anything but a loopback IP address.
    return marquell::ServiceEndpoints::fromAcceptancePort(relay.port(), acceptanceHome, {},
                                                          relay.host());
}

std::shared_ptr<tolvane::codex::CombinedNativeActivitySource>
makeActivitySource(const ActivitySettings& settings) {
    auto observer = std::make_unique<tolvane::codex::NativeActivityObserver>(settings.pipePath,
                                                                             settings.observer);
    auto shared = std::make_unique<tolvane::codex::SharedCodexRpc>(
        tolvane::codex::controlSocketPathIn(settings.codexHome), settings.shared);
    return std::make_shared<tolvane::codex::CombinedNativeActivitySource>(std::move(observer),
                                                                          std::move(shared));
}

QString defaultCodexHome() {
    const QString configured = qEnvironmentVariable("CODEX_HOME");
    if (!configured.isEmpty())
        return QDir(configured).absolutePath();
    return QDir::home().filePath(QStringLiteral(".codex"));
}

std::vector<QString> legacyFoldersBeside(const QString& dataFolder) {
    const QString legacy =
        QFileInfo(QDir(dataFolder).absolutePath()).dir().filePath(QStringLiteral("velmora"));
    if (!QFileInfo(legacy).isDir())
        return {};
    return {legacy};
}

QCoro::Task<std::shared_ptr<DesktopHarness>> DesktopHarness::create(DesktopHarnessOptions options) {
    if (!options.codex)
        throw std::invalid_argument("the harness needs a Codex client");
    auto harness = std::make_shared<DesktopHarness>(PrivateTag{});
    harness->m_pairing = options.pairing;
    DesktopIdentity identity = DesktopIdentity::generate();
    harness->m_serverId = identity.serverId;

    // Paired devices live as long as the process: the snapshot is kept by nobody.
    auto save = [](json::object) -> QCoro::Task<void> { co_return; };
    auto opening = tolvane::host::DeviceAccessRegistry::open(std::move(save), std::nullopt);
    harness->m_registry = co_await std::move(opening);
    // Installed before the host, which wraps it, as the composition root's listener is.
    harness->m_onPairingCodeChanged = std::move(options.onPairingCodeChanged);
    harness->m_shownPairingToken = harness->m_registry->pairingToken();
    std::weak_ptr<DesktopHarness> weak = harness;
    harness->m_registry->setChangeListener([weak] {
        if (auto self = weak.lock())
            self->registryChanged();
    });

    // The service and the extensions read the same folders.
    const std::vector<QString> legacyFolders = legacyFoldersBeside(options.dataFolder);
    harness->m_service = std::make_unique<tolvane::session::SessionService>(
        options.dataFolder, legacyFolders,
        options.legacyOwnerVerifier
            ? std::move(options.legacyOwnerVerifier)
            : std::make_shared<tolvane::codex::LegacyOwnerVerifier>(
                  tolvane::codex::systemLegacyProcessInspector(), QSysInfo::machineHostName()),
        options.activity ? std::move(options.activity)
                         : std::make_shared<testing_support::FakeActivitySource>(),
        options.codex, std::move(options.projectClients));
    auto starting = harness->m_service->start();
    co_await std::move(starting);

    tolvane::session::SessionService* service = harness->m_service.get();
    // Before the host: the extensions' event listener must see each event first.
    harness->m_extensions = RuntimeExtensions::create(
        tolvane::extensions::wiringOver(*service, harness->m_registry, options.dataFolder,
                                        legacyFolders, identity.serverId),
        std::move(options.extensions));
    tolvane::host::DesktopHostHandlers handlers =
        tolvane::extensions::wireExtensions(*service, *harness->m_extensions);
    DesktopHarness* self = harness.get();
    handlers.onOnlineChanged = [self](bool isOnline) { self->m_onlineChanges.push_back(isOnline); };
    tolvane::host::DesktopHostOptions hostOptions = options.hostOptions;
    hostOptions.endpoints = options.endpoints;
    harness->m_host = tolvane::host::DesktopHost::create(
        harness->m_registry, service->events(), std::move(handlers),
        {.privateKey = std::move(identity.secretKey),
         .serverId = identity.serverId,
         .hostName = options.hostName},
        std::move(hostOptions));
    co_return std::move(harness);
}

DesktopHarness::~DesktopHarness() = default;

QCoro::Task<void> DesktopHarness::start() {
    auto starting = m_host->start();
    co_await std::move(starting);
}

QCoro::Task<void> DesktopHarness::close() {
    if (m_closed)
        co_return;
    m_closed = true;
    std::exception_ptr failure;
    try {
        auto closing = m_host->close();
        co_await std::move(closing);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        auto closing = m_extensions->close();
        co_await std::move(closing);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    try {
        auto closing = m_service->close();
        co_await std::move(closing);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<bool> DesktopHarness::revokeDevice(std::string deviceId) {
    // Asked first: the revocation may forget which client the device was.
    const std::optional<std::string> clientId = m_registry->clientIdForDevice(deviceId);
    auto revoking = m_host->revokeDevice(deviceId);
    const bool revoked = co_await std::move(revoking);
    if (revoked && clientId) {
        auto dropping = platform::failureOf(m_extensions->revokeClient(*clientId, deviceId));
        co_await std::move(dropping);
    }
    co_return revoked;
}

std::string DesktopHarness::pairingCode() const {
    return marquell::PairingCode::encode(m_host->pairingUrl(), m_pairing);
}

void DesktopHarness::registryChanged() {
    if (!m_host || m_registry->pairingToken() == m_shownPairingToken)
        return;
    m_shownPairingToken = m_registry->pairingToken();
    if (m_onPairingCodeChanged)
        m_onPairingCodeChanged(pairingCode());
}

} // namespace testing_desktop
