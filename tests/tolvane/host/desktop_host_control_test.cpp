/*
 * Drives a desktop host against a relay held in the same test process and checks the control
 * connection: how a start completes or fails, when it is retried, which frames end it, and how
 * announced connections fill and leave the table of peers. A test sends a control message through
 * the relay, then waits until the relay's or the host's counts show the effect. Where the point is
 * that nothing happens, it spins for a fixed time and compares the counts again. Relay switches
 * such as autoSync and dropControls have to be set before the step whose connection they should
 * affect.
 */
#include "host_test_world.h"

#include "marquell/velmora_transport.h"
#include "tolvane/host/relay_socket.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace host_test;
using tolvane::host::DesktopHostError;

namespace {

// Taken from the host's own limit, so the tables filled below follow it. The sync test fills c0 up
// to slots - 1 and then announces c64 as a new id, which holds only while this is at most 64.
constexpr std::size_t slots = tolvane::host::desktop_host_limits::maxConnections;

// The id goes in unchecked, so a test can also announce ids the host must skip, such as an empty
// one or one of 257 characters.
json::object connectedOf(const std::string& id) {
    json::object connected;
    connected["type"] = "connected";
    connected["connectionId"] = id;
    return connected;
}

// Silent sockets keep their slots for the whole test.
World quietWorld() {
    auto options = World::fastOptions(0);
    options.helloTimeout = 600s;
    return World(options);
}

// Keeps order and repeats as given. An empty list still gives a message with an empty
// connectionIds array, which is enough to complete a start.
json::object syncOf(const std::vector<std::string>& ids) {
    json::array list;
    for (const auto& id : ids)
        list.emplace_back(id);
    json::object sync;
    sync["type"] = "sync";
    sync["connectionIds"] = std::move(list);
    return sync;
}

TEST(DesktopHostControl, StartRegistersAsServerAndCompletesOnFirstSync) {
    World world;
    // Must be off before the first start: otherwise the relay's own sync could complete it before
    // the test has looked at the pending state.
    world.relay.autoSync = false;
    auto first = platform::share(world.host->start());
    auto second = platform::share(world.host->start());
    ASSERT_TRUE(spinUntil([&] { return world.relay.control() != nullptr; }));
    // Gives a second connection time to show up; without the wait the count of one below could
    // pass merely because it was read too early.
    spinFor(50ms);
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(world.relay.controls().size(), 1u) << "concurrent starts share one connection";

    const auto& query = world.relay.control()->query;
    EXPECT_EQ(world.relay.control()->socket->requestUrl().path(), QStringLiteral("/ws"));
    // Compared as one string, so the order of the parameters is fixed as well as their values.
    EXPECT_EQ(query.toString(), QStringLiteral("serverId=server-under-test&role=server&v=2"));

    world.relay.sendControl(syncOf({}));
    await(first);
    await(second);
    EXPECT_TRUE(world.host->online());
    // Two starts were waiting, yet the change is reported once; close later adds a single false.
    EXPECT_EQ(world.onlineChanges, std::vector<bool>{true});
    await(world.host->start()); // already online: at once
    EXPECT_EQ(world.relay.controls().size(), 1u);

    await(world.host->close());
    EXPECT_TRUE(world.host->closed());
    EXPECT_EQ(world.onlineChanges, (std::vector<bool>{true, false}));
    // Caught by hand because the code inside the error is compared, not just its type.
    try {
        await(world.host->start());
        FAIL() << "start after close must fail";
    } catch (const DesktopHostError& error) {
        EXPECT_EQ(error.code(), "desktop_host_closed");
    }
}

TEST(DesktopHostControl, NoSyncFailsTheStartAndLeavesARetry) {
    auto options = World::fastOptions(0);
    // Short enough for the failed start, long enough for the retry's sync on a loaded machine.
    options.syncTimeout = 2s;
    World world(options);
    world.relay.autoSync = false;
    try {
        world.start();
        FAIL() << "a relay that never syncs must fail the start";
    } catch (const DesktopHostError& error) {
        EXPECT_EQ(error.code(), "relay_sync_timeout");
    }
    // Switched on only after the start has failed. The first connection never got a sync, so only
    // a new one can bring the host online, which makes two control connections in all.
    world.relay.autoSync = true;
    ASSERT_TRUE(spinUntil([&] { return world.host->online(); }, 30s))
        << "the retry left behind must bring the host online";
    EXPECT_EQ(world.relay.controls().size(), 2u);
}

TEST(DesktopHostControl, UnreachableRelayFailsTheStartWithoutRetry) {
    // A relay whose port takes TCP connections and drops them before the upgrade: every attempt
    // is counted, and each one fails before a control socket exists.
    QTcpServer refusing;
    // Port 0 lets the system choose a free one. Listening comes before the options are built,
    // since they take the port from serverPort.
    ASSERT_TRUE(refusing.listen(QHostAddress::LocalHost, 0));
    int attempts = 0;
    QObject::connect(&refusing, &QTcpServer::newConnection, &refusing, [&] {
        // Takes every waiting connection until the queue gives null, so that each one is counted.
        while (auto* socket = refusing.nextPendingConnection()) {
            ++attempts;
            socket->abort();
            // The server owns its pending sockets, so without this each would stay until the
            // server itself is destroyed.
            socket->deleteLater();
        }
    });
    auto options = World::fastOptions(0);
    // Makes the quiet wait below meaningful: 300 ms has room for about fifteen retries at this
    // delay.
    options.retryDelay = 20ms;
    options.endpoints = marquell::ServiceEndpoints::fromAcceptancePort(refusing.serverPort(),
                                                                       QStringLiteral("home"));
    World world(options);
    // The error type tells the two failures apart: here no connection was made, while a relay that
    // connects but never syncs gives a DesktopHostError and does leave a retry.
    EXPECT_THROW(world.start(), tolvane::host::RelaySocketError);
    EXPECT_EQ(attempts, 1);
    spinFor(300ms);
    EXPECT_EQ(attempts, 1) << "a start that never connected leaves no retry behind";
    EXPECT_FALSE(world.host->online());
}

TEST(DesktopHostControl, RetriesEveryDelayWhileTheRelayDropsItAndStopsOnClose) {
    World world;
    world.start();
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);

