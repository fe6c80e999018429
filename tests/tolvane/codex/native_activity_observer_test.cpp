/*
 * Tests the observer that connects to a local pipe, follows conversations announced there and
 * keeps one row for each state it receives. A fake server plays the other side: refresh() connects
 * and shakes hands, announcements lead to follow broadcasts, and snapshots and patches then build
 * the rows. Since messages are handled in order, settle() can ask a question last and take its
 * answer as proof that the earlier ones are done. The tests also cover how attempts are throttled,
 * which reasons errors leave, and which bad input costs a row and which the connection. The last
 * test has another user serve the pipe and expects the observer to show nothing from it.
 */
#include "tolvane/codex/native_activity_observer.h"

#include "testing/codex_pipe/fake_pipe_server.h"
#include "testing/test_main/await.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane::codex;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
namespace json = platform::json;
namespace wire = codex_pipe;

namespace {

// Owns one server and one observer on the same socket path. Its helpers use ASSERT, which on
// failure leaves only the helper and not the test that called it.
class ActivityObserver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    void TearDown() override {
        // The close is awaited while the server and the folder still exist, so no pending work of
        // the observer outlives what it uses.
        if (m_observer)
            await(m_observer->close());
    }

    std::string pipePath() const {
        return m_dir.filePath(QStringLiteral("codex-ipc")).toStdString();
    }

    wire::FakePipeServer& server(wire::FakePipeServerOptions options = {}) {
        // Closing a server removes its socket file: the old one goes before the new one listens.
        m_server.reset();
        m_server = std::make_unique<wire::FakePipeServer>(pipePath(), std::move(options));
        return *m_server;
    }

    // An answered handshake is awaited, never raced against its bound; the tests of a missed
    // one give a short bound of their own.
    static constexpr std::chrono::milliseconds answeredHandshake = 60s;
    // Kept short because it passes in real time: m_now stands still while a refresh is awaited, so
    // advance() cannot shorten this wait.
    static constexpr std::chrono::milliseconds missedHandshake = 150ms;

    // Each call closes and replaces the previous observer, so a reference from an earlier call is
    // no longer valid.
    NativeActivityObserver& observer(NativeActivityObserverOptions options = {
                                         .handshakeTimeout = answeredHandshake}) {
        // Replaces whatever clock the caller's options hold, so the throttle moves only when a
        // test calls advance().
        options.now = [this] { return m_now; };
        if (m_observer)
            await(m_observer->close());
        m_observer = std::make_unique<NativeActivityObserver>(pipePath(), std::move(options));
        return *m_observer;
    }

    void advance(std::chrono::milliseconds by) { m_now += by; }

    // Connects a fresh observer to a fresh server and follows c1 with a row from "app".
    void connectWithARow(std::chrono::milliseconds handshake = answeredHandshake) {
        server();
        observer({.handshakeTimeout = handshake});
        await(m_observer->refresh());
        ASSERT_TRUE(m_observer->connected());
        // The announcement has to come before the snapshot: the state of a conversation that is
        // not followed is ignored and would leave no row.
        m_server->send(wire::followingChanged("app", "c1"));
        m_server->send(
            wire::snapshot("app", "c1", 1, wire::conversationState("c1", {{"title", "A"}})));
        settle();
        ASSERT_EQ(m_observer->rows().size(), 1u);
    }

    // Waits until the observer has handled everything sent before: it answers a discovery
    // request, and it handles messages in order. Generous: a frame of 32 MiB on a loaded machine
    // takes its time.
    void settle() {
        // A new marker for each call keeps the answer to an earlier settle from being taken for
        // this one. The observer must be connected to answer at all, so tests that expect a lost
        // connection wait on connected() instead.
        const auto marker = "settle-" + std::to_string(++m_settles);
        m_server->send(wire::discoveryRequest(json::string(marker)));
        ASSERT_TRUE(spinUntil(
            [&] {
                for (const auto& answer : m_server->receivedOf("client-discovery-response"))
                    if (platform::jsonValue(answer, "requestId") == json::value(marker))
                        return true;
                return false;
            },
            120s))
            << "the observer did not answer " << marker;
    }

    // Gives the row as JSON text, so a comparison also catches extra members and a changed order.
    // "none" stands for a missing row and cannot be mistaken for one.
    std::string row(const std::string& id) const {
        const auto rows = m_observer->rows();
        const auto found = rows.find(id);
        return found == rows.end() ? "none" : platform::dumpJson(found->second);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<wire::FakePipeServer> m_server;
    std::unique_ptr<NativeActivityObserver> m_observer;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
    int m_settles = 0;
};

} // namespace

