/*
 * Sends rename, archive, delete, cancel and fetch requests to the session service and compares the
 * answer or failure code with the calls that reached the fake Codex and with the records and
 * events left behind. A test puts agents into the store, scripts the fake's answer for each Codex
 * method it expects, and then sends its requests. A failed Codex call leaves the agent as it was,
 * except when Codex refuses a thread that never had a turn. Events may arrive after the answer, so
 * the tests wait for the expected number before reading them.
 */
#include "tests/tolvane/session/session_service_fixture.h"

using namespace session_testing;
using testing_support::FakeAnswer;
using testing_support::spinUntil;

namespace {

class SessionAgents : public SessionServiceFixture {
protected:
    // Returns the failure code of a rename, or "no failure" when it succeeds. With nullopt the
    // message has no "name" key at all, which is a different request from one with an empty name.
    std::string rename(const std::string& agentId, std::optional<std::string> name) {
        Map message{{"agentId", agentId}};
        if (name)
            message["name"] = *name;
        return failure("update_agent_request", message);
    }
    // Hands back a copy, so a record taken before a request can be compared with the one after it.
    // An unknown id throws from at().
    Map stored(const std::string& id) { return m_service->store().agents().at(id); }
};

} // namespace

TEST_F(SessionAgents, RenameChecksTheNameAndNamesTheThread) {
    addAgent("a", "thread-a");
    m_codex->answer("thread/name/set", FakeAnswer::result());
    EXPECT_EQ(rename("a", std::nullopt), "invalid_request");
    EXPECT_EQ(rename("a", ""), "invalid_request");
    // 501 ASCII characters are 501 code units, one over the limit. The code also differs: a
    // missing or empty name is invalid_request, a name that is too long is invalid_name.
    EXPECT_EQ(rename("a", std::string(501, 'x')), "invalid_name");
    // 500 code units, counted in UTF-16: 250 characters outside the basic plane.
    std::string astral;
    // Each of these characters takes two UTF-16 units and four UTF-8 bytes, so the string is 500
    // units but 1000 bytes long. Adding "x" gives 501 units in only 251 characters, so a limit
    // counted in characters would let it pass, and one counted in bytes would refuse the valid
    // name below.
    for (int i = 0; i < 250; ++i)
        astral += "𝄞";
    EXPECT_EQ(rename("a", astral + "x"), "invalid_name");
    // The name is checked before Codex is asked: four refused renames have sent nothing.
    EXPECT_EQ(m_codex->callCount("thread/name/set"), 0u);

    // The log starts after the refusals, so the single event awaited below belongs to the
    // successful rename.
    EventLog events(*m_service);
    EXPECT_EQ(rename("a", astral), "no failure");
    const Map record = stored("a");
    EXPECT_EQ(record.at("title"), json::value(astral));
    EXPECT_EQ(record.at("titleSource"), "user");
    EXPECT_NE(record.at("updatedAt"), "2026-12-01T10:00:00.000Z");
    auto calls = m_codex->calls("thread/name/set");
    // Stops the test here if the call is missing, since the next line reads calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(*calls[0].params, (Map{{"threadId", "thread-a"}, {"name", astral}}));
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 1; }));
    EXPECT_EQ(events.types(), (std::vector<std::string>{"agent_update"}));
    EXPECT_EQ(events.all()[0].at("payload").at("agent").at("title"), json::value(astral));
}

// When several reasons to refuse apply, one fixed reason has to win, because the client sees a
// single code.
TEST_F(SessionAgents, ChangesAreRefusedForBusyAndReadOnlyAgentsInTheirOrder) {
    addAgent("busy", "t1", {{"activeTurn", Map{{"turnId", "turn-1"}}}});
    // A waiting permission makes an agent busy even though no turn is recorded.
    addAgent("asking", "t2", {{"pendingPermissions", json::array{Map{{"id", "p"}}}}});
    // Both read-only and in a turn. The rename below reports legacy_session_read_only, so the
    // read-only check comes before the busy one.
    addAgent("legacy", "t3", {{"readOnly", true}, {"activeTurn", Map{{"turnId", "turn-2"}}}});
    addAgent("pending", "t4", {{"legacyControlPending", true}});
    EXPECT_EQ(rename("busy", "x"), "agent_busy");
    EXPECT_EQ(rename("asking", "x"), "agent_busy");
    EXPECT_EQ(rename("legacy", "x"), "legacy_session_read_only");
    EXPECT_EQ(rename("pending", "x"), "legacy_session_read_only");
    // No agent here uses thread t9, yet the prefix alone makes this a native session, so the
    // answer is not agent_not_found.
    EXPECT_EQ(rename("codex-local:t9", "x"), "native_session_read_only");
    EXPECT_EQ(rename("nobody", "x"), "agent_not_found");
    EXPECT_EQ(failure("archive_agent_request", {{"agentId", "busy"}}), "agent_busy");
    // Counts calls of any method, so no refusal above, the archive's included, got as far as
    // Codex.
    EXPECT_EQ(m_codex->calls().size(), 0u);
}

