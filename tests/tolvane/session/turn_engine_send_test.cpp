// Sending messages as Codex turns over a scripted Codex.
#include "tests/tolvane/session/turn_engine_fixture.h"

#include "tolvane/codex/codex_rpc_exception.h"

#include <QFile>

#include <cerrno>

using namespace session_testing;
namespace codes = tolvane::codex::codes;

namespace {

using TurnSend = TurnEngineFixture;

// A first message travels the whole path here: thread/resume loads the thread, config/read
// supplies the workspace policy, and turn/start carries the text. The turn id in Codex's reply
// then becomes both the answer and the record's activeTurn. Requests are compared as dumped text,
// so the order of the keys is checked as well as their values.
TEST_F(TurnSend, StartsATurnOnAResumedThreadWithTheWorkspacePolicy) {
    const Map answer = send(message("hello", "m1"));
    EXPECT_EQ(platform::dumpJson(answer), R"({"accepted":true,"turnId":"turn-1"})");

    const std::string cwd = m_folder.path().toStdString();
    ASSERT_EQ(m_codex->callCount("thread/resume"), 1u);
    EXPECT_EQ(platform::dumpJson(*m_codex->calls("thread/resume")[0].params),
              R"({"threadId":"thread-1","cwd":")" + cwd +
                  R"(","approvalPolicy":"on-request","approvalsReviewer":"user",)"
                  R"("sandbox":"workspace-write"})");
    ASSERT_EQ(m_codex->callCount("turn/start"), 1u);
    // The same policy takes two shapes: thread/resume gets the short name "workspace-write", while
    // turn/start gets a sandboxPolicy object with every field spelled out. The agent's folder
    // comes first in writableRoots. "/extra" and the network access come from the config that was
    // read, as a send whose config read fails gets neither.
    EXPECT_EQ(platform::dumpJson(*m_codex->calls("turn/start")[0].params),
              R"({"threadId":"thread-1","input":[{"type":"text","text":"hello"}],)"
              R"("clientUserMessageId":"m1","approvalPolicy":"on-request",)"
              R"("approvalsReviewer":"user","sandboxPolicy":{"type":"workspaceWrite",)"
              R"("writableRoots":[")" +
                  cwd +
                  R"(","/extra"],"networkAccess":true,"excludeTmpdirEnvVar":false,)"
                  R"("excludeSlashTmp":false},"serviceTier":"default"})");

    const Map& agent = record();
    EXPECT_EQ(agent.at("status"), "running");
    EXPECT_EQ(platform::dumpJson(agent.at("activeTurn")), R"({"turnId":"turn-1"})");
    // The field is null until a message is accepted. Once set, it also marks the thread as used,
    // which decides whether a refused resume may replace it.
    EXPECT_TRUE(agent.at("lastUserMessageAt").is_string());
    // The tier feature was added on the way.
    EXPECT_NE(platform::dumpJson(agent.at("features")).find("service_tier"), std::string::npos);
    EXPECT_EQ(lastProjection().at("status"), "running");

    // Resumed once per connection, and the policy is cached.
    notify("turn/completed",
           R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}})");
    // The turn has to be completed before this send, since a plain message during an active turn
    // is refused with turn_already_active.
    send(message("again", "m2"));
    EXPECT_EQ(m_codex->callCount("thread/resume"), 1u);
    EXPECT_EQ(m_codex->callCount("config/read"), 1u);
    EXPECT_EQ(m_codex->callCount("turn/start"), 2u);
}