TEST_F(ActivityObserver, HandshakesThenFollowsAndKeepsRowsFromSnapshotsAndPatches) {
    auto& pipeServer = server();
    auto& activity = observer();
    EXPECT_EQ(pipeServer.accepted(), 0) << "creation connects nothing";
    await(activity.refresh());
    ASSERT_TRUE(activity.connected());
    EXPECT_EQ(activity.error(), std::nullopt);

    const auto requests = pipeServer.receivedOf("request", "initialize");
    ASSERT_EQ(requests.size(), 1u);
    const auto id = std::string(requests[0].at("requestId").as_string());
    // The id should be 32 lowercase hexadecimal digits. Its value is not known beforehand, so it
    // is checked for form here and replaced by "R" before the whole request is compared.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto shape = requests[0];
    shape["requestId"] = "R";
    EXPECT_EQ(platform::dumpJson(shape),
              R"({"type":"request","requestId":"R","sourceClientId":"uninitialized","version":0,)"
              R"("method":"initialize","params":{"clientType":"quilmar-vesk-catalog"}})");

    pipeServer.send(wire::followingChanged("app", "c1"));
    pipeServer.send(
        wire::snapshot("app", "c1", 3,
                       wire::conversationState(
                           "c1", {{"title", "A"}, {"threadRuntimeStatus", {{"type", "active"}}}})));
    // The patch names the revision it starts from, 3, and the one it leads to, 4. It applies
    // because the snapshot left the row at 3.
    pipeServer.send(wire::patches("app", "c1", 3, 4,
                                  {{{"op", "replace"}, {"path", {"title"}}, {"value", "B"}}}));
    settle();
    const auto follows = pipeServer.receivedOf("broadcast", "thread-stream-following-changed");
    ASSERT_EQ(follows.size(), 1u);
    EXPECT_EQ(platform::dumpJson(follows[0]),
              R"({"type":"broadcast","method":"thread-stream-following-changed",)"
              R"("sourceClientId":"observer-client","version":1,)"
              R"("params":{"conversationId":"c1","hostId":"local","following":true}})");
    // The patch changed the title and revision but left continuity at 1, so an applied patch
    // continues the same run.
    EXPECT_EQ(row("c1"), R"({"id":"c1","sourceClientId":"app","revision":4,"continuity":1,)"
                         R"("title":"B","threadRuntimeStatus":{"type":"active"}})");

    // Every read is a map of its own.
    auto copy = activity.rows();
    copy.clear();
    EXPECT_EQ(activity.rows().size(), 1u);
}

TEST_F(ActivityObserver, FramesSplitOverReadsAndBatchedInOneAreHandledInOrder) {
    server();
    // Reads of 7 bytes cut nearly everything the observer receives, independently of how the
    // server cuts what it sends.
    observer({.handshakeTimeout = answeredHandshake, .readChunkBytes = 7});
    await(m_observer->refresh());
    ASSERT_TRUE(m_observer->connected());
    const auto follow = platform::dumpJson(wire::followingChanged("app", "c1"));
    const auto first = platform::dumpJson(
        wire::snapshot("app", "c1", 1, wire::conversationState("c1", {{"title", "A"}})));
    const auto second = platform::dumpJson(
        wire::snapshot("app", "c1", 2, wire::conversationState("c1", {{"title", "B"}})));
    const auto bytes = wire::frame(follow) + wire::frame(first) + wire::frame(second);
    // The pieces of 50 bytes pay no regard to where a frame ends. Running the event loop between
    // them lets the observer meet unfinished frames instead of one joined block.
    for (qsizetype at = 0; at < bytes.size(); at += 50) {
        m_server->sendRaw(bytes.mid(at, 50));
        spinFor(1ms);
    }
    settle();
    // A second snapshot from the same source replaces the title and raises the revision, but stays
    // in run 1.
    EXPECT_EQ(row("c1"),
              R"({"id":"c1","sourceClientId":"app","revision":2,"continuity":1,"title":"B"})");
}

