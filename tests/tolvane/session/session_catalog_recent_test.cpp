/*
 * Checks the listing of recent Codex threads that a client can pick from, asked for with a query
 * that is itself JSON text inside the request. The fixture registers a temporary folder as a
 * project and lets the fake Codex serve whatever threads a test puts into m_threads. The tests
 * then look at the entries, at the warnings and at the calls made to Codex. A malformed query
 * fails the whole request, while a bad project item only adds a warning and the other items are
 * still served.
 */
#include "tests/tolvane/session/session_service_fixture.h"

using namespace Qt::StringLiterals;

namespace session_testing {
namespace {

using testing_support::FakeAnswer;

class RecentSessionsTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        // Canonical, because the tests compare this text with the paths in the answers, and a
        // temporary folder may be reached through a link.
        m_root = QDir(m_folder.path()).canonicalPath().toStdString();
        m_codex->answer("project/list", FakeAnswer::result(Map{{"data", json::array{}}}));
        // The threads are read when the call comes, so a test can fill m_threads after the set-up.
        m_codex->answer("thread/list", [this](const std::optional<Map>& params) {
            const std::string cwd(params->at("cwd").as_string());
            json::array data;
            // Returns the threads unfiltered and in the order given. Dropping, sorting and
            // limiting them is left to the service, which is what the tests check.
            for (const Map& thread : m_threads)
                data.push_back(thread);
            return FakeAnswer::result(Map{{"data", data}, {"nextCursor", nullptr}});
        });
        // The Codex answers are scripted before the service starts. Registering the folder
        // afterwards makes m_root a known root.
        await(m_service->start());
        await(m_service->registerProject(m_folder.path()));
    }

    Map thread(const std::string& id, std::int64_t updatedAt, Map fields = {}) {
        Map thread{{"id", id},
                   {"cwd", m_root},
                   {"name", nullptr},
                   {"preview", "look at " + id},
                   {"updatedAt", updatedAt}};
        // Given fields overwrite the defaults, so a test can move a thread to another cwd or give
        // it a name.
        for (auto& [key, value] : fields)
            thread[key] = value;
        return thread;
    }

    Map recent(const std::string& query) {
        return handle("fetch_recent_provider_sessions_request",
                      Map{{"providers", json::array{"codex-local-recent"}}, {"query", query}});
    }
    // Takes any JSON value rather than a string, so that a query of the wrong type can be sent
    // too.
    std::string recentFailure(json::value query) {
        return failure("fetch_recent_provider_sessions_request",
                       Map{{"providers", json::array{"codex-local-recent"}}, {"query", query}});
    }
    // The extra text lands behind the projects list inside the same object, so it must begin with
    // a comma.
    std::string projectQuery(std::int64_t limit, const std::string& extra = {}) {
        return R"({"projects":[{"rootPaths":[")" + m_root + R"("],"limit":)" +
               std::to_string(limit) + "}]" + extra + "}";
    }
    // Keeps the order of the entries, so comparing the ids also checks the sorting.
    static std::vector<std::string> handles(const Map& answer) {
        std::vector<std::string> ids;
        for (const auto& entry : answer.at("entries").as_array())
            ids.emplace_back(entry.at("providerHandleId").as_string());
        return ids;
    }

    std::string m_root;
    std::vector<Map> m_threads;
};

TEST_F(RecentSessionsTest, AQueryMustBeBoundedTextHoldingAProjectsList) {
    EXPECT_EQ(recentFailure(json::value(5)), "invalid_query");
    EXPECT_EQ(recentFailure(json::value(R"({"projects":{}})")), "invalid_query");
    // Text that is not JSON fails without a code of its own, unlike JSON of the wrong shape.
    EXPECT_EQ(recentFailure(json::value("not json")), "no code");
    std::string padded = R"({"projects":[],"pad":")";
    // Two characters are kept back for the closing quote and brace. The opening part has 22, so
    // 65,513 x's bring the total to 65,537, one over the limit.
    padded += std::string(65'537 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 65'537u);
    EXPECT_EQ(recentFailure(json::value(padded)), "invalid_query");
    // Removes the last x, which stands just before the closing quote and brace. The text stays
    // valid JSON and at 65,536 characters is accepted, with its unknown "pad" key ignored.
    padded.erase(padded.size() - 3, 1);
    EXPECT_EQ(platform::dumpJson(recent(padded)),
              R"({"recentVersion":1,"entries":[],"warnings":[]})");
    // As every list of ids of a request that is no list.
    EXPECT_EQ(recentFailure(json::value(R"({"projects":[],"excludeHandles":"t1"})")),
              "remote_operation_failed");
}

