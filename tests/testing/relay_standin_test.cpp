// The loopback relay driven by a scripted desktop and phones made of plain WebSockets.
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include "platform/json.h"
#include "platform/random.h"
#include "platform/websocket_frames.h"

#include <QProcess>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using namespace testing_relay;
using Kind = RelayLogEntry::Kind;
using namespace Qt::StringLiterals;

// One end of a WebSocket that keeps everything it receives.
class Client {
public:
    // Text and binary messages go into one list, so their order relative to each other is kept
    // along with their kind. The handlers are connected before open(), so the first frame cannot
    // be missed.
    Client() {
        QObject::connect(
            &m_socket, &QWebSocket::textMessageReceived, &m_socket,
            [this](const QString& text) { frames.push_back(RelayFrame::textFrame(text)); });
        QObject::connect(
            &m_socket, &QWebSocket::binaryMessageReceived, &m_socket,
            [this](const QByteArray& bytes) { frames.push_back(RelayFrame::binaryFrame(bytes)); });
        QObject::connect(&m_socket, &QWebSocket::connected, &m_socket,
                         [this] { connected = true; });
        // The flags are only ever set here, not cleared, so `connected` stays true after the
        // socket has closed and one Client serves one connection.
        QObject::connect(&m_socket, &QWebSocket::disconnected, &m_socket, [this] { ended = true; });
        // No close frame: the connection just ended.
        QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                         &m_socket, [this](QAbstractSocket::SocketError) { failed = true; });
    }

    // Whether the upgrade succeeded; the relay may still close the socket right after.
    bool open(const QUrl& url, std::chrono::milliseconds deadline = 5s) {
        // Waits for whichever comes first, the upgrade or the end. Running out of time returns
        // false but does not cancel the attempt, which may still succeed later.
        m_socket.open(url);
        spinUntil([this] { return connected || ended; }, deadline);
        return connected;
    }

    // Waits for at least this many frames since the start. A test that wants no further frame has
    // to check the exact size as well.
    bool waitFrames(std::size_t count) {
        return spinUntil([&] { return frames.size() >= count; }, 5s);
    }
    bool waitEnded() {
        return spinUntil([this] { return ended; }, 5s);
    }

    // The control message at `index`, parsed.
    platform::json::object control(std::size_t index) {
        // The index counts from the first frame on the socket, so 0 is normally the sync and later
        // events follow it. The check does not return by itself, hence the guard below; the empty
        // object it gives makes the caller's at() throw.
        EXPECT_TRUE(waitFrames(index + 1));
        if (frames.size() <= index)
            return {};
        EXPECT_FALSE(frames[index].binary);
        return platform::parseJsonObject(frames[index].text.toStdString());
    }

    QWebSocket& socket() { return m_socket; }
    void sendText(const QString& text) { m_socket.sendTextMessage(text); }
    void sendBinary(const QByteArray& bytes) { m_socket.sendBinaryMessage(bytes); }

    std::vector<RelayFrame> frames;
    bool connected = false;
    bool ended = false;
    bool failed = false;

private:
    // Declared last and so destroyed first: a signal raised while the socket goes away still finds
    // the list and the flags alive.
    QWebSocket m_socket;
};

class RelayTest : public ::testing::Test {
protected:
    // Listening comes first because the tests ask the relay for their URLs afterwards.
    void SetUp() override { relay.listen(); }

    // Returns when the upgrade is done, which may be before the sync arrives, so tests wait for
    // frame 0 separately. The pointer is needed because a Client cannot be moved: it holds a
    // QWebSocket, and its handlers capture its address.
    std::unique_ptr<Client> openControl() {
        auto control = std::make_unique<Client>();
        EXPECT_TRUE(control->open(relay.controlUrl(serverId)));
        return control;
    }

    // Without an id the relay picks one and tells it to the control socket in `connected`. With an
    // id the phone is known under that name from the start.
    std::unique_ptr<Client> openPhone(const std::optional<QString>& connectionId = std::nullopt) {
        auto phone = std::make_unique<Client>();
        EXPECT_TRUE(phone->open(relay.phoneUrl(serverId, connectionId)));
        return phone;
    }

    // The clients a test creates are destroyed before the fixture's members, so the relay outlives
    // them.
    RelayStandIn relay;
    const QString serverId = QStringLiteral("srv-1");
};

const RelayFrame textA = RelayFrame::textFrame(QStringLiteral("AAAA"));
// The length is given because the data begins with a zero byte; read as a C string it would be
// empty.
const RelayFrame binaryB = RelayFrame::binaryFrame(QByteArray("\x00\x01\x02{", 4));
// Looks like a message with a type of its own, yet the relay has to pass it on as plain content.
const RelayFrame textC = RelayFrame::textFrame(QStringLiteral("{\"type\":\"e2ee_hello\"}"));

// Sends the frame as the kind it was made as, since a relay that turned text into binary would
// otherwise go unnoticed.
void send(Client& client, const RelayFrame& frame) {
    if (frame.binary)
        client.sendBinary(frame.bytes);
    else
        client.sendText(frame.text);
}