TEST_F(ActivityObserver, AttemptsStartOnlyWhenDisconnectedAndOnceThePerMonotonicThrottle) {
    connectWithARow();
    await(m_observer->refresh());
    EXPECT_EQ(m_server->accepted(), 1) << "a connected observer opens nothing";

    m_server->dropClient();
    // The observer learns of the drop through the event loop, so the test waits for it; a refresh
    // before that would still find it connected.
    ASSERT_TRUE(spinUntil([&] { return !m_observer->connected(); }));
    EXPECT_TRUE(m_observer->rows().empty());
    EXPECT_EQ(m_observer->error(), std::nullopt) << "a closed pipe gives no reason";

    // The throttle counts from the start of the last attempt, on the clock the options give.
    advance(4999ms);
    await(m_observer->refresh());
    // Leaves time for a connection opened by mistake to reach the server, so that the unchanged
    // count means something.
    spinFor(20ms);
    EXPECT_EQ(m_server->accepted(), 1);
    advance(1ms);
    await(m_observer->refresh());
    EXPECT_TRUE(m_observer->connected());
    EXPECT_EQ(m_server->accepted(), 2);
}

// A consumer can tell from continuity whether a row went on without a gap. Source, revision and
// title are all equal after the reconnect, so this number is the only difference: 1 before, 2
// after.
TEST_F(ActivityObserver, ContinuityValuesNeverRepeatAcrossConnections) {
    connectWithARow();
    EXPECT_EQ(row("c1"),
              R"({"id":"c1","sourceClientId":"app","revision":1,"continuity":1,"title":"A"})");
    m_server->dropClient();
    ASSERT_TRUE(spinUntil([&] { return !m_observer->connected(); }));
    advance(5s);
    await(m_observer->refresh());
    ASSERT_TRUE(m_observer->connected());
    // The same source and revision as before the disconnect, yet a new run.
    m_server->send(wire::followingChanged("app", "c1"));
    m_server->send(wire::snapshot("app", "c1", 1, wire::conversationState("c1", {{"title", "A"}})));
    settle();
    EXPECT_EQ(row("c1"),
              R"({"id":"c1","sourceClientId":"app","revision":1,"continuity":2,"title":"A"})");
}

TEST_F(ActivityObserver, ConcurrentRefreshesShareOneAttempt) {
    server();
    observer();
    // Sharing lets both refreshes be in flight together: the second is asked for before the first
    // has been awaited, so it has to join the running attempt.
    auto first = platform::share(m_observer->refresh());
    auto second = platform::share(m_observer->refresh());
    await(first);
    await(second);
    EXPECT_TRUE(m_observer->connected());
    EXPECT_EQ(m_server->accepted(), 1);
}

TEST_F(ActivityObserver, WithoutAPipeAnAttemptEndsAtOnceAndKeepsTheReason) {
    // Within the await's deadline, far below the handshake's bound: it did not wait for one.
    observer();
    // The handshake bound of this observer is 60 seconds, so finishing within 20 shows that a
    // missing pipe ends the attempt directly.
    await(m_observer->refresh(), 20s);
    EXPECT_FALSE(m_observer->connected());
    // A pipe that is not there is no error by itself: a new observer still has no reason to
    // report.
    EXPECT_EQ(m_observer->error(), std::nullopt);

    // A handshake that fails leaves a reason; a later attempt without a pipe keeps it.
    auto& activity = observer({.handshakeTimeout = missedHandshake});
    // This server does answer the handshake, but with a failure, and that leaves a reason where a
    // missing pipe does not.
    server({.resultType = "failure"});
    advance(5s);
    await(activity.refresh());
    EXPECT_EQ(activity.error(), activity_reasons::runningUnavailable);
    // Destroying the server removes its socket file, so the next attempt finds no pipe again, this
    // time with a reason already set.
    m_server.reset();
    advance(5s);
    await(activity.refresh());
    EXPECT_FALSE(activity.connected());
    EXPECT_EQ(activity.error(), activity_reasons::runningUnavailable);
}

TEST_F(ActivityObserver, AnUnansweredHandshakeDropsThePipeAndKeepsAnEarlierReason) {
    // One bound for both attempts: the first handshake is answered well within it, the second
    // is left to run out.
    connectWithARow(2s);
    // A frame of length 0 breaks the protocol, which drops the connection and sets the reason that
    // the second attempt must preserve.
    m_server->sendRaw(wire::lengthPrefix(0));
    ASSERT_TRUE(spinUntil([&] { return !m_observer->connected(); }));
    ASSERT_EQ(m_observer->error(), activity_reasons::protocolUnavailable);

    // The same server goes on listening but stays silent, so the connection succeeds and only the
    // handshake runs out.
    m_server->options().answerHandshake = false;
    advance(5s);
    await(m_observer->refresh());
    EXPECT_FALSE(m_observer->connected());
    EXPECT_EQ(m_server->accepted(), 2);
    EXPECT_TRUE(spinUntil([&] { return !m_server->hasClient(); })) << "the pipe was let go";
    // Running out of time neither clears the old reason nor puts one of its own in its place.
    EXPECT_EQ(m_observer->error(), activity_reasons::protocolUnavailable);
}

