// The shared app-server client over the fake Codex in proxy mode: the upgrade, frames both ways,
// and what a fault of the proxy's traffic does to the connection.
#include "tolvane/codex/shared_codex_rpc.h"

#include "codex_rpc_fixture.h"
#include "platform/base64.h"

#include <QRegularExpression>

namespace {

using namespace codex_rpc_testing;

// The methods the client must let through. The test of refused methods walks this list as well, so
// a method dropped from the client's own list shows up there.
constexpr std::string_view allowed[] = {
    "initialize",        "project/list",      "thread/loaded/list",      "thread/read",
    "thread/turns/list", "thread/items/list", "account/rateLimits/read",
};

// Besides the record of messages, this fixture keeps two more files: the starts of the fake, which
// tell how often a proxy was launched, and the raw frames, which show masking, opcodes and length
// forms that the parsed messages no longer hold.
class SharedCodexRpcTest : public FakeCodexFixture {
protected:
    QString socketPath() const { return path("home/app-server-control/app-server-control.sock"); }
    QString framesPath() const { return path("frames.jsonl"); }

    // The scenario records what the fake reads, its starts, and every frame it reads.
    SharedCodexRpc& client(fake::Scenario scenario,
                           ProcessCodexRpcOptions options = sharedOptions(),
                           std::optional<tolvane::codex::CodexEnvironment> environment = {}) {
        scenario.record(recordPath()).startsFile(startsPath());
        // The frames file is merged into the proxy settings the test already made, so that a
        // setting such as "fragments": 3 is still there when they are written back.
        const json::value* proxy = scenario.value().if_contains("proxy");
        json::object framing = proxy && proxy->is_object() ? proxy->get_object() : json::object{};
        framing["framesFile"] = framesPath().toStdString();
        scenario.proxy(std::move(framing));
        const QString scenarioPath = scenario.write(m_folder.path());
        // A given environment takes the place of the default one completely. It then lacks the
        // variable that leads the fake to its scenario, which is why that is appended below.
        options.environment =
            environment ? *environment
                        : fake::clientEnvironment(m_codexPath, scenarioPath, path("empty"));
        if (environment)
            options.environment->emplace_back(QString::fromUtf8(fake::kScenarioVariable),
                                              scenarioPath);
        return keep(std::make_unique<SharedCodexRpc>(socketPath(), options));
    }

    // Counts the launches as a proxy alone. The fake is also started to report its version, and
    // those starts land in the same file.
    int proxyStarts() const { return fake::startCount(startsPath(), "proxy"); }
    std::vector<json::object> frames() const { return fake::readFrames(framesPath()); }

    // The upgrade requests the fake read, in order.
    std::vector<std::string> upgrades() const {
        // The file mixes upgrade requests and frames in the order they were read. An entry with
        // the key "upgrade" is a request, and the rest are skipped.
        std::vector<std::string> found;
        for (const auto& entry : frames()) {
            if (const auto* upgrade = entry.if_contains("upgrade"))
                found.emplace_back(upgrade->as_string());
        }
        return found;
    }
};

// Cuts out what stands between the header's name and the end of its line. A request without the
// header gives an empty string, which then fails the comparison of the whole request instead of
// throwing here.
std::string keyOf(const std::string& request) {
    const auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos)
        return {};
    const auto start = at + std::string_view("Sec-WebSocket-Key: ").size();
    return request.substr(start, request.find("\r\n", start) - start);
}

// The expected notifications of an initialized connection that was lost and came back.
const std::vector<std::string> recovered = {
    "runtime/disconnected",
    "runtime/reconnecting",
    R"(runtime/reconnecting {"attempt":1})",
    "runtime/reconnected",
};

// A path counts as absolute when it starts with a slash, or with a letter, a colon and then either
// kind of slash. "C:x" is refused because Windows resolves it against the current folder of that
// drive, and "1:" because a digit is no drive letter. Both styles are judged by the text alone,
// whatever the platform.
TEST(SharedCodexRpcPath, OnlyAbsoluteControlSocketPathsAreAccepted) {
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"/x/app-server-control.sock", true},    {"C:\\x\\app-server-control.sock", true},
        {"c:/x/app-server-control.sock", true},  {"x\\app-server-control.sock", false},
        {"x/app-server-control.sock", false},    {"", false},
        {"C:x\\app-server-control.sock", false}, {"1:\\x\\app-server-control.sock", false},
    };
    for (const Case& c : cases) {
        const QString socket = QString::fromUtf8(c.path);
        if (c.accepted) {
            // The path must come back as it was given, with its backslashes and the case of its
            // drive letter untouched.
            EXPECT_EQ(SharedCodexRpc(socket).controlSocketPath(), socket) << c.path;
            continue;
        }
        // The refusal comes from the constructor, so no client exists that could later fail on a
        // bad path. An exception of another type is not caught here and fails the test.
        try {
            SharedCodexRpc refused(socket);
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const std::invalid_argument& failure) {
            EXPECT_STREQ(failure.what(), "Control socket path must be absolute") << c.path;
        }
    }
}

