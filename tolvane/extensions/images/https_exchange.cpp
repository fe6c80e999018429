/*
 * Runs one HTTPS request on a socket of its own, driven by the socket's signals. Once the
 * connection is encrypted the request is written, and arriving bytes go to an HttpsAnswerReader
 * until it reports a complete answer. Signals and timers can compete to end the exchange, so each
 * way out checks m_done and the first one wins. httpsExchange waits for that result and then
 * destroys the Exchange.
 */
#include "tolvane/extensions/images/https_exchange.h"

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "tolvane/extensions/images/https_answer.h"

#include <QNetworkProxy>
#include <QSslSocket>

#include <memory>

namespace tolvane::extensions::images {

namespace {

// One exchange on its own socket; ends by completing `done` once.
class Exchange {
public:
    // Both timers run from construction, and only the connect timer stops when encryption is up.
    // With the defaults, a connection ready after 10 seconds leaves 5 for sending and the whole
    // answer.
    explicit Exchange(HttpsRequest request)
        : m_request(std::move(request))
        , m_connectTimer(m_request.connectTimeout, [this] { fail("connect timed out"); })
        , m_timer(m_request.timeout, [this] { fail("timed out"); })
        , m_answer({.maxBody = m_request.maxBody,
                    .headRequest = m_request.method == "HEAD",
                    .wantsBody = m_request.wantsBody}) {
        m_socket = std::make_unique<QSslSocket>();
        m_socket->setProxy(QNetworkProxy::NoProxy);
        QSslConfiguration tls = m_request.tls.value_or(QSslConfiguration::defaultConfiguration());
        // Set after the caller's configuration is copied, so a laxer verify mode in it is
        // overridden.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::SecureProtocols);
        m_socket->setSslConfiguration(tls);
        QSslSocket* socket = m_socket.get();
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { send(); });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { read(); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this] { ended(); });
        QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                         [this](QAbstractSocket::SocketError error) {
                             // A close by the server can be the regular end of a body without a
                             // length, so the reader decides whether the answer is complete. The
                             // disconnected signal may follow; ended then returns at once.
                             if (error == QAbstractSocket::RemoteHostClosedError)
                                 ended();
                             else
                                 fail(m_socket->errorString().toStdString());
                         });
        QObject::connect(socket, &QSslSocket::sslErrors, socket,
                         [this](const QList<QSslError>&) { fail("certificate refused"); });
        // Dials connectTo but checks the certificate against peerName, which lets the address be
        // pinned without losing the name check.
        socket->connectToHostEncrypted(m_request.connectTo, m_request.port, m_request.peerName);
    }

    ~Exchange() { drop(); }

    platform::Future<HttpsResponse> outcome() const { return m_done.future(); }

private:
    void send() {
        m_connectTimer.cancel();
        QByteArray head = m_request.method + ' ' + m_request.target +
                          " HTTP/1.1\r\nHost: " + m_request.peerName.toUtf8();
        // The default port is left out of Host; port 8443 gives "Host: name:8443".
        if (m_request.port != 443)
            head += ':' + QByteArray::number(m_request.port);
        head += "\r\n";
        for (const auto& [name, value] : m_request.headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        m_socket->write(head);
        if (!m_request.body.isEmpty())
            m_socket->write(m_request.body);
    }

    void read() {
        if (m_done.isDone())
            return;
        try {
            if (m_answer.consume(m_socket->readAll()))
                finish();
        } catch (const HttpsExchangeError& error) {
            fail(error.what());
        }
    }

    void ended() {
        if (m_done.isDone())
            return;
        try {
            // Bytes may still be buffered when the connection ends, so they are read before the
            // answer is judged.
            m_answer.end(m_socket->readAll());
            finish();
        } catch (const HttpsExchangeError& error) {
            fail(error.what());
        }
    }

    void finish() {
        if (m_done.isDone())
            return;
        // Timers stop before the result is set, because completing may resume the waiter, which
        // destroys this object. Nothing here may touch members afterwards.
        stopTimers();
        m_done.complete(m_answer.take());
    }

    void fail(const std::string& why) {
        if (m_done.isDone())
            return;
        stopTimers();
        m_done.fail(std::make_exception_ptr(HttpsExchangeError(why)));
    }

    void stopTimers() {
        m_connectTimer.cancel();
        m_timer.cancel();
    }

    void drop() {
        if (!m_socket)
            return;
        // Disconnected first, as abort can emit signals whose handlers would run on an object
        // being destroyed. deleteLater keeps the socket alive until the event loop runs, in case
        // this call came from one of its own signals.
        QObject::disconnect(m_socket.get(), nullptr, nullptr, nullptr);
        m_socket->abort();
        m_socket.release()->deleteLater();
    }

    HttpsRequest m_request;
    std::unique_ptr<QSslSocket> m_socket;
    platform::OneShotTimer m_connectTimer;
    platform::OneShotTimer m_timer;
    platform::Completion<HttpsResponse> m_done;
    HttpsAnswerReader m_answer;
};

} // namespace

QCoro::Task<HttpsResponse> httpsExchange(HttpsRequest request) {
    auto exchange = std::make_unique<Exchange>(std::move(request));
    const platform::Future<HttpsResponse> outcome = exchange->outcome();
    // Closes the socket on every way out, the failures included.
    struct Closer {
        std::unique_ptr<Exchange>& exchange;
        ~Closer() { exchange.reset(); }
    } closer{exchange};
    co_return co_await outcome;
}

} // namespace tolvane::extensions::images
