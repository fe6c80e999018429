/*
 * Drives a desktop host through a relay with simulated phones and checks when it accepts, answers,
 * pauses or drops a connection. A phone goes through an encrypted handshake, then a hello that
 * carries a token, and after that exchanges sealed session messages. The world records what
 * reached the dispatcher and which clients have gone, and it keeps held requests open until
 * release(), which is how the queue and in-flight limits are filled. A plain World has to be
 * started before phones connect, while a TappedWorld is used as it is and can also stall a socket
 * or record its close frames.
 */
#include "host_test_world.h"

#include "marquell/velmora_transport.h"
#include "tolvane/host/relay_socket.h"

using namespace host_test;

namespace {

// The result refers into the message instead of copying it, so it is good only as long as that
// message. The pointer is dereferenced unchecked: find() gives null when nothing matches, so a
// test that is unsure of the message asserts on the pointer first.
const json::object& payloadOf(const json::object* message) {
    return message->at("payload").as_object();
}

TEST(DesktopHostPeer, PairingThenReconnectingWithTheToken) {
    World world;
    world.start();
    std::string token;
    auto phone = world.pair("client-a", &token);
    ASSERT_NE(phone, nullptr);
    const auto& info = payloadOf(phone->find("status"));
    // Comparing the dumped text pins the set of members and their order too, so a member added to
    // the server info fails here even if the others are unchanged.
    EXPECT_EQ(platform::dumpJson(info),
              R"({"status":"server_info","serverId":"server-under-test","hostname":"test-desktop",)"
              R"("platform":"windows","runtime":"vesk-v2","protocolVersion":1,)"
              R"("deviceAuthorization":"credential-v1","connectionToken":")" +
                  token + R"("})");
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
    // character is 42.7, rounded up.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(world.clientsChanged, 2) << "one registry change, one accepted peer";

    ASSERT_TRUE(world.echo(*phone, "r1"));
    EXPECT_EQ(platform::dumpJson(payloadOf(phone->find("rpc_response", "r1"))),
              R"({"requestId":"r1","echo":"r1"})");

    // Both connections of this test belong to one device entry, so the list has to hold one
    // element after the pairing and its connected flag follows the connections.
    auto devices = world.host->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].connected);

    // A later connection of the same device presents its token and gets none.
    auto again = world.connect(true);
    ASSERT_TRUE(again->handshake(world.desktopPublic));
    auto hello = again->helloMessage("client-a");
    hello["connectionToken"] = token;
    again->sendObject(hello);
    const auto* status = again->waitFor("status");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(payloadOf(status).contains("connectionToken"));
    ASSERT_TRUE(world.echo(*again, "r2"));
    EXPECT_GT(again->binaryFrames, 0) << "binaryCiphertext asks for binary frames";
    // This phone connected with binary frames on, yet e2ee_ready still comes as text; the status
    // and the echo answer are what arrive in binary. The first phone did not ask for them, so its
    // binary count stays at zero.
    EXPECT_EQ(again->textFrames, 1) << "only e2ee_ready travels as text";
    EXPECT_EQ(phone->binaryFrames, 0);

    // The client-close hook runs when the last connection of the client goes.
    world.relay.peer("conn-1")->socket->close();
    // The relay numbers connections from conn-1, so conn-1 is the pairing connection and conn-2
    // the one made with the token. Closing the first leaves one peer of client-a, and the hook has
    // to stay silent until the second goes too.
    ASSERT_TRUE(spinUntil([&] { return world.host->peerCount() == 1; }));
    // That a hook did not run cannot be waited for, so the test gives a wrongly sent call 100 ms
    // to show up before it checks the list.
    spinFor(100ms);
    EXPECT_TRUE(world.closedClients.empty());
    world.relay.peer("conn-2")->socket->close();
    ASSERT_TRUE(spinUntil([&] { return world.closedClients.size() == 1; }));
    EXPECT_EQ(world.closedClients[0], "client-a");
    EXPECT_FALSE(world.host->devices()[0].connected);
}

