/*
 * Drives SessionService through its public requests and checks the answers, the error codes and
 * the state left in the store. The service tests share the fixture's pattern: seed agents in
 * memory, script the fakes, send a request, then look at the store or the fakes. Tests of a
 * restart close the service and build another on the same folder, with new fakes where the old
 * ones were closed. The last two tests need no service and check the id and time helpers alone.
 */
#include "tests/tolvane/session/session_service_fixture.h"

#include "tolvane/session/session_helpers.h"

#include <QFile>

using namespace session_testing;
using testing_support::FakeAnswer;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

class SessionServiceCore : public SessionServiceFixture {};

} // namespace

TEST_F(SessionServiceCore, StartIsMemoisedAndCloseRefusesWorkAfterwards) {
    await(m_service->start());
    await(m_service->start());
    addAgent("a", "thread-a");
    await(m_service->close());
    await(m_service->close());
    // The agent exists, so the code shows that the closed state is reported instead of an answer
    // from the store.
    EXPECT_EQ(failure("fetch_agent_request", {{"agentId", "a"}}), "runtime_closed");
    EXPECT_THROW(await(m_service->start()), tolvane::session::RuntimeException);
    EXPECT_TRUE(m_codex->isClosed());
    EXPECT_TRUE(m_activity->isClosed());
}

TEST_F(SessionServiceCore, AFailedStartFailsEveryRequestWithItsFailure) {
    // The first service is closed before its file is overwritten, so that the next one can take
    // over the folder.
    await(m_service->close());
    QFile file(m_folder.filePath(QStringLiteral("sessions.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Well-formed JSON with a version the store refuses, so the start fails on content and not on
    // parsing.
    file.write(R"({"version":2})");
    file.close();
    m_service = makeService();
    // Nobody calls start() here: the request itself brings out the failed start, and the second
    // request gets the same code, not a later one.
    EXPECT_EQ(failure("project.list.request"), "session_store_invalid");
    EXPECT_EQ(failure("fetch_agent_history_request"), "session_store_invalid");
}

TEST_F(SessionServiceCore, CloseRunsEveryStepAndReleasesTheLockWhenOneFails) {
    await(m_service->start());
    m_activity->failClose("activity pipe broke");
    // The failing step's error still reaches the caller, although the remaining steps run.
    EXPECT_THROW(await(m_service->close()), std::runtime_error);
    EXPECT_TRUE(m_codex->isClosed()) << "later steps ran";
    // The lock is free again: a new service on the same folder starts.
    m_activity = std::make_shared<testing_support::FakeActivitySource>();
    // makeService passes on whatever the members hold, so the closed fakes must be replaced before
    // it is called.
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_service = makeService();
    await(m_service->start());
}

TEST_F(SessionServiceCore, OlderPromptTitlesAreResetAtStart) {
    await(m_service->start());
    // The two records differ in where the title came from: one taken from a prompt is reset at the
    // next start, one set by the user is kept.
    addAgent("a", "thread-a", {{"title", "fix the build"}, {"titleSource", "prompt"}});
    addAgent("b", "thread-b", {{"title", "Mine"}, {"titleSource", "user"}});
    // addAgent changes memory only, and the next service reads these records from the file.
    await(m_service->store().save());
    await(m_service->close());
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_activity = std::make_shared<testing_support::FakeActivitySource>();
    m_service = makeService();
    await(m_service->start());
    const Map& a = m_service->store().agents().at("a");
    EXPECT_EQ(a.at("title"), "新会话");
    EXPECT_FALSE(a.contains("titleSource"));
    EXPECT_EQ(m_service->store().agents().at("b").at("titleSource"), "user");
}

TEST_F(SessionServiceCore, UnservedTypesGoToTheExtensionHandler) {
    // With no handler set, the code depends on the type: an unknown request is unsupported, while
    // the recent-sessions request reports that the extension is unavailable.
    EXPECT_EQ(failure("speech.vocabulary.request"), "unsupported_command");
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request"), "extension_unavailable");
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request",
                      parsed(R"({"providers":["pelvaro-speech-vocabulary"]})")),
              "extension_unavailable");

    std::vector<std::string> asked;
    m_service->setExtensionHandler(
        [&asked](std::string type, Map message,
                 std::string clientId) -> QCoro::Task<std::optional<Map>> {
            asked.push_back(type + "/" + clientId);
            // An empty optional means the handler declines the type, which the caller sees as
            // unsupported_command.
            if (type == "none.request")
                co_return std::nullopt;
            co_return message;
        });
    EXPECT_EQ(handle("speech.vocabulary.request", {{"x", 1}}, "phone-2"), (Map{{"x", 1}}));
    EXPECT_EQ(failure("none.request"), "unsupported_command");
    Map providers = parsed(R"({"providers":["pelvaro-speech-vocabulary"]})");
    EXPECT_EQ(handle("fetch_recent_provider_sessions_request", providers), providers);
    // Only the three requests sent since the handler was set appear, in order; phone-1 is the
    // default client id of handle and failure.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"speech.vocabulary.request/phone-2", "none.request/phone-1",
                                        "fetch_recent_provider_sessions_request/phone-1"}));
    // A number where a list belongs fails with the general code, not with extension_unavailable.
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request", parsed(R"({"providers":7})")),
              "remote_operation_failed");
}

