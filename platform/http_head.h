#pragma once

#include <QByteArray>

#include <optional>

namespace platform {

// What frames an HTTP/1.x answer: its status and how its body is delimited.
struct HttpHead {
    int status = 0;
    std::optional<qint64> contentLength;
    bool chunked = false;
};

// Reads an answer's head (its lines, without the blank line that ends it). Nothing when the
// status line is not "HTTP/1.x" and three digits, or a Content-Length is not a whole number.
// Other headers are not kept.
std::optional<HttpHead> parseHttpHead(const QByteArray& head);

} // namespace platform
