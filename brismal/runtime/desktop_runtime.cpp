/*
 * Builds and runs the desktop service in layers: the stored identity, the device registry, the
 * session service, the extensions over it, and the host that connects outward. `start` goes
 * through them in that order and, once a host exists, only reconnects it; a failed start closes
 * and drops the service, extensions and host but keeps the registry. `stop` sets `m_closed`, waits
 * for a running start and closes the layers from the host down. Stored records are named after one
 * identity key that depends on the folder in use, so an acceptance run has its own.
 */
#include "brismal/runtime/desktop_runtime.h"

#include "brismal/runtime/desktop_folders.h"
#include "brismal/runtime/desktop_texts.h"
#include "platform/async/failures.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/random.h"
#include "platform/text.h"
#include "tolvane/codex/combined_native_activity_source.h"
#include "tolvane/codex/legacy_process_inspector.h"
#include "tolvane/codex/native_activity_observer.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/codex/shared_codex_rpc.h"
#include "tolvane/extensions/runtime_extensions_wiring.h"

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>

namespace brismal {

namespace json = platform::json;
using tolvane::extensions::RuntimeExtensions;
using tolvane::host::DesktopHost;
using tolvane::host::DeviceAccessRegistry;
using tolvane::session::SessionService;

namespace {

Q_LOGGING_CATEGORY(runtimeLog, "pelvaro.app.desktop_runtime")

constexpr std::string_view productionIdentityKey = "brismal_vesk_identity_v2";
constexpr std::string_view acceptanceIdentityPrefix = "brismal_vesk_identity_v2_acceptance_";
// Appended to the identity key: a production run stores its devices under
// brismal_vesk_identity_v2_device_access_v1.
constexpr std::string_view deviceAccessSuffix = "_device_access_v1";
constexpr std::string_view pairingPresentationSuffix = "_pairing_presentation_v1";

// Throws the exception whose text the controller shows to the user as it is. Being noreturn, it
// can end a branch without a return.
[[noreturn]] void fail(std::string_view message) {
    throw DesktopRuntimeException(message);
}

// The folder itself when it exists (links resolved), else as given; lower-cased for Windows'
// case-insensitive names.
QString comparableFolder(const QString& path) {
    const QFileInfo info(path);
    // `canonicalFilePath` is empty for a path that does not exist. Without the check two different
    // missing folders would both come out empty and count as the same.
    const QString resolved = info.isDir() ? info.canonicalFilePath() : path;
    return QDir::cleanPath(resolved).toLower();
}

// Picks CODEX_HOME first, a relative one being taken from the working directory, then .codex in
// the profile, then .codex in the data folder. On POSIX with HOME=/home/a and nothing configured,
// the result is /home/a/.codex.
QString codexHomeFor(const QString& dataFolder) {
    const QString configured = qEnvironmentVariable("CODEX_HOME");
    if (!configured.isEmpty())
        return QDir(configured).absolutePath();
    const QString profile = userProfileFolder();
    return QDir(profile.isEmpty() ? dataFolder : profile).filePath(QStringLiteral(".codex"));
}

// Only a production run reads the legacy daemon's folder, and only when it is there.
std::vector<QString> legacyFoldersFor(const QString& dataFolder, bool acceptance) {
    if (acceptance)
        return {};
    // The legacy folder is a sibling of the data folder: for /data/x/v2 the parent is /data/x, and
    // /data/x/velmora is looked for.
    const QString legacy =
        QFileInfo(QDir(dataFolder).absolutePath()).dir().filePath(QStringLiteral("velmora"));
    if (!QFileInfo(legacy).isDir())
        return {};
    return {legacy};
}

} // namespace

std::shared_ptr<DesktopRuntime> DesktopRuntime::create(DesktopRuntimeCallbacks callbacks,
                                                       DesktopRuntimeOptions options) {
    return std::make_shared<DesktopRuntime>(PrivateTag{}, std::move(callbacks), std::move(options));
}

DesktopRuntime::DesktopRuntime(PrivateTag, DesktopRuntimeCallbacks callbacks,
                               DesktopRuntimeOptions options)
    : m_callbacks(std::move(callbacks))
    , m_options(std::move(options)) {}

DesktopRuntime::~DesktopRuntime() = default;

void DesktopRuntime::logUnreadable(const char* record, const std::string& cause) const {
    // The user's message names neither; the log tells whoever mends the store what to look at.
    const QString file = m_store ? m_store->filePath() : QStringLiteral("(no store folder)");
    qCWarning(runtimeLog).nospace()
        << record << " cannot be read from the secure store " << file << ": " << cause.c_str();
}

void DesktopRuntime::logUnreadable(const char* record, const std::exception_ptr& failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        logUnreadable(record, error.what());
    } catch (...) {
        logUnreadable(record, "an unknown failure");
    }
}

