#pragma once

#include "bench/relay_server_control.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace workspace_reads {

// The floor of a workspace read: stands where the desktop stands on the relay and does only the
// wire's own work. For a phone's `e2ee_hello` it makes the box and answers `e2ee_ready`; for each
// sealed `file_explorer_request` it opens the frame, reads the file whole, writes the answer's
// JSON with the file's base64 into one buffer sized for it, seals it and sends it as one binary
// frame. No checks, no service, no queue: what is left of a read when everything the desktop adds
// is taken away. Lives on the loop; plain ws to the loopback relay only.
class FloorReader {
public:
    FloorReader(QUrl relay, QString serverId);
    ~FloorReader();
    FloorReader(const FloorReader&) = delete;
    FloorReader& operator=(const FloorReader&) = delete;

    // Opens the control socket and completes on the relay's first sync; throws when none comes
    // within `timeout`.
    QCoro::Task<void> start(std::chrono::milliseconds timeout);

    const QString& serverId() const { return m_control.serverId(); }
    // The 32-byte public key a phone seals to.
    const std::string& publicKey() const { return m_publicKey; }
    std::uint64_t served() const { return m_served; }

private:
    struct Connection;

    void open(const QString& connectionId);
    QCoro::Task<void> connect(Connection* connection, QUrl url);
    void handshake(Connection& connection, const QString& text);
    void answer(Connection& connection, const QByteArray& frame);

    std::string m_publicKey;
    std::string m_secretKey;
    std::map<QString, std::unique_ptr<Connection>> m_connections;
    std::uint64_t m_served = 0;
    // Last: its handlers reach the connections.
    bench_relay::RelayServerControl m_control;
};

} // namespace workspace_reads
