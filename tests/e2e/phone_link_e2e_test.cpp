// Phones end to end: the relay stand-in, the desktop host and a session service over the real
// Codex CLI (installed by the set-up, in a private Codex home that talks to a loopback model
// server), and phone simulators, all over real sockets on 127.0.0.1.
#include "marquell/velmora_error.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/agent_requests.h"
#include "testing/phone/phone_sim.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/session_fakes/agent_record.h"
#include "testing/test_main/await.h"
#include "tests/e2e/e2e_desktop_fixture.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::chrono_literals;
using testing_phone::PhoneError;
using testing_phone::PhoneSimulator;
using testing_support::await;
using testing_support::spinUntil;
using testing_support::threadStartParams;
namespace json = platform::json;
using Map = json::object;

using testing_phone::agentIdRequest;
using testing_phone::createAgentRequest;
using testing_phone::sendMessageRequest;

namespace {

Map renameRequest(const std::string& agentId, const std::string& name) {
    return {{"agentId", agentId}, {"name", name}};
}

// Ids are compared as JSON values, so an entry matches when its id is a string equal to `agentId`,
// and an empty list gives false. at() throws when an entry lacks `agent` or `id`, so a malformed
// reply fails the test instead of passing for "not listed".
bool listsAgent(const Map& reply, const std::string& agentId) {
    for (const auto& entry : reply.at("entries").as_array()) {
        if (entry.at("agent").at("id") == json::value(agentId))
            return true;
    }
    return false;
}

class PhoneLinkE2ETest : public testing_e2e::E2EDesktopFixture {
protected:
    // Builds a simulator from a pairing code asked of the desktop at this moment, but does not
    // connect it: the test calls pair() for that. The reference stays good when more phones are
    // added, because m_phones holds pointers and the simulators themselves do not move.
    PhoneSimulator& phone(std::string clientId) {
        testing_phone::PhoneOptions options;
        options.clientId = std::move(clientId);
        options.timeout = 30s;
        m_phones.push_back(std::make_unique<PhoneSimulator>(
            testing_phone::decodeOffer(await(m_desktop->pairingCode(), 20s)), options));
        return *m_phones.back();
    }

    // An agent record bound to a real Codex thread, as creation leaves it.
    std::string addAgent(const std::string& id) {
        const QString cwd = project(QString::fromStdString(id));
        // The thread is started through the service's own Codex connection, so Codex already knows
        // it when the record below names it.
        Map answer =
            await(m_desktop->service().codex().call("thread/start", threadStartParams(cwd)), 60s);
        const std::string thread(answer.at("thread").at("id").as_string());
        // The record goes straight into the store without a create request, so a test can have an
        // agent before any phone is paired.
        m_desktop->service().store().agents().insertOrAssign(
            id, testing_support::agentRecord(id, thread, cwd.toStdString()));
        return thread;
    }

    // The desktop's registry knows a client id once that phone has paired, so call this after
    // pair(). A missing id is recorded as a failure and comes back as an empty string, which lets
    // the test go on to its next check.
    std::string deviceOf(const PhoneSimulator& phone) {
        auto device = m_desktop->registry().authorizationIdForClient(phone.clientId());
        EXPECT_TRUE(device.has_value());
        return device.value_or(std::string());
    }
};

} // namespace

