/*
 * Drives the JSON-RPC client against a scripted fake Codex and checks the lines sent and the
 * values handed back. A test writes rules keyed by method, builds a client over them and awaits
 * its calls. A call on a client that was not started does the handshake first, so initialize takes
 * id 1 and the first call id 2. Lines that reached the fake are read back through received(),
 * while notifications and server requests come through streams. A finished call says nothing about
 * those streams, so the tests spin until the expected count is there.
 */
#include "tests/tolvane/codex/codex_rpc_fixture.h"

using namespace codex_rpc_testing;
using testing_support::await;
using testing_support::spinUntil;

namespace {

class CodexRpcMessages : public CodexRpcFixture {};

json::object parsed(std::string_view text) {
    return platform::parseJsonObject(text);
}

// A client whose writes, once `holding` is set, end only when `confirm` completes, as over a
// pipe that confirms a write late: the bytes themselves reach Codex at once.
class LateConfirmations : public ProcessCodexRpc {
public:
    using ProcessCodexRpc::ProcessCodexRpc;

    // Read once at the start of a write, so clearing it frees later writes but not one that is
    // already held.
    bool holding = false;
    platform::Completion<void> confirm;

protected:
    // The flag is copied before the first suspension, because the test may change it while the
    // bytes are still being written. The base class write runs to its end first, so the fake can
    // answer although this coroutine has not returned.
    QCoro::Task<> write(json::object message) override {
        const bool held = holding;
        auto writing = ProcessCodexRpc::write(std::move(message));
        co_await std::move(writing);
        if (held)
            co_await confirm.future();
    }
};

} // namespace

// The response proves the request was read: the call ends with it, its write unconfirmed.
TEST_F(CodexRpcMessages, ACallEndsWithItsResponseWhileItsWriteIsUnconfirmed) {
    auto& codex = keep(std::make_unique<LateConfirmations>(
        m_folder.path(), withScenario(fake::Scenario(), fastOptions())));
    // The handshake has to be over before holding is set, otherwise its own writes would wait for
    // the confirmation too.
    await(codex.start());
    codex.holding = true;
    const platform::Future<json::object> answer = platform::share(codex.call("model/list"));
    // Nothing has completed confirm at this point, so the answer can be done only if the call does
    // not wait for its write.
    EXPECT_TRUE(testing_support::waitFor([&] { return answer.isDone(); }));
    // Cleared before the held write is released, so that anything written afterwards goes through
    // without waiting on confirm.
    codex.holding = false;
    codex.confirm.complete();
    EXPECT_EQ(await(answer), json::object{});
}

// No start() is awaited here: the first call brings up the connection itself. Four lines result
// from two calls, since initialize and the initialized notification come first. The notification
// has no id and uses up no number, so the calls get 2 and 3. Params left out by the caller are
// sent as an empty object, not omitted.
TEST_F(CodexRpcMessages, HandshakeThenRequestsNumberedFromOneWithEmptyParams) {
    auto& codex = client(fake::Scenario());
    EXPECT_EQ(await(codex.call("model/list")), json::object{});
    await(codex.call("thread/list", parsed(R"({"limit":2})")));

    auto lines = received();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(platform::dumpJson(lines[0]),
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quilmar_vesk_v2",)"
              R"("version":"0.1.0"},"capabilities":{"experimentalApi":true}}})");
    EXPECT_EQ(platform::dumpJson(lines[1]), R"({"method":"initialized","params":{}})");
    EXPECT_EQ(platform::dumpJson(lines[2]), R"({"id":2,"method":"model/list","params":{}})");
    EXPECT_EQ(platform::dumpJson(lines[3]),
              R"({"id":3,"method":"thread/list","params":{"limit":2}})");
}

// Null, an array and a number all come back as {}, so callers can look up keys without checking
// the type first. A result that is an object passes through unchanged, nested values included.
TEST_F(CodexRpcMessages, ResultsThatAreNotObjectsGiveEmptyObjects) {
    auto& codex = client(fake::Scenario()
                             .on(fake::rule("a", {fake::result(nullptr)}))
                             .on(fake::rule("b", {fake::result(json::array{1, 2})}))
                             .on(fake::rule("c", {fake::result(7)}))
                             .on(fake::rule("d", {fake::result(parsed(R"({"x":[1.5]})"))})));
    EXPECT_EQ(await(codex.call("a")), json::object{});
    EXPECT_EQ(await(codex.call("b")), json::object{});
    EXPECT_EQ(await(codex.call("c")), json::object{});
    EXPECT_EQ(await(codex.call("d")), parsed(R"({"x":[1.5]})"));
}