// Sends a series of messages of which only the last should cause a new follow. One settle at the
// end covers them all, and the totals below would show any that slipped through.
TEST_F(ActivityObserver, FollowsOnlyWhatIsAnnouncedAndAnnouncesEachOnce) {
    connectWithARow();
    // Not followed: no row.
    m_server->send(wire::snapshot("app", "c2", 1, wire::conversationState("c2")));
    // Another version of the follow messages is not spoken here.
    m_server->send(wire::followingChanged("app", "c3", 2));
    m_server->send(wire::snapshot("app", "c3", 1, wire::conversationState("c3")));
    // Followed already: nothing is sent again.
    m_server->send(wire::followingStatusRequested("app", "c1"));
    // A second client announcing c1 does not make the observer follow it twice.
    m_server->send(wire::followingChanged("cli", "c1"));
    // Addressed to other clients only.
    auto elsewhere = wire::followingChanged("app", "c4");
    // A target list without the observer's own id means the message is not for it. The handshake
    // gave it the id "observer-client", which the c6 request below does include.
    elsewhere["targetClientIds"] = json::array{"someone-else"};
    m_server->send(elsewhere);
    // Not local, or no usable id.
    auto remote = wire::followingChanged("app", "c5");
    remote["params"].as_object()["hostId"] = "remote";
    m_server->send(remote);
    m_server->send(wire::followingChanged("app", std::string(201, 'x')));
    m_server->send(wire::followingChanged("app", ""));
    // Asked who follows c6, and addressed to us among others.
    auto asked = wire::followingStatusRequested("app", "c6");
    asked["targetClientIds"] = json::array{"someone-else", "observer-client"};
    m_server->send(asked);
    settle();

    EXPECT_EQ(m_observer->rows().size(), 1u);
    EXPECT_EQ(m_server->followsOf("c1"), 1);
    EXPECT_EQ(m_server->followsOf("c6"), 1);
    // The two broadcasts are the follows of c1 and c6. Counting them all also rules out a follow
    // for c3, c4, c5 or the two unusable ids.
    EXPECT_EQ(m_server->receivedOf("broadcast").size(), 2u);
    EXPECT_EQ(m_observer->error(), std::nullopt);
}

TEST_F(ActivityObserver, PatchesThatDoNotApplyRemoveTheRowAndAnnounceAgain) {
    connectWithARow();
    // The row stands at revision 1, but these patches start from 7. With a gap the state can no
    // longer be known, so the row goes and a new follow asks for a fresh one.
    m_server->send(wire::patches("app", "c1", 7, 8, {}));
    settle();
    EXPECT_EQ(row("c1"), "none");
    EXPECT_EQ(m_server->followsOf("c1"), 2);
    m_server->send(wire::snapshot("app", "c1", 8, wire::conversationState("c1")));
    // Here the revision fits, 8 to 9, but the state has no threadRuntimeStatus whose type could be
    // replaced. A patch that fails on its path is treated like one with a gap: third follow, no
    // row, connection kept.
    m_server->send(wire::patches(
        "app", "c1", 8, 9,
        {{{"op", "replace"}, {"path", {"threadRuntimeStatus", "type"}}, {"value", "idle"}}}));
    settle();
    EXPECT_EQ(row("c1"), "none");
    EXPECT_EQ(m_server->followsOf("c1"), 3);
    EXPECT_TRUE(m_observer->connected());
    EXPECT_EQ(m_observer->error(), std::nullopt);
}

