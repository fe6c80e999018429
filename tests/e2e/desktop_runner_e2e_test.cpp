// pelvaro-desktop-runner as a child process: it prints a pairing code that a phone pairs with
// through the relay stand-in, serves it over the real Codex CLI, and ends cleanly on SIGTERM.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

json::object codexModels() {
    return {{"provider", "codex"}};
}

class DesktopRunnerE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        m_models.listen();
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_models.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        m_relay.listen();
        m_runner.setProcessEnvironment(
            testing_support::realCodexEnvironment(QStringLiteral(PELVARO_SOURCE_DIR), *m_home));
        m_runner.setProgram(QStringLiteral(PELVARO_DESKTOP_RUNNER_PATH));
    }

    void TearDown() override {
        if (m_runner.state() != QProcess::NotRunning) {
            m_runner.kill();
            spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 10s);
        }
    }

    // The first line of standard output, or empty when none came in time.
    std::string firstLine() {
        if (!spinUntil([&] { return m_runner.canReadLine(); }, 60s))
            return {};
        return m_runner.readLine().trimmed().toStdString();
    }

    testing_support::ModelServer m_models;
    std::unique_ptr<testing_support::CodexHome> m_home;
    testing_relay::RelayStandIn m_relay;
    QProcess m_runner;
};

} // namespace

TEST_F(DesktopRunnerE2ETest, PairsAPhoneServesItAndStopsCleanlyOnSigterm) {
    m_runner.setArguments({QStringLiteral("--relay"), m_relay.baseUrl().toString(),
                           QStringLiteral("--workspace"), m_home->workspace(),
                           QStringLiteral("--hostname"), QStringLiteral("runner-host")});
    m_runner.start();
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::Running; }, 10s));
    const std::string code = firstLine();
    ASSERT_FALSE(code.empty()) << m_runner.readAllStandardError().toStdString();

    testing_phone::PhoneOptions options;
    options.clientId = "runner-phone";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    const json::object info = await(phone.pair(), 30s);
    EXPECT_EQ(info.at("hostname"), "runner-host");
    // The runner keeps the link's own start limits; while the suite starts many Codex processes
    // a start may run out of them, and the next request starts afresh, as a phone would retry.
    json::object models;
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
    await(phone.closed(), 30s);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_runner.exitCode(), 0) << m_runner.readAllStandardError().toStdString();
    EXPECT_FALSE(m_relay.hasControl(QString::fromStdString(phone.offer().serverId)));
}

TEST_F(DesktopRunnerE2ETest, RefusesPlainWebSocketsToAnythingButLoopback) {
    m_runner.setArguments({QStringLiteral("--relay"), QStringLiteral("ws://relay.example:80")});
    m_runner.start();
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(m_runner.exitCode(), 2);
    EXPECT_TRUE(m_runner.readAllStandardOutput().isEmpty()) << "no pairing code for such a relay";
}

TEST_F(DesktopRunnerE2ETest, WaitsForARelayThatIsNotThereYet) {
    const quint16 port = m_relay.port();
    const QString relay = m_relay.baseUrl().toString();
    m_relay.close();
    m_runner.setArguments({QStringLiteral("--relay"), relay, QStringLiteral("--workspace"),
                           m_home->workspace(), QStringLiteral("--retry-ms"),
                           QStringLiteral("200")});
    m_runner.start();
    const std::string code = firstLine();
    ASSERT_FALSE(code.empty()) << m_runner.readAllStandardError().toStdString();
    QByteArray errors;
    ASSERT_TRUE(spinUntil(
        [&] {
            errors += m_runner.readAllStandardError();
            return errors.contains("relay not reached");
        },
        30s));

    m_relay.listen(port);
    testing_phone::PhoneOptions options;
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    const json::object info = await(phone.pair(), 30s);
    EXPECT_TRUE(info.contains("connectionToken"));
    ::kill(pid_t(m_runner.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(m_runner.exitCode(), 0);
}
