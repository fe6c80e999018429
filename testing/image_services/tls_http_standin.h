#pragma once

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

    quint16 port() const { return m_port; }
    const std::vector<StandInRequest>& requests() const { return m_requests; }
    void keepConnectionsOpen(bool keep) { m_keepOpen = keep; }

private:
    void accept();

    QSslConfiguration m_tls;
    Handler m_handler;
    std::unique_ptr<QTcpServer> m_server;
    quint16 m_port = 0;
    std::vector<StandInRequest> m_requests;
    bool m_keepOpen = false;
};

// A whole answer: status line, Content-Length and `body`.
QByteArray httpAnswer(int status, const QByteArray& body,
                      const QByteArray& contentType = "application/octet-stream");

// A redirect with that status to `location`, without a body.
QByteArray httpRedirect(int status, const QByteArray& location);

} // namespace testing_images
