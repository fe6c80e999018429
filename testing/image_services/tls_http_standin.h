#pragma once

#include "testing/http_faults/failing_http_server.h"
#include "testing/http_headers/received_headers.h"

#include <QByteArray>
#include <QSslConfiguration>

#include <functional>
#include <memory>
#include <vector>

class QTcpServer;

namespace testing_images {

// One request as a stand-in received it.
struct StandInRequest {
    QByteArray method;
    // The path and query as sent.
    QByteArray target;
    testing_http::ReceivedHeaders headers;
    QByteArray body;

    // The first header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const {
        return testing_http::headerValue(headers, name);
    }
};

// A loopback HTTPS server on 127.0.0.1 at a free port that reads each request whole (head, then
// a body of its Content-Length) and writes back the raw bytes its handler gives, then closes
// (unless told to keep connections open: then it waits for the next request on it).
class TlsHttpStandIn {
public:
    using Handler = std::function<QByteArray(const StandInRequest&)>;

    TlsHttpStandIn(const QSslConfiguration& serverTls, Handler handler);
    ~TlsHttpStandIn();
    TlsHttpStandIn(const TlsHttpStandIn&) = delete;
    TlsHttpStandIn& operator=(const TlsHttpStandIn&) = delete;

    // The failing server's port while a failure is set.
    quint16 port() const { return m_failing ? m_failing->port() : m_port; }
    const std::vector<StandInRequest>& requests() const { return m_requests; }
    void keepConnectionsOpen(bool keep) { m_keepOpen = keep; }

    // From now on the stand-in fails in that way (its port changes to the failing server's),
    // cutting, slowing or holding what the handler answers; requests are counted by the failing
    // server, not recorded here.
    void fail(testing_http::FailureMode mode);
    // Answers as before the failure; the failing server's connections are dropped.
    void recover() { m_failing.reset(); }
    testing_http::FailingHttpServer* failing() const { return m_failing.get(); }

private:
    void accept();

    QSslConfiguration m_tls;
    Handler m_handler;
    std::unique_ptr<QTcpServer> m_server;
    quint16 m_port = 0;
    std::vector<StandInRequest> m_requests;
    bool m_keepOpen = false;
    std::unique_ptr<testing_http::FailingHttpServer> m_failing;
};

// A whole answer: status line, Content-Length and `body`.
QByteArray httpAnswer(int status, const QByteArray& body,
                      const QByteArray& contentType = "application/octet-stream");

// A redirect with that status to `location`, without a body.
QByteArray httpRedirect(int status, const QByteArray& location);

} // namespace testing_images
