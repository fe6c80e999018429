// The session service's models, settings defaults, quota and per-project Codex processes over
// the real Codex CLI installed by the set-up, in a private Codex home.
#include "testing/test_main/await.h"
#include "tests/tolvane/session/real/real_session_fixture.h"
#include "tolvane/session/session_service.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::session::SessionService;
namespace json = platform::json;
using Map = json::object;

namespace {

// Sends model list, quota and refresh requests to a started service over real Codex processes and
// checks both the replies and the processes behind them. A saved effort is put into the config
// before Codex first reads it, so the list test can follow that value from the file into the
// reply. The fixture records per-project clients in the order the service makes them; the tests
// take pids by that index and then look in /proc to see where a process runs and whether it has
// ended.
Map parsed(std::string_view text) {
    return platform::parseJsonObject(text);
}

Map folderRequest(const QString& cwd) {
    return {{"provider", "codex"}, {"cwd", cwd.toStdString()}};
}

// Whether a process with this id still runs (a zombie counts as gone: it has exited).
bool running(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A missing stat file means the process has ended and been reaped, so a failed open counts as
    // not running.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter stands two characters after the parenthesis that closes the command name.
    // The search runs from the end because the name may itself hold parentheses: in "7 (a) b) Z 1"
    // the last one is at index 7, so the state is at index 9.
    const qsizetype close = text.lastIndexOf(')');
    // Text too short to hold a state counts as running, so a wait for the exit goes on instead of
    // passing on a bad read.
    return close < 0 || text.size() < close + 3 || text.at(close + 2) != 'Z';
}

QString cwdOf(qint64 pid) {
    // Gives an empty string when the link cannot be read. The kernel's link is already resolved,
    // so it can be compared with the canonical path that project() returns.
    return QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
}

class ModelCatalogRealTest : public real_session::RealSessionFixture {
protected:
    QString model() const override { return QStringLiteral("gpt-5.5"); }

    // A saved effort that only config/read can tell the service about.
    void prepareHome() override {
        QFile config(m_home->configPath());
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        // The key goes in front of the old text because TOML counts a key below a table header as
        // part of that table; at the end it would no longer be a top-level setting.
        const QByteArray text = "model_reasoning_effort = \"high\"\n" + config.readAll();
        config.close();
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(text);
        config.close();
    }

    // The pid of a per-project client made by the service; only while the service keeps it.
    qint64 pidOf(std::size_t index) {
        // The pointer is borrowed from a client the service owns, so an index whose client was
        // replaced must not be asked again. at() throws when fewer clients were made.
        const auto pid = m_made.at(index).second->processId();
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(-1);
    }
};

} // namespace

TEST_F(ModelCatalogRealTest, ListsCodexModelsWithTheDefaultsOfTheConfig) {
    const Map reply = handle("list_provider_models_request", parsed(R"({"provider":"codex"})"));
    EXPECT_EQ(reply.at("provider"), "codex");
    const auto& models = reply.at("models").as_array();
    ASSERT_FALSE(models.empty());
    std::size_t defaults = 0;
    for (const auto& entry : models) {
        const Map& model = entry.as_object();
        EXPECT_TRUE(model.at("id").is_string()) << platform::dumpJson(entry);
        EXPECT_TRUE(model.at("label").is_string()) << platform::dumpJson(entry);
        EXPECT_EQ(model.at("serviceTiers").at(0).at("id"), "default");
        // config/read gave the saved effort, which every model offers then.
        EXPECT_EQ(model.at("defaultThinkingOptionId"), "high") << platform::dumpJson(entry);
        // The default must be among the model's own options too, or the reply would name a choice
        // that its list lacks.
        bool offered = false;
        for (const auto& option : model.at("thinkingOptions").as_array())
            offered = offered || option.at("id") == "high";
        EXPECT_TRUE(offered) << platform::dumpJson(entry);
        if (model.at("isDefault").as_bool()) {
            ++defaults;
            EXPECT_EQ(model.at("id").as_string(), "gpt-5.5");
        }
    }
    // config.toml names gpt-5.5, which Codex lists: config/read makes it the one default.
    EXPECT_EQ(defaults, 1u);
    EXPECT_TRUE(m_made.empty()) << "a list without cwd needs no per-project client";
}

TEST_F(ModelCatalogRealTest, AnAccountThatIsNotSignedInReportsQuotaError) {
    const Map reply = handle("fetch_recent_provider_sessions_request",
                             parsed(R"({"providers":["codex-account-limits"]})"));
    EXPECT_EQ(platform::dumpJson(reply),
              R"({"quotaVersion":1,"windows":[],"quotaError":"unavailable"})");
}

TEST_F(ModelCatalogRealTest, ProjectClientsRunInTheirFoldersAndEndWithTheService) {
    const QString a = project(QStringLiteral("alpha"));
    const QString b = project(QStringLiteral("beta"));
    EXPECT_FALSE(
        handle("list_provider_models_request", folderRequest(a)).at("models").as_array().empty());
    EXPECT_FALSE(
        handle("list_provider_models_request", folderRequest(b)).at("models").as_array().empty());
    ASSERT_EQ(m_made.size(), 2u);
    // Both pids are read before the refresh, which drops the first client and leaves its recorded
    // pointer dangling.
    const qint64 pidA = pidOf(0);
    const qint64 pidB = pidOf(1);
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    EXPECT_NE(pidA, pidB);
    EXPECT_EQ(cwdOf(pidA), a);
    EXPECT_EQ(cwdOf(pidB), b);

    // A refresh of one folder replaces its process.
    EXPECT_EQ(platform::dumpJson(handle("refresh_providers_snapshot_request", folderRequest(a))),
              R"({"acknowledged":true})");
    // A refresh appends to the record: alpha's new client is at index 2, while index 0 still holds
    // the old pointer.
    ASSERT_EQ(m_made.size(), 3u);
    const qint64 pidA2 = pidOf(2);
    EXPECT_NE(pidA2, pidA);
    EXPECT_EQ(cwdOf(pidA2), a);
    // The old process may outlive the reply for a moment, hence the wait. Beta's process must not
    // be touched by it.
    EXPECT_TRUE(spinUntil([&] { return !running(pidA); }, 10s)) << "the refreshed process lives on";
    EXPECT_TRUE(running(pidB));

    // Pids are collected while the service is open, since its per-project clients cannot be asked
    // for them after the close.
    const std::optional<qint64> mainPid = m_main->processId();
    ASSERT_TRUE(mainPid.has_value());
    closeService();
    for (qint64 pid : {pidB, pidA2, *mainPid})
        EXPECT_TRUE(spinUntil([&] { return !running(pid); }, 10s))
            << "process " << pid << " left behind";
}

TEST_F(ModelCatalogRealTest, RemoteFoldersAreRefusedWithoutStartingCodex) {
    // Two slashes, two backslashes, and a folder that does exist locally with a second slash put
    // in front. The last shows that the spelling decides, not whether the folder is there.
    for (const QString& cwd :
         {QStringLiteral("//localhost/share"), QStringLiteral("\\\\localhost\\share"),
          QStringLiteral("/") + project(QStringLiteral("local"))}) {
        try {
            handle("list_provider_models_request", folderRequest(cwd));
            ADD_FAILURE() << cwd.toStdString() << " was accepted";
        } catch (const platform::CodedError& error) {
            EXPECT_EQ(error.code(), "invalid_project") << cwd.toStdString();
        }
    }
    EXPECT_TRUE(m_made.empty());
    // Starting the service does not start the main Codex by itself, so a missing pid shows that
    // the refusal came before Codex was needed.
    EXPECT_FALSE(m_main->processId().has_value());
}
