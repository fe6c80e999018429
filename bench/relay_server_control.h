#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QWebSocket;

namespace bench_relay {

// The server's side of the relay's control socket for one server id, as a benchmark's stand-in
// for the desktop holds it: it opens the socket, hears which phone connections come and go, and
// names the socket each connection is served on. Lives on the loop; plain ws to the loopback
// relay only.
class RelayServerControl {
public:
    struct Handlers {
        // A phone connection announced by the relay (at its sync or later), once for each.
        std::function<void(const QString& connectionId)> connected;
        // A phone connection the relay says is gone.
        std::function<void(const QString& connectionId)> disconnected;
    };

    RelayServerControl(QUrl relay, QString serverId, Handlers handlers);
    ~RelayServerControl();
    RelayServerControl(const RelayServerControl&) = delete;
    RelayServerControl& operator=(const RelayServerControl&) = delete;

    // Opens the control socket and completes on the relay's first sync; throws when none comes
    // within `timeout`.
    QCoro::Task<void> start(std::chrono::milliseconds timeout);
    // The socket of the phone connection `connectionId`.
    QUrl connectionUrl(const QString& connectionId) const;
    const QString& serverId() const { return m_serverId; }

private:
    QUrl socketUrl(const QString* connectionId) const;
    void onControl(const QString& text);

    QUrl m_relay;
    QString m_serverId;
    Handlers m_handlers;
    std::unique_ptr<QWebSocket> m_control;
    platform::Completion<void> m_synced;
};

} // namespace bench_relay
