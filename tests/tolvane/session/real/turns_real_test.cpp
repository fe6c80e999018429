// Messages, approvals and interrupts of the session service over the real Codex CLI, whose model
// is a loopback server.
#include "testing/session_fakes/agent_record.h"
#include "testing/test_main/await.h"
#include "tests/tolvane/session/event_log.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine.h"

#include <QFile>

#include <csignal>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using testing_support::threadStartParams;
using tolvane::session::SessionService;
namespace json = platform::json;
using Map = json::object;

namespace {

// Sends messages through the service to a real Codex whose model replies are queued on a loopback
// server, and follows each turn through the service's events, the agent's record and Codex's
// notifications. SetUp builds the one agent by hand: it starts a thread in Codex, stores a record
// that points to it and marks the agent as loaded. A test queues its replies, sends a message and
// then waits for events or a status, because a turn goes on after the request is answered. Tests
// that kill Codex also wait for the link and the service's recovery before they send again.
Map sendRequest(std::string text, std::string messageId) {
    return {{"agentId", "agent-1"}, {"text", std::move(text)}, {"messageId", std::move(messageId)}};
}

class TurnsRealTest : public real_session::RealSessionFixture {
protected:
    // Just the name that Codex runs under; the loopback server gives the replies.
    QString model() const override { return QStringLiteral("gpt-5.5"); }

    void SetUp() override {
        RealSessionFixture::SetUp();
        // Without a started service and main client, nothing below can run.
        if (HasFatalFailure())
            return;
        // Attached before the agent exists, so the log covers its turns from the first one on.
        m_events = std::make_unique<session_testing::EventLog>(*m_service);
        m_notifications = m_main->notifications().listen(
            [this](const Map& notification) { m_codexNotes.push_back(notification); });

        // Agent creation is not what these tests are about: the record is made over a thread
        // that Codex started, as creation makes it.
        const Map started =
            await(m_main->call("thread/start", threadStartParams(m_home->workspace())), 60s);
        m_thread = std::string(started.at("thread").at("id").as_string());
        // The record points at the thread by its id. Keeping the same id in m_thread lets a later
        // check tell whether the service moved the agent to another thread.
        Map record =
            testing_support::agentRecord("agent-1", m_thread, m_home->workspace().toStdString());
        m_service->store().agents().insertOrAssign("agent-1", std::move(record));
        // Creation leaves the new thread loaded (Codex cannot resume a thread before its first
        // turn) and its sandbox known.
        m_service->live().resumedAgents.insert("agent-1");
        // Codex may leave the sandbox out of its reply; then no policy is remembered for the
        // agent.
        if (const json::value* sandbox = started.if_contains("sandbox"))
            m_service->turns().rememberWorkspacePolicy("agent-1", *sandbox);
    }

    void TearDown() override {
        // A reply still held open is let go first, so the service does not close with a model
        // request pending. The event log is built over the service and so must go before it.
        m_server.finishSlow();
        m_events.reset();
        m_notifications.cancel();
        RealSessionFixture::TearDown();
    }

    // There is no null check: SetUp stores the record and none of these tests deletes the agent.
    // Waits call this anew each time, so they see the current record.
    const Map& agent() { return *m_service->store().agents().find("agent-1"); }

    // Gives copies, so a payload taken from the result stays valid while new events arrive.
    std::vector<Map> events(std::string_view type) const { return m_events->payloads(type); }

    // True for one finished turn or more. The tests do not clear the log, so it stays true from
    // then on, and waiting for a later turn needs a count taken beforehand.
    bool finishedOnce() const {
        std::size_t finished = 0;
        for (const auto& payload : events("agent_attention_required"))
            finished += payload.at("reason") == "finished" ? 1 : 0;
        return finished > 0;
    }

    // Searches the updates so far instead of the current record, because a short turn may have
    // left this status again before the test looks.
    bool sawStatus(std::string_view status) const {
        for (const auto& payload : events("agent_update"))
            if (payload.at("agent").at("status").as_string() == status)
                return true;
        return false;
    }

    // The notes reach back to SetUp, so this also finds a notification that came before the call.
    bool codexSaid(std::string_view method) const {
        for (const auto& note : m_codexNotes)
            if (note.at("method").as_string() == method)
                return true;
        return false;
    }

    std::unique_ptr<session_testing::EventLog> m_events;
    platform::Subscription m_notifications;
    std::vector<Map> m_codexNotes;
    std::string m_thread;
};

} // namespace

