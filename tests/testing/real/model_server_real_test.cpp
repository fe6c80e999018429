// The model-server stand-in against the real Codex CLI: turns run offline, a scripted function
// call becomes an approval request, and a held stream can be interrupted.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/test_main/await.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace json = boost::json;

// Default limit of waitFor and so of each call() to Codex. A wait ends as soon as its condition
// holds, so a passing test does not spend this time.
constexpr auto kDeadline = 60s;

// The path is joined at compile time, so PELVARO_SOURCE_DIR has to be a string literal. It names
// the Linux x64 build only; SetUp fails with a hint when nothing executable is there.
QString codexExecutable() {
    return QStringLiteral(PELVARO_SOURCE_DIR "/.deps/codex/node_modules/@openai/codex-linux-x64/"
                                             "vendor/x86_64-unknown-linux-musl/bin/codex");
}

// `codex app-server --stdio` with a minimal line reader: every message read is kept in order.
class AppServerRun {
public:
    // Environment and working directory have to be set before start(), because QProcess reads them
    // at launch. start() itself does not wait; started() does.
    explicit AppServerRun(const CodexHome& home) {
        m_process.setProcessEnvironment(home.environment());
        m_process.setWorkingDirectory(home.workspace());
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        // Standard error is Codex's log; drained so it never blocks the child.
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_process.readAllStandardError(); });
        m_process.start(codexExecutable(),
                        {QStringLiteral("app-server"), QStringLiteral("--stdio")});
    }
    ~AppServerRun() {
        // End of input asks the server to leave by itself; after five seconds it is killed. This
        // happens while m_buffer and m_messages still exist: they are destroyed before m_process,
        // and its output handler writes to both.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }

    // One JSON object per line. The serializer escapes line breaks inside strings, so the newline
    // added here is the only one and ends the message.
    void send(const json::object& message) {
        const std::string line = json::serialize(message) + "\n";
        m_process.write(line.data(), static_cast<qint64>(line.size()));
    }

    // Sends a request and gives its result; a missing answer or an error answer fails the test.
    json::object call(std::string_view method, json::object params) {
        // Ids count up from 1 and are not reused within a run. waitFor searches from the first
        // message, so a repeated id would find the older answer.
        const int id = ++m_lastId;
        send({{"id", id}, {"method", method}, {"params", std::move(params)}});
        // Codex sends requests of its own with ids of its own, which may equal ours. An answer has
        // no method, and that tells the two apart.
        const json::object* answer = waitFor([&](const json::object& message) {
            return !message.contains("method") && message.contains("id") && message.at("id") == id;
        });
        // Null means either that the deadline passed or that the process ended. Throwing stops the
        // test from here, where a gtest ASSERT could not be used because the function returns a
        // value.
        if (!answer)
            throw std::runtime_error("no answer to " + std::string(method));
        if (const auto* error = answer->if_contains("error"); error && !error->is_null())
            throw std::runtime_error(std::string(method) + " failed: " + json::serialize(*error));
        // A missing or non-object result becomes an empty object, so a caller that needs a member
        // fails at its own at().
        const auto* result = answer->if_contains("result");
        return result && result->is_object() ? result->get_object() : json::object{};
    }

    // The first message from the start that satisfies `match`, waiting for it.
    template <typename Match>
    const json::object* waitFor(Match match, std::chrono::milliseconds deadline = kDeadline) {
        // Each poll scans all messages again from the oldest. A message that came before the wait
        // began is therefore found, and repeating a wait gives the same message, not the next one.
        const json::object* found = nullptr;
        spinUntil(
            [&] {
                for (const auto& message : m_messages) {
                    if (match(message)) {
                        found = &message;
                        return true;
                    }
                }
                // A dead process ends the wait early. The scan comes first, so a match already
                // read still counts, and `found` rather than the result of spinUntil tells success
                // from exit.
                return m_process.state() == QProcess::NotRunning;
            },
            deadline);
        return found;
    }

    // Gives the first such notification of the whole run. A test that ran two turns would get the
    // first turn's `turn/completed` both times.
    const json::object* waitForNotification(std::string_view method) {
        return waitFor(
            [&](const json::object& message) { return isNotification(message, method); });
    }

    // A request also has a method but carries an id, and an answer has an id but no method. A null
    // id counts as none.
    static bool isNotification(const json::object& message, std::string_view method) {
        const auto* name = message.if_contains("method");
        const auto* id = message.if_contains("id");
        return name && name->is_string() && name->get_string() == method && (!id || id->is_null());
    }

    // `initialized` may follow only once `initialize` is answered, which call() waits for. It has
    // no id, so no answer is awaited.
    void handshake() {
        call("initialize", {{"clientInfo", {{"name", "pelvaro_test"}, {"version", "0.1.0"}}},
                            {"capabilities", {{"experimentalApi", true}}}});
        send({{"method", "initialized"}, {"params", json::object{}}});
    }

    // Starts a thread in the home's workspace and a turn with one text input; gives the ids.
    std::pair<std::string, std::string> startTurn(const CodexHome& home, std::string_view text) {
        const auto thread = call("thread/start", {{"cwd", home.workspace().toStdString()}});
        const std::string threadId(thread.at("thread").at("id").as_string());
        // The answer says only that the turn exists. How it ends comes later as `turn/completed`,
        // so a model failure does not make this call throw.
        const auto turn = call(
            "turn/start", {{"threadId", threadId},
                           {"input", json::array{json::object{{"type", "text"}, {"text", text}}}},
                           {"approvalPolicy", "on-request"}});
        return {threadId, std::string(turn.at("turn").at("id").as_string())};
    }

    const std::deque<json::object>& messages() const { return m_messages; }

private:
    // Output arrives in arbitrary pieces, so an unfinished line stays in m_buffer for the next
    // read. After `{"a":1}\n{"b"` one message is stored and `{"b"` waits for its rest.
    void read() {
        m_buffer += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            json::error_code error;
            auto value = json::parse(
                json::string_view(line.constData(), static_cast<std::size_t>(line.size())), error);
            // Blank lines, text that is not JSON and values other than objects are dropped without
            // failing the test.
            if (!error && value.is_object())
                m_messages.push_back(std::move(value.get_object()));
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    std::deque<json::object> m_messages; // a deque: pointers handed out stay valid
    int m_lastId = 0;
};

// at() and as_string() throw when a member is missing or has another type, which fails the test.
std::string turnStatus(const json::object& completed) {
    return std::string(completed.at("params").at("turn").at("status").as_string());
}

class ModelServerRealTest : public ::testing::Test {
protected:
    // The order matters: the server listens before its address goes into the home, and the home
    // exists before Codex starts in it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(codexExecutable()).isExecutable())
            << "the Codex CLI is installed by scripts/setup";
        m_server.listen();
        m_home =
            std::make_unique<CodexHome>(QStringLiteral(PELVARO_TEST_HOMES), m_server.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        m_codex = std::make_unique<AppServerRun>(*m_home);
        ASSERT_TRUE(m_codex->started());
        m_codex->handshake();
    }

    // Members are destroyed in reverse order, so Codex is stopped before its home and the server
    // go away.
    ModelServer m_server;
    std::unique_ptr<CodexHome> m_home;
    std::unique_ptr<AppServerRun> m_codex;
};

TEST_F(ModelServerRealTest, TextTurnRunsOffline) {
    m_server.replyText(QStringLiteral("Hello from the loopback model."));
    m_codex->startTurn(*m_home, "say hello");

    ASSERT_TRUE(m_codex->waitForNotification("turn/started"));
    const auto* delta = m_codex->waitForNotification("item/agentMessage/delta");
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->at("params").at("delta"), "Hello from the loopback model.");
    // Other items complete too, so the type is checked to pick out the model's message.
    const auto* message = m_codex->waitFor([](const json::object& m) {
        if (!AppServerRun::isNotification(m, "item/completed"))
            return false;
        const auto& item = m.at("params").at("item");
        return item.at("type") == "agentMessage";
    });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("params").at("item").at("text"), "Hello from the loopback model.");
    const auto* completed = m_codex->waitForNotification("turn/completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(turnStatus(*completed), "completed");

    // Exactly one request shows that the turn neither retried nor asked the model for anything
    // else.
    const auto requests = m_server.modelRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0]->json.as_object();
    EXPECT_EQ(body.at("model"), "mock-model");
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_NE(json::serialize(body.at("input")).find("say hello"), std::string::npos);
}

