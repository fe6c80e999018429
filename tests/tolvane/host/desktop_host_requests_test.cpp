/*
 * Checks what a paired phone gets back from the desktop host: answers, error codes, size and load
 * limits, broadcast events and upload frames. Requests go out in session envelopes, reach the
 * world's handlers and return as rpc_response or rpc_error matched by request id, while events
 * emitted by the world go to the phones that have said hello. A later echo or a last event serves
 * as a marker, so that something missing before it can be told from something late. An oversize or
 * failing message must cost just that message, which is why the tests go on using the same
 * connection.
 */
#include "host_test_world.h"

using namespace host_test;

namespace {

const json::object& payloadOf(const json::object* message) {
    return message->at("payload").as_object();
}

json::object request(const std::string& type, const std::string& id) {
    json::object message;
    message["type"] = type;
    message["requestId"] = id;
    return message;
}

// The session envelope of `message` padded with a `pad` member to exactly `bytes` bytes.
std::string envelopeOfSize(json::object message, std::size_t bytes) {
    // The pad is added empty so that its name and quotes are in the measured base. The size asked
    // for must not be below that base, or the unsigned subtraction wraps to a huge length. With a
    // base of 100, a target of 8,388,608 takes 8,388,508 characters.
    message["pad"] = "";
    json::object envelope;
    envelope["type"] = "session";
    envelope["message"] = message;
    const std::size_t base = platform::dumpJson(envelope).size();
    message["pad"] = std::string(bytes - base, 'p');
    // The envelope holds a copy of the message, so it has to be assigned again once the pad is
    // filled; otherwise the empty pad would be dumped.
    envelope["message"] = message;
    return platform::dumpJson(envelope);
}

TEST(DesktopHostRequests, AnswersAndErrors) {
    World world;
    world.start();
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);

    phone->sendSession(request("fail_runtime", "e1"));
    phone->sendSession(request("fail_plain", "e2"));
    auto anonymous = request("echo", "");
    anonymous.erase("requestId");
    phone->sendSession(anonymous);
    auto nullId = request("echo", "");
    // A null id is treated like a missing one: the request is dispatched and gets no answer.
    nullId["requestId"] = nullptr;
    phone->sendSession(nullId);
    ASSERT_NE(phone->waitFor("rpc_error", "e1"), nullptr);
    ASSERT_NE(phone->waitFor("rpc_error", "e2"), nullptr);
    // This failure brings its own code to the phone, while the plain one is reported under the
    // general code remote_operation_failed.
    EXPECT_EQ(platform::dumpJson(payloadOf(phone->find("rpc_error", "e1"))),
              R"({"requestId":"e1","code":"agent_not_found"})");
    EXPECT_EQ(payloadOf(phone->find("rpc_error", "e2")).at("code").as_string(),
              "remote_operation_failed");
    ASSERT_TRUE(world.echo(*phone, "after"));
    // Five dispatched requests are the two failures, the two echoes without an id and "after".
    // Three of them carry an id, which gives the three answers counted below.
    EXPECT_EQ(world.dispatchedFor("client-a"), 5u);
    std::size_t answers = 0;
    for (const auto& message : phone->messages) {
        const auto type = message.at("type").as_string();
        answers += type == "rpc_response" || type == "rpc_error";
    }
    EXPECT_EQ(answers, 3u) << "requests without an id get no answer";

    // A request id reused after its first request answered is fine.
    ASSERT_TRUE(world.echo(*phone, "after"));

    // Answers go out as requests complete, not in arrival order.
    phone->sendSession(request("hold", "slow"));
    ASSERT_TRUE(world.echo(*phone, "fast"));
    // The held request came first and is still open while the later echo is already answered, so a
    // slow request does not block those behind it.
    EXPECT_EQ(phone->find("rpc_response", "slow"), nullptr);
    world.release();
    EXPECT_NE(phone->waitFor("rpc_response", "slow"), nullptr);
}