TEST_F(TurnsRealTest, AMessageRunsOneTurnToItsEnd) {
    // Replies are queued before the message is sent, since the model request may follow at once.
    m_server.replyText(QStringLiteral("Hello from the loopback model."));
    const Map answer = handle("send_agent_message_request", sendRequest("say hello", "m-1"));
    ASSERT_TRUE(answer.at("turnId").is_string());
    const std::string turnId(answer.at("turnId").as_string());
    // The finished event and the idle record are separate signs, and the checks below need both.
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 90s))
        << platform::dumpJson(agent());
    EXPECT_TRUE(sawStatus("running"));
    EXPECT_TRUE(agent().at("activeTurn").is_null());
    EXPECT_FALSE(events("agent_stream").empty());

    // The same message id again: the same turn, no second model request.
    const Map again = handle("send_agent_message_request", sendRequest("say hello", "m-1"));
    EXPECT_EQ(again.at("turnId"), turnId.c_str());
    // There is no event to wait for when nothing should happen. Half a second gives an unwanted
    // second turn time to reach the model.
    testing_support::spinFor(500ms);
    EXPECT_EQ(m_server.modelRequests().size(), 1u);
    EXPECT_EQ(events("agent_attention_required").size(), 1u);
}

TEST_F(TurnsRealTest, AnApprovalGoesToThePhoneAndItsAnswerToCodex) {
    // One turn uses two replies: the first makes the model ask for a command, the second ends the
    // turn once the command's output has gone back. That is why two model requests are expected
    // below.
    m_server.replyFunctionCall(QStringLiteral("echo approved-by-phone"));
    m_server.replyText(QStringLiteral("The command ran."));
    handle("send_agent_message_request", sendRequest("run it", "m-2"));
    ASSERT_TRUE(spinUntil([&] { return !events("agent_permission_request").empty(); }, 90s));
    const Map request = events("agent_permission_request").front().at("request").as_object();
    EXPECT_EQ(request.at("name"), "item/commandExecution/requestApproval");
    EXPECT_EQ(request.at("kind"), "approval");
    // The request is both announced as an event and kept in the record until it is answered.
    ASSERT_EQ(agent().at("pendingPermissions").as_array().size(), 1u);

    // The id copied from the event ties the answer to the request that Codex is waiting on.
    Map response{{"agentId", "agent-1"},
                 {"requestId", request.at("id")},
                 {"response", Map{{"behavior", "allow"}}}};
    EXPECT_EQ(platform::dumpJson(handle("agent_permission_response", response)),
              R"({"accepted":true})");
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 90s))
        << platform::dumpJson(agent());
    EXPECT_FALSE(events("agent_permission_resolved").empty());
    EXPECT_TRUE(agent().at("pendingPermissions").as_array().empty());
    EXPECT_TRUE(spinUntil([&] { return codexSaid("serverRequest/resolved"); }, 10s));
    // The next model request carries the command's output.
    ASSERT_EQ(m_server.modelRequests().size(), 2u);
    EXPECT_NE(m_server.modelRequests()[1]->body.indexOf("approved-by-phone"), -1);
}

TEST_F(TurnsRealTest, ACancelInterruptsATurnHeldOpen) {
    m_server.replySlow(60s);
    handle("send_agent_message_request", sendRequest("take your time", "m-3"));
    // A held stream shows that the model request has arrived, so the cancel meets a turn that is
    // under way and not one about to start.
    ASSERT_TRUE(spinUntil([&] { return m_server.heldStreams() == 1; }, 90s));
    ASSERT_EQ(agent().at("status"), "running");
    EXPECT_EQ(platform::dumpJson(handle("cancel_agent_request", Map{{"agentId", "agent-1"}})),
              R"({"accepted":true})");
    // An interrupted turn counts as finished.
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 60s))
        << platform::dumpJson(agent());
    EXPECT_TRUE(agent().at("activeTurn").is_null());
}

