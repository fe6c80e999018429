#pragma once

#include "marquell/service_endpoints.h"
#include "tolvane/extensions/images/https_exchange.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::extensions::push {

// Calls the push API: (operation, body) → answer {status, enrollment?}. Never fails.
using PushTransportCall =
    std::function<QCoro::Task<boost::json::object>(std::string, boost::json::object)>;

struct PushTransportOptions {
    // Where the push API lives; production when none.
    std::optional<marquell::ServiceEndpoints> endpoints;
    // The TLS configuration of the calls; none uses the system's. A test CA is trusted by adding
    // it here: certificate and host-name checks are never turned off.
    std::optional<QSslConfiguration> tls;
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(12);
    std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(12);
    qint64 maxAnswerBytes = 4096;
};

// The answer {status, enrollment?} that a push API's web answer gives, as PushTransport::call
// describes it.
boost::json::object readPushAnswer(const images::HttpsResponse& received, qint64 maxBytes);

// HTTPS POSTs to origin + "/push/v1/" + operation, one web client per call, closed forcibly
// afterwards. Redirects are not followed. The answer's status is one of "invalid", "disabled",
// "ready", "pending", "limited", "unregistered", "sent", "unavailable": 429 gives "limited",
// whatever its body; another status outside 2xx, a body above `maxAnswerBytes`, a body that is
// not a JSON object, an unknown status word, an answer cut short of its length, a head past
// 64 KiB, a connection or TLS failure and either time-out give "unavailable".
// An unknown operation gives "invalid" without a request. `enrollment` is copied only when it is
// 64 lower-case hexadecimal digits.
class PushTransport {
public:
    explicit PushTransport(PushTransportOptions options = {});

    QCoro::Task<boost::json::object> call(std::string operation, boost::json::object body) const;

    // This transport as the callable PushNotifications holds.
    PushTransportCall callable() const;

private:
    marquell::ServiceEndpoints m_endpoints;
    PushTransportOptions m_options;
};

} // namespace tolvane::extensions::push