TEST_F(SharedCodexRpcTest, AMethodOffTheListFailsAtOnceAndStartsNothing) {
    SharedCodexRpc& shared = client(fake::Scenario());
    for (const char* method :
         {"turn/start", "thread/start", "thread/list", "config/read", "thread/archive", ""}) {
        // Looked at right after the call, with no wait in between: the refusal must be there
        // already, which rules out a trip to the process. The call is then made a second time to
        // get its failure code.
        auto refused = platform::share<json::object>(shared.call(method));
        ASSERT_TRUE(refused.isDone()) << method;
        EXPECT_EQ(failureCode(shared.call(method)), "codex_method_not_allowed (rejected)")
            << method;
    }
    // Not even the version check may have run, so the method is judged before the client looks for
    // an executable.
    EXPECT_EQ(fake::startCount(startsPath(), "version"), 0);
    EXPECT_EQ(proxyStarts(), 0);
    EXPECT_FALSE(shared.processId());
    for (std::string_view method : allowed)
        EXPECT_TRUE(SharedCodexRpc::isAllowedMethod(method)) << method;
}

// Follows one connection from its launch arguments through the upgrade request to the first
// messages, and then a second one to see what must differ. The first call opens the connection by
// itself, without start.
TEST_F(SharedCodexRpcTest, HandshakeUpgradesWithAFreshKeyThenGreetsInMaskedFrames) {
    const json::object page{{"data", json::array{"thread-1"}}, {"nextCursor", nullptr}};
    SharedCodexRpc& shared =
        client(fake::Scenario().on(fake::rule("thread/loaded/list", {fake::result(page)})));
    // The last number of the source id is captured. It is 0 while nothing has connected and 1 on
    // the first connection, so ids from different connections of one client can be told apart.
    const QRegularExpression sourceId(QStringLiteral("^shared-[0-9]+-([0-9]+)$"));
    EXPECT_EQ(sourceId.match(QString::fromStdString(shared.sourceId())).captured(1), u"0");

    const json::object listed = testing_support::await(shared.call("thread/loaded/list"));
    EXPECT_EQ(listed, page);
    EXPECT_EQ(sourceId.match(QString::fromStdString(shared.sourceId())).captured(1), u"1");
    const std::string firstSource = shared.sourceId();

    const auto starts = fake::readStarts(startsPath());
    ASSERT_FALSE(starts.empty());
    // The last start is the one looked at, since a version check can come before the proxy. The
    // first argument is the program itself and is not compared here.
    const json::array& argv = starts.back().at("argv").as_array();
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[1], "app-server");
    EXPECT_EQ(argv[2], "proxy");
    EXPECT_EQ(argv[3], "--sock");
    EXPECT_EQ(argv[4].as_string(), socketPath().toStdString());

    const std::vector<std::string> requests = upgrades();
    ASSERT_EQ(requests.size(), 1u);
    const std::string key = keyOf(requests[0]);
    // The key is random, so the one found is put back into the expected text. Everything else,
    // including the order of the headers and the empty line at the end, has to match byte for
    // byte.
    EXPECT_EQ(requests[0], "GET /rpc HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                               key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The WebSocket standard asks for a key made of 16 bytes in base64, and a text of the wrong
    // length would still have passed the comparison above.
    EXPECT_EQ(platform::base64Decode(key).size(), 16u);
    // WebSocket requires a client to mask each frame it sends. FIN with opcode 1 means that every
    // message went out as one unfragmented text frame.
    for (const auto& frame : frames()) {
        if (frame.contains("upgrade"))
            continue;
        EXPECT_EQ(frame.at("masked"), true) << platform::dumpJson(frame);
        EXPECT_EQ(frame.at("fin"), true) << platform::dumpJson(frame);
        EXPECT_EQ(frame.at("opcode"), 1) << platform::dumpJson(frame);
    }
    const std::vector<json::value> received = fake::readRecord(recordPath());
    // The call that opened the connection must wait for the greeting: initialize, then the
    // initialized notification, then the call itself. The notification is compared as a whole, so
    // an id on it would fail the test.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].at("method"), "initialize");
    EXPECT_EQ(received[0].at("params"),
              json::parse(R"({"clientInfo":{"name":"quilmar_vesk_catalog","version":"0.1.0"},)"
                          R"("capabilities":{"experimentalApi":true}})"));
    EXPECT_EQ(received[1], json::parse(R"({"method":"initialized","params":{}})"));
    EXPECT_EQ(received[2].at("method"), "thread/loaded/list");

    // A new connection upgrades with a key of its own and gets a source id of its own.
    testing_support::await(shared.reconnect());
    // The frames file goes on growing across connections, so the second upgrade request is at
    // index 1 and the first is still at index 0.
    ASSERT_EQ(upgrades().size(), 2u);
    EXPECT_NE(keyOf(upgrades()[1]), key);
    EXPECT_EQ(shared.generation(), 2u);
    EXPECT_NE(shared.sourceId(), firstSource);
}

