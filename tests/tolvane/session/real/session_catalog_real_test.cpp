// The session catalogs over the real Codex CLI: threads another Codex client ran in a project
// folder are its recent sessions, and one seen running and then idle is imported as an agent.
#include "testing/test_main/await.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;
using Map = json::object;

namespace {

// Runs a second Codex client beside the service, over the same Codex home, and checks that the
// service's catalogs show the threads it ran. The second client starts on first use and counts
// completed turns, so that ranThread can wait for the end of its turn. Whether a thread counts as
// running is not taken from that client: the test says so through rows in the fake activity
// source. An import then turns such a thread into an agent in the service's store.
class SessionCatalogRealTest : public real_session::RealSessionFixture {
protected:
    void TearDown() override {
        // Tests that did not use the other client have nothing to close. Otherwise it closes while
        // the Codex home it runs over still exists.
        if (m_other) {
            m_otherNotifications.cancel();
            await(m_other->close(), 60s);
        }
        RealSessionFixture::TearDown();
    }

    // Another Codex client on this desktop, over the same Codex home.
    ProcessCodexRpc& other() {
        if (!m_other) {
            // The same options as the service's own Codex mean the same home, which is how the
            // service can find threads it did not start.
            m_other = std::make_unique<ProcessCodexRpc>(m_home->workspace(), m_options);
            // The listener is in place before the client starts, so no completed turn goes
            // uncounted.
            m_otherNotifications = m_other->notifications().listen([this](const Map& message) {
                if (message.at("method") == "turn/completed")
                    ++m_completedTurns;
            });
            await(m_other->start(), 60s);
        }
        return *m_other;
    }

    // A thread the other client started in `folder` and ran one turn of.
    std::string ranThread(const QString& folder, const std::string& prompt) {
        Map start = testing_support::threadStartParams(folder);
        const Map thread = await(other().call("thread/start", std::move(start)), 60s);
        const std::string id(thread.at("thread").at("id").as_string());
        // Taken before the turn is started, because the turn may complete before the call's reply
        // is handled. For a second thread the count is 1 here and the wait ends at 2; read later,
        // it could already be 2 and the wait would run out.
        const int before = m_completedTurns;
        Map turn = testing_support::turnStartParams(id, prompt);
        await(other().call("turn/start", std::move(turn)), 60s);
        EXPECT_TRUE(spinUntil([&] { return m_completedTurns > before; }, 60s));
        return id;
    }

    // Several catalogs share one request type, and the name in "providers" picks the catalog.
    // Fields in `extra` are added last and replace one of the same name.
    Map provider(const std::string& name, Map extra = {}) {
        Map message{{"providers", json::array{name}}};
        for (auto& [key, value] : extra)
            message[key] = value;
        return handle("fetch_recent_provider_sessions_request", std::move(message));
    }

    std::unique_ptr<ProcessCodexRpc> m_other;
    platform::Subscription m_otherNotifications;
    int m_completedTurns = 0;
};

} // namespace

TEST_F(SessionCatalogRealTest, TheThreadsThatRanInAProjectFolderAreItsRecentSessions) {
    const QString folder = project(QStringLiteral("recent"));
    const QString elsewhere = project(QStringLiteral("elsewhere"));
    await(m_service->registerProject(folder), 30s);
    const std::string older = ranThread(folder, "first question");
    const std::string newer = ranThread(folder, "second question");
    // The thread in the other folder runs last, so a list that ignored the folder would hold three
    // entries with this one in front.
    ranThread(elsewhere, "not here");

    // The query travels as JSON text inside a string field, not as a nested object. Its limit of 5
    // lies above the two threads expected, so it cannot be what keeps a third one out.
    const std::string query =
        R"({"projects":[{"rootPaths":[")" + folder.toStdString() + R"("],"limit":5}]})";
    const Map answer = provider("codex-local-recent", {{"query", query}});
    EXPECT_TRUE(answer.at("warnings").as_array().empty()) << platform::dumpJson(answer);
    const auto& entries = answer.at("entries").as_array();
    ASSERT_EQ(entries.size(), 2u) << platform::dumpJson(answer);
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        ids.emplace_back(entry.at("providerHandleId").as_string());
        EXPECT_EQ(entry.at("cwd"), json::value(folder.toStdString()));
        EXPECT_EQ(entry.at("status"), (Map{{"type", "notLoaded"}}));
        EXPECT_TRUE(entry.at("lastActivityAt").is_string());
    }
    // Newest first, the reverse of the order in which the threads ran.
    EXPECT_EQ(ids, (std::vector<std::string>{newer, older}));
    const Map& first = entries[0].as_object();
    // Either form is right: an entry with a preview shows the prompt, and one without it must have
    // a title that came from the provider.
    if (first.contains("preview"))
        EXPECT_EQ(first.at("preview"), "second question");
    else
        EXPECT_EQ(first.at("titleSource"), "provider");
}

TEST_F(SessionCatalogRealTest, AThreadThatRanElsewhereAndWentIdleIsImportedAsAnAgent) {
    const QString folder = project(QStringLiteral("imported"));
    const std::string threadId = ranThread(folder, "explain the build");
    Map row{
        {"id", threadId}, {"sourceClientId", "desktop-app"}, {"revision", 1}, {"continuity", 1}};
    row["threadRuntimeStatus"] = Map{{"type", "active"}};
    m_activity->setRow(threadId, row);

    // Running and without a title: Codex's own metadata gives the folder and the preview.
    const Map running = provider("codex-local-running");
    const auto& entries = running.at("entries").as_array();
    ASSERT_EQ(entries.size(), 1u) << platform::dumpJson(running);
    EXPECT_EQ(entries[0].at("providerHandleId"), json::value(threadId));
    EXPECT_EQ(entries[0].at("cwd"), json::value(folder.toStdString()));

    // Just the status differs from the first row; revision and continuity stay at 1. The request
    // above has let the service see the thread active, and the change to idle is what brings the
    // import.
    row["threadRuntimeStatus"] = Map{{"type", "idle"}};
    m_activity->setRow(threadId, row);
    const Map idle = provider("codex-local-running");
    const auto& imports = idle.at("imports").as_array();
    ASSERT_EQ(imports.size(), 1u) << platform::dumpJson(idle);
    const std::string agentId(imports[0].at("agentId").as_string());
    const Map& record = m_service->agent(agentId);
    EXPECT_EQ(record.at("cwd"), json::value(folder.toStdString()));
    // Both ids are the thread's own, so the agent goes on with that thread and not with a copy.
    EXPECT_EQ(platform::dumpJson(record.at("persistence")),
              R"({"nativeHandle":")" + threadId + R"(","sessionId":")" + threadId + R"("})");
    EXPECT_EQ(record.at("status"), "idle");

    // The imported agent reads its thread back from Codex, turn and all.
    const Map thread = *await(m_service->readThreadForAgent(agentId), 60s);
    ASSERT_TRUE(thread.at("turns").is_array());
    EXPECT_EQ(thread.at("turns").as_array().size(), 1u);
    // The row is still idle at this third request. No import is reported again and the store keeps
    // its single agent, so asking repeatedly does not create duplicates.
    EXPECT_TRUE(provider("codex-local-running").at("imports").as_array().empty());
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}
