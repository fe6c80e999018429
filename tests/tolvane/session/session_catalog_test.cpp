/*
 * Checks how the session service builds its catalog of Codex threads and turns some of them into
 * stored agents. A test scripts a fake Codex (threads and projects) and a fake activity source
 * (one row per thread), asks for the catalog, then changes the row and asks again. The service
 * remembers what earlier catalogs saw, so the order of calls is the scenario: a thread seen active
 * and later idle becomes an import, while one seen only idle does not. The outcome is read from
 * the answer's entries, imports and warnings, from the store, and from the events sent out.
 */
#include "tests/tolvane/session/session_service_fixture.h"
#include "tolvane/session/session_store_file.h"

#include "platform/file_system.h"

#include <atomic>
#include <cerrno>

using namespace Qt::StringLiterals;

namespace session_testing {
namespace {

using testing_support::FakeAnswer;

Map status(const std::string& type) {
    return Map{{"type", type}};
}

// An activity row as the pipe observer keeps it.
Map activityRow(const std::string& threadId, const std::string& type, Map fields = {},
                const std::string& client = "client-a", std::int64_t continuity = 1) {
    // These defaults make two rows of one thread belong to the same run: same client, same
    // continuity. A test that wants a different run changes exactly one of them.
    Map row{
        {"id", threadId}, {"sourceClientId", client}, {"revision", 3}, {"continuity", continuity}};
    // Assignment by key, so a field given by the caller replaces a default of the same name
    // instead of being added beside it.
    for (auto& [key, value] : fields)
        row[key] = value;
    // Set after the caller's fields, so the type argument decides the status whatever the fields
    // hold.
    row["threadRuntimeStatus"] = status(type);
    return row;
}

class SessionCatalogTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        scriptCodex();
    }

    // Kept apart from SetUp because a test that replaces m_codex has to script the new fake as
    // well. The thread/read answer looks in m_threads when it is called, so threads added after
    // this point are found too.
    void scriptCodex() {
        m_codex->answer("project/list", FakeAnswer::result(Map{{"data", json::array{}}}));
        // Each thread Codex knows, by id, for metadata and whole reads alike.
        m_codex->answer("thread/read", [this](const std::optional<Map>& params) {
            const std::string id(params->at("threadId").as_string());
            auto known = m_threads.find(id);
            // A thread that was never made known is refused, which is how a test gets a failed
            // metadata read.
            if (known == m_threads.end())
                return FakeAnswer::rejected();
            // A copy, so the empty turns list goes into the answer and not into m_threads.
            Map thread = known->second;
            thread["turns"] = json::array{};
            return FakeAnswer::result(Map{{"thread", thread}});
        });
    }

    // Asking is itself a step of a scenario, not just a look: the rows seen by this call are what
    // the next call compares with. That is why some tests call it and drop the answer.
    Map catalog() {
        return handle("fetch_recent_provider_sessions_request",
                      Map{{"providers", json::array{"codex-local-running"}}});
    }

