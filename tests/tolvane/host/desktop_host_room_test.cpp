// Room in the host's table for phones that speak, through the relay stand-in and phone
// simulators, against sockets on the phone path that never say anything.
#include "marquell/service_endpoints.h"
#include "platform/async/broadcast_stream.h"
#include "platform/random.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"

#include <QWebSocket>

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using testing_phone::PhoneError;
using testing_phone::PhoneSimulator;
using testing_relay::RelayLogEntry;
using testing_support::await;
using testing_support::spinUntil;

// Every test here fills the table to exactly this count, so the loops follow the limit if it
// changes.
constexpr std::size_t slots = tolvane::host::desktop_host_limits::maxConnections;

struct RoomDesktop;
// Declared ahead because the constructor's save callback calls it, while its body needs the
// complete struct.
QCoro::Task<void> saveRegistry(RoomDesktop* desktop);

// A host on the stand-in that answers "echo"; silent peers keep their slots for the whole test.
// While `holdSaves` is set, the registry's saves wait for `releaseSaves`.
struct RoomDesktop {
    bool holdSaves = false;
    // Counts saves that have reached the gate. It isn't lowered on release, so a test can wait for
    // it to reach 1 and know the registry is in the middle of a save.
    int savesHeld = 0;
    platform::Completion<void> saveGate;
    std::shared_ptr<tolvane::host::DeviceAccessRegistry> registry;
    platform::BroadcastStream<json::object> events;
    std::shared_ptr<tolvane::host::DesktopHost> host;
    std::string publicKey;
    // Set before the constructor body runs, so that the host, the offers and the silent sockets
    // all use one id.
    std::string serverId = tolvane::host::DesktopHost::newServerId();

    // The save callback keeps `this`, so the object has to stay where it was built. The registry
    // is opened before the host because the host is created with it.
    explicit RoomDesktop(const testing_relay::RelayStandIn& relay) {
        registry = await(tolvane::host::DeviceAccessRegistry::open(
            [this](json::object) { return saveRegistry(this); }, std::nullopt));
        platform::ensureSodium();
        const std::string secret = platform::randomBytes(32);
        unsigned char pub[32];
        // Derives the public half of the host's key pair. Offers carry this half, and the secret
        // goes to the host alone.
        crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char*>(secret.data()));
        publicKey.assign(reinterpret_cast<const char*>(pub), sizeof pub);
        tolvane::host::DesktopHostOptions options;
        options.endpoints = marquell::ServiceEndpoints::fromAcceptancePort(
            relay.port(), QStringLiteral("room-home"));
        options.connectTimeout = testing_support::stepLimit;
        options.syncTimeout = testing_support::stepLimit;
        // Ten minutes here and for the hello, so that neither timer frees a silent peer's slot
        // while a test runs. A slot that comes free was then given up for another connection.
        options.pingInterval = 600s;
        options.helloTimeout = 600s;
        host = tolvane::host::DesktopHost::create(
            registry, events,
            {.onRequest = [](std::string, json::object message,
                             std::string) -> QCoro::Task<json::object> {
                json::object answer;
                // A message without "value" gets an empty answer rather than an error.
                if (const auto* value = message.if_contains("value"))
                    answer["echo"] = *value;
                co_return answer;
            }},
            {.privateKey = marquell::SecretKey(secret), .serverId = serverId, .hostName = "room"},
            std::move(options));
        testing_support::awaitStep(host->start());
    }
    // An exception leaving a destructor would end the whole test program, so a failed close is
    // reported as an ordinary test failure.
    ~RoomDesktop() {
        try {
            testing_support::awaitStep(host->close());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "host close failed: " << error.what();
        }
    }

    // Reads the pairing token at the moment of the call, so an offer made earlier doesn't follow a
    // later renewal.
    testing_phone::PhoneOffer offer(const testing_relay::RelayStandIn& relay) const {
        return {serverId, publicKey, registry->pairingToken(), relay.endpoint(), false};
    }
    // The flag is cleared before the gate completes, so a save that begins as a result of the
    // release passes straight through.
    void releaseSaves() {
        holdSaves = false;
        saveGate.complete();
    }
};

