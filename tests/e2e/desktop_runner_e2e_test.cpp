// pelvaro-desktop-runner as a child process: it prints a pairing code that a phone pairs with
// through the relay stand-in, serves it over the real Codex CLI, and ends cleanly on SIGTERM.
#include "platform/data_protection.h"
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

// Finding, probing and greeting Codex on a loaded machine takes its time: the runner's limits
// for it are generous, so that a test waits for Codex instead of racing it.
const QString codexPatience = QStringLiteral("--codex-start-ms");

json::object codexModels() {
    return {{"provider", "codex"}};
}

// Holds the model server and the relay in the test process and the runner as a child process.
// SetUp leaves the runner configured but not started: each test sets the arguments it needs,
// starts it and ends it, and TearDown takes care of a test that stopped halfway.
class DesktopRunnerE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server listens before its address is read, because the Codex home is built with that
        // address.
        m_models.listen();
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_models.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        m_relay.listen();
        // This replaces the environment the child would otherwise inherit. A test that needs
        // another variable has to extend this one, or the Codex settings are lost.
        m_runner.setProcessEnvironment(
            testing_support::realCodexEnvironment(QStringLiteral(PELVARO_SOURCE_DIR), *m_home));
        m_runner.setProgram(QStringLiteral(PELVARO_DESKTOP_RUNNER_PATH));
    }

    void TearDown() override {
        // A failed ASSERT returns from the test at once and can leave the runner alive. Killing it
        // and waiting here keeps it from outliving the relay and the model server it talks to.
        if (m_runner.state() != QProcess::NotRunning) {
            m_runner.kill();
            spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 10s);
        }
    }

    // The permission bits of a file or folder, or -1 when it is not there.
    static int modeOf(const QString& path) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return -1;
        // The mask drops the file type, so a folder whose mode is 040700 compares equal to 0700.
        return int(info.st_mode & 0777);
    }

    static std::string contentsOf(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Trimming drops the line ending, so the result compares directly with what nextLine
        // returns. A file that can't be opened reads as empty.
        return file.readAll().trimmed().toStdString();
    }

    // The next line of standard output, or empty when none came in time.
    std::string nextLine() {
        // canReadLine holds once a line with its newline is buffered, so a code that has arrived
        // in part is not taken for a whole one.
        if (!spinUntil([&] { return m_runner.canReadLine(); }, 60s))
            return {};
        return m_runner.readLine().trimmed().toStdString();
    }

    // Waits until `process` printed `text` on standard error after what an earlier wait found;
    // false when it did not in time.
    static bool waitForError(QProcess& process, QByteArray& seen, const QByteArray& text,
                             std::chrono::milliseconds deadline = 60s) {
        // Output is gathered in `seen` across reads, so a text that arrives in two pieces is still
        // found.
        const bool found = spinUntil(
            [&] {
                seen += process.readAllStandardError();
                return seen.contains(text);
            },
            deadline);
        // Everything up to the end of the match is cut off, so the next wait for the same text
        // needs it printed again, while later output is kept. From "a status: x b", a wait for
        // "status: x" leaves " b". After a timeout `seen` stays whole, for the failure message.
        if (found)
            seen.remove(0, seen.indexOf(text) + text.size());
        return found;
    }
    bool waitForStatus(const char* status, std::chrono::milliseconds deadline = 60s) {
        // The newline is part of the match, so a longer status that merely begins with this text
        // does not count.
        return waitForError(m_runner, m_errors, QByteArray("status: ") + status + '\n', deadline);
    }

    testing_support::ModelServer m_models;
    std::unique_ptr<testing_support::CodexHome> m_home;
    testing_relay::RelayStandIn m_relay;
    QProcess m_runner;
    // Standard error read by waitForStatus and not yet matched. Reading drains the process's own
    // buffer, so tests that wait for a status show this field on failure, not
    // readAllStandardError.
    QByteArray m_errors;
};

} // namespace