    world.relay.dropControls = true;
    world.relay.control()->socket->abort();
    ASSERT_TRUE(spinUntil([&] { return !world.host->online(); }));
    EXPECT_TRUE(spinUntil([&] { return phone->ended(); })) << "peers go with the control link";
    // The list keeps dropped connections too, so four means the one from the start and at least
    // three retries.
    ASSERT_TRUE(spinUntil([&] { return world.relay.controls().size() >= 4; }, 5s))
        << "retries go on while the relay is down";

    world.relay.dropControls = false;
    ASSERT_TRUE(spinUntil([&] { return world.host->online(); }, 5s));
    const auto attempts = world.relay.controls().size();
    spinFor(600ms);
    EXPECT_EQ(world.relay.controls().size(), attempts) << "online: no further retries";

    world.relay.dropControls = true;
    world.relay.control()->socket->abort();
    // Close is to be tested while the host is offline and retrying, so the loss must have been
    // noticed first.
    ASSERT_TRUE(spinUntil([&] { return !world.host->online(); }));
    await(world.host->close());
    // Read only after close has finished, because retries made before that are legitimate and must
    // not count against it.
    const auto afterClose = world.relay.controls().size();
    spinFor(600ms);
    EXPECT_EQ(world.relay.controls().size(), afterClose) << "close stops the retries";
}

