// Forking agents: the fork point, the new record, and fork keys that stay answered across
// restarts, with their attempts "attempting", "accepted" and "unknown".
#include "tests/tolvane/session/agent_factory_fixture.h"
#include "tolvane/session/session_store_file.h"

using namespace session_testing;

namespace {

// One stored agent, "source", on the Codex thread "thread-src", with scripted answers for reading
// and forking it. The answers look at m_sourceThread and m_forkAnswer when they are called, so a
// test sets up its case by changing these two members before the request.
class AgentForkTest : public AgentFactoryTest {
protected:
    void SetUp() override {
        AgentFactoryTest::SetUp();
        addAgent("source", "thread-src",
                 {{"cwd", project().toStdString()},
                  {"title", "Source title"},
                  {"titleSource", "user"},
                  {"model", "gpt-source"},
                  {"thinkingOptionId", "low"},
                  {"currentModeId", "full-access"}});
        // The thread's folder differs from the one in the agent's record, so a fork in the project
        // folder shows that the record goes first. turn-1 is the last finished turn and turn-2
        // still runs; ask-3 differs from the other questions in being synchronous.
        m_sourceThread = parsed(R"({"id":"thread-src","cwd":"/nowhere","turns":[
            {"id":"turn-1","status":"completed","items":[
                {"id":"ask-1","type":"question","delivery":"async"},
                {"id":"msg-1","type":"agentMessage"}]},
            {"id":"turn-2","status":"inProgress","items":[
                {"id":"ask-2","type":"question","delivery":"async"},
                {"id":"ask-3","type":"question","delivery":"sync"}]}]})");
        // The base fixture calls this hook in restart() alone, so the first service needs the call
        // here.
        scriptAfterRestart();
        m_forkAnswer = parsed(R"({"thread":{"id":"thread-fork","status":{"type":"idle"},
            "name":null},"model":"gpt-forked","reasoningEffort":"high","serviceTier":"fast",
            "sandbox":{"type":"workspaceWrite"}})");
    }

    // thread/read answers the source thread; the paged listing is unavailable, so the reader
    // takes the turns of thread/read itself.
    void scriptAfterRestart() override {
        m_codex->answer("thread/read", [this](const std::optional<Map>& params) {
            Map thread = m_sourceThread;
            // Any thread other than the source is refused, which is how a test gets a thread Codex
            // does not know.
            if (params && params->at("threadId") != thread.at("id"))
                return FakeAnswer::rejected();
            if (!params || !params->contains("includeTurns") ||
                !params->at("includeTurns").as_bool())
                thread.erase("turns");
            return FakeAnswer::result(Map{{"thread", std::move(thread)}});
        });
        m_codex->answer("thread/fork", [this](const std::optional<Map>&) {
            return FakeAnswer::result(m_forkAnswer);
        });
    }

    static Map forkMessage(const std::string& key, const std::string& source = "source") {
        return {{"sourceAgentId", source}, {"idempotencyKey", key}};
    }

    // The extras are written over the basic message, so they can add members such as "title" or
    // replace the ones already there.
    Map fork(const std::string& key, Map extra = {}) {
        Map message = forkMessage(key);
        for (auto& [name, value] : extra)
            message[name] = value;
        return handle("agent.fork.request", std::move(message));
    }

    // As fork(), but for a request that must fail; gives the error code. The source comes last
    // because most callers keep the default.
    std::string forkFailure(const std::string& key, Map extra = {},
                            const std::string& source = "source") {
        Map message = forkMessage(key, source);
        for (auto& [name, value] : extra)
            message[name] = value;
        return failure("agent.fork.request", std::move(message));
    }

    // Fork records are filed under client and key together: "k" from phone-1 is "fork:phone-1:k".
    // Null when there is no such record. The pointer leads into the current service's store, so do
    // not keep it over restart().
    const Map* forkRecord(const std::string& key) {
        return m_service->store().forks().find("fork:phone-1:" + key);
    }

    // "none" means that no record exists, which leaves the key free; it is not a state found in
    // the store.
    std::string stateOf(const std::string& key) {
        const Map* record = forkRecord(key);
        return record ? std::string(record->at("state").as_string()) : "none";
    }

    Map m_sourceThread;
    Map m_forkAnswer;
};

} // namespace

