/*
 * Drives project registration, catalog discovery, agent listing and paged reads against a session
 * service whose Codex client and activity source are fakes. A test first puts its state in place,
 * as folders on disk, agent records or canned answers on m_codex, then sends a request and
 * compares the JSON that comes back. Answers have to be set before the request that uses them, and
 * a helper that swaps the service and its fakes must run before either. The paged-read test needs
 * no service: it hands its own fake client straight to readPages.
 */
#include "tests/tolvane/session/session_service_fixture.h"

#include "tolvane/session/codex_pages.h"
#include "tolvane/session/project_registry.h"
#include "tolvane/session/session_store_file.h"

#include <QDir>
#include <QFile>

using namespace session_testing;
using testing_support::FakeAnswer;
using testing_support::spinUntil;

namespace {

class ProjectRegistryTest : public SessionServiceFixture {
protected:
    // The folder has to exist before canonicalFilePath is asked, since Qt returns an empty string
    // for a missing path. The resolved form lets tests compare it with rootPath even when the
    // temporary folder itself lies behind a link.
    QString makeFolder(const char* name) {
        QString path = m_folder.filePath(QString::fromUtf8(name));
        QDir().mkpath(path);
        return QFileInfo(path).canonicalFilePath();
    }

    // Counts the store's real writes.
    std::shared_ptr<int> countWrites() {
        // The writer lambda holds its own copy of this pointer, so the count outlives the function
        // for as long as the service or the test keeps it.
        auto writes = std::make_shared<int>(0);
        tolvane::session::SessionStoreOptions options;
        options.writer = [writes](const QString& pending, const QString& final,
                                  const std::string& text) {
            // Counted before the write, so an attempt that throws is counted too. The file is
            // still written for real.
            ++*writes;
            tolvane::session::writeSessionFile(pending, final, text);
        };
        // The old service is closed before its fakes are replaced. Call this helper first in a
        // test: answers set on the earlier m_codex do not carry over to the new one.
        await(m_service->close());
        m_codex = std::make_shared<testing_support::FakeCodexRpc>();
        m_activity = std::make_shared<testing_support::FakeActivitySource>();
        m_service = makeService(options);
        return writes;
    }

    // The null nextCursor marks the only page, so one discovery costs one project/list call. The
    // call count in the discovery test relies on that.
    void catalog(json::array entries) {
        m_codex->answer("project/list", FakeAnswer::result(Map{{"data", std::move(entries)},
                                                               {"nextCursor", nullptr}}));
    }

    // Keeps the order of the reply, so comparing the result checks sorting as well as membership.
    std::vector<std::string> agentIds(const Map& reply) {
        std::vector<std::string> ids;
        for (const auto& entry : reply.at("entries").as_array())
            ids.emplace_back(entry.at("agent").at("id").as_string());
        return ids;
    }

    // Takes raw JSON text, which lets tests send limits, cursors and filters of the wrong type.
    Map list(std::string_view message) {
        return handle("fetch_agent_history_request", parsed(message));
    }
};

} // namespace

TEST_F(ProjectRegistryTest, EverySpellingAndLinkOfOneFolderIsOneProject) {
    const QString folder = makeFolder("work/app");
    // Asserted because, without the link, the third registration below would fail for a missing
    // folder and say nothing about links.
    ASSERT_TRUE(QFile::link(folder, m_folder.filePath(QStringLiteral("link-to-app"))));
    await(m_service->start());
    Map first = await(m_service->registerProject(folder));
    // The added "/./" changes only the spelling, so the path must be resolved before the id is
    // derived from it.
    Map again = await(m_service->registerProject(folder + QStringLiteral("/./")));
    Map linked =
        await(m_service->registerProject(m_folder.filePath(QStringLiteral("link-to-app"))));
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, linked);
    EXPECT_EQ(m_service->registeredProjects().size(), 1u);
    EXPECT_EQ(first.at("rootPath"), json::value(folder.toStdString()));
    EXPECT_EQ(first.at("projectDisplayName"), "app");
    EXPECT_EQ(first.at("projectKind"), "directory");
    const std::string id(first.at("id").as_string());
    EXPECT_EQ(id, tolvane::session::projectIdFor(folder)) << "ids come from the resolved path";
    // The prefix has 8 characters, so the whole id is 32 long.
    EXPECT_EQ(id.size(), std::string("project:").size() + 24);
    EXPECT_EQ(first.at("projectId"), first.at("id"));
    EXPECT_EQ(first.at("projectKey"), first.at("id"));
}

