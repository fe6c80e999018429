// Codex notifications as agent state and events.
#include "tests/tolvane/session/turn_engine_fixture.h"

using namespace session_testing;

namespace {

using TurnNotifications = TurnEngineFixture;

// Plays starts and ends in awkward orders on one thread. An end is acted on once per turn id, and
// a start for an id that has already ended is dropped, so the agent cannot be left running on a
// turn that is over.
TEST_F(TurnNotifications, TurnsEndOnceWhateverTheOrder) {
    notify("turn/started", R"({"threadId":"thread-1","turn":{"id":"t1"}})");
    EXPECT_EQ(record().at("status"), "running");
    EXPECT_EQ(platform::dumpJson(record().at("activeTurn")), R"({"turnId":"t1"})");
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t1","status":"completed"}})");
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t1","status":"completed"}})");
    // A late start of an ended turn changes nothing.
    notify("turn/started", R"({"threadId":"thread-1","turn":{"id":"t1"}})");
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_TRUE(record().at("activeTurn").is_null());

    // This turn was never seen starting, and its thread id sits in a nested thread object instead
    // of threadId. It must still count as an end for the same agent.
    notify("turn/completed",
           R"({"thread":{"id":"thread-1"},"turn":{"id":"t2","status":"interrupted"}})");
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t3","status":"failed"}})");
    EXPECT_EQ(record().at("status"), "error");
    // One reason per ended turn: t1 gives "finished" once although its end came twice, the
    // interrupted t2 also reads as "finished", and only the failed t3 gives "error".
    EXPECT_EQ(attentionReasons(), (std::vector<std::string>{"finished", "finished", "error"}));

    // The end of another turn than the active one is only remembered.
    notify("turn/started", R"({"threadId":"thread-1","turn":{"id":"t4"}})");
    // t4 is active while t5 ends, so the agent has to stay running. Going idle here would hide a
    // turn that is still at work.
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t5","status":"completed"}})");
    EXPECT_EQ(record().at("status"), "running");

    // A status that is not final: updatedAt moves, nothing is announced.
    m_events->clear();
    // The old stamp is planted by hand so that the check cannot fail by two updates falling into
    // the same millisecond.
    record()["updatedAt"] = "2000-01-01T00:00:00.000Z";
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t4","status":"inProgress"}})");
    EXPECT_NE(record().at("updatedAt"), "2000-01-01T00:00:00.000Z");
    EXPECT_TRUE(eventsOf("agent_update").empty());
    // Threads without an agent are ignored.
    notify("turn/started", R"({"threadId":"elsewhere","turn":{"id":"x"}})");
    EXPECT_TRUE(m_events->all().empty());
}

// Ended turns and sent attentions are both remembered per agent with a bound of 256. With 300
// ends, t0 to t299, the oldest 300 - 256 = 44 drop out, so t43 is the last one forgotten and t44
// the oldest one kept.
TEST_F(TurnNotifications, TheTurnMemoriesKeepTheNewest256) {
    for (int turn = 0; turn < 300; ++turn) {
        const std::string id = "t" + std::to_string(turn);
        // Goes to the fake directly because the notify helper settles for 20 ms after each call,
        // which would add about six seconds over 300 turns. One settle after the loop delivers
        // them together.
        m_codex->notify("turn/completed", parsed(R"({"threadId":"thread-1","turn":{"id":")" + id +
                                                 R"(","status":"completed"}})"));
    }
    settle();
    const auto& turns = m_service->live().terminalTurns.at("a1");
    EXPECT_EQ(turns.size(), 256u);
    EXPECT_FALSE(turns.contains("t43"));
    EXPECT_TRUE(turns.contains("t44"));
    EXPECT_TRUE(turns.contains("t299"));
    EXPECT_EQ(m_service->live().attentionSent.at("a1").size(), 256u);
}

// The error notifications carry no attempt number, so the attempt shown is a count of the retried
// errors: 1 after the first, 2 after the second. An item starting in the turn proves that it is
// alive again and takes the recovery away.
TEST_F(TurnNotifications, RetriedErrorsMakeAnAgentRecoveryUntilTheTurnSpeaksAgain) {
    notify("turn/started", R"({"threadId":"thread-1","turn":{"id":"t1"}})");
    notify("error", R"({"threadId":"thread-1","turnId":"t1","willRetry":true})");
    EXPECT_EQ(platform::dumpJson(lastProjection().at("providerRecovery")),
              R"({"state":"reconnecting","attempt":1,"turnId":"t1"})");
    // Recovery of a single turn blocks sending with the same error code as a lost connection does.
    EXPECT_EQ(failure("send_agent_message_request", message("x")), "codex_reconnecting");
    notify("error", R"({"threadId":"thread-1","turnId":"t1","willRetry":true})");
    EXPECT_EQ(lastProjection().at("providerRecovery").at("attempt"), 2);
    notify("item/started",
           R"({"threadId":"thread-1","turnId":"t1","item":{"id":"i1","type":"agentMessage"}})");
    EXPECT_FALSE(lastProjection().contains("providerRecovery"));

    // An error without retry ends the recovery of its turn.
    notify("error", R"({"threadId":"thread-1","turnId":"t1","willRetry":true})");
    notify("error", R"({"threadId":"thread-1","turnId":"t1","willRetry":false})");
    EXPECT_FALSE(lastProjection().contains("providerRecovery"));
}