TEST_F(DesktopRunnerE2ETest, PairsAPhoneServesItAndStopsCleanlyOnSigterm) {
    m_runner.setArguments({codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"),
                           m_relay.baseUrl().toString(), QStringLiteral("--workspace"),
                           m_home->workspace(), QStringLiteral("--hostname"),
                           QStringLiteral("runner-host")});
    m_runner.start();
    // This shows just that the process exists; nextLine then gives it up to 60 s to print its
    // code.
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::Running; }, 10s));
    const std::string code = nextLine();
    ASSERT_FALSE(code.empty()) << m_runner.readAllStandardError().toStdString();

    testing_phone::PhoneOptions options;
    options.clientId = "runner-phone";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    // The code can be on screen before the relay has the runner's control connection, so the phone
    // waits until the relay knows the server id carried in the offer.
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    const json::object info = await(phone.pair(), 30s);
    EXPECT_EQ(info.at("hostname"), "runner-host");
    // The runner keeps the link's own start limits; while the suite starts many Codex processes
    // a start may run out of them, and the next request starts afresh, as a phone would retry.
    json::object models;
    // Up to three attempts are made, and just for codex_unavailable. Another error code, or the
    // third failure, is thrown on and fails the test.
    for (int attempt = 1;; ++attempt) {
        try {
            models = await(phone.request("list_provider_models_request", codexModels()), 120s);
            break;
        } catch (const testing_phone::PhoneError& error) {
            if (error.code() != "codex_unavailable" || attempt == 3)
                throw;
        }
    }
    EXPECT_FALSE(models.at("models").as_array().empty());

    ::kill(pid_t(m_runner.processId()), SIGTERM);
    // The phone's connection has to end as part of the shutdown, so it is awaited before the exit
    // of the process.
    await(phone.closed(), 30s);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    // A process that dies of the signal itself is reported as CrashExit, so NormalExit shows that
    // the runner handled SIGTERM and returned.
    EXPECT_EQ(m_runner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_runner.exitCode(), 0) << m_runner.readAllStandardError().toStdString();
    EXPECT_FALSE(m_relay.hasControl(QString::fromStdString(phone.offer().serverId)));
}

// The pairing code lets any phone in: its file and the data folder are the user's alone, and a
// revoked phone that kept the code finds it no longer pairs, while the runner shows the new one.
TEST_F(DesktopRunnerE2ETest, KeepsTheCodePrivateAndShowsTheNewOneAfterARevocation) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Neither level of this path exists yet, so the mode checked below is that of a folder the
    // runner made itself.
    const QString dataDir = scratch.filePath(QStringLiteral("data/runner"));
    const QString codeFile = scratch.filePath(QStringLiteral("code"));
    {
        // A code file left readable by an earlier run.
        QFile stale(codeFile);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale\n");
    }
    // Starting from 0644 makes the later 0600 check meaningful: the runner has to narrow a file
    // that already exists, not just create a new one with tight permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(codeFile).constData(), 0644), 0);

    m_runner.setArguments({codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"),
                           m_relay.baseUrl().toString(), QStringLiteral("--workspace"),
                           m_home->workspace(), QStringLiteral("--data-dir"), dataDir,
                           QStringLiteral("--code-file"), codeFile,
                           QStringLiteral("--stdin-commands")});
    m_runner.start();
    const std::string code = nextLine();
    ASSERT_FALSE(code.empty()) << m_runner.readAllStandardError().toStdString();
    // Nothing is waited for between the printed code and these checks, so the runner must have the
    // folder's mode, the file's mode and the file's contents in place before it prints.
    EXPECT_EQ(modeOf(dataDir), 0700);
    EXPECT_EQ(modeOf(codeFile), 0600);
    EXPECT_EQ(contentsOf(codeFile), code);

    testing_phone::PhoneOptions options;
    options.clientId = "kept-the-code";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    await(phone.pair(), 30s);

    // The command names the client id the phone paired with, and its newline ends the command.
    m_runner.write("revoke kept-the-code\n");
    // The phone must be told why before its connection closes, so the event is awaited first and
    // the close after it.
    const json::object revoked = await(phone.nextEvent("connection.revoked"), 30s);
    EXPECT_EQ(revoked.at("payload").at("reason"), "device_revoked");
    await(phone.closed(), 30s);
    // The first code was already read, so this waits for a second line on standard output.
    const std::string renewed = nextLine();
    ASSERT_FALSE(renewed.empty()) << m_runner.readAllStandardError().toStdString();
    EXPECT_NE(renewed, code);
    // Two codes could differ in some other part, so the pairing tokens inside them are compared as
    // well: the old token is what must stop working.
    EXPECT_NE(testing_phone::decodeOffer(renewed).pairingToken, phone.offer().pairingToken);
    EXPECT_EQ(contentsOf(codeFile), renewed);
    // Rewriting the file with the new code must not widen its permissions again.
    EXPECT_EQ(modeOf(codeFile), 0600);

    // The kept code pairs no more, not even as a fresh client; the new one does.
    options.clientId = "kept-the-code-again";
    // The new client id has never been revoked, so a refusal here can come just from the old code
    // and not from the device.
    testing_phone::PhoneSimulator returning(testing_phone::decodeOffer(code), options);
    try {
        await(returning.pair(), 30s);
        // This records the failure without leaving the test, so the new code is still tried below.
        ADD_FAILURE() << "a kept pairing code paired after a revocation";
    } catch (const testing_phone::PhoneError& error) {
        EXPECT_EQ(error.code(), "connection_revoked");
        // The error code alone does not tell the cases apart: the reason is pairing_offer_expired
        // for an old code, where the revoked device above was given device_revoked.
        EXPECT_EQ(returning.revokedReason(), "pairing_offer_expired");
    }
    options.clientId = "new-phone";
    testing_phone::PhoneSimulator fresh(testing_phone::decodeOffer(renewed), options);
    const json::object info = await(fresh.pair(), 30s);
    // A connection token in the answer marks a new pairing; a reconnection gets none, as the
    // restart test below checks.
    EXPECT_TRUE(info.contains("connectionToken"));

    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0) << m_runner.readAllStandardError().toStdString();
}

