// The shared client against a real app-server listening on its control socket, reached through
// the real `codex app-server proxy`.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/real_codex/real_codex.h"
#include "testing/real_codex/running_app_server.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/codex/shared_codex_rpc.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::codex::CodexRpcException;
using tolvane::codex::SharedCodexRpc;
namespace json = platform::json;

namespace {

// Connects clients to one running app-server over its control socket: a ControlSocketClient that
// starts a thread and runs a turn, and a SharedCodexRpc that reads the result and is refused when
// it tries to write. SetUp starts the model server, the home and the app-server in that order,
// since each needs the one before. The tests create the clients themselves, so either may be null
// in TearDown, which closes them before it stops the server they are connected to.
class SharedCodexRpcRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_model.listen();
        m_home = std::make_unique<testing_support::CodexHome>(
            QStringLiteral(PELVARO_TEST_HOMES), m_model.baseUrl(), QStringLiteral("gpt-5.5"));
        ASSERT_TRUE(m_home->isValid());
        m_server = std::make_unique<testing_support::RunningAppServer>(
            QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        await(m_server->start(), 90s);
    }

    void TearDown() override {
        // The cast gives both pointers one type, which the braced list needs for its element type
        // to be deduced.
        for (SharedCodexRpc* client :
             {static_cast<SharedCodexRpc*>(m_writer.get()), m_reader.get()}) {
            if (client)
                await(client->close(), 20s);
        }
        // Null when SetUp stopped at the check of the home.
        if (m_server)
            await(m_server->stop(), 20s);
    }

    tolvane::codex::ProcessCodexRpcOptions options() const {
        return testing_support::realSharedCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
    }

    // Runs one turn on a new thread of the running app-server and gives the thread's id.
    std::string runThreadThere() {
        // Held in a member, so this connection stays open after the function returns and the
        // reader works beside it.
        m_writer = std::make_unique<testing_support::ControlSocketClient>(m_server->socketPath(),
                                                                          options());
        bool completed = false;
        // Attached before the turn starts, so an early completion is not missed. The listener
        // refers to the local flag, so it must be cancelled before the return, as the client lives
        // on.
        auto subscription = m_writer->notifications().listen([&](const json::object& item) {
            if (item.at("method") == "turn/completed")
                completed = true;
        });
        m_model.replyText(QStringLiteral("Hello from the running app-server."));
        const json::object thread = await(
            m_writer->call("thread/start", testing_support::threadStartParams(m_home->workspace())),
            60s);
        std::string threadId(thread.at("thread").at("id").as_string());
        await(m_writer->call("turn/start", testing_support::turnStartParams(threadId, "hello")),
              60s);
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // time-out the id is still returned and the test goes on, already marked as failed.
        EXPECT_TRUE(spinUntil([&] { return completed; }, 90s));
        subscription.cancel();
        return threadId;
    }

    // Reverse destruction takes the clients first, then the app-server, its home and the model
    // server.
    testing_support::ModelServer m_model;
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<testing_support::RunningAppServer> m_server;
    std::unique_ptr<testing_support::ControlSocketClient> m_writer;
    std::unique_ptr<SharedCodexRpc> m_reader;
};

TEST_F(SharedCodexRpcRealTest, ReadsTheThreadsLoadedInTheRunningAppServer) {
    const std::string threadId = runThreadThere();

    m_reader = std::make_unique<SharedCodexRpc>(m_server->socketPath(), options());
    // There is no separate start: this first call brings the link up, which moves the generation
    // from 0 to 1.
    const json::object listed =
        await(m_reader->call("thread/loaded/list", json::object{{"limit", 100}}), 60s);
    EXPECT_EQ(m_reader->generation(), 1u);
    ASSERT_TRUE(listed.contains("data"));
    const json::array& ids = listed.at("data").as_array();
    // Looks for the id among those listed instead of expecting it alone, so other loaded threads
    // do no harm.
    EXPECT_NE(std::find(ids.begin(), ids.end(), json::value(threadId)), ids.end())
        << platform::dumpJson(listed);

    const json::object read =
        await(m_reader->call("thread/read",
                             json::object{{"threadId", threadId}, {"includeTurns", false}}),
              30s);
    EXPECT_EQ(read.at("thread").at("id"), json::value(threadId));
    EXPECT_TRUE(read.at("thread").at("status").is_object()) << platform::dumpJson(read);

    // "initialize" passes the allow-list and reaches the app-server, which has been greeted over
    // this connection by the handshake already and refuses a second greeting; the link stays.
    auto greeting = m_reader->call("initialize",
                                   json::object{{"clientInfo", {{"name", "x"}, {"version", "1"}}}});
    try {
        await(std::move(greeting), 30s);
        ADD_FAILURE() << "a second initialize was accepted";
    } catch (const CodexRpcException& failure) {
        // This code marks a refusal by the app-server, unlike codex_method_not_allowed in the next
        // test, where the client refuses by itself.
        EXPECT_EQ(failure.code(), "codex_request_rejected");
        EXPECT_TRUE(failure.rejected());
    }
    EXPECT_TRUE(m_reader->isInitialized());
    // Still 1, so no second connection has replaced the first.
    EXPECT_EQ(m_reader->generation(), 1u);
}

TEST_F(SharedCodexRpcRealTest, AWritingMethodIsRefusedWithoutStartingTheProxy) {
    m_reader = std::make_unique<SharedCodexRpc>(m_server->socketPath(), options());
    try {
        // A short limit is enough, as the refusal waits for no process to start.
        await(
            m_reader->call("thread/start", testing_support::threadStartParams(m_home->workspace())),
            5s);
        ADD_FAILURE() << "thread/start went through";
    } catch (const CodexRpcException& failure) {
        EXPECT_EQ(failure.code(), "codex_method_not_allowed");
        EXPECT_TRUE(failure.rejected());
    }
    // No process id, no handshake and a generation still at 0 together show that the refusal came
    // before any connection was tried.
    EXPECT_FALSE(m_reader->processId());
    EXPECT_FALSE(m_reader->isInitialized());
    EXPECT_EQ(m_reader->generation(), 0u);
}

} // namespace