TEST_F(AgentForkTest, ForksAfterTheLastFinishedTurnAndRecordsTheNewAgent) {
    // Holding the call stops the fork between the written attempt and Codex's answer, the one
    // moment at which the attempt can be seen in the file.
    m_codex->hold("thread/fork");
    auto forking = m_service->handle("agent.fork.request", forkMessage("k"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/fork") == 1; }));
    // The attempt is in the file before Codex is asked.
    const Map attempt = savedFile().at("forks").at("fork:phone-1:k").as_object();
    // There is no "agentId" yet, as the new agent does not exist before Codex has answered.
    EXPECT_EQ(keysOf(attempt), (std::vector<std::string>{"state", "sourceAgentId",
                                                         "sourceNativeHandle", "attemptedAt"}));
    EXPECT_EQ(attempt.at("state"), "attempting");
    EXPECT_EQ(attempt.at("sourceAgentId"), "source");
    EXPECT_EQ(attempt.at("sourceNativeHandle"), "thread-src");

    // Listening starts while the fork is held, so the log has just what the finished fork sends.
    EventLog events(*m_service);
    m_codex->releaseAll("thread/fork");
    const Map reply = await(std::move(forking));

    const auto calls = m_codex->calls("thread/fork");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(keysOf(*calls[0].params),
              (std::vector<std::string>{"threadId", "lastTurnId", "cwd", "approvalPolicy",
                                        "approvalsReviewer", "sandbox", "deferGoalContinuation",
                                        "excludeTurns"}));
    // turn-2 is still running, so the copy ends with turn-1. The source is in "full-access" mode,
    // yet the fork asks for "on-request" approval and a "workspace-write" sandbox: full access is
    // not handed on, and the new agent's mode below is "auto".
    EXPECT_EQ(*calls[0].params,
              parsed(R"({"threadId":"thread-src","lastTurnId":"turn-1","cwd":")" +
                     project().toStdString() +
                     R"(","approvalPolicy":"on-request","approvalsReviewer":"user",)"
                     R"("sandbox":"workspace-write","deferGoalContinuation":true,)"
                     R"("excludeTurns":true})"));

    EXPECT_EQ(reply.at("sourceAgentId"), "source");
    const Map& agent = reply.at("agent").as_object();
    // No "titleSource", although the source has one: the title is copied, but not the mark that a
    // user chose it.
    EXPECT_EQ(keysOf(agent), recordKeys(false, true));
    const std::string id(agent.at("id").as_string());
    EXPECT_NE(id, "source");
    EXPECT_EQ(agent.at("title"), "Source title");
    // Model and effort are those of Codex's answer, not the source's "gpt-source" and "low".
    EXPECT_EQ(agent.at("model"), "gpt-forked");
    EXPECT_EQ(agent.at("thinkingOptionId"), "high");
    EXPECT_EQ(agent.at("currentModeId"), "auto");
    EXPECT_EQ(agent.at("forkedFromAgentId"), "source");
    EXPECT_EQ(agent.at("cwd"), json::value(project().toStdString()));
    // parsed() gives an object, so the expected array is wrapped in a member "f" and taken out
    // again.
    EXPECT_EQ(agent.at("features"), parsed(R"({"f":[{"id":"fast_mode","value":true},)"
                                           R"({"id":"service_tier","value":"fast"}]})")
                                        .at("f"));
    EXPECT_EQ(agent.at("persistence"),
              parsed(R"({"nativeHandle":"thread-fork","sessionId":"thread-fork"})"));
    // The reply carries the record just as it is stored.
    EXPECT_EQ(m_service->store().agents().at(id), agent);
    EXPECT_TRUE(m_service->live().resumedAgents.contains(id));
    // Kept in the form every turn of the agent carries.
    EXPECT_EQ(m_service->live().workspacePolicies.at(id).at("type"), "workspaceWrite");

    // Only the asynchronous questions of the copied history, never raised for the new agent.
    const auto& resolved = m_service->store().resolvedQuestions();
    // The ids are made from the new agent's id and the question's item id. ask-2 is listed
    // although its turn lies after the fork point; ask-3 is missing because it is synchronous.
    EXPECT_EQ(std::vector<std::string>(resolved.begin(), resolved.end()),
              (std::vector<std::string>{id + ":permission-ask-1", id + ":permission-ask-2"}));

    const Map accepted = savedFile().at("forks").at("fork:phone-1:k").as_object();
    EXPECT_EQ(accepted.at("state"), "accepted");
    EXPECT_EQ(accepted.at("agentId"), json::value(id));
    // Accepting completes the record of the attempt and keeps its time, instead of starting a new
    // one.
    EXPECT_EQ(accepted.at("attemptedAt"), attempt.at("attemptedAt"));
    EXPECT_EQ(savedFile().at("agents").as_array().size(), 2u);

    // The event may come later than the reply, so the test waits for it.
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 1; }));
    EXPECT_EQ(events.all()[0].at("type"), "agent_update");
    EXPECT_EQ(events.all()[0].at("payload").at("agent").at("id"), json::value(id));
}