TEST_F(ActivityObserver, TheFollowedSetIsBoundedAndAFullSetKeepsItsRows) {
    connectWithARow();
    QByteArray burst;
    // c1 is followed already and the loop announces 4096 more, 4097 in all. The set holds 4096, so
    // c4096 is the last to fit and c4097 is turned away.
    for (int i = 2; i <= 4097; ++i)
        burst +=
            wire::frame(platform::dumpJson(wire::followingChanged("app", "c" + std::to_string(i))));
    m_server->sendRaw(burst);
    settle();
    EXPECT_EQ(m_server->followsOf("c4096"), 1);
    EXPECT_EQ(m_server->followsOf("c4097"), 0);
    EXPECT_EQ(m_server->receivedOf("broadcast", "thread-stream-following-changed").size(), 4096u);
    // A full set leaves a reason without ending the connection, so an error here does not mean the
    // observer is disconnected.
    EXPECT_EQ(m_observer->error(), activity_reasons::catalogTooLarge);
    EXPECT_TRUE(m_observer->connected());
    // Not being in the set, c4097 gets no row even when its state arrives, while c4096 and the
    // older c1 still work.
    m_server->send(wire::snapshot("app", "c4097", 1, wire::conversationState("c4097")));
    m_server->send(wire::snapshot("app", "c4096", 1, wire::conversationState("c4096")));
    settle();
    EXPECT_EQ(row("c4097"), "none");
    EXPECT_NE(row("c4096"), "none");
    EXPECT_NE(row("c1"), "none");
}

TEST_F(ActivityObserver, ADisconnectedClientTakesExactlyItsRowsAndFollowings) {
    connectWithARow();
    m_server->send(wire::followingChanged("cli", "c2"));
    m_server->send(wire::snapshot("cli", "c2", 1, wire::conversationState("c2")));
    // A status of "connected" must change nothing; both rows are still there after the settle.
    m_server->send(wire::clientStatus("app", "connected"));
    settle();
    ASSERT_EQ(m_observer->rows().size(), 2u);

    m_server->send(wire::clientStatus("app", "disconnected"));
    // c1 is no longer followed: its state is not taken until it is announced again.
    m_server->send(wire::snapshot("other", "c1", 1, wire::conversationState("c1")));
    settle();
    EXPECT_EQ(row("c1"), "none");
    EXPECT_NE(row("c2"), "none");
    m_server->send(wire::followingChanged("other", "c1"));
    m_server->send(wire::snapshot("other", "c1", 1, wire::conversationState("c1")));
    settle();
    // One follow from the start and one after the new announcement. The disconnect must have taken
    // c1 out of the followed set, or the second would not have been sent.
    EXPECT_EQ(m_server->followsOf("c1"), 2);
    // Continuity counts over all conversations: c1 had 1, c2 took 2, and the new run of c1 gets 3.
    EXPECT_EQ(row("c1"), R"({"id":"c1","sourceClientId":"other","revision":1,"continuity":3})");
}

TEST_F(ActivityObserver, DiscoveryRequestsAreDeclinedWithTheirOwnId) {
    connectWithARow();
    m_server->send(wire::discoveryRequest(42));
    // A request without an id still gets an answer, with null in place of the id.
    m_server->send({{"type", "client-discovery-request"}});
    settle();
    const auto answers = m_server->receivedOf("client-discovery-response");
    // The first answer belongs to the settle inside connectWithARow() and the last to the one
    // above, so this test's own requests are at positions 1 and 2.
    ASSERT_EQ(answers.size(), 4u); // two of the settles
    EXPECT_EQ(
        platform::dumpJson(answers[1]),
        R"({"type":"client-discovery-response","requestId":42,"response":{"canHandle":false}})");
    EXPECT_EQ(
        platform::dumpJson(answers[2]),
        R"({"type":"client-discovery-response","requestId":null,"response":{"canHandle":false}})");
}

TEST_F(ActivityObserver, AfterCloseNothingIsOpenedSentOrReceived) {
    connectWithARow();
    // Taken before the close, so that a message sent while closing would be noticed as well.
    const auto sent = m_server->received().size();
    await(m_observer->close());
    EXPECT_FALSE(m_observer->connected());
    EXPECT_TRUE(m_observer->rows().empty());
    EXPECT_TRUE(spinUntil([&] { return !m_server->hasClient(); }));
    // Moves past the throttle, so it is the close and not the waiting time that keeps the refresh
    // from connecting.
    advance(5s);
    await(m_observer->refresh());
    EXPECT_EQ(m_server->accepted(), 1);
    EXPECT_EQ(m_server->received().size(), sent);
    // Closing again must also finish; TearDown() closes the same observer once more.
    await(m_observer->close());
}

TEST_F(ActivityObserver, CloseEndsAnAttemptThatWaitsForItsHandshake) {
    server({.answerHandshake = false});
    observer();
    auto refresh = platform::share(m_observer->refresh());
    // Once the server has accepted, the attempt is past connecting and waits for an answer that
    // will not come. Closing earlier could miss that state.
    ASSERT_TRUE(spinUntil([&] { return m_server->accepted() == 1; }));
    await(m_observer->close());
    // Within the await's deadline, far below the handshake's bound: the close ended it.
    await(refresh, 20s);
    // An attempt ended by the observer's own close is no failure of the pipe, so it leaves no
    // reason.
    EXPECT_EQ(m_observer->error(), std::nullopt);
}