// One simulator pairs, closes and pairs again, because the token from the first pairing is kept in
// it and presented the second time. The project and the agent exist before the phone connects, so
// both lists have something to show.
TEST_F(PhoneLinkE2ETest, APhonePairsOnceThenReconnectsWithItsTokenAndLists) {
    const QString folder = project(QStringLiteral("listed"));
    await(m_desktop->service().registerProject(folder), 30s);
    addAgent("agent-listed");

    PhoneSimulator& first = phone("phone-one");
    const Map paired = await(first.pair(), 30s);
    EXPECT_EQ(paired.at("serverId"), json::value(m_desktop->serverId()));
    EXPECT_EQ(paired.at("hostname"), "e2e-desktop");
    // An ASSERT, since the next line reads the token and would throw without it.
    ASSERT_TRUE(paired.contains("connectionToken")) << "a pairing hands out its token";
    const std::string token(paired.at("connectionToken").as_string());
    first.close();
    // The old connection has to be gone first, so that the second pair() is a true reconnect.
    await(first.closed(), 10s);

    // The token is given once: the next hello presents it and gets none back.
    const Map again = await(first.pair(), 30s);
    EXPECT_FALSE(again.contains("connectionToken"));
    EXPECT_EQ(first.connectionToken(), token);
    // Two pairings leave one device: the second hello was matched to the known device and added no
    // new one. The ASSERT also guards front() below.
    ASSERT_EQ(m_desktop->host().devices().size(), 1u);
    EXPECT_TRUE(m_desktop->host().devices().front().connected);

    const Map projects = request(first, "project.list.request", Map{{"preferCached", true}});
    bool found = false;
    for (const auto& entry : projects.at("projects").as_array())
        found = found || entry.at("projectRootPath") == json::value(folder.toStdString());
    EXPECT_TRUE(found) << platform::dumpJson(projects);

    const Map agents = request(first, "fetch_agent_history_request");
    EXPECT_TRUE(listsAgent(agents, "agent-listed")) << platform::dumpJson(agents);
    EXPECT_TRUE(first.violations().empty());
}

// Both phones are paired before the rename, because the second one learns of it through a pushed
// event and never asks for the agent.
TEST_F(PhoneLinkE2ETest, ARenameByOnePhoneReachesTheOtherAsAnAgentUpdate) {
    addAgent("agent-renamed");
    PhoneSimulator& first = phone("phone-one");
    PhoneSimulator& second = phone("phone-two");
    await(first.pair(), 30s);
    await(second.pair(), 30s);

    const Map answer =
        request(first, "update_agent_request", renameRequest("agent-renamed", "Release notes"));
    EXPECT_EQ(answer.at("accepted"), true) << platform::dumpJson(answer);
    // Updates of other agents, and of this one from before the rename (its state may change
    // while the phones connect), are skipped; without the renamed one the wait runs out.
    for (;;) {
        // The 30 s start anew for each event, so unrelated updates do not eat into the time left
        // for the rename.
        const Map update = await(second.nextEvent("agent_update"), 30s);
        const auto& agent = update.at("payload").at("agent");
        if (agent.at("id") == "agent-renamed" && agent.at("title") == "Release notes")
            break;
    }
    EXPECT_TRUE(first.violations().empty());
    EXPECT_TRUE(second.violations().empty());
}

TEST_F(PhoneLinkE2ETest, RevokingAPhoneCutsItsConnectionAndRefusesItsNextHello) {
    PhoneSimulator& first = phone("phone-one");
    PhoneSimulator& second = phone("phone-two");
    await(first.pair(), 30s);
    await(second.pair(), 30s);

    // The argument is worked out before the call, so the device id is looked up while the pairing
    // still stands.
    EXPECT_TRUE(await(m_desktop->host().revokeDevice(deviceOf(first)), 10s));
    // The phone hears the reason first and is cut off afterwards, so the event is awaited before
    // the close.
    const Map revoked = await(first.nextEvent("connection.revoked"), 10s);
    EXPECT_EQ(revoked.at("payload").at("reason"), "device_revoked");
    await(first.closed(), 10s);

    // A try block rather than EXPECT_THROW, because the error's code is checked as well as its
    // type. An exception of another type passes the catch and fails the test.
    try {
        await(first.pair(), 30s);
        ADD_FAILURE() << "a revoked phone was let in again";
    } catch (const PhoneError& error) {
        EXPECT_EQ(error.code(), "connection_revoked");
        EXPECT_EQ(first.revokedReason(), "device_revoked");
    }

    // The rest shows that a revocation touches one device: the other phone keeps its connection,
    // still gets answers and is the one device left in the host's list.
    EXPECT_TRUE(second.isOpen());
    const Map agents = request(second, "fetch_agent_history_request");
    EXPECT_TRUE(agents.contains("entries"));
    ASSERT_EQ(m_desktop->host().devices().size(), 1u);
    EXPECT_EQ(m_desktop->host().devices().front().deviceId, deviceOf(second));
}