TEST_F(RelayTest, ControlFlowAndForwardingBothWaysKeepFramesApart) {
    auto control = openControl();
    ASSERT_TRUE(control->waitFrames(1));
    // Compares the raw text first, which fixes the order of the keys and the lack of spaces; the
    // parsed check below would accept either.
    EXPECT_EQ(control->frames[0].text, u"{\"type\":\"sync\",\"connectionIds\":[]}"_s);
    auto sync = control->control(0);
    EXPECT_EQ(sync.at("type"), "sync");
    EXPECT_TRUE(sync.at("connectionIds").as_array().empty());

    auto phone = openPhone();
    auto connected = control->control(1);
    ASSERT_EQ(connected.at("type"), "connected");
    // Just the type and the connection id, with no further members.
    ASSERT_EQ(connected.size(), 2u);
    const QString id =
        QString::fromStdString(std::string(connected.at("connectionId").as_string()));
    EXPECT_EQ(relay.connectionIds(serverId), QStringList{id});

    Client desktop;
    ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, id)));
    // The desktop sees its upgrade succeed before the relay is sure to have registered the socket.
    // Waiting here means that the phone's frames below are passed straight on, not queued.
    ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(id); }));

    send(*phone, textA);
    send(*phone, binaryB);
    ASSERT_TRUE(desktop.waitFrames(2));
    EXPECT_EQ(desktop.frames[0], textA);
    EXPECT_EQ(desktop.frames[1], binaryB);

    // Sent only after the phone's two frames have arrived, which fixes the order in the log:
    // entries 0 and 1 go to the desktop, entries 2 and 3 to the phone.
    send(desktop, binaryB);
    send(desktop, textC);
    ASSERT_TRUE(phone->waitFrames(2));
    EXPECT_EQ(phone->frames[0], binaryB);
    EXPECT_EQ(phone->frames[1], textC);

    // Closing one side ends the whole connection: the control socket is told, the desktop socket
    // is closed, and the id leaves the list.
    phone->socket().close();
    auto disconnected = control->control(2);
    EXPECT_EQ(disconnected.at("type"), "disconnected");
    EXPECT_EQ(disconnected.at("connectionId").as_string(), id.toStdString());
    EXPECT_TRUE(desktop.waitEnded());
    EXPECT_TRUE(relay.connectionIds(serverId).isEmpty());

    // The log names what passed, with the desktop's query as it arrived.
    auto opened = relay.log(Kind::DesktopOpened);
    ASSERT_EQ(opened.size(), 1u);
    // The query is compared as text, so the order of its items counts as well as their values.
    EXPECT_EQ(opened[0].detail, u"/ws?serverId=srv-1&role=server&v=2&connectionId="_s + id);
    auto forwarded = relay.log(Kind::Forwarded);
    ASSERT_EQ(forwarded.size(), 4u);
    EXPECT_EQ(forwarded[0].direction, FrameDirection::PhoneToDesktop);
    EXPECT_EQ(forwarded[2].direction, FrameDirection::DesktopToPhone);
    EXPECT_EQ(forwarded[3].frame, textC);
}

TEST_F(RelayTest, PhoneFramesWaitInOrderForTheDesktopSocket) {
    const QString id = QStringLiteral("conn-early");
    auto phone = openPhone(id);
    send(*phone, textA);
    send(*phone, binaryB);
    send(*phone, textC);
    // All three must be queued before the desktop connects; otherwise some could be passed on
    // directly and the queue would not be tested.
    ASSERT_TRUE(
        spinUntil([&] { return relay.queuedFrames(id, FrameDirection::PhoneToDesktop) == 3; }));

    // A phone that joined before the control socket is in its sync; no `connected` precedes it.
    auto control = openControl();
    auto sync = control->control(0);
    EXPECT_EQ(sync.at("type"), "sync");
    ASSERT_EQ(sync.at("connectionIds").as_array().size(), 1u);
    EXPECT_EQ(sync.at("connectionIds").as_array()[0].as_string(), id.toStdString());
    // That something does not arrive can only be shown by waiting; a stray `connected` would have
    // 100 ms to turn up.
    spinFor(100ms);
    EXPECT_EQ(control->frames.size(), 1u);

    Client desktop;
    ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, id)));
    ASSERT_TRUE(desktop.waitFrames(3));
    EXPECT_EQ(desktop.frames[0], textA);
    EXPECT_EQ(desktop.frames[1], binaryB);
    EXPECT_EQ(desktop.frames[2], textC);
    // Delivery empties the queue, so a frame is not kept there for a later socket.
    EXPECT_EQ(relay.queuedFrames(id, FrameDirection::PhoneToDesktop), 0u);

    // The desktop ending its socket ends the phone's, and the control socket hears of it.
    desktop.socket().close();
    EXPECT_TRUE(phone->waitEnded());
    // Index 1 follows the sync directly, because this phone was never announced with `connected`.
    auto disconnected = control->control(1);
    EXPECT_EQ(disconnected.at("type"), "disconnected");
}

