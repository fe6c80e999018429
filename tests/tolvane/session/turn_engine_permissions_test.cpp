// Codex server requests and asynchronous questions as permission requests, and their answers.
#include "tests/tolvane/session/turn_engine_fixture.h"

using namespace session_testing;

namespace {

// Plays both sides of a permission request: request and asyncQuestion speak as Codex, answer and
// answerFailure as the phone. What lies between them is read back through pending and replyTo.
class TurnPermissions : public TurnEngineFixture {
protected:
    // Settles before returning, so the request is already on the agent's list, or already
    // declined, when the test looks.
    void request(int id, std::string method, std::string_view params) {
        m_codex->request(json::value(id), std::move(method), parsed(params));
        settle();
    }

    Map answer(std::string requestId, std::string_view response, std::string agentId = "a1") {
        Map message{{"agentId", std::move(agentId)},
                    {"requestId", std::move(requestId)},
                    {"response", parsed(response)}};
        return handle("agent_permission_response", std::move(message));
    }
    std::string answerFailure(std::string requestId, std::string_view response) {
        // An empty response text leaves the field out of the message altogether. The text is
        // parsed as any JSON value and not as an object, so that a bare string such as "allow" can
        // be sent too.
        Map message{{"agentId", "a1"}, {"requestId", std::move(requestId)}};
        if (!response.empty())
            message["response"] = platform::parseJson(response);
        return failure("agent_permission_response", std::move(message));
    }

    // The last answer Codex received for a request id.
    std::string replyTo(int id) {
        // A later reply overwrites an earlier one, so this cannot show that a request was answered
        // only once. Tests that need that check the size of the response log.
        std::string reply = "none";
        for (const auto& response : m_codex->responses())
            if (response.id == json::value(id))
                reply = platform::dumpJson(response.result);
        return reply;
    }

    // The array lives in the agent's record. Fetch it again after a step that may change the list
    // instead of holding on to the reference.
    const json::array& pending(const std::string& agentId = "a1") {
        return record(agentId).at("pendingPermissions").as_array();
    }

    // A completed agent message that asks questions.
    void asyncQuestion(std::string itemId, std::string_view questions) {
        // The item id is spliced into the JSON as it is, so it must not need escaping. An item
        // "q1" becomes the permission request "permission-q1".
        notify("item/completed", R"({"threadId":"thread-1","turnId":"t0","item":{"id":")" + itemId +
                                     R"(","type":"agentMessage","delivery":"async","questions":)" +
                                     std::string(questions) + "}}");
    }
};

TEST_F(TurnPermissions, ApprovalsBecomeRequestsAndTheirAnswersGoBackOnce) {
    // Uses 0 as the request id, which must not be mistaken for a missing id.
    request(0, "item/commandExecution/requestApproval",
            R"({"threadId":"thread-1","turnId":"t1","command":"ls"})");
    ASSERT_EQ(pending().size(), 1u);
    // Codex's parameters are passed on whole as the input. Each action carries the behaviour it
    // belongs to, and answers are checked against that pairing.
    EXPECT_EQ(platform::dumpJson(pending()[0]),
              R"({"id":"0","kind":"approval","name":"item/commandExecution/requestApproval",)"
              R"("input":{"threadId":"thread-1","turnId":"t1","command":"ls"},"actions":[)"
              R"({"id":"accept","label":"允许","behavior":"allow"},)"
              R"({"id":"acceptForSession","label":"本次会话允许","behavior":"allow"},)"
              R"({"id":"decline","label":"拒绝","behavior":"deny"}]})");
    const auto raised = eventsOf("agent_permission_request");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].at("request"), pending()[0]);
    EXPECT_EQ(attentionReasons(), std::vector<std::string>{"permission"});

    // Bad answers change nothing.
    EXPECT_EQ(answerFailure("9", R"({"behavior":"allow"})"), "permission_not_found");
    // Three malformed answers in turn: no response at all, an unknown behaviour, and a response
    // that is not an object.
    EXPECT_EQ(answerFailure("0", ""), "invalid_permission");
    EXPECT_EQ(answerFailure("0", R"({"behavior":"maybe"})"), "invalid_permission");
    EXPECT_EQ(answerFailure("0", R"("allow")"), "invalid_permission");
    // The action exists, but it belongs to "deny", so it cannot be combined with "allow".
    EXPECT_EQ(answerFailure("0", R"({"behavior":"allow","selectedActionId":"decline"})"),
              "invalid_permission_action");
    EXPECT_EQ(failure("agent_permission_response", parsed(R"({"agentId":"a1"})")),
              "invalid_request");
    // Makes the reply to Codex fail once. The request may only leave the list when the reply has
    // gone out; removed earlier, it could not be answered again and Codex would keep waiting.
    m_codex->failNextRespond(FakeAnswer::disconnected());
    EXPECT_EQ(answerFailure("0", R"({"behavior":"allow"})"), "codex_disconnected");
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_TRUE(eventsOf("agent_permission_resolved").empty());

    // Answered once; a second answer finds nothing to answer.
    m_codex->clearLogs();
    EXPECT_EQ(platform::dumpJson(answer("0", R"({"behavior":"allow"})")), R"({"accepted":true})");
    // The log was emptied just before the answer, so this counts the replies of that one answer.
    EXPECT_EQ(m_codex->responses().size(), 1u);
    EXPECT_EQ(replyTo(0), R"({"decision":"accept"})");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(eventsOf("agent_permission_resolved").size(), 1u);
    EXPECT_EQ(answerFailure("0", R"({"behavior":"allow"})"), "permission_not_found");
}