// Deduplication rests on a stored receipt keyed by agent id and message id, here "a1:m1". The
// client id is not part of the key, so the same message from phone-1 and phone-2 counts as one.
TEST_F(TurnSend, TheSameMessageIdStartsOneTurnAlsoAfterARestart) {
    // Two at once: the second waits in the lane and finds the first one's receipt.
    m_codex->hold("turn/start");
    auto first = platform::share(
        m_service->handle("send_agent_message_request", message("hello", "m1"), "phone-1"));
    auto second = platform::share(
        m_service->handle("send_agent_message_request", message("hello", "m1"), "phone-2"));
    // Waiting until one turn/start is held proves that the first send has reached Codex and has no
    // answer yet, while the second is already queued behind it. Without the hold the first could
    // finish early and the overlap would go untested.
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount() == 1; }));
    m_codex->unhold("turn/start");
    m_codex->release("turn/start");
    EXPECT_EQ(await(first).at("turnId"), "turn-1");
    EXPECT_EQ(await(second).at("turnId"), "turn-1");
    EXPECT_EQ(m_codex->callCount("turn/start"), 1u);
    // turn-1 is still active here, yet the repeat is answered with its id instead of
    // turn_already_active: the receipt is looked up before the active turn is checked.
    EXPECT_EQ(send(message("hello", "m1")).at("turnId"), "turn-1");

    // Without a message id, nothing is deduplicated.
    notify("turn/completed",
           R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}})");
    send(message("no id"));
    EXPECT_EQ(m_codex->callCount("turn/start"), 2u);

    m_events.reset();
    await(m_service->close());
    m_service = makeService();
    await(m_service->start());
    // The logs are cleared after start(), so calls made while the new service starts do not count.
    // The empty log below then shows that the repeated send was answered from the reloaded receipt
    // alone, without even a thread/resume.
    m_codex->clearLogs();
    EXPECT_EQ(send(message("hello", "m1")).at("turnId"), "turn-1");
    EXPECT_TRUE(m_codex->calls().empty());
    const Map* receipt = m_service->store().receipts().find("a1:m1");
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(settledReceipt(*receipt),
              R"({"status":"accepted","messageId":"m1","turnId":"turn-1"})");
}

// Each case breaks one rule and must give that rule's code. The cases share one agent and one
// service, so a case that left a receipt or a turn behind would show in the checks after the loop.
TEST_F(TurnSend, BadMessagesFailWithTheirCodesAndChangeNothing) {
    const std::string longId(201, 'x');
    struct Case {
        const char* name;
        Map message;
        const char* code;
    };
    // The lengths lie one past their limits: 1'048'577 characters of text against 1'048'576, and a
    // message id of 201 against 200. No attachment validator is set in this test, so even a
    // well-formed attachment ends in attachment_not_found.
    const Case cases[] = {
        {"no agent id", parsed(R"({"text":"x"})"), "invalid_request"},
        {"unknown agent", parsed(R"({"agentId":"nobody","text":"x"})"), "agent_not_found"},
        {"no text", parsed(R"({"agentId":"a1"})"), "invalid_message"},
        {"text not text", parsed(R"({"agentId":"a1","text":5})"), "invalid_message"},
        {"text too long", message(std::string(1'048'577, 'a')), "invalid_message"},
        {"message id too long", message("x", longId), "invalid_message_id"},
        {"blank text", message(" \n\t "), "empty_message"},
        {"attachments not a list", parsed(R"({"agentId":"a1","text":"x","attachments":{}})"),
         "remote_operation_failed"},
        {"attachments without a check",
         parsed(R"({"agentId":"a1","text":"x","attachments":[{"type":"uploaded_file","id":"u"}]})"),
         "attachment_not_found"},
        {"steer without a turn",
         parsed(R"({"agentId":"a1","text":"x","activeTurnBehavior":"steer"})"), "turn_not_active"},
        {"native read only", message("x", std::nullopt, "codex-local:t"),
         "native_session_read_only"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sendFailure(c.message), c.code) << c.name;
    }
    EXPECT_EQ(m_codex->callCount("turn/start"), 0u);
    EXPECT_TRUE(m_service->store().receipts().empty());
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_TRUE(record().at("lastUserMessageAt").is_null());

    // The limits themselves are accepted.
    EXPECT_EQ(send(message(std::string(1'048'576, 'a'), std::string(200, 'y'))).at("turnId"),
              "turn-1");
    // The message at the limits left turn-1 running. A message that does not ask to steer is
    // refused then, rather than queued or merged into the turn.
    EXPECT_EQ(sendFailure(message("x")), "turn_already_active");
}