TEST_F(ModelServerRealTest, FunctionCallAsksForApprovalAndFeedsTheOutputBack) {
    // The replies are used in order: the first model request gets the function call, and the
    // second, made after the command has run, gets the text.
    m_server.replyFunctionCall(QStringLiteral("echo pelvaro-approval-check"));
    m_server.replyText(QStringLiteral("The command ran."));
    m_codex->startTurn(*m_home, "run the check");

    const auto* approval = m_codex->waitFor([](const json::object& m) {
        const auto* id = m.if_contains("id");
        return m.contains("method") && id && !id->is_null() &&
               m.at("method") == "item/commandExecution/requestApproval";
    });
    ASSERT_TRUE(approval);
    EXPECT_NE(json::serialize(approval->at("params").at("command")).find("pelvaro-approval-check"),
              std::string::npos);
    // The id goes back exactly as received, whatever its type, since Codex matches the decision to
    // its request by it.
    m_codex->send({{"id", approval->at("id")}, {"result", {{"decision", "accept"}}}});

    const auto* completed = m_codex->waitForNotification("turn/completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(turnStatus(*completed), "completed");
    const auto requests = m_server.modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    bool sawOutput = false;
    for (const auto& item : requests[1]->json.at("input").as_array()) {
        if (item.at("type") == "function_call_output")
            sawOutput = json::serialize(item.at("output")).find("pelvaro-approval-check") !=
                        std::string::npos;
    }
    EXPECT_TRUE(sawOutput) << "the second model request carries the command's output: "
                           << json::serialize(requests[1]->json.at("input"));
}

TEST_F(ModelServerRealTest, HeldStreamEndsWithAnInterrupt) {
    m_server.replySlow(60s);
    const auto [threadId, turnId] = m_codex->startTurn(*m_home, "take your time");
    // Interrupting before the model request has arrived would leave no stream to abort, so the
    // test first waits until the server holds one.
    ASSERT_TRUE(spinUntil([&] { return m_server.heldStreams() == 1; }, kDeadline));
    m_codex->call("turn/interrupt", {{"threadId", threadId}, {"turnId", turnId}});

    const auto* completed = m_codex->waitForNotification("turn/completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(turnStatus(*completed), "interrupted");
    // The server notices the broken connection independently of Codex's message, hence the
    // polling. Ten seconds is well below the 60 given to replySlow.
    EXPECT_TRUE(spinUntil([&] { return m_server.abortedStreams() == 1; }, 10s));
}

TEST_F(ModelServerRealTest, ErrorStatusFailsTheTurn) {
    m_server.replyError(400, QStringLiteral("scripted refusal"));
    m_codex->startTurn(*m_home, "fail please");

    // The refusal does not come back as an error answer to `turn/start`; the turn starts and then
    // completes with the status `failed`.
    const auto* completed = m_codex->waitForNotification("turn/completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(turnStatus(*completed), "failed");
    EXPECT_NE(
        json::serialize(completed->at("params").at("turn").at("error")).find("scripted refusal"),
        std::string::npos);
}

} // namespace