// A null action counts as none and gives the plain "accept". A denial wins over whatever action is
// selected, so acceptForSession together with "deny" still declines.
TEST_F(TurnPermissions, ApprovalDecisionsFollowTheAnswer) {
    struct Case {
        const char* response;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"behavior":"allow","selectedActionId":"acceptForSession"})",
         R"({"decision":"acceptForSession"})"},
        {R"({"behavior":"allow","selectedActionId":null})", R"({"decision":"accept"})"},
        {R"({"behavior":"deny","selectedActionId":"acceptForSession"})",
         R"({"decision":"decline"})"},
    };
    int id = 10;
    for (const auto& c : cases) {
        request(id, "item/fileChange/requestApproval", R"({"threadId":"thread-1"})");
        answer(std::to_string(id), c.response);
        EXPECT_EQ(replyTo(id), c.reply) << c.response;
        ++id;
    }
}

// The phone may key an answer by header or by id, and Codex gets it under the id. The header is
// looked up first, and the id is used when the header gives nothing usable.
TEST_F(TurnPermissions, UserInputAnswersAreKeyedByHeaderFirst) {
    request(1, "item/tool/requestUserInput",
            R"({"threadId":"thread-1","questions":[{"id":"q1","header":"Colour"},
                {"id":"q2","header":"Size"},{"id":"q3"},{"header":"no id"}]})");
    // Unlike an approval, the input holds only the questions, not the other parameters, and there
    // are no actions to choose from.
    EXPECT_EQ(
        platform::dumpJson(pending()[0]),
        R"({"id":"1","kind":"question","name":"item/tool/requestUserInput","input":{"questions":[)"
        R"({"id":"q1","header":"Colour"},{"id":"q2","header":"Size"},{"id":"q3"},)"
        R"({"header":"no id"}]},"actions":[]})");
    // Allowing a question needs an object of answers. Missing answers and an array are refused,
    // and the request stays open for the proper answer below.
    EXPECT_EQ(answerFailure("1", R"({"behavior":"allow"})"), "invalid_answers");
    EXPECT_EQ(answerFailure("1", R"({"behavior":"allow","updatedInput":{"answers":[]}})"),
              "invalid_answers");
    // "Colour" beats "q1", so q1 gets "red". "Size" is null, so q2 falls back to its id and gets
    // "large". The number for q3 is not text and is dropped, and a question without an id has no
    // key to be answered under.
    answer("1", R"({"behavior":"allow","updatedInput":{"answers":{
        "Colour":"red","q1":"blue","Size":null,"q2":"large","q3":7,"no id":"x"}}})");
    EXPECT_EQ(replyTo(1), R"({"answers":{"q1":{"answers":["red"]},"q2":{"answers":["large"]}}})");

    request(2, "item/tool/requestUserInput", R"({"threadId":"thread-1","questions":[{"id":"q"}]})");
    answer("2", R"({"behavior":"deny"})");
    EXPECT_EQ(replyTo(2), R"({"answers":{}})");
}

