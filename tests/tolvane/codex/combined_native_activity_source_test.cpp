// The combined activity source over a real observer on a fake pipe server and a real shared
// client over the fake Codex in proxy mode.
#include "tolvane/codex/combined_native_activity_source.h"

#include "codex_rpc_fixture.h"
#include "testing/codex_pipe/fake_pipe_server.h"

namespace {

using namespace codex_rpc_testing;
using tolvane::codex::CombinedNativeActivitySource;
using tolvane::codex::NativeActivityObserver;
using tolvane::codex::NativeActivityObserverOptions;
namespace wire = codex_pipe;

// Matches on the threadId as well as the method, so every thread can answer with its own status.
// The "Shared " title tells these rows from those published over the pipe.
json::object readRule(const std::string& id, const std::string& status) {
    return fake::ruleFor("thread/read", {{"threadId", id}},
                         {fake::result(threadAnswer(id, "Shared " + id, status))});
}

// A running app-server whose loaded threads are t1 (active), t2 (idle) and t3 (not loaded).
fake::Scenario threeLoadedThreads() {
    // One page without a cursor ends the listing, after which each listed thread is read for its
    // status.
    fake::Scenario scenario;
    scenario.on(fake::rule("thread/loaded/list", {fake::result(loadedPage({"t1", "t2", "t3"}))}))
        .on(readRule("t1", "active"))
        .on(readRule("t2", "idle"))
        .on(readRule("t3", "notLoaded"));
    return scenario;
}

// No app-server listens: the proxy cannot reach it and ends at once.
fake::Scenario noAppServer() {
    fake::Scenario scenario;
    scenario.start(json::object{{"exit", {{"code", 1}}}});
    return scenario;
}

// Holds both ends of the source under test. A test chooses the views by what it sets up: without
// pipe() the observer finds no server, and with noAppServer() the shared client finds no
// app-server. Neither view is connected until the first refresh.
class CombinedActivitySourceTest : public FakeCodexFixture {
protected:
    void TearDown() override {
        if (m_source)
            testing_support::await(m_source->close(), 20s);
    }

    std::string pipePath() const { return path("codex-ipc").toStdString(); }

    // Has to be called before the refresh that should connect the observer.
    wire::FakePipeServer& pipe() {
        m_pipe = std::make_unique<wire::FakePipeServer>(pipePath());
        return *m_pipe;
    }

    CombinedNativeActivitySource& source(fake::Scenario scenario) {
        // Recording is switched on before the scenario is put into the options, as
        // loadedListCalls() counts from that record.
        scenario.record(recordPath());
        const ProcessCodexRpcOptions options = withScenario(scenario, sharedOptions());
        NativeActivityObserverOptions observing;
        // The short handshake limit keeps a failed attempt brief, and a throttle of zero lets a
        // refresh try again directly after a lost connection.
        observing.handshakeTimeout = 150ms;
        observing.reconnectThrottle = 0ms;
        m_source = std::make_unique<CombinedNativeActivitySource>(
            std::make_unique<NativeActivityObserver>(pipePath(), observing),
            std::make_unique<SharedCodexRpc>(
                path("home/app-server-control/app-server-control.sock"), options));
        return *m_source;
    }

    // The pipe's owner "app" publishes c's state.
    void publish(const std::string& id, json::object state) {
        state["id"] = id;
        m_pipe->send(wire::followingChanged("app", id));
        m_pipe->send(wire::snapshot("app", id, 1, std::move(state)));
    }

    // Waits until the observer holds `count` rows.
    void awaitPipeRows(std::size_t count) {
        ASSERT_TRUE(testing_support::spinUntil(
            [&] { return m_source->observer().rows().size() == count; }));
    }

    // Counts requests for pages, which equals the number of listings as long as a listing has one
    // page.
    int loadedListCalls() const {
        return static_cast<int>(paramsOf(received(), "thread/loaded/list").size());
    }

    // The value is dumped as JSON, so a real source comes back in quotes, as "app" does, and
    // cannot be confused with the bare none for a missing row.
    static std::string sourceOf(const std::map<std::string, json::object>& rows,
                                const std::string& id) {
        const auto found = rows.find(id);
        if (found == rows.end())
            return "none";
        return platform::dumpJson(found->second.at("sourceClientId"));
    }