TEST_F(DesktopRunnerE2ETest, RefusesPlainWebSocketsToAnythingButLoopback) {
    m_runner.setArguments({codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"),
                           QStringLiteral("ws://relay.example:80")});
    m_runner.start();
    // start() has already moved the state on from NotRunning, so reaching it again means that the
    // runner gave up by itself, without a signal.
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 30s));
    // The refusal has an exit code of its own, distinct from the 0 of a stop by SIGTERM.
    EXPECT_EQ(m_runner.exitCode(), 2);
    EXPECT_TRUE(m_runner.readAllStandardOutput().isEmpty()) << "no pairing code for such a relay";
}

TEST_F(DesktopRunnerE2ETest, WaitsForARelayThatIsNotThereYet) {
    // Port and address are noted while the relay listens. The runner gets the address as an
    // argument, so the relay has to come back on the same port to be found.
    const quint16 port = m_relay.port();
    const QString relay = m_relay.baseUrl().toString();
    m_relay.close();
    m_runner.setArguments({codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"), relay,
                           QStringLiteral("--workspace"), m_home->workspace(),
                           QStringLiteral("--retry-ms"), QStringLiteral("200")});
    m_runner.start();
    // No code before the relay is reached: the one shown must pair.
    ASSERT_TRUE(waitForStatus("桌面服务启动失败，请重试")) << m_errors.toStdString();
    // The first match was cut from m_errors, so this one needs a second failed attempt; the retry
    // delay of 200 ms keeps that short.
    ASSERT_TRUE(waitForStatus("桌面服务启动失败，请重试")) << "tried again";
    EXPECT_FALSE(m_runner.canReadLine());

    m_relay.listen(port);
    // Waiting for this status takes the place of asking the relay for the control connection, as
    // the other tests do before they pair.
    ASSERT_TRUE(waitForStatus("扫码连接")) << m_errors.toStdString();
    const std::string code = nextLine();
    ASSERT_FALSE(code.empty());
    testing_phone::PhoneOptions options;
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    const json::object info = await(phone.pair(), 30s);
    EXPECT_TRUE(info.contains("connectionToken"));
    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0);
}

