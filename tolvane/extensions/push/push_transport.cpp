/*
 * Turns one push operation and its JSON body into an HTTPS POST and reduces whatever comes back to
 * a small {status, enrollment?} object. A call first checks the operation name, then builds the
 * request from the endpoint's URL and the options, waits for the exchange and hands the response
 * to readPushAnswer. Exchange errors and unusable responses become status words, so callers branch
 * on a status instead of catching them. The calls share no changing state.
 */
#include "tolvane/extensions/push/push_transport.h"

#include "platform/json.h"
#include "tolvane/extensions/images/https_exchange.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <optional>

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

// The length is compared first, so an empty or shortened text fails before its digits are read.
// Upper-case digits are refused: "ab" passes with length 2, "AB" does not.
bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

json::object readPushAnswer(const images::HttpsResponse& received, qint64 maxBytes) {
    // Tested before the range check below, which would otherwise turn 429 into "unavailable".
    if (received.status == 429)
        return statusAnswer("limited");
    if (received.status < 200 || received.status > 299 || received.overLimit ||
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
    // A missing or non-string status leaves the pointer null, and the && keeps it from being
    // dereferenced.
    const bool known = status && std::find(statuses.begin(), statuses.end(),
                                           std::string_view(*status)) != statuses.end();
    json::object out = statusAnswer(known ? std::string_view(*status) : "unavailable");
    if (const json::string* enrollment = platform::jsonString(answer, "enrollment");
        enrollment && isLowerHex(*enrollment, 64))
        out["enrollment"] = *enrollment;
    return out;
}

// The endpoints are copied out of `options` before it is moved; the class declares m_endpoints
// first, which fixes that order.
PushTransport::PushTransport(PushTransportOptions options)
    : m_endpoints(options.endpoints.value_or(marquell::ServiceEndpoints::current()))
    , m_options(std::move(options)) {}

QCoro::Task<json::object> PushTransport::call(std::string operation, json::object body) const {
    if (std::find(operations.begin(), operations.end(), operation) == operations.end())
        co_return statusAnswer("invalid");
    const QUrl url = m_endpoints.pushUrl(operation);
    // Kept in a local, so the coroutine reads no member after the wait.
    const qint64 maxBytes = m_options.maxAnswerBytes;
    images::HttpsRequest request;
    request.connectTo = url.host();
    request.port = static_cast<quint16>(url.port(443));
    request.peerName = url.host();
    request.method = "POST";
    request.target = url.path(QUrl::FullyEncoded).toUtf8();
    request.body = QByteArray::fromStdString(platform::dumpJson(body));
    // Content-Length is measured from request.body, so the body must be set before the headers.
    request.headers = {{"Content-Type", "application/json"},
                       {"Content-Length", QByteArray::number(request.body.size())},
                       {"Connection", "close"}};
    request.tls = m_options.tls;
    // The exchange's own head bound and this body bound hold what a service sends, however much.
    request.maxBody = maxBytes;
    request.connectTimeout = m_options.connectTimeout;
    request.timeout = m_options.exchangeTimeout;
    auto exchanging = images::httpsExchange(std::move(request));
    std::optional<images::HttpsResponse> received;
    try {
        received = co_await std::move(exchanging);
    } catch (const images::HttpsExchangeError&) {
        co_return statusAnswer("unavailable");
    }
    co_return readPushAnswer(*received, maxBytes);
}

PushTransportCall PushTransport::callable() const {
    // The lambda holds a copy of the transport and stays usable after this object is gone.
    return [transport = *this](std::string operation, json::object body) {
        return transport.call(std::move(operation), std::move(body));
    };
}

} // namespace tolvane::extensions::push
