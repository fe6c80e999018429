/*
 * Drives a Codex client against a scripted fake executable through its whole life: choosing a
 * candidate, probing its version, the handshake, losing the process, recovering and closing. A
 * test describes the fake's behaviour in a scenario, obtains a client from the fixture, and then
 * compares the fake's record of starts, the client's runtime notifications and the codes its calls
 * fail with. A NotificationLog is created after the client and before the action under test, so it
 * sees the events from the beginning and cancels its subscription before the fixture closes the
 * client.
 */
#include "tests/tolvane/codex/codex_rpc_fixture.h"

#include <QFile>

#include <csignal>

using namespace codex_rpc_testing;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

// Counting probes apart from starts() tells a candidate that was only asked for its version from
// one that was really started.
class CodexRpcLifecycle : public CodexRpcFixture {
protected:
    // How many times the fake answered `--version`.
    int probes() const { return fake::startCount(startsPath(), "version"); }
};

// Works in two places: as a whole scenario it applies to every start, as an entry of perStart to
// one start only.
json::object exitBeforeHandshake() {
    return json::object{{"start", {{"exit", {{"code", 3}}}}}};
}

// What the walk logs of the candidates it passes over, for as long as it lives.
class DiscoveryLog {
public:
    // Qt calls a plain function with no object attached, so capture finds its log through
    // s_current. Only one DiscoveryLog may live at a time, since a second would take the pointer
    // over.
    DiscoveryLog() {
        s_current = this;
        m_previous = qInstallMessageHandler(&DiscoveryLog::capture);
    }
    // The previous handler goes back first; with s_current cleared before that, capture would drop
    // a message arriving in between.
    ~DiscoveryLog() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    DiscoveryLog(const DiscoveryLog&) = delete;
    DiscoveryLog& operator=(const DiscoveryLog&) = delete;

    const QStringList& lines() const { return m_lines; }

private:
    // Messages that do not match are swallowed, not passed on to m_previous. The category is
    // checked for null first because a string_view must not be built from a null pointer.
    static void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (s_current && type == QtWarningMsg && context.category &&
            std::string_view(context.category) == "pelvaro.codex.discovery")
            s_current->m_lines.append(message);
    }

    static inline DiscoveryLog* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

using Reason = tolvane::codex::CodexCandidateRefusal::Reason;
using tolvane::codex::CodexExecutableSource;

// A recovery whose first attempt succeeds. The entry without params announces the recovery, and
// one numbered entry follows for each attempt.
const std::vector<std::string> recoveredAtOnce = {"runtime/disconnected", "runtime/reconnecting",
                                                  R"(runtime/reconnecting {"attempt":1})",
                                                  "runtime/reconnected"};

} // namespace

TEST_F(CodexRpcLifecycle, CallsBeforeTheProcessIsUpShareOneWalk) {
    auto& codex = client(fake::Scenario());
    // Both calls are made before either is awaited, so the second meets the walk begun by the
    // first. Separate walks would raise the two counts below.
    auto a = platform::share(codex.call("a"));
    auto b = platform::share(codex.call("b"));
    await(a);
    await(b);
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(probes(), 1);
}

TEST_F(CodexRpcLifecycle, ProcessExitingBeforeItsHandshakeIsSilentAndTheNextCandidateServes) {
    // The configured copy dies before its handshake; the copy on PATH serves.
    QString second = fake::installAs(path("empty"));
    // The single entry covers the first start only; the second start has none and follows the
    // plain scenario.
    auto& codex = client(fake::Scenario().perStart(json::array{exitBeforeHandshake()}));
    NotificationLog notifications(codex);
    await(codex.call("x"));
    EXPECT_EQ(starts(), 2);
    // A late notification would go unnoticed if the list were checked at once, so the event loop
    // runs a little longer.
    spinFor(50ms);
    EXPECT_TRUE(notifications.runtime().empty());
    EXPECT_NE(second, QString());
}

TEST_F(CodexRpcLifecycle, StartFailsWhenNoCandidateCompletesItsHandshake) {
    auto& codex = client(fake::Scenario(exitBeforeHandshake()));
    NotificationLog notifications(codex);
    // The candidate passed its probe and was started, so the failure is that of a lost process,
    // not the "codex_unavailable" of a walk in which no candidate passes.
    EXPECT_EQ(failureCode(codex.start()), "codex_disconnected");
    // The next start walks afresh.
    EXPECT_EQ(failureCode(codex.start()), "codex_disconnected");
    // Two walks with one candidate each, since nothing is installed in the folder used as PATH.
    EXPECT_EQ(starts(), 2);
    spinFor(50ms);
    EXPECT_TRUE(notifications.runtime().empty());
}

