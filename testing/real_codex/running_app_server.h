#pragma once

#include "platform/process.h"
#include "testing/model_server/codex_home.h"
#include "tolvane/codex/shared_codex_rpc.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace testing_support {

// A real `codex app-server --listen unix://` in `home`, as the Codex app runs it on a desktop:
// it listens on app-server-control/app-server-control.sock under the home.
class RunningAppServer {
public:
    RunningAppServer(const QString& sourceDir, const CodexHome& home);
    ~RunningAppServer();
    RunningAppServer(const RunningAppServer&) = delete;
    RunningAppServer& operator=(const RunningAppServer&) = delete;

    // Done once the control socket exists; throws std::runtime_error when the server ends or
    // does not listen within `limit`.
    QCoro::Task<> start(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Ends the server and waits for its exit.
    QCoro::Task<> stop();

    QString socketPath() const;

private:
    QString m_sourceDir;
    const CodexHome& m_home;
    std::unique_ptr<platform::ChildProcess> m_process;
    std::unique_ptr<platform::ProcessGroup> m_group;
};

// A client of the control socket that may call every method, for tests that drive threads on
// the running app-server (the system's own shared client only reads).
class ControlSocketClient : public tolvane::codex::SharedCodexRpc {
public:
    using SharedCodexRpc::SharedCodexRpc;

    QCoro::Task<platform::json::object>
    call(std::string method, std::optional<platform::json::object> params = std::nullopt) override;
};

} // namespace testing_support