// The fork point is the last finished turn; if there is none, the point before the running turn;
// with no turns at all, none is sent. A finished turn without an id cannot be named, so the fork
// fails before Codex is asked.
TEST_F(AgentForkTest, ChoosesTheForkPointFromTheTurns) {
    struct Case {
        const char* name;
        const char* turns;
        const char* point; // nullptr: neither lastTurnId nor beforeTurnId
        const char* turnId;
        const char* code; // nullptr: the fork succeeds
    };
    // "failed" and "interrupted" count as finished just like "completed": of t1 failed, t2
    // interrupted and t3 running, t2 is chosen.
    const Case cases[] = {
        {"no turns", "[]", nullptr, nullptr, nullptr},
        {"only a running turn", R"([{"id":"t1","status":"inProgress","items":[]}])", "beforeTurnId",
         "t1", nullptr},
        {"last finished of several",
         R"([{"id":"t1","status":"failed","items":[]},{"id":"t2","status":"interrupted",
            "items":[]},{"id":"t3","status":"inProgress","items":[]}])",
         "lastTurnId", "t2", nullptr},
        {"finished turn without an id", R"([{"id":"","status":"completed","items":[]}])", nullptr,
         nullptr, "codex_history_unavailable"},
    };
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, calls().at(0) below would find the fork of an earlier case.
        m_codex->clearLogs();
        m_sourceThread["turns"] = parsed(std::string(R"({"t":)") + c.turns + "}").at("t");
        // A thread id of its own for each case, so that the agents stored by successive forks do
        // not share one. The first case gets "fork-1" and the key "k1".
        m_forkAnswer["thread"].as_object()["id"] = "fork-" + std::to_string(++key);
        const std::string forkKey = "k" + std::to_string(key);
        if (c.code) {
            EXPECT_EQ(forkFailure(forkKey), c.code);
            // The failure comes before the attempt is recorded, so the key stays unused.
            EXPECT_EQ(m_codex->callCount("thread/fork"), 0u);
            EXPECT_EQ(stateOf(forkKey), "none");
            continue;
        }
        fork(forkKey);
        const Map params = *m_codex->calls("thread/fork").at(0).params;
        EXPECT_EQ(params.contains("lastTurnId"), c.point && std::string(c.point) == "lastTurnId");
        EXPECT_EQ(params.contains("beforeTurnId"),
                  c.point && std::string(c.point) == "beforeTurnId");
        if (c.point) {
            EXPECT_EQ(params.at(c.point), c.turnId);
        }
    }
}