TEST_F(ProjectRegistryTest, OnlyExistingAbsoluteFoldersRegister) {
    await(m_service->start());
    QFile file(m_folder.filePath(QStringLiteral("plain.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // One path for each way to be refused: empty, relative, a file instead of a folder, and
    // absolute but absent. The file was opened and closed above so that it really exists.
    for (const QString& path : {QString(), QStringLiteral("relative/app"), file.fileName(),
                                m_folder.filePath(QStringLiteral("missing"))}) {
        try {
            await(m_service->registerProject(path));
            // Reached only when registration did not throw. Exceptions of another type leave the
            // loop and fail the test.
            ADD_FAILURE() << path.toStdString();
        } catch (const tolvane::session::RuntimeException& error) {
            EXPECT_EQ(error.code(), "invalid_project") << path.toStdString();
        }
    }
    // A refused path must leave no entry behind, not even a partial one.
    EXPECT_TRUE(m_service->registeredProjects().empty());
}

TEST_F(ProjectRegistryTest, DiscoveryNamesProjectsFromTheCatalogAndWritesOnlyOnChange) {
    auto writes = countWrites();
    const QString named = makeFolder("named");
    const QString plain = makeFolder("plain");
    // A name of 501 characters is not taken, so the project falls back to the name of its folder,
    // "plain".
    const std::string tooLong(501, 'n');
    // Of these four entries only two roots become projects. The 7 and the relative path are
    // dropped without losing the valid root beside them, and the entry with null roots and the
    // bare string add nothing and do not fail the discovery.
    catalog(json::array{
        Map{{"name", "My App"}, {"roots", json::array{Map{{"path", named.toStdString()}}}}},
        Map{{"name", tooLong},
            {"roots", json::array{Map{{"path", plain.toStdString()}}, 7,
                                  Map{{"path", "relative/nowhere"}}}}},
        Map{{"name", "   "}, {"roots", nullptr}},
        json::value("not a map"),
    });
    Map reply = handle("project.list.request");
    ASSERT_EQ(reply.at("projects").as_array().size(), 2u);
    EXPECT_EQ(reply.at("projects").at(0).at("projectDisplayName"), "My App");
    EXPECT_EQ(reply.at("projects").at(1).at("projectDisplayName"), "plain");
    // Both projects are stored by a single write, not one write each.
    EXPECT_EQ(*writes, 1);
    handle("project.list.request");
    EXPECT_EQ(*writes, 1) << "the same catalog changes nothing";
    // The second request did ask Codex again, so the unchanged write count comes from finding
    // nothing new, not from skipping the discovery.
    EXPECT_EQ(m_codex->callCount("project/list"), 2u);
    EXPECT_EQ(*m_codex->calls("project/list")[0].params, (Map{{"limit", 100}}));
}

TEST_F(ProjectRegistryTest, ACachedListAnswersAtOnceAndRefreshesBehind) {
    const QString folder = makeFolder("app");
    catalog(json::array{});
    m_codex->hold("project/list");
    // With an empty registry the list waits for the discovery.
    auto waiting =
        platform::share(m_service->handle("project.list.request", {{"preferCached", true}}, "p"));
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("project/list") == 1; }));
    EXPECT_FALSE(waiting.isDone());
    // Lets only the waiting call go. The hold stays in force, so the discovery started further
    // down is caught without another hold.
    m_codex->release("project/list");
    EXPECT_TRUE(await(waiting).at("projects").as_array().empty());

    await(m_service->registerProject(folder));
    // The registry now has one project, so the reply comes from it. The discovery cannot have been
    // waited for, because its answer is still held.
    Map cached = handle("project.list.request", {{"preferCached", true}});
    EXPECT_EQ(cached.at("projects").as_array().size(), 1u);
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("project/list") == 1; }))
        << "a discovery runs behind the cached answer";
    // First stop holding later calls, then free the one already waiting, so that no discovery is
    // left pending.
    m_codex->unhold("project/list");
    m_codex->releaseAll("project/list");
}