// Made on first use. `loadIdentity` calls this inside a try block, so a store that cannot be made
// is reported as an unreadable identity.
const CredentialStore& DesktopRuntime::store() {
    if (!m_store)
        m_store.emplace(m_options.store);
    return *m_store;
}

QString DesktopRuntime::productionHome() {
    const QString company = companyLocalFolder();
    if (company.isEmpty())
        fail(desktop_texts::noAppDataFolder);
    return QDir(company).filePath(QStringLiteral("v2"));
}

// Reads the variable anew on each call: empty means a production run, and a value that breaks a
// rule throws rather than falling back to production data.
std::optional<QString> DesktopRuntime::acceptanceHome() {
    const QString configured = qEnvironmentVariable(
        std::string(marquell::ServiceEndpoints::acceptanceHomeVariable).c_str());
    if (configured.isEmpty())
        return std::nullopt;
    if (!QDir::isAbsolutePath(configured))
        fail(desktop_texts::acceptanceHomeNotAbsolute);
    const QString normalised = QDir::cleanPath(configured);
    // Checked after cleaning, so that /tmp/.. is seen as the root it leads to.
    if (QDir(normalised).isRoot())
        fail(desktop_texts::acceptanceHomeNotAbsolute);
    // Without a production home the two cannot be the same folder.
    const QString base = localApplicationDataFolder();
    if (!base.isEmpty() && comparableFolder(normalised) == comparableFolder(productionHome()))
        fail(desktop_texts::acceptanceHomeIsProduction);
    return normalised;
}

QString DesktopRuntime::home() {
    if (auto acceptance = acceptanceHome())
        return *acceptance;
    return productionHome();
}