// The numeric code is looked at before the text: m1 says "not logged in", yet -32601 makes it an
// unavailable method. Exhaustion is recognised by wording, in any letter case (m3) and also inside
// nested details (m5), whereas a bare code 24 (m6) is not enough. An error that is a plain string
// (m7) still ends as an ordinary rejection.
TEST_F(CodexRpcMessages, ErrorAnswersMapToRejectedCodes) {
    struct Case {
        const char* method;
        const char* error;
        const char* expected;
    };
    const Case cases[] = {
        {"m1", R"({"code":-32601,"message":"not logged in"})",
         "codex_method_unavailable (rejected)"},
        {"m2", R"({"code":401})", "codex_request_rejected (rejected)"}, // after the handshake
        {"m3", R"({"code":-32000,"message":"Too Many Open Files"})",
         "codex_resource_exhausted (rejected)"},
        {"m4", R"({"code":-1,"data":{"cause":{"message":"EMFILE"}}})",
         "codex_request_rejected (rejected)"}, // `data` is not searched
        {"m5", R"({"code":-1,"details":[{"text":"os error 24"}]})",
         "codex_resource_exhausted (rejected)"},
        {"m6", R"({"code":24})", "codex_request_rejected (rejected)"},
        {"m7", R"("unauthorized")", "codex_request_rejected (rejected)"},
    };
    // One rule per method lets a single connection serve every case, which is what gives the
    // closing isInitialized() check its meaning.
    fake::Scenario scenario;
    for (const auto& c : cases)
        scenario.on(fake::rule(c.method, {fake::error(platform::parseJson(c.error))}));
    auto& codex = client(scenario);
    for (const auto& c : cases)
        EXPECT_EQ(failureCode(codex.call(c.method)), c.expected) << c.method;
    EXPECT_TRUE(codex.isInitialized()) << "error answers leave the connection up";
}

// The wording "Not signed in" counts as an authentication failure here because it answers
// initialize. Another executable would meet the same refusal, so the search for one ends at the
// first.
TEST_F(CodexRpcMessages, AuthenticationFailureBeforeTheHandshakeStopsTheStart) {
    // A second copy on PATH, which a walk going on after the failure would start.
    EXPECT_NE(fake::installAs(path("empty")), QString());
    auto& codex = client(fake::Scenario().on(fake::rule(
        "initialize", {fake::error(parsed(R"({"code":-32000,"message":"Not signed in"})"))})));
    EXPECT_EQ(failureCode(codex.start()), "codex_auth_required (rejected)");
    EXPECT_EQ(starts(), 1);
}

// Whether a message is a request depends on its id: 0 and a text id make requests, while a null id
// makes a notification. Params that are missing or an array reach the listener as {}.
TEST_F(CodexRpcMessages, NotificationsAndServerRequestsReachTheirStreams) {
    auto& codex = client(fake::Scenario().on(
        fake::rule("go", {fake::notification("n/null", std::nullopt),
                          fake::message(parsed(R"({"method":"n/idnull","id":null,"params":[1]})")),
                          fake::serverRequest(0, "item/x/requestApproval", parsed(R"({"a":1})")),
                          fake::serverRequest("text-id", "other/request", json::array{}),
                          fake::result(json::object{})})));
    NotificationLog notifications(codex);
    std::vector<tolvane::codex::CodexServerRequest> requests;
    auto subscription = codex.requests().listen(
        [&](const tolvane::codex::CodexServerRequest& request) { requests.push_back(request); });
    await(codex.call("go"));
    // Both counts are asserted before indexing, since the items below are read by position.
    ASSERT_TRUE(
        spinUntil([&] { return requests.size() == 2 && notifications.items().size() == 2; }));
    EXPECT_EQ(platform::dumpJson(notifications.items()[0]), R"({"method":"n/null","params":{}})");
    EXPECT_EQ(platform::dumpJson(notifications.items()[1]), R"({"method":"n/idnull","params":{}})");
    EXPECT_EQ(platform::dumpJson(requests[0].id), "0");
    EXPECT_EQ(requests[0].method, "item/x/requestApproval");
    EXPECT_EQ(platform::dumpJson(requests[0].params), R"({"a":1})");
    EXPECT_EQ(platform::dumpJson(requests[1].id), R"("text-id")");
    EXPECT_EQ(requests[1].params, json::object{});

    // The id goes back in the type it came in, here as text, because the server matches the answer
    // by it.
    await(codex.respond(requests[1].id, parsed(R"({"decision":"accept"})")));
    // Four lines are initialize, initialized, go and this response.
    ASSERT_TRUE(spinUntil([&] { return received().size() == 4; }));
    EXPECT_EQ(platform::dumpJson(received().back()),
              R"({"id":"text-id","result":{"decision":"accept"}})");
    // The listener writes into a local vector, so it is ended while that vector still exists.
    subscription.cancel();
}