TEST_F(TurnPermissions, OnlyPlainFormsReachThePhone) {
    request(3, "mcpServer/elicitation/request",
            R"({"threadId":"thread-1","mode":"form","serverName":"files","message":"Go?",
                "requestedSchema":{"required":[]}})");
    ASSERT_EQ(pending().size(), 1u);
    // Refers to the entry inside the agent's list, so it must not be read once the answer below
    // has removed that entry.
    const Map& form = pending()[0].as_object();
    EXPECT_EQ(form.at("kind"), "tool");
    EXPECT_EQ(form.at("name"), "CodexMcpElicitation");
    EXPECT_EQ(form.at("title"), "MCP approval: files");
    EXPECT_EQ(form.at("description"), "Go?");
    EXPECT_EQ(form.at("actions").as_array().size(), 2u);
    // A form offers just two actions, and allowing for the session is not one of them. The refusal
    // leaves the form pending for the plain allow that follows.
    EXPECT_EQ(answerFailure("3", R"({"behavior":"allow","selectedActionId":"acceptForSession"})"),
              "invalid_permission_action");
    answer("3", R"({"behavior":"allow"})");
    EXPECT_EQ(replyTo(3), R"({"action":"accept","content":{},"_meta":null})");

    // The first form requires a field that a yes or no cannot fill in, and the second is not a
    // form at all. Both are declined without showing on the phone.
    const char* declined[] = {
        R"({"threadId":"thread-1","mode":"form","requestedSchema":{"required":["name"]}})",
        R"({"threadId":"thread-1","mode":"url"})",
    };
    int id = 4;
    for (const char* params : declined) {
        request(id, "mcpServer/elicitation/request", params);
        EXPECT_EQ(replyTo(id), R"({"action":"decline","content":null,"_meta":null})") << params;
        ++id;
    }
    // The id is 6 by now, after 4 and 5 in the loop. A tool call is answered as unsuccessful and
    // never becomes a permission request.
    request(id, "item/tool/call", R"({"threadId":"thread-1"})");
    EXPECT_EQ(replyTo(id), R"({"success":false,"contentItems":[]})");
    EXPECT_TRUE(pending().empty());
    // Only the first of the four requests in this test was raised.
    EXPECT_EQ(eventsOf("agent_permission_request").size(), 1u);
}

TEST_F(TurnPermissions, RequestsForThreadsNoAgentOwnsAreDeclinedAtOnce) {
    request(7, "item/commandExecution/requestApproval", R"({"threadId":"stranger"})");
    EXPECT_EQ(replyTo(7), R"({"decision":"decline"})");
    // This one carries no threadId at all, which is treated like a thread without an agent. The
    // refusal keeps the shape of its own method, an empty set of answers.
    request(8, "item/tool/requestUserInput", R"({"questions":[]})");
    EXPECT_EQ(replyTo(8), R"({"answers":{}})");
    EXPECT_TRUE(eventsOf("agent_permission_request").empty());
    EXPECT_TRUE(m_service->live().pendingServerRequests.empty());
}

