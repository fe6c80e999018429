#pragma once

#include "marquell/service_endpoints.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/http_headers/received_headers.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHttpServer;
class QHttpServerResponder;

namespace testing_push_api {

// One request as the stand-in received it.
struct PushApiRequest {
    QByteArray method;
    QString path;
    testing_http::ReceivedHeaders headers;
    QByteArray body;

    // The first header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const {
        return testing_http::headerValue(headers, name);
    }
};

// How the stand-in answers one request.
struct PushApiAnswer {
    int statusCode = 200;
    QByteArray body = R"({"status":"ready"})";
    QList<QPair<QByteArray, QByteArray>> headers = {{"content-type", "application/json"}};
    // Keep the connection open and never answer.
    bool silent = false;

    // 200 with {"status": word} and, when given, "enrollment".
    static PushApiAnswer status(const std::string& word,
                                const std::optional<std::string>& enrollment = std::nullopt);
    // That status code with a small JSON body.
    static PushApiAnswer code(int statusCode);
    // 200 with exactly `body`.
    static PushApiAnswer raw(QByteArray body);
    // Nothing at all: the request is read and the connection held open.
    static PushApiAnswer nothing();
};

// A loopback HTTPS push API on 127.0.0.1 at a free port. It records every request (any path,
// any method) and answers each with the next queued answer, or with the default answer once the
// queue is empty ({"status":"ready"} unless changed).
class PushApiStandIn {
public:
    explicit PushApiStandIn(const QSslConfiguration& serverTls);
    ~PushApiStandIn();
    PushApiStandIn(const PushApiStandIn&) = delete;
    PushApiStandIn& operator=(const PushApiStandIn&) = delete;

    // The failing server's port while a failure is set.
    quint16 port() const { return m_failing ? m_failing->port() : m_port; }

    // The service endpoints whose origin is this stand-in: "https://127.0.0.1:port".
    marquell::ServiceEndpoints endpoints() const;

    // From now on the stand-in fails in that way (its port changes to the failing server's),
    // cutting, slowing or holding the default answer; requests are counted by the failing
    // server, not recorded here.
    void fail(testing_http::FailureMode mode);
    // Answers as before the failure; the failing server's connections are dropped.
    void recover() { m_failing.reset(); }
    testing_http::FailingHttpServer* failing() const { return m_failing.get(); }

    void setDefaultAnswer(PushApiAnswer answer) { m_default = std::move(answer); }
    void queue(PushApiAnswer answer) { m_queued.push_back(std::move(answer)); }

    const std::vector<PushApiRequest>& requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

private:
    void answer(PushApiAnswer answer, QHttpServerResponder&& responder);

    QSslConfiguration m_tls;
    std::unique_ptr<QHttpServer> m_server;
    quint16 m_port = 0;
    PushApiAnswer m_default;
    std::deque<PushApiAnswer> m_queued;
    std::vector<PushApiRequest> m_requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> m_held;
    std::unique_ptr<testing_http::FailingHttpServer> m_failing;
};

// The answer as the bytes on the wire: status line, headers, Content-Length, body.
QByteArray wireAnswer(const PushApiAnswer& answer);

} // namespace testing_push_api