TEST_F(RelayTest, SyncListsPhonesInJoiningOrderAndANewerControlReplacesTheOlder) {
    // The ids sort opposite to the order of joining, so a relay that listed them by name would
    // fail here.
    auto first = openPhone(QStringLiteral("b-second-by-name"));
    auto second = openPhone(QStringLiteral("a-first-by-name"));
    auto older = openControl();
    // The older socket has its sync before it is replaced, so its frame count is known to be 1
    // when it is checked again at the end.
    ASSERT_TRUE(older->waitFrames(1));
    auto newer = openControl();
    auto sync = newer->control(0);
    // A reference into `sync`, which has to stay alive as long as the ids are read.
    const auto& ids = sync.at("connectionIds").as_array();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "b-second-by-name");
    EXPECT_EQ(ids[1], "a-first-by-name");
    EXPECT_TRUE(older->waitEnded());

    // Only the current control socket hears about a new phone.
    auto third = openPhone(QStringLiteral("c"));
    auto connected = newer->control(1);
    EXPECT_EQ(connected.at("connectionId"), "c");
    // Checked after the newer socket has heard of the third phone, when a message wrongly sent to
    // the older one as well would also be due.
    EXPECT_EQ(older->frames.size(), 1u);
}

TEST_F(RelayTest, SocketsOfTheWrongShapeAreRefusedWith1008) {
    auto phone = openPhone(QStringLiteral("known"));
    auto control = openControl();
    ASSERT_TRUE(control->waitFrames(1));
    // Occupies the desktop side of `known`, so that the case with a second desktop socket meets a
    // slot already in use.
    Client taken;
    ASSERT_TRUE(taken.open(relay.desktopConnectionUrl(serverId, QStringLiteral("known"))));
    // The relay has to hold this socket before the cases run, or the later one could be the first
    // to take the slot.
    ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(QStringLiteral("known")); }));

    const QString base = relay.baseUrl().toString();
    struct Case {
        const char* name;
        QString url;
    };
    // A control socket is accepted with exactly serverId, role=server and v=2 in that order, and a
    // desktop socket with connectionId after them. The cases depart from these shapes, or name a
    // connection that is unknown, belongs to another server or is already taken.
    const std::vector<Case> cases = {
        {"role is not server", base + u"/ws?serverId=srv-1&role=client&v=2"_s},
        {"version is not 2", base + u"/ws?serverId=srv-1&role=server&v=1"_s},
        {"no server id", base + u"/ws?role=server&v=2"_s},
        {"empty server id", base + u"/ws?serverId=&role=server&v=2"_s},
        {"query out of order", base + u"/ws?role=server&serverId=srv-1&v=2"_s},
        {"extra query item", base + u"/ws?serverId=srv-1&role=server&v=2&x=1"_s},
        {"unknown path", base + u"/relay?serverId=srv-1&role=server&v=2"_s},
        {"unknown connection", base + u"/ws?serverId=srv-1&role=server&v=2&connectionId=nope"_s},
        {"connection of another server",
         base + u"/ws?serverId=srv-2&role=server&v=2&connectionId=known"_s},
        {"second desktop socket",
         base + u"/ws?serverId=srv-1&role=server&v=2&connectionId=known"_s},
        {"phone without server id", base + u"/phone"_s},
        {"phone with a taken id", base + u"/phone?serverId=srv-1&connectionId=known"_s},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The log accumulates over the cases, so each one is measured against the count before it.
        const std::size_t refusedBefore = relay.log(Kind::Refused).size();
        Client client;
        // The result of open() is ignored: a close code can only be sent over an upgraded socket,
        // so a refused client may well have been connected. What counts is that it ends, and with
        // which code.
        client.open(QUrl(testCase.url));
        ASSERT_TRUE(client.waitEnded());
        EXPECT_EQ(client.socket().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        EXPECT_EQ(relay.log(Kind::Refused).size(), refusedBefore + 1);
    }
    // The refusals disturbed nothing that was there.
    EXPECT_FALSE(taken.ended);
    EXPECT_FALSE(phone->ended);
    // The phone joined before the control socket, so the sync is its only message; a second would
    // mean that a refused socket had been announced.
    EXPECT_EQ(control->frames.size(), 1u);
}

TEST_F(RelayTest, SyncCanBeDelayedOrHeld) {
    // The pauses below add up to 150 ms, so the list is still expected to be empty when it is
    // checked, and the sync then arrives well within the five seconds control() waits.
    relay.setSyncDelay(300ms);
    auto control = openControl();
    spinFor(100ms);
    // A phone joining meanwhile is not announced ahead of the sync, but listed in it.
    auto phone = openPhone(QStringLiteral("during-delay"));
    spinFor(50ms);
    EXPECT_TRUE(control->frames.empty());
    auto sync = control->control(0);
    EXPECT_EQ(sync.at("type"), "sync");
    // The list is made when the sync is sent, not when the control socket opens, or the phone that
    // joined in between would be missing.
    EXPECT_EQ(sync.at("connectionIds").as_array().size(), 1u);

    // With the delay back at zero, only the hold can keep the next sync from coming.
    relay.setSyncDelay(0ms);
    relay.setSyncHeld(true);
    // A different server id, because a second control socket for the same one would replace the
    // first.
    const QString other = QStringLiteral("srv-held");
    Client held;
    ASSERT_TRUE(held.open(relay.controlUrl(other)));
    spinFor(200ms);
    EXPECT_TRUE(held.frames.empty());
    // Sends the sync for this one server although syncs are still held.
    relay.sendSync(other);
    ASSERT_TRUE(held.waitFrames(1));
    EXPECT_EQ(held.control(0).at("type"), "sync");
}