// The runner over a lasting data folder: a phone pairs with the code shown and runs a turn; a
// second runner on that folder is refused while the first serves on; the relay going away and
// coming back shows in the status; after a restart the same code is shown and the phone paired
// before reconnects with its token.
TEST_F(DesktopRunnerE2ETest, KeepsItsIdentityDevicesAndCodeAcrossRestartsAndFollowsTheRelay) {
    // The reply is set before a turn runs, and its text is looked for in the timeline afterwards.
    m_models.replyText(QStringLiteral("The answer from the loopback model."));
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString dataDir = scratch.filePath(QStringLiteral("lasting"));
    // The list is kept because the second runner below has to be started with exactly the same
    // data folder and relay.
    const QStringList arguments{codexPatience,
                                QStringLiteral("60000"),
                                QStringLiteral("--relay"),
                                m_relay.baseUrl().toString(),
                                QStringLiteral("--workspace"),
                                m_home->workspace(),
                                QStringLiteral("--data-dir"),
                                dataDir,
                                QStringLiteral("--retry-ms"),
                                QStringLiteral("200")};
    const quint16 port = m_relay.port();
    m_runner.setArguments(arguments);
    m_runner.start();
    ASSERT_TRUE(waitForStatus("扫码连接")) << m_errors.toStdString();
    const std::string code = nextLine();
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << code;
    EXPECT_EQ(modeOf(dataDir), 0700);
    EXPECT_FALSE(m_errors.contains(QByteArray::fromStdString(code)));

    testing_phone::PhoneOptions options;
    options.clientId = "lasting-phone";
    options.timeout = 60s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    const json::object info = await(phone.pair(), 30s);
    ASSERT_TRUE(info.contains("connectionToken"));

    const json::object created =
        await(phone.request("agent.create.request",
                            {{"config", json::object{{"provider", "codex"},
                                                     {"cwd", m_home->workspace().toStdString()}}}}),
              120s);
    const std::string agentId(created.at("agent").at("id").as_string());
    const json::object sent = await(
        phone.request("send_agent_message_request", {{"agentId", agentId}, {"text", "Hello"}}),
        120s);
    EXPECT_EQ(sent.at("accepted"), true);
    // Other messages may arrive first and are dropped. The turn is taken as finished when this
    // agent asks for attention; the agent id is compared so that an event for another agent does
    // not end the loop. The 120 s limit applies to each message, not to the whole loop.
    for (;;) {
        const json::object event = await(phone.nextMessage(), 120s);
        const auto* payload = platform::jsonObject(event, "payload");
        if (event.at("type") == "agent_attention_required" && payload &&
            payload->at("agentId") == json::value(agentId))
            break;
    }
    const json::object timeline =
        await(phone.request("fetch_agent_timeline_request", {{"agentId", agentId}}), 60s);
    // The timeline is searched as text, so the check does not depend on which entry holds the
    // reply.
    EXPECT_NE(platform::dumpJson(timeline).find("The answer from the loopback model."),
              std::string::npos);

    {
        // The data folder is held by the first runner.
        QProcess second;
        // Program, environment and arguments are those of the first runner, which leaves the
        // folder already being in use as the reason for the refusal.
        second.setProcessEnvironment(m_runner.processEnvironment());
        second.setProgram(m_runner.program());
        second.setArguments(arguments);
        second.start();
        QByteArray seen;
        ASSERT_TRUE(waitForError(second, seen, "status: 桌面服务启动失败，请重试\n"))
            << seen.toStdString();
        EXPECT_FALSE(second.canReadLine()) << "no code from a refused runner";
        // A request through the phone paired earlier shows that the first runner still answers
        // after the second one tried its folder.
        const json::object agents = await(phone.request("fetch_agent_history_request"), 60s);
        EXPECT_TRUE(agents.contains("entries"));
        ::kill(pid_t(second.processId()), SIGTERM);
        ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, 60s));
        // A refused runner does not exit by itself: it keeps running with the failure status
        // shown, and SIGTERM still ends it with 0.
        EXPECT_EQ(second.exitCode(), 0);
    }

    m_relay.close();
    // The runner has to notice the loss by itself and say so before the relay returns; otherwise
    // the next wait could not tell a reconnection from a link that never broke.
    ASSERT_TRUE(waitForStatus("连接已断开，正在重试…")) << m_errors.toStdString();
    await(phone.closed(), 30s);
    m_relay.listen(port);
    ASSERT_TRUE(waitForStatus("扫码连接")) << m_errors.toStdString();
    // The code was read once at the start, so a line waiting here would mean that the runner
    // issued another one on reconnecting.
    EXPECT_FALSE(m_runner.canReadLine()) << "the code did not change";

    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0);

    // Output left from the first run could otherwise satisfy the wait for the restarted runner.
    // The program, arguments and environment stay set on the QProcess, so start() alone repeats
    // the first launch.
    m_errors.clear();
    m_runner.start();
    ASSERT_TRUE(waitForStatus("扫码连接")) << m_errors.toStdString();
    EXPECT_EQ(nextLine(), code);
    // The same simulator object is used again, since it holds the token from its first pairing; a
    // new one would have to pair afresh.
    const json::object again = await(phone.pair(), 30s);
    EXPECT_FALSE(again.contains("connectionToken")) << "a reconnection, not a new pairing";
    const json::object agents = await(phone.request("fetch_agent_history_request"), 60s);
    // The agent made before the restart must still be in the history, so the data folder keeps
    // more than the identity and the devices.
    EXPECT_NE(platform::dumpJson(agents).find(agentId), std::string::npos);

    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0) << m_errors.toStdString();
}