TEST_F(TurnSend, ArchivedAgentsRefuseNewMessagesButKeepTheirAnswers) {
    send(message("hello", "m1"));
    record()["archivedAt"] = "2026-12-01T11:00:00.000Z";
    // The active turn is cleared by hand so that m2 can fail for one reason only, the archived
    // agent. The repeated m1 still gets turn-1, because its receipt is consulted before the
    // archive check.
    record()["activeTurn"] = nullptr;
    EXPECT_EQ(send(message("hello", "m1")).at("turnId"), "turn-1");
    EXPECT_EQ(sendFailure(message("hello", "m2")), "agent_archived");
}

// The validator turns the client's attachment entries into descriptors, and the engine turns the
// descriptors into Codex input items. An image descriptor becomes an image item, and one with text
// becomes a text item headed by its name.
TEST_F(TurnSend, AttachmentsBecomeInputItemsInTheirOrder) {
    // The validator is a coroutine and takes its parameters by value, so they live in its own
    // frame and stay valid across any suspension.
    m_service->setAttachmentValidator([](std::string clientId, std::string agentId,
                                         json::array attachments) -> QCoro::Task<json::array> {
        EXPECT_EQ(clientId, "phone-1");
        EXPECT_EQ(agentId, "a1");
        json::array descriptors;
        for (const auto& entry : attachments) {
            const std::string id(entry.at("id").as_string());
            if (id == "img")
                descriptors.push_back(
                    parsed(R"({"mime":"image/png","imageUrl":"data:image/png;base64,AAAA"})"));
            else if (id == "txt")
                descriptors.push_back(parsed(R"({"mimeType":"text/plain","text":"body"})"));
            else if (id == "named")
                descriptors.push_back(parsed(R"({"name":"a.md","text":"# A"})"));
            else if (id == "binary")
                descriptors.push_back(parsed(R"({"mime":"application/zip","name":"z"})"));
            else
                throw tolvane::session::RuntimeException("attachment_changed");
        }
        co_return descriptors;
    });
    auto withAttachments = [this](std::string text, std::string ids, std::string messageId) {
        Map request = message(std::move(text), std::move(messageId));
        json::array list;
        // Each letter stands for one attachment, in order: "ib" asks for "img" and then "binary".
        // A letter outside the four known ones, such as 'g', gives "gone", which makes the
        // validator throw.
        for (char id : ids) {
            const char* name = id == 'i'   ? "img"
                               : id == 't' ? "txt"
                               : id == 'n' ? "named"
                               : id == 'b' ? "binary"
                                           : "gone";
            list.push_back(Map{{"type", "uploaded_file"}, {"id", name}});
        }
        request["attachments"] = std::move(list);
        return request;
    };

    EXPECT_EQ(sendFailure(withAttachments("x", "g", "m0")), "attachment_changed");
    // One unusable descriptor refuses the whole message: the image is fine, but the zip has
    // neither text nor an image URL. Neither failure leaves a receipt, so the id m0 stays free for
    // another try.
    EXPECT_EQ(sendFailure(withAttachments("x", "ib", "m0")), "attachment_not_found");
    EXPECT_TRUE(m_service->store().receipts().empty());

    // Blank text is accepted when an attachment comes with it, and no text item is sent for it.
    // The same kind of text alone fails with empty_message.
    send(withAttachments("  ", "i", "m1"));
    EXPECT_EQ(platform::dumpJson(m_codex->calls("turn/start").back().params->at("input")),
              R"([{"type":"image","url":"data:image/png;base64,AAAA"}])");
    notify("turn/completed",
           R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}})");

    // The message's own text comes first, then the attachments in the order of the request. The
    // "txt" descriptor has no name, so its text is headed by the general label 附件; "named" is
    // headed by a.md.
    send(withAttachments("see", "tn", "m2"));
    EXPECT_EQ(platform::dumpJson(m_codex->calls("turn/start").back().params->at("input")),
              R"([{"type":"text","text":"see"},{"type":"text","text":"附件\nbody"},)"
              R"({"type":"text","text":"a.md\n# A"}])");
}

TEST_F(TurnSend, SteersTheActiveTurnWithOnlyItsOwnParameters) {
    send(message("start", "m1"));
    // answer() sets the standing reply for a method, while enqueue(), used in later tests, puts a
    // reply in front of it for a single call.
    m_codex->answer("turn/steer", FakeAnswer::result(parsed(R"({"turnId":"turn-1"})")));
    Map steer = message("more", "m2");
    steer["activeTurnBehavior"] = "steer";
    EXPECT_EQ(send(steer).at("turnId"), "turn-1");
    // A steer joins a turn that already has its policy, so no approval, sandbox or tier fields are
    // sent. expectedTurnId names the turn that the engine believes is active.
    EXPECT_EQ(platform::dumpJson(*m_codex->calls("turn/steer")[0].params),
              R"({"threadId":"thread-1","input":[{"type":"text","text":"more"}],)"
              R"("clientUserMessageId":"m2","expectedTurnId":"turn-1"})");

    // A steer answered with another turn is an outcome nobody can vouch for.
    m_codex->answer("turn/steer", FakeAnswer::result(parsed(R"({"turnId":"turn-7"})")));
    Map other = message("more", "m3");
    other["activeTurnBehavior"] = "steer";
    EXPECT_EQ(sendFailure(other), "command_result_unknown");
    // The receipt is kept as "unknown" instead of being dropped, because Codex did take the
    // message in some form and a fresh attempt under m3 could deliver it twice.
    EXPECT_EQ(m_service->store().receipts().find("a1:m3")->at("status"), "unknown");
}

// The mode decides the policy by itself, so the config is not read at all. The model goes into
// both requests, and thinkingOptionId reaches turn/start as "effort".
TEST_F(TurnSend, FullAccessAgentsRunWithoutSandboxOrApprovals) {
    record()["currentModeId"] = "full-access";
    record()["model"] = "gpt-x";
    record()["thinkingOptionId"] = "high";
    send(message("hello", "m1"));
    EXPECT_EQ(m_codex->callCount("config/read"), 0u);
    const Map resume = *m_codex->calls("thread/resume")[0].params;
    EXPECT_EQ(resume.at("approvalPolicy"), "never");
    EXPECT_EQ(resume.at("sandbox"), "danger-full-access");
    EXPECT_EQ(resume.at("model"), "gpt-x");
    const Map start = *m_codex->calls("turn/start")[0].params;
    EXPECT_EQ(start.at("approvalPolicy"), "never");
    EXPECT_EQ(platform::dumpJson(start.at("sandboxPolicy")), R"({"type":"dangerFullAccess"})");
    EXPECT_EQ(start.at("model"), "gpt-x");
    EXPECT_EQ(start.at("effort"), "high");
}

TEST_F(TurnSend, AThreadReplyPolicyAndAFailedConfigReadShapeThePolicy) {
    m_codex->answer("thread/resume", FakeAnswer::result(parsed(
                                         R"({"sandbox":{"type":"workspaceWrite",
                                             "writableRoots":["/r"],"excludeSlashTmp":true}})")));
    // A sandbox in the resume reply takes the place of the config. Its roots are used as given, so
    // "/r" stands alone without the agent's folder, and the two flags that the reply leaves out,
    // networkAccess and excludeTmpdirEnvVar, become false.
    send(message("hello", "m1"));
    EXPECT_EQ(m_codex->callCount("config/read"), 0u);
    EXPECT_EQ(platform::dumpJson(m_codex->calls("turn/start")[0].params->at("sandboxPolicy")),
              R"({"type":"workspaceWrite","writableRoots":["/r"],"networkAccess":false,)"
              R"("excludeTmpdirEnvVar":false,"excludeSlashTmp":true})");

    addAgent("a2", "thread-2");
    m_codex->answer("thread/resume", FakeAnswer::result());
    m_codex->answer("config/read", FakeAnswer::timeout());
    // A config read that times out does not fail the send. The policy falls back to the narrowest
    // workspace: the agent's folder as the one writable root and no network. Reusing m1 is fine
    // here, since a2 has receipts of its own.
    send(message("hello", "m1", "a2"));
    EXPECT_EQ(
        platform::dumpJson(m_codex->calls("turn/start")[1].params->at("sandboxPolicy")),
        R"({"type":"workspaceWrite","writableRoots":[")" + m_folder.path().toStdString() +
            R"("],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})");
}