TEST_F(RecentSessionsTest, TheNewestThreadsOfAKnownRootAreListedWithoutTheExcludedOnes) {
    // A thread that already belongs to an agent is not offered again.
    addAgent("agent", "t-agent");
    // Five of the eight must drop out: the agent's, the two archived in different ways, the one
    // from another folder and the excluded one. t-old is the oldest of all and still fits the
    // limit of 3, so dropped threads do not use up places.
    m_threads = {thread("t-old", 1'765'000'000),
                 thread("t-agent", 1'765'000'500),
                 thread("t-archived", 1'765'000'600, {{"archived", true}}),
                 thread("t-gone", 1'765'000'700, {{"archivedAt", 1'765'000'800}}),
                 thread("t-elsewhere", 1'765'000'900, {{"cwd", "/elsewhere"}}),
                 thread("t-excluded", 1'765'001'000),
                 thread("t-new", 1'765'002'000, {{"name", "Named thread"}}),
                 thread("t-mid", 1'765'001'500)};
    m_activity->setStatus("t-mid", Map{{"type", "active"}});
    // The 7 among the excluded handles is no string and is skipped without failing the query.
    Map answer = recent(projectQuery(3, R"(,"excludeHandles":["t-excluded",7])"));
    EXPECT_EQ(handles(answer), (std::vector<std::string>{"t-new", "t-mid", "t-old"}));
    const auto& entries = answer.at("entries").as_array();
    // The time arrives in seconds and leaves as ISO text: 1,765,002,000 becomes 06:20 on 6
    // December 2025. A thread without an activity row is reported as notLoaded.
    EXPECT_EQ(platform::dumpJson(entries[0]),
              R"({"providerId":"codex","providerHandleId":"t-new","cwd":")" + m_root +
                  R"(","title":"Named thread","titleSource":"provider",)"
                  R"("status":{"type":"notLoaded"},"lastActivityAt":"2025-12-06T06:20:00.000Z"})");
    EXPECT_EQ(entries[1].at("status"), (Map{{"type", "active"}}));
    // This thread has no name, so it gets the fixed title and its preview.
    EXPECT_EQ(entries[2].at("title"), "Codex 会话");
    EXPECT_EQ(entries[2].at("preview"), "look at t-old");
    const auto calls = m_codex->calls("thread/list");
    ASSERT_EQ(calls.size(), 1u);
    // Codex is asked for 100 threads although the query wants 3, which leaves room for those
    // dropped afterwards.
    EXPECT_EQ(platform::dumpJson(*calls[0].params),
              R"({"cwd":")" + m_root + R"(","limit":100,"sortKey":"updated_at","archived":false})");
    EXPECT_TRUE(answer.at("warnings").as_array().empty());
}

TEST_F(RecentSessionsTest, ABadItemOrAnUnknownRootWarnsAndTheOtherItemsAreServed) {
    m_threads = {thread("t1", 1'765'000'000)};
    const std::string good = R"({"rootPaths":[")" + m_root + R"("],"limit":1})";
    // An unknown root, no root, limits just outside 1 to 5, and an item that is no object.
    const std::vector<std::string> bads{R"({"rootPaths":["/nowhere/at/all"],"limit":1})",
                                        R"({"rootPaths":[],"limit":1})",
                                        R"({"rootPaths":[")" + m_root + R"("],"limit":0})",
                                        R"({"rootPaths":[")" + m_root + R"("],"limit":6})", "7"};
    for (const std::string& bad : bads) {
        // The bad item comes first, so the good one is reached only if the failure does not end
        // the loop.
        Map answer = recent(R"({"projects":[)" + bad + "," + good + "]}");
        EXPECT_EQ(handles(answer), std::vector<std::string>{"t1"}) << bad;
        EXPECT_EQ(platform::dumpJson(answer.at("warnings")),
                  R"(["codex_recent_sessions_unavailable"])")
            << bad;
    }
    // A root only Codex's project catalog names counts as known; so does a link to a known one.
    QTemporaryDir codexRoot;
    // This folder is never registered as a project. Only the catalog answer scripted next makes it
    // known.
    const std::string other = QDir(codexRoot.path()).canonicalPath().toStdString();
    m_codex->answer("project/list",
                    FakeAnswer::result(Map{
                        {"data", json::array{Map{{"roots", json::array{Map{{"path", other}}}}}}}}));
    const QString link = QDir(codexRoot.path()).filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(m_folder.path(), link));
    Map known = recent(R"({"projects":[{"rootPaths":[")" + other + R"("],"limit":1},)" +
                       R"({"rootPaths":[")" + link.toStdString() + R"("],"limit":1}]})");
    EXPECT_TRUE(known.at("warnings").as_array().empty());
}

TEST_F(RecentSessionsTest, TwoItemsThatShareAThreadListItOnceUnderTheFirst) {
    m_threads = {thread("shared", 1'765'000'000)};
    // The second item names the same root twice, so the thread could be found three times.
    Map answer = recent(R"({"projects":[{"rootPaths":[")" + m_root + R"("],"limit":2},)" +
                        R"({"rootPaths":[")" + m_root + R"(",")" + m_root + R"("],"limit":2}]})");
    EXPECT_EQ(handles(answer), std::vector<std::string>{"shared"});
}

TEST_F(RecentSessionsTest, AListingStopsAtItsLimitAndRefusesARepeatedCursor) {
    m_codex->answer("thread/list", [this](const std::optional<Map>& params) {
        // Both pages hand out the same cursor, so this listing never ends by itself.
        const bool first = !params->contains("cursor");
        json::array data{first ? thread("p1", 1) : thread("p2", 2)};
        return FakeAnswer::result(Map{{"data", data}, {"nextCursor", "again"}});
    });
    // The first page already fills the limit of 1, so its cursor is not followed.
    Map answer = recent(projectQuery(1));
    EXPECT_EQ(handles(answer), std::vector<std::string>{"p1"});
    EXPECT_EQ(m_codex->callCount("thread/list"), 1u);

    // Clears the recorded calls so that the count below starts from zero. The scripted answer
    // stays in place.
    m_codex->clearLogs();
    // With a limit of 5 the second page is fetched too and returns the cursor just used. The item
    // then fails as a whole: p1 and p2 are discarded and only the warning remains. Without this
    // check the service would keep asking for the same page.
    Map repeated = recent(projectQuery(5));
    EXPECT_TRUE(handles(repeated).empty());
    EXPECT_EQ(platform::dumpJson(repeated.at("warnings")),
              R"(["codex_recent_sessions_unavailable"])");
    EXPECT_EQ(m_codex->callCount("thread/list"), 2u);
}

} // namespace
} // namespace session_testing
