/*
 * Builds a relay-connected desktop whose host is wired to nothing but an upload store. create()
 * assembles the parts in the order they depend on each other: store, device registry, key pair,
 * server id, endpoints and last the host, which takes the others. Phone traffic then reaches the
 * store through three callbacks: requests pass through serve(), while binary frames and client
 * closings go straight to it. start() has to follow create() before anything is served, and
 * close() ends the host ahead of the store that its callbacks use.
 */
#include "testing/phone/upload_desktop.h"

#include "marquell/service_endpoints.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"

#include <sodium.h>

#include <stdexcept>

namespace testing_phone {

namespace json = platform::json;
namespace uploads = tolvane::extensions::uploads;

namespace {

json::object pending() {
    json::object answer;
    answer["pending"] = true;
    return answer;
}

// The parameters are values because a coroutine keeps its own copies across the await, where
// references could dangle. A wrong type or a message without a usable requestId throws before the
// store is touched.
QCoro::Task<json::object> serve(std::shared_ptr<uploads::UploadStore> store, std::string type,
                                json::object message, std::string clientId) {
    if (type != "file.upload.request")
        throw tolvane::extensions::ExtensionException("unsupported_command");
    const auto* requestId = platform::jsonString(message, "requestId");
    if (!requestId)
        throw tolvane::extensions::ExtensionException("invalid_attachment");
    auto beginning = store->begin(std::string(*requestId), message, std::move(clientId));
    co_await std::move(beginning);
    co_return pending();
}

} // namespace

QCoro::Task<std::shared_ptr<UploadDesktop>>
UploadDesktop::create(std::string relayEndpoint, QString dataFolder,
                      uploads::UploadStoreOptions storeOptions) {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<UploadDesktop> desktop(new UploadDesktop);
    desktop->m_relayEndpoint = std::move(relayEndpoint);
    desktop->m_store = uploads::UploadStore::create(dataFolder, storeOptions);

    // This save callback drops what it is given, so nothing handed to it outlives the object.
    auto save = [](json::object) -> QCoro::Task<void> { co_return; };
    auto opening = tolvane::host::DeviceAccessRegistry::open(std::move(save), std::nullopt);
    desktop->m_registry = co_await std::move(opening);

    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium does not start");
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];
    if (crypto_box_keypair(publicKey, secretKey) != 0)
        throw std::runtime_error("could not make a key pair");
    desktop->m_publicKey.assign(reinterpret_cast<const char*>(publicKey), sizeof publicKey);
    marquell::SecretKey key(
        std::string_view(reinterpret_cast<const char*>(secretKey), sizeof secretKey));
    // Wiped as soon as key is built from it, with sodium_memzero because a plain memset of an
    // array that is not read again may be optimised away.
    sodium_memzero(secretKey, sizeof secretKey);
    desktop->m_serverId = tolvane::host::DesktopHost::newServerId();

    const auto colon = desktop->m_relayEndpoint.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("the relay endpoint is host:port");
    tolvane::host::DesktopHostOptions options;
    options.endpoints = marquell::ServiceEndpoints::fromAcceptancePort(
        std::stoi(desktop->m_relayEndpoint.substr(colon + 1)), dataFolder, {},
        QString::fromStdString(desktop->m_relayEndpoint.substr(0, colon)));

    // The callbacks capture the store and not the desktop, which owns the host; capturing the
    // desktop could close a cycle of shared pointers.
    auto store = desktop->m_store;
    auto requests = [store](std::string type, json::object message, std::string clientId) {
        return serve(store, std::move(type), std::move(message), std::move(clientId));
    };
    auto frames = [store](std::string frame, std::string clientId) {
        return store->handleBinary(std::move(frame), std::move(clientId));
    };
    auto closed = [store](std::string clientId) { return store->closeClient(std::move(clientId)); };
    desktop->m_host = tolvane::host::DesktopHost::create(
        desktop->m_registry, desktop->m_events,
        {.onRequest = std::move(requests),
         .onBinaryFrame = std::move(frames),
         .onClientClosed = std::move(closed)},
        {.privateKey = std::move(key), .serverId = desktop->m_serverId, .hostName = "uploads"},
        std::move(options));
    co_return std::move(desktop);
}

UploadDesktop::~UploadDesktop() = default;

QCoro::Task<void> UploadDesktop::start() {
    auto starting = m_host->start();
    co_await std::move(starting);
}

QCoro::Task<void> UploadDesktop::close() {
    if (m_closed)
        co_return;
    // Set before the first await, so a second call made during the closing returns at once,
    // without waiting for it to finish.
    m_closed = true;
    auto closingHost = m_host->close();
    co_await std::move(closingHost);
    auto closingStore = m_store->close();
    co_await std::move(closingStore);
}

PhoneOffer UploadDesktop::offer() const {
    return PhoneOffer{m_serverId, m_publicKey, m_registry->pairingToken(), m_relayEndpoint, false};
}

std::string UploadDesktop::pairingLink() const {
    return m_host->pairingUrl();
}

} // namespace testing_phone