TEST_F(RelayTest, RefusalHooksCountDownByKind) {
    // The 1 is the number of control sockets to refuse; the one after that is served normally.
    relay.setRefusal(SocketKind::Control, Refusal::CloseAfterUpgrade, 1);
    Client refused;
    // The relay completes the upgrade before it closes, so open() succeeds even though the socket
    // is refused.
    EXPECT_TRUE(refused.open(relay.controlUrl(serverId)));
    ASSERT_TRUE(refused.waitEnded());
    EXPECT_EQ(refused.socket().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(refused.frames.empty());

    // The count is spent: the next control socket is served.
    auto control = openControl();
    EXPECT_EQ(control->control(0).at("type"), "sync");

    relay.setRefusal(SocketKind::DesktopConnection, Refusal::AbortAfterUpgrade);
    auto phone = openPhone(QStringLiteral("p"));
    Client aborted;
    // The abort may follow the upgrade closely, so only the way the socket ended is checked, not
    // the result of open().
    aborted.open(relay.desktopConnectionUrl(serverId, QStringLiteral("p")));
    ASSERT_TRUE(aborted.waitEnded());
    // An error without a close frame is what separates an abort from the orderly refusal above,
    // which carries a close code.
    EXPECT_TRUE(aborted.failed);
    EXPECT_FALSE(relay.hasDesktopSocket(QStringLiteral("p")));
    // A refused desktop socket does not count as the end of the connection, so the phone can wait
    // for another.
    EXPECT_FALSE(phone->ended);
}

TEST_F(RelayTest, UpgradesCanBeRejectedAndAcceptingPaused) {
    relay.setRejectUpgrades(true);
    Client rejected;
    // The refusal comes at the upgrade itself, so `connected` is not set, unlike with a refusal
    // hook, where the socket opens first.
    EXPECT_FALSE(rejected.open(relay.controlUrl(serverId)));
    EXPECT_FALSE(relay.hasControl(serverId));
    relay.setRejectUpgrades(false);

    relay.pauseAccepting();
    Client waiting;
    // The short limit only ends the wait. The attempt stays pending, and the same Client is served
    // once accepting resumes.
    EXPECT_FALSE(waiting.open(relay.controlUrl(serverId), 300ms));
    relay.resumeAccepting();
    ASSERT_TRUE(spinUntil([&] { return waiting.connected; }));
    EXPECT_EQ(waiting.control(0).at("type"), "sync");
}

TEST_F(RelayTest, DroppingSocketsEndsTheirConnection) {
    auto control = openControl();
    ASSERT_TRUE(control->waitFrames(1));
    auto phone = openPhone(QStringLiteral("p1"));
    Client desktop;
    ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, QStringLiteral("p1"))));
    ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(QStringLiteral("p1")); }));

    // 4001 lies in the range that the WebSocket standard leaves to applications, so it cannot be
    // mistaken for a code the library chose.
    relay.dropDesktopSocket(QStringLiteral("p1"), 4001);
    ASSERT_TRUE(desktop.waitEnded());
    // Compared as a number because QWebSocketProtocol has no named value for 4001.
    EXPECT_EQ(int(desktop.socket().closeCode()), 4001);
    EXPECT_FALSE(desktop.failed);
    EXPECT_TRUE(phone->waitEnded());
    // The control frames so far are 0 sync, 1 connected p1 and 2 disconnected p1; the second phone
    // adds 3 connected p2 and 4 disconnected p2.
    EXPECT_EQ(control->control(2).at("type"), "disconnected");

    // A phone dropped without a close frame.
    auto second = openPhone(QStringLiteral("p2"));
    ASSERT_EQ(control->control(3).at("type"), "connected");
    relay.dropPhone(QStringLiteral("p2"));
    ASSERT_TRUE(second->waitEnded());
    // dropPhone gives no close code, so the phone sees an error, where the desktop above saw an
    // orderly close.
    EXPECT_TRUE(second->failed);
    EXPECT_EQ(control->control(4).at("connectionId"), "p2");

    relay.dropControl(serverId, QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(control->waitEnded());
    EXPECT_EQ(control->socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    // The client can see the close before the relay has forgotten the socket, hence the polling.
    EXPECT_TRUE(spinUntil([&] { return !relay.hasControl(serverId); }));
}

TEST_F(RelayTest, RawControlFramesAreInjectedUnchanged) {
    auto control = openControl();
    ASSERT_TRUE(control->waitFrames(1));
    // The closing brace is missing, so a relay that parsed or rebuilt the message could not pass
    // it on unchanged.
    const RelayFrame malformed =
        RelayFrame::textFrame(QStringLiteral("{\"type\":\"sync\",\"connectionIds\":7"));
    // These bytes are not valid UTF-8 and are sent as binary on a socket that otherwise carries
    // text.
    const RelayFrame binary = RelayFrame::binaryFrame(QByteArray("\xff\xfe", 2));
    relay.injectControl(serverId, malformed);
    relay.injectControl(serverId, binary);
    ASSERT_TRUE(control->waitFrames(3));
    EXPECT_EQ(control->frames[1], malformed);
    EXPECT_EQ(control->frames[2], binary);

    // What the desktop says on its control socket is logged.
    control->sendText(QStringLiteral("ping?"));
    ASSERT_TRUE(spinUntil([&] { return !relay.log(Kind::ControlReceived).empty(); }));
    EXPECT_EQ(relay.log(Kind::ControlReceived)[0].frame.text, u"ping?"_s);
}

TEST_F(RelayTest, FramesCanBeHeldReorderedDroppedReplayedAndInjected) {
    auto control = openControl();
    auto phone = openPhone(QStringLiteral("c1"));
    Client desktop;
    ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, QStringLiteral("c1"))));
    ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(QStringLiteral("c1")); }));

    // The hold is set before the phone sends; with the desktop already connected, its frames would
    // otherwise be forwarded at once.
    relay.setFramesHeld(QStringLiteral("c1"), FrameDirection::PhoneToDesktop, true);
    send(*phone, textA);
    send(*phone, binaryB);
    send(*phone, textC);
    ASSERT_TRUE(spinUntil([&] {
        return relay.queuedFrames(QStringLiteral("c1"), FrameDirection::PhoneToDesktop) == 3;
    }));
    EXPECT_TRUE(desktop.frames.empty());

    // Third, then first; the second is dropped.
    relay.releaseFrames(QStringLiteral("c1"), FrameDirection::PhoneToDesktop, {2, 0});
    // The list given to releaseFrames holds positions in the queue and also sets the order of
    // delivery: 2 is textC and 0 is textA. Position 1, binaryB, is not named and so is gone.
    ASSERT_TRUE(desktop.waitFrames(2));
    EXPECT_EQ(desktop.frames[0], textC);
    EXPECT_EQ(desktop.frames[1], textA);

    // Positions count the frames forwarded in this direction, not those the phone sent: 0 is textC
    // and 1 is textA. There is no position 2, because binaryB was dropped and the replay just made
    // does not add one.
    EXPECT_TRUE(relay.replayFrame(QStringLiteral("c1"), FrameDirection::PhoneToDesktop, 0));
    EXPECT_FALSE(relay.replayFrame(QStringLiteral("c1"), FrameDirection::PhoneToDesktop, 2));
    ASSERT_TRUE(desktop.waitFrames(3));
    EXPECT_EQ(desktop.frames[2], textC);

    // Goes the other way, so it is the first frame the phone receives.
    relay.injectFrame(QStringLiteral("c1"), FrameDirection::DesktopToPhone, binaryB);
    ASSERT_TRUE(phone->waitFrames(1));
    EXPECT_EQ(phone->frames[0], binaryB);

    // Traffic after the release flows again.
    send(*phone, binaryB);
    ASSERT_TRUE(desktop.waitFrames(4));
    EXPECT_EQ(desktop.frames[3], binaryB);
    // Leaves time for a duplicate or for the dropped frame to arrive before the exact count is
    // checked.
    spinFor(50ms);
    EXPECT_EQ(desktop.frames.size(), 4u);

    // Replayed and injected frames are logged as forwarded too, told apart by their detail. The
    // entries are 0 textC, 1 textA, 2 the replay, 3 the injection and 4 the last binaryB.
    auto forwarded = relay.log(Kind::Forwarded);
    ASSERT_GE(forwarded.size(), 4u);
    EXPECT_EQ(forwarded[2].detail, u"replay"_s);
    EXPECT_EQ(forwarded[3].detail, u"inject"_s);
}

