// Creating and forking agents through the session service over the real Codex CLI installed by
// the set-up, in a private Codex home whose model provider is a loopback stand-in.
#include "testing/test_main/await.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::session::SessionService;
namespace json = platform::json;
using Map = json::object;

namespace {

Map createRequest(const QString& cwd, const std::string& key) {
    return {{"config", Map{{"provider", "codex"}, {"cwd", cwd.toStdString()}}},
            {"idempotencyKey", key}};
}

Map forkRequest(const std::string& source, const std::string& key, const std::string& title) {
    return {{"sourceAgentId", source}, {"idempotencyKey", key}, {"title", title}};
}

Map readRequest(const std::string& threadId, bool includeTurns) {
    return {{"threadId", threadId}, {"includeTurns", includeTurns}};
}

Map sendRequest(const std::string& agentId, const std::string& text) {
    return {{"agentId", agentId}, {"messageId", "m-1"}, {"text", text}};
}

std::string threadOf(const json::value& agent) {
    return std::string(agent.at("persistence").at("nativeHandle").as_string());
}

class AgentFactoryRealTest : public real_session::RealSessionFixture {
protected:
    Map readThread(const std::string& threadId, bool includeTurns = false) {
        return await(m_service->codex().call("thread/read", readRequest(threadId, includeTurns)),
                     60s);
    }
};

} // namespace

TEST_F(AgentFactoryRealTest, CreatesAnAgentOnACodexThreadAndForksIt) {
    const QString folder = project(QStringLiteral("app"));
    const Map created = handle("agent.create.request", createRequest(folder, "create-1"));
    const Map& agent = created.at("agent").as_object();
    const std::string threadId = threadOf(agent);
    EXPECT_EQ(agent.at("cwd"), json::value(folder.toStdString()));
    EXPECT_EQ(m_service->registeredProjects().size(), 1u);

    // Codex knows the thread, in the project's folder.
    const Map read = readThread(threadId);
    EXPECT_EQ(read.at("thread").at("id"), json::value(threadId));
    EXPECT_EQ(read.at("thread").at("cwd"), json::value(folder.toStdString()));

    // The same key again is answered from the store.
    const Map again = handle("agent.create.request", createRequest(folder, "create-1"));
    EXPECT_EQ(again.at("agent").at("id"), agent.at("id"));

    // A turn gives the thread a history to copy.
    m_server.replyText(QStringLiteral("Hello from the model."));
    const std::string agentId(agent.at("id").as_string());
    handle("send_agent_message_request", sendRequest(agentId, "Say hello"));
    ASSERT_TRUE(spinUntil(
        [&] {
            const json::value& status = m_service->store().agents().at(agentId).at("status");
            return status == "idle" &&
                   m_service->store().agents().at(agentId).at("activeTurn").is_null();
        },
        60s));

    const Map forked =
        handle("agent.fork.request", forkRequest(agentId, "fork-1", "A fork of the app"));
    EXPECT_EQ(forked.at("sourceAgentId"), json::value(agentId));
    const Map& copy = forked.at("agent").as_object();
    const std::string forkThread = threadOf(copy);
    EXPECT_NE(forkThread, threadId);
    EXPECT_EQ(copy.at("title"), "A fork of the app");
    EXPECT_EQ(copy.at("forkedFromAgentId"), json::value(agentId));
    EXPECT_EQ(copy.at("cwd"), json::value(folder.toStdString()));
    EXPECT_EQ(m_service->store().forks().at("fork:phone-1:fork-1").at("state"), "accepted");

    EXPECT_FALSE(m_server.modelRequests().empty());

    // Codex has the fork's thread, with the source's finished turn copied into it.
    const Map forkRead = readThread(forkThread, true);
    EXPECT_EQ(forkRead.at("thread").at("id"), json::value(forkThread));
    EXPECT_EQ(forkRead.at("thread").at("cwd"), json::value(folder.toStdString()));
    EXPECT_EQ(forkRead.at("thread").at("turns").as_array().size(), 1u);

    // The fork's key answers the same agent without a new thread.
    const Map repeated =
        handle("agent.fork.request", forkRequest(agentId, "fork-1", "A fork of the app"));
    EXPECT_EQ(repeated.at("agent").at("id"), copy.at("id"));
}
