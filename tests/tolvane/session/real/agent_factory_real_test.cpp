// Creating and forking agents through the session service over the real Codex CLI installed by
// the set-up, in a private Codex home whose model provider is a loopback stand-in.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/real_codex/real_codex.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::codex::ProcessCodexRpc;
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

class AgentFactoryRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.listen();
        QDir().mkpath(QStringLiteral(PELVARO_TEST_HOMES));
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_server.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        // Project folders beside the home, not in the system temp folder that Codex treats
        // specially.
        m_projects = std::make_unique<QTemporaryDir>(
            QDir(QStringLiteral(PELVARO_TEST_HOMES)).filePath(QStringLiteral("projects-XXXXXX")));
        m_data = std::make_unique<QTemporaryDir>(
            QDir(QStringLiteral(PELVARO_TEST_HOMES)).filePath(QStringLiteral("data-XXXXXX")));
        ASSERT_TRUE(m_projects->isValid() && m_data->isValid());

        m_options = testing_support::realCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        m_main = std::make_shared<ProcessCodexRpc>(m_home->workspace(), m_options);
        m_service = std::make_unique<SessionService>(
            m_data->path(), std::vector<QString>{},
            std::make_shared<testing_support::FakeLegacyOwnerVerifier>(),
            std::make_shared<testing_support::FakeActivitySource>(), m_main,
            [this](QString folder) {
                return std::make_unique<ProcessCodexRpc>(folder, m_options);
            });
        await(m_service->start(), 30s);
    }

    void TearDown() override {
        if (m_service)
            await(m_service->close(), 60s);
    }

    Map handle(std::string type, Map message) {
        return await(m_service->handle(std::move(type), std::move(message), "phone-1"), 120s);
    }

    Map readThread(const std::string& threadId, bool includeTurns = false) {
        return await(m_service->codex().call("thread/read", readRequest(threadId, includeTurns)),
                     60s);
    }

    QString project(const QString& name) {
        const QString path = QDir(m_projects->path()).filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return QDir(path).canonicalPath();
    }

    testing_support::ModelServer m_server;
    std::unique_ptr<testing_support::CodexHome> m_home;
    tolvane::codex::ProcessCodexRpcOptions m_options;
    std::unique_ptr<QTemporaryDir> m_projects;
    std::unique_ptr<QTemporaryDir> m_data;
    std::shared_ptr<ProcessCodexRpc> m_main;
    std::unique_ptr<SessionService> m_service;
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