// Codex dying mid-turn: the agent is left in error, not busy, and once the link is back the next
// message loads the thread into the new Codex process and runs.
TEST_F(TurnsRealTest, ACodexThatDiesMidTurnLeavesTheAgentReadyForTheNextMessage) {
    // One finished turn has to come first. Codex forgets a thread without a turn when it restarts,
    // and the agent would then get a new thread instead of loading this one.
    m_server.replyText(QStringLiteral("First."));
    handle("send_agent_message_request", sendRequest("first", "m-4"));
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 90s));

    m_server.replySlow(60s);
    handle("send_agent_message_request", sendRequest("slow", "m-5"));
    // Killing Codex after the model request has arrived makes sure that the turn is lost in the
    // middle.
    ASSERT_TRUE(spinUntil([&] { return m_server.heldStreams() == 1; }, 90s));
    ASSERT_EQ(agent().at("status"), "running");
    const qint64 pid = m_main->processId().value_or(-1);
    // The fallback pid of -1 must not reach kill, where it would address all processes this user
    // may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);

    ASSERT_TRUE(spinUntil([&] { return agent().at("status") == "error"; }, 30s))
        << platform::dumpJson(agent());
    EXPECT_TRUE(agent().at("activeTurn").is_null());
    ASSERT_TRUE(spinUntil([&] { return codexSaid("runtime/reconnected"); }, 60s));
    // The reconnect notification comes from the link; the service has its own recovery to finish
    // before it is ready for the next message.
    ASSERT_TRUE(spinUntil([&] { return !m_service->live().globalRecovery.has_value(); }, 10s));
    // The new process has loaded no threads. An entry left here would make the service send the
    // next message to a thread that Codex does not have loaded.
    EXPECT_TRUE(m_service->live().resumedAgents.empty());

    m_server.replyText(QStringLiteral("Back again."));
    // finishedOnce() is already true from the first turn, so the wait below compares with a count
    // taken before sending.
    const std::size_t before = events("agent_attention_required").size();
    handle("send_agent_message_request", sendRequest("again", "m-6"));
    // The entry is there as soon as the request is answered, so the thread was loaded as part of
    // sending the message.
    EXPECT_TRUE(m_service->live().resumedAgents.contains("agent-1"));
    ASSERT_TRUE(spinUntil(
        [&] {
            return events("agent_attention_required").size() > before &&
                   agent().at("status") == "idle";
        },
        90s))
        << platform::dumpJson(agent());
}

TEST_F(TurnsRealTest, AnAgentNeverMessagedBeforeCodexRestartedStillTakesAMessage) {
    // The thread from SetUp has had no turn yet, so the Codex that comes back no longer knows it.
    const qint64 pid = m_main->processId().value_or(-1);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return codexSaid("runtime/reconnected"); }, 60s));
    ASSERT_TRUE(spinUntil([&] { return !m_service->live().globalRecovery.has_value(); }, 10s));

    m_server.replyText(QStringLiteral("Fresh start."));
    const Map answer = handle("send_agent_message_request", sendRequest("hello", "m-7"));
    ASSERT_TRUE(answer.at("turnId").is_string());
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 90s))
        << platform::dumpJson(agent());
    const std::string rebound(agent().at("persistence").at("nativeHandle").as_string());
    EXPECT_NE(rebound, m_thread) << "the thread Codex lost is replaced by a new one";
    // Both ids must move to the new thread together, or the record would point at two threads.
    EXPECT_EQ(agent().at("persistence").at("sessionId"), rebound.c_str());
}

namespace {

// A Codex whose model may ask for more permissions with its request_permissions tool.
class PermissionsRealTest : public TurnsRealTest {
protected:
    void prepareHome() override {
        QFile config(m_home->configPath());
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        QByteArray text = config.readAll();
        config.close();
        // The replacement below does nothing when the header is missing, so the header is checked
        // first. The switch goes directly under it, because TOML counts a key as part of the table
        // whose header stands above it.
        ASSERT_TRUE(text.contains("[features]\n"));
        text.replace("[features]\n", "[features]\nrequest_permissions_tool = true\n");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A short write would leave Codex a cut-off config. The file is closed when `config` goes
        // out of scope, which writes out the rest before Codex reads it.
        ASSERT_EQ(config.write(text), text.size());
    }

    // Runs one turn whose model asks for the network, answers the request as the phone does,
    // and gives what the tool told the model, as the next model request carries it.
    std::string askForTheNetwork(const Map& phoneResponse, std::string messageId) {
        const json::object arguments{{"reason", "fetch a dependency"},
                                     {"permissions", Map{{"network", Map{{"enabled", true}}}}}};
        m_server.replyToolCall(QStringLiteral("request_permissions"), arguments);
        m_server.replyText(QStringLiteral("Understood."));
        // Both counts are taken before sending, because earlier calls in the same thread leave
        // their events and requests in the lists. Each call adds two model requests: on the second
        // call the count is 2 here, the wait ends at 4, and the request with this turn's tool
        // output is at index 3.
        const std::size_t asked = events("agent_permission_request").size();
        const std::size_t modelRequests = m_server.modelRequests().size();
        handle("send_agent_message_request", sendRequest("get the network", messageId));
        // Timeouts are returned as text, since ASSERT cannot be used in a method that returns a
        // value. The caller's comparison then fails and shows the reason.
        if (!spinUntil([&] { return events("agent_permission_request").size() > asked; }, 90s))
            return "Codex did not ask";
        // The newest request is this turn's; the front of the list would be the first call's,
        // already answered.
        const Map request = events("agent_permission_request").back().at("request").as_object();
        EXPECT_EQ(request.at("name"), "item/permissions/requestApproval");
        Map response{
            {"agentId", "agent-1"}, {"requestId", request.at("id")}, {"response", phoneResponse}};
        handle("agent_permission_response", response);
        if (!spinUntil([&] { return m_server.modelRequests().size() >= modelRequests + 2; }, 90s))
            return "the turn did not go on";
        // The next call must not send its message while this turn is still running.
        EXPECT_TRUE(spinUntil([&] { return agent().at("status") == "idle"; }, 90s));
        const QByteArray& next = m_server.modelRequests()[modelRequests + 1]->body;
        const Map body = platform::parseJsonObject(std::string_view(next.constData(), next.size()));
        // The input repeats the thread's earlier turns: this turn's output is the last one.
        std::string told = "no tool output";
        for (const auto& item : body.at("input").as_array())
            if (item.at("type") == "function_call_output")
                told = std::string(item.at("output").as_string());
        return told;
    }
};

} // namespace