    // Describes a thread as Codex would report it, replacing an earlier one of the same id. The
    // folder exists on disk, which an import needs, and the name is null, so a test that wants a
    // title from Codex must pass one in.
    void knowThread(const std::string& id, Map fields = {}) {
        Map thread{{"id", id},
                   {"cwd", m_folder.path().toStdString()},
                   {"name", nullptr},
                   {"preview", "fix the build please"},
                   {"createdAt", 1'765'000'000},
                   {"updatedAt", 1'765'000'100},
                   {"model", "gpt-5"}};
        for (auto& [key, value] : fields)
            thread[key] = value;
        m_threads[id] = thread;
    }

    // Keeps the order of the answer, so callers can compare the whole list or look at the last
    // code.
    std::vector<std::string> warnings(const Map& answer) {
        std::vector<std::string> codes;
        for (const auto& code : answer.at("warnings").as_array())
            codes.emplace_back(code.as_string());
        return codes;
    }

    // Belongs to the fixture and not to the fake, so the known threads outlive a replaced m_codex.
    std::map<std::string, Map> m_threads;
};

// Both sources are down at first, and each leaves its own warning while the answer keeps its full
// shape with empty lists.
TEST_F(SessionCatalogTest, WithoutActivityTheCatalogListsNothingAndSaysWhy) {
    m_activity->setReady(false);
    m_codex->answer("project/list", FakeAnswer::rejected());
    Map answer = catalog();
    EXPECT_EQ(platform::dumpJson(answer),
              R"({"catalogVersion":1,"projects":[],"entries":[],"imports":[],)"
              R"("warnings":["codex_projects_unavailable","codex_running_unavailable"]})");
    // The source's own error code takes the place of the general one. It is the last warning
    // because the projects warning comes before it.
    m_activity->setError("codex_shared_running_unavailable");
    EXPECT_EQ(warnings(catalog()).back(), "codex_shared_running_unavailable");

    // A sighting before the source went away counts no more once it is back.
    m_activity->setReady(true);
    knowThread("t1");
    m_activity->setRow("t1", activityRow("t1", "active", {{"cwd", "/w"}, {"title", "x"}}));
    catalog();
    // The active sighting is followed by a catalog asked while the source is away. Without that
    // gap, active and then idle under one client and continuity would be the pattern that imports.
    m_activity->setReady(false);
    catalog();
    m_activity->setReady(true);
    m_activity->setRow("t1", activityRow("t1", "idle", {{"cwd", "/w"}, {"title", "x"}}));
    EXPECT_TRUE(catalog().at("imports").as_array().empty());
    EXPECT_EQ(m_service->store().agents().size(), 0u);
}

TEST_F(SessionCatalogTest, RunningThreadsWithoutAnAgentAreListedWithWhatTheRowAndCodexTell) {
    m_codex->answer("project/list",
                    FakeAnswer::result(Map{{"data", json::array{Map{{"id", "p1"}}}}}));
    // The row for this thread has a folder but no title, so Codex is asked. Its name is null too,
    // so the entry gets a general title plus the preview, and lastActivityAt comes from updatedAt:
    // 1765000100 seconds is 2025-12-06T05:48:20Z.
    knowThread("t-meta", {{"projectId", "codex-project-1"}});
    // Codex does not know this thread, yet it is listed without a warning: the row has both folder
    // and title, so no read is made. Its projectId is null, as a row carries none.
    m_activity->setRow("t-full", activityRow("t-full", "active",
                                             {{"title", "Named"},
                                              {"cwd", "/work/a"},
                                              {"updatedAt", "2026-12-01T10:00:00Z"}}));
    m_activity->setRow("t-meta", activityRow("t-meta", "active", {{"cwd", "/work/b"}}));
    // No folder from the row or from Codex: no entry.
    m_activity->setRow("t-lost", activityRow("t-lost", "active", {{"title", "x"}}));
    Map answer = catalog();
    EXPECT_EQ(platform::dumpJson(answer.at("projects")), R"([{"id":"p1"}])");
    const auto& entries = answer.at("entries").as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(
        platform::dumpJson(entries[0]),
        R"({"providerId":"codex","providerHandleId":"t-full","cwd":"/work/a","title":"Named",)"
        R"("titleSource":"provider","projectId":null,"status":{"type":"active"},)"
        R"("lastActivityAt":"2026-12-01T10:00:00.000Z"})");
    EXPECT_EQ(
        platform::dumpJson(entries[1]),
        R"({"providerId":"codex","providerHandleId":"t-meta","cwd":"/work/b",)"
        R"("title":"Codex 会话","preview":"fix the build please","projectId":"codex-project-1",)"
        R"("status":{"type":"active"},"lastActivityAt":"2025-12-06T05:48:20.000Z"})");
    // The one warning comes from t-lost, whose read is refused. The reads counted below are those
    // for t-meta and t-lost.
    EXPECT_EQ(warnings(answer), std::vector<std::string>{"codex_thread_metadata_unavailable"});
    // Only rows without a folder or a title cost a read.
    EXPECT_EQ(m_codex->callCount("thread/read"), 2u);
}

// Follows one thread through the whole path: listed while active, imported when idle, then left
// alone because the store holds it.
TEST_F(SessionCatalogTest, AThreadSeenRunningAndThenIdleInTheSameRunIsImportedOnce) {
    knowThread("t1", {{"name", "Refactor"}});
    const std::string cwd = m_folder.path().toStdString();
    m_activity->setRow("t1", activityRow("t1", "active", {{"cwd", cwd}}));
    EXPECT_EQ(catalog().at("entries").as_array().size(), 1u);

    // Created after the first catalog, so the log holds only what the import and later steps send.
    EventLog events(*m_service);
    m_activity->setRow("t1", activityRow("t1", "idle", {{"cwd", cwd}}));
    Map answer = catalog();
    const auto& imports = answer.at("imports").as_array();
    ASSERT_EQ(imports.size(), 1u);
    const std::string agentId(imports[0].at("agentId").as_string());
    EXPECT_EQ(imports[0].at("providerHandleId"), "t1");
    // The import repeats the folder as it was given, while the stored record below holds its
    // canonical path. The two differ where the temporary folder is reached through a symbolic
    // link.
    EXPECT_EQ(imports[0].at("cwd"), json::value(cwd));
    const Map& record = m_service->agent(agentId);
    EXPECT_EQ(record.at("title"), "Refactor");
    EXPECT_EQ(record.at("titleSource"), "provider");
    EXPECT_EQ(record.at("cwd"), json::value(QDir(m_folder.path()).canonicalPath().toStdString()));
    // Codex gives seconds since 1970 and the record keeps ISO text with milliseconds: 1765000000
    // becomes 2025-12-06T05:46:40.000Z.
    EXPECT_EQ(record.at("createdAt"), "2025-12-06T05:46:40.000Z");
    EXPECT_EQ(record.at("model"), "gpt-5");
    EXPECT_EQ(platform::dumpJson(record.at("availableModes")),
              R"([{"id":"auto"},{"id":"full-access"}])");
    EXPECT_EQ(platform::dumpJson(record.at("persistence")),
              R"({"nativeHandle":"t1","sessionId":"t1"})");
    // The event can arrive after the answer, so the test waits for it before indexing the list.
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return !events.payloads("agent_update").empty(); }));
    EXPECT_EQ(events.payloads("agent_update")[0].at("agent").at("id"), json::value(agentId));
    const std::string* preview = m_service->live().previews.preview("t1");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(*preview, "fix the build please");

    // The stored agent has the thread now: nothing more is imported or listed.
    EXPECT_TRUE(catalog().at("imports").as_array().empty());
    m_activity->setRow("t1", activityRow("t1", "active", {{"cwd", cwd}}));
    EXPECT_TRUE(catalog().at("entries").as_array().empty());
    m_activity->setRow("t1", activityRow("t1", "idle", {{"cwd", cwd}}));
    EXPECT_TRUE(catalog().at("imports").as_array().empty());
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}