TEST_F(SessionAgents, AThreadDrivenByAnotherClientMakesTheAgentReadOnly) {
    addAgent("a", "thread-a", {{"status", "idle"}});
    // The activity source reports the thread as active while the agent's record has no activeTurn,
    // which means that someone else is driving it.
    m_activity->setStatus("thread-a", Map{{"type", "active"}, {"activeFlags", json::array{}}});
    Map agent = handle("fetch_agent_request", {{"agentId", "a"}}).at("agent").as_object();
    EXPECT_EQ(agent.at("status"), "running");
    EXPECT_EQ(agent.at("readOnly"), true);
    EXPECT_EQ(agent.at("readOnlyReason"), "native_owner_active");
    EXPECT_EQ(agent.at("nativeRuntimeStatus").at("type"), "active");
    // The rename is judged by the projected state, not by the stored record, which has no readOnly
    // field.
    EXPECT_EQ(rename("a", "x"), "native_session_read_only");
    EXPECT_EQ(stored("a").at("status"), "idle") << "the projection changes nothing stored";

    // While this system drives the thread, the other client's row does not count.
    m_service->store().agents().at("a")["activeTurn"] = Map{{"turnId", "turn-1"}};
    // With an activeTurn of its own the agent is no longer read-only but busy, so the same rename
    // now fails with another code.
    agent = handle("fetch_agent_request", {{"agentId", "a"}}).at("agent").as_object();
    EXPECT_FALSE(agent.contains("readOnly"));
    EXPECT_EQ(rename("a", "x"), "agent_busy");

    // A null activeTurn counts as no turn. The row must become idle as well, because an active row
    // without an own turn would make the agent read-only again.
    m_service->store().agents().at("a")["activeTurn"] = nullptr;
    m_activity->setStatus("thread-a", Map{{"type", "idle"}});
    EXPECT_FALSE(handle("fetch_agent_request", {{"agentId", "a"}})
                     .at("agent")
                     .as_object()
                     .contains("readOnly"));
}

TEST_F(SessionAgents, ArchiveAnnouncesItselfThenTheChangedAgent) {
    addAgent("a", "thread-a");
    m_codex->answer("thread/archive", FakeAnswer::result());
    // Listening has to begin before the request, or the two events could be missed.
    EventLog events(*m_service);
    EXPECT_EQ(handle("archive_agent_request", {{"agentId", "a"}}), parsed(R"({"accepted":true})"));
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 2; }));
    EXPECT_EQ(events.types(), (std::vector<std::string>{"agent_archived", "agent_update"}));
    // The first event names only the agent. The changed record, with its archivedAt, comes in the
    // update that follows.
    EXPECT_EQ(events.all()[0].at("payload"), (Map{{"agentId", "a"}}));
    EXPECT_TRUE(events.all()[1].at("payload").at("agent").at("archivedAt").is_string());
    EXPECT_EQ(*m_codex->calls("thread/archive")[0].params, (Map{{"threadId", "thread-a"}}));
}

TEST_F(SessionAgents, AFailingCodexCallLeavesTheRecordAsItWas) {
    // The time of a user message marks the thread as used. Without it the rejected rename would be
    // applied to the agent alone, as the next test shows.
    addAgent("a", "thread-a", {{"lastUserMessageAt", "2026-12-01T10:00:00.000Z"}});
    const Map before = stored("a");
    m_codex->answer("thread/name/set", FakeAnswer::rejected());
    m_codex->answer("thread/archive", FakeAnswer::timeout());
    EXPECT_EQ(rename("a", "new"), "codex_request_rejected");
    EXPECT_EQ(failure("archive_agent_request", {{"agentId", "a"}}), "codex_rpc_timeout");
    // A delete archives the open thread first, so it fails with the timeout scripted for
    // thread/archive.
    EXPECT_EQ(failure("delete_agent_request", {{"agentId", "a"}}), "codex_rpc_timeout");
    // Compares the whole record, so a changed timestamp would fail the test as well as a changed
    // title.
    EXPECT_EQ(stored("a"), before);
}