// The stray call has id 2. The text "1" and the number 999 belong to no waiting call, so those
// answers are dropped without ending the call or the connection. The held answers echo their
// params, so n shows which call each was matched to.
TEST_F(CodexRpcMessages, AnswersWithForeignIdsAreIgnoredAndOutOfOrderAnswersMatchById) {
    auto& codex = client(
        fake::Scenario()
            .on(fake::rule("stray", {fake::withId("1", fake::result(parsed(R"({"wrong":1})"))),
                                     fake::withId(999, fake::result(json::object{})),
                                     fake::result(parsed(R"({"right":1})"))}))
            .on(fake::holdRule("held", 3, true, {fake::resultParams()})));
    EXPECT_EQ(await(codex.call("stray")), parsed(R"({"right":1})"));
    // All three calls are in flight before the first await, which is what allows their answers to
    // cross.
    auto first = platform::share(codex.call("held", parsed(R"({"n":1})")));
    auto second = platform::share(codex.call("held", parsed(R"({"n":2})")));
    auto third = platform::share(codex.call("held", parsed(R"({"n":3})")));
    EXPECT_EQ(await(first), parsed(R"({"n":1})"));
    EXPECT_EQ(await(second), parsed(R"({"n":2})"));
    EXPECT_EQ(await(third), parsed(R"({"n":3})"));
}

// The call gives up after 1000 ms and its answer is due at 1500 ms. Waiting another 800 ms reaches
// about 1800 ms, so the answer arrives while nobody waits for it.
TEST_F(CodexRpcMessages, ATimedOutCallFailsAloneAndItsLateAnswerIsIgnored) {
    auto options = fastOptions();
    options.timeout = 1s;
    auto& codex = client(fake::Scenario().on(fake::rule(
                             "slow", {fake::after(1500ms, fake::result(parsed(R"({"late":1})")))})),
                         options);
    await(codex.start());
    auto slow = platform::share(codex.call("slow"));
    // The shared future is wrapped in a coroutine to give failureCode a task. It is passed as an
    // argument, not captured, so the coroutine frame holds its own copy.
    EXPECT_EQ(
        failureCode([](platform::Future<json::object> f) -> QCoro::Task<> { co_await f; }(slow)),
        "codex_rpc_timeout");
    testing_support::spinFor(800ms); // the late answer arrives meanwhile
    EXPECT_TRUE(codex.isInitialized());
    // An empty result shows that the late answer was not handed to the next call.
    EXPECT_EQ(await(codex.call("next")), json::object{});
}

// The three characters of the text take 2, 3 and 4 bytes in UTF-8, so one-byte pieces cut through
// all of them. Text must therefore be decoded from whole lines, not from the pieces as they are
// read. Blank lines are skipped and are not malformed frames.
TEST_F(CodexRpcMessages, LinesSplitMergedPaddedOrEndedWithCarriageReturnsAllArrive) {
    const char* shapings[] = {R"({"crlf":true,"splitBytes":7,"splitPauseMs":2})",
                              R"({"emptyLines":true})", R"({"splitBytes":1,"splitPauseMs":0})"};
    for (const char* shaping : shapings) {
        SCOPED_TRACE(shaping);
        auto& codex =
            client(fake::Scenario()
                       .output(parsed(shaping))
                       .on(fake::rule("go", {fake::notification("one"), fake::notification("two"),
                                             fake::result(parsed(R"({"text":"ü€𝄞"})"))})));
        NotificationLog notifications(codex);
        EXPECT_EQ(await(codex.call("go")), parsed(R"({"text":"ü€𝄞"})"));
        ASSERT_TRUE(spinUntil([&] { return notifications.items().size() == 2; }));
        EXPECT_EQ(notifications.methods(), (std::vector<std::string>{"one", "two"}));
        await(codex.close());
    }
}

