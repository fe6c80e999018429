// pelvaro-desktop-runner beside a real app-server that listens on its Codex home's control
// socket: a phone sees, through the relay stand-in, the thread that runs there, and once it is
// idle it is a recent session of its folder and the runner imports it as an agent.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/real_codex/real_codex.h"
#include "testing/real_codex/running_app_server.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

// Finding, probing and greeting Codex on a loaded machine takes its time: the runner's limits
// for it are generous, so that a test waits for Codex instead of racing it.
const QString codexPatience = QStringLiteral("--codex-start-ms");

// A request with this body does more than read: an idle thread may be imported by it, and is then
// named in the `imports` of that one answer and not of the next.
json::object runningCatalog() {
    return {{"providers", json::array{"codex-local-running"}}};
}

// The entry of `threadId` in a running catalog answer, or null.
json::value entryOf(const json::object& catalog, const std::string& threadId) {
    // The match is returned by value, so it outlives the catalog it came from. "Null" is a JSON
    // null, which callers test with is_null().
    for (const json::value& entry : catalog.at("entries").as_array()) {
        if (entry.at("providerHandleId") == json::value(threadId))
            return entry;
    }
    return nullptr;
}

// Holds all the parts of the set-up. SetUp brings up the model server, the app-server and the
// relay but merely configures the runner, which the test starts itself.
class RunningCatalogE2ETest : public ::testing::Test {
protected:
    // The order follows what each part needs: the Codex home is built with the model server's URL,
    // the app-server runs in that home, and the relay listens before its URL goes into the
    // runner's arguments. A failed ASSERT here skips the test body but not TearDown.
    void SetUp() override {
        ASSERT_TRUE(m_scratch.isValid());
        m_models.listen();
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_models.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        m_server = std::make_unique<testing_support::RunningAppServer>(source(), *m_home);
        await(m_server->start(), 90s);
        m_relay.listen();

        QProcessEnvironment environment = testing_support::realCodexEnvironment(source(), *m_home);
        // The shared client runs the Codex app's copy, or this one, and nothing from PATH.
        environment.insert(QStringLiteral("PELVARO_CODEX_EXECUTABLE"),
                           testing_support::realCodexExecutable(source()));
        m_runner.setProcessEnvironment(environment);
        m_runner.setProgram(QStringLiteral(PELVARO_DESKTOP_RUNNER_PATH));
        // The runner gets the same Codex home and workspace as the app-server, which is how it can
        // find the thread that runs there. The activity socket points into the scratch folder, at
        // a path that nothing in this fixture creates.
        m_runner.setArguments({codexPatience, QStringLiteral("60000"), QStringLiteral("--relay"),
                               m_relay.baseUrl().toString(), QStringLiteral("--workspace"),
                               m_home->workspace(), QStringLiteral("--codex-home"), m_home->path(),
                               QStringLiteral("--activity-socket"),
                               m_scratch.filePath(QStringLiteral("no-pipe"))});
    }

    // Clients go before the server they talk to: first the runner, then the writing client, then
    // the app-server. The null checks are needed because SetUp may have stopped early and the test
    // creates the writer late.
    void TearDown() override {
        if (m_runner.state() != QProcess::NotRunning) {
            m_runner.kill();
            // kill() returns before the process has ended, so its state is watched for up to 10 s.
            spinUntil([&] { return m_runner.state() == QProcess::NotRunning; }, 10s);
        }
        if (m_writer)
            await(m_writer->close(), 20s);
        if (m_server)
            await(m_server->stop(), 20s);
    }

    static QString source() { return QStringLiteral(PELVARO_SOURCE_DIR); }

    // The catalog as the phone hears it, asked until `done` holds for it.
    json::object catalogUntil(testing_phone::PhoneSimulator& phone,
                              const std::function<bool(const json::object&)>& done) {
        json::object catalog;
        // 60 attempts with 250 ms between them give at least 15 s, plus the time the answers take.
        for (int attempt = 0; attempt < 60; ++attempt) {
            catalog = await(
                phone.request("fetch_recent_provider_sessions_request", runningCatalog()), 60s);
            // The very answer that met the condition is returned. Asking once more could give a
            // different one, since an import is reported a single time.
            if (done(catalog))
                return catalog;
            testing_support::spinFor(250ms);
        }
        ADD_FAILURE() << "the catalog never showed what was awaited: "
                      << platform::dumpJson(catalog);
        // The failure is already recorded; the last answer goes back so that the caller's own
        // checks can still run on it.
        return catalog;
    }

    // Members are destroyed in reverse order: the runner first, and the app-server before the home
    // and the model server it depends on.
    QTemporaryDir m_scratch;
    testing_support::ModelServer m_models;
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<testing_support::RunningAppServer> m_server;
    std::unique_ptr<testing_support::ControlSocketClient> m_writer;
    testing_relay::RelayStandIn m_relay;
    QProcess m_runner;
};

} // namespace

