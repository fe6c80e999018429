#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/process.h"
#include "tolvane/codex/codex_environment.h"
#include "tolvane/codex/codex_executable.h"
#include "tolvane/codex/codex_rpc.h"

#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace tolvane::codex {

struct CodexExecutableCandidate;

using namespace std::chrono_literals;

struct ProcessCodexRpcOptions {
    QStringList arguments = {QStringLiteral("app-server"), QStringLiteral("--stdio")};
    // The longest wait for one response and for one write to be flushed.
    platform::Milliseconds timeout = 30s;
    std::array<platform::Milliseconds, 3> reconnectDelays = {0ms, 500ms, 1000ms};
    // Candidates other than the bundled copy are skipped once the walk has run this long.
    platform::Milliseconds walkBudget = 15s;
    platform::Milliseconds probeLimit = 1500ms;
    platform::Milliseconds bundledProbeLimit = 45s;
    platform::Milliseconds handshakeLimit = 5s;
    platform::Milliseconds bundledHandshakeLimit = 15s;
    // One message in either direction, line feed included, and everything buffered.
    std::size_t maxMessageBytes = 33'554'432;
    // The environment discovery starts from; the process's own when none.
    std::optional<CodexEnvironment> environment;
};

// Runs `codex app-server --stdio` as a child process and speaks newline-delimited JSON-RPC to
// it. Nothing starts at construction: the first `call` or `start` walks the Codex candidates.
// An initialized connection that is lost recovers by itself with up to three attempts.
// The owner awaits `close` before destroying the client.
class ProcessCodexRpc : public CodexRpc {
public:
    explicit ProcessCodexRpc(std::optional<QString> workingDirectory,
                             ProcessCodexRpcOptions options = {});
    ~ProcessCodexRpc() override;
    ProcessCodexRpc(const ProcessCodexRpc&) = delete;
    ProcessCodexRpc& operator=(const ProcessCodexRpc&) = delete;

    platform::BroadcastStream<platform::json::object>& notifications() override;
    platform::BroadcastStream<CodexServerRequest>& requests() override;

    // Fails with codex_closed after close; waits for a running recovery and fails with its
    // failure; otherwise shares the one running walk.
    QCoro::Task<> start() override;
    QCoro::Task<platform::json::object>
    call(std::string method, std::optional<platform::json::object> params = std::nullopt) override;
    QCoro::Task<> respond(platform::json::value id, platform::json::object result) override;

    // Drops the connection and starts again, with up to three attempts; shared while it runs.
    // Fails with codex_reconnect_failed after the third failed attempt.
    QCoro::Task<> reconnect() override;
    QCoro::Task<> close() override;

    bool isInitialized() const { return m_initialized; }
    const ProcessCodexRpcOptions& options() const { return m_options; }
    // The current child's process id, or none while disconnected.
    std::optional<qint64> processId() const;
    // The candidates that the latest walk (or the one running) passed over, in the order met.
    // Each reason is also logged, once per client, in the category pelvaro.codex.discovery.
    const std::vector<CodexCandidateRefusal>& refusedCandidates() const { return m_refusals; }

protected:
    // Discovery keeps only the Codex app's own copies (the shared client).
    virtual bool desktopOnlyDiscovery() const { return false; }

    // Transport steps that a client over another transport replaces.
    virtual void consumeTransport(const QByteArray& chunk);
    virtual QCoro::Task<> initializeTransport();
    virtual QCoro::Task<> write(platform::json::object message);
    virtual void disconnect(bool recover = true);

    // Hands one decoded message to the streams or to its pending call.
    void receive(platform::json::object message);
    // Writes bytes already encoded after every earlier write; done once they are flushed. The
    // bytes are taken before the first suspension.
    QCoro::Task<> writeBytes(QByteArrayView bytes);
    QCoro::Task<platform::json::object> sendRequest(std::string method,
                                                    platform::json::object params);
    void emitConnectionNotification(const char* method, platform::json::object params = {});
    bool closed() const { return m_closed; }
    bool attached() const { return m_process != nullptr; }
    // Changes whenever a process is started or dropped.
    std::uint64_t connectionGeneration() const { return m_generation; }

private:
    // Shared so that the one caller can take the result without copying it.
    using CallResult = std::shared_ptr<platform::json::object>;
    struct PendingCall {
        platform::Completion<CallResult> completion;
    };
    // Fails the call, or drops the connection, when its request's write fails.
    QCoro::Task<> settleRequestWrite(std::int64_t id, std::uint64_t generation,
                                     platform::Future<CallResult> outcome, QCoro::Task<> writing);

    void consume(const QByteArray& chunk);
    // Fails the calls whose time is up and arms the timer for the next one.
    void expireCalls();
    QCoro::Task<> open();
    // Tries the candidates in turn; a failure leaves the link disconnected, in the link's codes.
    QCoro::Task<> walk(std::shared_ptr<bool> alive);
    QCoro::Task<> walkCandidates(std::shared_ptr<bool> alive);
    // Probes, starts and greets one candidate: whether it is now the link (false: its version is
    // not supported).
    QCoro::Task<bool> tryCandidate(CodexExecutableCandidate candidate, CodexEnvironment resolved,
                                   platform::Milliseconds remaining, std::shared_ptr<bool> alive);
    void refuse(CodexCandidateRefusal refusal);
    QCoro::Task<> spawn(QString path, CodexEnvironment environment);
    QCoro::Task<> runReconnect(std::shared_ptr<bool> alive);
    QCoro::Task<> runClose(std::shared_ptr<bool> alive);
    void didInitialize();
    void failPendingCalls();
    static QCoro::Task<> disposeProcess(platform::Future<void> previous,
                                        std::unique_ptr<platform::ChildProcess> process);

    ProcessCodexRpcOptions m_options;
    std::optional<QString> m_workingDirectory;
    platform::BroadcastStream<platform::json::object> m_notifications;
    platform::BroadcastStream<CodexServerRequest> m_requests;
    std::map<std::int64_t, PendingCall> m_pending;
    // Every call waits the same time, so deadlines come in request order: one timer serves them
    // all. Entries of calls answered meanwhile are skipped when their turn comes.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> m_deadlines;
    std::unique_ptr<platform::OneShotTimer> m_deadlineTimer;
    QByteArray m_receiveBuffer;
    qsizetype m_scannedUpTo = 0; // no line feed before this offset of the receive buffer
    std::unique_ptr<platform::ChildProcess> m_process;
    std::unique_ptr<platform::ProcessGroup> m_processGroup;
    // Names the connection that output, exit and write events belong to; a new value from the
    // seed whenever a process is started or dropped, so late events of another one are ignored.
    std::uint64_t m_generation = 0;
    std::uint64_t m_generationSeed = 0;
    platform::SharedOperation<void> m_startInFlight;
    platform::SharedOperation<void> m_reconnectInFlight;
    platform::Future<void> m_disposalChain = platform::completedFuture();
    std::optional<platform::Future<int>> m_exitCode;
    std::int64_t m_lastRequestId = 0;
    bool m_closed = false;
    platform::Completion<void> m_closeSignal;
    bool m_initialized = false;
    bool m_recoveryFailed = false;
    std::vector<CodexCandidateRefusal> m_refusals;
    QSet<QString> m_reportedRefusals;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::codex