TEST(DesktopHostPeer, HandshakeRules) {
    World world;
    world.start();

    // An identical e2ee_hello before the hello gets a second e2ee_ready.
    auto phone = world.connect();
    ASSERT_TRUE(phone->handshake(world.desktopPublic));
    ASSERT_TRUE(phone->handshake(world.desktopPublic));
    // Plain frames are the unencrypted ones the phone received, so two of them means both
    // handshakes were answered.
    EXPECT_EQ(phone->plain.size(), 2u);

    // The first frame is built from the phone by a function, since a handshake frame carries the
    // key of the very phone that sends it.
    struct Case {
        const char* name;
        std::function<QString(TestPhone&)> first;
    };
    const std::vector<Case> cases = {
        {"31-byte key",
         [](TestPhone& p) {
             auto hello = p.helloFrame();
             // A single byte is cut from the key and the rest of the frame stays valid, so the
             // key's length is the one thing that can get it refused.
             hello["key"] = platform::base64Encode(p.publicKey().substr(0, 31), true);
             return qs(platform::dumpJson(hello));
         }},
        {"low-order key",
         [](TestPhone& p) {
             auto hello = p.helloFrame();
             hello["key"] = platform::base64Encode(std::string(32, '\0'), true);
             return qs(platform::dumpJson(hello));
         }},
        {"over 2048 characters",
         [](TestPhone& p) {
             auto hello = p.helloFrame();
             // The padding alone is 2048 characters, so with the other members around it the frame
             // is over the limit whatever their length.
             hello["pad"] = std::string(2048, 'p');
             return qs(platform::dumpJson(hello));
         }},
        {"not a handshake", [](TestPhone&) { return QStringLiteral(R"({"type":"hello"})"); }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto bad = world.connect();
        bad->sendText(item.first(*bad));
        EXPECT_TRUE(spinUntil([&] { return bad->ended(); }));
        // The connection has to end without a plain reply: an e2ee_ready here would mean the host
        // took the frame before it closed.
        EXPECT_TRUE(bad->plain.empty());
    }

    // A handshake of exactly 2048 characters is accepted.
    auto padded = world.connect();
    auto hello = padded->helloFrame();
    hello["pad"] = "";
    // The empty pad is already in the frame when it is measured, so its name and quotes are
    // counted. Each 'p' then adds one character: with a base of 200, 1848 of them give exactly
    // 2048.
    const std::size_t base = platform::dumpJson(hello).size();
    hello["pad"] = std::string(2048 - base, 'p');
    ASSERT_EQ(platform::dumpJson(hello).size(), 2048u);
    padded->sendText(qs(platform::dumpJson(hello)));
    EXPECT_TRUE(spinUntil([&] { return !padded->plain.empty(); }));

    // The same e2ee_hello with binaryCiphertext changed closes.
    auto changed = world.connect();
    ASSERT_TRUE(changed->handshake(world.desktopPublic));
    // The frame comes from the same phone and so repeats its key. Only the capability differs,
    // which separates this from the identical repeat that is answered at the start of the test.
    auto flipped = changed->helloFrame();
    flipped["capabilities"].as_object()["binaryCiphertext"] = true;
    changed->sendText(qs(platform::dumpJson(flipped)));
    EXPECT_TRUE(spinUntil([&] { return changed->ended(); }));
}

// Every case closes only the offending phone, dispatches nothing it should not, and leaves the
// other phone working.
TEST(DesktopHostPeer, BadInputClosesOnlyTheOffendingPhone) {
    // One way to misbehave and its expected outcome. dispatched is the exact number of the
    // offender's requests that get through, and an empty reason means that no connection.revoked
    // may be sent. With paired false the phone stops after the handshake, so that the case can
    // send its own first sealed message.
    struct Case {
        const char* name;
        std::function<void(World&, TestPhone&)> attack;
        std::size_t dispatched = 0;
        std::optional<std::string> reason = std::nullopt;
        bool paired = true;
    };
    auto request = [](const std::string& type, const std::string& id) {
        json::object message;
        message["type"] = type;
        message["requestId"] = id;
        return message;
    };
    // An echo's session envelope, with `padding` bytes beside the request.
    auto echoEnvelope = [&](const std::string& id, std::size_t padding = 0) {
        // The envelope is returned as text and not sent, so a case can seal it once and send the
        // same sealed frame twice, or damage the frame before it goes out.
        json::object envelope;
        envelope["type"] = "session";
        auto message = request("echo", id);
        if (padding > 0)
            message["padding"] = std::string(padding, 'p');
        envelope["message"] = message;
        return platform::dumpJson(envelope);
    };
    const std::vector<Case> cases = {
        {"plain JSON after the handshake",
         [](World&, TestPhone& p) {
             p.sendText(QStringLiteral(R"({"type":"session","message":{"type":"echo"}})"));
         }},
        {"reused nonce",
         [&](World&, TestPhone& p) {
             // Sealing once and sending twice repeats the nonce together with the contents. The
             // first copy is valid and dispatched, hence the expected count of 1; the second ends
             // the connection.
             const auto frame = p.seal(echoEnvelope("once"));
             p.sendFrame(frame, false);
             p.sendFrame(frame, false);
         },
         1},
        {"flipped bit",
         [&](World&, TestPhone& p) {
             auto frame = p.seal(echoEnvelope("x"));
             // The exclusive or with 0x04 changes a single bit and keeps the length, so the frame
             // passes the size checks and has to fail when it is opened.
             frame[30] = char(frame[30] ^ 0x04);
             p.sendFrame(frame, true);
         }},
        // Large binary frames, as uploads send them back to back.
        {"reused nonce of a large binary frame",
         [&](World&, TestPhone& p) {
             // The phone was paired without binary frames and still sends one here. The expected
             // count of 1 shows that the setting governs what the desktop sends, not what it
             // accepts.
             const auto frame = p.seal(echoEnvelope("once-large", 100'000));
             p.sendFrame(frame, true);
             p.sendFrame(frame, true);
         },
         1},
        {"flipped bit in a large binary frame, good ones behind it",
         [&](World&, TestPhone& p) {
             const std::string envelope = echoEnvelope("x-large", 100'000);
             auto frame = p.seal(envelope);
             // The damage sits in the middle of about 100 kB, and four intact frames follow at
             // once. The expected count is zero, so frames already on their way behind the bad one
             // must be dropped with it.
             frame[frame.size() / 2] = char(frame[frame.size() / 2] ^ 0x04);
             p.sendFrame(frame, true);
             for (int i = 0; i < 4; ++i)
                 p.sendFrame(p.seal(envelope), true);
         }},
        {"39-byte frame",
         [](World&, TestPhone& p) { p.sendFrame(platform::randomBytes(39), true); }},
        {"40-byte frame (empty plaintext)",
         [](World&, TestPhone& p) { p.sendFrame(p.seal(""), true); }},
        {"bad base64", [](World&, TestPhone& p) { p.sendText(QStringLiteral("!!!!")); }},
        {"binary frame over 25,231,400 bytes",
         [](World&, TestPhone& p) { p.sendFrame(std::string(25'231'401, 'z'), true); }},
        {"frame over the socket's cap of 32 MiB",
         [](World&, TestPhone& p) { p.sendBinary(QByteArray(33'554'433, 'z')); }},
        {"not a session envelope",
         [](World&, TestPhone& p) {
             json::object odd;
             odd["type"] = "other";
             p.sendObject(odd);
         }},
        {"requestId of 257 characters",
         [&](World&, TestPhone& p) { p.sendSession(request("echo", std::string(257, 'r'))); }},
        {"duplicate requestId in flight",
         [&](World&, TestPhone& p) {
             // A held request stays in flight until the world releases it, so the second one meets
             // an id still in use. The same id after an answer would be accepted.
             p.sendSession(request("hold", "dup"));
             p.sendSession(request("hold", "dup"));
         },
         1},
        {"65th request in flight",
         [&](World&, TestPhone& p) {
             // Held requests do not finish, so they add up: h0 to h63 are dispatched, which gives
             // the 64 expected, and h64 ends the connection without being dispatched.
             for (int i = 0; i < 65; ++i)
                 p.sendSession(request("hold", "h" + std::to_string(i)));
         },
         64},
        {"129th queued frame",
         [&](World&, TestPhone& p) {
             // The upload begin holds the queue; 128 frames wait behind it, one too many.
             p.sendSession(request("file.upload.request", "up"));
             for (int i = 0; i < 128; ++i)
                 p.sendSession(request("echo", "q" + std::to_string(i)));
         },
         1},
        {"subscription of 65 agents",
         [&](World&, TestPhone& p) {
             // The ids are distinct, so the list is too long by count and not through duplicates.
             // Nothing is dispatched: the limit applies before the request reaches its handler.
             auto message = request("agent.timeline.set_subscription.request", "s");
             json::array ids;
             for (int i = 0; i < 65; ++i)
                 ids.emplace_back("agent-" + std::to_string(i));
             message["agentIds"] = ids;
             p.sendSession(message);
         }},
        {"upload frame before the hello",
         [](World&, TestPhone& p) { p.sendSealed(std::string("\x10rest", 5)); }, 0, std::nullopt,
         false},
        {"malformed hello",
         [](World&, TestPhone& p) {
             // A client id of 257 characters makes the hello malformed. This closes without a
             // reason, unlike the token cases below, which are told why they are denied.
             auto hello = p.helloMessage(std::string(257, 'c'));
             p.sendObject(hello);
         },
         0, std::nullopt, false},
        {"hello with both tokens",
         [](World& w, TestPhone& p) {
             auto hello = p.helloMessage("client-x");
             // The pairing token is the current one and would pair on its own. It is the presence
             // of a second token that gets the hello denied.
             hello["pairingToken"] = w.registry->pairingToken();
             hello["connectionToken"] = w.registry->pairingToken();
             p.sendObject(hello);
         },
         0, "device_authorization_required", false},
        {"hello with an unknown connection token",
         [](World&, TestPhone& p) {
             auto hello = p.helloMessage("client-x");
             // A fresh random token has the form of a real one but was not issued to a device, so
             // it is the lookup that must fail. The same kind of value as a pairing token gets a
             // different reason, pairing_offer_expired.
             hello["connectionToken"] = platform::randomBase64Url(32);
             p.sendObject(hello);
         },
         0, "device_authorization_required", false},
        {"hello with a wrong pairing token",
         [](World&, TestPhone& p) {
             auto hello = p.helloMessage("client-x");
             hello["pairingToken"] = platform::randomBase64Url(32);
             p.sendObject(hello);
         },
         0, "pairing_offer_expired", false},
        {"hello with a token that is not text",
         [](World&, TestPhone& p) {
             auto hello = p.helloMessage("client-x");
             hello["pairingToken"] = 42;
             p.sendObject(hello);
         },
         0, "device_authorization_required", false},
        {"pairing hello with a null connection token",
         [](World& w, TestPhone& p) {
             auto hello = p.helloMessage("client-x");
             hello["pairingToken"] = w.registry->pairingToken();
             // A null member counts as present: although the pairing token is right, the hello is
             // treated like one with two tokens and not like a plain pairing.
             hello["connectionToken"] = nullptr;
             p.sendObject(hello);
         },
         0, "device_authorization_required", false},
    };

    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh world for each case keeps the dispatch counts at zero and leaves no held request
        // or half-closed phone from the case before.
        World world;
        world.start();
        auto bystander = world.pair("bystander");
        ASSERT_NE(bystander, nullptr);
        std::unique_ptr<TestPhone> phone;
        if (item.paired) {
            phone = world.pair("offender");
        } else {
            phone = world.connect();
            // The handshake has to be done here because sealing needs its result; the hello is
            // left to the case.
            ASSERT_TRUE(phone->handshake(world.desktopPublic));
        }
        ASSERT_NE(phone, nullptr);
        item.attack(world, *phone);
        // A 32 MiB frame takes a while to travel on a loaded machine.
        EXPECT_TRUE(spinUntil([&] { return phone->ended(); }, 120s));
        EXPECT_EQ(world.dispatchedFor("offender"), item.dispatched);
        if (item.reason) {
            const auto* revoked = phone->find("connection.revoked");
            ASSERT_NE(revoked, nullptr);
            EXPECT_EQ(payloadOf(revoked).at("reason").as_string(), *item.reason);
        } else {
            EXPECT_EQ(phone->find("connection.revoked"), nullptr);
        }
        // The count is taken once the connection has ended. Releasing the held requests lets their
        // handlers finish, and 50 ms is left for an answer that would wrongly reach the phone.
        const auto answered = phone->messages.size();
        world.release();
        spinFor(50ms);
        EXPECT_EQ(phone->messages.size(), answered) << "a closed peer gets no answers";
        EXPECT_TRUE(world.echo(*bystander, "still-there"));
        EXPECT_FALSE(bystander->ended());
    }
}

// The relay sees every frame the desktop sends. One sent back opens under the shared box key,
// and as the phone's it would be a request (a status message dispatched as a request type).
TEST(DesktopHostPeer, FramesOfTheDesktopSentBackAreRefused) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary frames" : "base64 text frames");
        World world;
        world.start();
        auto phone = world.pair("client-a", nullptr, binary);
        ASSERT_NE(phone, nullptr);
        // The relay's own record supplies the exact bytes the desktop sent. With binary frames
        // e2ee_ready is still text, so the status is the first binary; with text frames e2ee_ready
        // has index 0 and the status index 1.
        const RelayConnection* relayEnd =
            world.relay.peer("conn-" + std::to_string(world.nextConnection));
        // Many frames later, the first is still known as the desktop's.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(world.echo(*phone, "r" + std::to_string(i)));
        // Taken after the twenty echoes, so that the frame sent back must leave the count
        // unchanged for the check below to hold.
        const std::size_t dispatched = world.dispatchedFor("client-a");

        // The status frame: after e2ee_ready, the first the desktop sent.
        if (binary)
            phone->sendBinary(relayEnd->binaries.front());
        else
            phone->sendText(relayEnd->texts.at(1));
        EXPECT_TRUE(spinUntil([&] { return phone->ended(); }));
        EXPECT_EQ(world.dispatchedFor("client-a"), dispatched);
        EXPECT_EQ(phone->find("connection.revoked"), nullptr);
    }
}

// A revoked phone that kept the pairing code must not pair again with it.
TEST(DesktopHostPeer, RevokingADeviceRenewsThePairingOffer) {
    World world;
    world.start();
    // Token and link are copied before the revocation, since both are replaced by it and the old
    // values are needed for the comparison and the second attempt.
    const std::string keptToken = world.registry->pairingToken();
    const std::string keptLink = world.host->pairingUrl();
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);
    const auto devices = world.host->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(await(world.host->revokeDevice(devices[0].deviceId)));
    ASSERT_TRUE(spinUntil([&] { return phone->ended(); }));

    EXPECT_NE(world.host->pairingUrl(), keptLink);
    // The link and the registry must change together: a link that still carried the old token
    // would lead new phones into a refusal.
    EXPECT_EQ(marquell::VelmoraOffer::parse(world.host->pairingUrl()).pairingToken,
              world.registry->pairingToken());
    auto again = world.connect();
    ASSERT_TRUE(again->handshake(world.desktopPublic));
    auto hello = again->helloMessage("client-a");
    hello["pairingToken"] = keptToken;
    again->sendObject(hello);
    ASSERT_TRUE(spinUntil([&] { return again->ended(); }));
    const auto* refused = again->find("connection.revoked");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(payloadOf(refused).at("reason").as_string(), "pairing_offer_expired");
    // The refused hello must not bring the device back, so the list stays empty after the
    // revocation.
    EXPECT_TRUE(world.host->devices().empty());

    EXPECT_NE(world.pair("client-b"), nullptr) << "the new offer pairs";
}

