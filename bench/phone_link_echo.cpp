#include "bench/phone_link_echo.h"

#include "platform/async/timing.h"
#include "platform/json.h"
#include "platform/text.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <stdexcept>

namespace phone_link {

namespace {

QCoro::Task<void> awaitFuture(platform::Future<void> future) {
    co_await future;
}

} // namespace

EchoPeer::EchoPeer(QUrl relay, QString serverId)
    : m_relay(std::move(relay))
    , m_serverId(std::move(serverId)) {}

EchoPeer::~EchoPeer() {
    // Sockets report their end into this object: silence them before they go.
    for (auto& [id, socket] : m_connections) {
        QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
        socket->abort();
    }
    if (m_control) {
        QObject::disconnect(m_control.get(), nullptr, nullptr, nullptr);
        m_control->abort();
    }
}

QCoro::Task<void> EchoPeer::start(std::chrono::milliseconds timeout) {
    m_control = std::make_unique<QWebSocket>();
    QObject::connect(m_control.get(), &QWebSocket::textMessageReceived, m_control.get(),
                     [this](const QString& text) { onControl(text); });
    m_control->open(socketUrl(nullptr));
    auto synced = awaitFuture(m_synced.future());
    auto late = [] { return std::runtime_error("the echo peer got no sync from the relay"); };
    co_await platform::withTimeout(std::move(synced), timeout, late);
}

QUrl EchoPeer::socketUrl(const QString* connectionId) const {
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

void EchoPeer::onControl(const QString& text) {
    platform::json::object message;
    try {
        message = platform::parseJsonObject(platform::toUtf8(text));
    } catch (const std::exception&) {
        return;
    }
    const auto* type = platform::jsonString(message, "type");
    if (!type)
        return;
    auto idText = [](const platform::json::value& id) {
        return id.is_string()
                   ? QString::fromUtf8(id.get_string().data(), qsizetype(id.get_string().size()))
                   : QString();
    };
    if (*type == "sync") {
        if (const auto* ids = platform::jsonArray(message, "connectionIds"))
            for (const auto& id : *ids)
                open(idText(id));
        m_synced.complete();
    } else if (*type == "connected") {
        if (const auto* id = message.if_contains("connectionId"))
            open(idText(*id));
    } else if (*type == "disconnected") {
        if (const auto* id = message.if_contains("connectionId")) {
            auto found = m_connections.find(idText(*id));
            if (found != m_connections.end()) {
                QWebSocket* socket = found->second.release();
                m_connections.erase(found);
                QObject::disconnect(socket, nullptr, nullptr, nullptr);
                socket->abort();
                socket->deleteLater();
            }
        }
    }
}

void EchoPeer::open(const QString& connectionId) {
    if (connectionId.isEmpty() || m_connections.contains(connectionId))
        return;
    auto& socket = m_connections[connectionId];
    socket = std::make_unique<QWebSocket>();
    QWebSocket* raw = socket.get();
    // The phone's handshake is the only frame that gets another answer than itself.
    QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [this, raw](const QString& text) {
        if (text.startsWith(u'{') && text.contains(u"\"e2ee_hello\""))
            raw->sendTextMessage(QStringLiteral("{\"type\":\"e2ee_ready\"}"));
        else
            raw->sendTextMessage(text);
        ++m_echoed;
    });
    QObject::connect(raw, &QWebSocket::binaryMessageReceived, raw,
                     [this, raw](const QByteArray& bytes) {
                         raw->sendBinaryMessage(bytes);
                         ++m_echoed;
                     });
    raw->open(socketUrl(&connectionId));
}

} // namespace phone_link
