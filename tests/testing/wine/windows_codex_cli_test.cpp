// The Windows Codex CLI that the set-up installs runs under Wine in the prefix that
// prepare-prefix makes: it answers initialize, and runs a turn against the loopback model server
// in which an approved command runs with cmd.exe and its output reaches the model.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/test_main/await.h"
#include "testing/wine_codex/wine_codex.h"

#include <QDir>
#include <QProcess>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using testing_support::spinUntil;
namespace json = boost::json;

namespace {

// Codex's app-server on its standard streams, one JSON message a line.
class AppServer {
public:
    void start(const QString& executable, const QProcessEnvironment& environment) {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral("wine"),
                        {executable, QStringLiteral("app-server"), QStringLiteral("--stdio")});
    }
    // Killing the process and then waiting for its end reaps it while m_process still exists. An
    // AppServer that was never started is NotRunning, so its destruction does nothing here.
    ~AppServer() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    void send(const json::object& message) {
        // The line feed ends the message. Serialized JSON escapes line feeds inside strings, so
        // one message can't be split into two lines.
        m_process.write(QByteArray::fromStdString(json::serialize(message)) + '\n');
    }
    // The first message from `from` on that `matches`, once Codex has sent it.
    std::optional<json::object> waitFor(const std::function<bool(const json::object&)>& matches,
                                        std::size_t from = 0) {
        std::optional<json::object> found;
        // The wait ends on a match, at the time limit, or as soon as the process is no longer
        // running, so a Codex that exits early doesn't hold the test for 300 seconds. An empty
        // result means that nothing matched, whichever of these ended the wait. Messages already
        // received are looked at again on each pass, so one that came while the test waited for
        // another is still found.
        spinUntil(
            [&] {
                read();
                for (std::size_t at = from; at < m_messages.size(); ++at) {
                    if (matches(m_messages[at])) {
                        found = m_messages[at];
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            300s);
        return found;
    }
    // Codex sends requests of its own, and their ids may equal one of ours; those carry a
    // "method", which is why such messages are left out. An error answer matches as well, so
    // callers must look for "result" themselves.
    std::optional<json::object> answerTo(std::int64_t id) {
        return waitFor([id](const json::object& message) {
            const json::value* answered = message.if_contains("id");
            return answered && answered->is_int64() && answered->as_int64() == id &&
                   !message.contains("method");
        });
    }
    // The search starts at the first message ever received, so a second call with the same method
    // gives the same message again. To get a later one, use waitFor with a `from`.
    std::optional<json::object> next(std::string_view method) {
        return waitFor([method](const json::object& message) {
            const json::value* named = message.if_contains("method");
            return named && named->is_string() && named->as_string() == method;
        });
    }
    // Reading empties the channel: a second call returns just what Codex has written since the
    // first.
    std::string errors() { return m_process.readAllStandardError().toStdString(); }

private:
    // Output arrives in pieces that needn't end at a line. After `{"id":1}\n{"me` the first line
    // is parsed and `{"me` stays in m_buffer until its line feed comes. Lines that aren't a JSON
    // object are dropped without failing the test.
    void read() {
        m_buffer += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            json::error_code error;
            json::value value = json::parse(std::string_view(line.constData(), line.size()), error);
            if (!error && value.is_object())
                m_messages.push_back(std::move(value.as_object()));
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    std::vector<json::object> m_messages;
};

class WindowsCodexCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString failure;
        // A failed assertion here skips the test body, but TearDown still runs, so TearDown must
        // not count on m_home being set.
        ASSERT_TRUE(testing_wine::preparePrefix(m_prefix, failure)) << failure.toStdString();
        // The server listens before its base URL is handed to the Codex home.
        m_models.listen();
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_models.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        ASSERT_TRUE(testing_wine::prepareWindowsCodexHome(*m_home));
    }
    void TearDown() override {
        // Codex goes first, then `wineserver -k` ends what still runs in the prefix. The
        // environment must name the same prefix, because wineserver serves one prefix at a time.
        m_server.reset();
        QProcess server;
        server.setProcessEnvironment(testing_wine::wineEnvironment(m_prefix));
        server.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
        server.waitForFinished(30000);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = m_home->environment();
        const QProcessEnvironment wine = testing_wine::wineEnvironment(m_prefix);
        // Wine's values replace those of the same name from the home. CODEX_HOME is set last, and
        // as a Windows path, because the program that reads it is a Windows one.
        for (const QString& name : wine.keys())
            environment.insert(name, wine.value(name));
        environment.insert(QStringLiteral("CODEX_HOME"), testing_wine::windowsPath(m_home->path()));
        return environment;
    }

    const QString m_prefix = QStringLiteral(PELVARO_WINE_CODEX_PREFIX);
    testing_support::ModelServer m_models;
    // Made in SetUp, since it needs the model server's base URL.
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<AppServer> m_server = std::make_unique<AppServer>();
};

json::object initializeRequest() {
    return {{"id", 1},
            {"method", "initialize"},
            {"params",
             {{"clientInfo", {{"name", "pelvaro-test"}, {"version", "1"}}},
              {"capabilities", {{"experimentalApi", true}}}}}};
}

TEST_F(WindowsCodexCliTest, AnswersAndRunsAnApprovedCommandWithCmd) {
    const QString executable =
        testing_wine::codexTargetFolder(QStringLiteral(PELVARO_WINDOWS_CODEX_DIR "/node_modules")) +
        QStringLiteral("/bin/codex.exe");
    ASSERT_TRUE(QFile::exists(executable))
        << "scripts/setup installs the Windows Codex CLI into " PELVARO_WINDOWS_CODEX_DIR;
    // %OS% is expanded by cmd.exe alone: the output shows which shell ran the command.
    m_models.replyFunctionCall(QStringLiteral("echo ran-on-%OS%"));
    // The model's replies are used in order: the first request gets the command to run, the
    // second, which brings the command's output, gets this text.
    m_models.replyText(QStringLiteral("The command ran."));
    m_server->start(executable, environment());

    m_server->send(initializeRequest());
    const auto initialized = m_server->answerTo(1);
    ASSERT_TRUE(initialized) << m_server->errors();
    EXPECT_EQ(initialized->at("result").at("platformFamily"), "windows") << *initialized;
    // A notification: it has no id, so there is no answer to wait for.
    m_server->send({{"method", "initialized"}});

    const std::string cwd = testing_wine::windowsPath(m_home->workspace()).toStdString();
    m_server->send(
        {{"id", 2},
         {"method", "thread/start"},
         {"params",
          {{"cwd", cwd}, {"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"}}}});
    const auto thread = m_server->answerTo(2);
    ASSERT_TRUE(thread && thread->contains("result")) << (thread ? *thread : json::object{});
    // Kept as the JSON value received and sent back unchanged in turn/start.
    const json::value threadId = thread->at("result").at("thread").at("id");
    json::array input{json::object{{"type", "text"}, {"text", "run it"}}};
    m_server->send({{"id", 3},
                    {"method", "turn/start"},
                    {"params", {{"threadId", threadId}, {"input", std::move(input)}}}});

    const auto approval = m_server->next("item/commandExecution/requestApproval");
    ASSERT_TRUE(approval) << m_server->errors();
    // The approval is a request from Codex, so the answer must repeat its id; the ids 1 to 3 used
    // above belong to our own requests.
    m_server->send({{"id", approval->at("id")}, {"result", {{"decision", "accept"}}}});
    // Other kinds of item complete too, so the type is checked as well. The method is compared
    // first because at() throws on a message without these members.
    const auto ran = m_server->waitFor([](const json::object& message) {
        const json::value* method = message.if_contains("method");
        return method && *method == "item/completed" &&
               message.at("params").at("item").at("type") == "commandExecution";
    });
    ASSERT_TRUE(ran) << m_server->errors();
    const std::string command(ran->at("params").at("item").at("command").as_string());
    EXPECT_NE(command.find("cmd.exe"), std::string::npos) << command;
    // The model's second request belongs to this turn, so the requests are counted after the turn
    // has ended.
    ASSERT_TRUE(m_server->next("turn/completed")) << m_server->errors();

    const auto requests = m_models.modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request precedes the command and can't hold its output. The second must hold it
    // with %OS% expanded to Windows_NT; the command's own text, `ran-on-%OS%`, would not match.
    EXPECT_EQ(requests[0]->body.indexOf("ran-on-Windows_NT"), -1);
    EXPECT_NE(requests[1]->body.indexOf("ran-on-Windows_NT"), -1);
}

} // namespace
