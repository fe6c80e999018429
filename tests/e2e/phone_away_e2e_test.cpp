// A phone that was away while its agent's turn went on: the relay drops (the desktop's control
// connection and every phone with it) while an approval is raised, a turn ends or an interrupt
// lands, and the events of that moment are lost with the connections. What the phone reads once
// it is back must be the agent as it is: the approval still there and answerable, an ended turn
// idle.
#include "testing/phone/agent_requests.h"
#include "testing/phone/phone_sim.h"
#include "testing/test_main/await.h"
#include "tests/e2e/e2e_desktop_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using testing_phone::PhoneSimulator;
using testing_support::awaitStep;
using testing_support::stepLimit;
using testing_support::waitFor;
namespace json = platform::json;
using Map = json::object;

using testing_phone::agentIdRequest;
using testing_phone::createAgentRequest;
using testing_phone::permissionResponse;
using testing_phone::sendMessageRequest;

namespace {

// The whole message, for a send whose answer the phone does not wait for.
Map sendMessage(const std::string& agentId, const std::string& text, const std::string& id) {
    Map message = sendMessageRequest(agentId, text, id);
    message["type"] = "send_agent_message_request";
    message["requestId"] = "send-" + id;
    return message;
}

class PhoneAwayE2ETest : public testing_e2e::E2EDesktopFixture {
protected:
    void TearDown() override {
        m_models.finishSlow();
        E2EDesktopFixture::TearDown();
    }

    std::string createAgent(PhoneSimulator& phone, const QString& name) {
        const QString folder = project(name);
        const Map created = request(phone, "agent.create.request", createAgentRequest(folder));
        return std::string(created.at("agent").at("id").as_string());
    }

    // What the desktop keeps of the agent (in process: the phone cannot see it meanwhile).
    const Map& record(const std::string& agentId) {
        return *m_desktop->service().store().agents().find(agentId);
    }

    bool turnEnded(const std::string& agentId) {
        const auto& turns = m_desktop->service().live().terminalTurns;
        auto found = turns.find(agentId);
        return found != turns.end() && !found->second.empty();
    }

    // From now on the desktop's frames to the phone stay in the relay, to be lost with it.
    void holdDesktopFrames() {
        const QStringList connections =
            m_relay.connectionIds(QString::fromStdString(m_desktop->serverId()));
        ASSERT_EQ(connections.size(), 1);
        m_relay.setFramesHeld(connections.front(), testing_relay::FrameDirection::DesktopToPhone,
                              true);
    }

    // The relay goes down once `happened` holds on the desktop and comes back; the phone
    // reconnects with its token.
    void dropRelayOnceAndReconnect(PhoneSimulator& phone, const std::function<bool()>& happened) {
        ASSERT_TRUE(waitFor(happened));
        const quint16 port = m_relay.port();
        m_relay.close();
        ASSERT_TRUE(waitFor([&] { return !phone.isOpen() && !m_desktop->host().online(); }));
        m_relay.listen(port);
        ASSERT_TRUE(waitFor([&] { return m_desktop->host().online(); }));
        const Map again = awaitStep(phone.pair());
        EXPECT_FALSE(again.contains("connectionToken")) << "the phone was known";
    }

    Map fetchAgent(PhoneSimulator& phone, const std::string& agentId) {
        const Map fetched = request(phone, "fetch_agent_request", agentIdRequest(agentId));
        return fetched.at("agent").as_object();
    }

    // Reads the phone's messages until the agent's turn ends; the reason.
    std::string nextTurnEnd(PhoneSimulator& phone, const std::string& agentId) {
        for (;;) {
            const Map event = awaitStep(phone.nextEvent("agent_attention_required"));
            const Map& payload = event.at("payload").as_object();
            const auto& reason = payload.at("reason").as_string();
            if (payload.at("agentId") == json::value(agentId) && reason != "permission")
                return std::string(reason);
        }
    }
};

} // namespace

