#pragma once

#include "testing/image_services/tls_http_standin.h"

#include <QByteArray>
#include <QSslConfiguration>

#include <map>
#include <string>

namespace testing_images {

// A loopback HTTPS server of web images. Each path answers as set: 200 with an image, a
// redirect, a declared length over the image limit (and no such body), a chunked body that
// grows past the limit without a declared length, the image's declared length followed by bytes
// past it, or a chunk whose size is near 2^63. Unknown paths answer 404.
class ImageServer {
public:
    enum class Kind {
        image,
        redirect,
        overSizeLength,
        overSizeChunked,
        bytesPastLength,
        hugeChunk
    };

    explicit ImageServer(const QSslConfiguration& serverTls);

    void serve(const std::string& path, Kind kind, QByteArray body = {});

    quint16 port() const { return m_server.port(); }
    // Fails in that way from now on (TlsHttpStandIn::fail); the port changes.
    void fail(testing_http::FailureMode mode) { m_server.fail(std::move(mode)); }
    void recover() { m_server.recover(); }
    testing_http::FailingHttpServer* failing() const { return m_server.failing(); }
    const std::vector<StandInRequest>& requests() const { return m_server.requests(); }

private:
    QByteArray answer(const StandInRequest& request) const;

    struct Route {
        Kind kind;
        QByteArray body;
    };
    std::map<std::string, Route> m_routes;
    TlsHttpStandIn m_server;
};

} // namespace testing_images