// Sets the limits of Codex for a slow acceptance environment. A production run keeps `codex` as it
// was passed, and so does a value that is missing, no number or outside 1 to 600000.
void DesktopRuntime::applyAcceptanceCodexLimits(tolvane::codex::ProcessCodexRpcOptions& codex) {
    try {
        if (!acceptanceHome())
            return;
    } catch (const DesktopRuntimeException&) {
        // The start reports the home itself.
        return;
    }
    bool ok = false;
    const qint64 value =
        qEnvironmentVariable(std::string(acceptanceCodexStartVariable).c_str()).toLongLong(&ok);
    if (!ok || value < 1 || value > 600'000)
        return;
    // Under an emulated Windows, Wine, Codex takes several times as long to start as on Windows.
    const platform::Milliseconds limit(value);
    codex.walkBudget = limit;
    codex.probeLimit = limit;
    codex.bundledProbeLimit = limit;
    codex.handshakeLimit = limit;
    codex.bundledHandshakeLimit = limit;
    // The overall timeout is only ever raised. With a value of 90000, a timeout of 30 seconds
    // becomes 90 and one of 120 stays, while the five limits above are set to 90 either way.
    codex.timeout = std::max(codex.timeout, limit);
}

// The base name of the records this runtime stores. Readers and writers must go through it, or an
// acceptance run would touch production records.
std::string DesktopRuntime::identityKey() {
    const std::optional<QString> acceptance = acceptanceHome();
    if (!acceptance)
        return std::string(productionIdentityKey);
    // Lower-cased before hashing, so spellings of one folder that differ only in case lead to the
    // same records.
    const std::string digest = platform::sha256(platform::toUtf8(acceptance->toLower()));
    return std::string(acceptanceIdentityPrefix) + platform::base64UrlEncode(digest, false);
}

platform::Future<void> DesktopRuntime::start() {
    // A start after `stop` fails through the future, as other start failures do, and does not
    // reach `m_start`.
    if (m_closed) {
        platform::Completion<void> refused;
        refused.fail(DesktopRuntimeException(desktop_texts::runtimeClosed));
        return refused.future();
    }
    return m_start.run([self = shared_from_this()] { return self->runStart(); });
}

platform::Future<void> DesktopRuntime::stop() {
    return m_stop.run([self = shared_from_this()] { return self->runStop(); });
}

QCoro::Task<void> DesktopRuntime::runStart() {
    // Whoever holds the runtime may let go while a start runs.
    auto self = shared_from_this();
    // `buildAndStart` clears the host after a failure, so one that is present was built fully and
    // needs only to connect again.
    if (m_host) {
        auto reconnecting = m_host->start();
        co_await std::move(reconnecting);
        co_return;
    }
    // Asked before the store is touched, so an unusable acceptance folder stops the start before a
    // record is read or created.
    const std::optional<QString> acceptance = acceptanceHome();
    auto loading = loadIdentity();
    Identity identity = co_await std::move(loading);
    // An opened registry outlives a failed start; the next attempt keeps using it and the devices
    // it holds.
    if (!m_registry) {
        auto opening = openRegistry();
        co_await std::move(opening);
    }
    // The runtime holds the registry, so a strong pointer in the listener would keep both alive
    // for good.
    std::weak_ptr<DesktopRuntime> weak = weak_from_this();
    m_registry->setChangeListener([weak] {
        auto self = weak.lock();
        if (self && !self->m_closed && self->m_callbacks.onDevicesChanged)
            self->m_callbacks.onDevicesChanged();
    });
    // `stop` may have come during the waits above. Returning here leaves no service or host for it
    // to close.
    if (m_closed)
        co_return;
    const QString dataFolder = acceptance ? *acceptance : productionHome();
    if (!QDir().mkpath(dataFolder))
        throw platform::FileSystemError(EACCES, dataFolder, "cannot create the data folder");
    if (m_closed)
        co_return;
    auto building = buildAndStart(std::move(identity), dataFolder);
    co_await std::move(building);
}

// Reads the stored identity, or makes one when there is no record. An unreadable or damaged record
// is an error and is not replaced, since a new one would overwrite the stored serverId and key.
QCoro::Task<DesktopRuntime::Identity> DesktopRuntime::loadIdentity() {
    const std::string key = identityKey();
    std::optional<json::object> stored;
    try {
        auto reading = store().read(key, RecordCheck::strict);
        stored = co_await std::move(reading);
    } catch (...) {
        logUnreadable("the desktop identity", std::current_exception());
        fail(desktop_texts::identityUnreadable);
    }
    if (!stored) {
        platform::ensureSodium();
        json::object created;
        created["serverId"] = DesktopHost::newServerId();
        // This 32 must match `SecretKey::size`: a new record passes through the same checks below
        // as a stored one and would be refused otherwise.
        created["privateKey"] = platform::base64Encode(platform::randomBytes(32));
        // Stored before it is used: if the write fails the start fails too, and no identity is in
        // use that the next start could not find again.
        auto writing = store().write(key, created);
        co_await std::move(writing);
        stored = std::move(created);
    }
    const json::string* serverId = platform::jsonString(*stored, "serverId");
    const json::string* privateKey = platform::jsonString(*stored, "privateKey");
    if (!serverId || !privateKey) {
        logUnreadable("the desktop identity", "its serverId or privateKey is missing or no text");
        fail(desktop_texts::identityUnreadable);
    }
    std::string keyBytes;
    try {
        keyBytes = platform::base64Decode(std::string_view(*privateKey));
    } catch (...) {
        logUnreadable("the desktop identity", "its privateKey is no base64");
        fail(desktop_texts::identityUnreadable);
    }
    if (keyBytes.size() != marquell::SecretKey::size) {
        logUnreadable("the desktop identity", "its privateKey is not " +
                                                  std::to_string(marquell::SecretKey::size) +
                                                  " bytes long");
        fail(desktop_texts::identityUnreadable);
    }
    Identity identity{std::string(std::string_view(*serverId)), marquell::SecretKey(keyBytes)};
    std::fill(keyBytes.begin(), keyBytes.end(), '\0');
    co_return identity;
}

QCoro::Task<void> DesktopRuntime::openRegistry() {
    std::weak_ptr<DesktopRuntime> weak = weak_from_this();
    // The key is worked out at each save, as the acceptance home may be read anew.
    auto save = [weak](json::object snapshot) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            throw DesktopRuntimeException(desktop_texts::devicesUnreadable);
        const std::string key = identityKey() + std::string(deviceAccessSuffix);
        auto writing = self->store().write(key, snapshot);
        co_await std::move(writing);
    };
    try {
        const std::string key = identityKey() + std::string(deviceAccessSuffix);
        auto reading = store().read(key, RecordCheck::strict);
        std::optional<json::object> stored = co_await std::move(reading);
        // Stays empty when nothing is stored yet, so the registry can tell a first run from a
        // stored record.
        std::optional<json::value> record;
        if (stored)
            record.emplace(std::move(*stored));
        auto opening = DeviceAccessRegistry::open(std::move(save), std::move(record));
        m_registry = co_await std::move(opening);
    } catch (...) {
        logUnreadable("the device registry", std::current_exception());
        fail(desktop_texts::devicesUnreadable);
    }
}