    // Declared before the source and so destroyed after it: the observer goes while its server
    // still exists.
    std::unique_ptr<wire::FakePipeServer> m_pipe;
    std::unique_ptr<CombinedNativeActivitySource> m_source;
};

// A refresh with both views down completes normally and reports the failure through error().
// Before the first refresh there is no error, although the source is not ready either.
TEST_F(CombinedActivitySourceTest, WithNeitherViewTheSourceIsNotReady) {
    CombinedNativeActivitySource& activity = source(noAppServer());
    EXPECT_EQ(activity.error(), std::nullopt) << "nothing ran yet";
    testing_support::await(activity.refresh());
    EXPECT_FALSE(activity.ready());
    EXPECT_TRUE(activity.rows().empty());
    EXPECT_EQ(activity.error(), std::optional<std::string>("codex_shared_running_unavailable"));
}

// One working view is enough, and the failure of the other is then not reported. The row arrives
// by a push from the pipe, with no further refresh.
TEST_F(CombinedActivitySourceTest, ThePipeAloneMakesTheSourceReadyWhenTheSharedListingFails) {
    pipe();
    CombinedNativeActivitySource& activity = source(noAppServer());
    testing_support::await(activity.refresh());
    ASSERT_TRUE(activity.observer().connected());
    publish("c1", {{"threadRuntimeStatus", {{"type", "active"}}}});
    awaitPipeRows(1);
    EXPECT_TRUE(activity.ready());
    EXPECT_EQ(activity.error(), std::nullopt);
    const auto rows = activity.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sourceOf(rows, "c1"), R"("app")");
}

// t1 is known to both views and the pipe's row is used, title included. t2 comes from the shared
// listing, c9 from the pipe, and t3 is left out as not loaded, which makes three rows.
TEST_F(CombinedActivitySourceTest, BothViewsMergeAndThePipesRowWins) {
    pipe();
    CombinedNativeActivitySource& activity = source(threeLoadedThreads());
    testing_support::await(activity.refresh());
    ASSERT_TRUE(activity.observer().connected());
    publish("t1", {{"title", "From the pipe"}, {"threadRuntimeStatus", {{"type", "active"}}}});
    publish("c9", {{"threadRuntimeStatus", {{"type", "idle"}}}});
    awaitPipeRows(2);

    EXPECT_TRUE(activity.ready());
    EXPECT_EQ(activity.error(), std::nullopt);
    const auto rows = activity.rows();
    const std::string shared = platform::dumpJson(json::value(activity.shared().sourceId()));
    EXPECT_EQ(sourceOf(rows, "t1"), R"("app")");
    EXPECT_EQ(rows.at("t1").at("title"), "From the pipe");
    EXPECT_EQ(sourceOf(rows, "t2"), shared);
    EXPECT_EQ(rows.at("t2").at("threadRuntimeStatus").at("type"), "idle");
    EXPECT_EQ(sourceOf(rows, "t3"), "none") << "a thread that is not loaded gets no row";
    EXPECT_EQ(sourceOf(rows, "c9"), R"("app")");
    EXPECT_EQ(rows.size(), 3u);
}

// An observer that never found a pipe adds no error of its own. Two rows are left because t3 is
// not loaded.
TEST_F(CombinedActivitySourceTest, TheSharedListingAloneMakesTheSourceReady) {
    CombinedNativeActivitySource& activity = source(threeLoadedThreads());
    testing_support::await(activity.refresh());
    EXPECT_FALSE(activity.observer().connected());
    EXPECT_TRUE(activity.ready());
    EXPECT_EQ(activity.error(), std::nullopt);
    EXPECT_EQ(activity.rows().size(), 2u);
}

// The first refresh uses listing call 1, the second uses calls 2 and 3. Following the repeated
// cursor would ask for the same page forever, so the listing fails as a whole: t2 from its good
// page is not shown, and t1 from the earlier listing is not kept.
TEST_F(CombinedActivitySourceTest, AFailedListingEmptiesTheSharedRows) {
    // The first listing is good, the second hands out a cursor it gave before.
    fake::Scenario scenario;
    scenario.on(fake::rule("thread/loaded/list", 1, {fake::result(loadedPage({"t1"}))}))
        .on(fake::rule("thread/loaded/list", 2, {fake::result(loadedPage({"t2"}, "c1"))}))
        .on(fake::rule("thread/loaded/list", 3, {fake::result(loadedPage({"t3"}, "c1"))}))
        .on(readRule("t1", "active"));
    CombinedNativeActivitySource& activity = source(scenario);
    testing_support::await(activity.refresh());
    ASSERT_EQ(activity.rows().size(), 1u);

    testing_support::await(activity.refresh());
    EXPECT_TRUE(activity.rows().empty());
    EXPECT_FALSE(activity.ready());
    EXPECT_EQ(activity.error(), std::optional<std::string>("codex_shared_running_unavailable"));
}