// Without `holdSaves` it returns at once and the registry sees an immediate successful save.
// Otherwise it counts itself first and then waits, which lets a test see the hold before it
// releases it.
QCoro::Task<void> saveRegistry(RoomDesktop* desktop) {
    if (!desktop->holdSaves)
        co_return;
    ++desktop->savesHeld;
    const auto released = desktop->saveGate.future();
    co_await released;
}

// Sockets on the phone path that never send a frame; each one that is closed is opened again
// at once while `reopen` holds.
class SilentCrowd {
public:
    SilentCrowd(const testing_relay::RelayStandIn& relay, const std::string& serverId)
        : m_url(relay.phoneUrl(QString::fromStdString(serverId))) {}
    // Destroying the context deletes the sockets, which are its children. Reopening is switched
    // off first, so that no handler run during the teardown opens another one.
    ~SilentCrowd() {
        reopen = false;
        m_context.reset();
    }

    // Opens one socket, owned by the context. Its disconnect handler calls this method again, so
    // the number of sockets stays level while `reopen` holds, however often the host closes them.
    void open() {
        auto* socket =
            new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, m_context.get());
        QObject::connect(socket, &QWebSocket::disconnected, m_context.get(), [this, socket] {
            // The socket is still emitting the signal being handled here, so it may be deleted
            // only after control is back in the event loop.
            socket->deleteLater();
            if (!reopen)
                return;
            // Counts replacements, not first openings, so it tells how many silent sockets have
            // lost their connection.
            ++reopened;
            open();
        });
        socket->open(m_url);
    }

    bool reopen = true;
    int reopened = 0;

private:
    QUrl m_url;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

testing_phone::PhoneOptions phoneOptions(std::string clientId) {
    testing_phone::PhoneOptions options;
    options.clientId = std::move(clientId);
    // Only ends a test that would hang; the steps themselves take milliseconds.
    options.timeout = testing_support::stepLimit;
    return options;
}

// Returns the code the pairing failed with, or an empty string when it succeeded. Exceptions other
// than PhoneError pass through and fail the test.
std::string pairingFailure(PhoneSimulator& phone) {
    try {
        testing_support::awaitStep(phone.pair());
    } catch (const PhoneError& error) {
        return error.code();
    }
    return {};
}

TEST(DesktopHostRoom, SilentSocketsReopenedAsTheyCloseDoNotKeepPhonesFromPairing) {
    testing_relay::RelayStandIn relay;
    relay.listen();
    RoomDesktop desktop(relay);
    SilentCrowd crowd(relay, desktop.serverId);
    for (std::size_t i = 0; i < slots; ++i)
        crowd.open();
    // The table must be full before the first phone comes. Otherwise a phone could take a free
    // slot and the test would prove nothing about making room.
    ASSERT_TRUE(testing_support::waitFor([&] { return desktop.host->peerCount() == slots; }));

    std::vector<std::unique_ptr<PhoneSimulator>> phones;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        phones.push_back(std::make_unique<PhoneSimulator>(
            desktop.offer(relay), phoneOptions("phone-" + std::to_string(i))));
        ASSERT_EQ(pairingFailure(*phones.back()), "");
        json::object members;
        members["value"] = i;
        EXPECT_EQ(testing_support::awaitStep(phones.back()->request("echo", members)).at("echo"),
                  i);
    }
    // Three phones need three slots from a full table, so at least three silent sockets were
    // closed. The replacements compete for room as well, so the count may be higher.
    EXPECT_GE(crowd.reopened, 3) << "each phone took the slot of a silent socket";
    EXPECT_LE(desktop.host->peerCount(), slots);
    // Asks the phones again after the last one has paired, since the first two could have lost
    // their slots to later arrivals.
    for (const auto& phone : phones) {
        EXPECT_TRUE(phone->isOpen());
        EXPECT_TRUE(phone->violations().empty());
        json::object members;
        members["value"] = "again";
        EXPECT_EQ(testing_support::awaitStep(phone->request("echo", members)).at("echo"), "again")
            << "the silent sockets' churn does not take a paired phone's slot";
    }
    // The phones are destroyed before the crowd, and sockets that close in that time should not
    // come back.
    crowd.reopen = false;
}