// The first delta for an unknown item id creates the item, with its type taken from the
// notification's method, and later deltas append to it. Both reasoning methods feed the same first
// summary entry, so "think" and "ing" join into "thinking".
TEST_F(TurnNotifications, LiveItemsGrowFromDeltas) {
    notify("item/reasoning/summaryTextDelta",
           R"({"threadId":"thread-1","turnId":"t1","itemId":"r","delta":"think"})");
    notify("item/reasoning/textDelta",
           R"({"threadId":"thread-1","turnId":"t1","itemId":"r","delta":"ing"})");
    notify("item/agentMessage/delta", R"({"threadId":"thread-1","itemId":"m","delta":"Hel"})");
    notify("item/agentMessage/delta", R"({"threadId":"thread-1","itemId":"m","delta":"lo"})");
    notify("item/commandExecution/outputDelta",
           R"({"threadId":"thread-1","turnId":"t1","itemId":"c","delta":"out"})");
    notify("item/agentMessage/delta", R"({"threadId":"thread-1","itemId":"bad","delta":5})");
    // The reference is read again after later notifications, so the agent's map of live items has
    // to stay in place while items in it change.
    const auto& items = m_service->live().liveItems.at("a1");
    EXPECT_EQ(platform::dumpJson(items.at("r")),
              R"({"id":"r","type":"reasoning","summary":["thinking"]})");
    EXPECT_EQ(platform::dumpJson(items.at("m")),
              R"({"id":"m","type":"agentMessage","text":"Hello"})");
    EXPECT_EQ(platform::dumpJson(items.at("c")),
              R"({"id":"c","type":"commandExecution","aggregatedOutput":"out"})");
    // A delta that is not a string must not leave an empty item behind.
    EXPECT_FALSE(items.contains("bad"));
    // Item turns are keyed by agent id and item id. The message deltas carried no turnId, which is
    // recorded as the text "null" and not as a missing entry.
    EXPECT_EQ(m_service->live().itemTurns.at("a1:m"), "null");
    EXPECT_EQ(m_service->live().itemTurns.at("a1:r"), "t1");

    // A completed item replaces what the deltas had built: the text becomes "Hello!", not
    // "HelloHello!". Its key is also noted as completed.
    notify(
        "item/completed",
        R"({"threadId":"thread-1","turnId":"t1","item":{"id":"m","type":"agentMessage","text":"Hello!"}})");
    EXPECT_TRUE(m_service->live().completedLiveKeys.contains("a1:m"));
    EXPECT_EQ(items.at("m").at("text"), "Hello!");
    // Counts from SetUp on, because the log has not been cleared in this test.
    EXPECT_EQ(eventsOf("agent_stream").size(), 7u);

    m_events->clear();
    // A plan has no item id of its own, so one is formed from the turn: "plan:" and "t1". It
    // reaches clients as an agent_update and not as a stream event.
    notify("turn/plan/updated", R"({"threadId":"thread-1","turnId":"t1","plan":[{"step":"a"}]})");
    EXPECT_EQ(platform::dumpJson(items.at("plan:t1")),
              R"({"id":"plan:t1","type":"plan","plan":[{"step":"a"}]})");
    EXPECT_EQ(eventsOf("agent_update").size(), 1u);
    EXPECT_TRUE(eventsOf("agent_stream").empty());
}

TEST_F(TurnNotifications, ThreadNamesTitleAgentsTheUserDidNotName) {
    notify("thread/name/updated", R"({"threadId":"thread-1","threadName":"Fix the build"})");
    EXPECT_EQ(record().at("title"), "Fix the build");
    EXPECT_EQ(record().at("titleSource"), "provider");

    // The log is emptied after the agent is added, so that the check for no events sees only what
    // the rename causes. A title whose source is "user" is kept, and the ignored name is not
    // announced either.
    addAgent("named", "thread-2", {{"title", "Mine"}, {"titleSource", "user"}});
    m_events->clear();
    notify("thread/name/updated", R"({"threadId":"thread-2","threadName":"Other"})");
    EXPECT_EQ(record("named").at("title"), "Mine");
    EXPECT_TRUE(m_events->all().empty());
}