TEST(DesktopHostRequests, SizeLimitsAnswerWithoutClosing) {
    World world;
    world.start();
    auto phone = world.pair("client-a", nullptr, true);
    ASSERT_NE(phone, nullptr);

    // 8,388,608 is 8 MiB, the largest ordinary envelope, measured before sealing. One byte more is
    // refused, with the error sent under the request's own id.
    phone->sendSealed(envelopeOfSize(request("echo", "exact"), 8'388'608));
    phone->sendSealed(envelopeOfSize(request("echo", "over"), 8'388'609));
    auto silent = request("echo", "");
    // Without an id there is nothing to address the error to, so this one is dropped silently; the
    // requests after it show that the connection survives.
    silent.erase("requestId");
    phone->sendSealed(envelopeOfSize(silent, 8'388'609));
    ASSERT_NE(phone->waitFor("rpc_response", "exact", 20s), nullptr);
    const auto* over = phone->waitFor("rpc_error", "over", 20s);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(payloadOf(over).at("code").as_string(), "request_too_large");

    // The image provider's request has the larger limit, unless its query is too long for it.
    auto images = request("fetch_recent_provider_sessions_request", "img");
    json::array providers;
    providers.emplace_back("pelvaro-images");
    images["providers"] = providers;
    images["query"] = "{}";
    // 25,231,360 is 24 MiB plus 64 KiB. Sealing adds 40 bytes, which gives 25,231,400, the size
    // above which a binary frame ends the connection.
    phone->sendSealed(envelopeOfSize(images, 25'231'360));
    ASSERT_NE(phone->waitFor("rpc_response", "img", 30s), nullptr);
    images["requestId"] = "img-long";
    images["query"] = std::string(25'165'825, 'q');
    // The query is one byte over 24 MiB. The 200 bytes leave room for the other members and keep
    // the envelope at 25,166,025, below the larger limit, so the query's length is the reason for
    // the refusal.
    phone->sendSealed(envelopeOfSize(images, 25'165'825 + 200));
    const auto* refused = phone->waitFor("rpc_error", "img-long", 30s);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(payloadOf(refused).at("code").as_string(), "request_too_large");

    // Busy: about 64 MB of held requests in flight, then one more that does not fit.
    for (int i = 0; i < 8; ++i)
        phone->sendSealed(envelopeOfSize(request("hold", "h" + std::to_string(i)), 8'000'000));
    // The eight requests must be in flight together before the next one is sent, since their sizes
    // count only while they are open.
    ASSERT_TRUE(spinUntil([&] { return world.held == 8; }, 30s));
    // Eight times 8,000,000 is 64,000,000 bytes, which fits; another 3,200,000 makes 67,200,000,
    // which does not. At that size the request is well within its own limit, so the code is
    // request_busy and not request_too_large.
    phone->sendSealed(envelopeOfSize(request("echo", "busy"), 3'200'000));
    const auto* busy = phone->waitFor("rpc_error", "busy", 20s);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(payloadOf(busy).at("code").as_string(), "request_busy");
    world.release();
    ASSERT_NE(phone->waitFor("rpc_response", "h7", 20s), nullptr);
    EXPECT_TRUE(world.echo(*phone, "fine"));
    EXPECT_FALSE(phone->ended());
}

TEST(DesktopHostRequests, TooLargeAnswersAndEventsKeepTheConnection) {
    World world;
    world.start();
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);

    auto big = request("big", "big");
    // The content alone is 24 MiB, so the answer around it goes over the limit. The phone gets an
    // error under the same id and does not wait in vain.
    big["size"] = 25'165'824;
    phone->sendSession(big);
    const auto* error = phone->waitFor("rpc_error", "big", 30s);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(payloadOf(error).at("code").as_string(), "response_too_large");
    EXPECT_TRUE(world.echo(*phone, "after-big"));

    json::object huge;
    huge["type"] = "agent_update";
    json::object payload;
    payload["blob"] = std::string(25'165'824, 'e');
    huge["payload"] = payload;
    world.events.emit(huge);
    // Attention events are copied for each phone before they are sent, after the transformer's
    // own copy: the last copy is what is measured and named in the warning.
    world.transformer = [](const json::object& event, const std::string&) { return event; };
    huge["type"] = "agent_attention_required";
    world.events.emit(huge);
    // Emitted last and with the type of the first large event, so its arrival shows that the
    // earlier ones have been dealt with, and its empty payload tells it from the one with the
    // blob.
    json::object small;
    small["type"] = "agent_update";
    small["payload"] = json::object();
    world.events.emit(small);
    ASSERT_NE(phone->waitFor("agent_update", {}, 30s), nullptr);
    EXPECT_TRUE(phone->find("agent_update")->at("payload").as_object().empty())
        << "the oversize event was dropped";
    EXPECT_EQ(phone->find("agent_attention_required"), nullptr);
    EXPECT_FALSE(phone->ended());
}