TEST_F(PhoneLinkE2ETest, AfterTheRelayDropsTheControlConnectionTheHostComesBackAndServes) {
    PhoneSimulator& first = phone("phone-one");
    await(first.pair(), 30s);
    const QString serverId = QString::fromStdString(m_desktop->serverId());

    // The relay is down for the next two attempts, then back.
    m_relay.setRefusal(testing_relay::SocketKind::Control,
                       testing_relay::Refusal::AbortAfterUpgrade, 2);
    // The refusals are set before the drop. The other way round, the host could reconnect before
    // they take effect and the count of two below would not hold.
    m_relay.dropControl(serverId);
    // The host must be seen offline first, or the wait for online further down could be met by the
    // old connection.
    EXPECT_TRUE(spinUntil([&] { return !m_desktop->host().online(); }, 10s));
    await(first.closed(), 10s);
    EXPECT_TRUE(spinUntil([&] { return m_desktop->host().online(); }, 20s));
    // Refusals of other socket kinds are left out of the count; the outage was set for control
    // sockets alone.
    std::size_t refused = 0;
    for (const auto& entry : m_relay.log(testing_relay::RelayLogEntry::Kind::Refused))
        refused += entry.socketKind == testing_relay::SocketKind::Control ? 1 : 0;
    EXPECT_EQ(refused, 2u) << "both attempts while the relay was down";
    // One opening at the start and one after the outage: the two refused attempts are not logged
    // as opened.
    EXPECT_EQ(m_relay.log(testing_relay::RelayLogEntry::Kind::ControlOpened).size(), 2u);

    const Map again = await(first.pair(), 30s);
    // No new token: the pairing from before the outage still holds.
    EXPECT_FALSE(again.contains("connectionToken"));
    const Map agents = request(first, "fetch_agent_history_request");
    EXPECT_TRUE(agents.contains("entries"));
    // Online at the start, offline at the drop, online on return. The refused attempts in between
    // must not show up as changes of their own.
    const std::vector<bool> expected{true, false, true};
    EXPECT_EQ(m_desktop->onlineChanges(), expected);
}

TEST_F(PhoneLinkE2ETest, APhoneCreatesAnAgentAndSeesCodexAnswerItsMessage) {
    // The reply is set before any turn starts, so the model server has it ready when Codex asks.
    m_models.replyText(QStringLiteral("The answer from the loopback model."));
    const QString folder = project(QStringLiteral("created"));
    await(m_desktop->service().registerProject(folder), 30s);
    PhoneSimulator& first = phone("phone-one");
    PhoneSimulator& second = phone("phone-two");
    await(first.pair(), 30s);
    await(second.pair(), 30s);

    const Map created = request(first, "agent.create.request", createAgentRequest(folder));
    const std::string agentId(created.at("agent").at("id").as_string());

    const Map sent =
        request(first, "send_agent_message_request", sendMessageRequest(agentId, "Say something"));
    EXPECT_EQ(sent.at("accepted"), true);
    EXPECT_TRUE(sent.at("turnId").is_string());

    // The other phone follows the turn: the timeline changes, then the agent needs attention.
    bool streamed = false;
    // Reads all messages the second phone gets, whatever their type, and filters by agent id. A
    // stream event is merely noted, because many may come; the attention event ends the loop. If
    // it never comes, the wait for the next message runs out and fails the test.
    for (;;) {
        const Map event = await(second.nextMessage(), 60s);
        const auto& type = event.at("type").as_string();
        // A message may have no payload object, so the pointer is tested before each use.
        const auto* payload = platform::jsonObject(event, "payload");
        if (type == "agent_stream" && payload && payload->at("agentId") == json::value(agentId))
            streamed = true;
        if (type == "agent_attention_required" && payload &&
            payload->at("agentId") == json::value(agentId))
            break;
    }
    EXPECT_TRUE(streamed);
    const Map timeline = request(first, "fetch_agent_timeline_request", agentIdRequest(agentId));
    // The answer is searched for in the dumped text, so this check does not depend on how the
    // timeline nests its items.
    EXPECT_NE(platform::dumpJson(timeline).find("The answer from the loopback model."),
              std::string::npos)
        << platform::dumpJson(timeline);
    // The model server's own record shows that the turn went through it.
    EXPECT_FALSE(m_models.modelRequests().empty());
}