// The two failures differ in what is known. A rejection proves that no turn began, so the receipt
// goes and the same id may be sent again. After a timeout the turn may be running, so the receipt
// stays as "unknown" and blocks a second start.
TEST_F(TurnSend, ARefusedTurnDropsTheReceiptAndALostOneIsNeverRepeated) {
    m_codex->enqueue("turn/start", FakeAnswer::rejected());
    EXPECT_EQ(sendFailure(message("hello", "m1")), std::string(codes::requestRejected));
    EXPECT_EQ(m_service->store().receipts().find("a1:m1"), nullptr);
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_EQ(send(message("hello", "m1")).at("turnId"), "turn-1");

    notify("turn/completed",
           R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}})");
    m_codex->enqueue("turn/start", FakeAnswer::timeout());
    EXPECT_EQ(sendFailure(message("again", "m2")), std::string(codes::rpcTimeout));
    EXPECT_EQ(m_service->store().receipts().find("a1:m2")->at("status"), "unknown");
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_TRUE(record().at("activeTurn").is_null());
    // Resending reads the thread instead of starting the turn a second time.
    const std::size_t turns = m_codex->callCount("turn/start");
    // The check asks just for some failure, not for a particular code. What matters is that
    // turn/start is not called again and that the receipt stays unsettled.
    EXPECT_NE(sendFailure(message("again", "m2")), "no failure");
    EXPECT_EQ(m_codex->callCount("turn/start"), turns);
    EXPECT_EQ(m_service->store().receipts().find("a1:m2")->at("status"), "unknown");
}

