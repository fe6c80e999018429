// Titles and previews from Codex threads: the timeline's, the background refresh queue's, and the
// preview memory's bounds.
#include "tests/tolvane/session/history_reader_fixture.h"
#include "tolvane/session/history_reader.h"

using namespace session_testing;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

class Titles : public HistoryFixture {
protected:
    Map stored(const std::string& id) { return m_service->store().agents().at(id); }
    Map projected(const std::string& id) {
        return handle("fetch_agent_request", {{"agentId", id}}).at("agent").as_object();
    }
};

// 40 family emoji, each one grapheme cluster of several code points and surrogate pairs.
std::string families(int count) {
    std::string text;
    for (int n = 0; n < count; ++n)
        text += "👨‍👩‍👧";
    return text;
}

} // namespace

TEST_F(Titles, TheTimelineTakesTheThreadNameUnlessTheUserNamedTheAgent) {
    addAgent("a1", "t1");
    addAgent("a2", "t2", {{"title", "Mine"}, {"titleSource", "user"}});
    ScriptedThread one = threadOf("t1", 1);
    one.name = "Codex title";
    ScriptedThread two = threadOf("t2", 1);
    two.name = "Codex title";
    serve(one);
    serve(two);
    EventLog events(*m_service);
    handle("fetch_agent_timeline_request", {{"agentId", "a1"}});
    handle("fetch_agent_timeline_request", {{"agentId", "a2"}});
    EXPECT_EQ(stored("a1").at("title"), "Codex title");
    EXPECT_EQ(stored("a1").at("titleSource"), "provider");
    EXPECT_EQ(stored("a2").at("title"), "Mine");
    ASSERT_TRUE(spinUntil([&] { return !events.all().empty(); }));
    spinFor(50ms);
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0].at("payload").at("agent").at("title"), "Codex title");

    // A name of 501 units or of blanks is no title; the activity row's title stands in.
    addAgent("a3", "t3");
    ScriptedThread three = threadOf("t3", 1);
    three.name = std::string(501, 'n');
    serve(three);
    m_activity->setStatus("t3", Map{{"type", "idle"}});
    handle("fetch_agent_timeline_request", {{"agentId", "a3"}});
    EXPECT_EQ(stored("a3").at("title"), "新会话");
}

TEST_F(Titles, PreviewsComeFromTheThreadOrItsFirstUserMessage) {
    addAgent("a1", "t1");
    addAgent("a2", "t2");
    ScriptedThread one = threadOf("t1", 1);
    one.preview = "  fix   the\nbuild  ";
    serve(one);
    ScriptedThread two{"t2"};
    two.preview = "   ";
    two.turns.push_back(
        {turn("turn-0"),
         {item("u0", "userMessage", {{"content", json::array{Map{{"type", "image"}}}}}),
          item("u1", "userMessage",
               {{"content", json::array{Map{{"type", "text"}, {"text", families(40)}}}}})}});
    serve(two);
    handle("fetch_agent_timeline_request", {{"agentId", "a1"}});
    handle("fetch_agent_timeline_request", {{"agentId", "a2"}});
    EXPECT_EQ(projected("a1").at("preview"), "fix the build");
    // The first user message is only an image: its fallback title wins, nothing is cut.
    EXPECT_EQ(projected("a2").at("preview"), "图片消息");

    // A preview cut keeps whole clusters: 36 families and the ellipsis.
    scripted("t2").preview = families(40);
    serve(scripted("t2"));
    handle("fetch_agent_timeline_request", {{"agentId", "a2"}});
    EXPECT_EQ(projected("a2").at("preview"), json::value(families(36) + "…"));
}

TEST_F(Titles, TheRefreshQueueIsBoundedAndSpaced) {
    await(m_service->start());
    ScriptedThread thread{"t"};
    thread.preview = "preview text";
    serve(thread);
    for (int n = 0; n < 300; ++n)
        addAgent("a" + std::to_string(n), "t");
    m_codex->hold("thread/read");
    for (int n = 0; n < 300; ++n)
        m_service->queueTitleRefresh("a" + std::to_string(n));
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/read") == 4; }));
    spinFor(20ms);
    EXPECT_EQ(m_codex->heldCount("thread/read"), 4u) << "at most 4 refreshes at a time";
    // The four in flight have left the queue, which is full behind them.
    EXPECT_EQ(m_service->live().titleQueue.size(), 200u);
    m_codex->unhold("thread/read");
    m_codex->releaseAll("thread/read");
    ASSERT_TRUE(spinUntil([&] { return m_codex->callCount("thread/read") == 204; }));
    spinFor(50ms);
    EXPECT_EQ(m_codex->callCount("thread/read"), 204u) << "the queue holds at most 200";

    // Within 5 seconds of their refresh, asking again queues none of them.
    for (int n = 0; n < 300; n += 10)
        m_service->queueTitleRefresh("a" + std::to_string(n));
    spinFor(50ms);
    EXPECT_EQ(m_codex->callCount("thread/read"), 204u + 9u)
        << "only the agents the full queue dropped are read";
    EXPECT_EQ(projected("a0").at("preview"), "preview text");
}

TEST_F(Titles, ARefreshYieldsToATitleChangedWhileItWaited) {
    addAgent("a1", "t1");
    ScriptedThread thread{"t1"};
    thread.name = "From Codex";
    serve(thread);
    m_codex->hold("thread/read");
    m_service->queueTitleRefresh("a1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount() == 1; }));
    auto& record = m_service->store().agents().at("a1");
    record["title"] = "Renamed";
    record["titleSource"] = "user";
    m_codex->releaseAll("thread/read");
    spinFor(50ms);
    EXPECT_EQ(stored("a1").at("title"), "Renamed");

    // A refresh that fails leaves everything as it was.
    addAgent("a2", "gone");
    m_codex->unhold("thread/read");
    m_service->queueTitleRefresh("a2");
    spinFor(50ms);
    EXPECT_EQ(stored("a2").at("title"), "新会话");
    // A successful one applies the name.
    addAgent("a3", "t1");
    m_service->queueTitleRefresh("a3");
    ASSERT_TRUE(spinUntil([&] { return stored("a3").at("title") == "From Codex"; }));
    EXPECT_EQ(stored("a3").at("titleSource"), "provider");
}

TEST(PreviewMemory, KeepsTheNewest500AndRespectsReplace) {
    tolvane::session::LiveState live;
    for (int n = 0; n <= 500; ++n)
        EXPECT_TRUE(live.previews.remember("t" + std::to_string(n), json::value("p")));
    EXPECT_EQ(live.previews.size(), 500u);
    EXPECT_EQ(live.previews.preview("t0"), nullptr);
    ASSERT_NE(live.previews.preview("t500"), nullptr);
    EXPECT_FALSE(live.previews.remember("t1", json::value("other"), false));
    EXPECT_EQ(*live.previews.preview("t1"), "p");
    EXPECT_TRUE(live.previews.remember("t1", json::value("other")));
    // The send path stores a preview it made: unchanged by the preview rule.
    live.previews["t9"] = families(36) + "…";
    EXPECT_EQ(*live.previews.preview("t9"), families(36) + "…");
    live.clear();
    EXPECT_EQ(live.previews.size(), 0u);
}