// Title length is counted in UTF-16 units, with 500 as the limit. The sign used here takes two
// units, so 250 of them make exactly 500 and pass, while one more "x" makes 501 and is refused. A
// count of characters would let both through, and a count of UTF-8 bytes would refuse both.
TEST_F(AgentForkTest, ChecksTheTitleAfterRegisteringTheProject) {
    std::string astral;
    for (int i = 0; i < 250; ++i)
        astral += "𝄞";
    EXPECT_EQ(forkFailure("a", {{"title", astral + "x"}}), "invalid_request");
    // A title of nothing but spaces and one that is not a string are refused too, instead of
    // falling back to the source's title.
    EXPECT_EQ(forkFailure("b", {{"title", "   "}}), "invalid_request");
    EXPECT_EQ(forkFailure("c", {{"title", 12}}), "invalid_request");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 0u);
    EXPECT_EQ(stateOf("a"), "none");
    // The project is registered although all three requests failed, and once only, as they name
    // the same folder.
    EXPECT_EQ(m_service->registeredProjects().size(), 1u);
    EXPECT_EQ(savedFile().at("projects").as_array().size(), 1u);

    const Map agent = fork("d", {{"title", astral}}).at("agent").as_object();
    EXPECT_EQ(agent.at("title"), json::value(astral));
    // A title given in the request is marked as the user's, which adds the "titleSource" member.
    EXPECT_EQ(agent.at("titleSource"), "user");
    EXPECT_EQ(keysOf(agent), recordKeys(true, true));
}

TEST_F(AgentForkTest, TakesWhatCodexLeavesOutFromTheSource) {
    // A name and a tier from Codex win; without them, the source's and the standard tier.
    m_forkAnswer = parsed(R"({"thread":{"id":"f1","status":{"type":"idle"},"name":"Codex name"},
        "model":"gpt-forked","serviceTier":"default"})");
    Map agent = fork("a").at("agent").as_object();
    EXPECT_EQ(agent.at("title"), "Codex name");
    EXPECT_FALSE(agent.contains("titleSource"));
    // The answer has no "reasoningEffort", so the source's "low" stays.
    EXPECT_EQ(agent.at("thinkingOptionId"), "low");
    // A tier that Codex names is listed even when it is the standard one; compare the next fork,
    // whose answer has no tier and which gets "fast_mode" alone.
    EXPECT_EQ(agent.at("features"), parsed(R"({"f":[{"id":"fast_mode","value":false},)"
                                           R"({"id":"service_tier","value":"default"}]})")
                                        .at("f"));

    // Values of no use count as left out: a blank name, a model that is not a string, a null
    // effort.
    m_forkAnswer = parsed(R"({"thread":{"id":"f2","status":{"type":"idle"},"name":"  "},
        "model":7,"reasoningEffort":null})");
    agent = fork("b").at("agent").as_object();
    EXPECT_EQ(agent.at("title"), "Source title");
    EXPECT_EQ(agent.at("model"), "gpt-source");
    EXPECT_EQ(agent.at("features"), parsed(R"({"f":[{"id":"fast_mode","value":false}]})").at("f"));

    // A source without a folder of its own forks in its thread's folder.
    m_service->store().agents().at("source").erase("cwd");
    // One unit over the limit of 500, so the source's title is not taken over either and the
    // default title steps in.
    m_service->store().agents().at("source")["title"] = std::string(501, 't');
    m_sourceThread["cwd"] = project().toStdString();
    m_forkAnswer = parsed(R"({"thread":{"id":"f3","status":{"type":"idle"}}})");
    agent = fork("c").at("agent").as_object();
    EXPECT_EQ(agent.at("title"), "新会话");
    EXPECT_EQ(agent.at("cwd"), json::value(project().toStdString()));
    // Now neither the record nor the thread names a folder, so there is nowhere to fork; a network
    // path is refused in the same way. Both fail before an attempt is recorded.
    m_sourceThread.erase("cwd");
    EXPECT_EQ(forkFailure("d"), "invalid_project");
    m_sourceThread["cwd"] = "//server/share";
    EXPECT_EQ(forkFailure("e"), "invalid_project");
    EXPECT_EQ(stateOf("d"), "none");
    EXPECT_EQ(forkFailure("f", {}, "nobody"), "agent_not_found");
}