TEST_F(CodexRpcLifecycle, UnsupportedVersionsAreSkippedWithoutFailure) {
    // Just below 0.154.0, the version named in the log line of the next test. The refusal comes
    // from the probe, so no start is recorded.
    auto& codex = client(fake::Scenario().version({{"text", "codex-cli 0.153.9"}}));
    EXPECT_EQ(failureCode(codex.start()), "codex_unavailable");
    EXPECT_EQ(starts(), 0);
}

TEST_F(CodexRpcLifecycle, AnOldConfiguredCodexIsNamedWithItsVersionWhenTheOneOnPathServes) {
    const QString second = fake::installAs(path("empty"));
    DiscoveryLog log;
    // The old version is given for the first probe only; the copy on PATH answers with the fake's
    // usual version and is accepted.
    auto& codex = client(fake::Scenario().perStart(
        json::array{json::object{{"version", {{"text", "codex-cli 0.153.4"}}}}}));
    await(codex.start());
    EXPECT_EQ(starts(), 1);
    ASSERT_EQ(codex.refusedCandidates().size(), 1u);
    const auto& refusal = codex.refusedCandidates().front();
    EXPECT_EQ(refusal.path, m_codexPath);
    EXPECT_EQ(refusal.source, CodexExecutableSource::configured);
    EXPECT_EQ(refusal.reason, Reason::tooOld);
    EXPECT_EQ(refusal.found, QStringLiteral("0.153.4"));
    ASSERT_EQ(log.lines().size(), 1);
    // The one line has to name the path, the variable that configured it, the version found and
    // the version needed.
    for (const QString& part : {m_codexPath, QStringLiteral("PELVARO_CODEX_EXECUTABLE"),
                                QStringLiteral("0.153.4"), QStringLiteral("0.154.0")})
        EXPECT_TRUE(log.lines().front().contains(part)) << log.lines().front().toStdString();
    EXPECT_FALSE(log.lines().front().contains(second));
}

TEST_F(CodexRpcLifecycle, EveryRefusedCandidateIsLoggedOnceWhileEachWalkListsItAgain) {
    // The configured path names nothing; the copy on PATH answers with a version too old.
    const QString second = fake::installAs(path("empty"));
    const QString missing = path("missing/codex");
    // The extra entry is appended after the fixture's own environment, and the later value of the
    // variable is the one that takes effect.
    auto& codex = client(fake::Scenario().version({{"text", "codex 0.153.9"}}), fastOptions(),
                         {{QStringLiteral("PELVARO_CODEX_EXECUTABLE"), missing}});
    DiscoveryLog log;
    // In the order of the walk, the configured path first. A path that names nothing has no
    // version to report, so its last field stays empty.
    const std::vector<tolvane::codex::CodexCandidateRefusal> expected = {
        {missing, CodexExecutableSource::configured, Reason::notNative, {}},
        {second, CodexExecutableSource::standalone, Reason::tooOld, QStringLiteral("0.153.9")},
    };
    for (int walk = 0; walk < 2; ++walk) {
        EXPECT_EQ(failureCode(codex.start()), "codex_unavailable");
        // Each walk replaces the list; if refusals piled up, the second round would show four.
        EXPECT_EQ(codex.refusedCandidates(), expected) << "walk " << walk;
    }
    // Two lines after two walks: the repeated refusals of the second walk are not logged again.
    EXPECT_EQ(log.lines(), (QStringList{describe(expected[0]), describe(expected[1])}));
    EXPECT_EQ(starts(), 0);
}

TEST_F(CodexRpcLifecycle, LostProcessFailsPendingCallsAndRecoversOnANewProcess) {
    auto& codex = client(fake::Scenario().on(fake::rule("crash", {fake::exitProcess(1)})));
    NotificationLog notifications(codex);
    await(codex.start());
    auto firstPid = codex.processId();
    EXPECT_EQ(failureCode(codex.call("crash")), "codex_disconnected");
    // Sent without waiting for the recovery, so the call itself has to hold until the new process
    // is ready.
    EXPECT_EQ(await(codex.call("after")), json::object{});
    EXPECT_NE(codex.processId(), firstPid);
    EXPECT_EQ(notifications.runtime(), recoveredAtOnce);
    // Request ids go on counting across the reconnect.
    auto lines = received();
    // The id counts four requests: the first handshake, "crash", the second handshake and "after".
    // Numbering that began again with each process would give 2.
    EXPECT_EQ(platform::dumpJson(lines.back()), R"({"id":4,"method":"after","params":{}})");
}