// An upload begin, which holds the phone's queue until the world releases it.
void sendUploadBegin(TestPhone& phone) {
    json::object upload;
    upload["type"] = "file.upload.request";
    upload["requestId"] = "up";
    phone.sendSession(upload);
}

TEST(DesktopHostPeer, AQueueOfOneHundredTwentyEightFramesIsAllowed) {
    World world;
    world.start();
    auto phone = world.pair("client-a");
    sendUploadBegin(*phone);
    // The held upload counts towards the limit: 1 + 127 = 128 frames are allowed, while the case
    // with 128 echoes behind the upload makes 129 and closes.
    for (int i = 0; i < 127; ++i) {
        json::object echo;
        echo["type"] = "echo";
        echo["requestId"] = "q" + std::to_string(i);
        phone->sendSession(echo);
    }
    ASSERT_TRUE(spinUntil([&] { return world.held == 1; }));
    // Once the upload is held, the echoes may still be arriving. The pause gives them time to
    // queue up, so that a limit set too low would have closed the connection by now.
    spinFor(200ms);
    EXPECT_FALSE(phone->ended());
    EXPECT_EQ(world.dispatchedFor("client-a"), 1u) << "frames wait behind the upload begin";
    world.release();
    // q126 is the last of the 127 echoes, so its answer shows that the queue was worked through to
    // the end; with the upload that makes the 128 dispatched requests.
    ASSERT_NE(phone->waitFor("rpc_response", "q126"), nullptr);
    EXPECT_EQ(phone->find("rpc_response", "up"), nullptr) << "a pending upload gets no answer";
    EXPECT_EQ(world.dispatchedFor("client-a"), 128u);
}