TEST_F(TurnPermissions, CodexCanResolveARequestItself) {
    request(0, "item/commandExecution/requestApproval", R"({"threadId":"thread-1"})");
    // The id arrives as the number 0, while the list holds it as the text "0"; the two have to
    // match.
    notify("serverRequest/resolved", R"({"threadId":"thread-1","requestId":0})");
    EXPECT_TRUE(pending().empty());
    const auto resolved = eventsOf("agent_permission_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(platform::dumpJson(resolved[0]), R"({"agentId":"a1","requestId":"0"})");
    EXPECT_EQ(answerFailure("0", R"({"behavior":"allow"})"), "permission_not_found");
    // Codex settled the request itself, so sending it a reply as well would answer something that
    // is no longer open.
    EXPECT_TRUE(m_codex->responses().empty());
}

// Follows a question from a finished agent message to the new message that answers it. Codex is
// not waiting on a request here, so the answer travels as ordinary user text, and the service has
// to remember by itself what was settled.
TEST_F(TurnPermissions, AsynchronousQuestionsAreAnsweredAsAMessageAndNeverRaisedAgain) {
    // Ids and headers keep the position in the original list. The blank second title is skipped,
    // which leaves ids "0" and "2" with the headers "Question 1" and "Question 3". The option 3 is
    // not text and is dropped.
    asyncQuestion("q1", R"([{"title":"Which file?","options":["a.txt",3,"b.txt"]},
                            {"title":"  "},{"title":"Why?"}])");
    // The same item arrives again with fewer questions. The request raised first stays as it was,
    // with both of its questions, and no second one is added.
    asyncQuestion("q1", R"([{"title":"Which file?"}])");
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(platform::dumpJson(pending()[0]),
              R"({"id":"permission-q1","kind":"question","name":"request_user_input_async",)"
              R"("input":{"questions":[{"id":"0","header":"Question 1","question":"Which file?",)"
              R"("isOther":true,"options":[{"label":"a.txt"},{"label":"b.txt"}]},)"
              R"({"id":"2","header":"Question 3","question":"Why?","isOther":true,"options":[]}]},)"
              R"("title":"Question"})");
    EXPECT_TRUE(m_service->store().pendingAsyncQuestions().contains("a1:permission-q1"));
    EXPECT_EQ(attentionReasons(), std::vector<std::string>{"permission"});

    // Every question shown needs an answer that is not blank. First "Question 3" is missing, then
    // it holds only spaces; neither attempt may start a turn.
    EXPECT_EQ(
        answerFailure("permission-q1",
                      R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"a"}}})"),
        "invalid_answers");
    EXPECT_EQ(answerFailure("permission-q1", R"({"behavior":"allow","updatedInput":{"answers":{
                  "Question 1":"a","Question 3":"   "}}})"),
              "invalid_answers");
    EXPECT_EQ(m_codex->callCount("turn/start"), 0u);

    // The spaces around "a.txt" are trimmed before the answer goes into the message.
    answer("permission-q1", R"({"behavior":"allow","updatedInput":{"answers":{
        "Question 1":"  a.txt ","Question 3":"because"}}})");
    ASSERT_EQ(m_codex->callCount("turn/start"), 1u);
    // Takes a copy of the parameters, so the checks below do not depend on the fake's call log.
    const Map start = *m_codex->calls("turn/start")[0].params;
    EXPECT_EQ(
        platform::dumpJson(start.at("input")),
        R"([{"type":"text","text":"Answers to your questions:\n\nWhich file?\na.txt\n\nWhy?\nbecause"}])");
    // The message id is derived from the request id. Giving the same answer again therefore meets
    // the same receipt, which is what lets an uncertain send be settled later.
    EXPECT_EQ(start.at("clientUserMessageId"), "answer-permission-q1");
    EXPECT_EQ(m_service->store().receipts().find("a1:answer-permission-q1")->at("status"),
              "accepted");
    EXPECT_TRUE(pending().empty());
    // The question moves from the pending set to the resolved set. The resolved entry is what
    // keeps the repeated item below from raising it again.
    EXPECT_TRUE(m_service->store().resolvedQuestions().contains("a1:permission-q1"));
    EXPECT_FALSE(m_service->store().pendingAsyncQuestions().contains("a1:permission-q1"));

    asyncQuestion("q1", R"([{"title":"Which file?"}])");
    EXPECT_TRUE(pending().empty());

    // Also after a restart.
    m_events.reset();
    // The event log was dropped first because it was built on the service that is being replaced.
    // Closing is awaited before the next service is made, as that one must learn of the resolved
    // question from what this one has stored.
    await(m_service->close());
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_service = makeService();
    await(m_service->start());
    m_events = std::make_unique<EventLog>(*m_service);
    asyncQuestion("q1", R"([{"title":"Which file?"}])");
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(eventsOf("agent_permission_request").empty());
}