TEST_F(SessionServiceCore, TimelineSubscriptionKeepsTextEntriesInOrder) {
    addAgent("a", "thread-a");
    // A missing agentIds counts as an empty list.
    EXPECT_EQ(handle("agent.timeline.set_subscription.request"),
              parsed(R"({"accepted":true,"agentIds":[]})"));
    // The number 5 is dropped, while the repeated "a" is kept: entries are filtered by type but
    // not made unique.
    EXPECT_EQ(
        handle("agent.timeline.set_subscription.request", parsed(R"({"agentIds":["a",5,"a"]})")),
        parsed(R"({"accepted":true,"agentIds":["a","a"]})"));
    // One unknown id fails the whole request, even beside a known one.
    EXPECT_EQ(failure("agent.timeline.set_subscription.request",
                      parsed(R"({"agentIds":["a","missing"]})")),
              "agent_not_found");
}

TEST_F(SessionServiceCore, RequiredFieldsMustBeNonEmptyText) {
    // Absent, empty and of the wrong type: all three are refused before any lookup, so
    // agent_not_found is left for a proper id that matches nothing.
    for (const char* message : {R"({})", R"({"agentId":""})", R"({"agentId":3})"}) {
        EXPECT_EQ(failure("fetch_agent_request", parsed(message)), "invalid_request") << message;
        EXPECT_EQ(failure("update_agent_request", parsed(message)), "invalid_request") << message;
        EXPECT_EQ(failure("cancel_agent_request", parsed(message)), "invalid_request") << message;
    }
    EXPECT_EQ(failure("fetch_agent_request", {{"agentId", "nobody"}}), "agent_not_found");
}

TEST_F(SessionServiceCore, ActionsOfOneLaneRunInOrderEvenAfterAFailure) {
    // A thread that took a turn: Codex's refusal of it is a failure.
    addAgent("a", "thread-a", {{"lastUserMessageAt", "2026-12-01T10:00:00.000Z"}});
    // Holding the call keeps the first rename in flight while the second is queued. The queued
    // answers are used in call order: the first rename is rejected, the second succeeds.
    m_codex->hold("thread/name/set");
    m_codex->enqueue("thread/name/set", FakeAnswer::rejected());
    m_codex->enqueue("thread/name/set", FakeAnswer::result());
    auto first = platform::share(
        m_service->handle("update_agent_request", {{"agentId", "a"}, {"name", "one"}}, "p"));
    auto second = platform::share(
        m_service->handle("update_agent_request", {{"agentId", "a"}, {"name", "two"}}, "p"));
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/name/set") == 1; }));
    // The wait above ends as soon as the first call arrives; this pause gives a second call time
    // to show up if the lane let it through.
    spinFor(20ms);
    EXPECT_EQ(m_codex->heldCount("thread/name/set"), 1u) << "the second waits for the first";
    m_codex->release("thread/name/set");
    EXPECT_THROW(await(first), tolvane::codex::CodexRpcException);
    // The second call arrives only now, after the first has failed, so a failure passes the lane
    // on instead of blocking it.
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/name/set") == 1; }));
    m_codex->unhold("thread/name/set");
    m_codex->release("thread/name/set");
    EXPECT_EQ(await(second), parsed(R"({"accepted":true})"));
    EXPECT_EQ(m_service->store().agents().at("a").at("title"), "two");
}

TEST_F(SessionServiceCore, EventsAfterTheCloseAreDropped) {
    await(m_service->start());
    EventLog events(*m_service);
    m_service->emitEvent("agent_deleted", {{"agentId", "x"}});
    await(m_service->close());
    m_service->emitEvent("agent_deleted", {{"agentId", "y"}});
    // Gives a wrongly delivered event time to arrive before the count is checked.
    spinFor(20ms);
    // An assertion rather than an expectation, since the next line indexes the first event.
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0], parsed(R"({"type":"agent_deleted","payload":{"agentId":"x"}})"));
}

TEST(SessionHelpers, IdsAreVersionFourUuids) {
    for (int i = 0; i < 50; ++i) {
        const std::string id = tolvane::session::newId();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[13], '-');
        EXPECT_EQ(id[18], '-');
        EXPECT_EQ(id[23], '-');
        // The first digit of the third group is the UUID version.
        EXPECT_EQ(id[14], '4');
        // The first digit of the fourth group carries the variant: its two high bits are 10, which
        // leaves 8 (1000) to b (1011).
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
}

TEST(SessionHelpers, IsoTurnsTimestampsIntoUtcText) {
    using tolvane::session::iso;
    // Both columns are JSON text. 1700000000 is read as seconds and 1700000000000 as milliseconds,
    // giving the same instant; the fraction .5 becomes 500 ms, and 23:13 at +01:00 becomes 22:13
    // UTC. Input that yields no date gives null instead of throwing.
    const std::pair<const char*, const char*> table[] = {
        {"1700000000", R"("2023-11-14T22:13:20.000Z")"},
        {"1700000000000", R"("2023-11-14T22:13:20.000Z")"},
        {"1700000000.5", R"("2023-11-14T22:13:20.500Z")"},
        {R"("2023-11-14T23:13:20+01:00")", R"("2023-11-14T22:13:20.000Z")"},
        {R"("2023-11-14T22:13:20.123Z")", R"("2023-11-14T22:13:20.123Z")"},
        {R"("not a date")", "null"},
        {"null", "null"},
        {"8640000000000001", "null"},
        {"true", "null"},
    };
    for (auto [input, expected] : table)
        EXPECT_EQ(platform::dumpJson(iso(platform::parseJson(input))), expected) << input;
    const std::string now = tolvane::session::now();
    // Three fraction digits make 24 characters, six make 27.
    EXPECT_TRUE(now.size() == 24 || now.size() == 27) << now;
    EXPECT_EQ(now.back(), 'Z');
}