TEST(DesktopHostControl, MalformedControlFramesCloseWith1002AndTheHostRecovers) {
    std::string tooManyIds;
    {
        std::vector<std::string> ids;
        // c0 to c64 is 65 ids, one more than a sync may list.
        for (int i = 0; i < 65; ++i)
            ids.push_back("c" + std::to_string(i));
        tooManyIds = platform::dumpJson(syncOf(ids));
    }
    // The text before the padding has 19 characters and the closing quote and brace 2, so 65,537 -
    // 21 of padding gives 65,537 in all, one over the limit.
    const QString longFrame = QStringLiteral(R"({"type":"x","pad":")") +
                              QString(65'537 - 21, u'a') + QStringLiteral("\"}");
    ASSERT_EQ(longFrame.size(), 65'537);
    const std::vector<std::pair<const char*, QString>> cases = {
        {"not JSON", QStringLiteral("sync please")},
        {"not an object", QStringLiteral("[1,2]")},
        {"over 65,536 characters", longFrame},
        {"a frame over the socket's cap", QString(300'000, u'a')},
        {"sync with 65 ids", qs(tooManyIds)},
        {"sync with a number id", QStringLiteral(R"({"type":"sync","connectionIds":[1]})")},
        {"sync without a list", QStringLiteral(R"({"type":"sync","connectionIds":"a"})")},
        {"connected without text id", QStringLiteral(R"({"type":"connected","connectionId":7})")},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        World world;
        world.start();
        // Held from before the bad frame is sent: after the retry, control() gives the new
        // connection, and the close code has to be read from the old one.
        auto* control = world.relay.control();
        world.relay.sendControlText(frame);
        ASSERT_TRUE(spinUntil([&] { return control->ended; }));
        // 1002 is the WebSocket close code for a protocol error.
        EXPECT_EQ(control->closeCode, 1002);
        ASSERT_TRUE(
            spinUntil([&] { return world.relay.controls().size() == 2 && world.host->online(); }));
    }

    World world;
    world.start();
    world.relay.control()->socket->sendBinaryMessage(QByteArray("{}"));
    // The first entry stays the connection that got the frame, even when the host has already
    // connected again.
    ASSERT_TRUE(spinUntil([&] { return world.relay.controls().front()->ended; }));
    EXPECT_EQ(world.relay.controls().front()->closeCode, 1002) << "binary control frame";

    // A frame of exactly 65,536 characters of another type is only ignored.
    World tolerant;
    tolerant.start();
    // Cutting to 65,534 drops the last padding character with the quote and brace; putting those
    // two back gives valid JSON of exactly 65,536.
    tolerant.relay.sendControlText(longFrame.left(65'534) + QStringLiteral("\"}"));
    spinFor(200ms);
    EXPECT_FALSE(tolerant.relay.control()->ended);
}

TEST(DesktopHostControl, SyncOpensEachAnnouncedConnectionOnceUpToSixtyFour) {
    World world = quietWorld();
    world.start();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < slots; ++i)
        ids.push_back("c" + std::to_string(i));
    world.relay.sendControl(syncOf(ids));
    // c0 is already in the sync, so this is the repeat that must not open a second socket.
    world.relay.sendControl(connectedOf("c0"));
    ASSERT_TRUE(spinUntil([&] { return world.host->peerCount() == slots; }));
    spinFor(100ms);
    EXPECT_EQ(world.relay.peerConnections(), slots) << "a repeat is not opened";
    EXPECT_FALSE(world.relay.control()->ended);

    for (const auto& id : std::vector<std::string>{"", std::string(257, 'x')})
        world.relay.sendControl(connectedOf(id));
    json::object gone;
    gone["type"] = "disconnected";
    gone["connectionId"] = "c5";
    world.relay.sendControl(gone);
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("c5")->ended; }));
    EXPECT_EQ(world.host->peerCount(), slots - 1);

    // The slot that c5 left is free: c64 takes it without closing anyone.
    world.relay.sendControl(connectedOf("c64"));
    ASSERT_TRUE(spinUntil([&] { return world.host->peerCount() == slots; }));
    // Counts every connection ever opened, including c5's. The bad ids went out before c64 on the
    // same control connection, so they would have been counted by now.
    EXPECT_EQ(world.relay.peerConnections(), slots + 1) << "ids of 0 or 257 units are skipped";
    for (auto* connection : world.relay.peerSockets()) {
        const auto id = connection->query.queryItemValue(QStringLiteral("connectionId"));
        // Only c5 may have ended; any other would mean that c64 or a skipped id pushed out a peer.
        EXPECT_EQ(connection->ended, id == u"c5") << id.toStdString();
    }
}

TEST(DesktopHostControl, AnAnnouncementIntoAFullTableClosesThePeerLongestWithoutAHello) {
    TappedWorld tapped;
    auto& [tap, world] = tapped;
    // Entered one at a time, so the table holds them in this order: a paired phone, one that
    // did only the plain exchange, then silent ones.
    auto announce = [&](const std::string& id) {
        // Waiting for the count to rise by one before the next announcement is what fixes the
        // order of entry that the evictions depend on.
        const std::size_t before = world.host->peerCount();
        world.relay.sendControl(connectedOf(id));
        return spinUntil([&] { return world.host->peerCount() == before + 1; });
    };
    ASSERT_TRUE(announce("s0"));
    auto paired = world.pairOn("s0", "client-paired");
    ASSERT_NE(paired, nullptr);
    ASSERT_TRUE(announce("s1"));
    TestPhone shy(world.relay.peer("s1"));
    // This phone completes the handshake but sends no hello, so it must still count as waiting and
    // go first.
    ASSERT_TRUE(shy.handshake(world.desktopPublic));
    for (std::size_t i = 2; i < slots; ++i)
        ASSERT_TRUE(announce("s" + std::to_string(i)));

    const auto ended = [&] {
        std::vector<std::string> list;
        for (auto* connection : world.relay.peerSockets()) {
            if (connection->ended)
                list.push_back(
                    connection->query.queryItemValue(QStringLiteral("connectionId")).toStdString());
        }
        return list;
    };
    // s0 is the oldest entry but is paired, so p1 takes the place of s1 and p2 that of s2.
    for (const auto& [phoneId, evicted] :
         std::vector<std::pair<std::string, std::string>>{{"p1", "s1"}, {"p2", "s2"}}) {
        SCOPED_TRACE(phoneId);
        world.relay.sendControl(connectedOf(phoneId));
        ASSERT_TRUE(spinUntil([&] { return world.relay.peer(phoneId) != nullptr; }));
        ASSERT_TRUE(spinUntil([&] { return tap.closes.contains(qs(evicted)); }));
        EXPECT_EQ(tap.closes[qs(evicted)], std::vector<QByteArray>{QByteArray()})
            << "closed as a peer without its hello is, with no close code";
        auto phone = world.pairOn(phoneId, "client-" + phoneId);
        ASSERT_NE(phone, nullptr);
        EXPECT_TRUE(world.echo(*phone, "r-" + phoneId));
        // One peer left and one came, so the table is exactly full again for the next round.
        EXPECT_EQ(world.host->peerCount(), slots);
    }
    EXPECT_EQ(ended(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(world.echo(*paired, "r-paired")) << "a phone past its hello is never made room of";
}

TEST(DesktopHostControl, AnAnnouncementWithNoRoomIsOpenedAndClosedAtOnce) {
    TappedWorld tapped;
    auto& [tap, world] = tapped;
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (std::size_t i = 0; i < slots; ++i) {
        phones.push_back(world.pair("client-" + std::to_string(i)));
        ASSERT_NE(phones.back(), nullptr) << i;
    }
    ASSERT_EQ(world.host->peerCount(), slots);

    // Every slot holds a phone past its hello: nothing is made room of, and the relay hears of
    // the refusal through the socket that the desktop opens and closes, as a peer's is closed.
    world.relay.sendControl(connectedOf("extra"));
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("extra") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("extra")->ended; }));
    ASSERT_TRUE(spinUntil([&] { return tap.closes.contains(QStringLiteral("extra")); }));
    EXPECT_EQ(tap.closes[QStringLiteral("extra")], std::vector<QByteArray>{QByteArray()});
    EXPECT_TRUE(world.relay.peer("extra")->texts.empty());
    EXPECT_EQ(world.host->peerCount(), slots);
    for (const auto& phone : phones)
        EXPECT_FALSE(phone->ended());
    EXPECT_TRUE(world.echo(*phones.back(), "still-served"));

    // Once a phone goes there is room again.
    phones.front()->sendText(QStringLiteral("bye"));
    // The slot must be free before the next announcement, or that one would be refused just as the
    // extra one was.
    ASSERT_TRUE(spinUntil([&] { return world.host->peerCount() == slots - 1; }));
    world.relay.sendControl(connectedOf("later"));
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("later") != nullptr; }));
    auto later = world.pairOn("later", "client-later");
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(world.echo(*later, "r-later"));
}

