#include "tolvane/extensions/push/push_transport.h"

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "platform/json.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <array>
#include <memory>

namespace tolvane::extensions::push {
namespace json = boost::json;
namespace {

constexpr std::array<std::string_view, 3> operations = {"configure", "revoke", "send"};
constexpr std::array<std::string_view, 8> statuses = {
    "invalid", "disabled", "ready", "pending", "limited", "unregistered", "sent", "unavailable"};

json::object statusAnswer(std::string_view status) {
    json::object answer;
    answer["status"] = status;
    return answer;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// One POST with its own web client. Connections are tied to the client, so deleting it closes
// the exchange's connection at once, whatever state it is in.
class Exchange {
public:
    Exchange(const QUrl& url, const QByteArray& body, const PushTransportOptions& options)
        : m_manager(std::make_unique<QNetworkAccessManager>())
        , m_maxBytes(options.maxAnswerBytes)
        , m_connectTimer(options.connectTimeout, [this] { stop(); })
        , m_exchangeTimer(options.exchangeTimeout, [this] { stop(); }) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        QSslConfiguration tls = options.tls.value_or(QSslConfiguration::defaultConfiguration());
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        request.setSslConfiguration(tls);
        m_reply = m_manager->post(request, body);
        QObject::connect(m_reply, &QNetworkReply::encrypted, m_manager.get(),
                         [this] { m_connectTimer.cancel(); });
        QObject::connect(m_reply, &QNetworkReply::requestSent, m_manager.get(),
                         [this] { m_connectTimer.cancel(); });
        QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_manager.get(), [this] {
            const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > m_maxBytes)
                overBound();
        });
        QObject::connect(m_reply, &QNetworkReply::readyRead, m_manager.get(), [this] { read(); });
        QObject::connect(m_reply, &QNetworkReply::finished, m_manager.get(), [this] { finish(); });
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    ~Exchange() {
        QObject::disconnect(m_reply, nullptr, nullptr, nullptr);
        m_reply->abort();
        delete m_reply;
        m_manager->clearConnectionCache();
    }

    platform::Future<PushReceived> outcome() const { return m_done.future(); }

private:
    // Reads no further than one byte past the bound, which is enough to know it was passed.
    void read() {
        if (m_done.isDone())
            return;
        const qint64 room = m_maxBytes + 1 - m_body.size();
        m_body += m_reply->read(room);
        if (m_body.size() > m_maxBytes)
            overBound();
    }

    // The status arrived with the head, before any body: it still tells a limit from a failure.
    void overBound() {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isNull())
            return stop();
        m_connectTimer.cancel();
        m_exchangeTimer.cancel();
        m_done.complete(PushReceived{
            .completed = true, .statusCode = status.toInt(), .body = {}, .overBound = true});
    }

    void finish() {
        if (m_done.isDone())
            return;
        if (m_reply->error() != QNetworkReply::NoError &&
            m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
            stop();
            return;
        }
        read();
        if (m_done.isDone())
            return;
        m_done.complete(PushReceived{
            .completed = true,
            .statusCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            .body = m_body,
        });
    }

    void stop() {
        m_connectTimer.cancel();
        m_exchangeTimer.cancel();
        m_done.complete(PushReceived{});
    }

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QNetworkReply* m_reply = nullptr;
    qint64 m_maxBytes;
    QByteArray m_body;
    platform::Completion<PushReceived> m_done;
    platform::OneShotTimer m_connectTimer;
    platform::OneShotTimer m_exchangeTimer;
};

} // namespace

json::object readPushAnswer(const PushReceived& received, qint64 maxBytes) {
    if (!received.completed)
        return statusAnswer("unavailable");
    if (received.statusCode == 429)
        return statusAnswer("limited");
    if (received.statusCode < 200 || received.statusCode > 299 || received.overBound ||
        received.body.size() > maxBytes)
        return statusAnswer("unavailable");
    json::object answer;
    try {
        answer = platform::parseJsonObject(
            std::string_view(received.body.constData(),
                             static_cast<std::size_t>(received.body.size())),
            {.maxBytes = static_cast<std::size_t>(maxBytes), .maxDepth = 32});
    } catch (const std::exception&) {
        return statusAnswer("unavailable");
    }
    const json::string* status = platform::jsonString(answer, "status");
    const bool known = status && std::find(statuses.begin(), statuses.end(),
                                           std::string_view(*status)) != statuses.end();
    json::object out = statusAnswer(known ? std::string_view(*status) : "unavailable");
    if (const json::string* enrollment = platform::jsonString(answer, "enrollment");
        enrollment && isLowerHex(*enrollment, 64))
        out["enrollment"] = *enrollment;
    return out;
}

PushTransport::PushTransport(PushTransportOptions options)
    : m_endpoints(options.endpoints.value_or(marquell::ServiceEndpoints::current()))
    , m_options(std::move(options)) {}

QCoro::Task<json::object> PushTransport::call(std::string operation, json::object body) const {
    if (std::find(operations.begin(), operations.end(), operation) == operations.end())
        co_return statusAnswer("invalid");
    // The exchange outlives this transport's caller if need be: everything it reads is copied.
    const qint64 maxBytes = m_options.maxAnswerBytes;
    auto exchange =
        std::make_shared<Exchange>(m_endpoints.pushUrl(operation),
                                   QByteArray::fromStdString(platform::dumpJson(body)), m_options);
    const platform::Future<PushReceived> outcome = exchange->outcome();
    const PushReceived received = co_await outcome;
    exchange.reset();
    co_return readPushAnswer(received, maxBytes);
}

PushTransportCall PushTransport::callable() const {
    return [transport = *this](std::string operation, json::object body) {
        return transport.call(std::move(operation), std::move(body));
    };
}

} // namespace tolvane::extensions::push
