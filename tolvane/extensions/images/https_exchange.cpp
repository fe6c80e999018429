#include "tolvane/extensions/images/https_exchange.h"

#include "platform/async/completion.h"
#include "platform/async/timing.h"

#include <QNetworkProxy>
#include <QSslSocket>

#include <memory>

namespace tolvane::extensions::images {

namespace {

constexpr qsizetype maxHeadBytes = 65'536;

struct Head {
    int status = 0;
    std::optional<qint64> length;
    bool chunked = false;
};

std::optional<Head> parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const QList<QByteArray> statusLine = lines.front().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
        return std::nullopt;
    Head parsed;
    bool ok = false;
    parsed.status = statusLine[1].toInt(&ok);
    if (!ok || statusLine[1].size() != 3)
        return std::nullopt;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0)
                return std::nullopt;
            parsed.length = length;
        } else if (name == "transfer-encoding") {
            parsed.chunked = value.toLower().contains("chunked");
        }
    }
    return parsed;
}

// One exchange on its own socket; ends by completing `done` once.
class Exchange {
public:
    explicit Exchange(HttpsRequest request)
        : m_request(std::move(request))
        , m_connectTimer(m_request.connectTimeout, [this] { fail("connect timed out"); })
        , m_timer(m_request.timeout, [this] { fail("timed out"); }) {
        m_socket = std::make_unique<QSslSocket>();
        m_socket->setProxy(QNetworkProxy::NoProxy);
        QSslConfiguration tls = m_request.tls.value_or(QSslConfiguration::defaultConfiguration());
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::SecureProtocols);
        m_socket->setSslConfiguration(tls);
        QSslSocket* socket = m_socket.get();
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { send(); });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { read(); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this] { ended(); });
        QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                         [this](QAbstractSocket::SocketError error) {
                             if (error == QAbstractSocket::RemoteHostClosedError)
                                 ended();
                             else
                                 fail(m_socket->errorString().toStdString());
                         });
        QObject::connect(socket, &QSslSocket::sslErrors, socket,
                         [this](const QList<QSslError>&) { fail("certificate refused"); });
        socket->connectToHostEncrypted(m_request.connectTo, m_request.port, m_request.peerName);
    }

    ~Exchange() { drop(); }

    platform::Future<HttpsResponse> outcome() const { return m_done.future(); }

private:
    void send() {
        m_connectTimer.cancel();
        QByteArray head = m_request.method + ' ' + m_request.target +
                          " HTTP/1.1\r\nHost: " + m_request.peerName.toUtf8();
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
        m_buffer += m_socket->readAll();
        if (!m_head) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > maxHeadBytes)
                    fail("answer head too large");
                return;
            }
            m_head = parseHead(m_buffer.left(end));
            m_buffer.remove(0, end + 4);
            if (!m_head)
                return fail("not an HTTP answer");
            m_response.status = m_head->status;
            m_response.declaredLength = m_head->chunked ? std::nullopt : m_head->length;
            // These answers have no body whatever their head says: a server that keeps the
            // connection alive sends nothing more.
            if (m_head->status == 204 || m_head->status == 304 || m_request.method == "HEAD")
                return finish();
            if (m_request.wantsBody &&
                !m_request.wantsBody(m_head->status, m_response.declaredLength))
                return finish();
        }
        m_head->chunked ? readChunks() : readPlain();
    }

    void readPlain() {
        if (!m_head->length) {
            take(m_buffer);
            m_buffer.clear();
            return;
        }
        // Bytes past the declared length belong to no answer of ours.
        take(m_buffer.left(std::min<qint64>(m_buffer.size(), *m_head->length - m_received)));
        m_buffer.clear();
        if (m_received >= *m_head->length)
            finish();
    }

    void readChunks() {
        for (;;) {
            if (m_chunkLeft == 0) {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n");
                if (lineEnd < 0)
                    return;
                QByteArray size = m_buffer.left(lineEnd);
                if (const qsizetype extension = size.indexOf(';'); extension >= 0)
                    size.truncate(extension);
                bool ok = false;
                const qint64 chunk = size.trimmed().toLongLong(&ok, 16);
                if (!ok || chunk < 0)
                    return fail("malformed chunk");
                if (chunk == 0)
                    return finish();
                // A chunk that cannot fit is refused before its size takes part in any sum.
                if (chunk > m_request.maxBody - m_received) {
                    m_response.overLimit = true;
                    return finish();
                }
                m_buffer.remove(0, lineEnd + 2);
                // The chunk and its closing line break.
                m_chunkLeft = chunk + 2;
            }
            if (m_buffer.isEmpty())
                return;
            const qint64 taken = std::min<qint64>(m_chunkLeft, m_buffer.size());
            const qint64 data = std::max<qint64>(0, std::min(taken, m_chunkLeft - 2));
            take(m_buffer.left(data));
            if (m_done.isDone())
                return;
            m_buffer.remove(0, taken);
            m_chunkLeft -= taken;
            if (m_chunkLeft > 0)
                return;
        }
    }

    void take(const QByteArray& data) {
        m_received += data.size();
        if (m_received > m_request.maxBody) {
            m_response.overLimit = true;
            return finish();
        }
        m_response.body += data;
    }

    void ended() {
        if (m_done.isDone())
            return;
        m_buffer += m_socket->readAll();
        if (m_head && !m_head->chunked && !m_head->length) {
            readPlain();
            return finish();
        }
        if (m_head)
            read();
        if (!m_done.isDone())
            fail("connection closed early");
    }

    void finish() {
        if (m_done.isDone())
            return;
        stopTimers();
        m_done.complete(std::move(m_response));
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
        QObject::disconnect(m_socket.get(), nullptr, nullptr, nullptr);
        m_socket->abort();
        m_socket.release()->deleteLater();
    }

    HttpsRequest m_request;
    std::unique_ptr<QSslSocket> m_socket;
    platform::OneShotTimer m_connectTimer;
    platform::OneShotTimer m_timer;
    platform::Completion<HttpsResponse> m_done;
    std::optional<Head> m_head;
    QByteArray m_buffer;
    qint64 m_received = 0;
    qint64 m_chunkLeft = 0;
    HttpsResponse m_response;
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