// When Codex runs out of descriptors, the engine reconnects and tries again, at most twice. A
// reconnect would disturb the turns of other agents on the same connection, so it is left out
// while one of them is running.
TEST_F(TurnSend, ExhaustedDescriptorsReconnectAndRetryOnlyWhenNothingElseIsInFlight) {
    m_codex->enqueue("turn/start", FakeAnswer::rejected(codes::resourceExhausted));
    EXPECT_EQ(send(message("hello", "m1")).at("turnId"), "turn-1");
    EXPECT_EQ(m_codex->reconnectCount(), 1);
    // The reconnect emptied the resumed set: the thread was loaded into the new connection.
    EXPECT_EQ(m_codex->callCount("thread/resume"), 2u);
    EXPECT_EQ(m_codex->callCount("turn/start"), 2u);
    EXPECT_EQ(record().at("status"), "running");

    // Another agent running: no reconnect, the refusal is the answer.
    addAgent("a2", "thread-2");
    m_codex->enqueue("turn/start", FakeAnswer::rejected(codes::resourceExhausted));
    // a1 still has its turn from above, so a2 gets the refusal at once and the reconnect count
    // stays at 1. As with any refusal, the receipt is dropped.
    EXPECT_EQ(sendFailure(message("hello", "m1", "a2")), std::string(codes::resourceExhausted));
    EXPECT_EQ(m_codex->reconnectCount(), 1);
    EXPECT_EQ(m_service->store().receipts().find("a2:m1"), nullptr);

    // Three refusals in a row: two retries, then the failure.
    notify("turn/completed",
           R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}})");
    for (int i = 0; i < 3; ++i)
        m_codex->enqueue("turn/start", FakeAnswer::rejected(codes::resourceExhausted));
    // With a1's turn over, retries are allowed again. The first refusal and the second each lead
    // to a reconnect, and the third is returned, which takes the count from 1 to 3 and uses up all
    // three queued answers.
    EXPECT_EQ(sendFailure(message("hello", "m3", "a2")), std::string(codes::resourceExhausted));
    EXPECT_EQ(m_codex->reconnectCount(), 3);

    // A failed reconnect ends the retries with the refusal.
    m_codex->enqueue("turn/start", FakeAnswer::rejected(codes::resourceExhausted));
    m_codex->failNextReconnect(FakeAnswer::error(codes::reconnectFailed, false));
    // The caller sees the original resourceExhausted and not reconnectFailed. The failed attempt
    // still counts, which brings the total to 4.
    EXPECT_EQ(sendFailure(message("hello", "m4", "a2")), std::string(codes::resourceExhausted));
    EXPECT_EQ(m_codex->reconnectCount(), 4);
}