// Four threads end up idle, and each breaks a different condition: another client, another
// continuity, never seen active, or a change between the catalog's first look and its confirming
// one.
TEST_F(SessionCatalogTest, OnlyTheSameRunOfAThreadsStateIsEvidenceForAnImport) {
    knowThread("moved");
    knowThread("restarted");
    knowThread("idle-only");
    knowThread("changed-on-refresh");
    const std::string cwd = m_folder.path().toStdString();
    const Map fields{{"cwd", cwd}, {"title", "t"}};
    m_activity->setRow("moved", activityRow("moved", "active", fields, "client-a"));
    m_activity->setRow("restarted", activityRow("restarted", "active", fields, "client-a", 1));
    m_activity->setRow("idle-only", activityRow("idle-only", "idle", fields));
    m_activity->setRow("changed-on-refresh", activityRow("changed-on-refresh", "active", fields));
    catalog();

    m_activity->setRow("moved", activityRow("moved", "idle", fields, "client-b"));
    m_activity->setRow("restarted", activityRow("restarted", "idle", fields, "client-a", 2));
    m_activity->setRow("changed-on-refresh", activityRow("changed-on-refresh", "idle", fields));
    // The confirming refresh finds the thread running under another client.
    m_activity->onRefresh([&](int refresh) {
        if (refresh > 2)
            m_activity->setRow("changed-on-refresh",
                               activityRow("changed-on-refresh", "idle", fields, "client-c"));
    });
    EXPECT_TRUE(catalog().at("imports").as_array().empty());
    // Asked twice, so that a refused look does not itself become evidence for the next one.
    EXPECT_TRUE(catalog().at("imports").as_array().empty());
    EXPECT_EQ(m_service->store().agents().size(), 0u);
    // An import reads the thread's turns, so a count of zero shows that none was even begun.
    EXPECT_EQ(m_codex->callCount("thread/turns/list"), 0u);
}

// Codex names a folder that does not exist yet, and the import fails on it. Creating that folder
// alone makes the next catalog succeed, although the row still says /w, so the import goes by
// Codex's folder.
TEST_F(SessionCatalogTest, AFailedImportWarnsAndIsTriedAgainWhileTheThreadStaysIdle) {
    const QString missing = QDir(m_folder.path()).filePath(u"not-yet"_s);
    knowThread("t1", {{"cwd", missing.toStdString()}});
    m_activity->setRow("t1", activityRow("t1", "active", {{"cwd", "/w"}, {"title", "x"}}));
    catalog();
    m_activity->setRow("t1", activityRow("t1", "idle", {{"cwd", "/w"}, {"title", "x"}}));
    Map failed = catalog();
    EXPECT_TRUE(failed.at("imports").as_array().empty());
    EXPECT_EQ(warnings(failed), std::vector<std::string>{"codex_import_failed"});

    ASSERT_TRUE(QDir().mkpath(missing));
    // The row was not touched since the failure, so the earlier active sighting must have survived
    // the failed attempt.
    Map again = catalog();
    ASSERT_EQ(again.at("imports").as_array().size(), 1u);
    EXPECT_TRUE(warnings(again).empty());
}

