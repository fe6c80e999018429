// The fake Codex CLI run as a real child, checked end to end through a few scenario features.
#include "testing/fake_codex/fake_codex_scenario.h"
#include "testing/test_main/await.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fake = testing_support::fake_codex;
namespace json = boost::json;

// One run of the fake with its standard streams piped to the test.
class FakeRun {
public:
    // Starts the child right away. An empty scenario path leaves the fake with its default
    // behaviour.
    FakeRun(const QStringList& arguments, const QString& scenario = {},
            const QString& program = fake::executablePath()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A variable inherited from the surrounding environment would otherwise steer runs that
        // are meant to have no scenario.
        environment.remove(QString::fromLatin1(fake::kScenarioVariable));
        if (!scenario.isEmpty())
            environment.insert(QString::fromLatin1(fake::kScenarioVariable), scenario);
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            const QByteArray chunk = m_process.readAllStandardOutput();
            m_stdout += chunk;
            // Counting line ends per chunk keeps the polling in waitForMessages() cheap, with no
            // rescan of a buffer that can reach 32 MiB.
            m_lineCount += static_cast<std::size_t>(chunk.count('\n'));
            // One count for each delivery from the pipe, not for each line. Tests use it to tell
            // output written at once from output written in pieces.
            ++m_chunks;
        });
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted(5000));
    }
    // Several tests leave a child that hangs or still serves, so it is killed here, and waited for
    // before the QProcess goes away.
    ~FakeRun() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Each message is a single line: the serialized text has no line breaks of its own, and the
    // added one ends it.
    void send(const json::value& message) { sendRaw(json::serialize(message) + "\n"); }
    // The bytes are queued and leave as the event loop runs, so a send may return before the child
    // can read them.
    void sendRaw(const std::string& bytes) {
        m_process.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    void request(int id, std::string_view method, json::value params = json::object{}) {
        send(json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    // The child sees the end of its input, once everything queued before has been written.
    void closeInput() { m_process.closeWriteChannel(); }

    // The complete lines written so far, parsed (a line that is not JSON becomes a string).
    std::vector<json::value> messages() const {
        std::vector<json::value> parsed;
        const QList<QByteArray> lines = m_stdout.split('\n');
        // The piece behind the last line end is skipped, being empty or an unfinished line: "a\nb"
        // yields only a.
        for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
            json::error_code error;
            auto value = json::parse(lines[index].toStdString(), error);
            parsed.push_back(error ? json::value(json::string(lines[index].toStdString()))
                                   : std::move(value));
        }
        return parsed;
    }
    // Waits for at least this many lines, so a test that needs an exact number checks it
    // afterwards. False means the deadline passed first.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds deadline = 10s) {
        return spinUntil([&] { return m_lineCount >= count; }, deadline);
    }
    bool waitForExit(std::chrono::milliseconds deadline = 10s) {
        return spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, deadline);
    }
    int exitCode() const { return m_process.exitCode(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    const QByteArray& stdoutBytes() const { return m_stdout; }
    int chunks() const { return m_chunks; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_stdout;
    // Complete lines only, so once it reaches a count, messages() returns at least that many.
    std::size_t m_lineCount = 0;
    int m_chunks = 0;
};

// Builds the expected reply, such as {"id":1,"result":{}} for key "result". Boost.JSON compares
// objects without regard to key order, so only the content has to match.
json::value answer(json::value id, std::string_view key, json::value value) {
    json::object made{{"id", std::move(id)}};
    made[key] = std::move(value);
    return made;
}

class FakeCodexTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString write(const fake::Scenario& scenario) const { return scenario.write(m_dir.path()); }

    // Holds the scenario and record files. It outlives the runs, which are locals of the test
    // bodies.
    QTemporaryDir m_dir;
};

TEST_F(FakeCodexTest, WithoutScenarioBehavesLikeAWellBehavedAppServer) {
    FakeRun version({QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForExit());
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(version.stdoutBytes(), "codex-cli 0.177.3\n");

    FakeRun server({QStringLiteral("app-server"), QStringLiteral("--stdio")});
    server.request(1, "initialize", {{"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    server.send({{"method", "initialized"}, {"params", json::object{}}});
    server.request(2, "thread/list");
    ASSERT_TRUE(server.waitForMessages(2));
    const auto messages = server.messages();
    // Three messages went in and two came back, since the initialized notification has no id and
    // gets no reply.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("id"), 1);
    EXPECT_TRUE(messages[0].at("result").at("userAgent").is_string());
    EXPECT_EQ(messages[1], answer(2, "result", json::object{}));
    // The end of input is the normal way to stop the server, and it then exits with 0.
    server.closeInput();
    ASSERT_TRUE(server.waitForExit());
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(FakeCodexTest, VersionProbeBehaviours) {
    {
        FakeRun run(
            {QStringLiteral("--version")},
            write(fake::Scenario().version({{"text", "codex-cli 0.1.0"}, {"exitCode", 3}})));
        ASSERT_TRUE(run.waitForExit());
        EXPECT_EQ(run.exitCode(), 3);
        EXPECT_EQ(run.stdoutBytes(), "codex-cli 0.1.0\n");
    }
    {
        // The flood replaces the version line, so the size is exactly the number asked for, with
        // no line end added.
        FakeRun run({QStringLiteral("--version")},
                    write(fake::Scenario().version({{"floodBytes", 300000}})));
        ASSERT_TRUE(run.waitForExit());
        EXPECT_EQ(run.stdoutBytes().size(), 300000);
    }
    {
        // Started before the child, so the measured time covers the whole delay and the lower
        // bound can't fail because of a slow start.
        QElapsedTimer clock;
        clock.start();
        FakeRun run({QStringLiteral("--version")},
                    write(fake::Scenario().version({{"delayMs", 300}})));
        ASSERT_TRUE(run.waitForExit());
        EXPECT_GE(clock.elapsed(), 300);
        EXPECT_EQ(run.stdoutBytes(), "codex-cli 0.177.3\n");
    }
    {
        FakeRun run({QStringLiteral("--version")},
                    write(fake::Scenario().version({{"hang", true}})));
        // The hang comes after some output, so waiting for that output proves the child got going
        // before the test checks that it stays.
        ASSERT_TRUE(spinUntil([&] { return !run.stdoutBytes().isEmpty(); }));
        spinFor(200ms);
        EXPECT_TRUE(run.running());
    }
}

TEST_F(FakeCodexTest, RulesShapeAnswersAndMessages) {
    // Each rule ties a method to a list of actions carried out in order. An empty list means
    // silence, and the default answer is an empty result. The number in the a/twice rule picks the
    // call it applies to: the first call gets the default, the second the error.
    const auto scenario =
        fake::Scenario()
            .on(fake::rule("a/null", {fake::result(nullptr)}))
            .on(fake::rule("a/list", {fake::result(json::array{1, 2})}))
            .on(fake::rule("a/error", {fake::error({{"code", -32601}})}))
            .on(fake::rule("a/twice", 2,
                           {fake::error({{"message", "Too many open files (os error 24)"}})}))
            .on(fake::rule("a/around",
                           {fake::serverRequest(0, "item/commandExecution/requestApproval",
                                                {{"threadId", "t"}}),
                            fake::defaultAnswer(), fake::notification("turn/started")}))
            .on(fake::rule("a/never", json::array{}))
            .on(fake::rule("a/late", {fake::after(150ms, fake::resultParams())}))
            .on(fake::rule("a/textid", {fake::withId("7", fake::result())}));
    FakeRun run({QStringLiteral("app-server")}, write(scenario));
    run.request(1, "a/null");
    run.request(2, "a/list");
    run.request(3, "a/error");
    run.request(4, "a/twice");
    run.request(5, "a/twice");
    run.request(6, "a/around");
    run.request(7, "a/never");
    run.request(8, "a/late", {{"k", "v"}});
    run.request(9, "a/textid");
    run.request(10, "other");
    // Ten requests make eleven messages: a/never gives none, a/around gives three, and the other
    // eight give one each.
    ASSERT_TRUE(run.waitForMessages(11));
    // Leaves time for a message too many, such as a reply to a/never, to show up in the
    // comparison.
    spinFor(100ms);
    const std::vector<json::value> expected{
        answer(1, "result", nullptr),
        answer(2, "result", json::array{1, 2}),
        answer(3, "error", {{"code", -32601}}),
        answer(4, "result", json::object{}),
        answer(5, "error", {{"message", "Too many open files (os error 24)"}}),
        json::object{{"id", 0},
                     {"method", "item/commandExecution/requestApproval"},
                     {"params", {{"threadId", "t"}}}},
        answer(6, "result", json::object{}),
        json::object{{"method", "turn/started"}, {"params", json::object{}}},
        answer("7", "result", json::object{}),
        answer(10, "result", json::object{}),
        answer(8, "result", {{"k", "v"}}), // after its delay, behind the later requests
    };
    EXPECT_EQ(run.messages(), expected);
}

TEST_F(FakeCodexTest, HeldAnswersAreReleasedReversedInOneWrite) {
    // The rule holds calls of both methods under one count. The third call releases them all, and
    // the flag turns their order round.
    FakeRun run({QStringLiteral("app-server")},
                write(fake::Scenario().on(
                    fake::holdRule(json::array{"x", "y"}, 3, true, {fake::resultParams()}))));
    run.request(1, "x", {{"n", 1}});
    run.request(2, "y", {{"n", 2}});
    // Two calls are below the count of three, so even after a pause nothing may have been written.
    spinFor(100ms);
    EXPECT_TRUE(run.messages().empty());
    run.request(3, "x", {{"n", 3}});
    ASSERT_TRUE(run.waitForMessages(3));
    const auto messages = run.messages();
    // Sent as 1, 2, 3 and answered as 3, 2, 1.
    EXPECT_EQ(messages[0].at("id"), 3);
    EXPECT_EQ(messages[1].at("id"), 2);
    EXPECT_EQ(messages[2].at("id"), 1);
    // All three answers arrived in one delivery, so a reader has to split a chunk into several
    // messages.
    EXPECT_EQ(run.chunks(), 1);
}

TEST_F(FakeCodexTest, RawFramesAreWrittenVerbatim) {
    FakeRun run({QStringLiteral("app-server")},
                write(fake::Scenario().on(fake::rule(
                    "go", {fake::rawHex("7b22c328223a317d0a"), fake::message(json::array{1}),
                           fake::message(42), fake::raw("{\"id\":\"1\",\"result\":{}}\n"),
                           fake::oversize(70000)}))));
    run.request(1, "go");
    // Bytes are awaited instead of lines, because the long last piece has no line end and would
    // never be counted.
    ASSERT_TRUE(spinUntil([&] { return run.stdoutBytes().size() >= 70000; }));
    // Messages get a line end from the fake, while raw pieces are passed on exactly as given, with
    // only the line ends they bring.
    const QByteArray expected = QByteArray::fromHex("7b22c328223a317d0a") + "[1]\n42\n" +
                                "{\"id\":\"1\",\"result\":{}}\n" + QByteArray(70000, 'x');
    EXPECT_EQ(run.stdoutBytes(), expected);
}

TEST_F(FakeCodexTest, OutputShaping) {
    {
        FakeRun run({QStringLiteral("app-server")},
                    write(fake::Scenario().output({{"crlf", true}, {"emptyLines", true}})));
        run.request(1, "a");
        run.request(2, "b");
        // An empty line follows each answer, so two answers make four line ends.
        ASSERT_TRUE(spinUntil([&] { return run.stdoutBytes().count('\n') >= 4; }));
        EXPECT_EQ(run.stdoutBytes(),
                  "{\"id\":1,\"result\":{}}\r\n\r\n{\"id\":2,\"result\":{}}\r\n\r\n");
    }
    {
        FakeRun run({QStringLiteral("app-server")},
                    write(fake::Scenario().output({{"splitBytes", 4}, {"splitPauseMs", 10}})));
        run.request(1, "a");
        ASSERT_TRUE(run.waitForMessages(1));
        EXPECT_EQ(run.messages()[0], answer(1, "result", json::object{}));
        // The answer and its line end are 21 bytes, which makes six pieces of at most four. Some
        // may be read together, so the test asks for three deliveries rather than six.
        EXPECT_GE(run.chunks(), 3);
    }
}

TEST_F(FakeCodexTest, StartBehaviours) {
    {
        FakeRun run(
            {QStringLiteral("app-server")},
            write(fake::Scenario().start({{"stdout", "not json\n"}, {"exit", {{"code", 4}}}})));
        ASSERT_TRUE(run.waitForExit());
        EXPECT_EQ(run.exitCode(), 4);
        EXPECT_EQ(run.stdoutBytes(), "not json\n");
    }
    {
        // Nothing is read: a write larger than the pipe never drains.
        FakeRun run({QStringLiteral("app-server")},
                    write(fake::Scenario().start({{"hang", true}})));
        // The write itself does not block: QProcess keeps what the pipe can't take, and the part
        // left over shows in bytesToWrite() below.
        run.sendRaw(std::string(4 * 1024 * 1024, ' '));
        spinFor(300ms);
        EXPECT_TRUE(run.running());
        EXPECT_GT(run.process().bytesToWrite(), 0);
        EXPECT_TRUE(run.stdoutBytes().isEmpty());
    }
    {
        FakeRun run({QStringLiteral("app-server")},
                    write(fake::Scenario().start({{"initializeDelayMs", 200}})));
        run.request(1, "initialize");
        run.request(2, "ping");
        ASSERT_TRUE(run.waitForMessages(2));
        // The delay holds back only the answer to initialize. The fake goes on reading meanwhile,
        // so the later ping is answered first.
        EXPECT_EQ(run.messages()[0].at("id"), 2);
        EXPECT_EQ(run.messages()[1].at("id"), 1);
    }
}

TEST_F(FakeCodexTest, RecordsWhatItReadsAndCountsStarts) {
    const QString record = path(QStringLiteral("record.jsonl"));
    const QString starts = path(QStringLiteral("starts.jsonl"));
    // The first start ends right after the handshake; later starts behave.
    const QString scenario = write(fake::Scenario().record(record).startsFile(starts).perStart(
        {json::object{{"rules", json::array{fake::rule("initialized", {fake::exitProcess(5)})}}}}));
    const json::value initialized = {{"method", "initialized"}, {"params", json::object{}}};
    {
        FakeRun run({QStringLiteral("app-server"), QStringLiteral("--stdio")}, scenario);
        run.request(1, "initialize");
        run.send(initialized);
        ASSERT_TRUE(run.waitForExit());
        EXPECT_EQ(run.exitCode(), 5);
    }
    {
        FakeRun run({QStringLiteral("app-server"), QStringLiteral("--stdio")}, scenario);
        run.request(2, "initialize");
        run.send(initialized);
        run.request(3, "thread/start", {{"cwd", "/x"}});
        // Two answers, for ids 2 and 3. Both must have arrived before the record is read, which
        // proves that the last request was taken in.
        ASSERT_TRUE(run.waitForMessages(2));
        EXPECT_TRUE(run.running());
    }
    FakeRun version({QStringLiteral("--version")}, scenario);
    ASSERT_TRUE(version.waitForExit());

    // Without a kind, only the server starts are counted; the version probe is counted under its
    // own name.
    EXPECT_EQ(fake::startCount(starts), 2);
    EXPECT_EQ(fake::startCount(starts, "version"), 1);
    const auto entries = fake::readStarts(starts);
    // The file itself lists every start, two servers and one probe, in the order they happened.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].at("argv").as_array().back(), "--stdio");
    const auto lines = fake::readRecord(record);
    // Both runs add to the same record: two lines from the first, three from the second. The
    // version probe was sent no input and adds none.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], initialized);
    EXPECT_EQ(lines[4].at("params"), json::value({{"cwd", "/x"}}));
}

TEST_F(FakeCodexTest, EchoRoundTripsALargeParamsObject) {
    FakeRun run({QStringLiteral("app-server")}, write(fake::Scenario().echo()));
    // The 64 bytes left free make room for the rest of the request, which takes 45 here, so the
    // whole line stays just under 32 MiB.
    const json::object params{{"blob", std::string(32 * 1024 * 1024 - 64, 'a')}};
    run.request(1, "echo", params);
    // Far more than the usual ten seconds, as the text crosses the pipe twice and is parsed and
    // serialized on both sides.
    ASSERT_TRUE(run.waitForMessages(1, 60s));
    EXPECT_EQ(run.messages()[0], answer(1, "result", params));
}

TEST_F(FakeCodexTest, InstalledCopyAnswersAsCodex) {
    const QString bin = path(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    // Returns the full path of the copy, which ends in the name codex so that it can pass for the
    // real command.
    const QString codex = fake::installAs(bin);
    EXPECT_TRUE(codex.endsWith(QStringLiteral("/codex")));
    // The empty scenario shows that the copy answers by itself, away from the place it was built
    // in.
    FakeRun run({QStringLiteral("--version")}, {}, codex);
    ASSERT_TRUE(run.waitForExit());
    EXPECT_EQ(run.stdoutBytes(), "codex-cli 0.177.3\n");
}

} // namespace