TEST_F(TurnPermissions, AnAnswerDuringATurnSteersIntoIt) {
    // With turn-1 active the answer has to join that turn. The expected turn id goes along with
    // the steer call, and the count of turn/start stays at the one made here.
    send(message("start", "m1"));
    m_codex->answer("turn/steer", FakeAnswer::result(parsed(R"({"turnId":"turn-1"})")));
    asyncQuestion("q2", R"([{"title":"Go on?"}])");
    answer("permission-q2",
           R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"yes"}}})");
    ASSERT_EQ(m_codex->callCount("turn/steer"), 1u);
    EXPECT_EQ(m_codex->calls("turn/steer")[0].params->at("expectedTurnId"), "turn-1");
    EXPECT_EQ(m_codex->callCount("turn/start"), 1u);

    // A denied question is settled without a message.
    asyncQuestion("q3", R"([{"title":"Again?"}])");
    // A denial sends Codex nothing, but the question is still remembered as resolved and so will
    // not come back.
    answer("permission-q3", R"({"behavior":"deny"})");
    EXPECT_EQ(m_codex->callCount("turn/steer"), 1u);
    EXPECT_TRUE(m_service->store().resolvedQuestions().contains("a1:permission-q3"));
}

TEST_F(TurnPermissions, AFailedAnswerMessageLeavesTheQuestionPending) {
    asyncQuestion("q4", R"([{"title":"Sure?"}])");
    // Queues a rejection for one call only. The second attempt falls through to the answer
    // scripted in SetUp and succeeds, although it uses the same derived message id.
    m_codex->enqueue("turn/start", FakeAnswer::rejected());
    EXPECT_EQ(
        answerFailure("permission-q4",
                      R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"y"}}})"),
        "codex_request_rejected");
    // The question is settled only after its message was accepted. Removing it before the send
    // would lose the user's chance to answer again.
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_TRUE(m_service->store().pendingAsyncQuestions().contains("a1:permission-q4"));
    answer("permission-q4",
           R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"y"}}})");
    EXPECT_TRUE(pending().empty());
}

// An answer whose send timed out is settled against the thread when the user allows again:
// taken, the question is resolved with that turn; not taken, the answer is sent anew.
TEST_F(TurnPermissions, AnAnswerLostInATimeOutCanBeGivenAgain) {
    struct Case {
        const char* itemId;
        bool taken;
    };
    // The case that was not taken comes first and starts a real turn, which is completed at the
    // end of its round.
    const Case cases[] = {{"q8", false}, {"q9", true}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.itemId);
        const std::string requestId = std::string("permission-") + entry.itemId;
        const std::string messageId = "answer-" + requestId;
        const std::string allow =
            R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"y"}}})";
        asyncQuestion(entry.itemId, R"([{"title":"Sure?"}])");
        // A time-out leaves open whether Codex has the message, so the receipt becomes "unknown",
        // where a rejection would be a definite no.
        m_codex->enqueue("turn/start", FakeAnswer::timeout());
        EXPECT_EQ(answerFailure(requestId, allow), "codex_rpc_timeout");
        EXPECT_EQ(m_service->store().receipts().find("a1:" + messageId)->at("status"), "unknown");

        // The thread as Codex reports it. An empty list of turns means that the answer never
        // arrived; in the other case turn-9 holds a user message whose clientId is the answer's
        // message id.
        Map thread{{"id", "thread-1"}, {"turns", json::array()}};
        if (entry.taken)
            thread["turns"] = json::parse(R"([{"id":"turn-9","items":[{"id":"u9",
                "type":"userMessage","clientId":")" +
                                          messageId + R"("}]}])");
        m_codex->answer("thread/read", FakeAnswer::result(Map{{"thread", thread}}));
        // Taken after the timed-out call, which is itself counted. From here on one more start is
        // expected for q8 and none for q9, where a second send would repeat the answer in the
        // thread.
        const std::size_t starts = m_codex->callCount("turn/start");
        EXPECT_EQ(answer(requestId, allow).at("accepted"), true);

        EXPECT_EQ(m_codex->callCount("turn/start"), starts + (entry.taken ? 0 : 1));
        const Map& receipt = *m_service->store().receipts().find("a1:" + messageId);
        EXPECT_EQ(receipt.at("status"), "accepted");
        if (entry.taken) {
            // The turn comes from the thread's history, because the timed-out call never returned
            // one.
            EXPECT_EQ(receipt.at("turnId"), "turn-9");
        }
        EXPECT_TRUE(pending().empty());
        EXPECT_TRUE(m_service->store().resolvedQuestions().contains("a1:" + requestId));
        // Ends the turn that the resent answer started. If it stayed active, the answer to q9
        // would steer into it and never meet the queued turn/start time-out.
        if (!entry.taken)
            notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":")" +
                                         std::string(receipt.at("turnId").as_string()) +
                                         R"(","status":"completed"}})");
    }
}