TEST_F(ActivityObserver, BadInputNeverReachesTheRows) {
    struct Case {
        const char* name;
        // A function and not the bytes themselves, so the frame of more than 32 MiB is built only
        // when its turn comes.
        std::function<QByteArray()> bytes;
        bool dropped;
        std::optional<std::string> error;
    };
    const auto snapshotText = [](std::size_t titleBytes) {
        return platform::dumpJson(wire::snapshot(
            "app", "c1", 2,
            wire::conversationState("c1", {{"title", std::string(titleBytes, 'x')}})));
    };
    const std::size_t limit = 33'554'432;
    // The size of the message with an empty title. A title of limit - overhead + 1 single-byte
    // characters then makes a text one byte over the bound.
    const std::size_t overhead = snapshotText(0).size();
    const std::vector<Case> cases = {
        {"length 0", [] { return wire::lengthPrefix(0); }, true,
         activity_reasons::protocolUnavailable},
        {"length over the bound", [] { return wire::lengthPrefix(33'554'433); }, true,
         activity_reasons::protocolUnavailable},
        {"not UTF-8", [] { return wire::frame("{\"type\":\"broadcast\",\"x\":\"\xc3\x28\"}"); },
         true, activity_reasons::protocolUnavailable},
        {"not JSON", [] { return wire::frame("{\"type\":"); }, true,
         activity_reasons::protocolUnavailable},
        {"not an object", [] { return wire::frame("[]"); }, true,
         activity_reasons::protocolUnavailable},
        {"an oversize snapshot", [&] { return wire::frame(snapshotText(limit - overhead + 1)); },
         true, activity_reasons::protocolUnavailable},
        // Kept connections: the states of another version, and patches that do not apply.
        {"another state version",
         [] {
             // The 10 is the version given to the message. A state in another version costs the
             // row and sets a reason but keeps the connection, unlike a malformed frame.
             return wire::frame(platform::dumpJson(
                 wire::snapshot("app", "c1", 2, wire::conversationState("c1"), 10)));
         },
         false, activity_reasons::protocolUnavailable},
        {"patches that do not apply",
         [] { return wire::frame(platform::dumpJson(wire::patches("app", "c1", 0, 2, {}))); },
         false, std::nullopt},
    };
    // Every case starts with a new server and observer, so the accept count begins at 0 and no
    // throttle or reason carries over from the case before.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        connectWithARow();
        m_server->sendRaw(item.bytes());
        if (item.dropped) {
            // settle() would wait in vain here, since a dropped observer answers nothing.
            ASSERT_TRUE(spinUntil([&] { return !m_observer->connected(); }));
        } else {
            settle();
            EXPECT_TRUE(m_observer->connected());
        }
        EXPECT_EQ(m_observer->error(), item.error);
        EXPECT_EQ(row("c1"), "none");
        if (!item.dropped) {
            await(m_observer->close());
            continue;
        }
        // Back at the first refresh after the throttle.
        await(m_observer->refresh());
        // No time has passed on the test's clock since the case connected, so this refresh is held
        // back and the count stays at 1.
        EXPECT_EQ(m_server->accepted(), 1);
        advance(5s);
        await(m_observer->refresh());
        EXPECT_TRUE(m_observer->connected());
        // A successful handshake clears the reason, whereas failed attempts in the tests above
        // keep it.
        EXPECT_EQ(m_observer->error(), std::nullopt);
        await(m_observer->close());
    }
}