// Codex did answer, but not with a usable new thread, and it may have made one all the same.
// Asking again could make a second, so the key is spent: its state becomes "unknown" and a repeat
// is refused from the record.
TEST_F(AgentForkTest, AnAnswerThatIsNoNewIdleThreadBlocksTheKey) {
    struct Case {
        const char* name;
        const char* answer;
    };
    // The table keeps a bare pointer into this string, so the string has to outlive it.
    const std::string longId =
        R"({"thread":{"id":")" + std::string(201, 'i') + R"(","status":{"type":"idle"}}})";
    const Case cases[] = {
        {"the source's own thread", R"({"thread":{"id":"thread-src","status":{"type":"idle"}}})"},
        {"a busy thread", R"({"thread":{"id":"f","status":{"type":"active"}}})"},
        {"no status", R"({"thread":{"id":"f"}})"},
        {"no thread", R"({"model":"m"})"},
        {"too long an id", longId.c_str()},
    };
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_forkAnswer = parsed(c.answer);
        const std::string forkKey = "k" + std::to_string(++key);
        EXPECT_EQ(forkFailure(forkKey), "agent_fork_result_unknown");
        EXPECT_EQ(stateOf(forkKey), "unknown");
        EXPECT_EQ(forkFailure(forkKey), "agent_fork_result_unknown");
    }
    // Each key was sent twice but reached Codex once: five calls for ten requests.
    EXPECT_EQ(m_codex->callCount("thread/fork"), std::size(cases));
    EXPECT_EQ(m_service->store().agents().size(), 1u);

    // A link that failed mid-call blocks the key too; a new key forks again.
    m_codex->enqueue("thread/fork", FakeAnswer::timeout());
    // The first failure names the cause, a timeout; the repeat tells only that the result is
    // unknown. The record is in the file too, so a restart would not free the key.
    EXPECT_EQ(forkFailure("lost"), "codex_rpc_timeout");
    EXPECT_EQ(stateOf("lost"), "unknown");
    EXPECT_EQ(savedFile().at("forks").at("fork:phone-1:lost").at("state"), "unknown");
    EXPECT_EQ(forkFailure("lost"), "agent_fork_result_unknown");
    // The last case left an unusable answer behind, so the new key needs a good one.
    m_forkAnswer = parsed(R"({"thread":{"id":"good","status":{"type":"idle"}}})");
    fork("new");
    EXPECT_EQ(stateOf("new"), "accepted");
}

TEST_F(AgentForkTest, AForkCodexRefusedMayBeTriedAgain) {
    // The queued answer serves one call; the next gets the scripted fork again. A refusal, unlike
    // a timeout, tells that no thread was made, so the attempt is taken out of both the store and
    // the file and the same key can go to Codex again.
    m_codex->enqueue("thread/fork", FakeAnswer::rejected());
    EXPECT_EQ(forkFailure("k"), "codex_request_rejected");
    EXPECT_EQ(stateOf("k"), "none");
    EXPECT_FALSE(savedFile().at("forks").as_object().contains("fork:phone-1:k"));
    const Map agent = fork("k").at("agent").as_object();
    EXPECT_EQ(stateOf("k"), "accepted");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 2u);
    EXPECT_EQ(forkRecord("k")->at("agentId"), agent.at("id"));
}

TEST_F(AgentForkTest, AnAcceptedKeyIsAnsweredWithoutCodexAcrossRestarts) {
    const Map first = fork("k");
    const json::value id = first.at("agent").at("id");
    // A key belongs to the source it was first used with. That is checked before the source is
    // looked up: "other" is no agent, yet the answer is a conflict and not "agent_not_found".
    EXPECT_EQ(forkFailure("k", {}, "other"), "idempotency_key_conflict");

    restart();
    // Previews are live data under the thread id, not part of the saved record. Finding one in the
    // reply shows that the repeat is built from the agent as it is now, not replayed from the
    // first reply.
    m_service->live().previews.remember("thread-fork", json::value("a preview"));
    const Map again = fork("k");
    EXPECT_EQ(again.at("agent").at("id"), id);
    EXPECT_EQ(again.at("agent").at("preview"), "a preview"); // the projection
    EXPECT_EQ(again.at("sourceAgentId"), "source");
    // The fake is new since the restart, so neither the start nor the repeated fork has called
    // Codex.
    EXPECT_TRUE(m_codex->calls().empty());
    EXPECT_EQ(forkFailure("k", {}, "other"), "idempotency_key_conflict");

    // Deleting the forked agent leaves its fork record: the key now names nobody.
    m_codex->answer("thread/archive", FakeAnswer::result());
    handle("delete_agent_request", {{"agentId", id}});
    EXPECT_EQ(stateOf("k"), "accepted");
    // The key is not freed by the deletion: a repeat fails instead of quietly making another
    // agent.
    EXPECT_EQ(forkFailure("k"), "agent_not_found");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 0u);
}