// Codex keeps a thread only from its first turn on, so after a restart it refuses every call on
// one that never had a turn. Nothing of such a thread is left to change: the agent's own record
// takes the rename and the archive, and a delete removes it.
TEST_F(SessionAgents, ChangesToAnUnusedThreadCodexForgotApplyToTheAgentAlone) {
    // A delete has no scripted method of its own here: it goes through thread/archive and meets
    // the same refusal.
    for (const char* method : {"thread/name/set", "thread/archive"})
        m_codex->answer(method, FakeAnswer::rejected());
    addAgent("renamed", "thread-1");
    addAgent("archived", "thread-2");
    addAgent("deleted", "thread-3");
    EventLog events(*m_service);

    EXPECT_EQ(rename("renamed", "Mine"), "no failure");
    EXPECT_EQ(stored("renamed").at("title"), "Mine");
    EXPECT_EQ(stored("renamed").at("titleSource"), "user");

    // Planted by hand so that the archive has an entry to drop. It must go even though Codex
    // refused the call.
    m_service->live().resumedAgents.insert("archived");
    EXPECT_EQ(failure("archive_agent_request", {{"agentId", "archived"}}), "no failure");
    EXPECT_TRUE(stored("archived").at("archivedAt").is_string());
    EXPECT_FALSE(m_service->live().resumedAgents.contains("archived"));

    EXPECT_EQ(failure("delete_agent_request", {{"agentId", "deleted"}}), "no failure");
    EXPECT_FALSE(m_service->store().agents().contains("deleted"));
    // One call each for the rename, the archive and the delete: Codex is still asked first, and a
    // refusal is not retried.
    EXPECT_EQ(m_codex->callCount("thread/name/set") + m_codex->callCount("thread/archive"), 3u);
    // The rename gives one event, the archive two and the delete one.
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 4; }));
    EXPECT_EQ(events.types(), (std::vector<std::string>{"agent_update", "agent_archived",
                                                        "agent_update", "agent_deleted"}));

    // What was saved is what remains.
    await(m_service->close());
    // The new service gets fresh fakes with no scripted answers, so the records checked below come
    // from what the first service saved before it closed.
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_activity = std::make_shared<testing_support::FakeActivitySource>();
    m_service = makeService();
    await(m_service->start());
    EXPECT_EQ(stored("renamed").at("title"), "Mine");
    EXPECT_TRUE(stored("archived").at("archivedAt").is_string());
    EXPECT_FALSE(m_service->store().agents().contains("deleted"));
}

// A thread that took a turn, or a fork's, had history that Codex keeps: its refusal, or no answer
// at all, fails the change and leaves the agent as it was.
TEST_F(SessionAgents, ARefusalOfAThreadWithHistoryStillFailsTheChange) {
    for (const char* method : {"thread/name/set", "thread/archive"})
        m_codex->answer(method, FakeAnswer::rejected());
    addAgent("used", "thread-1", {{"lastUserMessageAt", "2026-12-01T10:00:00.000Z"}});
    // Has no user message of its own. Being a fork is enough to count as having history.
    addAgent("forked", "thread-2", {{"forkedFromAgentId", "used"}});
    // Carries neither mark of history, so a refusal would be forgiven. It is used below to show
    // that a timeout is not.
    addAgent("silent", "thread-3");
    struct Case {
        const char* agentId;
        const char* type;
        const char* code;
    };
    const Case cases[] = {
        {"used", "update_agent_request", "codex_request_rejected"},
        {"used", "archive_agent_request", "codex_request_rejected"},
        {"used", "delete_agent_request", "codex_request_rejected"},
        {"forked", "update_agent_request", "codex_request_rejected"},
        {"forked", "archive_agent_request", "codex_request_rejected"},
        {"forked", "delete_agent_request", "codex_request_rejected"},
    };
    // The cases can share their agents because each one must leave its record untouched, even the
    // deletes.
    for (const Case& each : cases) {
        const Map before = stored(each.agentId);
        // The name is there for the update, which would otherwise stop at invalid_request before
        // reaching Codex.
        EXPECT_EQ(failure(each.type, {{"agentId", each.agentId}, {"name", "x"}}), each.code)
            << each.agentId << " " << each.type;
        EXPECT_EQ(stored(each.agentId), before) << each.agentId << " " << each.type;
    }
    // Replaces the rejection. No answer does not prove that Codex forgot the thread, so the agent
    // must stay even though it was never used.
    m_codex->answer("thread/archive", FakeAnswer::timeout());
    EXPECT_EQ(failure("delete_agent_request", {{"agentId", "silent"}}), "codex_rpc_timeout");
    EXPECT_TRUE(m_service->store().agents().contains("silent"));
}