// Service first, then the layers over it, then the connection, as each needs the one before. The
// failure is carried in a variable because co_await is not allowed in a catch block; the
// half-built layers are closed first, and only then is it thrown.
QCoro::Task<void> DesktopRuntime::buildAndStart(Identity identity, QString dataFolder) {
    const std::vector<QString> legacyFolders =
        legacyFoldersFor(dataFolder, acceptanceHome().has_value());
    buildService(dataFolder, legacyFolders);
    auto starting = platform::failureOf([this] { return m_service->start(); });
    platform::Failure failure = co_await std::move(starting);
    if (!failure) {
        try {
            buildOverService(std::move(identity), dataFolder, legacyFolders);
        } catch (...) {
            failure.error = std::current_exception();
        }
    }
    if (!failure) {
        auto connecting = platform::failureOf([this] { return m_host->start(); });
        failure = co_await std::move(connecting);
    }
    if (failure) {
        auto closing = closeBuilt();
        co_await std::move(closing);
        std::rethrow_exception(failure.error);
    }
    if (m_closed) {
        // Stop waits for this start, then closes the rest.
        auto closing = m_host->close();
        co_await std::move(closing);
    }
}

void DesktopRuntime::buildService(const QString& dataFolder,
                                  const std::vector<QString>& legacyFolders) {
    const QString codexHome = m_options.codexHome ? *m_options.codexHome : codexHomeFor(dataFolder);
    // Nothing connects yet: Codex starts with the first call, the pipe and the shared client
    // with the first refresh.
    auto clients = m_options.codexClients;
    if (!clients) {
        // The service takes this factory, so it carries its own copy of the options and not a
        // reference to this object.
        clients = [options = m_options.codex](
                      QString folder) -> std::unique_ptr<tolvane::codex::CodexRpc> {
            return std::make_unique<tolvane::codex::ProcessCodexRpc>(std::move(folder), options);
        };
    }
    std::shared_ptr<tolvane::codex::CodexRpc> codex =
        clients(m_options.codexWorkingFolder ? *m_options.codexWorkingFolder : dataFolder);
    auto verifier = std::make_shared<tolvane::codex::LegacyOwnerVerifier>(
        tolvane::codex::systemLegacyProcessInspector(), QHostInfo::localHostName());
    auto observer = std::make_unique<tolvane::codex::NativeActivityObserver>(
        m_options.activityPipePath ? *m_options.activityPipePath
                                   : tolvane::codex::defaultActivityPipePath(),
        m_options.activityObserver);
    auto shared = std::make_unique<tolvane::codex::SharedCodexRpc>(
        tolvane::codex::controlSocketPathIn(codexHome), m_options.sharedCodex);
    auto activity = std::make_shared<tolvane::codex::CombinedNativeActivitySource>(
        std::move(observer), std::move(shared));
    m_service = std::make_unique<SessionService>(dataFolder, legacyFolders, std::move(verifier),
                                                 std::move(activity), std::move(codex),
                                                 std::move(clients), m_options.sessionStore);
}

