// The Windows program does its whole job under Wine with the real Windows Codex CLI: it finds
// Codex where a user's npm put it, or beside itself, starts `codex.exe app-server` in its
// kill-on-close job, serves a phone's agent, turns, approvals and interrupts with replies of the
// loopback model server, quits from its tray taking Codex along, and a restart keeps the identity,
// the paired phone and its agent.
#include "testing/phone/agent_requests.h"
#include "tests/windows_program/wine_program_fixture.h"

#include <csignal>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;
using Map = json::object;

using testing_phone::agentIdRequest;
using testing_phone::createAgentRequest;
using testing_phone::permissionResponse;
using testing_phone::sendMessageRequest;

namespace {

bool listsAgent(const Map& reply, const std::string& agentId) {
    for (const auto& entry : reply.at("entries").as_array()) {
        if (entry.at("agent").at("id") == json::value(agentId))
            return true;
    }
    return false;
}

bool mentions(const Map& reply, std::string_view text) {
    return platform::dumpJson(reply).find(text) != std::string::npos;
}

class WindowsCodexTest : public testing_wine::WineProgramTest {
protected:
    // The command line of each Codex process of the prefix, a line each, lower-cased and with
    // backslashes only, as Windows compares paths.
    std::string codexCommandLines() const {
        std::string lines;
        for (const qint64 pid : codexProcesses()) {
            QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (file.open(QIODevice::ReadOnly))
                lines +=
                    file.readAll().replace('\0', ' ').replace('/', '\\').toLower().toStdString() +
                    '\n';
        }
        return lines;
    }

    // Sends `text` and waits until the agent's turn has finished.
    void runTurn(testing_phone::PhoneSimulator& phone, const std::string& agentId,
                 const std::string& text) {
        const Map sent =
            request(phone, "send_agent_message_request", sendMessageRequest(agentId, text));
        ASSERT_EQ(sent.at("accepted"), true) << platform::dumpJson(sent);
        awaitFinished(phone, agentId);
    }
    static void awaitFinished(testing_phone::PhoneSimulator& phone, const std::string& agentId) {
        for (;;) {
            const Map event = nextAgentEvent(phone, "agent_attention_required", agentId);
            if (event.at("payload").at("reason") == "finished")
                return;
        }
    }
    // Sends `text`, whose model reply asks to run a command, and answers the approval with
    // `behavior`; gives what the model heard next.
    std::string answerApproval(testing_phone::PhoneSimulator& phone, const std::string& agentId,
                               const std::string& text, const char* behavior) {
        const std::size_t before = m_models.modelRequests().size();
        const Map sent =
            request(phone, "send_agent_message_request", sendMessageRequest(agentId, text));
        EXPECT_EQ(sent.at("accepted"), true) << platform::dumpJson(sent);
        const Map asked = nextAgentEvent(phone, "agent_permission_request", agentId);
        const auto& permission = asked.at("payload").at("request").as_object();
        EXPECT_EQ(permission.at("name"), "item/commandExecution/requestApproval");
        const Map answered = request(phone, "agent_permission_response",
                                     permissionResponse(agentId, permission.at("id"), behavior));
        EXPECT_EQ(answered.at("accepted"), true) << platform::dumpJson(answered);
        awaitFinished(phone, agentId);
        std::string heard;
        const auto requests = m_models.modelRequests();
        for (std::size_t at = before + 1; at < requests.size(); ++at)
            heard += requests[at]->body.toStdString();
        return heard;
    }
};

TEST_F(WindowsCodexTest, CodexFromTheUsersNpmServesAPhoneAndQuitsWithTheProgram) {
    installCodexWithNpm();
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display);
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << output();
    const auto phone = phoneFor(code, "wine-phone");
    const Map paired = await(phone->pair(), 120s);
    ASSERT_TRUE(paired.contains("connectionToken")) << platform::dumpJson(paired);
    const std::string token(paired.at("connectionToken").as_string());

    // An agent in a folder of the prefix; its first turn is answered by the model server.
    m_models.replyText(QStringLiteral("Hello from the loopback model under Wine."));
    const QString folder = projectFolder(QStringLiteral("agents"));
    const Map created = request(*phone, "agent.create.request", createAgentRequest(folder));
    ASSERT_TRUE(created.contains("agent")) << platform::dumpJson(created);
    const std::string agentId(created.at("agent").at("id").as_string());
    const std::string running = codexCommandLines();
    EXPECT_NE(running.find("appdata\\roaming\\npm\\node_modules\\@openai\\codex\\node_modules\\@"
                           "openai\\codex-win32-x64\\vendor"),
              std::string::npos)
        << running;
    EXPECT_NE(running.find("app-server"), std::string::npos) << running;
    runTurn(*phone, agentId, "Say hello");
    const Map timeline = request(*phone, "fetch_agent_timeline_request", agentIdRequest(agentId));
    EXPECT_TRUE(mentions(timeline, "Hello from the loopback model under Wine.")) << timeline;