// A person trying the runner on loopback points it at the push API stand-in and its CA.
TEST_F(DesktopRunnerE2ETest, RegistersAndRevokesPushAtThePushApiItIsPointedAt) {
    const testing_tls::TestTls tls;
    testing_push_api::PushApiStandIn pushApi(tls.server(true));
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString caFile = tls.caFile();
    // The environment from SetUp is copied and extended, so the runner keeps its Codex settings.
    QProcessEnvironment environment = m_runner.processEnvironment();
    // The keys go into the scratch folder, apart from the user's own, and are removed with it when
    // the test ends.
    environment.insert(QString::fromLatin1(platform::protectionKeyFolderVariable),
                       scratch.filePath(QStringLiteral("keys")));
    m_runner.setProcessEnvironment(environment);
    m_runner.setArguments(
        {codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"),
         m_relay.baseUrl().toString(), QStringLiteral("--workspace"), m_home->workspace(),
         QStringLiteral("--push-api"), QString::fromStdString(pushApi.endpoints().origin()),
         QStringLiteral("--push-ca"), caFile, QStringLiteral("--stdin-commands")});
    m_runner.start();
    const std::string code = nextLine();
    ASSERT_FALSE(code.empty()) << m_runner.readAllStandardError().toStdString();

    testing_phone::PhoneOptions options;
    options.clientId = "push-phone";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    await(phone.pair(), 30s);
    // The registration travels inside a provider sessions request: the provider name
    // "pelvaro-apns" selects it, and these members are sent as JSON text in the "query" string,
    // not as a nested object.
    const json::object query{{"secret", std::string(64, 'f')},
                             {"enabled", true},
                             {"token", std::string(40, 'a')},
                             {"environment", "production"},
                             {"completion", true}};
    const json::object answer = await(phone.request("fetch_recent_provider_sessions_request",
                                                    {{"providers", json::array{"pelvaro-apns"}},
                                                     {"query", platform::dumpJson(query)}}),
                                      30s);
    EXPECT_EQ(answer.at("status"), "ready") << platform::dumpJson(answer);
    // No wait is needed here: by the time the phone has its "ready" answer, the runner must
    // already have called the push API. The count is asserted because front() needs an element.
    ASSERT_EQ(pushApi.requests().size(), 1u);
    EXPECT_EQ(pushApi.requests().front().path, QStringLiteral("/push/v1/configure"));

    m_runner.write("revoke push-phone\n");
    await(phone.closed(), 30s);
    ASSERT_TRUE(spinUntil([&] { return pushApi.requests().size() == 2; }, 30s));
    EXPECT_EQ(pushApi.requests().back().path, QStringLiteral("/push/v1/revoke"));

    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0) << m_runner.readAllStandardError().toStdString();
}