TEST_F(SessionCatalogTest, AnImportThatCannotBeWrittenIsNotKeptAndIsTriedAgain) {
    // The writer moves into the service with the options, so the flag is shared with it by
    // pointer. It is atomic because the writer need not run on the test's thread.
    auto full = std::make_shared<std::atomic<bool>>(false);
    tolvane::session::SessionStoreOptions options;
    options.writer = [full](const QString& pending, const QString& final, const std::string& text) {
        // Throws before anything is written, so the saved file keeps its earlier content.
        if (*full)
            throw platform::FileSystemError(ENOSPC, pending, "no space left on device");
        tolvane::session::writeSessionFile(pending, final, text);
    };
    await(m_service->close());
    // A closed service closed its Codex link and its activity source: the new one gets new ones.
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_activity = std::make_shared<testing_support::FakeActivitySource>();
    scriptCodex();
    m_service = makeService(std::move(options));
    await(m_service->start());
    // The project is kept beforehand, so that the agent's own save is the one that fails.
    await(m_service->registerProject(m_folder.path()));
    knowThread("t1");
    const Map fields{{"cwd", m_folder.path().toStdString()}, {"title", "t"}};
    m_activity->setRow("t1", activityRow("t1", "active", fields));
    catalog();
    m_activity->setRow("t1", activityRow("t1", "idle", fields));
    EventLog events(*m_service);
    *full = true;
    Map failed = catalog();
    EXPECT_TRUE(failed.at("imports").as_array().empty());
    EXPECT_EQ(warnings(failed), std::vector<std::string>{"codex_import_failed"});
    // The agent must be gone from memory too. If it stayed, the thread would count as taken and
    // the retry below would import nothing.
    EXPECT_EQ(m_service->store().agents().size(), 0u);
    // An event could come late, so the test lets the loop run a while before it takes the empty
    // log as proof.
    testing_support::spinFor(20ms);
    EXPECT_TRUE(events.payloads("agent_update").empty());

    *full = false;
    Map again = catalog();
    ASSERT_EQ(again.at("imports").as_array().size(), 1u);
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}

TEST_F(SessionCatalogTest, TwoOverlappingCatalogsImportAThreadOnce) {
    knowThread("t1");
    const Map fields{{"cwd", m_folder.path().toStdString()}, {"title", "t"}};
    m_activity->setRow("t1", activityRow("t1", "active", fields));
    catalog();
    m_activity->setRow("t1", activityRow("t1", "idle", fields));
    EventLog events(*m_service);
    // Holding the read keeps the first request in the middle of its work while the second one
    // arrives.
    m_codex->hold("thread/read");
    auto first = m_service->handle("fetch_recent_provider_sessions_request",
                                   Map{{"providers", json::array{"codex-local-running"}}}, "a");
    auto second = m_service->handle("fetch_recent_provider_sessions_request",
                                    Map{{"providers", json::array{"codex-local-running"}}}, "b");
    // Waits for at least one held read, not for two, since the requests may share one. The pause
    // after it gives the second request time to get as far as it can.
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_codex->heldCount("thread/read") > 0; }));
    testing_support::spinFor(20ms);
    // The hold is lifted before the waiting calls are released, so a read made in between is
    // answered and not left hanging.
    m_codex->unhold("thread/read");
    m_codex->releaseAll("thread/read");
    const Map a = await(std::move(first));
    const Map b = await(std::move(second));
    EXPECT_EQ(m_service->store().agents().size(), 1u);
    const std::string agentId(m_service->store().agents().begin()->first);
    // Either answer may report the import, but whichever does must name the single stored agent.
    for (const Map* answer : {&a, &b})
        for (const auto& item : answer->at("imports").as_array())
            EXPECT_EQ(item.at("agentId"), json::value(agentId));
    testing_support::spinFor(20ms);
    EXPECT_EQ(events.payloads("agent_update").size(), 1u);
}