TEST(DesktopHostRequests, BroadcastTransformsAttentionAndFiltersReplacements) {
    World world;
    world.start();
    auto phoneA = world.pair("client-a");
    auto phoneB = world.pair("client-b");
    auto unauthenticated = world.connect();
    ASSERT_TRUE(unauthenticated->handshake(world.desktopPublic));
    // One phone's transform succeeds and the other's throws, so a single event shows both outcomes
    // and that a failure for one phone does not affect the other.
    world.transformer = [](const json::object& event, const std::string& clientId) {
        if (clientId == "client-b")
            throw std::runtime_error("transform broke");
        json::object copy = event;
        copy["payload"].as_object()["shouldNotify"] = true;
        return copy;
    };

    auto subscribe = request("agent.timeline.set_subscription.request", "sub");
    json::array ids;
    ids.emplace_back("agent-1");
    subscribe["agentIds"] = ids;
    phoneA->sendSession(subscribe);
    // The subscription has to be answered before events are emitted, or the replacement could be
    // filtered out for this phone as well.
    ASSERT_NE(phoneA->waitFor("rpc_response", "sub"), nullptr);

    json::object attention;
    attention["type"] = "agent_attention_required";
    json::object payload;
    payload["agentId"] = "agent-1";
    // The event starts with false, so a true at client-a can come only from its transform, and
    // client-b must still receive the event with false.
    payload["shouldNotify"] = false;
    attention["payload"] = payload;
    world.events.emit(attention);
    json::object replacement;
    replacement["type"] = "agent.timeline.replacement";
    replacement["payload"] = payload;
    world.events.emit(replacement);
    json::object done;
    // The closing marker goes to both phones after the other two events. Once it has arrived, a
    // replacement missing at client-b was filtered and is not just late.
    done["type"] = "done";
    done["payload"] = json::object();
    world.events.emit(done);

    ASSERT_NE(phoneA->waitFor("done"), nullptr);
    ASSERT_NE(phoneB->waitFor("done"), nullptr);
    EXPECT_EQ(payloadOf(phoneA->find("agent_attention_required")).at("shouldNotify"), true);
    EXPECT_EQ(payloadOf(phoneB->find("agent_attention_required")).at("shouldNotify"), false)
        << "a failed transform never notifies";
    EXPECT_NE(phoneA->find("agent.timeline.replacement"), nullptr);
    EXPECT_EQ(phoneB->find("agent.timeline.replacement"), nullptr) << "not subscribed";
    EXPECT_TRUE(unauthenticated->messages.empty()) << "no events before the hello";
}

TEST(DesktopHostRequests, UploadFramesGoToTheBinaryHandler) {
    World world;
    world.start();
    auto phone = world.pair("client-a");
    ASSERT_NE(phone, nullptr);
    // The frame is sealed directly, without a session envelope. The length is given as 8, the
    // leading 0x11 byte and the seven of "payload", and the reply's count of 8 shows that the
    // handler gets the leading byte too.
    phone->sendSealed(std::string("\x11payload", 8));
    const auto* reply = phone->waitFor("file.upload.response");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(payloadOf(reply).at("bytes"), 8);
    EXPECT_FALSE(phone->ended());
}

} // namespace
