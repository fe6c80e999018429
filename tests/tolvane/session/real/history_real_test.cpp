// Thread reads, history pages, the timeline and titles over the real Codex CLI installed by the
// set-up, in a private Codex home whose model provider is a loopback stand-in.
#include "testing/session_fakes/agent_record.h"
#include "testing/test_main/await.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using testing_support::threadStartParams;
using testing_support::turnStartParams;
using tolvane::session::SessionService;
namespace json = platform::json;
using Map = json::object;

namespace {

Map nameParams(const std::string& threadId, const std::string& name) {
    return {{"threadId", threadId}, {"name", name}};
}

// The query travels as JSON text inside a string, not as a nested map. Reading starts at offset 0
// and goes on with the nextOffset of each reply.
Map contentRequest(const std::string& agentId, const json::value& ref, const json::value& offset) {
    const Map query{{"agentId", agentId}, {"contentRef", ref}, {"offset", offset}};
    return {{"providers", json::array{"pelvaro-history-content"}},
            {"query", platform::dumpJson(query)}};
}

// A reply far over the 8,192 bytes of a bounded item, with characters outside the basic plane.
std::string longReply() {
    std::string text;
    // The size counts UTF-8 bytes, so the text ends with the first whole line that reaches 30000.
    // The line numbers make a lost, repeated or swapped chunk visible when the pieces are compared
    // with the original.
    for (int n = 0; text.size() < 30000; ++n)
        text += "Line " + std::to_string(n) + " of the long answer 𝄞.\n";
    return text;
}

class HistoryRealTest : public real_session::RealSessionFixture {
protected:
    void SetUp() override {
        RealSessionFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the code below would go on to use a service that may not have been set up.
        if (HasFatalFailure())
            return;
        // Counts completed turns of every thread, so a test should run one turn at a time.
        m_subscription = m_service->codex().notifications().listen([this](const Map& notification) {
            if (notification.at("method") == "turn/completed")
                ++m_completedTurns;
        });
    }

    void TearDown() override {
        // Cancelled before the base takes the service down, since the listener writes to this
        // fixture.
        m_subscription.cancel();
        RealSessionFixture::TearDown();
    }

    Map call(std::string method, Map params) {
        return await(m_service->codex().call(std::move(method), std::move(params)), 60s);
    }

    void runTurn(const std::string& threadId, const std::string& text) {
        // Read before the turn starts, because the turn may complete before the call returns.
        // Taken later, the count could already include it, and the wait would run out.
        const int before = m_completedTurns;
        call("turn/start", turnStartParams(threadId, text));
        ASSERT_TRUE(spinUntil([&] { return m_completedTurns > before; }, 90s));
    }

    // A stored agent on the thread, as creation would make it.
    void addAgent(const std::string& id, const std::string& threadId) {
        // Puts the record straight into the store without a create request, so it can point at a
        // thread that already has a history.
        Map record = testing_support::agentRecord(id, threadId, m_home->workspace().toStdString(),
                                                  "project:000000000000000000000000");
        m_service->store().agents().insertOrAssign(id, std::move(record));
    }

    platform::Subscription m_subscription;
    // Raised by the listener and never reset, so runTurn compares it with an earlier value and not
    // with a fixed number.
    int m_completedTurns = 0;
};

} // namespace