// Three agents meet a row title: one named by its user keeps its title, one without such a name
// takes the row's, and one that already has the same title stays as it is and causes no event.
TEST_F(SessionCatalogTest, RowTitlesNameAgentsUnlessTheUserDid) {
    addAgent("named", "t-named", {{"title", "mine"}, {"titleSource", "user"}});
    addAgent("plain", "t-plain");
    addAgent("same", "t-same", {{"title", "Same"}, {"titleSource", "provider"}});
    m_activity->setRow("t-named", activityRow("t-named", "idle", {{"title", "Codex says"}}));
    m_activity->setRow("t-plain", activityRow("t-plain", "idle", {{"title", "Codex says"}}));
    m_activity->setRow("t-same", activityRow("t-same", "idle", {{"title", "Same"}}));
    EventLog events(*m_service);
    catalog();
    EXPECT_EQ(m_service->agent("named").at("title"), "mine");
    EXPECT_EQ(m_service->agent("plain").at("title"), "Codex says");
    EXPECT_EQ(m_service->agent("plain").at("titleSource"), "provider");
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return !events.payloads("agent_update").empty(); }));
    // The first event is here already; the extra time lets a wrong second one show up before the
    // count.
    testing_support::spinFor(20ms);
    const auto updates = events.payloads("agent_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].at("agent").at("id"), "plain");

    // Saved: a new service over the same folder reads the title back.
    await(m_service->close());
    m_service = makeService();
    await(m_service->start());
    EXPECT_EQ(m_service->agent("plain").at("title"), "Codex says");
}

// The agent already holds the thread, so the row changes only its status: running while active,
// idle afterwards. The thread is neither listed as an entry nor imported as a second agent.
TEST_F(SessionCatalogTest, ALegacyAgentFollowsItsThreadRunningElsewhere) {
    addAgent("legacy", "t-legacy",
             {{"readOnly", true},
              {"legacyControlPending", true},
              {"readOnlyReason", "legacy_owner_confirmation_required"}});
    m_activity->setRow("t-legacy", activityRow("t-legacy", "active", {{"cwd", "/w"}}));
    Map running = catalog();
    EXPECT_TRUE(running.at("entries").as_array().empty());
    EXPECT_EQ(m_service->agent("legacy").at("status"), "running");
    m_activity->setRow("t-legacy", activityRow("t-legacy", "idle", {{"cwd", "/w"}}));
    Map idle = catalog();
    EXPECT_TRUE(idle.at("imports").as_array().empty());
    EXPECT_EQ(m_service->agent("legacy").at("status"), "idle");
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}

// A catalog that took its agents' threads before another catalog's import of a thread ended,
// and reaches that thread's import only after it: the store is what it asks last.
TEST_F(SessionCatalogTest, ACatalogThatLooksAfterAnotherImportedTheThreadImportsNothingMore) {
    knowThread("t1");
    // One empty page with no cursor to follow, so the import's reading of the thread's history
    // ends at once when it is let go.
    const Map empty{{"data", json::array{}}, {"nextCursor", nullptr}};
    m_codex->answer("thread/turns/list", FakeAnswer::result(empty));
    m_codex->answer("thread/items/list", FakeAnswer::result(empty));
    const Map fields{{"cwd", m_folder.path().toStdString()}, {"title", "t"}};
    m_activity->setRow("t1", activityRow("t1", "active", fields));
    catalog();
    m_activity->setRow("t1", activityRow("t1", "idle", fields));

    // The first catalog waits inside its import, after reading the thread.
    m_codex->hold("thread/turns/list");
    auto first = m_service->handle("fetch_recent_provider_sessions_request",
                                   Map{{"providers", json::array{"codex-local-running"}}}, "a");
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return m_codex->heldCount("thread/turns/list") == 1; }));
    // The second takes the agents' threads now and waits for its confirming refresh.
    m_activity->holdRefresh(m_activity->refreshCount() + 2);
    auto second = m_service->handle("fetch_recent_provider_sessions_request",
                                    Map{{"providers", json::array{"codex-local-running"}}}, "b");
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_activity->refreshHeld(); }));

    m_codex->unhold("thread/turns/list");
    m_codex->releaseAll("thread/turns/list");
    const Map a = await(std::move(first));
    // The first import has to be finished before the second catalog goes on, or this would be the
    // overlapping case, where both requests are still at work on the thread.
    ASSERT_EQ(a.at("imports").as_array().size(), 1u);
    m_activity->releaseRefresh();
    const Map b = await(std::move(second));
    // The thread was free when the second catalog looked at the agents, and its row still speaks
    // for an import, so only a fresh look at the store keeps a second agent out.
    EXPECT_TRUE(b.at("imports").as_array().empty());
    EXPECT_EQ(m_service->store().agents().size(), 1u);
}

} // namespace
} // namespace session_testing
