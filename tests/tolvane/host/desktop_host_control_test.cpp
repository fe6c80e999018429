#include "host_test_world.h"

#include "marquell/velmora_transport.h"
#include "tolvane/host/relay_socket.h"

using namespace host_test;
using tolvane::host::DesktopHostError;

namespace {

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
    world.relay.autoSync = false;
    auto first = platform::share(world.host->start());
    auto second = platform::share(world.host->start());
    ASSERT_TRUE(spinUntil([&] { return world.relay.control() != nullptr; }));
    spinFor(50ms);
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(world.relay.controls().size(), 1u) << "concurrent starts share one connection";

    const auto& query = world.relay.control()->query;
    EXPECT_EQ(world.relay.control()->socket->requestUrl().path(), QStringLiteral("/ws"));
    EXPECT_EQ(query.toString(), QStringLiteral("serverId=server-under-test&role=server&v=2"));

    world.relay.sendControl(syncOf({}));
    await(first);
    await(second);
    EXPECT_TRUE(world.host->online());
    EXPECT_EQ(world.onlineChanges, std::vector<bool>{true});
    await(world.host->start()); // already online: at once
    EXPECT_EQ(world.relay.controls().size(), 1u);

    await(world.host->close());
    EXPECT_TRUE(world.host->closed());
    EXPECT_EQ(world.onlineChanges, (std::vector<bool>{true, false}));
    try {
        await(world.host->start());
        FAIL() << "start after close must fail";
    } catch (const DesktopHostError& error) {
        EXPECT_EQ(error.code(), "desktop_host_closed");
    }
}

TEST(DesktopHostControl, NoSyncFailsTheStartAndLeavesARetry) {
    auto options = World::fastOptions(0);
    options.syncTimeout = 300ms;
    World world(options);
    world.relay.autoSync = false;
    try {
        world.start();
        FAIL() << "a relay that never syncs must fail the start";
    } catch (const DesktopHostError& error) {
        EXPECT_EQ(error.code(), "relay_sync_timeout");
    }
    world.relay.autoSync = true;
    ASSERT_TRUE(spinUntil([&] { return world.host->online(); }, 5s))
        << "the retry left behind must bring the host online";
    EXPECT_EQ(world.relay.controls().size(), 2u);
}

TEST(DesktopHostControl, UnreachableRelayFailsTheStartWithoutRetry) {
    auto options = World::fastOptions(0);
    options.endpoints = marquell::ServiceEndpoints::fromAcceptancePort(1, QStringLiteral("home"));
    World world(options);
    EXPECT_THROW(world.start(), tolvane::host::RelaySocketError);
    spinFor(500ms);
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
    ASSERT_TRUE(spinUntil([&] { return world.relay.controls().size() >= 4; }, 5s))
        << "retries go on while the relay is down";

    world.relay.dropControls = false;
    ASSERT_TRUE(spinUntil([&] { return world.host->online(); }, 5s));
    const auto attempts = world.relay.controls().size();
    spinFor(600ms);
    EXPECT_EQ(world.relay.controls().size(), attempts) << "online: no further retries";

    world.relay.dropControls = true;
    world.relay.control()->socket->abort();
    ASSERT_TRUE(spinUntil([&] { return !world.host->online(); }));
    await(world.host->close());
    const auto afterClose = world.relay.controls().size();
    spinFor(600ms);
    EXPECT_EQ(world.relay.controls().size(), afterClose) << "close stops the retries";
}

TEST(DesktopHostControl, MalformedControlFramesCloseWith1002AndTheHostRecovers) {
    std::string tooManyIds;
    {
        std::vector<std::string> ids;
        for (int i = 0; i < 65; ++i)
            ids.push_back("c" + std::to_string(i));
        tooManyIds = platform::dumpJson(syncOf(ids));
    }
    const QString longFrame = QStringLiteral(R"({"type":"x","pad":")") +
                              QString(65'537 - 21, u'a') + QStringLiteral("\"}");
    ASSERT_EQ(longFrame.size(), 65'537);
    const std::vector<std::pair<const char*, QString>> cases = {
        {"not JSON", QStringLiteral("sync please")},
        {"not an object", QStringLiteral("[1,2]")},
        {"over 65,536 characters", longFrame},
        {"sync with 65 ids", qs(tooManyIds)},
        {"sync with a number id", QStringLiteral(R"({"type":"sync","connectionIds":[1]})")},
        {"sync without a list", QStringLiteral(R"({"type":"sync","connectionIds":"a"})")},
        {"connected without text id", QStringLiteral(R"({"type":"connected","connectionId":7})")},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        World world;
        world.start();
        auto* control = world.relay.control();
        world.relay.sendControlText(frame);
        ASSERT_TRUE(spinUntil([&] { return control->ended; }));
        EXPECT_EQ(control->closeCode, 1002);
        ASSERT_TRUE(
            spinUntil([&] { return world.relay.controls().size() == 2 && world.host->online(); }));
    }

    World world;
    world.start();
    world.relay.control()->socket->sendBinaryMessage(QByteArray("{}"));
    ASSERT_TRUE(spinUntil([&] { return world.relay.controls().front()->ended; }));
    EXPECT_EQ(world.relay.controls().front()->closeCode, 1002) << "binary control frame";

    // A frame of exactly 65,536 characters of another type is only ignored.
    World tolerant;
    tolerant.start();
    tolerant.relay.sendControlText(longFrame.left(65'534) + QStringLiteral("\"}"));
    spinFor(200ms);
    EXPECT_FALSE(tolerant.relay.control()->ended);
}

TEST(DesktopHostControl, SyncOpensEachAnnouncedConnectionOnceUpToSixtyFour) {
    World world;
    world.start();
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i)
        ids.push_back("c" + std::to_string(i));
    world.relay.sendControl(syncOf(ids));
    json::object again;
    again["type"] = "connected";
    again["connectionId"] = "c0";
    world.relay.sendControl(again);
    ASSERT_TRUE(spinUntil([&] { return world.host->peerCount() == 64; }));
    json::object extra;
    extra["type"] = "connected";
    extra["connectionId"] = "c64";
    world.relay.sendControl(extra);
    spinFor(300ms);
    EXPECT_EQ(world.host->peerCount(), 64u);
    EXPECT_EQ(world.relay.peerConnections(), 64u) << "a repeat or a 65th is not opened";
    EXPECT_FALSE(world.relay.control()->ended);

    for (const auto& id : std::vector<std::string>{"", std::string(257, 'x')}) {
        json::object bad;
        bad["type"] = "connected";
        bad["connectionId"] = id;
        world.relay.sendControl(bad);
    }
    json::object gone;
    gone["type"] = "disconnected";
    gone["connectionId"] = "c5";
    world.relay.sendControl(gone);
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("c5")->ended; }));
    EXPECT_EQ(world.host->peerCount(), 63u);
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
    ASSERT_TRUE(spinUntil([&] { return world.relay.peer("late") != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return world.relay.peer("late")->ended; }));
    EXPECT_EQ(world.host->peerCount(), 0u);
}

TEST(DesktopHostControl, PairingUrlCarriesTheOfferOfThisDesktop) {
    World world;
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
    EXPECT_NE(world.host->pairingUrl(), link);
    EXPECT_EQ(tolvane::host::DesktopHost::newServerId().size(), 43u);
}

} // namespace