// Here each slot belongs to a paired phone, so there is no silent peer to give way and the
// newcomer is the one turned away.
TEST(DesktopHostRoom, APhoneWithNoRoomIsClosedByTheRelayRatherThanLeftWaiting) {
    testing_relay::RelayStandIn relay;
    relay.listen();
    RoomDesktop desktop(relay);
    std::vector<std::unique_ptr<PhoneSimulator>> phones;
    for (std::size_t i = 0; i < slots; ++i) {
        phones.push_back(std::make_unique<PhoneSimulator>(
            desktop.offer(relay), phoneOptions("phone-" + std::to_string(i))));
        ASSERT_EQ(pairingFailure(*phones.back()), "") << i;
    }
    ASSERT_EQ(desktop.host->peerCount(), slots);

    auto options = phoneOptions("one-too-many");
    // A chosen connection id lets the relay's log be searched for this phone's connection below.
    options.connectionId = QStringLiteral("one-too-many");
    PhoneSimulator extra(desktop.offer(relay), options);
    EXPECT_EQ(pairingFailure(extra), "phone_closed");
    const auto opened = relay.log(RelayLogEntry::Kind::DesktopOpened);
    EXPECT_TRUE(std::any_of(opened.begin(), opened.end(), [](const RelayLogEntry& entry) {
        return entry.connectionId == u"one-too-many";
    })) << "the desktop answered the announcement with a socket of its own";
    EXPECT_EQ(desktop.host->peerCount(), slots);
    for (const auto& phone : phones)
        EXPECT_TRUE(phone->isOpen());

    // A phone that goes makes room for the next.
    phones.front()->close();
    // The host learns of the close through the event loop, so the count is waited for rather than
    // read at once.
    ASSERT_TRUE(spinUntil([&] { return desktop.host->peerCount() == slots - 1; }));
    // The client id stays the same as in the refused attempt. Only the connection id changes, and
    // this time the pairing succeeds.
    options.connectionId = QStringLiteral("next-in");
    PhoneSimulator next(desktop.offer(relay), options);
    EXPECT_EQ(pairingFailure(next), "");
}

TEST(DesktopHostRoom, AHelloTheRegistryIsAnsweringKeepsItsSlot) {
    testing_relay::RelayStandIn relay;
    relay.listen();
    RoomDesktop desktop(relay);
    // The oldest peer is a phone whose pairing is being saved: it has spoken, and it would
    // never learn the token it is being paired with.
    desktop.holdSaves = true;
    PhoneSimulator pairing(desktop.offer(relay), phoneOptions("pairing"));
    auto paired = pairing.pair();
    // The hello has to reach its save before the crowd arrives, or the phone could still count as
    // a peer that has said nothing.
    ASSERT_TRUE(testing_support::waitFor([&] { return desktop.savesHeld == 1; }));

    SilentCrowd crowd(relay, desktop.serverId);
    // Without reopening, one socket too many leads to one closed connection, which makes the exact
    // count below possible.
    crowd.reopen = false;
    // Starts at 1 because the pairing phone already holds a slot.
    for (std::size_t i = 1; i < slots; ++i)
        crowd.open();
    ASSERT_TRUE(testing_support::waitFor([&] { return desktop.host->peerCount() == slots; }));
    // This socket goes one past the limit and forces the host to choose which peer to close.
    crowd.open();
    ASSERT_TRUE(testing_support::waitFor(
        [&] { return !relay.log(RelayLogEntry::Kind::DesktopClosed).empty(); }));
    EXPECT_EQ(relay.log(RelayLogEntry::Kind::DesktopClosed).size(), 1u);
    EXPECT_TRUE(pairing.isOpen()) << "a silent socket made room, not the phone being paired";

    desktop.releaseSaves();
    // The pairing that began before the crowd now gets its answer, which shows that the slot was
    // kept in working order and not just left open.
    EXPECT_NO_THROW(testing_support::awaitStep(std::move(paired)));
    EXPECT_TRUE(pairing.connectionToken().has_value());
}

} // namespace