TEST_F(TurnSend, AnAttachmentCheckOutOfDescriptorsIsRetriedLikeACodexRefusal) {
    int checks = 0;
    m_service->setAttachmentValidator(
        [&checks](std::string, std::string, json::array) -> QCoro::Task<json::array> {
            // The first check fails with EMFILE, the system's error for too many open files in the
            // process. The retry covers the whole send, so the validator runs a second time after
            // the reconnect.
            if (++checks == 1)
                throw platform::SystemError(EMFILE, "open");
            co_return json::array{Map{{"name", "n"}, {"text", "t"}}};
        });
    Map request = message("x", "m1");
    request["attachments"] = json::array{Map{{"type", "uploaded_file"}, {"id", "u"}}};
    send(request);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(m_codex->reconnectCount(), 1);
}

// The end of a turn can be reported by the reply, by a notification or by both, in either order.
// Whichever comes first settles the state, and the other must neither add a second attention nor
// bring the turn back.
TEST_F(TurnSend, AReplyThatAlreadyEndedTheTurnLeavesTheAgentIdleWithOneAttention) {
    m_codex->enqueue("turn/start",
                     FakeAnswer::result(parsed(R"({"turn":{"id":"t9","status":"completed"}})")));
    send(message("hello", "m1"));
    EXPECT_EQ(record().at("status"), "idle");
    EXPECT_TRUE(record().at("activeTurn").is_null());
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"t9","status":"completed"}})");
    EXPECT_EQ(attentionReasons(), std::vector<std::string>{"finished"});

    // Notifications before the reply: the same end state.
    m_codex->hold("turn/start");
    auto sending =
        platform::share(m_service->handle("send_agent_message_request", message("b", "m2"), "p"));
    // The request must be held before the notifications are sent; otherwise the reply could
    // overtake them and the test would cover the ordinary order.
    spinUntil([&] { return m_codex->heldCount() == 1; });
    notify("turn/started", R"({"threadId":"thread-1","turn":{"id":"turn-1"}})");
    notify("turn/completed", R"({"threadId":"thread-1","turn":{"id":"turn-1","status":"failed"}})");
    m_codex->release("turn/start");
    await(sending);
    // The late reply names turn-1 as started, but that turn has already failed. Taking the reply
    // at its word would leave the agent running with no further notification to end it.
    EXPECT_EQ(record().at("status"), "error");
    EXPECT_TRUE(record().at("activeTurn").is_null());
    EXPECT_EQ(attentionReasons(), (std::vector<std::string>{"finished", "error"}));
}