// Needs a built service: the extensions and the host handlers are wired over the object itself,
// not a copy, which is why the service has to outlive them.
void DesktopRuntime::buildOverService(Identity identity, const QString& dataFolder,
                                      const std::vector<QString>& legacyFolders) {
    SessionService* service = m_service.get();
    m_extensions =
        RuntimeExtensions::create(tolvane::extensions::wiringOver(*service, m_registry, dataFolder,
                                                                  legacyFolders, identity.serverId),
                                  m_options.extensions);
    tolvane::host::DesktopHostHandlers handlers =
        tolvane::extensions::wireExtensions(*service, *m_extensions);
    std::weak_ptr<DesktopRuntime> weak = weak_from_this();
    handlers.onClientsChanged = [weak] {
        auto self = weak.lock();
        if (self && !self->m_closed && self->m_callbacks.onDevicesChanged)
            self->m_callbacks.onDevicesChanged();
    };
    // Turns the host's one signal into two: true goes to `onOnline`, false to `onExit`. After
    // closing neither is called, so a planned stop is not reported as a disconnect.
    handlers.onOnlineChanged = [weak](bool isOnline) {
        auto self = weak.lock();
        if (!self || self->m_closed)
            return;
        const auto& report = isOnline ? self->m_callbacks.onOnline : self->m_callbacks.onExit;
        if (report)
            report();
    };
    // A copy, so that filling in the endpoints leaves `m_options` as the owner gave it for a later
    // rebuild.
    tolvane::host::DesktopHostOptions hostOptions = m_options.host;
    hostOptions.endpoints =
        m_options.endpoints ? *m_options.endpoints : marquell::ServiceEndpoints::current();
    m_host = DesktopHost::create(m_registry, service->events(), std::move(handlers),
                                 {.privateKey = std::move(identity.privateKey),
                                  .serverId = identity.serverId,
                                  .hostName = m_options.hostName
                                                  ? *m_options.hostName
                                                  : platform::toUtf8(QHostInfo::localHostName())},
                                 std::move(hostOptions));
}

// Host, extensions, service, one after the other; each close runs whatever the one before did.
QCoro::Task<void> DesktopRuntime::closeAll(platform::Failures& failures) {
    // Layers that were not built are skipped, so this also fits a start that broke off halfway.
    if (m_host) {
        auto closing = platform::failureOf([host = m_host] { return host->close(); });
        failures.keep(co_await std::move(closing));
    }
    if (m_extensions) {
        auto closing =
            platform::failureOf([extensions = m_extensions] { return extensions->close(); });
        failures.keep(co_await std::move(closing));
    }
    if (m_service) {
        auto closing = platform::failureOf([this] { return m_service->close(); });
        failures.keep(co_await std::move(closing));
    }
}

// Undoes a failed start. Failures to close are dropped, because the caller goes on to throw the
// one that broke the start.
QCoro::Task<void> DesktopRuntime::closeBuilt() {
    platform::Failures ignored;
    auto closing = closeAll(ignored);
    co_await std::move(closing);
    // The next start builds them anew; the service goes last, as the others reach into it.
    m_host.reset();
    m_extensions.reset();
    m_service.reset();
}

QCoro::Task<void> DesktopRuntime::runStop() {
    auto self = shared_from_this();
    // Set before waiting: a running start sees it at its next check and gives up, and the
    // callbacks to the owner go quiet.
    m_closed = true;
    // Closing while a start still runs could miss a layer it builds afterwards.
    if (auto pending = m_start.current()) {
        auto settled = pending->settled();
        co_await settled;
    }
    platform::Failures failures;
    auto closing = closeAll(failures);
    co_await std::move(closing);
    failures.rethrow();
}

bool DesktopRuntime::hostReady() const {
    return m_host && m_host->online() && !m_closed;
}

bool DesktopRuntime::online() const {
    return hostReady();
}