TEST(RelayStandInRecords, KeepOnlyTheNewestTrafficWithinTheirBounds) {
    // The bounds are small enough for twenty short frames to pass both counts. The byte bounds
    // come into play only with the large frames at the end.
    RelayStandIn relay({.logEntries = 8, .logBytes = 4000, .replayFrames = 4, .replayBytes = 3000});
    relay.listen();
    const QString serverId = QStringLiteral("srv-1");
    const QString id = QStringLiteral("c1");
    Client control;
    ASSERT_TRUE(control.open(relay.controlUrl(serverId)));
    Client phone;
    ASSERT_TRUE(phone.open(relay.phoneUrl(serverId, id)));
    Client desktop;
    ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, id)));
    ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(id); }));

    for (int i = 0; i < 20; ++i)
        phone.sendText(QStringLiteral("frame-%1").arg(i));
    ASSERT_TRUE(desktop.waitFrames(20));
    // The log covers all kinds of entry, so the records of the sockets opening have been pushed
    // out by the newer traffic.
    EXPECT_EQ(relay.log().size(), 8u);
    EXPECT_EQ(relay.log().back().frame.text, u"frame-19"_s) << "the newest entries stay";
    // The first name is worked out from the number of entries, because the bound applies to the
    // whole log and not to this kind alone. If all eight are forwarded frames, the oldest is
    // frame-12.
    const auto forwarded = relay.log(Kind::Forwarded);
    ASSERT_FALSE(forwarded.empty());
    EXPECT_EQ(forwarded.front().frame.text,
              QStringLiteral("frame-%1").arg(20 - int(forwarded.size())));

    // Replay counts from the first frame ever forwarded; only the newest four are remembered.
    const std::vector<std::pair<std::size_t, bool>> replays = {
        {0, false}, {15, false}, {16, true}, {19, true}, {20, false}};
    // Twenty frames were forwarded and four are kept, so positions 16 to 19 can be replayed. 15 is
    // already forgotten and 20 does not exist yet. That 19 still works after 16 was replayed shows
    // that a replay does not push anything out.
    for (const auto& [position, remembered] : replays) {
        SCOPED_TRACE(position);
        EXPECT_EQ(relay.replayFrame(id, FrameDirection::PhoneToDesktop, position), remembered);
    }
    // Twenty frames plus the two replays that succeeded; the three refused ones sent nothing.
    ASSERT_TRUE(desktop.waitFrames(22));
    EXPECT_EQ(desktop.frames[20].text, u"frame-16"_s);
    EXPECT_EQ(desktop.frames[21].text, u"frame-19"_s);

    // Weight bounds too: two frames of 2,000 bytes do not fit 3,000 bytes of replay history,
    // and a frame heavier than the whole log is still kept as its newest entry.
    phone.sendBinary(QByteArray(2000, 'a'));
    phone.sendBinary(QByteArray(2000, 'b'));
    phone.sendBinary(QByteArray(5000, 'c'));
    ASSERT_TRUE(desktop.waitFrames(25));
    // Positions 20, 21 and 22 are the three large frames. The second brings the history to 4,000
    // bytes, over the limit of 3,000, so 20 is dropped; the third pushes out 21 and stays,
    // although its 5,000 bytes alone exceed the limit.
    EXPECT_FALSE(relay.replayFrame(id, FrameDirection::PhoneToDesktop, 20));
    EXPECT_FALSE(relay.replayFrame(id, FrameDirection::PhoneToDesktop, 21));
    EXPECT_TRUE(relay.replayFrame(id, FrameDirection::PhoneToDesktop, 22));
    ASSERT_TRUE(desktop.waitFrames(26));
    EXPECT_EQ(desktop.frames[25].bytes, QByteArray(5000, 'c'));
    // The replay was logged as well, with the same 5,000 bytes. Two such entries exceed the limit
    // of 4,000, so only the newer one remains.
    ASSERT_EQ(relay.log().size(), 1u);
    EXPECT_EQ(relay.log().back().frame.bytes, QByteArray(5000, 'c'));
}