TEST_F(ProjectRegistryTest, AgentListFiltersSearchesSortsAndPages) {
    addAgent("old", "t1",
             {{"updatedAt", "2026-12-01T00:00:00.000Z"},
              {"title", "Fix the Parser"},
              {"projectId", "project:a"}});
    addAgent(
        "mid", "t2",
        {{"updatedAt", "2026-12-02T00:00:00.000Z"}, {"title", "docs"}, {"projectId", "project:b"}});
    addAgent("new", "t3",
             {{"updatedAt", "2026-12-03T00:00:00.000Z"},
              {"title", "release"},
              {"projectId", "project:a"}});
    addAgent(
        "gone", "t4",
        {{"updatedAt", "2026-12-04T00:00:00.000Z"}, {"archivedAt", "2026-12-04T00:00:00.000Z"}});
    // Only the activity source marks this agent as active. The status filter below must find "mid"
    // through it, not through the stored record.
    m_activity->setStatus("t2", Map{{"type", "active"}});

    // Three agents are visible, as the archived one is left out by default. Two fill this page,
    // and the cursor "2" is the offset of the next one, written as a string.
    Map first = list(R"({"page":{"limit":2}})");
    EXPECT_EQ(agentIds(first), (std::vector<std::string>{"new", "mid"}));
    EXPECT_EQ(first.at("pageInfo").at("nextCursor"), "2");
    Map second = list(R"({"page":{"limit":2,"cursor":"2"}})");
    EXPECT_EQ(agentIds(second), (std::vector<std::string>{"old"}));
    EXPECT_TRUE(second.at("pageInfo").at("nextCursor").is_null());
    // Offset 3 equals the number of visible agents, which is still a valid place to stand: the
    // page is empty and not an error.
    Map end = list(R"({"page":{"cursor":"3"}})");
    EXPECT_TRUE(end.at("entries").as_array().empty());

    // The search text is trimmed and compared without regard to case, so it matches "Fix the
    // Parser".
    EXPECT_EQ(agentIds(list(R"({"search":"  PARSER "})")), (std::vector<std::string>{"old"}));
    EXPECT_EQ(agentIds(list(R"({"filter":{"projectKeys":["project:a"]}})")),
              (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(agentIds(list(R"({"filter":{"statuses":["running"]}})")),
              (std::vector<std::string>{"mid"}))
        << "the projected status counts";
    // With archived agents included, "gone" has the newest stamp and so takes the single place on
    // the page.
    EXPECT_EQ(agentIds(list(R"({"filter":{"includeArchived":true},"page":{"limit":1}})")),
              (std::vector<std::string>{"gone"}));
    // No project was registered under this key, so the name is null while the key from the agent
    // record is still reported.
    EXPECT_TRUE(first.at("entries").at(0).at("project").at("projectName").is_null());
    EXPECT_EQ(first.at("entries").at(0).at("project").at("projectKey"), "project:a");
}

TEST_F(ProjectRegistryTest, SearchReachesThePreviewAndStampsSortByCodeUnits) {
    addAgent("ascii", "t1", {{"updatedAt", "2026-12-01T00:00:00.000Z"}, {"title", "untitled"}});
    // By UTF-16 code units U+FF10 sorts after U+10000 (a surrogate pair), unlike their UTF-8
    // bytes; both sort after ASCII.
    addAgent("wide", "t2", {{"updatedAt", "２026"}, {"title", "Löwe"}});
    addAgent("astral", "t4", {{"updatedAt", "\U00010000"}, {"title", "old"}});
    addAgent(
        "named", "t3",
        {{"updatedAt", "2026-12-02T00:00:00.000Z"}, {"title", "release"}, {"titleSource", "user"}});
    // Both previews contain "parser", and neither title does. Only the agent without a title set
    // by the user may therefore match.
    m_service->live().previews.remember("t1", json::value("Fix the parser"));
    m_service->live().previews.remember("t3", json::value("parser work"));

    EXPECT_EQ(agentIds(list(R"({"search":"PARSER"})")), (std::vector<std::string>{"ascii"}))
        << "a title the user set hides the preview";
    // Case is folded beyond ASCII too: "Ö" has to match "ö".
    EXPECT_EQ(agentIds(list(R"({"search":"LÖWE"})")), (std::vector<std::string>{"wide"}));
    // Newest first. The full-width digit is the unit FF12 and the pair begins with D800, so "wide"
    // leads "astral". Their UTF-8 bytes, EF against F0, would give the reverse.
    EXPECT_EQ(agentIds(list("{}")), (std::vector<std::string>{"wide", "astral", "named", "ascii"}));
}

// Stamps of whole seconds make ties common. Agents of one stamp keep their store order, so that
// every page of one listing agrees with every other and none repeats or skips an agent.
TEST_F(ProjectRegistryTest, AgentsOfOneStampKeepOneOrderAcrossPages) {
    std::vector<std::string> newer, ties;
    const std::vector<std::string> wide = {"wide-b", "wide-a"};
    // Two equal stamps outside ASCII, stored with "wide-b" first so that sorting by id would show.
    // They sort after the ASCII stamps and so head the list.
    for (const auto& id : wide)
        addAgent(id, "t-" + id, {{"updatedAt", "２026-12-01"}});
    for (int i = 0; i < 120; ++i) {
        // Ids in no order of their own: only the store's order can decide.
        const std::string id = "agent-" + std::to_string(i * 37 % 120);
        addAgent(id, "t-" + id, {{"updatedAt", "2026-12-01T00:00:00Z"}});
        ties.push_back(id);
        // Puts a newer agent among the ties at i = 0, 30, 60 and 90, so the sort has to move
        // records past equal ones without disturbing those.
        if (i % 30 == 0) {
            const std::string later = "newer-" + std::to_string(i);
            addAgent(later, "t-" + later, {{"updatedAt", "2026-12-02T00:00:00Z"}});
            newer.push_back(later);
        }
    }
    std::vector<std::string> expected = wide;
    expected.insert(expected.end(), newer.begin(), newer.end());
    expected.insert(expected.end(), ties.begin(), ties.end());

    // The 126 agents make three pages of 50, 50 and 26, or 18 pages of 7 with the last exactly
    // full, or 126 pages of one.
    for (int limit : {50, 7, 1}) {
        std::vector<std::string> seen;
        // A null cursor is accepted as the start of the list, so the first page needs no special
        // case.
        json::value cursor = nullptr;
        do {
            Map page{{"limit", limit}, {"cursor", cursor}};
            const Map reply = handle("fetch_agent_history_request", {{"page", page}});
            const std::vector<std::string> ids = agentIds(reply);
            seen.insert(seen.end(), ids.begin(), ids.end());
            cursor = reply.at("pageInfo").at("nextCursor");
        } while (!cursor.is_null());
        EXPECT_EQ(seen, expected) << "pages of " << limit;
    }
}

TEST_F(ProjectRegistryTest, PageLimitsAreClampedAndBadCursorsRefused) {
    // 205 agents are more than the largest page of 200, so the upper clamp shows, and they make
    // 206 the first offset past the end.
    for (int i = 0; i < 205; ++i)
        addAgent("agent-" + std::to_string(i), "t" + std::to_string(i));
    // Whole numbers out of range are clamped, 0 to 1 and 500 to 200. A fraction or a string is not
    // clamped but replaced by the default of 50.
    const std::pair<const char*, std::size_t> limits[] = {{R"({"page":{"limit":0}})", 1},
                                                          {R"({"page":{"limit":500}})", 200},
                                                          {R"({"page":{"limit":2.5}})", 50},
                                                          {R"({"page":{"limit":"9"}})", 50},
                                                          {R"({})", 50}};
    for (auto [message, size] : limits)
        EXPECT_EQ(list(message).at("entries").as_array().size(), size) << message;
    // Each cursor is pasted into the JSON as it stands, so the bare 5 arrives as a number and the
    // others as strings. An empty string or a leading space is refused, not read as zero or
    // trimmed.
    for (const char* cursor : {R"("x")", R"("-1")", R"("206")", R"(5)", R"("")", R"(" 1")"}) {
        std::string message = std::string(R"({"page":{"cursor":)") + cursor + "}}";
        EXPECT_EQ(failure("fetch_agent_history_request", parsed(message)), "invalid_cursor")
            << cursor;
    }
    EXPECT_EQ(failure("fetch_agent_history_request", parsed(R"({"filter":{"statuses":"idle"}})")),
              "remote_operation_failed");
}

TEST_F(ProjectRegistryTest, PagedListsFollowCursorsAndRefuseLoops) {
    testing_support::FakeCodexRpc codex;
    int page = 0;
    // Serves three pages: the first two carry the cursors "c1" and "c2", and the third ends the
    // list with null.
    codex.answer("x/list", [&page](const std::optional<Map>&) {
        ++page;
        json::value next = page < 3 ? json::value("c" + std::to_string(page)) : nullptr;
        return FakeAnswer::result(Map{{"data", json::array{page}}, {"nextCursor", next}});
    });
    auto items = await(tolvane::session::readPages(codex, "x/list", {{"includeHidden", false}}));
    EXPECT_EQ(items, (json::array{1, 2, 3}));
    auto calls = codex.calls("x/list");
    ASSERT_EQ(calls.size(), 3u);
    // The first call has no cursor key at all, and the limit is added after the caller's own
    // parameters. The dumped text checks their order too.
    EXPECT_EQ(platform::dumpJson(*calls[0].params), R"({"includeHidden":false,"limit":100})");
    EXPECT_EQ(platform::dumpJson(*calls[2].params),
              R"({"includeHidden":false,"limit":100,"cursor":"c2"})");

    // Each handler gets a fresh client and answers every call made to it. The returned "no
    // failure" makes a read that wrongly succeeds show up as a plain mismatch of codes.
    auto failureOf = [&](testing_support::FakeCodexRpc::Handler handler) -> std::string {
        testing_support::FakeCodexRpc client;
        client.answer("y/list", std::move(handler));
        try {
            await(tolvane::session::readPages(client, "y/list"));
        } catch (const platform::CodedError& error) {
            return error.code();
        }
        return "no failure";
    };
    EXPECT_EQ(failureOf([](const auto&) {
                  return FakeAnswer::result(Map{{"data", json::array{}}, {"nextCursor", "same"}});
              }),
              "invalid_cursor");
    // Every reply names a new cursor, so the check for a repeated one cannot stop this read. Only
    // the bound on pages does, after 1001 calls.
    int n = 0;
    EXPECT_EQ(failureOf([&n](const auto&) {
                  return FakeAnswer::result(
                      Map{{"data", json::array{}}, {"nextCursor", "c" + std::to_string(++n)}});
              }),
              "catalog_too_large");
    EXPECT_EQ(n, 1001);
    EXPECT_EQ(failureOf([](const auto&) {
                  return FakeAnswer::result(Map{{"data", 5}});
              }),
              "codex_invalid_catalog");
    EXPECT_EQ(failureOf([](const auto&) {
                  return FakeAnswer::result(Map{{"data", json::array{}}, {"nextCursor", 4}});
              }),
              "invalid_cursor");
}
