#pragma once

#include "bench/relay_server_control.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>

#include <chrono>
#include <map>
#include <memory>

class QWebSocket;

namespace phone_link {

// Stands where the desktop stands on the relay, with neither crypto nor a service: a control
// socket for one server id, one socket per announced phone connection, `e2ee_ready` for a
// phone's plain `e2ee_hello`, and every other frame sent back as it came. A phone that takes
// its own request back as the answer then measures the relay, the phones and the transport
// alone. Lives on the loop; plain ws to the loopback relay only.
class EchoPeer {
public:
    EchoPeer(QUrl relay, QString serverId);
    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // Opens the control socket and completes on the relay's first sync; throws when none comes
    // within `timeout`.
    QCoro::Task<void> start(std::chrono::milliseconds timeout);

    const QString& serverId() const { return m_control.serverId(); }
    // Frames sent back since the start.
    std::uint64_t echoed() const { return m_echoed; }

private:
    void open(const QString& connectionId);
    void drop(const QString& connectionId);

    std::map<QString, std::unique_ptr<QWebSocket>> m_connections;
    std::uint64_t m_echoed = 0;
    // Last: its handlers reach the connections.
    bench_relay::RelayServerControl m_control;
};

} // namespace phone_link