// A client that writes its own frames (fragments, pings, frames a WebSocket library refuses to
// send) and reads the relay's frames as they come.
class RawClient {
public:
    // One frame as it came over the connection: a fragment keeps its own opcode and final bit, and
    // is not joined with its neighbours here.
    struct Frame {
        bool final = false;
        int opcode = 0;
        QByteArray payload;
    };

    // Does the WebSocket handshake by hand over plain TCP. The request is written before the
    // connection is up; QTcpSocket buffers it until then.
    bool open(quint16 port, const QString& target) {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        const auto key = platform::websocket::makeClientKey();
        m_socket.write(platform::websocket::upgradeRequest(target.toUtf8(), "127.0.0.1", key.key));
        // No signal is connected, so each poll first takes in what has arrived and then looks for
        // the blank line that ends the response head.
        if (!spinUntil([&] { return read(), m_in.contains("\r\n\r\n"); }, 5s))
            return false;
        const qsizetype end = m_in.indexOf("\r\n\r\n") + 4;
        const bool accepted =
            platform::websocket::upgradeAccepted(m_in.first(end), key.expectedAccept);
        // Only the head is removed. Frames that came in the same read stay in the buffer for
        // next().
        m_in.remove(0, end);
        return accepted;
    }

    // A frame with the final bit as given, masked as a client must (or not, when told).
    void send(int opcode, QByteArrayView payload, bool final = true, bool masked = true) {
        QByteArray frame = platform::websocket::maskedFrame(opcode, payload);
        // The top bit of the first byte marks the final frame, so clearing it makes a fragment: a
        // text frame's 0x81 becomes 0x01.
        if (!final)
            frame[0] = char(frame[0] & 0x7f);
        if (!masked) {
            // Replaces the masked frame with a bare header followed by the payload as it is.
            frame = platform::websocket::unmaskedFrameHeader(opcode, std::uint64_t(payload.size()));
            frame += payload;
        }
        m_socket.write(frame);
    }

    // The next frame from the relay; none when it does not come or the connection ends first.
    std::optional<Frame> next() {
        std::optional<Frame> frame;
        // Looks for a frame before checking for the end, so a close frame that arrives together
        // with the end of the connection is still returned. Without a whole frame the result stays
        // empty.
        spinUntil([&] { return read(), (frame = take()).has_value() || ended(); }, 5s);
        return frame;
    }

    // The next data message, its fragments joined; none when it does not come whole.
    std::optional<QByteArray> nextMessage() {
        QByteArray message;
        for (;;) {
            const auto frame = next();
            // Opcodes with this bit set are control frames: 8 close, 9 ping, 10 pong. One of them
            // between the fragments gives up on the message, so this suits exchanges in which none
            // is expected.
            if (!frame || (frame->opcode & 0x8) != 0)
                return std::nullopt;
            message += frame->payload;
            if (frame->final)
                return message;
        }
    }

    // Also true before open(), since a new socket starts out unconnected.
    bool ended() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    bool waitEnded() {
        return spinUntil([&] { return read(), ended(); }, 5s);
    }

private:
    void read() { m_in += m_socket.readAll(); }

