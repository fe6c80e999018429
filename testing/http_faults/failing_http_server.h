#pragma once

#include "testing/http_headers/received_headers.h"

#include <QByteArray>
#include <QSslConfiguration>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTcpServer;
class QSslSocket;

namespace testing_http {

// The ways a loopback HTTPS service fails.
enum class Failure {
    // Nothing listens at the port: connections are refused.
    refuse,
    // The first `bytes` of the answer, then a TCP reset.
    resetAfter,
    // The request is read whole and nothing is ever answered.
    stallBeforeStatus,
    // The answer's head and half of its body, then nothing more.
    stallMidBody,
    // The answer one byte per `interval`.
    drip,
    // The answer's status line, then header lines that never end (as long as the client reads).
    headersWithoutEnd,
    // TLS with a certificate for another name (from the same CA), then the whole answer.
    wrongName,
    // No failure: "100 Continue" and "103 Early Hints" before the whole answer, which a client
    // reads through to the final one.
    interimAnswersFirst,
};

struct FailureMode {
    Failure failure = Failure::refuse;
    qint64 bytes = 0;
    std::chrono::milliseconds interval{1000};
    QSslConfiguration otherName;

    static FailureMode refuse();
    static FailureMode resetAfter(qint64 bytes);
    static FailureMode stallBeforeStatus();
    static FailureMode stallMidBody();
    static FailureMode drip(std::chrono::milliseconds interval = std::chrono::seconds(1));
    static FailureMode headersWithoutEnd();
    static FailureMode wrongName(QSslConfiguration otherName);
    static FailureMode interimAnswersFirst();

    // "refuse", "reset after 10 bytes", ...: for test traces.
    std::string name() const;
};

// A request as the failing server read it.
struct FailingRequest {
    QByteArray method;
    // The path and query as sent.
    QByteArray target;
    ReceivedHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
};

// A loopback HTTPS server on 127.0.0.1 that fails in its one way on every connection. `answer`
// gives the whole answer (head and body) the service would send for a request; the failure cuts,
// slows or holds it. Connections are held until the client lets them go or `dropAll` ends them.
class FailingHttpServer {
public:
    using Answer = std::function<QByteArray(const FailingRequest&)>;

    // Headers without end stop after this many bytes (and the connection is held): a client
    // that took them all buffered far past any bound of a head.
    static constexpr qint64 maxEndlessHeaderBytes = 64 * 1024 * 1024;

    FailingHttpServer(const QSslConfiguration& serverTls, FailureMode mode, Answer answer);
    ~FailingHttpServer();
    FailingHttpServer(const FailingHttpServer&) = delete;
    FailingHttpServer& operator=(const FailingHttpServer&) = delete;

    quint16 port() const { return m_port; }
    const FailureMode& mode() const { return m_mode; }

    // Connections accepted, requests read whole, bytes of answers written (all connections).
    int connections() const { return m_connections; }
    int requests() const { return m_requests; }
    qint64 bytesSent() const { return m_bytesSent; }
    // Connections that ended from the client's side (closed or reset by it).
    int endedByClient() const { return m_endedByClient; }
    // Connections still open.
    int openConnections() const;

    // Aborts every open connection, as a service that went away.
    void dropAll();

private:
    struct Connection;
    void accept(qintptr descriptor);
    void read(Connection& connection);
    void begin(Connection& connection, const FailingRequest& request);
    void fillHeaders(Connection& connection);
    void resetWhenFlushed(Connection& connection);
    void forget(QSslSocket* socket, bool byClient);

    FailureMode m_mode;
    QSslConfiguration m_tls;
    Answer m_answer;
    std::unique_ptr<QTcpServer> m_server;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<Connection>> m_open;
    int m_connections = 0;
    int m_requests = 0;
    qint64 m_bytesSent = 0;
    int m_endedByClient = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace testing_http
