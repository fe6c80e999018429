/*
 * Runs a Codex app-server as a child process in its own group and treats the appearance of its
 * control socket as the sign that it is ready. start() launches the child, adopts its group and
 * polls for the socket; stop() asks for an exit, kills after a time limit and clears both handles.
 * The destructor ends whatever is still held, without waiting.
 */
#include "testing/real_codex/running_app_server.h"

#include "platform/async/timing.h"
#include "testing/real_codex/real_codex.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

using namespace std::chrono_literals;

namespace testing_support {

// Only a reference to home is kept, so the home must outlive this object.
RunningAppServer::RunningAppServer(const QString& sourceDir, const CodexHome& home)
    : m_sourceDir(sourceDir)
    , m_home(home) {}

RunningAppServer::~RunningAppServer() {
    // A destructor cannot await, so the child is killed outright instead of being asked to
    // terminate. After stop() both pointers are null and nothing happens here.
    if (m_group)
        m_group->close();
    if (m_process) {
        m_process->detach();
        m_process->kill();
    }
}

QString RunningAppServer::socketPath() const {
    return tolvane::codex::controlSocketPathIn(m_home.path());
}

QCoro::Task<> RunningAppServer::start(std::chrono::milliseconds limit) {
    platform::ProcessSpec spec;
    spec.program = realCodexExecutable(m_sourceDir);
    spec.arguments = QStringList{QStringLiteral("app-server"), QStringLiteral("--listen"),
                                 QStringLiteral("unix://")};
    spec.workingDirectory = m_home.workspace();
    spec.environment = realCodexEnvironment(m_sourceDir, m_home);
    spec.forGroup = true;
    platform::ProcessHandlers handlers;
    handlers.onOutput = [](const QByteArray&) {};
    handlers.onErrorOutput = [](const QByteArray&) {};
    auto starting = platform::ChildProcess::start(spec, std::move(handlers));
    m_process = co_await std::move(starting);
    // Adopted before the wait, so that when the loop throws, stop() or the destructor still has
    // the group to close.
    m_group = platform::ProcessGroup::adopt(*m_process);
    platform::Stopwatch stopwatch;
    while (!QFileInfo::exists(socketPath())) {
        // Checked on each round, so an early exit is reported within about 50 ms and not after the
        // whole limit.
        if (!m_process->running())
            throw std::runtime_error("the app-server ended before it listened");
        if (stopwatch.elapsed() > limit)
            throw std::runtime_error("the app-server did not listen in time");
        co_await platform::sleepFor(50ms);
    }
}

QCoro::Task<> RunningAppServer::stop() {
    if (!m_process)
        co_return;
    m_process->terminate();
    const bool exited = co_await m_process->waitForExit(10s);
    if (!exited)
        m_process->kill();
    // Closed even after an orderly exit, since a group can hold processes other than the server
    // itself.
    if (m_group)
        m_group->close();
    // With both cleared, a second stop() returns at once and start() can be called again.
    m_group.reset();
    m_process.reset();
}

QCoro::Task<platform::json::object>
ControlSocketClient::call(std::string method, std::optional<platform::json::object> params) {
    // Naming ProcessCodexRpc skips the call() of the direct parent, SharedCodexRpc, and with it
    // that class's limits on methods.
    auto calling = ProcessCodexRpc::call(std::move(method), std::move(params));
    co_return co_await std::move(calling);
}

} // namespace testing_support
