#pragma once

#include "testing/image_services/tls_http_standin.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <optional>
#include <vector>

namespace testing_images {

// An object store's image uploads on loopback HTTPS. A PUT to "/images/<id>/upload" is stored
// when its Content-Length, Content-MD5 and Content-Type headers match its body (200); anything
// else is refused (400), or answered with the status set by `answerWith`.
class ObjectStore {
public:
    struct Stored {
        QString id;
        QByteArray contentType;
        QByteArray bytes;
    };

    explicit ObjectStore(const QSslConfiguration& serverTls);

    quint16 port() const { return m_server.port(); }
    // Fails in that way from now on (TlsHttpStandIn::fail); the port changes.
    void fail(testing_http::FailureMode mode) { m_server.fail(std::move(mode)); }
    void recover() { m_server.recover(); }
    testing_http::FailingHttpServer* failing() const { return m_server.failing(); }
    // Every request, stored or not.
    const std::vector<StandInRequest>& requests() const { return m_server.requests(); }
    const std::vector<Stored>& stored() const { return m_stored; }
    // Answers every later upload with this status (a redirect, a refusal), storing nothing.
    void answerWith(std::optional<int> status) { m_forced = status; }
    // Answers every later stored upload with "204 No Content" and keeps the connection open, as
    // stores that keep connections alive do.
    void answerNoContentKeptAlive() {
        m_noContent = true;
        m_server.keepConnectionsOpen(true);
    }

private:
    QByteArray answer(const StandInRequest& request);

    std::vector<Stored> m_stored;
    std::optional<int> m_forced;
    bool m_noContent = false;
    TlsHttpStandIn m_server;
};

} // namespace testing_images