// Readiness and error are independent here: the shared rows keep the source ready while error()
// still carries the observer's reason.
TEST_F(CombinedActivitySourceTest, TheObserversReasonWinsEvenWhenTheSharedListingServes) {
    pipe();
    CombinedNativeActivitySource& activity = source(threeLoadedThreads());
    testing_support::await(activity.refresh());
    ASSERT_TRUE(activity.observer().connected());
    // A frame length of zero breaks the pipe protocol, so the observer disconnects and keeps that
    // as its reason.
    m_pipe->sendRaw(wire::lengthPrefix(0));
    ASSERT_TRUE(testing_support::spinUntil([&] { return !activity.observer().connected(); }));
    // Gone for good, so the next attempt has no handshake to clear the reason with.
    m_pipe.reset();
    testing_support::await(activity.refresh());
    EXPECT_TRUE(activity.ready());
    EXPECT_EQ(activity.rows().size(), 2u);
    EXPECT_EQ(activity.error(), std::optional<std::string>("brismal_protocol_unavailable"));
}

// Rows are hidden by the state of the connection, not deleted, which is why they return without a
// new listing. They carry the old source id until a refresh reads the threads again.
TEST_F(CombinedActivitySourceTest,
       SharedRowsLeaveWhileTheirClientReconnectsAndComeBackUnderANewSource) {
    CombinedNativeActivitySource& activity = source(threeLoadedThreads());
    testing_support::await(activity.refresh());
    const std::string first = activity.shared().sourceId();
    ASSERT_EQ(sourceOf(activity.rows(), "t1"), platform::dumpJson(json::value(first)));

    // Shared and not yet awaited, so the next two checks see the client in the middle of
    // reconnecting.
    auto reconnecting = platform::share<void>(activity.shared().reconnect());
    EXPECT_TRUE(activity.rows().empty()) << "the shared client is not connected";
    EXPECT_FALSE(activity.ready());
    testing_support::await(reconnecting);
    // Back, and still the rows of the last listing until the next refresh replaces them.
    EXPECT_EQ(sourceOf(activity.rows(), "t1"), platform::dumpJson(json::value(first)));
    EXPECT_TRUE(activity.ready());

    testing_support::await(activity.refresh());
    const std::string second = activity.shared().sourceId();
    // The id changes with the reconnect, and continuity follows it, so a reader can tell that rows
    // from before and after do not belong to one unbroken connection.
    EXPECT_NE(second, first);
    const auto rows = activity.rows();
    EXPECT_EQ(sourceOf(rows, "t1"), platform::dumpJson(json::value(second)));
    EXPECT_EQ(rows.at("t1").at("continuity"), json::value(second));
}

// The second refresh joins the one in flight, so two callers cause one listing. After close a
// refresh does no work, and the count stays at one.
TEST_F(CombinedActivitySourceTest, CallersShareOneRefreshAndNoneRunsAfterClose) {
    CombinedNativeActivitySource& activity = source(threeLoadedThreads());
    auto first = platform::share<void>(activity.refresh());
    auto second = platform::share<void>(activity.refresh());
    testing_support::await(first);
    testing_support::await(second);
    EXPECT_EQ(loadedListCalls(), 1);

    testing_support::await(activity.close());
    EXPECT_FALSE(activity.ready());
    EXPECT_TRUE(activity.rows().empty());
    auto late = platform::share<void>(activity.refresh());
    EXPECT_TRUE(late.isDone()) << "a refresh after close completes at once";
    EXPECT_EQ(loadedListCalls(), 1);
    EXPECT_TRUE(activity.shared().isClosed());
    // Closing again must complete too, since TearDown closes the source once more.
    testing_support::await(activity.close());
}

} // namespace