TEST_F(TurnSend, CancelInterruptsOnlyAnActiveTurn) {
    // Cancelling an idle agent is accepted and does nothing, so a client that cancels just as the
    // turn ends gets no error.
    EXPECT_EQ(platform::dumpJson(handle("cancel_agent_request", parsed(R"({"agentId":"a1"})"))),
              R"({"accepted":true})");
    EXPECT_EQ(m_codex->callCount("turn/interrupt"), 0u);
    send(message("hello", "m1"));
    m_codex->answer("turn/interrupt", FakeAnswer::result());
    handle("cancel_agent_request", parsed(R"({"agentId":"a1"})"));
    EXPECT_EQ(platform::dumpJson(*m_codex->calls("turn/interrupt")[0].params),
              R"({"threadId":"thread-1","turnId":"turn-1"})");
    // The state changes only with Codex's word on the turn's end.
    EXPECT_EQ(record().at("status"), "running");
}

} // namespace

// Codex forgets a thread that never had a turn when it restarts.
TEST_F(TurnSend, AThreadCodexRefusesToResumeIsReplacedOnlyWhenItNeverTookATurn) {
    m_codex->answer("thread/resume", FakeAnswer::rejected());
    m_codex->answer("thread/start", FakeAnswer::result(parsed(R"({"thread":{"id":"thread-new"},
                                                  "sandbox":{"type":"dangerFullAccess"}})")));
    // An extra key is planted in the persistence record to show that replacing the thread changes
    // the two ids and keeps the other entries.
    record()["persistence"].as_object()["source"] = "kept";
    EXPECT_EQ(platform::dumpJson(send(message("hello", "m1"))),
              R"({"accepted":true,"turnId":"turn-1"})");
    ASSERT_EQ(m_codex->callCount("thread/start"), 1u);
    const std::string cwd = m_folder.path().toStdString();
    EXPECT_EQ(platform::dumpJson(*m_codex->calls("thread/start")[0].params),
              R"({"cwd":")" + cwd +
                  R"(","approvalPolicy":"on-request","approvalsReviewer":"user",)"
                  R"("sandbox":"workspace-write","experimentalRawEvents":false})");
    EXPECT_EQ(platform::dumpJson(record().at("persistence")),
              R"({"nativeHandle":"thread-new","sessionId":"thread-new","source":"kept"})");
    EXPECT_EQ(m_codex->calls("turn/start")[0].params->at("threadId"), "thread-new");
    // The file is read while the service is still open, so the new id must be on disk by the time
    // the send is answered. If it were not, a restart would go back to the thread that Codex
    // refuses.
    QFile saved(m_folder.filePath(QStringLiteral("sessions.json")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains(R"("nativeHandle":"thread-new")"));

    // A thread that took a turn, or a fork's, keeps its history: the refusal is the answer.
    addAgent("used", "thread-used", {{"lastUserMessageAt", "2026-12-01T00:00:00.000Z"}});
    addAgent("fork", "thread-fork", {{"forkedFromAgentId", "a1"}});
    // The refusal set at the top still stands for thread/resume. A set lastUserMessageAt or
    // forkedFromAgentId is enough to rule out a replacement, which would cut the agent off from
    // its earlier conversation.
    EXPECT_EQ(sendFailure(message("hi", "m2", "used")), codes::requestRejected);
    EXPECT_EQ(sendFailure(message("hi", "m3", "fork")), codes::requestRejected);
    // Nor is a thread replaced when Codex could not answer at all.
    addAgent("later", "thread-later");
    m_codex->answer("thread/resume", FakeAnswer::timeout());
    EXPECT_EQ(sendFailure(message("hi", "m4", "later")), codes::rpcTimeout);
    // The one thread/start is a1's from above; none of the three later agents added another.
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
}