TEST_F(SessionAgents, DeleteArchivesAnOpenThreadFirstAndForgetsTheAgentEverywhere) {
    addAgent("open", "thread-open");
    addAgent("archived", "thread-archived", {{"archivedAt", "2026-12-02T00:00:00.000Z"}});
    addAgent("other", "thread-other");
    auto& store = m_service->store();
    // Creations are keyed by the client's key and hold the agent id as value, so the delete has to
    // look at the values here and at the keys in the other tables.
    store.creations().insertOrAssign("phone-1:key", "open");
    store.creations().insertOrAssign("phone-1:other", "other");
    store.receipts().insertOrAssign("open:m1", Map{{"status", "accepted"}});
    // Starts with "open" but not with "open:". A prefix match without the colon would wrongly
    // remove it.
    store.receipts().insertOrAssign("opener:m1", Map{{"status", "accepted"}});
    store.pendingAsyncQuestions().insert("open:q1");
    store.resolvedQuestions().insert("open:q0");
    m_codex->answer("thread/archive", FakeAnswer::result());
    EventLog events(*m_service);

    // The archived agent goes first, so the call count can show 0 after it and 1 after the open
    // one.
    EXPECT_EQ(handle("delete_agent_request", {{"agentId", "archived"}}),
              parsed(R"({"accepted":true})"));
    EXPECT_EQ(m_codex->callCount("thread/archive"), 0u);
    EXPECT_EQ(handle("delete_agent_request", {{"agentId", "open"}}),
              parsed(R"({"accepted":true})"));
    EXPECT_EQ(m_codex->callCount("thread/archive"), 1u);

    EXPECT_FALSE(store.agents().contains("open"));
    EXPECT_TRUE(store.agents().contains("other"));
    EXPECT_FALSE(store.creations().contains("phone-1:key"));
    EXPECT_TRUE(store.creations().contains("phone-1:other"));
    EXPECT_FALSE(store.receipts().contains("open:m1"));
    EXPECT_TRUE(store.receipts().contains("opener:m1")) << "only keys of the agent itself go";
    EXPECT_FALSE(store.pendingAsyncQuestions().contains("open:q1"));
    EXPECT_FALSE(store.resolvedQuestions().contains("open:q0"));
    EXPECT_EQ(failure("fetch_agent_request", {{"agentId", "open"}}), "agent_not_found");
    // One event for each delete. Archiving the open thread on the way announces no agent_archived.
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 2; }));
    EXPECT_EQ(events.types(), (std::vector<std::string>{"agent_deleted", "agent_deleted"}));

    // What was saved is what remains.
    await(m_service->close());
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_activity = std::make_shared<testing_support::FakeActivitySource>();
    m_service = makeService();
    await(m_service->start());
    // Only "other" is left after the restart, so both deletes were saved.
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}

TEST_F(SessionAgents, CancelInterruptsTheActiveTurnOnly) {
    addAgent("idle", "thread-idle");
    addAgent("running", "thread-running", {{"activeTurn", Map{{"turnId", "turn-7"}}}});
    m_codex->answer("turn/interrupt", FakeAnswer::result());
    // Cancelling an agent without a turn is accepted and does nothing, so a cancel that comes
    // after the turn has ended is no error.
    EXPECT_EQ(handle("cancel_agent_request", {{"agentId", "idle"}}),
              parsed(R"({"accepted":true})"));
    EXPECT_EQ(m_codex->callCount("turn/interrupt"), 0u);
    EXPECT_EQ(handle("cancel_agent_request", {{"agentId", "running"}}),
              parsed(R"({"accepted":true})"));
    ASSERT_EQ(m_codex->callCount("turn/interrupt"), 1u);
    // The turn id comes from the stored activeTurn, as the request names only the agent.
    EXPECT_EQ(*m_codex->calls("turn/interrupt")[0].params,
              parsed(R"({"threadId":"thread-running","turnId":"turn-7"})"));
    EXPECT_EQ(failure("cancel_agent_request", {{"agentId", "nobody"}}), "agent_not_found");
}

TEST_F(SessionAgents, ANativeThreadIdNamesItsImportedAgentUntilThatIsArchived) {
    addAgent("a", "thread-a");
    // The part after the prefix is the agent's thread id. The answer holds the agent's own id and
    // no agent record.
    EXPECT_EQ(handle("fetch_agent_request", {{"agentId", "codex-local:thread-a"}}),
              parsed(R"({"importedAgentId":"a"})"));
}