    // Takes a frame only when it is there in full and otherwise leaves the buffer alone, so it can
    // be called after every read. With a header of two bytes and a length of 5, nothing is taken
    // until seven bytes have arrived.
    std::optional<Frame> take() {
        const auto header = platform::websocket::readFrameHeader(m_in);
        if (!header || m_in.size() < header->size + qsizetype(header->length))
            return std::nullopt;
        EXPECT_FALSE(header->masked) << "a server never masks";
        Frame frame{header->final, header->opcode,
                    m_in.mid(header->size, qsizetype(header->length))};
        m_in.remove(0, header->size + qsizetype(header->length));
        return frame;
    }

    QTcpSocket m_socket;
    QByteArray m_in;
};

// A phone and its desktop socket on one connection, the phone's end raw.
class RelayFramingTest : public RelayTest {
protected:
    // The base has to run first, because it makes the relay listen and so gives it the port used
    // here. The phone joins before the desktop, since a desktop socket for an unknown connection
    // is refused.
    void SetUp() override {
        RelayTest::SetUp();
        ASSERT_TRUE(raw.open(relay.port(), u"/phone?serverId=srv-1&connectionId=raw"_s));
        ASSERT_TRUE(desktop.open(relay.desktopConnectionUrl(serverId, QStringLiteral("raw"))));
        ASSERT_TRUE(spinUntil([&] { return relay.hasDesktopSocket(QStringLiteral("raw")); }));
    }

    RawClient raw;
    Client desktop;
};

TEST_F(RelayFramingTest, FragmentsAreJoinedAroundAPingThatIsAnswered) {
    // The text is sent as `frag`, `ment` and `ed é`, with a ping after the first piece. The
    // standard allows control frames between fragments, so the ping must neither end the message
    // nor become part of it.
    raw.send(platform::websocket::text, "frag", false);
    raw.send(platform::websocket::ping, "are you there");
    raw.send(platform::websocket::continuation, "ment", false);
    raw.send(platform::websocket::continuation, "ed \xc3\xa9", true);
    const auto pong = raw.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, platform::websocket::pong);
    // A pong has to repeat the payload of its ping.
    EXPECT_EQ(pong->payload, "are you there");
    ASSERT_TRUE(desktop.waitFrames(1));
    EXPECT_EQ(desktop.frames[0], RelayFrame::textFrame(u"fragmented é"_s));

    // And the other way: the desktop's frames reach the raw end whole, unmasked.
    desktop.sendBinary(QByteArray("\x00\xff", 2));
    // next() is used rather than nextMessage() so that the final bit and the opcode of the single
    // frame can be checked.
    const auto binary = raw.next();
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->final);
    EXPECT_EQ(binary->opcode, platform::websocket::binary);
    EXPECT_EQ(binary->payload, QByteArray("\x00\xff", 2));
}

TEST_F(RelayFramingTest, LargeFramesPassUnchangedInBothDirections) {
    // Larger than any one read, so that their payloads arrive in many pieces.
    const QByteArray up = QByteArray::fromStdString(platform::randomBytes(3 << 20));
    // 5 MiB, against 3 MiB the other way, each random so that a lost, repeated or misplaced piece
    // shows in the comparison.
    const QByteArray down = QByteArray::fromStdString(platform::randomBytes(5 << 20));
    raw.send(platform::websocket::binary, up);
    // A tiny frame right behind the large one shows that the relay found the exact end of the
    // payload and reads on from there.
    raw.send(platform::websocket::binary, QByteArray(1, 'x'));
    ASSERT_TRUE(desktop.waitFrames(2));
    EXPECT_EQ(desktop.frames[0].bytes, up);
    EXPECT_EQ(desktop.frames[1].bytes, QByteArray(1, 'x'));
    desktop.sendBinary(down);
    // A message of this size may be sent as several frames, so they are joined before the
    // comparison.
    const auto message = raw.nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, down);
}

TEST_F(RelayFramingTest, AClosingClientHearsItsCodeBackAndTheConnectionEnds) {
    // A close payload starts with the code in two bytes, high byte first: 0x0f and 0xa1 are 15 *
    // 256 + 161 = 4001. The literal is split because `b` is a hex digit and would otherwise be
    // read as part of the escape before it.
    raw.send(platform::websocket::close, QByteArray("\x0f\xa1"
                                                    "bye",
                                                    5));
    const auto answer = raw.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, platform::websocket::close);
    // The answer repeats the code but leaves out the reason text.
    EXPECT_EQ(answer->payload, QByteArray("\x0f\xa1", 2));
    EXPECT_TRUE(raw.waitEnded());
    EXPECT_TRUE(desktop.waitEnded());
    const auto left = relay.log(Kind::PhoneLeft);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].detail, u"4001"_s);
}