TEST_F(CodexRpcLifecycle, RecoveryGivesUpAfterThreeAttemptsAndALaterStartAnnouncesItself) {
    // Start 1 serves and then dies; starts 2 to 4 die before their handshake; start 5 serves.
    auto dies = exitBeforeHandshake();
    auto& codex = client(fake::Scenario()
                             .on(fake::rule("crash", {fake::exitProcess(1)}))
                             .perStart(json::array{json::object{}, dies, dies, dies}));
    NotificationLog notifications(codex);
    await(codex.start());
    auto crash = platform::share(codex.call("crash"));
    // Waits only for the crashed call to fail. The recovery still has its attempts and two pauses
    // of 20 ms to go through, so the next call falls inside it.
    ASSERT_TRUE(spinUntil([&] { return crash.isDone(); }));
    // A call made while the recovery runs waits for it and shares its failure.
    EXPECT_EQ(failureCode(codex.call("during")), "codex_reconnect_failed");
    EXPECT_EQ(notifications.runtime(),
              (std::vector<std::string>{
                  "runtime/disconnected", "runtime/reconnecting",
                  R"(runtime/reconnecting {"attempt":1})", R"(runtime/reconnecting {"attempt":2})",
                  R"(runtime/reconnecting {"attempt":3})", "runtime/reconnect_failed"}));
    // This call brings about start 5, which has no perStart entry and therefore serves.
    EXPECT_EQ(await(codex.call("later")), json::object{});
    // Seven is the six entries above plus the late "runtime/reconnected".
    ASSERT_TRUE(spinUntil([&] { return notifications.runtime().size() == 7; }));
    EXPECT_EQ(notifications.runtime().back(), "runtime/reconnected");
    await(codex.call("again"));
    spinFor(50ms);
    EXPECT_EQ(notifications.runtime().size(), 7u) << "announced once";
}

TEST_F(CodexRpcLifecycle, ReconnectOnALiveClientReplacesItsProcess) {
    auto& codex = client(fake::Scenario());
    NotificationLog notifications(codex);
    await(codex.start());
    auto firstPid = codex.processId();
    await(codex.reconnect());
    EXPECT_TRUE(codex.isInitialized());
    EXPECT_NE(codex.processId(), firstPid);
    // A requested reconnect emits the same sequence as the loss of a process.
    EXPECT_EQ(notifications.runtime(), recoveredAtOnce);
    EXPECT_EQ(starts(), 2);
}

TEST_F(CodexRpcLifecycle, CloseDuringAProbeEndsTheStartAtOnce) {
    auto options = fastOptions();
    // Both limits lie far beyond the 60 s allowed below, so only the close can end the start in
    // time.
    options.probeLimit = 300s;
    options.walkBudget = 600s;
    auto& codex = client(fake::Scenario().version({{"hang", true}}), options);
    auto start = platform::share(codex.start());
    ASSERT_TRUE(spinUntil([&] { return probes() == 1; }));
    platform::Stopwatch stopwatch;
    auto closing = platform::share(codex.close());
    // failureCode takes a task, so a small coroutine wraps the shared future. The future is a
    // parameter because parameters are copied into the coroutine's frame, while a capture would
    // die with the temporary lambda.
    EXPECT_EQ(failureCode([](platform::Future<void> f) -> QCoro::Task<> { co_await f; }(start)),
              "codex_closed");
    await(closing);
    EXPECT_LT(stopwatch.elapsed(), 60s);
    // Closing again returns at once, and the closed client refuses work.
    await(codex.close(), 100ms);
    EXPECT_EQ(failureCode(codex.call("x")), "codex_closed");
    // Unlike a call, an answer on a closed client fails with the code of a lost connection.
    EXPECT_EQ(failureCode(codex.respond(1, {})), "codex_disconnected");
}

TEST_F(CodexRpcLifecycle, CloseWhileARecoveryWaitsEndsItQuietly) {
    auto options = fastOptions();
    // The first attempt runs at once and the second only after 300 s, which leaves a long pause
    // for the close to interrupt.
    options.reconnectDelays = {0ms, 300s, 300s};
    auto dies = exitBeforeHandshake();
    auto& codex = client(fake::Scenario()
                             .on(fake::rule("crash", {fake::exitProcess(1)}))
                             .perStart(json::array{json::object{}, dies}),
                         options);
    NotificationLog notifications(codex);
    await(codex.start());
    platform::share(codex.call("crash"));
    // Start 2 is the first attempt, which dies. The extra 100 ms gives the client time to notice
    // and enter the pause.
    ASSERT_TRUE(spinUntil([&] { return starts() == 2; }));
    spinFor(100ms);
    platform::Stopwatch stopwatch;
    await(codex.close(), 120s);
    EXPECT_LT(stopwatch.elapsed(), 60s);
    // Closing adds nothing: no second attempt, no "runtime/reconnect_failed" and no further
    // "runtime/disconnected".
    EXPECT_EQ(notifications.runtime(),
              (std::vector<std::string>{"runtime/disconnected", "runtime/reconnecting",
                                        R"(runtime/reconnecting {"attempt":1})"}));
}