std::vector<tolvane::host::DesktopDevice> DesktopRuntime::devices() const {
    // Without a host, as before the first good start, the list comes from the registry; it is
    // empty while that is not open either.
    if (m_host)
        return m_host->devices();
    std::vector<tolvane::host::DesktopDevice> listed;
    if (m_registry) {
        for (const auto& device : m_registry->devices())
            listed.push_back(tolvane::host::DesktopDevice::from(device, false));
    }
    return listed;
}

// Revokes through the host when there is one, else in the registry alone. With neither the answer
// is false.
QCoro::Task<bool> DesktopRuntime::revokeDevice(std::string deviceId) {
    auto self = shared_from_this();
    // Asked first: the revocation may forget which client the device was.
    const std::optional<std::string> clientId =
        m_registry ? m_registry->clientIdForDevice(deviceId) : std::nullopt;
    bool revoked = false;
    if (m_host) {
        auto revoking = m_host->revokeDevice(deviceId);
        revoked = co_await std::move(revoking);
    } else if (m_registry) {
        auto revoking = m_registry->revokeDevice(deviceId);
        revoked = co_await std::move(revoking);
    }
    if (revoked && clientId && m_extensions) {
        // The revocation already stands, so a failure here is swallowed and the answer stays true.
        auto dropping = platform::failureOf(m_extensions->revokeClient(*clientId, deviceId));
        co_await std::move(dropping);
    }
    co_return revoked;
}

bool DesktopRuntime::pairingLinkChanged() const {
    // Before a code has been presented there is no link to compare with, and that does not count
    // as a change.
    if (!m_host || !m_pairing || m_pairing->lastLink().empty())
        return false;
    return m_pairing->lastLink() != m_host->pairingUrl();
}

// Renews the link at the host, then has the code replaced to match. `loadPairingCode` checks the
// connection once more, so a drop during the renewal ends in the not-ready message.
QCoro::Task<std::string> DesktopRuntime::refreshPairingCode() {
    auto self = shared_from_this();
    if (!hostReady())
        fail(desktop_texts::connectionNotReady);
    auto refreshing = m_host->refreshPairing();
    co_await std::move(refreshing);
    auto loading = loadPairingCode(true);
    co_return co_await std::move(loading);
}

QCoro::Task<std::string> DesktopRuntime::loadPairingCode(bool replace) {
    auto self = shared_from_this();
    if (!hostReady())
        fail(desktop_texts::connectionNotReady);
    // Made with the first request and used for the later ones, so `lastLink` stays known. Its
    // storage callbacks hold the runtime weakly, as the runtime owns them.
    if (!m_pairing) {
        std::weak_ptr<DesktopRuntime> weak = weak_from_this();
        PairingRecordStorage storage{
            .read = [weak]() -> QCoro::Task<std::optional<json::object>> {
                auto self = weak.lock();
                if (!self)
                    throw DesktopRuntimeException(desktop_texts::pairingCodeUnreadable);
                const std::string key = identityKey() + std::string(pairingPresentationSuffix);
                auto reading = self->store().read(key, RecordCheck::strict);
                co_return co_await std::move(reading);
            },
            .write = [weak](json::object record) -> QCoro::Task<void> {
                auto self = weak.lock();
                if (!self)
                    throw DesktopRuntimeException(desktop_texts::pairingCodeUnreadable);
                const std::string key = identityKey() + std::string(pairingPresentationSuffix);
                auto writing = self->store().write(key, record);
                co_await std::move(writing);
            }};
        m_pairing = std::make_unique<PairingPresentation>(std::move(storage), m_options.pairing);
    }
    std::string code;
    try {
        std::string link = m_host->pairingUrl();
        // `refreshPairingCode` passes `replace` as true to have the code replaced; a plain load
        // asks for the code of the link as it is now.
        auto presenting = replace ? m_pairing->replaceForOffer(std::move(link))
                                  : m_pairing->forOffer(std::move(link));
        code = co_await std::move(presenting);
    } catch (...) {
        fail(desktop_texts::pairingCodeUnreadable);
    }
    co_return code;
}

} // namespace brismal
