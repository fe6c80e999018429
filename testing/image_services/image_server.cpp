/*
 * Serves scripted answers about images over loopback TLS from a table of routes. The TLS server
 * underneath reads a request whole and calls back into `answer`, which looks up the target and
 * returns the raw bytes to send, so a route's headers and body may disagree on purpose. The table
 * is read at request time, so a route can be added or replaced while the server is already
 * listening.
 */
#include "testing/image_services/image_server.h"

namespace testing_images {

namespace {

constexpr qint64 overLimit = 16'777'217;

QByteArray chunkedOverLimit() {
    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: "
                        "chunked\r\nConnection: close\r\n\r\n";
    const QByteArray chunk(1 << 20, 'x');
    const QByteArray head = QByteArray::number(chunk.size(), 16) + "\r\n";
    // After 16 chunks of 1 MiB `sent` is 16,777,216, still one below `overLimit`, so a 17th
    // follows and the body ends at 17,825,792 bytes.
    for (qint64 sent = 0; sent < overLimit; sent += chunk.size())
        answer += head + chunk + "\r\n";
    return answer + "0\r\n\r\n";
}

} // namespace

ImageServer::ImageServer(const QSslConfiguration& serverTls)
    : m_server(serverTls, [this](const StandInRequest& request) { return answer(request); }) {}

void ImageServer::serve(const std::string& path, Kind kind, QByteArray body) {
    m_routes[path] = Route{kind, std::move(body)};
}

QByteArray ImageServer::answer(const StandInRequest& request) const {
    // The target includes any query, so "/a.png?x=1" does not find a route set for "/a.png".
    const auto found = m_routes.find(request.target.toStdString());
    if (found == m_routes.end())
        return httpAnswer(404, "missing");
    switch (found->second.kind) {
    case Kind::image:
        return httpAnswer(200, found->second.body, "image/png");
    case Kind::redirect:
        return httpRedirect(302, "/elsewhere.png");
    case Kind::overSizeLength:
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
               QByteArray::number(overLimit) + "\r\nConnection: close\r\n\r\n";
    case Kind::overSizeChunked:
        return chunkedOverLimit();
    case Kind::bytesPastLength:
        return httpAnswer(200, found->second.body, "image/png") + "and bytes past the length";
    case Kind::hugeChunk:
        // The declared size is 2^63 - 2: a reader that adds the two bytes of the chunk's closing
        // line break in signed 64-bit arithmetic overflows.
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: "
               "chunked\r\nConnection: close\r\n\r\n7ffffffffffffffe\r\n" +
               found->second.body + "\r\n0\r\n\r\n";
    }
    return httpAnswer(500, "unknown route");
}

} // namespace testing_images