TEST_F(HistoryRealTest, ReadsATwoTurnThreadAsHistoryTimelineAndTitles) {
    const Map started = call("thread/start", threadStartParams(m_home->workspace()));
    const std::string threadId(started.at("thread").at("id").as_string());
    const std::string nativeId = "codex-local:" + threadId;
    const std::string reply = longReply();
    // The reply has to be set before the turn that will ask the model for it.
    m_server.replyText(QString::fromStdString(reply));
    runTurn(threadId, "Plan the history test");
    m_server.replyText(QStringLiteral("Short second answer."));
    runTurn(threadId, "Now the second step");

    // The whole thread, read through the paged listing (or the whole read on an older Codex).
    const Map whole = *await(m_service->readNativeThread(threadId), 60s);
    const auto& turns = whole.at("turns").as_array();
    ASSERT_EQ(turns.size(), 2u) << platform::dumpJson(whole);
    // Gathers the items of both turns. Their number is the measure for the rest of the test: the
    // history page and the timeline must each yield exactly as many.
    std::vector<std::string> types;
    for (const auto& turn : turns) {
        EXPECT_EQ(turn.at("status"), "completed");
        EXPECT_EQ(turn.at("itemsView"), "full") << "the paged listing was not used";
        for (const auto& item : turn.at("items").as_array())
            types.emplace_back(item.at("type").as_string());
    }
    // Lower bounds, because a turn may hold items of other types as well.
    EXPECT_GE(std::count(types.begin(), types.end(), "userMessage"), 2);
    EXPECT_GE(std::count(types.begin(), types.end(), "agentMessage"), 2);

    // History pages of the codex-local id: everything fits one page; the long answer is bounded.
    const Map page = handle("fetch_agent_request", {{"agentId", nativeId}, {"historyPage", true}});
    EXPECT_EQ(page.at("historyVersion"), 1);
    EXPECT_TRUE(page.at("historyNextCursor").is_null());
    // Filled from an item that carries a contentRef. The long answer cannot fit within 8192 bytes,
    // so at least one such item must turn up.
    json::value nativeRef;
    std::size_t records = 0;
    for (const auto& turn : page.at("codexThread").at("turns").as_array())
        for (const auto& item : turn.at("items").as_array()) {
            ++records;
            EXPECT_LE(platform::dumpJson(item).size(), 8192u);
            if (item.as_object().contains("contentRef"))
                nativeRef = item.at("contentRef");
        }
    EXPECT_EQ(records, types.size());
    ASSERT_TRUE(nativeRef.is_string()) << platform::dumpJson(page);
    std::string text;
    json::value offset = 0;
    // Follows nextOffset until it is null. The joined text must equal the reply byte for byte, so
    // no chunk may drop or damage a character at its edge.
    while (!offset.is_null()) {
        const Map chunk = handle("fetch_recent_provider_sessions_request",
                                 contentRequest(nativeId, nativeRef, offset));
        text += chunk.at("text").as_string();
        offset = chunk.at("nextOffset");
    }
    EXPECT_EQ(text, reply);
    // A cursor naming no record of this thread.
    try {
        handle("fetch_agent_request",
               {{"agentId", nativeId},
                {"historyPage", true},
                {"historyCursor", Map{{"turnId", "not-a-turn"}, {"itemId", nullptr}}}});
        ADD_FAILURE() << "a forged cursor was accepted";
    } catch (const platform::CodedError& error) {
        EXPECT_EQ(error.code(), "invalid_cursor");
    }

    // An agent of the system on the thread: the codex-local id now points at it.
    addAgent("agent-1", threadId);
    // Once a stored agent owns the thread, the same request returns only that agent's id and no
    // longer the history.
    EXPECT_EQ(handle("fetch_agent_request", {{"agentId", nativeId}}),
              (Map{{"importedAgentId", "agent-1"}}));

    // The timeline, window by window from the tail.
    Map window = handle("fetch_agent_timeline_request", {{"agentId", "agent-1"}, {"limit", 1}});
    EXPECT_EQ(window.at("agent").at("preview"), "Plan the history test");
    std::vector<Map> entries;
    while (true) {
        const auto& sent = window.at("entries").as_array();
        // Walking the window backwards while inserting at the front keeps its order: for a window
        // of a and b, b goes in first and then a before it. Each older window thus lands ahead of
        // the newer ones.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            entries.insert(entries.begin(), it->as_object());
        if (!window.at("hasOlder").as_bool())
            break;
        // The startCursor of the current window, with the direction "before", asks for the entry
        // just older than it. The loop ends when hasOlder is false.
        window = handle("fetch_agent_timeline_request", {{"agentId", "agent-1"},
                                                         {"direction", "before"},
                                                         {"limit", 1},
                                                         {"cursor", window.at("startCursor")}});
    }
    ASSERT_EQ(entries.size(), types.size());
    json::value timelineRef;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        // Sequence numbers run from 1 without gaps, so an entry skipped or sent twice between
        // windows would show here.
        EXPECT_EQ(entries[n].at("seq").as_int64(), std::int64_t(n + 1));
        EXPECT_EQ(entries[n].at("epoch"), json::value(m_service->epoch()));
        const Map& item = entries[n].at("item").as_object();
        if (item.contains("contentRef"))
            timelineRef = item.at("contentRef");
    }
    EXPECT_EQ(entries.front().at("item").at("type"), "user_message");
    EXPECT_EQ(entries.front().at("item").at("text"), "Plan the history test");
    EXPECT_EQ(entries.back().at("item").at("text"), "Short second answer.");
    ASSERT_TRUE(timelineRef.is_string());
    const Map first =
        handle("fetch_recent_provider_sessions_request", contentRequest("agent-1", timelineRef, 0));
    // Compares only as much of the reply as this chunk holds, so the test does not depend on the
    // size of a chunk.
    EXPECT_EQ(first.at("text").as_string(), reply.substr(0, first.at("text").as_string().size()));
    // There must be more to read, as the reply of over 30000 bytes does not fit in one chunk.
    EXPECT_FALSE(first.at("nextOffset").is_null());

    // A name given to the thread becomes the agent's title.
    call("thread/name/set", nameParams(threadId, "History under test"));
    // The reply itself is not looked at. The checks below read the stored record once this request
    // has finished.
    handle("fetch_agent_timeline_request", {{"agentId", "agent-1"}});
    const Map& agent = m_service->store().agents().at("agent-1");
    EXPECT_EQ(agent.at("title"), "History under test");
    EXPECT_EQ(agent.at("titleSource"), "provider");
}
