// Managing agents over the real Codex CLI once it has restarted and forgotten every thread that
// never had a turn.
#include "marquell/history_content.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"

#include <csignal>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::spinUntil;
namespace json = platform::json;
using Map = json::object;

namespace {

// Creates agents that never get a message, kills Codex so that it comes back without their
// threads, and then renames, archives, deletes, reads and forks them. Each result is judged by the
// request's failure code and, where a record should change, by the service's store. restartCodex
// needs a Codex process that already runs, so the agents are created first. Its reconnect flag is
// not cleared, so it can serve one restart per test.
class SessionAgentsRealTest : public real_session::RealSessionFixture {
protected:
    void SetUp() override {
        RealSessionFixture::SetUp();
        // A failed ASSERT in the base class ends just its own SetUp, so the main client may not
        // exist here.
        if (HasFatalFailure())
            return;
        m_notifications = m_main->notifications().listen([this](const Map& notification) {
            if (notification.at("method") == "runtime/reconnected")
                m_reconnected = true;
        });
    }

    void TearDown() override {
        // The listener writes to a member of this class, which is destroyed before the base
        // class's members, so it is cut off before the service closes.
        m_notifications.cancel();
        RealSessionFixture::TearDown();
    }

    // A new agent, made the way a phone makes one.
    std::string create(const QString& folder) {
        const Map config{{"provider", "codex"}, {"cwd", folder.toStdString()}};
        const Map reply = handle("agent.create.request", {{"config", config}});
        return std::string(reply.at("agent").at("id").as_string());
    }

    // Gives "no failure" when the request succeeds; the reply itself is dropped.
    std::string failure(std::string type, Map message) {
        return testing_support::failureCode([&] { handle(std::move(type), std::move(message)); });
    }

    void restartCodex() {
        const qint64 pid = m_main->processId().value_or(-1);
        // This check must come before the kill: with pid -1 the signal would go to all processes
        // this user may signal.
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
        ASSERT_TRUE(spinUntil([&] { return m_reconnected; }, 60s));
        // The link being back is not enough. The service's own recovery must be over as well, or
        // the requests that follow could run into it.
        ASSERT_TRUE(spinUntil([&] { return !m_service->live().globalRecovery.has_value(); }, 10s));
    }

    // A borrowed pointer into the store, null when the agent is absent. The test looks it up again
    // after each request instead of keeping it.
    const Map* stored(const std::string& agentId) {
        return m_service->store().agents().find(agentId);
    }

    platform::Subscription m_notifications;
    bool m_reconnected = false;
};

} // namespace

TEST_F(SessionAgentsRealTest, AnAgentNeverMessagedBeforeCodexRestartedCanStillBeManaged) {
    const QString folder = project(QStringLiteral("forgotten"));
    const std::string renamed = create(folder);
    const std::string archived = create(folder);
    const std::string deleted = create(folder);
    const std::string shown = create(folder);
    restartCodex();
    // An ASSERT inside restartCodex returns from that method alone, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;

    EXPECT_EQ(failure("update_agent_request", {{"agentId", renamed}, {"name", "Mine"}}),
              "no failure");
    ASSERT_NE(stored(renamed), nullptr);
    EXPECT_EQ(stored(renamed)->at("title"), "Mine");
    EXPECT_EQ(stored(renamed)->at("titleSource"), "user");

    EXPECT_EQ(failure("archive_agent_request", {{"agentId", archived}}), "no failure");
    ASSERT_NE(stored(archived), nullptr);
    EXPECT_TRUE(stored(archived)->at("archivedAt").is_string());

    EXPECT_EQ(failure("delete_agent_request", {{"agentId", deleted}}), "no failure");
    EXPECT_EQ(stored(deleted), nullptr);
    EXPECT_EQ(failure("fetch_agent_request", {{"agentId", deleted}}), "agent_not_found");

    const Map timeline = handle("fetch_agent_timeline_request", {{"agentId", shown}});
    EXPECT_TRUE(timeline.at("entries").as_array().empty()) << platform::dumpJson(timeline);
    EXPECT_EQ(timeline.at("window").at("nextSeq"), 1);
    // The reference names an item that the agent's empty history does not hold; the service
    // answers that the history changed rather than giving empty content.
    const std::string ref = marquell::historyReferenceMaker(shown, "item-1")("text");
    const Map query{{"agentId", shown}, {"contentRef", ref}, {"offset", 0}};
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request",
                      {{"providers", json::array{"pelvaro-history-content"}},
                       {"query", platform::dumpJson(query)}}),
              "history_changed");

    EXPECT_EQ(failure("agent.fork.request", {{"sourceAgentId", shown}, {"idempotencyKey", "k"}}),
              "agent_fork_source_empty");
    // The key joins the client id the fixture sends, "phone-1", with the idempotency key "k". A
    // refused fork must leave no record under it.
    EXPECT_EQ(m_service->store().forks().find("fork:phone-1:k"), nullptr);
}
