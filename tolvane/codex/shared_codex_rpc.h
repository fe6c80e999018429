#pragma once

#include "platform/async/completion.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::codex {

// A read-only link to an app-server that already runs on the desktop, reached through its control
// socket: runs `codex app-server proxy --sock <path>` and speaks WebSocket over the proxy's
// standard streams. Only the Codex app's own executables (and the configured one) are tried.
// Everything else is the process client's: start, recovery, close and the streams. Every wait (a
// response, a flush, the upgrade answer, the handshake) is bounded by the options' time-out, 3
// seconds unless a test asks for less. Faults of the proxy's traffic drop the connection; pending
// calls then fail with codex_disconnected.
class SharedCodexRpc : public ProcessCodexRpc {
public:
    // One frame's payload, one assembled message and one request at most.
    static constexpr qsizetype maxPayloadBytes = 33'554'432;
    // A frame of the largest payload with the longest header.
    static constexpr qsizetype maxWireBytes = maxPayloadBytes + 14;
    // The upgrade answer's status line and headers, with the empty line that ends them.
    static constexpr qsizetype maxUpgradeAnswerBytes = 8'192;

    // The process client's defaults with the shared client's 3-second time-out.
    static ProcessCodexRpcOptions defaultOptions();

    // Throws std::invalid_argument "Control socket path must be absolute" unless the path begins
    // with "/" or a drive letter, a colon and a separator. The options' arguments are replaced by
    // the proxy's command line.
    explicit SharedCodexRpc(QString controlSocketPath,
                            ProcessCodexRpcOptions options = defaultOptions());
    ~SharedCodexRpc() override;

    // "initialize", "project/list", "thread/loaded/list", "thread/read", "thread/turns/list",
    // "thread/items/list" and "account/rateLimits/read".
    static bool isAllowedMethod(std::string_view method);

    // Any other method fails at once with codex_method_not_allowed (rejected), starting nothing.
    QCoro::Task<platform::json::object>
    call(std::string method, std::optional<platform::json::object> params = std::nullopt) override;

    // "shared-<identity>-<generation>": the identity is fixed for this object's life, the
    // generation counts completed handshakes, so every connection has its own source id.
    std::string sourceId() const;
    std::uint64_t generation() const { return m_generation; }
    const QString& controlSocketPath() const { return m_controlSocketPath; }
    bool isClosed() const { return closed(); }

protected:
    bool desktopOnlyDiscovery() const override { return true; }
    void consumeTransport(const QByteArray& chunk) override;
    // The upgrade, then `initialize` and `initialized` as frames. Fails with codex_disconnected
    // when the connection is lost or the answer refused, codex_rpc_timeout when no answer comes.
    QCoro::Task<> initializeTransport() override;
    QCoro::Task<> write(platform::json::object message) override;
    void disconnect(bool recover = true) override;

    // One masked final frame. Fails with codex_disconnected before the upgrade and without a
    // process, codex_request_too_large (rejected) for a payload over the cap.
    QCoro::Task<> writeFrame(QByteArray payload, int opcode = 1);

private:
    // Whether the upgrade answer was accepted; false while it is incomplete or after a fault.
    bool readUpgradeAnswer();
    void readFrames();
    // Handles one whole frame; false when it ended the connection.
    bool frame(int opcode, bool final, QByteArray payload);
    bool message(const QByteArray& payload);
    void fault(const char* what);
    void resetWebSocket();

    QString m_controlSocketPath;
    std::uint32_t m_identity;
    QByteArray m_wire;
    QByteArray m_message;
    platform::Completion<void> m_upgradeWait;
    std::string m_expectedAccept;
    bool m_upgraded = false;
    bool m_fragmented = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The control socket of the app-server that runs for the Codex home `codexHome`:
// app-server-control/app-server-control.sock in it.
QString controlSocketPathIn(const QString& codexHome);

} // namespace tolvane::codex