TEST_F(PermissionsRealTest, CodexIsGrantedWhatThePhoneAllows) {
    // Pairs the phone's response with the exact text the model must get. A denial also arrives as
    // a normal tool output, with the network set to null and the scope "turn", and not as an
    // error.
    struct Case {
        const char* response;
        const char* told;
    };
    // A session-wide grant comes last: Codex would not ask again in this thread after it.
    const Case cases[] = {
        {R"({"behavior":"allow"})",
         R"({"permissions":{"network":{"enabled":true},"file_system":null},"scope":"turn"})"},
        {R"({"behavior":"deny"})",
         R"({"permissions":{"network":null,"file_system":null},"scope":"turn"})"},
        {R"({"behavior":"allow","selectedActionId":"acceptForSession"})",
         R"({"permissions":{"network":{"enabled":true},"file_system":null},"scope":"session"})"},
    };
    int turn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        // The counter gives each case its own message id, from "m-permissions-1" to
        // "m-permissions-3", so that none is taken for a repeat of an earlier message.
        EXPECT_EQ(askForTheNetwork(platform::parseJsonObject(c.response),
                                   "m-permissions-" + std::to_string(++turn)),
                  c.told);
        EXPECT_TRUE(agent().at("pendingPermissions").as_array().empty());
    }
}

// What the notifications delivered stays in memory only until the thread has it: once a turn has
// ended and its thread was read, nothing of it is held live any more, a command it ran included.
TEST_F(TurnsRealTest, AReadTimelineLetsGoOfTheLiveCopiesOfAFinishedTurn) {
    m_server.replyText(QStringLiteral("A plain answer."));
    handle("send_agent_message_request", sendRequest("plain question", "m-live-1"));
    ASSERT_TRUE(spinUntil([&] { return finishedOnce() && agent().at("status") == "idle"; }, 90s));
    // The second turn runs a command, so that command items are covered as well as plain text.
    m_server.replyFunctionCall(QStringLiteral("echo kept-live"));
    m_server.replyText(QStringLiteral("The command ran."));
    handle("send_agent_message_request", sendRequest("run it", "m-live-2"));
    ASSERT_TRUE(spinUntil([&] { return !events("agent_permission_request").empty(); }, 90s));
    const Map request = events("agent_permission_request").front().at("request").as_object();
    handle("agent_permission_response", {{"agentId", "agent-1"},
                                         {"requestId", request.at("id")},
                                         {"response", Map{{"behavior", "allow"}}}});
    ASSERT_TRUE(spinUntil(
        [&] {
            // The plain turn accounts for one of these events, so the turn with the approval has
            // to add two before the wait ends. finishedOnce() would not do here, being true since
            // the first turn.
            return events("agent_attention_required").size() >= 3 && agent().at("status") == "idle";
        },
        90s));

    // Reading the timeline is the step that lets the live copies go, so it has to come before the
    // check.
    const Map timeline = handle("fetch_agent_timeline_request", {{"agentId", "agent-1"}});
    ASSERT_FALSE(timeline.at("entries").as_array().empty());
    const auto& live = m_service->live();
    // Having no entry for the agent and having an empty one both pass. Items that are left are
    // dumped into the failure message.
    const auto items = live.liveItems.find("agent-1");
    std::string kept;
    if (items != live.liveItems.end())
        for (const auto& [id, item] : items->second)
            kept += platform::dumpJson(item) + "\n";
    EXPECT_TRUE(kept.empty()) << kept;
}
