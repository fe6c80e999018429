// The Codex link against the real Codex CLI installed by the set-up, in a private Codex home
// whose model provider is a loopback server.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/real_codex/real_codex.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using testing_support::threadStartParams;
using testing_support::turnStartParams;
using tolvane::codex::CodexRpcException;
using tolvane::codex::ProcessCodexRpc;
namespace json = platform::json;

namespace {

// Drives a real Codex process through ProcessCodexRpc while a loopback server plays the model.
// SetUp builds the chain in order of need: the server must listen before its URL goes into the
// Codex home, and the home supplies the workspace and options of the client. The process is not
// started there; a test calls start() first and then sends its calls. Notifications arrive through
// one listener into m_notifications, and the tests check what happened, and in which order, by
// reading that record.
class CodexRpcRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.listen();
        m_home = std::make_unique<testing_support::CodexHome>(
            QStringLiteral(PELVARO_TEST_HOMES), m_server.baseUrl(), QStringLiteral("gpt-5.5"));
        ASSERT_TRUE(m_home->isValid());

        auto options =
            testing_support::realCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        m_codex = std::make_unique<ProcessCodexRpc>(m_home->workspace(), options);
        // Listening begins before a test calls start(), so the record also holds what is sent
        // while the process comes up.
        m_subscription = m_codex->notifications().listen(
            [this](const json::object& item) { m_notifications.push_back(item); });
    }

    void TearDown() override {
        // The client closes while the listener is still attached, so notifications sent during the
        // close are recorded too. The listener captures this fixture and is cancelled before the
        // members go.
        await(m_codex->close(), 20s);
        m_subscription.cancel();
    }

    // Gives the recorded notifications in order of arrival, as the bare method name when the
    // params are empty, otherwise the name, a space and the params as JSON, such as
    // runtime/reconnecting {"attempt":1}. The default empty prefix matches all of them. An item
    // without "method" or "params" makes at() throw.
    std::vector<std::string> methods(std::string_view prefix = {}) const {
        std::vector<std::string> found;
        for (const auto& item : m_notifications) {
            std::string method(item.at("method").as_string());
            if (method.starts_with(prefix))
                found.push_back(method + (item.at("params").as_object().empty()
                                              ? ""
                                              : " " + platform::dumpJson(item.at("params"))));
        }
        return found;
    }

    // Matches the whole name, unlike the prefix match in methods(), so "turn/completed" is not
    // satisfied by a longer name.
    bool sawNotification(std::string_view method) const {
        for (const auto& item : m_notifications)
            if (item.at("method").as_string() == method)
                return true;
        return false;
    }

    std::string startThread() {
        auto thread = await(m_codex->call("thread/start", threadStartParams(m_home->workspace())));
        return std::string(thread.at("thread").at("id").as_string());
    }

    // Members are destroyed in reverse order: the client goes before the home and the server it
    // uses. m_notifications goes first of all, which is why TearDown has to cancel the
    // subscription.
    testing_support::ModelServer m_server;
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<ProcessCodexRpc> m_codex;
    platform::Subscription m_subscription;
    std::vector<json::object> m_notifications;
};

} // namespace

TEST_F(CodexRpcRealTest, HandshakeThenThreadStartModelListAndThreadList) {
    await(m_codex->start(), 60s);
    EXPECT_TRUE(m_codex->isInitialized());
    EXPECT_FALSE(startThread().empty());

    auto models = await(m_codex->call("model/list"));
    ASSERT_TRUE(models.contains("data"));
    EXPECT_FALSE(models.at("data").as_array().empty());

    auto threads = await(m_codex->call("thread/list"));
    EXPECT_TRUE(threads.at("data").is_array());
}

TEST_F(CodexRpcRealTest, KillingTheChildFailsThePendingCallAndTheNextCallRunsOnANewProcess) {
    await(m_codex->start(), 60s);
    const qint64 firstPid = *m_codex->processId();
    // The call is made before the kill and awaited after it, so that its reply is still owed when
    // the process dies.
    auto pending = platform::share(m_codex->call("model/list"));
    ASSERT_EQ(::kill(pid_t(firstPid), SIGKILL), 0);
    try {
        await(pending, 30s);
        ADD_FAILURE() << "the call outlived its process";
    } catch (const CodexRpcException& failure) {
        EXPECT_EQ(failure.code(), "codex_disconnected");
    }
    // No second start() here: this call has to succeed on the replacement process, hence the
    // longer limit.
    auto models = await(m_codex->call("model/list"), 60s);
    EXPECT_TRUE(models.contains("data"));
    EXPECT_NE(*m_codex->processId(), firstPid);
    // Waits for four entries because the last notification may come later than the reply. The
    // comparison then covers order and params as well, and a fifth entry would fail it.
    ASSERT_TRUE(spinUntil([&] { return methods("runtime/").size() >= 4; }));
    EXPECT_EQ(
        methods("runtime/"),
        (std::vector<std::string>{"runtime/disconnected", "runtime/reconnecting",
                                  R"(runtime/reconnecting {"attempt":1})", "runtime/reconnected"}));
}

TEST_F(CodexRpcRealTest, ATurnStreamsItsNotificationsToTheEnd) {
    // The reply is set before the turn starts, since the turn is what makes Codex ask the model.
    m_server.replyText(QStringLiteral("Hello from the loopback model."));
    await(m_codex->start(), 60s);
    const std::string threadId = startThread();
    await(m_codex->call("turn/start", turnStartParams(threadId, "say hello")));
    // The reply to turn/start does not mark the end of the turn; the notification does.
    ASSERT_TRUE(spinUntil([&] { return sawNotification("turn/completed"); }, 60s))
        << "notifications seen: " << methods().size();
    auto seen = methods();
    // Index of the first entry with the prefix, or seen.size() when there is none. With 10 entries
    // a missing one gives 10, so it can never be the smaller side below. As turn/completed was
    // seen, the two comparisons together also prove that turn/started and item/completed came.
    auto position = [&](std::string_view prefix) {
        return std::find_if(seen.begin(), seen.end(),
                            [&](const std::string& m) { return m.starts_with(prefix); }) -
               seen.begin();
    };
    EXPECT_LT(position("turn/started"), position("item/"));
    EXPECT_LT(position("item/completed"), position("turn/completed"));
    EXPECT_EQ(m_server.modelRequests().size(), 1u);
}