// A line that is valid JSON but no object, such as 42, is treated like broken JSON: the stream can
// no longer be relied on, so the process is replaced.
TEST_F(CodexRpcMessages, MalformedFramesDropTheConnectionAndTheClientRecovers) {
    const char* frames[] = {"rawHex:7b226d6574686f64223a22c328227d0a", // bad UTF-8 inside a string
                            "raw:[1,2]\n", "raw:42\n", "raw:{not json}\n"};
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        std::string_view spec(frame);
        auto action =
            spec.starts_with("rawHex:") ? fake::rawHex(spec.substr(7)) : fake::raw(spec.substr(4));
        // The rule covers the first "bad" call only.
        auto& codex = client(fake::Scenario().on(fake::rule("bad", 1, {action})));
        NotificationLog notifications(codex);
        await(codex.start());
        auto firstPid = codex.processId();
        // The waiting call fails and is not sent again. The next call succeeds on a new process,
        // which the changed process id shows.
        EXPECT_EQ(failureCode(codex.call("bad")), "codex_disconnected");
        EXPECT_EQ(await(codex.call("after")), json::object{});
        EXPECT_NE(codex.processId(), firstPid);
        // Reconnecting is announced twice, first without params and then with the attempt number,
        // and listeners see the events in this order.
        EXPECT_EQ(notifications.runtime(),
                  (std::vector<std::string>{"runtime/disconnected", "runtime/reconnecting",
                                            R"(runtime/reconnecting {"attempt":1})",
                                            "runtime/reconnected"}));
        await(codex.close());
    }
}

// The fake sends 65536 bytes without a line feed, exactly the limit, and the client goes on
// waiting for the rest of the line. The single "x" makes it 65537 and the connection is dropped.
TEST_F(CodexRpcMessages, ReceiveBufferMayHoldTheLimitButNotOneByteMore) {
    auto options = fastOptions();
    options.maxMessageBytes = 64 * 1024;
    auto& codex = client(fake::Scenario()
                             .on(fake::rule("fill", {fake::oversize(64 * 1024)}))
                             .on(fake::rule("tip", {fake::raw("x")})),
                         options);
    NotificationLog notifications(codex);
    await(codex.start());
    auto fill = platform::share(codex.call("fill"));
    // Gives the bytes time to arrive, so that the checks below see a full buffer and not an unread
    // one.
    testing_support::spinFor(300ms);
    EXPECT_TRUE(codex.isInitialized()) << "a full buffer without a line feed is kept";
    EXPECT_FALSE(fill.isDone());
    auto tip = platform::share(codex.call("tip"));
    ASSERT_TRUE(spinUntil([&] { return fill.isDone() && tip.isDone(); }));
    EXPECT_TRUE(fill.failed());
    ASSERT_TRUE(spinUntil([&] { return notifications.runtime().size() >= 1; }));
    EXPECT_EQ(notifications.runtime().front(), "runtime/disconnected");
}

// The limit counts the whole line with its line feed. The frame around the text is 39 bytes, 40
// with the line feed, so 4056 characters give exactly 4096 and one more is refused. A refused
// message costs only its own call.
TEST_F(CodexRpcMessages, OutgoingMessageMayBeExactlyTheLimit) {
    auto options = fastOptions();
    options.maxMessageBytes = 4096;
    auto& codex = client(fake::Scenario(), options);
    // The overhead is computed for id 2, which holds because initialize took id 1. The later ids
    // still have one digit, so the sum stays right for them.
    await(codex.start());
    // {"id":2,"method":"m","params":{"p":"xxx…"}} plus its line feed
    const std::size_t overhead =
        std::string(R"({"id":2,"method":"m","params":{"p":""}})").size() + 1;
    json::object fits{{"p", std::string(4096 - overhead, 'x')}};
    EXPECT_EQ(await(codex.call("m", fits)), json::object{});
    json::object tooLarge{{"p", std::string(4096 - overhead + 1, 'x')}};
    EXPECT_EQ(failureCode(codex.call("m", tooLarge)), "codex_request_too_large (rejected)");
    EXPECT_TRUE(codex.isInitialized());
    EXPECT_EQ(await(codex.call("m")), json::object{});
}
