/*
 * Answers HTTPS requests on a loopback port with scripted replies and keeps a record of what
 * arrived. One handler stores each request, takes the front of the queue or else the default
 * answer, and passes it to answer(), which writes it or holds the connection. The static makers of
 * PushApiAnswer build such replies. fail() adds a second server, and from then on port() and
 * endpoints() lead there; wireAnswer() renders the default answer as raw bytes for it.
 */
#include "testing/push_api/push_api_standin.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSslCertificate>
#include <QSslKey>

#include <stdexcept>

namespace testing_push_api {

// The body is joined as plain text without JSON escaping, so both values must be free of quotes
// and backslashes. The word "ready" with the enrollment "abc" gives
// {"status":"ready","enrollment":"abc"}.
PushApiAnswer PushApiAnswer::status(const std::string& word,
                                    const std::optional<std::string>& enrollment) {
    PushApiAnswer answer;
    std::string body = R"({"status":")" + word + '"';
    if (enrollment)
        body += R"(,"enrollment":")" + *enrollment + '"';
    answer.body = QByteArray::fromStdString(body + '}');
    return answer;
}

PushApiAnswer PushApiAnswer::code(int statusCode) {
    PushApiAnswer answer;
    answer.statusCode = statusCode;
    // The body says "ready" whatever the status code, so a client that looks only at the body
    // takes the refusal for a success.
    answer.body = R"({"status":"ready","error":"refused"})";
    return answer;
}

PushApiAnswer PushApiAnswer::raw(QByteArray body) {
    PushApiAnswer answer;
    answer.body = std::move(body);
    return answer;
}

PushApiAnswer PushApiAnswer::nothing() {
    PushApiAnswer answer;
    answer.silent = true;
    return answer;
}

PushApiStandIn::PushApiStandIn(const QSslConfiguration& serverTls)
    : m_tls(serverTls)
    , m_server(std::make_unique<QHttpServer>()) {
    m_server->sslSetup(serverTls);
    // No routes: every request reaches this one handler, whatever its path.
    m_server->setMissingHandler(
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            PushApiRequest seen;
            switch (request.method()) {
            case QHttpServerRequest::Method::Post:
                seen.method = "POST";
                break;
            case QHttpServerRequest::Method::Get:
                seen.method = "GET";
                break;
            default:
                seen.method = "OTHER";
                break;
            }
            seen.path = request.url().path();
            seen.headers = request.headers();
            seen.body = request.body();
            // Recorded before the answer is chosen, so a request that gets a silent answer shows
            // up in requests() too.
            m_requests.push_back(std::move(seen));
            // The default is copied and stays for later requests, while a queued answer is used
            // up. With one answer queued, the first request gets it and the second gets the
            // default.
            PushApiAnswer next = m_default;
            if (!m_queued.empty()) {
                next = std::move(m_queued.front());
                m_queued.pop_front();
            }
            answer(std::move(next), std::move(responder));
        });
    // Port 0 lets the system pick a free port; listen() returns the one chosen, or 0 on failure.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    if (m_port == 0)
        throw std::runtime_error("the push API stand-in cannot listen");
}

PushApiStandIn::~PushApiStandIn() = default;

marquell::ServiceEndpoints PushApiStandIn::endpoints() const {
    return marquell::ServiceEndpoints::secure({.host = "127.0.0.1"}, port());
}

void PushApiStandIn::fail(testing_http::FailureMode mode) {
    // The lambda reads m_default when it is called, so setDefaultAnswer() still has an effect
    // after fail(). Queued answers are left untouched in this mode.
    m_failing = std::make_unique<testing_http::FailingHttpServer>(
        m_tls, std::move(mode),
        [this](const testing_http::FailingRequest&) { return wireAnswer(m_default); });
}

QByteArray wireAnswer(const PushApiAnswer& answer) {
    QByteArray wire = "HTTP/1.1 " + QByteArray::number(answer.statusCode) + " Stand-in\r\n";
    for (const auto& [key, value] : answer.headers)
        wire += key + ": " + value + "\r\n";
    // The length counts bytes of the body alone: 18 for {"status":"ready"}.
    wire += "content-length: " + QByteArray::number(answer.body.size()) +
            "\r\nconnection: close\r\n\r\n";
    return wire + answer.body;
}

void PushApiStandIn::answer(PushApiAnswer answer, QHttpServerResponder&& responder) {
    if (answer.silent) {
        // Holding the responder keeps the connection open without a word.
        m_held.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
        return;
    }
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(answer.statusCode));
    for (const auto& [key, value] : answer.headers)
        responder.writeHeader(key, value);
    responder.writeHeader("content-length", QByteArray::number(answer.body.size()));
    responder.writeBody(answer.body);
}

} // namespace testing_push_api