// The steps cannot be reordered: the thread is looked at while its turn is held open, then as an
// idle recent session, and last through the running catalog, which imports it and so ends both
// earlier states.
TEST_F(RunningCatalogE2ETest, AThreadRunningInTheAppServerIsListedAndImportedOnceIdle) {
    m_runner.start();
    ASSERT_TRUE(spinUntil([&] { return m_runner.state() == QProcess::Running; }, 10s));
    // The runner's first line of output is its pairing code. If no full line comes in time, its
    // error output becomes the failure message.
    if (!spinUntil([&] { return m_runner.canReadLine(); }, 60s))
        FAIL() << m_runner.readAllStandardError().toStdString();
    const std::string code = m_runner.readLine().trimmed().toStdString();
    testing_phone::PhoneOptions options;
    options.clientId = "catalog-phone";
    options.timeout = 60s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    // The phone waits until the runner holds its control connection under the offer's server id;
    // before that there is no host for it to reach through the relay.
    ASSERT_TRUE(spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(phone.offer().serverId)); }, 30s));
    await(phone.pair(), 30s);

    // Another Codex client runs a turn on the app-server, held open by the model.
    m_writer = std::make_unique<testing_support::ControlSocketClient>(
        m_server->socketPath(), testing_support::realSharedCodexOptions(source(), *m_home));
    bool completed = false;
    // Listening starts before the turn does, so its completion cannot be missed. The callback
    // writes to the local `completed`, which therefore has to outlive the subscription.
    auto subscription = m_writer->notifications().listen([&](const json::object& item) {
        if (item.at("method") == "turn/completed")
            completed = true;
    });
    // Set before the turn starts, so that the model's reply is held from the outset; finishSlow()
    // below releases it long before the 120 s are over.
    m_models.replySlow(120s, QStringLiteral("Done at last."));
    const json::object started = await(
        m_writer->call("thread/start", testing_support::threadStartParams(m_home->workspace())),
        60s);
    const std::string threadId(started.at("thread").at("id").as_string());
    await(m_writer->call("turn/start", testing_support::turnStartParams(threadId, "take a while")),
          60s);
    // One held stream proves that the turn has reached the model and is waiting there, so the
    // thread is active while the catalog is asked.
    ASSERT_TRUE(spinUntil([&] { return m_models.heldStreams() == 1; }, 60s));

    const json::object running = catalogUntil(
        phone, [&](const json::object& catalog) { return !entryOf(catalog, threadId).is_null(); });
    const json::value entry = entryOf(running, threadId);
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry.at("status").at("type"), "active") << platform::dumpJson(entry);
    EXPECT_EQ(entry.at("cwd"), json::value(m_home->workspace().toStdString()));
    // An active thread is listed but not imported.
    EXPECT_TRUE(running.at("imports").as_array().empty());

    m_models.finishSlow();
    ASSERT_TRUE(spinUntil([&] { return completed; }, 90s));
    subscription.cancel();

    // Before any running catalog imports it, the idle thread is a recent session of its folder.
    const std::string recentQuery = platform::dumpJson(json::object{
        {"projects",
         json::array{json::object{{"rootPaths", json::array{m_home->workspace().toStdString()}},
                                  {"limit", 5}}}}});
    // `query` is a string that itself holds JSON, hence the dump above. This names another
    // provider than runningCatalog() does, so the import is left for the poll below.
    const json::object recent = await(
        phone.request("fetch_recent_provider_sessions_request",
                      {{"providers", json::array{"codex-local-recent"}}, {"query", recentQuery}}),
        60s);
    const auto& recentEntries = recent.at("entries").as_array();
    // Other sessions of the folder may be listed too; one match is enough.
    EXPECT_TRUE(std::any_of(recentEntries.begin(), recentEntries.end(),
                            [&](const json::value& item) {
                                return item.at("providerHandleId") == json::value(threadId);
                            }))
        << platform::dumpJson(recent);

    // The polling ends with the first answer that reports an import, so the checks below read the
    // answer in which it happened.
    const json::object idle = catalogUntil(phone, [&](const json::object& catalog) {
        return !catalog.at("imports").as_array().empty();
    });
    const json::array& imports = idle.at("imports").as_array();
    ASSERT_EQ(imports.size(), 1u) << platform::dumpJson(idle);
    EXPECT_EQ(imports[0].at("providerHandleId"), json::value(threadId));
    const std::string agentId(imports[0].at("agentId").as_string());
    EXPECT_TRUE(entryOf(idle, threadId).is_null()) << "an imported thread is an agent now";

    const json::object agent =
        await(phone.request("fetch_agent_request", {{"agentId", agentId}}), 60s);
    EXPECT_EQ(agent.at("agent").at("id"), json::value(agentId)) << platform::dumpJson(agent);
    EXPECT_EQ(agent.at("agent").at("cwd"), json::value(m_home->workspace().toStdString()));
    // The import happens once: the next running catalog has nothing more to report.
    const json::object later =
        await(phone.request("fetch_recent_provider_sessions_request", runningCatalog()), 60s);
    EXPECT_TRUE(later.at("imports").as_array().empty()) << platform::dumpJson(later);
}
