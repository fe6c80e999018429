/*
 * Checks the fake RPC client that other tests script: which answer a call gets, how calls are held
 * and released, how starting, answering and closing fail, and how pushed messages reach listeners.
 * Calls return futures that complete through the event loop, so a test can look at a pending call
 * before await() or spinUntil() lets it finish. The fake also records calls and responses, and the
 * tests read that record to check order, parameters and counts.
 */
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

using testing_support::await;
using testing_support::FakeAnswer;
using testing_support::FakeCodexRpc;
using testing_support::spinUntil;
using tolvane::codex::CodexRpcException;
namespace json = platform::json;
namespace codes = tolvane::codex::codes;

namespace {

json::object object(std::string_view text) {
    return platform::parseJsonObject(text);
}

// The code and flag a call failed with.
std::pair<std::string, bool> failureOf(platform::Future<json::object> future) {
    try {
        await(future);
    } catch (const CodexRpcException& failure) {
        return {failure.code(), failure.rejected()};
    }
    // Reached only when nothing was thrown. The empty code returned below matches none of the
    // expected pairs.
    ADD_FAILURE() << "the call succeeded";
    return {};
}

} // namespace

TEST(FakeCodexRpc, QueuedAnswersComeFirstThenTheScriptThenTheDefault) {
    FakeCodexRpc codex;
    // The handler runs for each call that reaches it and builds the answer from that call's own
    // parameters.
    codex.answer("thread/read", [](const std::optional<json::object>& params) {
        return FakeAnswer::result(
            object(R"({"echo":)" + platform::dumpJson(params->at("threadId")) + "}"));
    });
    // Queued answers are used up one per call in the order they were added, so the first two reads
    // get these and the third falls through to the handler.
    codex.enqueue("thread/read", FakeAnswer::timeout());
    codex.enqueue("thread/read", FakeAnswer::result(object(R"({"queued":true})")));

    auto first = platform::share(codex.call("thread/read", object(R"({"threadId":"t1"})")));
    // Answers come through the loop, as from a pipe.
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(failureOf(first), std::make_pair(std::string(codes::rpcTimeout), false));
    EXPECT_EQ(await(codex.call("thread/read", object("{}"))), object(R"({"queued":true})"));
    EXPECT_EQ(await(codex.call("thread/read", object(R"({"threadId":"t2"})"))),
              object(R"({"echo":"t2"})"));
    // Nothing is queued or scripted for this method, so the default answer applies. It counts as
    // rejected, unlike the timeout above.
    EXPECT_EQ(failureOf(platform::share(codex.call("model/list"))),
              std::make_pair(std::string(codes::methodUnavailable), true));

    ASSERT_EQ(codex.calls().size(), 4u);
    // The index counts only calls of this method: 2 is the third read, the one with t2.
    EXPECT_EQ(codex.calls("thread/read").at(2).params, object(R"({"threadId":"t2"})"));
    // A call made without parameters is recorded as having none, not as having an empty object.
    EXPECT_FALSE(codex.calls().at(3).params.has_value());
    // start() was never called here: the calls started the fake themselves, and four calls made
    // one start.
    EXPECT_EQ(codex.startCount(), 1);
}

TEST(FakeCodexRpc, HeldCallsWaitForTheTestAndFailAsDisconnectedOnClose) {
    FakeCodexRpc codex;
    codex.answer("turn/start", FakeAnswer::result(object(R"({"turn":{"id":"u1"}})")));
    // Holding takes precedence over the scripted answer, which is kept for a release that brings
    // no answer of its own.
    codex.hold("turn/start");
    auto first = platform::share(codex.call("turn/start"));
    auto second = platform::share(codex.call("turn/start"));
    auto third = platform::share(codex.call("turn/start"));
    ASSERT_EQ(codex.heldCount("turn/start"), 3u);
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(first.isDone());

    // Releases go to the oldest held call first. The answer given here replaces the scripted one
    // for this call alone.
    EXPECT_TRUE(codex.release("turn/start", FakeAnswer::rejected()));
    EXPECT_EQ(failureOf(first), std::make_pair(std::string(codes::requestRejected), true));
    // Without an answer the script decides, so the second call gets turn u1.
    EXPECT_TRUE(codex.release("turn/start"));
    EXPECT_EQ(await(second).at("turn").at("id"), "u1");
    EXPECT_FALSE(third.isDone());

    bool notificationsEnded = false;
    codex.notifications().listen([](const json::object&) {}, [&] { notificationsEnded = true; });
    await(codex.close());
    // A call still held at the close fails as disconnected, while one made afterwards fails as
    // closed.
    EXPECT_EQ(failureOf(third), std::make_pair(std::string(codes::disconnected), false));
    EXPECT_TRUE(spinUntil([&] { return notificationsEnded; }));
    EXPECT_EQ(failureOf(platform::share(codex.call("turn/start"))),
              std::make_pair(std::string(codes::closed), false));
    EXPECT_THROW(await(codex.respond(1, {})), CodexRpcException);
    EXPECT_EQ(codex.closeCount(), 1);
}

TEST(FakeCodexRpc, AFailedStartFailsTheCallAndTheNextCallStartsAgain) {
    FakeCodexRpc codex;
    codex.answer("initialize", FakeAnswer::result());
    // Applies to one start only, which is why the same call succeeds when it is repeated below.
    codex.failNextStart(FakeAnswer::error(codes::unavailable, false));
    EXPECT_EQ(failureOf(platform::share(codex.call("initialize"))),
              std::make_pair(std::string(codes::unavailable), false));
    EXPECT_FALSE(codex.isStarted());
    await(codex.call("initialize"));
    await(codex.start());
    // The failed start and the one that worked. The explicit start() adds none, as the fake was
    // already running.
    EXPECT_EQ(codex.startCount(), 2);

    codex.failNextRespond(FakeAnswer::disconnected());
    EXPECT_THROW(await(codex.respond(json::value(0), object(R"({"decision":"accept"})"))),
                 CodexRpcException);
    await(codex.respond(json::value("r-1"), object(R"({"decision":"decline"})")));
    // The response that failed is recorded as well, so r-1 is the second entry.
    ASSERT_EQ(codex.responses().size(), 2u);
    EXPECT_EQ(codex.responses().at(1).id, "r-1");
    // One sequence orders calls and answers together.
    EXPECT_LT(codex.calls().back().sequence, codex.responses().front().sequence);
}

TEST(FakeCodexRpc, PushedNotificationsAndRequestsReachListenersInOrder) {
    FakeCodexRpc codex;
    std::vector<std::string> seen;
    // Both listeners append to one list, which shows that the order holds across the two streams
    // and not just within each.
    codex.notifications().listen([&](const json::object& item) {
        seen.push_back(std::string(item.at("method").as_string()) +
                       platform::dumpJson(item.at("params")));
    });
    codex.requests().listen([&](const tolvane::codex::CodexServerRequest& request) {
        seen.push_back(request.method + platform::dumpJson(request.id));
    });
    codex.notify("turn/started", object(R"({"turnId":"u1"})"));
    // The id 0 is written right behind the method, which gives the trailing 0 in the expected
    // text.
    codex.request(json::value(0), "item/commandExecution/requestApproval");
    codex.notify("runtime/disconnected");
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{R"(turn/started{"turnId":"u1"})",
                                              "item/commandExecution/requestApproval0",
                                              "runtime/disconnected{}"}));
}