TEST_F(AgentForkTest, AnAttemptLeftByACrashStaysUnknown) {
    m_codex->hold("thread/fork");
    auto forking = m_service->handle("agent.fork.request", forkMessage("k"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/fork") == 1; }));
    // The process dies here: the file holds the attempt, and nothing after it is written.
    QFile file(m_service->store().filePath());
    // Read before the service closes, because closing ends the held fork, which may change its
    // record in the file.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray atCrash = file.readAll();
    file.close();
    EXPECT_EQ(parsed(atCrash.toStdString()).at("forks").at("fork:phone-1:k").at("state"),
              "attempting");
    await(m_service->close());
    // How the interrupted fork ends does not matter here. It is awaited so that it is over before
    // the file is put back.
    try {
        await(std::move(forking));
    } catch (const std::exception&) {
    }
    // Puts the file back to the moment of the crash. This has to come after the close and before
    // the restart, which loads it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(atCrash);
    file.close();

    restart();
    EXPECT_EQ(forkFailure("k"), "agent_fork_result_unknown");
    EXPECT_EQ(forkFailure("k", {}, "other"), "idempotency_key_conflict");
    // The stored state is not rewritten on start: a leftover "attempting" blocks the key just as
    // "unknown" does.
    EXPECT_EQ(stateOf("k"), "attempting");
    EXPECT_TRUE(m_codex->calls().empty());
}

// Two equal requests at the same time share one call and one result, while the same key with
// another source is a conflict even before the first has finished.
TEST_F(AgentForkTest, ForksInFlightShareOneCallPerKey) {
    m_codex->hold("thread/fork");
    auto first = m_service->handle("agent.fork.request", forkMessage("k"), "phone-1");
    auto second = m_service->handle("agent.fork.request", forkMessage("k"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/fork") == 1; }));
    EXPECT_EQ(forkFailure("k", {}, "other"), "idempotency_key_conflict");
    // Another key may fork the same source at the same time.
    m_forkAnswer["thread"].as_object()["id"] = "fork-a";
    auto other = m_service->handle("agent.fork.request", forkMessage("k2"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/fork") == 2; }));
    // Stops holding new calls; the two already held still wait. One of them then gets "fork-1" as
    // its answer and the other the scripted one, so the two forks end up with different threads.
    m_codex->unhold("thread/fork");
    m_codex->release("thread/fork", FakeAnswer::result(parsed(
                                        R"({"thread":{"id":"fork-1","status":{"type":"idle"}}})")));
    m_codex->releaseAll("thread/fork");
    const Map one = await(std::move(first));
    const Map two = await(std::move(second));
    const Map three = await(std::move(other));
    EXPECT_EQ(one, two);
    EXPECT_NE(one.at("agent").at("id"), three.at("agent").at("id"));
    EXPECT_EQ(m_codex->callCount("thread/fork"), 2u);
    // The source and two forks: the second request for "k" added no agent.
    EXPECT_EQ(m_service->store().agents().size(), 3u);
}

// Codex has made the thread, but the disk takes no more writes. Reporting success would name an
// agent that is gone after the next start, so the fork fails, the agent is not kept and the key
// stays blocked.
TEST_F(AgentForkTest, AnAcceptedForkWhoseSaveFailedStaysUnknown) {
    // Shared, because the writer goes into the service while the test still switches the flag.
    auto failWrites = std::make_shared<bool>(false);
    tolvane::session::SessionStoreOptions options;
    options.writer = [failWrites](const QString& pending, const QString& final,
                                  const std::string& text) {
        if (*failWrites)
            throw std::runtime_error("disk full");
        tolvane::session::writeSessionFile(pending, final, text);
    };
    // The next service loads its agents from the file, so the source has to be in it before the
    // restart.
    await(m_service->store().save());
    restart(std::move(options));
    const std::size_t agents = m_service->store().agents().size();
    // The attempt is written; the accepted record and the failure's own save are not.
    m_codex->hold("thread/fork");
    auto forking = m_service->handle("agent.fork.request", forkMessage("k"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/fork") == 1; }));
    *failWrites = true;
    m_codex->releaseAll("thread/fork");
    EXPECT_THROW(await(std::move(forking)), std::exception);
    ASSERT_NE(forkRecord("k"), nullptr);
    EXPECT_EQ(stateOf("k"), "unknown");
    // The record has already learned the new agent's id, but the state decides: with "unknown" the
    // key is not answered from it.
    EXPECT_TRUE(forkRecord("k")->contains("agentId"));
    EXPECT_EQ(forkFailure("k"), "agent_fork_result_unknown");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 1u);
    EXPECT_EQ(m_service->store().agents().size(), agents) << "no agent the next start lacks";
    *failWrites = false;
    // Back to the default writer. The key is still blocked and no agent has turned up from the
    // failed save.
    restart();
    EXPECT_EQ(forkFailure("k"), "agent_fork_result_unknown");
    EXPECT_EQ(m_service->store().agents().size(), agents);
}

TEST_F(AgentForkTest, ACodexThreadOfNoStoredAgentCanBeForked) {
    // Without a stored record the folder can come only from the thread, and the fixture's
    // "/nowhere" would not do.
    m_sourceThread["cwd"] = project().toStdString();
    const Map reply = handle("agent.fork.request", forkMessage("k", "codex-local:thread-src"));
    EXPECT_EQ(reply.at("sourceAgentId"), "codex-local:thread-src");
    const Map& agent = reply.at("agent").as_object();
    EXPECT_EQ(agent.at("forkedFromAgentId"), "codex-local:thread-src");
    EXPECT_EQ(agent.at("cwd"), json::value(project().toStdString()));
    // There is no stored title to copy and the answer's name is null, so the default title is
    // used.
    EXPECT_EQ(agent.at("title"), "新会话");
    // Codex gets the bare thread id, without the "codex-local:" prefix; the reply and the new
    // agent keep the prefixed one as their source.
    EXPECT_EQ(m_codex->calls("thread/fork").at(0).params->at("threadId"), "thread-src");
    EXPECT_EQ(forkRecord("k")->at("sourceNativeHandle"), "thread-src");
}

// After a restart Codex no longer knows a thread that never had a turn: there is no history to
// copy, and Codex could not fork it anyway. A refused read of a thread with history stays the
// refusal it is.
TEST_F(AgentForkTest, AnAgentWhoseUnusedThreadCodexForgotIsNoForkSource) {
    // The fake refuses to read either thread, as neither is "thread-src". What tells the two
    // agents apart is "lastUserMessageAt": without it the thread was never used and the source
    // counts as empty; with it, Codex's refusal is passed on.
    addAgent("fresh", "thread-forgotten", {{"cwd", project().toStdString()}});
    addAgent("used", "thread-lost",
             {{"cwd", project().toStdString()}, {"lastUserMessageAt", "2026-12-01T00:00:00.000Z"}});
    EXPECT_EQ(forkFailure("k1", {}, "fresh"), "agent_fork_source_empty");
    EXPECT_EQ(forkFailure("k2", {}, "used"), "codex_request_rejected");
    EXPECT_EQ(stateOf("k1"), "none");
    EXPECT_EQ(stateOf("k2"), "none");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 0u);
    // The source and the two added here; the failed forks left nothing behind.
    EXPECT_EQ(m_service->store().agents().size(), 3u);
}