TEST(DesktopHostControl, DisconnectWhileOpeningClosesTheLateSocket) {
    World world;
    world.start();
    json::object connected;
    connected["type"] = "connected";
    connected["connectionId"] = "late";
    json::object gone;
    gone["type"] = "disconnected";
    gone["connectionId"] = "late";
    // Both leave the relay before the host's peer socket can have connected.
    world.relay.sendControl(connected);
    world.relay.sendControl(gone);
    // The socket still reaches the relay although its disconnect was sent earlier, so the host has
    // to close it on arrival and must not enter it as a peer.
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("late") != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return world.relay.peer("late")->ended; }));
    EXPECT_EQ(world.host->peerCount(), 0u);
}

TEST(DesktopHostControl, PairingUrlCarriesTheOfferOfThisDesktop) {
    World world;
    // Nothing has been started here: the link is available without a control connection.
    const auto link = world.host->pairingUrl();
    const auto offer = marquell::VelmoraOffer::parse(link);
    EXPECT_EQ(offer.endpoint, "127.0.0.1:" + std::to_string(world.relay.port()));
    EXPECT_FALSE(offer.useTls);
    EXPECT_EQ(offer.serverId, "server-under-test");
    EXPECT_EQ(offer.daemonPublicKey, world.desktopPublic);
    EXPECT_EQ(offer.pairingToken, world.registry->pairingToken());

    await(world.host->refreshPairing());
    EXPECT_EQ(marquell::VelmoraOffer::parse(world.host->pairingUrl()).pairingToken,
              world.registry->pairingToken());
    // The comparison above would also pass if neither token had changed; this shows that the
    // refresh really gave a new link.
    EXPECT_NE(world.host->pairingUrl(), link);
    EXPECT_EQ(tolvane::host::DesktopHost::newServerId().size(), 43u);
}

} // namespace