// A connection refused during the upgrade is given up without a retry of its own, unlike one lost
// later. The client must stay usable all the same: the next call launches a second proxy and
// succeeds.
TEST_F(SharedCodexRpcTest, ABadUpgradeAnswerDropsTheConnectionAndALaterCallConnectsAgain) {
    struct Case {
        const char* name;
        json::object upgrade;
        bool accepted;
    };
    // The answer's status needs code 101 as a whole number, so 1010 must not pass as a prefix,
    // while HTTP/1.0 and a missing reason are accepted. When the accept header comes twice the
    // last one counts. The header block may take 8,192 bytes, and one byte more is refused, with
    // or without an end in sight.
    const Case cases[] = {
        {"status 200", {{"status", "HTTP/1.1 200 OK"}}, false},
        {"status 1010", {{"status", "HTTP/1.1 1010 Switching"}}, false},
        {"no upgrade header", {{"omit", json::array{"upgrade"}}}, false},
        {"no connection header", {{"omit", json::array{"connection"}}}, false},
        {"wrong accept", {{"accept", "wrong"}}, false},
        {"no accept", {{"accept", "omit"}}, false},
        {"a later accept replaces the right one",
         {{"headers", json::array{"Sec-WebSocket-Accept: bogus"}}},
         false},
        {"8,193 bytes without an end", {{"rawBytes", 8193}}, false},
        {"a header block of 8,193 bytes", {{"blockBytes", 8193}}, false},
        {"a header block of 8,192 bytes", {{"blockBytes", 8192}}, true},
        {"HTTP/1.0 without a reason", {{"status", "HTTP/1.0 101"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starts file is shared by all cases, so it is removed to let the counts of 1 and 2
        // below begin from zero.
        QFile::remove(startsPath());
        fake::Scenario scenario;
        // The bad answer is given for the first proxy alone. The one started by the later call
        // answers in the usual way.
        scenario.perStart(json::array{json::object{{"proxy", {{"upgrade", c.upgrade}}}}});
        SharedCodexRpc& shared = client(scenario);
        if (c.accepted) {
            EXPECT_EQ(failureCode(shared.start()), "no failure");
            EXPECT_EQ(proxyStarts(), 1);
            continue;
        }
        EXPECT_EQ(failureCode(shared.start()), "codex_disconnected");
        EXPECT_FALSE(shared.processId());
        // The generation counts connections that were completed, not attempts: it stays at 0 after
        // the first proxy and is 1 after the second, although two were started.
        EXPECT_EQ(shared.generation(), 0u);
        EXPECT_EQ(failureCode(shared.call("thread/loaded/list")), "no failure");
        EXPECT_EQ(proxyStarts(), 2);
        EXPECT_EQ(shared.generation(), 1u);
    }
}

// One bad frame costs the whole connection, since the bytes after it can no longer be relied on to
// start a frame. The call in flight fails, the client reconnects unasked, and the next call is
// served by the second proxy.
TEST_F(SharedCodexRpcTest, AFaultInTheProxysFramesDropsTheConnectionAndItRecovers) {
    using fake::FrameSpec;
    struct Case {
        const char* name;
        std::vector<FrameSpec> frames;
    };
    // Id 2 belongs to the first call after the greeting, which took id 1. Where a case uses this
    // text, the message would be a good answer, so the fault of the frame is the one reason to
    // refuse it.
    const std::string answer = R"({"id":2,"result":{}})";
    // Lengths must use the shortest form: 125 fits the 7-bit form and 65,535 the 16-bit form. The
    // cap is 33,554,432 bytes, so a length of one more is refused from the header, and fragments
    // are added up: a full 33,554,432 followed by a single byte is over it too. Control frames may
    // carry 125 bytes at most and may not be fragmented.
    const Case cases[] = {
        {"a masked frame", {{.payload = answer, .masked = true}}},
        {"a reserved opcode", {{.opcode = 3, .payload = answer}}},
        {"a binary frame", {{.opcode = 2, .payload = answer}}},
        {"a reserved bit", {{.payload = answer, .rsv = 4}}},
        {"a 16-bit length of 125", {{.payloadBytes = 125, .lengthForm = 16}}},
        {"a 64-bit length of 65,535", {{.payloadBytes = 65'535, .lengthForm = 64}}},
        {"a 64-bit length with its top bit", {{.lengthForm = 64, .length = 1ull << 63}}},
        {"a length over the cap", {{.lengthForm = 64, .length = 33'554'433}}},
        {"a ping of 126 bytes", {{.opcode = 9, .payloadBytes = 126}}},
        {"a control frame without FIN", {{.opcode = 9, .fin = false, .payload = "ab"}}},
        {"a continuation without a message", {{.opcode = 0, .payload = answer}}},
        {"a text frame inside a fragmented message",
         {{.fin = false, .payload = R"({"id":2,)"}, {.payload = answer}}},
        {"a fragmented message over the cap",
         {{.fin = false, .payloadBytes = 33'554'432}, {.opcode = 0, .payload = "x"}}},
        {"text that is not UTF-8", {{.payloadHex = "7b2278223a22ff227d"}}},
        {"text that is not an object", {{.payload = "[1]"}}},
        {"a close frame", {{.opcode = 8, .payloadHex = "03e8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(startsPath());
        json::array actions;
        for (const FrameSpec& spec : c.frames)
            actions.push_back(fake::frame(spec));
        fake::Scenario scenario;
        // The first entry is for the first proxy, which answers a read with the faulty frames. The
        // second has no rules, so the proxy started for the recovery behaves normally.
        scenario.perStart(json::array{
            json::object{{"rules", json::array{fake::rule("thread/read", std::move(actions))}}},
            json::object{{"rules", json::array{}}}});
        SharedCodexRpc& shared = client(scenario);
        // The log is attached before the start, so that no notification of the connection can be
        // missed.
        NotificationLog log(shared);
        testing_support::await(shared.start());

        EXPECT_EQ(failureCode(shared.call("thread/read", json::object{{"threadId", "t"}})),
                  "codex_disconnected");
        // The recovery is awaited before the next call. This shows that it ran by itself, with one
        // attempt, and was not set off by that call.
        EXPECT_TRUE(testing_support::spinUntil([&] { return log.runtime() == recovered; }))
            << ::testing::PrintToString(log.runtime());
        EXPECT_EQ(failureCode(shared.call("thread/read", json::object{{"threadId", "t"}})),
                  "no failure");
        EXPECT_EQ(proxyStarts(), 2);
        EXPECT_EQ(shared.generation(), 2u);
    }
}

// The fake splits its messages into three fragments and sends a notification and a ping straight
// behind the upgrade answer. Bytes that arrive together with the end of the headers must be read
// as frames and not thrown away.
TEST_F(SharedCodexRpcTest, FramesBehindTheUpgradeAnswerFragmentsAndPingsAreRead) {
    const json::object thread{{"thread", {{"id", "thread-1"}, {"name", "three fragments"}}}};
    fake::Scenario scenario;
    scenario.proxy(json::object{
        {"fragments", 3},
        {"afterUpgrade", json::array{fake::notification("x/early", json::object{{"a", 1}}),
                                     fake::frame({.opcode = 9, .payloadHex = "01020304"})}}});
    scenario.on(fake::rule("thread/read", {fake::result(thread)}));
    SharedCodexRpc& shared = client(scenario);
    NotificationLog log(shared);

    EXPECT_EQ(testing_support::await(shared.call("thread/read", json::object{{"threadId", "t"}})),
              thread);
    // The ping must not show up as a notification. It is answered by a pong (opcode 10) that
    // returns the same payload and is masked like any other client frame.
    EXPECT_EQ(log.methods(), std::vector<std::string>{"x/early"});
    std::vector<json::object> pongs;
    for (const auto& frame : frames()) {
        if (const auto* opcode = frame.if_contains("opcode"); opcode && *opcode == 10)
            pongs.push_back(frame);
    }
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].at("masked"), true);
    EXPECT_EQ(pongs[0].at("fin"), true);
    EXPECT_EQ(pongs[0].at("payloadHex"), "01020304");
}

TEST_F(SharedCodexRpcTest, RequestsTakeTheShortestLengthFormAndOversizeOnesAreRefused) {
    SharedCodexRpc& shared = client(fake::Scenario());
    testing_support::await(shared.start());
    // Request ids 2 to 5: one digit each, so every request is exactly `bytes` long.
    const std::size_t bare =
        platform::dumpJson(json::object{{"id", 2},
                                        {"method", "thread/read"},
                                        {"params", json::object{{"threadId", ""}}}})
            .size();
    // Both sides of each limit: 125 is the last size for the 7-bit form and 126 the first for 16
    // bits, 65,535 is the last for 16 bits and 65,536 needs 64.
    const std::pair<std::size_t, int> sizes[] = {{125, 7}, {126, 16}, {65'535, 16}, {65'536, 64}};
    for (const auto& [bytes, form] : sizes) {
        const json::object params{{"threadId", std::string(bytes - bare, 't')}};
        EXPECT_EQ(failureCode(shared.call("thread/read", params)), "no failure") << bytes;
    }
    // Frames are looked up by their length. The greeting's frames land in the map too and do no
    // harm, and a size that was not sent reads as form 0, which fails the comparison.
    std::map<std::uint64_t, std::int64_t> forms;
    for (const auto& frame : frames()) {
        if (frame.contains("length"))
            forms[frame.at("length").to_number<std::uint64_t>()] =
                frame.at("lengthForm").as_int64();
    }
    for (const auto& [bytes, form] : sizes)
        EXPECT_EQ(forms[bytes], form) << bytes;

    // The id alone fills the cap of 33,554,432 bytes, so the JSON around it takes the request
    // over. It is refused before anything is sent, which is why the connection stays initialized
    // and keeps generation 1.
    const json::object huge{{"threadId", std::string(33'554'432, 't')}};
    EXPECT_EQ(failureCode(shared.call("thread/read", huge)), "codex_request_too_large (rejected)");
    EXPECT_TRUE(shared.isInitialized());
    EXPECT_EQ(shared.generation(), 1u);
}

// The time-out covers both halves of the handshake. In the second scenario the upgrade succeeds
// but initialize has no actions and so gets no answer, and the generation still stays at 0: a
// connection counts once it has been greeted.
TEST_F(SharedCodexRpcTest, AnUpgradeOrGreetingThatNeverComesFailsWithinTheTimeOut) {
    ProcessCodexRpcOptions options = sharedOptions();
    options.timeout = 200ms;
    fake::Scenario silentUpgrade;
    silentUpgrade.proxy(json::object{{"upgrade", {{"hang", true}}}});
    fake::Scenario silentGreeting;
    silentGreeting.on(fake::rule("initialize", json::array{}));
    for (fake::Scenario* scenario : {&silentUpgrade, &silentGreeting}) {
        SharedCodexRpc& shared = client(*scenario, options);
        auto starting = platform::share<void>(shared.start());
        // The wait of 60 seconds is just a generous limit for slow machines. The client's own 200
        // ms are what must end the start.
        ASSERT_TRUE(testing_support::spinUntil([&] { return starting.isDone(); }, 60s));
        EXPECT_TRUE(starting.failed());
        EXPECT_FALSE(shared.processId());
        EXPECT_EQ(shared.generation(), 0u);
    }
}

TEST_F(SharedCodexRpcTest, TheWalkTakesTheCodexAppsCopyAndNeverOneOnThePath) {
    // The same fake on PATH and as the Codex app's per-version copy: only the app's is run.
    const QString appVersion = path("local/OpenAI/Codex/bin/26.1.0");
    ASSERT_TRUE(QDir().mkpath(appVersion));
    const QString appCopy = fake::installAs(appVersion);
    // Passed as the whole environment, so these two folders are what the search has to go by.
    tolvane::codex::CodexEnvironment environment = {
        {QStringLiteral("PATH"), path("bin")},
        {QStringLiteral("LOCALAPPDATA"), path("local")},
    };
    SharedCodexRpc& shared = client(fake::Scenario(), sharedOptions(), environment);
    EXPECT_EQ(failureCode(shared.start()), "no failure");
    const auto starts = fake::readStarts(startsPath());
    ASSERT_FALSE(starts.empty());
    // Each start is checked, so that a version check run on the PATH copy would be noticed as
    // well.
    for (const auto& start : starts)
        EXPECT_EQ(start.at("argv").as_array()[0].as_string(), appCopy.toStdString());

    // With the app's copy gone the PATH still leads to a working fake. The start must report
    // codex_unavailable rather than fall back to it.
    QFile::remove(appCopy);
    SharedCodexRpc& pathOnly = client(fake::Scenario(), sharedOptions(), environment);
    EXPECT_EQ(failureCode(pathOnly.start()), "codex_unavailable");
}

} // namespace
