/*
 * Runs the desktop runtime for tests inside a data folder of the test's own, and checks relay
 * addresses. `create` first redirects the process environment, then fills the paths the options
 * leave open, then makes the runtime; `start` and `close` drive it. The earlier environment values
 * are kept in the harness and put back by `close`, or by the destructor if `close` did not get
 * that far. The accessors for the runtime's parts throw until the runtime has them, so `start` has
 * to come first.
 */
#include "testing/desktop/desktop_harness.h"

#include "marquell/velmora_transport.h"
#include "platform/async/failures.h"
#include "platform/data_protection.h"
#include "platform/random.h"
#include "platform/text.h"

#include <QDir>
#include <QFile>

#include <sodium.h>

#include <stdexcept>

namespace testing_desktop {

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
    // The wipe has to follow the building of the identity, which reads the secret from this very
    // buffer.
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

QString defaultCodexHome() {
    const QString configured = qEnvironmentVariable("CODEX_HOME");
    if (!configured.isEmpty())
        return QDir(configured).absolutePath();
    return QDir::home().filePath(QStringLiteral(".codex"));
}

QCoro::Task<std::shared_ptr<DesktopHarness>> DesktopHarness::create(DesktopHarnessOptions options) {
    if (options.dataFolder.isEmpty())
        throw std::invalid_argument("the harness needs a data folder");
    auto harness = std::make_shared<DesktopHarness>(PrivateTag{});
    const QDir data(options.dataFolder);
    // The program reads its home and its key's folder from the environment, as the runner sets
    // them; nothing of the user's own is reached.
    const auto point = [&harness](const char* name, const QString& value, bool keepSet) {
        // The old value is saved even when it ends up kept, so restoring is the same for both
        // cases. With `keepSet` a non-empty value wins over the harness's own; a variable that is
        // set but empty is overwritten.
        const bool set = qEnvironmentVariableIsSet(name);
        harness->m_savedEnvironment.emplace_back(
            name, set ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        if (!(keepSet && set && !qgetenv(name).isEmpty()))
            qputenv(name, QFile::encodeName(value));
    };
    // Both variables must be in place before the runtime is made further down. The home is
    // replaced in any case, but a key folder the caller has already chosen stays.
    point(marquell::ServiceEndpoints::acceptanceHomeVariable.data(), data.absolutePath(), false);
    point(platform::protectionKeyFolderVariable, data.filePath(QStringLiteral("keys")), true);

    brismal::DesktopRuntimeOptions runtime = std::move(options.runtime);
    // Paths a test has set itself are kept; just the open ones are placed in the data folder.
    if (runtime.store.folder.isEmpty())
        runtime.store.folder = data.filePath(QStringLiteral("secure-store"));
    if (!runtime.codexHome)
        runtime.codexHome = data.filePath(QStringLiteral("codex-home"));
    if (!runtime.activityPipePath)
        runtime.activityPipePath = platform::toUtf8(data.filePath(QStringLiteral("codex-ipc")));
    // The harness owns the runtime, so callbacks with a strong pointer back would form a cycle and
    // neither would be freed. Once the harness is gone, a late callback finds nothing to lock and
    // does nothing.
    std::weak_ptr<DesktopHarness> weak = harness;
    const auto online = [weak](bool isOnline) {
        if (auto self = weak.lock())
            self->m_onlineChanges.push_back(isOnline);
    };
    harness->m_runtime = brismal::DesktopRuntime::create(
        {.onExit = [online] { online(false); }, .onOnline = [online] { online(true); }},
        std::move(runtime));
    co_return std::move(harness);
}

DesktopHarness::~DesktopHarness() {
    restoreEnvironment();
}

void DesktopHarness::restoreEnvironment() {
    // Undone from last to first, so a variable saved twice would end at its oldest value. An entry
    // without a value was unset before and is unset again, not left empty. The list is cleared
    // afterwards, which makes a second call, such as the destructor's after `close`, do nothing.
    for (auto saved = m_savedEnvironment.rbegin(); saved != m_savedEnvironment.rend(); ++saved) {
        if (saved->second)
            qputenv(saved->first, *saved->second);
        else
            qunsetenv(saved->first);
    }
    m_savedEnvironment.clear();
}

QCoro::Task<void> DesktopHarness::start() {
    auto starting = m_runtime->start();
    co_await std::move(starting);
}

QCoro::Task<void> DesktopHarness::close() {
    if (m_closed)
        co_return;
    // Set before the first suspension, so a second call made while the runtime is still stopping
    // returns at once instead of stopping it again. Such a call does not wait for the first one to
    // finish.
    m_closed = true;
    auto stopping = platform::failureOf([runtime = m_runtime] { return runtime->stop(); });
    // A failed stop is held as a value rather than thrown here, so that the environment is
    // restored first; the exception is raised again after that.
    platform::Failure failure = co_await std::move(stopping);
    restoreEnvironment();
    if (failure)
        std::rethrow_exception(failure.error);
}

QCoro::Task<bool> DesktopHarness::revokeDevice(std::string deviceId) {
    auto revoking = m_runtime->revokeDevice(std::move(deviceId));
    co_return co_await std::move(revoking);
}

QCoro::Task<std::string> DesktopHarness::pairingCode() {
    auto loading = m_runtime->loadPairingCode();
    co_return co_await std::move(loading);
}

namespace {

// Turns the null pointer of a part that does not exist yet into a `std::logic_error`, so a test
// that forgets `start` gets a message and not a crash.
template <typename Part> Part& built(Part* part) {
    if (!part)
        throw std::logic_error("the desktop runtime has not been started");
    return *part;
}

} // namespace

tolvane::host::DesktopHost& DesktopHarness::host() {
    return built(m_runtime->host());
}

tolvane::session::SessionService& DesktopHarness::service() {
    return built(m_runtime->service());
}

tolvane::host::DeviceAccessRegistry& DesktopHarness::registry() {
    return built(m_runtime->registry());
}

std::string DesktopHarness::serverId() {
    // Read from the pairing link itself, so a test compares against the id that a phone would be
    // given.
    return marquell::VelmoraOffer::parse(host().pairingUrl()).serverId;
}

} // namespace testing_desktop