TEST_F(RelayFramingTest, FramesThatBreakTheFramingCloseTheSenderWithTheirCode) {
    // One frame to send, with the close code expected for it: 1002 for a protocol error, 1007 for
    // content that does not fit its type.
    struct Case {
        const char* name;
        int opcode;
        QByteArray payload;
        bool final;
        bool masked;
        int code;
    };
    // Opcode 3 is reserved by the standard. 126 bytes is one more than a control frame may carry.
    // In the text case 0xc3 announces a second byte of a UTF-8 pair, but 0x28 cannot be one.
    const std::vector<Case> cases = {
        {"unmasked frame", platform::websocket::binary, "a", true, false, 1002},
        {"continuation without a message", platform::websocket::continuation, "a", true, true,
         1002},
        {"unknown opcode", 3, "a", true, true, 1002},
        {"fragmented ping", platform::websocket::ping, "a", false, true, 1002},
        {"ping over 125 bytes", platform::websocket::ping, QByteArray(126, 'p'), true, true, 1002},
        {"text that is not UTF-8", platform::websocket::text, "\xc3\x28", true, true, 1007},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RawClient client;
        // No connection id is given, so each case gets a connection of its own and the one made in
        // SetUp stays as it is.
        ASSERT_TRUE(client.open(relay.port(), u"/phone?serverId=srv-1"_s));
        client.send(testCase.opcode, testCase.payload, testCase.final, testCase.masked);
        const auto close = client.next();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, platform::websocket::close);
        // Has to hold before the two bytes are read below.
        ASSERT_EQ(close->payload.size(), 2);
        // The code comes high byte first: 0x03 and 0xea give 3 * 256 + 234 = 1002. The casts are
        // needed because char may be signed, and 0xea would then count as negative and spoil the
        // sum.
        EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) |
                      static_cast<unsigned char>(close->payload[1]),
                  testCase.code);
        EXPECT_TRUE(client.waitEnded());
    }
    EXPECT_TRUE(desktop.frames.empty()) << "nothing of the broken frames is forwarded";
}

// The whole answer to one plain GET, read until the server ends the connection.
QByteArray plainGet(quint16 port, const QByteArray& target) {
    // The request is buffered until the connection is up. The end of the connection marks the end
    // of the answer, so no header has to be parsed, but a server that kept it open would run into
    // the time limit.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write("GET " + target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\ncache-control: no-cache\r\n\r\n");
    QByteArray answer;
    const bool ended = spinUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    EXPECT_TRUE(ended) << "the stand-in keeps the connection open after " << target.toStdString();
    // Picks up bytes that came in together with the end, after the last read in the loop.
    return answer + socket.readAll();
}

TEST_F(RelayTest, AReleaseManifestAnswersItsPathBesideTheSockets) {
    const QByteArray manifestPath = "/updates/v1/desktop/windows";
    EXPECT_TRUE(plainGet(relay.port(), manifestPath).startsWith("HTTP/1.1 400 "))
        << "no manifest is served until one is set";

    // The two Chinese characters take three bytes each in UTF-8, so a length counted in characters
    // would be too small and fail the content-length check. The \n stays a backslash and an n,
    // because this is a raw string.
    const QByteArray manifest = R"({"schemaVersion":1,"notes":"两行\n"})";
    relay.setReleaseManifest(manifest);
    const QByteArray answer = plainGet(relay.port(), manifestPath);
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    ASSERT_GT(headEnd, 0) << answer.toStdString();
    // Header names may be written in either case, so the head is lowered before the search. The
    // body is compared untouched.
    const QByteArray head = answer.left(headEnd).toLower();
    EXPECT_TRUE(head.startsWith("http/1.1 200 ")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\ncontent-length: " + QByteArray::number(manifest.size())));
    EXPECT_TRUE(head.contains("\r\ncontent-type: application/json"));
    // The body starts after the four bytes of the blank line.
    EXPECT_EQ(answer.mid(headEnd + 4), manifest);

    // Everything else is as it was: other plain requests are refused, an upgrade to the
    // manifest's path is a socket of no known shape, and the relay still relays.
    for (const QByteArray& other : {QByteArray("/ws?serverId=srv-1&role=server&v=2"),
                                    QByteArray("/updates/v1/desktop/linux"), QByteArray("/")})
        EXPECT_TRUE(plainGet(relay.port(), other).startsWith("HTTP/1.1 400 "))
            << other.toStdString();
    Client upgraded;
    QUrl manifestSocket = relay.baseUrl();
    manifestSocket.setPath(QString::fromLatin1(manifestPath));
    upgraded.open(manifestSocket);
    ASSERT_TRUE(upgraded.waitEnded());
    // The upgrade is accepted first and the socket then closed with 1008, whereas a plain request
    // gets the HTTP status 400.
    EXPECT_EQ(int(upgraded.socket().closeCode()), 1008);
    // Only this socket counts: the four plain requests answered with 400 left no refusal in the
    // log.
    EXPECT_EQ(relay.log(Kind::Refused).size(), 1u);
    auto control = openControl();
    EXPECT_EQ(control->control(0).at("type"), "sync");
}

TEST(RelayStandInProgram, PrintsItsPortAndServes) {
    QProcess program;
    program.start(QStringLiteral(PELVARO_RELAY_STANDIN_PATH), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // The first line of output is the port. Waiting for a whole line avoids reading half a number,
    // and it also signals that the program is ready for clients.
    ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }, 5s));
    bool ok = false;
    // trimmed() takes off the line break, and `ok` turns false if the rest is not a number.
    const int port = program.readLine().trimmed().toInt(&ok);
    ASSERT_TRUE(ok);
    Client control;
    ASSERT_TRUE(control.open(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?serverId=s&role=server&v=2").arg(port))));
    EXPECT_EQ(control.control(0).at("type"), "sync");
    // The program serves until it is stopped, so it is killed and then waited for. If an assertion
    // returned earlier, the QProcess destructor kills it instead.
    program.kill();
    program.waitForFinished(5000);
}

} // namespace