// Large frames behind a held one wait in the network once a little is queued, rather than
// filling the queue: two hundred of them pass where 129 small ones end the connection.
TEST(DesktopHostPeer, LargeFramesBehindAHeldOneWaitInTheNetwork) {
    World world;
    world.start();
    auto phone = world.pair("client-a", nullptr, true);
    ASSERT_NE(phone, nullptr);
    sendUploadBegin(*phone);
    // Together these are about 20 MB. In number they exceed the 128 frames a queue may hold, so
    // they can survive only if the host leaves part of them unread.
    for (int i = 0; i < 200; ++i) {
        json::object echo;
        echo["type"] = "echo";
        echo["requestId"] = "big" + std::to_string(i);
        echo["padding"] = std::string(100'000, 'p');
        phone->sendSession(echo);
    }
    ASSERT_TRUE(waitFor([&] { return world.held == 1; }));
    // The desktop stops reading once a little is queued; without that pause the frames would
    // all be queued by now, and the 129th would have ended the connection.
    const std::optional<int> relayEnd = phone->relaySocket();
    ASSERT_TRUE(relayEnd.has_value());
    ASSERT_TRUE(farEndStopsReading(*relayEnd));
    EXPECT_FALSE(phone->ended());
    world.release();
    // The last frame's answer proves that reading resumed after the release. The upload and the
    // 200 echoes give 201 dispatched requests, so none was lost in the pause.
    ASSERT_NE(phone->waitFor("rpc_response", "big199", stepLimit), nullptr);
    EXPECT_FALSE(phone->ended());
    EXPECT_EQ(world.dispatchedFor("client-a"), 201u);
}

TEST(DesktopHostPeer, APhoneSocketIsClosedWithoutACloseCode) {
    // Three ways for a connection to end, by the phone's frame, by the host's denial and by the
    // relay. The id is handed over because the relay's message has to name the connection.
    struct Case {
        const char* name;
        std::function<void(World&, TestPhone&, const std::string& id)> end;
    };
    const std::vector<Case> cases = {
        {"a bad first frame",
         [](World&, TestPhone& p, const std::string&) { p.sendText(QStringLiteral("hello?")); }},
        {"a denial",
         [](World& w, TestPhone& p, const std::string&) {
             // A failed assertion inside a lambda leaves just the lambda. The test would go on and
             // fail later, while waiting for the close.
             ASSERT_TRUE(p.handshake(w.desktopPublic));
             auto hello = p.helloMessage("client-x");
             hello["pairingToken"] = 42;
             p.sendObject(hello);
         }},
        {"the relay's disconnected",
         [](World& w, TestPhone&, const std::string& id) {
             json::object gone;
             gone["type"] = "disconnected";
             gone["connectionId"] = id;
             w.relay.sendControl(gone);
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        TappedWorld tapped;
        auto& [tap, world] = tapped;
        auto phone = world.connect();
        ASSERT_NE(phone, nullptr);
        // nextConnection is the number of the latest connection, so the id must be read before
        // another phone connects.
        const std::string id = "conn-" + std::to_string(world.nextConnection);
        item.end(world, *phone, id);
        ASSERT_TRUE(spinUntil([&] { return tap.closes.contains(qs(id)); }));
        // A close code is the first two bytes of a WebSocket close frame's payload, so an empty
        // payload means none was sent. Comparing the whole list also checks that there was exactly
        // one close frame.
        EXPECT_EQ(tap.closes[qs(id)], std::vector<QByteArray>{QByteArray()});
    }
}

TEST(DesktopHostPeer, APhoneThatStopsReadingIsDroppedAndTheOthersGoOn) {
    TappedWorld tapped;
    auto& [tap, world] = tapped;
    auto stalled = world.pair("client-stalled", nullptr, true);
    ASSERT_NE(stalled, nullptr);
    // The id is taken before the second phone pairs, as that moves nextConnection on and the wrong
    // socket would be stalled.
    const QString stalledId = QStringLiteral("conn-%1").arg(world.nextConnection);
    auto reading = world.pair("client-reading", nullptr, true);
    ASSERT_NE(reading, nullptr);
    tap.stall(stalledId);
    // 8 MiB answers, 96 MiB in all: past the bound of unsent bytes and the kernel's buffers.
    for (int i = 0; i < 12; ++i) {
        json::object big;
        big["type"] = "big";
        big["requestId"] = "b" + std::to_string(i);
        // 8 << 20 is 8,388,608 bytes. The answers have to be allowed singly, so that it is their
        // sum that goes past the bound; one too large would be replaced by a short error and fill
        // nothing.
        big["size"] = 8 << 20;
        stalled->sendSession(big);
    }
    ASSERT_TRUE(spinUntil([&] { return world.closedClients.size() == 1; }, 20s))
        << "the stalled phone's connection is dropped";
    EXPECT_EQ(world.closedClients.front(), "client-stalled");
    // One peer is left, the reading phone, and the echo shows that the stalled one's unsent bytes
    // did not block it.
    EXPECT_EQ(world.host->peerCount(), 1u);
    EXPECT_TRUE(world.echo(*reading, "still-there"));
    EXPECT_FALSE(reading->ended());
}

TEST(DesktopHostPeer, SilentPhoneIsClosedAfterTheHelloTimeout) {
    auto options = World::fastOptions(0);
    // The pairing phone's hello must come within it, also on a loaded machine.
    options.helloTimeout = 2s;
    World world(options);
    world.start();
    // Paired first: once the later phones' time is up, the paired one's would be too.
    auto paired = world.pair("client-a");
    ASSERT_NE(paired, nullptr);
    // One phone sends nothing and the other stops after the handshake. Both must be closed, so the
    // handshake alone does not count as the hello the timer waits for.
    auto silent = world.connect();
    auto handshaken = world.connect();
    ASSERT_TRUE(handshaken->handshake(world.desktopPublic));
    EXPECT_TRUE(spinUntil([&] { return silent->ended() && handshaken->ended(); }, 30s));
    EXPECT_FALSE(paired->ended()) << "an accepted hello stops the timer";
}

TEST(DesktopHostPeer, RevocationCutsTheLiveConnectionsOfThatDeviceOnly) {
    World world;
    world.start();
    auto phoneA = world.pair("client-a");
    auto phoneB = world.pair("client-b");
    ASSERT_NE(phoneA, nullptr);
    ASSERT_NE(phoneB, nullptr);
    auto devices = world.host->devices();
    ASSERT_EQ(devices.size(), 2u);

    // A request waiting behind a held upload is not dispatched once the device is revoked.
    json::object upload;
    // The upload is held at the front of the queue, and the echo sent after it waits there
    // undispatched. That is the state in which the revocation must find the phone.
    upload["type"] = "file.upload.request";
    upload["requestId"] = "up";
    phoneA->sendSession(upload);
    ASSERT_TRUE(spinUntil([&] { return world.held == 1; }));
    json::object queued;
    queued["type"] = "echo";
    queued["requestId"] = "queued";
    phoneA->sendSession(queued);
    // A waiting request leaves no trace the test could wait for, so the echo is given 50 ms to
    // reach the host before the device is revoked.
    spinFor(50ms);

    // The test relies on devices() listing client-a, which paired first, at index 0; the phone
    // expected to end below is phoneA.
    EXPECT_TRUE(await(world.host->revokeDevice(devices[0].deviceId)));
    ASSERT_TRUE(spinUntil([&] { return phoneA->ended(); }));
    const auto* revoked = phoneA->find("connection.revoked");
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(payloadOf(revoked).at("reason").as_string(), "device_revoked");
    world.release();
    spinFor(100ms);
    // The one dispatched request is the upload. Releasing it would normally let the queued echo
    // follow, so a count of 2 would mean that the queue outlived the revocation.
    EXPECT_EQ(world.dispatchedFor("client-a"), 1u);

    EXPECT_FALSE(phoneB->ended());
    EXPECT_TRUE(world.echo(*phoneB, "b1"));
    devices = world.host->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].connected);
    // An unknown device id is answered with false and is not an error.
    EXPECT_FALSE(await(world.host->revokeDevice("no-such-device")));
}

} // namespace