// The questions are the service's own: a lost Codex connection does not take them along.
TEST_F(TurnPermissions, ADisconnectKeepsTheAsynchronousQuestions) {
    // Puts one request of each origin on the list: the question from a message and an approval
    // that Codex is waiting on. The disconnect may remove only the approval, whose id means
    // nothing to a new connection.
    asyncQuestion("q5", R"([{"title":"Keep?"}])");
    request(0, "item/commandExecution/requestApproval", R"({"threadId":"thread-1"})");
    ASSERT_EQ(pending().size(), 2u);
    notify("runtime/disconnected", "{}");
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].at("id"), "permission-q5");
    EXPECT_EQ(answerFailure("0", R"({"behavior":"allow"})"), "permission_not_found");
    // Sent after the disconnect alone. No reconnecting notice was given, which would have refused
    // the send.
    answer("permission-q5",
           R"({"behavior":"allow","updatedInput":{"answers":{"Question 1":"y"}}})");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(m_codex->callCount("turn/start"), 1u);
}

TEST_F(TurnPermissions, HistoryRaisesOnlyQuestionsThatWerePending) {
    Map item = parsed(R"({"id":"q6","type":"agentMessage","delivery":"async",
                          "questions":[{"title":"Old?"}]})");
    // The last argument marks the item as coming from history. Such a question is raised only if
    // the store lists it as pending; otherwise loading an old thread would bring back questions
    // long dealt with.
    m_service->turns().receiveAsyncQuestion("a1", item, true);
    EXPECT_TRUE(pending().empty());
    // Stands in for a question that was still open when an earlier service stopped. The same call
    // now raises it.
    m_service->store().pendingAsyncQuestions().insert("a1:permission-q6");
    m_service->turns().receiveAsyncQuestion("a1", item, true);
    EXPECT_EQ(pending().size(), 1u);

    // The answer reached the thread while the service was away.
    m_service->store().receipts().insertOrAssign(
        "a1:answer-permission-q6",
        Map{{"status", "unknown"}, {"messageId", "answer-permission-q6"}});
    const Map answerMessage =
        parsed(R"({"id":"u1","type":"userMessage","clientId":"answer-permission-q6"})");
    // Takes the thread's items by id and the turn of each item by the same id. The clientId of u1
    // matches the unknown receipt, and u1 belongs to turn-8, so the receipt becomes accepted with
    // that turn. The map holds a pointer to the local message, which must outlive the call.
    m_service->turns().reconcileAsyncAnswerReceipts("a1", {{"u1", &answerMessage}},
                                                    {{"u1", "turn-8"}});
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(settledReceipt(*m_service->store().receipts().find("a1:answer-permission-q6")),
              R"({"status":"accepted","messageId":"answer-permission-q6","turnId":"turn-8"})");
    EXPECT_TRUE(m_service->store().resolvedQuestions().contains("a1:permission-q6"));
    // Settling from history announces the resolution just as an answer from the phone would, so
    // clients can take the question down.
    EXPECT_EQ(eventsOf("agent_permission_resolved").size(), 1u);

    // Another client driving the thread retires pending questions without resolving them.
    asyncQuestion("q7", R"([{"title":"New?"}])");
    // Retiring clears the question from the list and from the stored pending set, but records no
    // resolution, since nobody answered it here.
    m_service->turns().retireAsyncQuestions("a1");
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(m_service->store().pendingAsyncQuestions().contains("a1:permission-q7"));
    EXPECT_FALSE(m_service->store().resolvedQuestions().contains("a1:permission-q7"));
}

} // namespace