TEST_F(ActivityObserver, AStateNestedPastThePipesDepthCostsOnlyItsOwnRow) {
    connectWithARow();
    m_server->send(wire::followingChanged("app", "c2"));
    m_server->send(wire::snapshot("app", "c2", 1, wire::conversationState("c2", {{"title", "B"}})));
    // A state whose `extra` member nests `depth` lists, as a tool's output may.
    const auto nestedState = [](const std::string& id, int revision, std::size_t depth) {
        // Written as text because the lists are spliced in afterwards: the dumped message holds
        // the placeholder "@", and its three characters, quotes included, give way to the raw
        // brackets. No JSON value of that depth has to be built.
        const std::string text = platform::dumpJson(wire::snapshot(
            "app", id, revision, wire::conversationState(id, {{"title", "N"}, {"extra", "@"}})));
        const std::string lists = std::string(depth, '[') + std::string(depth, ']');
        const auto at = text.find("\"@\"");
        return text.substr(0, at) + lists + text.substr(at + 3);
    };

    // Far deeper than the general reader's default, still read as it is.
    m_server->sendRaw(wire::frame(nestedState("c1", 2, 200)));
    settle();
    ASSERT_TRUE(m_observer->connected());
    EXPECT_EQ(m_observer->rows().at("c1").at("revision"), 2);

    // At 100,000 levels the state cannot be taken. The old row must go as well, since revision 2
    // is no longer current, but the connection and the row of c2 are left alone.
    m_server->sendRaw(wire::frame(nestedState("c1", 3, 100'000)));
    settle();
    EXPECT_TRUE(m_observer->connected());
    EXPECT_EQ(m_observer->error(), std::nullopt);
    EXPECT_EQ(row("c1"), "none");
    EXPECT_EQ(row("c2"), R"({"id":"c2","sourceClientId":"app","revision":1,"continuity":2,)"
                         R"("title":"B"})");

    // Still followed: the next state it can read brings the row back.
    m_server->send(wire::snapshot("app", "c1", 4, wire::conversationState("c1", {{"title", "C"}})));
    settle();
    EXPECT_EQ(m_observer->rows().at("c1").at("title"), "C");

    // Any other message nested that deep is still a fault of the pipe.
    const std::string deepDiscovery = R"({"type":"client-discovery-request","requestId":)" +
                                      std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // The leniency holds for states alone. A discovery request with an id nested this deep is
    // handled like a malformed frame and drops the connection.
    m_server->sendRaw(wire::frame(deepDiscovery));
    ASSERT_TRUE(spinUntil([&] { return !m_observer->connected(); }));
    EXPECT_EQ(m_observer->error(), activity_reasons::protocolUnavailable);
}

TEST_F(ActivityObserver, AFrameOfExactlyTheBoundIsTaken) {
    connectWithARow();
    const auto overhead =
        platform::dumpJson(
            wire::snapshot("app", "c1", 2, wire::conversationState("c1", {{"title", ""}})))
            .size();
    // The title is plain ASCII, one byte for each character, so filling the rest of the bound with
    // it lands exactly on 33,554,432 bytes.
    const std::string title(33'554'432 - overhead, 't');
    const auto text = platform::dumpJson(
        wire::snapshot("app", "c1", 2, wire::conversationState("c1", {{"title", title}})));
    ASSERT_EQ(text.size(), 33'554'432u);
    m_server->sendRaw(wire::frame(text));
    settle();
    EXPECT_TRUE(m_observer->connected());
    const auto rows = m_observer->rows();
    ASSERT_EQ(rows.count("c1"), 1u);
    EXPECT_EQ(rows.at("c1").at("title").as_string().size(), title.size());
}

TEST_F(ActivityObserver, AStateOfExactlyTheBoundWithAnEmptyListPastTheDepthCostsOnlyItsRow) {
    connectWithARow();
    m_server->send(wire::followingChanged("app", "c2"));
    m_server->send(wire::snapshot("app", "c2", 1, wire::conversationState("c2", {{"title", "B"}})));
    const auto stateText = [](std::size_t titleSize) {
        return platform::dumpJson(
            wire::snapshot("app", "c1", 2,
                           wire::conversationState(
                               "c1", {{"title", std::string(titleSize, 't')}, {"extra", "@"}})));
    };
    // Lists down to an empty one just past the depth: read as null, it is two bytes longer.
    const std::string shape = stateText(0);
    const std::size_t at = shape.find("\"@\"");
    std::size_t depth = 0;
    // Counts the objects and lists still open where the placeholder stands. It looks at brackets
    // only, so the shape must not contain any inside its strings.
    for (std::size_t i = 0; i < at; ++i) {
        if (shape[i] == '{' || shape[i] == '[')
            ++depth;
        else if (shape[i] == '}' || shape[i] == ']')
            --depth;
    }
    // The innermost list should lie exactly one level past the limit. If the placeholder stood at
    // depth 4 and the limit were 100, 97 lists would reach level 101.
    const std::size_t levels = ActivityFrameLimits{}.maxDepth + 1 - depth;
    const std::string lists = std::string(levels, '[') + std::string(levels, ']');
    // The placeholder's three characters drop out and the lists come in, so the title gets what is
    // left of the bound. Replacing "@" afterwards brings the text to the exact size.
    std::string text = stateText(33'554'432 - (shape.size() - 3 + lists.size()));
    text.replace(text.find("\"@\""), 3, lists);
    ASSERT_EQ(text.size(), 33'554'432u);

    m_server->sendRaw(wire::frame(text));
    settle();
    EXPECT_TRUE(m_observer->connected());
    EXPECT_EQ(m_observer->error(), std::nullopt);
    EXPECT_EQ(row("c1"), "none");
    // The row of the neighbour is untouched, so the cut did not disturb how the rest of the stream
    // was read.
    EXPECT_EQ(m_observer->rows().at("c2").at("title"), "B");
}

namespace {

// A pipe server run by the user "nobody" in a child process. It does not wait to be asked: it
// answers the handshake and publishes a conversation at once, so that an observer that believed
// it would show a row.
class ForeignServer {
public:
    // The frames are built before the fork, because making JSON allocates memory and the child
    // must not do that. The constructor returns only once the child has reported or died, so the
    // socket is ready if listening() is true.
    explicit ForeignServer(const std::string& path) {
        const auto bytes =
            wire::frame(
                platform::dumpJson(json::object{{"type", "response"},
                                                {"method", "initialize"},
                                                {"resultType", "success"},
                                                {"result", {{"clientId", "observer-client"}}}})) +
            wire::frame(platform::dumpJson(wire::followingChanged("app", "c1"))) +
            wire::frame(platform::dumpJson(wire::snapshot(
                "app", "c1", 1, wire::conversationState("c1", {{"title", "forged"}}))));
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            serve(path, bytes, ready[1]);
        }
        ::close(ready[1]);
        char status = 0;
        // This read waits for the child's one byte. If the child dies first, the pipe reports its
        // end and read() returns 0, which counts as not listening. That works only because the
        // parent has closed its own writing end.
        m_listening = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~ForeignServer() {
        // A failed fork leaves -1 here, and kill() with -1 would signal every process it may
        // reach. The child serves in an endless loop, so it has to be killed, and waiting for it
        // leaves no zombie behind.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    bool listening() const { return m_listening; }

private:
    // Only async-signal-safe calls: the parent runs threads.
    [[noreturn]] static void serve(const std::string& path, const QByteArray& bytes, int ready) {
        const uid_t nobody = 65534;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above, so the byte after the copied path already ends the string.
        std::memcpy(address.sun_path, path.data(), path.size());
        int server = -1;
        // The order matters. The group changes first, because after setuid the process may no
        // longer change it. Binding follows both, so the socket file belongs to the new user. The
        // first failing step skips the rest and reports "n".
        const bool ok =
            ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
            (server = ::socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
            ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(server, 4) == 0;
        const char status = ok ? 'y' : 'n';
        (void)!::write(ready, &status, 1);
        if (!ok)
            ::_exit(1);
        for (;;) {
            const int client = ::accept(server, nullptr, nullptr);
            if (client < 0)
                ::_exit(1);
            (void)!::write(client, bytes.constData(), std::size_t(bytes.size()));
            // What the client sends is read and thrown away. The loop keeps the connection open
            // until the other side closes it, so the observer has to be the one to let go.
            char sink[4096];
            while (::read(client, sink, sizeof(sink)) > 0) {
            }
            ::close(client);
        }
    }

    pid_t m_child = -1;
    bool m_listening = false;
};

} // namespace

TEST_F(ActivityObserver, APipeServedByAnotherUserIsNeverBelieved) {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs a server as another user, which needs root";
    // The user "nobody" must be able to create the socket in the test's folder.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    ForeignServer foreign(pipePath());
    ASSERT_TRUE(foreign.listening());
    // Confirms the premise: unless the socket file really belongs to someone else, the refusals
    // below would prove nothing.
    struct stat info {};
    ASSERT_EQ(::stat(pipePath().c_str(), &info), 0);
    ASSERT_NE(info.st_uid, ::geteuid());

    observer();
    await(m_observer->refresh());
    // The other server sends its handshake answer and snapshot unasked, so this gives them time to
    // arrive and do harm before the rows are checked.
    spinFor(50ms);
    EXPECT_FALSE(m_observer->connected());
    EXPECT_TRUE(m_observer->rows().empty());
    EXPECT_EQ(m_observer->error(), activity_reasons::pipeUntrusted);
    // The reason stays until a pipe of our own answers.
    advance(5s);
    // The throttle has passed, so this is a real second attempt, and it must end with the same
    // reason.
    await(m_observer->refresh());
    EXPECT_EQ(m_observer->error(), activity_reasons::pipeUntrusted);
}