// The program ends right after the host's close: a socket still in its closing handshake then
// would be cut short and left behind. A relay that never answers the close frames makes each
// socket wait out its close grace.
TEST(DesktopHostPeer, CloseEndsAfterEverySocketItReleasedHasEnded) {
    // The count of closing sockets is shared by the whole process, so leftovers of an earlier test
    // would spoil the checks for zero at the end.
    ASSERT_TRUE(testing_support::waitFor([] {
        return tolvane::host::RelaySocket::lingering() == 0;
    })) << "sockets of an earlier test are still closing";
    TappedWorld tapped;
    auto& [tap, world] = tapped;
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);
    const std::string id = "conn-" + std::to_string(world.nextConnection);
    tap.stall(qs(id));
    tap.stall(QString());
    await(world.host->close(), 10s);
    // Read at once, without waiting: the end of close() must itself mean that no socket is left,
    // not merely that closing has begun.
    EXPECT_EQ(tolvane::host::RelaySocket::lingering(), 0u);
    EXPECT_EQ(world.closedClients, std::vector<std::string>{"client-a"});
}

// Quitting while a phone's socket holds its reading paused behind a held upload, and that phone
// stopped reading what the desktop sends: the desktop drops the connection, and the host's close
// still ends, with nothing left behind.
TEST(DesktopHostPeer, CloseEndsAfterAPausedPhoneThatStoppedReadingWasDropped) {
    ASSERT_TRUE(testing_support::waitFor([] {
        return tolvane::host::RelaySocket::lingering() == 0;
    })) << "sockets of an earlier test are still closing";
    TappedWorld tapped;
    auto& [tap, world] = tapped;
    auto phone = world.pair("client-a", nullptr, true);
    ASSERT_NE(phone, nullptr);
    const QString id = QStringLiteral("conn-%1").arg(world.nextConnection);
    sendUploadBegin(*phone);
    for (int i = 0; i < 200; ++i) {
        json::object echo;
        echo["type"] = "echo";
        echo["requestId"] = "q" + std::to_string(i);
        echo["padding"] = std::string(100'000, 'p');
        phone->sendSession(echo);
    }
    ASSERT_TRUE(waitFor([&] { return world.held == 1; }));
    // This is the tap's socket towards the host, so the far end that stops reading is the host.
    // The pause must be in place before the phone is stalled, or the test would cover the stall
    // alone.
    const std::optional<int> hostEnd = tap.hostSocket(id);
    ASSERT_TRUE(hostEnd.has_value());
    ASSERT_TRUE(farEndStopsReading(*hostEnd)) << "the host's reading is paused";

    tap.stall(id);
    // 8 MiB events, 96 MiB in all: past the bound of unsent bytes and the kernel's buffers.
    json::object event;
    event["type"] = "agent_update";
    json::object payload;
    payload["blob"] = std::string(8 << 20, 'e');
    event["payload"] = std::move(payload);
    for (int i = 0; i < 12; ++i)
        world.events.emit(event);
    ASSERT_TRUE(waitFor([&] { return !world.closedClients.empty(); }))
        << "the phone that stopped reading is dropped";
    testing_support::awaitStep(world.host->close());
    EXPECT_EQ(tolvane::host::RelaySocket::lingering(), 0u);
    // The client is reported once, when it is dropped; the host's close must not report it a
    // second time.
    EXPECT_EQ(world.closedClients, std::vector<std::string>{"client-a"});
    // The held upload's handler ends before the world it reports to.
    world.release();
    EXPECT_TRUE(waitFor([&] { return world.held == 0; }));
}