TEST_F(PhoneAwayE2ETest, AnApprovalRaisedWhileThePhoneWasAwayIsThereToAnswerWhenItIsBack) {
    m_models.replyFunctionCall(QStringLiteral("echo approved-after-the-drop"));
    m_models.replyText(QStringLiteral("The command ran after the drop."));
    PhoneSimulator& phone = pairedPhone("phone-away");
    const std::string agentId = createAgent(phone, QStringLiteral("approval"));

    holdDesktopFrames();
    phone.sendMessage(sendMessage(agentId, "run it", "m-approval"));
    dropRelayOnceAndReconnect(phone, [&] {
        const json::array* pending = platform::jsonArray(record(agentId), "pendingPermissions");
        return pending && !pending->empty();
    });

    const Map agent = fetchAgent(phone, agentId);
    EXPECT_EQ(agent.at("status"), "running") << platform::dumpJson(agent);
    const json::array& pending = agent.at("pendingPermissions").as_array();
    ASSERT_EQ(pending.size(), 1u) << platform::dumpJson(agent);
    const Map& approval = pending.front().as_object();
    EXPECT_EQ(approval.at("name"), "item/commandExecution/requestApproval");
    // The list the app opens with shows it as well.
    const Map history = request(phone, "fetch_agent_history_request");
    bool listed = false;
    for (const auto& entry : history.at("entries").as_array()) {
        const Map& listedAgent = entry.at("agent").as_object();
        if (listedAgent.at("id") == json::value(agentId))
            listed = listedAgent.at("pendingPermissions") == agent.at("pendingPermissions");
    }
    EXPECT_TRUE(listed) << platform::dumpJson(history);

    const Map answer = request(phone, "agent_permission_response",
                               permissionResponse(agentId, approval.at("id"), "allow"));
    EXPECT_EQ(answer.at("accepted"), true) << platform::dumpJson(answer);
    EXPECT_EQ(nextTurnEnd(phone, agentId), "finished");
    const Map after = fetchAgent(phone, agentId);
    EXPECT_EQ(after.at("status"), "idle") << platform::dumpJson(after);
    EXPECT_TRUE(after.at("pendingPermissions").as_array().empty());
    const auto requests = m_models.modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1]->body.indexOf("approved-after-the-drop"), -1);
    EXPECT_TRUE(phone.violations().empty());
}

TEST_F(PhoneAwayE2ETest, ATurnThatEndedWhileThePhoneWasAwayIsIdleWhenItIsBack) {
    m_models.replyText(QStringLiteral("Finished while the phone was away."));
    PhoneSimulator& phone = pairedPhone("phone-away");
    const std::string agentId = createAgent(phone, QStringLiteral("ended"));

    holdDesktopFrames();
    phone.sendMessage(sendMessage(agentId, "say something", "m-ended"));
    dropRelayOnceAndReconnect(phone, [&] { return turnEnded(agentId); });

    const Map agent = fetchAgent(phone, agentId);
    EXPECT_EQ(agent.at("status"), "idle") << platform::dumpJson(agent);
    EXPECT_TRUE(agent.at("activeTurn").is_null());
    const Map timeline = request(phone, "fetch_agent_timeline_request", agentIdRequest(agentId));
    EXPECT_NE(platform::dumpJson(timeline).find("Finished while the phone was away."),
              std::string::npos)
        << platform::dumpJson(timeline);
}

TEST_F(PhoneAwayE2ETest, ATurnInterruptedJustBeforeTheDropIsIdleWhenThePhoneIsBack) {
    // Held until the interrupt closes it.
    m_models.replySlow(stepLimit);
    PhoneSimulator& phone = pairedPhone("phone-away");
    const std::string agentId = createAgent(phone, QStringLiteral("interrupted"));
    const Map sent = request(phone, "send_agent_message_request",
                             sendMessageRequest(agentId, "take your time", "m-slow"));
    ASSERT_EQ(sent.at("accepted"), true);
    ASSERT_TRUE(waitFor([&] { return m_models.heldStreams() == 1; }));

    // The cancel reaches the desktop; its answer, and the turn's end, do not reach the phone.
    holdDesktopFrames();
    phone.sendMessage(
        Map{{"type", "cancel_agent_request"}, {"requestId", "cancel-1"}, {"agentId", agentId}});
    dropRelayOnceAndReconnect(phone, [&] { return turnEnded(agentId); });

    const Map agent = fetchAgent(phone, agentId);
    EXPECT_EQ(agent.at("status"), "idle") << platform::dumpJson(agent);
    EXPECT_TRUE(agent.at("activeTurn").is_null());
    // The agent takes the next message.
    m_models.replyText(QStringLiteral("Back at work."));
    const Map next = request(phone, "send_agent_message_request",
                             sendMessageRequest(agentId, "again", "m-next"));
    EXPECT_EQ(next.at("accepted"), true) << platform::dumpJson(next);
    EXPECT_EQ(nextTurnEnd(phone, agentId), "finished");
}