// These notifications name no thread, so they apply to the connection and must show on a1 and a2
// alike.
TEST_F(TurnNotifications, TheConnectionStateShowsOnEveryAgent) {
    addAgent("a2", "thread-2");
    notify("runtime/reconnecting", "{}");
    EXPECT_EQ(platform::dumpJson(lastProjection("a2").at("providerRecovery")),
              R"({"state":"reconnecting"})");
    EXPECT_EQ(failure("send_agent_message_request", message("x")), "codex_reconnecting");
    // An attempt of 0 is left out of the projection, just like a missing one; 2 is shown.
    notify("runtime/reconnecting", R"({"attempt":0})");
    EXPECT_EQ(platform::dumpJson(lastProjection().at("providerRecovery")),
              R"({"state":"reconnecting"})");
    notify("runtime/reconnecting", R"({"attempt":2})");
    EXPECT_EQ(platform::dumpJson(lastProjection().at("providerRecovery")),
              R"({"state":"reconnecting","attempt":2})");
    // The failed state stands alone: the attempt from the notification before is not carried over.
    notify("runtime/reconnect_failed", "{}");
    EXPECT_EQ(platform::dumpJson(lastProjection().at("providerRecovery")), R"({"state":"failed"})");
    notify("runtime/reconnected", "{}");
    EXPECT_FALSE(lastProjection().contains("providerRecovery"));
    EXPECT_FALSE(lastProjection("a2").contains("providerRecovery"));
}

// Codex dying mid-turn: the agent ends in error, not busy, and the next send loads its thread
// into the new connection.
TEST_F(TurnNotifications, ACodexThatDiesMidTurnLeavesTheAgentReadyForTheNextMessage) {
    send(message("hello", "m1"));
    // The numeric request id 0 is a valid id and becomes the permission id "0" that the phone's
    // answer uses below.
    m_codex->request(json::value(0), "item/commandExecution/requestApproval",
                     parsed(R"({"threadId":"thread-1","turnId":"turn-1","command":"ls"})"));
    settle();
    ASSERT_EQ(record().at("pendingPermissions").as_array().size(), 1u);

    notify("runtime/disconnected", "{}");
    EXPECT_EQ(record().at("status"), "error");
    EXPECT_TRUE(record().at("activeTurn").is_null());
    EXPECT_TRUE(record().at("pendingPermissions").as_array().empty());
    // Forgetting which agents were resumed is what makes the next send call thread/resume again.
    // Without it the new connection would be asked to start a turn on a thread it has not loaded.
    EXPECT_TRUE(m_service->live().resumedAgents.empty());
    // The approval belonged to the lost connection, so it is taken off the list and announced as
    // resolved. A late answer from the phone then finds nothing.
    EXPECT_EQ(eventsOf("agent_permission_resolved").size(), 1u);
    EXPECT_EQ(
        failure("agent_permission_response",
                parsed(R"({"agentId":"a1","requestId":"0","response":{"behavior":"allow"}})")),
        "permission_not_found");

    notify("runtime/reconnecting", R"({"attempt":1})");
    // The same message id is refused here and accepted after the reconnect, so a refusal must not
    // use the id up.
    EXPECT_EQ(failure("send_agent_message_request", message("again", "m2")), "codex_reconnecting");
    notify("runtime/reconnected", "{}");
    // The fake numbers turns by the turn/start calls it answers. Getting "turn-2" shows that the
    // refused send never reached Codex.
    EXPECT_EQ(send(message("again", "m2")).at("turnId"), "turn-2");
    EXPECT_EQ(m_codex->callCount("thread/resume"), 2u);
    EXPECT_EQ(record().at("status"), "running");
}

TEST_F(TurnNotifications, ALostTurnCallLeavesTheReceiptUnknownAndTheAgentIdle) {
    // The turn/start answer is held back so that the connection can drop while the call is under
    // way. The send is therefore kept as a future and not awaited yet.
    m_codex->hold("turn/start");
    auto sending = platform::share(
        m_service->handle("send_agent_message_request", message("hello", "m1"), "phone-1"));
    // The disconnect must come after the call has gone out, otherwise the send would fail before
    // there was anything to lose.
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount() == 1; }));
    notify("runtime/disconnected", "{}");
    m_codex->release("turn/start", FakeAnswer::disconnected());
    EXPECT_THROW(await(sending), tolvane::codex::CodexRpcException);
    // Codex may or may not have taken the message, so the receipt says "unknown" and neither
    // accepted nor failed. The agent ends idle, not in error as above, because no turn had become
    // active.
    EXPECT_EQ(m_service->store().receipts().find("a1:m1")->at("status"), "unknown");
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_TRUE(record().at("activeTurn").is_null());
}

} // namespace