TEST_F(CodexRpcLifecycle, CloseEmitsDisconnectedEndsTheProcessAndClosesTheStreams) {
    auto& codex = client(fake::Scenario());
    NotificationLog notifications(codex);
    bool requestsClosed = false;
    auto subscription = codex.requests().listen([](const auto&) {}, [&] { requestsClosed = true; });
    await(codex.start());
    qint64 pid = *codex.processId();
    await(codex.close());
    // The end of the stream may be delivered after close has finished, so it is waited for.
    ASSERT_TRUE(spinUntil([&] { return requestsClosed; }));
    EXPECT_EQ(notifications.runtime(), (std::vector<std::string>{"runtime/disconnected"}));
    // On Linux an exited child keeps its /proc entry until it is reaped, so a missing entry shows
    // that the process has ended and been collected.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid))) << "Codex outlived close";
}

TEST_F(CodexRpcLifecycle, CandidatesReachedAfterTheBudgetAreSkippedWithoutAProbe) {
    // The configured copy's probe hangs and uses up the budget; the copy on PATH is never probed.
    fake::installAs(path("empty"));
    auto options = fastOptions();
    options.walkBudget = 1500ms;
    options.probeLimit = 60s;
    auto& codex = client(fake::Scenario().version({{"hang", true}}), options);
    platform::Stopwatch stopwatch;
    EXPECT_EQ(failureCode(codex.start()), "codex_unavailable");
    EXPECT_EQ(probes(), 1);
    // The probe was cut at what was left of the budget, not at its own limit.
    EXPECT_LT(stopwatch.elapsed(), 30s);
    // A candidate skipped for lack of time is still listed, with a reason that sets it apart from
    // the one whose probe gave no version.
    const auto& refused = codex.refusedCandidates();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].reason, Reason::noVersion);
    EXPECT_EQ(refused[0].path, m_codexPath);
    EXPECT_EQ(refused[1].reason, Reason::outOfTime);
    EXPECT_EQ(refused[1].path, path("empty/codex"));
}

TEST_F(CodexRpcLifecycle, HandshakeIsBoundedByItsLimitAndByTheClientTimeout) {
    struct Case {
        platform::Milliseconds timeout;
        platform::Milliseconds handshakeLimit;
    };
    // Each bound is the smaller one once, so a client that ignored either would wait 5 s in that
    // case.
    const Case cases[] = {{5s, 300ms}, {300ms, 5s}};
    for (const auto& c : cases) {
        auto options = fastOptions();
        options.timeout = c.timeout;
        options.handshakeLimit = c.handshakeLimit;
        // An answer far beyond either bound, so that a loaded machine's slow start cannot be
        // mistaken for a wait on the answer.
        auto& codex = client(fake::Scenario().start({{"initializeDelayMs", 60000}}), options);
        platform::Stopwatch stopwatch;
        auto code = failureCode(codex.start());
        // Either code will do; what counts is that the start ends long before the answer due after
        // 60 s.
        EXPECT_TRUE(code == "codex_unavailable" || code == "codex_rpc_timeout") << code;
        EXPECT_LT(stopwatch.elapsed(), 30s);
    }
}

TEST_F(CodexRpcLifecycle, AWriteThatCannotBeFlushedDropsTheConnection) {
    // A stopped child reads nothing: a large request fills the pipe and its flush times out.
    // The client's own time-out, which bounds the start's handshake too.
    auto& codex = client(fake::Scenario(), fastOptions());
    NotificationLog notifications(codex);
    await(codex.start());
    // A stopped process keeps its end of the pipe open, so the write blocks instead of failing at
    // once as it would with a dead reader.
    ASSERT_EQ(::kill(pid_t(*codex.processId()), SIGSTOP), 0);
    // 4 MiB is far more than a Linux pipe holds by default (64 KiB), so the flush cannot finish.
    json::object big{{"p", std::string(4 * 1024 * 1024, 'x')}};
    // The call's own timer runs as long as the flush: either may end the call first.
    auto code = failureCode(codex.call("big", big));
    EXPECT_TRUE(code == "codex_disconnected" || code == "codex_rpc_timeout") << code;
    // If the call's timer ended it first, the connection may be dropped only afterwards, hence the
    // wait. Only the first entry is compared, as the recovery may already have added more.
    ASSERT_TRUE(spinUntil([&] { return !notifications.runtime().empty(); }));
    EXPECT_EQ(notifications.runtime().front(), "runtime/disconnected");
}
