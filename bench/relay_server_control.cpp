/*
 * Holds the server's control socket to the relay and turns its JSON messages into calls of the
 * connected and disconnected handlers. start() opens the socket and waits until onControl() has
 * seen a sync; connectionUrl() gives the address for a separate socket serving one connection.
 */
#include "bench/relay_server_control.h"

#include "platform/async/timing.h"
#include "platform/json.h"
#include "platform/text.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <stdexcept>

namespace bench_relay {

namespace {

QCoro::Task<void> awaitFuture(platform::Future<void> future) {
    co_await future;
}

// An id that is not a string becomes an empty QString, which is still passed to the handler.
QString idText(const platform::json::value& id) {
    return id.is_string() ? platform::toQString(id.get_string()) : QString();
}

} // namespace

RelayServerControl::RelayServerControl(QUrl relay, QString serverId, Handlers handlers)
    : m_relay(std::move(relay))
    , m_serverId(std::move(serverId))
    , m_handlers(std::move(handlers)) {}

RelayServerControl::~RelayServerControl() {
    if (m_control) {
        // The message handler holds `this`, so it is cut before the socket is aborted and
        // destroyed.
        QObject::disconnect(m_control.get(), nullptr, nullptr, nullptr);
        m_control->abort();
    }
}

QCoro::Task<void> RelayServerControl::start(std::chrono::milliseconds timeout) {
    m_control = std::make_unique<QWebSocket>();
    QObject::connect(m_control.get(), &QWebSocket::textMessageReceived, m_control.get(),
                     [this](const QString& text) { onControl(text); });
    m_control->open(socketUrl(nullptr));
    auto synced = awaitFuture(m_synced.future());
    auto late = [] { return std::runtime_error("no sync from the relay"); };
    // The deadline covers connecting as well as the wait for the sync.
    co_await platform::withTimeout(std::move(synced), timeout, late);
}

QUrl RelayServerControl::connectionUrl(const QString& connectionId) const {
    return socketUrl(&connectionId);
}

// Path and query of the relay's URL are replaced. Server "abc" with connection "c1" gives
// /ws?serverId=abc&role=server&v=2&connectionId=c1; a null pointer leaves out the last item, which
// makes it the control socket's address.
QUrl RelayServerControl::socketUrl(const QString* connectionId) const {
    QUrl url = m_relay;
    url.setPath(QStringLiteral("/ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("serverId"), m_serverId);
    query.addQueryItem(QStringLiteral("role"), QStringLiteral("server"));
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("2"));
    if (connectionId)
        query.addQueryItem(QStringLiteral("connectionId"), *connectionId);
    url.setQuery(query);
    return url;
}

void RelayServerControl::onControl(const QString& text) {
    platform::json::object message;
    try {
        message = platform::parseJsonObject(platform::toUtf8(text));
    } catch (const std::exception&) {
        return;
    }
    const auto* type = platform::jsonString(message, "type");
    if (!type)
        return;
    const auto* id = message.if_contains("connectionId");
    if (*type == "sync") {
        // The ids are reported before m_synced completes, so the connections of the first sync are
        // known when start() returns. A later sync reports its ids again, so `connected` must cope
        // with repeats.
        if (const auto* ids = platform::jsonArray(message, "connectionIds"))
            for (const auto& each : *ids)
                m_handlers.connected(idText(each));
        m_synced.complete();
    } else if (*type == "connected" && id) {
        m_handlers.connected(idText(*id));
    } else if (*type == "disconnected" && id && m_handlers.disconnected) {
        m_handlers.disconnected(idText(*id));
    }
}

} // namespace bench_relay