    // cmd.exe runs an allowed command (%OS% is expanded only by it); a denied one never runs.
    m_models.replyFunctionCall(QStringLiteral("echo allowed-on-%OS%"));
    m_models.replyText(QStringLiteral("The command ran."));
    const std::string allowed = answerApproval(*phone, agentId, "Run it", "allow");
    EXPECT_NE(allowed.find("allowed-on-Windows_NT"), std::string::npos) << allowed;
    m_models.replyFunctionCall(QStringLiteral("echo denied-on-%OS%"));
    m_models.replyText(QStringLiteral("Not run."));
    const std::string denied = answerApproval(*phone, agentId, "Run this too", "deny");
    EXPECT_NE(denied.find("function_call_output"), std::string::npos) << denied;
    EXPECT_EQ(denied.find("denied-on-Windows_NT"), std::string::npos) << denied;

    // A turn held open by the model is interrupted from the phone.
    m_models.replySlow(600s);
    const Map slow = request(*phone, "send_agent_message_request",
                             sendMessageRequest(agentId, "Take your time"));
    ASSERT_EQ(slow.at("accepted"), true) << platform::dumpJson(slow);
    ASSERT_TRUE(spinUntil([&] { return m_models.heldStreams() == 1; }, 300s));
    const Map cancelled = request(*phone, "cancel_agent_request", agentIdRequest(agentId));
    EXPECT_EQ(cancelled.at("accepted"), true) << platform::dumpJson(cancelled);
    awaitFinished(*phone, agentId);

    // Quitting from the tray ends the program, and Codex with it.
    ASSERT_TRUE(quitFromTheTray(display)) << output();
    ASSERT_TRUE(ends(first)) << output();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << output();
    EXPECT_TRUE(spinUntil([&] { return codexProcesses().empty(); }, 120s)) << codexCommandLines();
    await(phone->closed(), 120s);

    // The same acceptance home again: the same identity, and the phone is let in by its token
    // and finds its agent and its timeline.
    start(display);
    const std::string again = shownCode(display);
    ASSERT_FALSE(again.empty()) << output();
    EXPECT_EQ(again, code);
    const Map back = await(phone->pair(), 120s);
    EXPECT_FALSE(back.contains("connectionToken")) << platform::dumpJson(back);
    EXPECT_EQ(phone->connectionToken(), token);
    const Map agents = request(*phone, "fetch_agent_history_request");
    EXPECT_TRUE(listsAgent(agents, agentId)) << agents;
    const Map kept = request(*phone, "fetch_agent_timeline_request", agentIdRequest(agentId));
    EXPECT_TRUE(mentions(kept, "Hello from the loopback model under Wine.")) << kept;
    EXPECT_TRUE(phone->violations().empty());
}

TEST_F(WindowsCodexTest, TheCodexShippedBesideTheProgramRunsInAJobThatEndsWithIt) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    const QString program = programWithBundledCodex();
    ASSERT_FALSE(HasFailure());
    QProcess& started = start(display, {}, program);
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << output();
    const auto phone = phoneFor(code, "bundled-phone");
    await(phone->pair(), 120s);

    // A command that runs until it is stopped, started by Codex once the phone allows it.
    m_models.replyFunctionCall(QStringLiteral("ping -n 3600 127.0.0.1"));
    const QString folder = projectFolder(QStringLiteral("bundled"));
    const Map created = request(*phone, "agent.create.request", createAgentRequest(folder));
    ASSERT_TRUE(created.contains("agent")) << platform::dumpJson(created);
    const std::string agentId(created.at("agent").at("id").as_string());
    const std::string running = codexCommandLines();
    EXPECT_NE(running.find("\\installed\\resources\\codex\\x86_64-pc-windows-msvc\\bin\\codex.exe"),
              std::string::npos)
        << running;
    const Map sent =
        request(*phone, "send_agent_message_request", sendMessageRequest(agentId, "Keep pinging"));
    ASSERT_EQ(sent.at("accepted"), true) << platform::dumpJson(sent);
    const Map asked = nextAgentEvent(*phone, "agent_permission_request", agentId);
    const auto& permission = asked.at("payload").at("request").as_object();
    request(*phone, "agent_permission_response",
            permissionResponse(agentId, permission.at("id"), "allow"));
    const auto pings = [] {
        return testing_wine::prefixProcesses(prefix(), QStringLiteral("ping"));
    };
    ASSERT_TRUE(spinUntil([&] { return !pings().empty(); }, 300s)) << codexCommandLines();

    // The program dies without a word: closing its job ends Codex and what Codex started.
    ASSERT_EQ(::kill(pid_t(started.processId()), SIGKILL), 0);
    ASSERT_TRUE(ends(started));
    EXPECT_TRUE(spinUntil([&] { return codexProcesses().empty() && pings().empty(); }, 120s))
        << codexCommandLines();
}

} // namespace
